// UMDStreamParse.cpp - see UMDStreamParse.h.
#include "UMDStreamParse.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// ---- MPEG audio -------------------------------------------------------------------------------

bool MDParseMpegFrameHeader(const uint8_t* p, TMDMpegFrame& f) {
  static const int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  int version = (p[1] >> 3) & 3, layerBits = (p[1] >> 1) & 3;
  int br = p[2] >> 4, sr = (p[2] >> 2) & 3, pad = (p[2] >> 1) & 1;
  if (version == 1 || layerBits == 0 || br == 0 || br == 15 || sr == 3 || (p[3] & 3) == 2) return false;
  int layer = 4 - layerBits;
  int kbps = kBitrates[version == 3 ? 0 : 1][layer - 1][br];
  int rate = kRates[version][sr];
  int len;
  if (layer == 1)
    len = (12 * kbps * 1000 / rate + pad) * 4;
  else if (layer == 3 && version != 3)
    len = 72 * kbps * 1000 / rate + pad;
  else
    len = 144 * kbps * 1000 / rate + pad;
  f = {version, layer, rate, len};
  return len > 4;
}

TMDMpegDetect MDDetectMpeg(const std::vector<uint8_t>& d, size_t& start, size_t& from) {
  // Text (an HTML page, an error message) is recognised at once.
  if (!d.empty() && d[0] != 0xFF) {
    size_t n = std::min<size_t>(d.size(), 32), printable = 0;
    for (size_t i = 0; i < n; ++i)
      if ((d[i] >= 0x20 && d[i] < 0x7F) || d[i] == '\r' || d[i] == '\n' || d[i] == '\t') ++printable;
    if (n >= 8 && printable == n) return TMDMpegDetect::NotAudio;
  }
  // An offset whose frame header does not parse, or whose next frame is there and does not
  // match, stays so however many bytes follow: only the rest is searched again.
  size_t i = from;
  for (; i + 4 <= d.size(); ++i) {
    TMDMpegFrame a, b;
    if (!MDParseMpegFrameHeader(&d[i], a)) continue;
    size_t next = i + size_t(a.Length);
    if (next + 4 > d.size()) {
      if (d.size() >= MDStreamDetectLimit) continue;
      from = i;
      return TMDMpegDetect::NeedMore;
    }
    if (MDParseMpegFrameHeader(&d[next], b) && b.Version == a.Version && b.Layer == a.Layer && b.Rate == a.Rate) {
      start = i;
      return TMDMpegDetect::Audio;
    }
  }
  from = i;
  return d.size() >= MDStreamDetectLimit ? TMDMpegDetect::NotAudio : TMDMpegDetect::NeedMore;
}

// ---- the stream parser ------------------------------------------------------------------------

void TMDStreamParser::Feed(const uint8_t* p, size_t n, std::vector<uint8_t>& audio, std::string& title,
                           bool& titleChanged) {
  if (FPhase == TPhase::Failed || n == 0) return;
  if (FPhase != TPhase::Headers) return FeedBody(p, n, audio, title, titleChanged);
  FHeader.append(reinterpret_cast<const char*>(p), n);
  size_t end = FHeader.find("\r\n\r\n"), sepLen = 4;
  if (end == std::string::npos) {
    end = FHeader.find("\n\n");
    sepLen = 2;
  }
  if (end == std::string::npos) {
    if (FHeader.size() > MDStreamMaxHeaderBytes) Fail(MD_E_NOT_AUDIO);
    return;
  }
  std::string rest = FHeader.substr(end + sepLen);
  FHeader.resize(end);
  ParseHeaders();
  if (FPhase == TPhase::Failed) return;
  FPhase = TPhase::Detect;
  FeedBody(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), audio, title, titleChanged);
}

void TMDStreamParser::Ended() {
  if (FPhase == TPhase::Headers) Fail(MD_E_HTTP_STATUS);
  else if (FPhase == TPhase::Detect) Fail(MD_E_NOT_AUDIO);
}

void TMDStreamParser::Fail(HRESULT hr) {
  FPhase = TPhase::Failed;
  FFailure = hr;
}

void TMDStreamParser::ParseHeaders() {
  size_t lineEnd = FHeader.find('\n');
  std::string status = Trim(FHeader.substr(0, lineEnd));
  // "ICY 200 OK" or "HTTP/1.x 200 OK"
  size_t sp = status.find(' ');
  std::string proto = Lower(status.substr(0, sp));
  if (sp == std::string::npos || (proto != "icy" && proto.rfind("http/", 0) != 0)) return Fail(MD_E_NOT_AUDIO);
  FStatus = std::atoi(status.c_str() + sp + 1);
  if (FStatus < 200 || FStatus > 299) return Fail(MD_E_HTTP_STATUS);
  size_t pos = lineEnd == std::string::npos ? FHeader.size() : lineEnd + 1;
  while (pos < FHeader.size()) {
    size_t e = FHeader.find('\n', pos);
    std::string line = FHeader.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? FHeader.size() : e + 1;
    // A header's text ends at a CR: a stray one would carry a line break into the station name.
    line.resize(std::min(line.size(), line.find('\r')));
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Lower(Trim(line.substr(0, colon))), value = Trim(line.substr(colon + 1));
    if (key == "icy-metaint")
      FMetaInt = std::atoi(value.c_str());
    else if (key == "icy-name")
      FName = value;
    else if (key == "content-type")
      FContentType = Lower(value);
  }
  if (!FContentType.empty()) {
    std::string t = FContentType.substr(0, FContentType.find(';'));
    t = Trim(t);
    bool mpeg = t == "audio/mpeg" || t == "audio/mp3" || t == "audio/x-mpeg" || t == "audio/mpeg3" ||
                t == "audio/x-mp3" || t == "audio/mpg" || t == "application/octet-stream";
    if (!mpeg) return Fail(MD_E_NOT_AUDIO);
  }
  if (FMetaInt < 0) FMetaInt = 0;
  FAudioLeft = FMetaInt;  // the body starts with audio
}

void TMDStreamParser::FeedBody(const uint8_t* p, size_t n, std::vector<uint8_t>& audio, std::string& title,
                               bool& titleChanged) {
  while (n > 0 && FPhase != TPhase::Failed) {
    if (FMetaInt > 0 && FAudioLeft == 0) {
      if (FMetaLeft < 0) {  // the length byte
        FMetaLeft = p[0] * 16;
        FMeta.clear();
        ++p, --n;
        if (FMetaLeft == 0) {
          FMetaLeft = -1;
          FAudioLeft = FMetaInt;
        }
        continue;
      }
      size_t take = std::min<size_t>(n, size_t(FMetaLeft));
      FMeta.append(reinterpret_cast<const char*>(p), take);
      p += take, n -= take;
      FMetaLeft -= int(take);
      if (FMetaLeft == 0) {
        FMetaLeft = -1;
        FAudioLeft = FMetaInt;
        ParseMeta(title, titleChanged);
      }
      continue;
    }
    size_t take = n;
    if (FMetaInt > 0) take = std::min<size_t>(n, size_t(FAudioLeft));
    Audio(p, take, audio);
    p += take, n -= take;
    if (FMetaInt > 0) FAudioLeft -= int(take);
  }
}

void TMDStreamParser::ParseMeta(std::string& title, bool& titleChanged) {
  const std::string key = "StreamTitle='";
  size_t b = FMeta.find(key);
  if (b == std::string::npos) return;
  b += key.size();
  size_t e = FMeta.find("';", b);
  if (e == std::string::npos) e = FMeta.find('\'', b);
  if (e == std::string::npos) return;
  std::string t = FMeta.substr(b, e - b);
  if (!g_utf8_validate(t.data(), gssize(t.size()), nullptr)) {
    gchar* u = g_convert(t.data(), gssize(t.size()), "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
    t = u ? u : "";
    g_free(u);
  }
  title = t;
  titleChanged = true;
}

void TMDStreamParser::Audio(const uint8_t* p, size_t n, std::vector<uint8_t>& audio) {
  if (FPhase == TPhase::Audio) {
    audio.insert(audio.end(), p, p + n);
    return;
  }
  // Detect: skip a leading ID3v2 tag, then look for MPEG frames.
  FProbe.insert(FProbe.end(), p, p + n);
  while (true) {
    if (FSkip > 0) {
      size_t cut = std::min(FSkip, FProbe.size());
      FProbe.erase(FProbe.begin(), FProbe.begin() + long(cut));
      FProbeFrom = 0;
      FSkip -= cut;
      if (FSkip > 0) return;
    }
    size_t k = std::min<size_t>(FProbe.size(), 3);
    if (std::memcmp(FProbe.data(), "ID3", k) != 0) break;  // no tag here
    if (FProbe.size() < 10) return;                         // maybe a tag: wait for its header
    const uint8_t* h = FProbe.data();
    size_t size = (size_t(h[6] & 0x7F) << 21) | (size_t(h[7] & 0x7F) << 14) |
                  (size_t(h[8] & 0x7F) << 7) | (h[9] & 0x7F);
    FSkip = 10 + size + ((h[5] & 0x10) ? 10 : 0);
  }
  size_t start = 0;
  switch (MDDetectMpeg(FProbe, start, FProbeFrom)) {
    case TMDMpegDetect::NeedMore:
      return;
    case TMDMpegDetect::NotAudio:
      FProbe.clear();
      return Fail(MD_E_NOT_AUDIO);
    case TMDMpegDetect::Audio:
      FPhase = TPhase::Audio;
      audio.insert(audio.end(), FProbe.begin() + long(start), FProbe.end());
      FProbe.clear();
      FProbe.shrink_to_fit();
      return;
  }
}
