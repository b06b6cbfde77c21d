// UMDStreamParse.cpp - see UMDStreamParse.h.
#include "UMDStreamParse.h"

#include <glib.h>

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <cstdlib>
#include <cstring>

namespace {

// ASCII letters only; other bytes, UTF-8 included, pass unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // An empty or all-blank string gives "".
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// ---- MPEG audio -------------------------------------------------------------------------------

bool MDParseMpegFrameHeader(const uint8_t* p, TMDMpegFrame& f) {
  // Indexed as [0 for version 3, 1 otherwise][layer - 1][bitrate index]; indexes 0 and 15 are
  // refused before the lookup, so their entries are never read.
  static const int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  // Indexed by the version bits; version 1 is refused before the lookup, so its zero row never
  // becomes a divisor.
  static const int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  // The first 11 bits must all be set: all of p[0] and the top three bits of p[1].
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  int version = (p[1] >> 3) & 3, layerBits = (p[1] >> 1) & 3;
  int br = p[2] >> 4, sr = (p[2] >> 2) & 3, pad = (p[2] >> 1) & 1;
  // Refuses version 1, layer bits 0, bitrate index 0 or 15, rate index 3, and the value 2 in the
  // low two bits of p[3].
  if (version == 1 || layerBits == 0 || br == 0 || br == 15 || sr == 3 || (p[3] & 3) == 2) return false;
  // The layer bits 3, 2 and 1 stand for layers 1, 2 and 3.
  int layer = 4 - layerBits;
  int kbps = kBitrates[version == 3 ? 0 : 1][layer - 1][br];
  int rate = kRates[version][sr];
  int len;
  // Layer 1 counts in 4-byte slots, so the padding bit adds 4 bytes, not 1.
  if (layer == 1)
    len = (12 * kbps * 1000 / rate + pad) * 4;
  else if (layer == 3 && version != 3)
    len = 72 * kbps * 1000 / rate + pad;
  else
    len = 144 * kbps * 1000 / rate + pad;
  f = {version, layer, rate, len, kbps};
  // A length of 4 or less is refused, so the next frame always lies beyond this header.
  return len > 4;
}

TMDMpegDetect MDDetectMpeg(const std::vector<uint8_t>& d, size_t& start, size_t& from) {
  // Text (an HTML page, an error message) is recognised at once.
  if (!d.empty() && d[0] != 0xFF) {
    // Only the first 32 bytes are looked at, and at least 8 are needed: a shorter piece of text is
    // never judged here and waits for more.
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
    // The next header is not all here yet. Below the limit, the search stops at i and waits for
    // more bytes; at or above it, more bytes will not come into the search, so i is passed over.
    if (next + 4 > d.size()) {
      if (d.size() >= MDStreamDetectLimit) continue;
      from = i;
      return TMDMpegDetect::NeedMore;
    }
    // Only version, layer and rate must match; the bitrate may differ from frame to frame.
    if (MDParseMpegFrameHeader(&d[next], b) && b.Version == a.Version && b.Layer == a.Layer && b.Rate == a.Rate) {
      start = i;
      return TMDMpegDetect::Audio;
    }
  }
  // i now stands where fewer than four bytes remain, so those last bytes are searched again once
  // more data arrives.
  from = i;
  return d.size() >= MDStreamDetectLimit ? TMDMpegDetect::NotAudio : TMDMpegDetect::NeedMore;
}

// ---- the stream parser ------------------------------------------------------------------------

void TMDStreamParser::Feed(const uint8_t* p, size_t n, std::vector<uint8_t>& audio, std::string& title,
                           bool& titleChanged) {
  // Failed and Redirect ignore any further bytes; every phase but Headers goes straight to the
  // body.
  if (FPhase == TPhase::Failed || FPhase == TPhase::Redirect || n == 0) return;
  if (FPhase != TPhase::Headers) return FeedBody(p, n, audio, title, titleChanged);
  // Header bytes gather across calls until the blank line arrives.
  FHeader.append(reinterpret_cast<const char*>(p), n);
  // A blank line of CRLF pairs is looked for first; a bare "\n\n" is accepted as well.
  size_t end = FHeader.find("\r\n\r\n"), sepLen = 4;
  if (end == std::string::npos) {
    end = FHeader.find("\n\n");
    sepLen = 2;
  }
  if (end == std::string::npos) {
    // Without the blank line, the answer fails only once the gathered header passes the limit;
    // until then it waits.
    if (FHeader.size() > MDStreamMaxHeaderBytes) Fail(MD_E_NOT_AUDIO);
    return;
  }
  // Bytes after the blank line came in the same read and belong to the body. They are copied out
  // before FHeader is cut back to the header text alone.
  std::string rest = FHeader.substr(end + sepLen);
  FHeader.resize(end);
  ParseHeaders();
  // Failed and Redirect leave these body bytes unread.
  if (FPhase != TPhase::Detect && FPhase != TPhase::Playlist) return;
  FeedBody(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), audio, title, titleChanged);
}

// Headers fails with MD_E_HTTP_STATUS because no whole answer came, Detect fails with
// MD_E_NOT_AUDIO, and Audio is left as it is. The placeholder base only serves to check that the
// playlist names at least one entry; OpenChain resolves it again against the real URL.
void TMDStreamParser::Ended() {
  if (FPhase == TPhase::Headers) Fail(MD_E_HTTP_STATUS);
  else if (FPhase == TPhase::Detect) Fail(MD_E_NOT_AUDIO);
  else if (FPhase == TPhase::Playlist && MDParsePlaylist(FPlaylist, "http://localhost/").empty()) Fail(MD_E_NOT_AUDIO);
}

std::string TMDStreamParser::FormatText() const {
  std::string name;
  switch (FKind) {
    // FMpegLayer starts at 3, so the name stays "MP3" unless a detected frame says otherwise.
    case TMDAudioKind::Mpeg: name = FMpegLayer == 2 ? "MP2" : FMpegLayer == 1 ? "MP1" : "MP3"; break;
    case TMDAudioKind::Aac: name = FAacPlus ? "HE-AAC" : "AAC"; break;
    case TMDAudioKind::Vorbis: name = "Ogg Vorbis"; break;
    case TMDAudioKind::Opus: name = "Ogg Opus"; break;
    case TMDAudioKind::Flac: name = "FLAC"; break;
    case TMDAudioKind::Ogg: name = "Ogg"; break;
    // Unknown returns before the bitrate is added, so no bare "128 kbit/s" is shown.
    case TMDAudioKind::Unknown: return std::string();
  }
  // A layer 3 stream with FKbps 128 gives "MP3 128 kbit/s".
  if (FKbps > 0) name += " " + std::to_string(FKbps) + " kbit/s";
  return name;
}

// Failed is final: Feed ignores every later byte, and the code stays readable through Failure().
void TMDStreamParser::Fail(HRESULT hr) {
  FPhase = TPhase::Failed;
  FFailure = hr;
}

namespace {

// The match is exact and case-sensitive; callers pass text that is already lowercased.
bool OneOf(const std::string& t, std::initializer_list<const char*> list) {
  for (const char* x : list)
    if (t == x) return true;
  return false;
}

}  // namespace

void TMDStreamParser::ParseHeaders() {
  size_t lineEnd = FHeader.find('\n');
  // With no newline, the whole header is taken as the status line.
  std::string status = Trim(FHeader.substr(0, lineEnd));
  // "ICY 200 OK" or "HTTP/1.x 200 OK"
  size_t sp = status.find(' ');
  std::string proto = Lower(status.substr(0, sp));
  // The protocol is compared lowercased, so "ICY" and "HTTP/1.1" both pass; a status line without
  // a space fails.
  if (sp == std::string::npos || (proto != "icy" && proto.rfind("http/", 0) != 0)) return Fail(MD_E_NOT_AUDIO);
  // atoi reads the leading digits, so "200 OK" gives 200. A code that is not a number gives 0,
  // which fails the 2xx check below.
  FStatus = std::atoi(status.c_str() + sp + 1);
  size_t pos = lineEnd == std::string::npos ? FHeader.size() : lineEnd + 1;
  while (pos < FHeader.size()) {
    size_t e = FHeader.find('\n', pos);
    std::string line = FHeader.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? FHeader.size() : e + 1;
    // A header's text ends at a CR: a stray one would carry a line break into the station name.
    line.resize(std::min(line.size(), line.find('\r')));
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Keys are matched lowercased and values trimmed; a repeated header overwrites the earlier
    // one.
    std::string key = Lower(Trim(line.substr(0, colon))), value = Trim(line.substr(colon + 1));
    if (key == "icy-metaint")
      FMetaInt = std::atoi(value.c_str());
    else if (key == "icy-name")
      FName = value;
    else if (key == "content-type")
      FContentType = Lower(value);
    else if (key == "location")
      FLocation = value;
    else if (key == "content-length" && !value.empty() && value.size() < 18 &&
             value.find_first_not_of("0123456789") == std::string::npos)
      FContentLength = std::atoll(value.c_str());
    else if (key == "icy-br")
      FKbps = std::max(0, std::min(100000, std::atoi(value.c_str())));
    else if (key == "ice-audio-info" && FKbps == 0) {
      // Used only while no icy-br was read before it. "ice-samplerate=44100;ice-bitrate=128" finds
      // "bitrate=" inside "ice-bitrate=" and gives 128.
      const std::string low = Lower(value);
      size_t at = low.find("bitrate=");
      if (at != std::string::npos) FKbps = std::max(0, std::min(100000, std::atoi(low.c_str() + at + 8)));
    }
  }
  const bool redirect = FStatus == 301 || FStatus == 302 || FStatus == 303 || FStatus == 307 || FStatus == 308;
  // A redirect status without a Location falls through and then fails the 2xx check.
  if (redirect && !FLocation.empty()) {
    FPhase = TPhase::Redirect;
    return;
  }
  if (FStatus < 200 || FStatus > 299) return Fail(MD_E_HTTP_STATUS);
  FPhase = TPhase::Detect;
  if (!FContentType.empty()) {
    // Parameters after ';' are dropped: "audio/mpeg; charset=x" becomes "audio/mpeg".
    std::string t = Trim(FContentType.substr(0, FContentType.find(';')));
    if (OneOf(t, {"audio/mpeg", "audio/mp3", "audio/x-mpeg", "audio/mpeg3", "audio/x-mp3", "audio/mpg"})) {
      FHint = TMDAudioKind::Mpeg;
    } else if (OneOf(t, {"audio/aac", "audio/aacp", "audio/x-aac", "audio/x-aacp"})) {
      FHint = TMDAudioKind::Aac;
      // Both "audio/aacp" and "audio/x-aacp" set FAacPlus, which FormatText shows as "HE-AAC".
      FAacPlus = t.find("aacp") != std::string::npos;
    } else if (OneOf(t, {"audio/x-scpls", "audio/scpls", "application/pls+xml", "audio/mpegurl", "audio/x-mpegurl",
                         "application/x-mpegurl", "application/mpegurl", "application/vnd.apple.mpegurl"})) {
      // The body of a playlist type is then gathered as text rather than probed for audio.
      FPhase = TPhase::Playlist;
    } else if (!(t.rfind("audio/", 0) == 0 || OneOf(t, {"application/ogg", "application/octet-stream", "text/plain"}))) {
      // A page, a picture, a video: not a station.
      return Fail(MD_E_NOT_AUDIO);
    }
  }
  // A negative icy-metaint counts as no metadata interval.
  if (FMetaInt < 0) FMetaInt = 0;
  // The first length byte comes after a full interval of audio. With FMetaInt 0, FAudioLeft stays
  // unused and every body byte is audio.
  FAudioLeft = FMetaInt;  // the body starts with audio
}

void TMDStreamParser::FeedBody(const uint8_t* p, size_t n, std::vector<uint8_t>& audio, std::string& title,
                               bool& titleChanged) {
  // Counted before the split, so the metadata bytes are included.
  FBodyBytes += int64_t(n);
  while (n > 0 && FPhase != TPhase::Failed) {
    // The interval's audio is used up, so the next byte is a length byte (FMetaLeft -1) or
    // metadata still due.
    if (FMetaInt > 0 && FAudioLeft == 0) {
      if (FMetaLeft < 0) {  // the length byte
        // A length byte of 2 means 32 bytes of metadata follow. A byte of 0 is an empty block, and
        // a new audio interval starts at once.
        FMetaLeft = p[0] * 16;
        FMeta.clear();
        ++p, --n;
        if (FMetaLeft == 0) {
          FMetaLeft = -1;
          FAudioLeft = FMetaInt;
        }
        continue;
      }
      // A metadata block may span several calls; FMetaLeft counts what is still due, and the block
      // is parsed only when it is whole.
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
    // With metaint 8192, 100 bytes left in the interval and 500 in the buffer, 100 go to audio and
    // the next pass reads the length byte.
    if (FMetaInt > 0) take = std::min<size_t>(n, size_t(FAudioLeft));
    Audio(p, take, audio);
    p += take, n -= take;
    if (FMetaInt > 0) FAudioLeft -= int(take);
  }
}

// The title is the text between "StreamTitle='" and the next "';", or the next quote when no "';"
// follows. A block without a closing quote leaves the title unchanged.
void TMDStreamParser::ParseMeta(std::string& title, bool& titleChanged) {
  const std::string key = "StreamTitle='";
  size_t b = FMeta.find(key);
  if (b == std::string::npos) return;
  b += key.size();
  size_t e = FMeta.find("';", b);
  if (e == std::string::npos) e = FMeta.find('\'', b);
  if (e == std::string::npos) return;
  std::string t = FMeta.substr(b, e - b);
  // Text that is not valid UTF-8 is taken as ISO-8859-1 and converted; if the conversion fails,
  // the title becomes "".
  if (!g_utf8_validate(t.data(), gssize(t.size()), nullptr)) {
    gchar* u = g_convert(t.data(), gssize(t.size()), "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
    t = u ? u : "";
    g_free(u);
  }
  title = t;
  // Set on every parsed block, even when the title is the same as before.
  titleChanged = true;
}

void TMDStreamParser::Audio(const uint8_t* p, size_t n, std::vector<uint8_t>& audio) {
  // Once the kind is known, every byte passes straight through to the caller.
  if (FPhase == TPhase::Audio) {
    audio.insert(audio.end(), p, p + n);
    return;
  }
  if (FPhase == TPhase::Playlist) {
    FPlaylist.append(reinterpret_cast<const char*>(p), n);
    // Playlist text longer than MDStreamDetectLimit is dropped and the answer fails as not audio.
    if (FPlaylist.size() > MDStreamDetectLimit) {
      FPlaylist.clear();
      Fail(MD_E_NOT_AUDIO);
    }
    return;
  }
  // Detect: skip a leading ID3v2 tag, then look at what the audio is.
  FProbe.insert(FProbe.end(), p, p + n);
  while (true) {
    // A tag may be longer than what has arrived: what is here is cut off, and the call returns
    // until the rest comes. Both search offsets go back to 0 because the probe's start has moved.
    if (FSkip > 0) {
      size_t cut = std::min(FSkip, FProbe.size());
      FProbe.erase(FProbe.begin(), FProbe.begin() + long(cut));
      FProbeFrom = 0;
      FAdtsFrom = 0;
      FSkip -= cut;
      if (FSkip > 0) return;
    }
    size_t k = std::min<size_t>(FProbe.size(), 3);
    // Only as many bytes as the probe holds are compared, so a probe of "I" or "ID" still counts
    // as a possible tag and waits.
    if (std::memcmp(FProbe.data(), "ID3", k) != 0) break;  // no tag here
    if (FProbe.size() < 10) return;                         // maybe a tag: wait for its header
    const uint8_t* h = FProbe.data();
    // Each size byte carries 7 bits: bytes 0, 0, 2, 1 give (2 << 7) | 1 = 257.
    size_t size = (size_t(h[6] & 0x7F) << 21) | (size_t(h[7] & 0x7F) << 14) |
                  (size_t(h[8] & 0x7F) << 7) | (h[9] & 0x7F);
    // The 10-byte header plus the size, and 10 more when bit 0x10 of byte 5 is set; a size of 257
    // gives a skip of 267 or 277. The loop runs again, so a second tag right behind the first is
    // skipped too.
    FSkip = 10 + size + ((h[5] & 0x10) ? 10 : 0);
  }
  // Probe bytes before start are dropped, the rest go out as audio, and the probe's memory is
  // released since it is not used again.
  auto found = [&](TMDAudioKind kind, size_t start) {
    FKind = kind;
    FPhase = TPhase::Audio;
    audio.insert(audio.end(), FProbe.begin() + long(start), FProbe.end());
    FProbe.clear();
    FProbe.shrink_to_fit();
  };
  // Only HTTP sources are checked for Ogg, FLAC, playlists and ADTS; a bare TCP source is searched
  // for MPEG frames alone.
  if (FHttp) {
    bool playlist = false, needMore = false;
    const TMDAudioKind other = SniffOther(playlist, needMore);
    if (playlist) {
      FPhase = TPhase::Playlist;
      std::vector<uint8_t> text;
      text.swap(FProbe);
      // The probe's bytes are passed in again, now in the Playlist phase, so they become the start
      // of FPlaylist.
      return Audio(text.data(), text.size(), audio);
    }
    // Ogg and FLAC are recognised at offset 0, so the whole probe goes out as audio.
    if (other != TMDAudioKind::Unknown) return found(other, 0);
    // While a sniff is unsure, bytes are gathered up to the limit; after that, ADTS and MPEG
    // framing decide.
    if (needMore && FProbe.size() < MDStreamDetectLimit) return;
    size_t start = 0;
    // An ADTS answer of NeedMore or NotAudio falls through, and the MPEG search below gives the
    // result for this call.
    if (MDDetectAdts(FProbe, start, FAdtsFrom) == TMDMpegDetect::Audio) return found(TMDAudioKind::Aac, start);
  }
  size_t start = 0;
  switch (MDDetectMpeg(FProbe, start, FProbeFrom)) {
    case TMDMpegDetect::NeedMore:
      return;
    case TMDMpegDetect::NotAudio:
      FProbe.clear();
      return Fail(MD_E_NOT_AUDIO);
    case TMDMpegDetect::Audio: {
      TMDMpegFrame f{};
      // The first frame of the matched pair is parsed again for its layer and bitrate; a rate from
      // icy-br or ice-audio-info takes precedence.
      MDParseMpegFrameHeader(&FProbe[start], f);
      FMpegLayer = f.Layer;
      if (FKbps == 0) FKbps = f.Kbps;
      return found(TMDAudioKind::Mpeg, start);
    }
  }
}

namespace {

// prefix must be lowercase; a string that ends before the prefix does fails.
bool StartsWithNoCase(const std::string& s, size_t at, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (at + i >= s.size()) return false;
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsStreamScheme(const std::string& s, size_t at) {
  return StartsWithNoCase(s, at, "http://") || StartsWithNoCase(s, at, "https://") || StartsWithNoCase(s, at, "mdsf://");
}

// Where the text starts: after a UTF-8 byte order mark and white space.
size_t TextStart(const std::string& s) {
  // A UTF-8 byte order mark is skipped; compare on a string shorter than 3 bytes does not match.
  size_t i = s.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

bool IsHls(const std::string& text) {
  // The markers are found anywhere in the text, in any letter case.
  const std::string low = Lower(text);
  return low.find("#ext-x-targetduration") != std::string::npos || low.find("#ext-x-media-sequence") != std::string::npos ||
         low.find("#ext-x-stream-inf") != std::string::npos;
}

}  // namespace

// needMore asks the caller to wait for more bytes; playlist switches the answer to the Playlist
// phase.
TMDAudioKind TMDStreamParser::SniffOther(bool& playlist, bool& needMore) {
  const std::vector<uint8_t>& d = FProbe;
  if (d.size() < 4) {
    needMore = true;
    return TMDAudioKind::Unknown;
  }
  // The text of the codec's identification header is searched for within the first 512 bytes.
  if (std::memcmp(d.data(), "OggS", 4) == 0) {
    // The first page names the codec.
    const std::string head(d.begin(), d.begin() + long(std::min<size_t>(d.size(), 512)));
    if (head.find("OpusHead") != std::string::npos) return TMDAudioKind::Opus;
    if (head.find("\x01vorbis") != std::string::npos) return TMDAudioKind::Vorbis;
    if (head.find("\x7F" "FLAC") != std::string::npos) return TMDAudioKind::Flac;
    // Under 512 bytes and no known codec yet: wait. From 512 bytes on, the answer is plain Ogg.
    if (d.size() < 512) {
      needMore = true;
      return TMDAudioKind::Unknown;
    }
    return TMDAudioKind::Ogg;
  }
  if (std::memcmp(d.data(), "fLaC", 4) == 0) return TMDAudioKind::Flac;
  // A first byte of 0xFF may start an MPEG or ADTS frame, so the framing searches decide.
  if (d[0] == 0xFF) return TMDAudioKind::Unknown;
  // At most the first 4096 bytes are looked at as text.
  const std::string text(d.begin(), d.begin() + long(std::min<size_t>(d.size(), 4096)));
  const size_t at = TextStart(text);
  if (StartsWithNoCase(text, at, "[playlist]") || StartsWithNoCase(text, at, "#extm3u")) {
    playlist = true;
    return TMDAudioKind::Unknown;
  }
  if (IsStreamScheme(text, at)) {
    // Lines of URLs: a plain M3U once the first line is whole.
    if (text.find('\n', at) != std::string::npos) playlist = true;
    else needMore = d.size() < 4096;
    return TMDAudioKind::Unknown;
  }
  // Maybe the start of one of those, cut short.
  const std::string rest = Lower(text.substr(at));
  // The text so far is a proper prefix of a marker: "#ext" or "htt" asks for more bytes.
  for (const char* p : {"[playlist]", "#extm3u", "http://", "https://", "mdsf://"})
    if (!rest.empty() && rest.size() < std::strlen(p) && std::string(p).compare(0, rest.size(), rest) == 0) needMore = true;
  // Nothing but blanks: wait up to 4096 bytes.
  if (at == text.size() && d.size() < 4096) needMore = true;  // only white space so far
  return TMDAudioKind::Unknown;
}

// ---- AAC in ADTS frames -----------------------------------------------------------------------

namespace {

// Length of the ADTS frame at p (7 bytes readable), 0 when it is no frame header.
size_t AdtsFrame(const uint8_t* p, int& rateIndex) {
  // The mask 0xF6 keeps the sync bits and the two layer bits, ignoring the version bit and the
  // protection bit.
  if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return 0;  // sync, layer 0
  rateIndex = (p[2] >> 2) & 15;
  // Rate indexes 13 to 15 are refused.
  if (rateIndex > 12) return 0;
  // 13 bits: the low two of p[3], all of p[4] and the top three of p[5]; p[3] & 3 = 0, p[4] = 0x20
  // and p[5] >> 5 = 0 give 256. The length counts the 7-byte header, so less than 7 is no frame.
  const size_t len = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
  return len >= 7 ? len : 0;
}

}  // namespace

TMDMpegDetect MDDetectAdts(const std::vector<uint8_t>& d, size_t& start, size_t& from) {
  size_t i = from;
  for (; i + 7 <= d.size(); ++i) {
    int ra = 0, rb = 0;
    const size_t len = AdtsFrame(&d[i], ra);
    if (len == 0) continue;
    // The next frame's 7 header bytes must be here as well.
    if (i + len + 7 > d.size()) {
      if (d.size() >= MDStreamDetectLimit) continue;
      from = i;
      return TMDMpegDetect::NeedMore;
    }
    // Two frames match on their rate index alone.
    if (AdtsFrame(&d[i + len], rb) != 0 && ra == rb) {
      start = i;
      return TMDMpegDetect::Audio;
    }
  }
  from = i;
  return d.size() >= MDStreamDetectLimit ? TMDMpegDetect::NotAudio : TMDMpegDetect::NeedMore;
}

// ---- URLs -------------------------------------------------------------------------------------

std::string MDEncodeUrlPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  // ASCII only, whatever the locale says.
  auto isDigit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto isAlpha = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isHex = [&](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // c != 0 is needed because strchr also finds the string's terminating zero.
    const bool plain = isDigit(c) || isAlpha(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr);
    // A '%' with two hex digits after it is kept, so "%20" stays as it is, while "%zz" becomes
    // "%25zz".
    const bool encoded = c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2]);
    if (plain || encoded) {
      out += char(c);
    } else {
      out += '%';
      // A space becomes "%20", the byte 0xC3 "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool MDParseStreamUrl(const std::string& url, TMDStreamUrl& out) {
  // out is reset first, so a failed parse never leaves fields from an earlier URL.
  out = TMDStreamUrl{};
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  size_t skip;
  if (StartsWithNoCase(url, 0, "http://")) {
    out.Http = true;
    out.Port = 80;
    skip = 7;
  } else if (StartsWithNoCase(url, 0, "https://")) {
    out.Http = out.Tls = true;
    out.Port = 443;
    skip = 8;
  } else if (StartsWithNoCase(url, 0, "mdsf://")) {
    out.Port = 8010;
    skip = 7;
  } else {
    return false;
  }
  const std::string rest = url.substr(skip);
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  // Only http(s) keeps a path; mdsf keeps "/". "?a" becomes "/?a", and a fragment is dropped.
  if (slash != std::string::npos && out.Http) {
    out.Path = rest.substr(slash);
    if (out.Path[0] != '/') out.Path.insert(out.Path.begin(), '/');
    size_t hash = out.Path.find('#');
    if (hash != std::string::npos) out.Path.erase(hash);
    out.Path = MDEncodeUrlPath(out.Path);
  }
  size_t at = authority.rfind('@');
  // rfind takes the last '@', so the host is whatever follows it.
  if (at != std::string::npos) authority = authority.substr(at + 1);  // user info is ignored
  std::string portText;
  // A bracketed host is an IPv6 literal; anything after ']' must be ":port".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portText = authority.substr(close + 2);
    }
  } else {
    // The first colon splits host from port, so "a:b:c" gives host "a" and port "b:c", which the
    // digit check refuses.
    size_t colon = authority.find(':');
    out.Host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (out.Host.empty()) return false;
  if (!portText.empty()) {
    // At most five digits, in 1..65535: "0" and "65536" are refused.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    int p = std::atoi(portText.c_str());
    if (p <= 0 || p > 65535) return false;
    out.Port = uint16_t(p);
  }
  return true;
}

namespace {

std::string ResolveUrl(const std::string& base, const std::string& r) {
  const size_t colon = r.find("://");
  if (colon != std::string::npos && r.find_first_of("/?#") > colon) return IsStreamScheme(r, 0) ? r : std::string();
  // A relative reference needs a base with one of our schemes.
  if (!IsStreamScheme(base, 0)) return std::string();
  const size_t schemeEnd = base.find("://") + 3;
  if (r.compare(0, 2, "//") == 0) return base.substr(0, schemeEnd - 2) + r;
  // Where the base's path starts, or its end when it has none.
  const size_t pathStart = std::min(base.size(), base.find_first_of("/?#", schemeEnd));
  // r is never empty here: MDResolveUrl refuses an empty trimmed ref first.
  if (r[0] == '/') return base.substr(0, pathStart) + r;
  // Relative to the base's folder (its query and fragment are not part of it).
  std::string path = base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  const size_t lastSlash = path.rfind('/');
  path = lastSlash == std::string::npos ? "/" : path.substr(0, lastSlash + 1);
  return base.substr(0, pathStart) + path + r;
}

}  // namespace

std::string MDResolveUrl(const std::string& base, const std::string& ref) {
  const std::string r = Trim(ref);
  if (r.empty()) return std::string();
  const std::string url = ResolveUrl(base, r);
  // Neither part may bring a byte that would end a request line (the base is what we were
  // given; a bad one must not pass on through its entries).
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return std::string();
  // Reached only when no byte below 0x20 and no 0x7F is left in the result.
  return url;
}

// ---- playlists --------------------------------------------------------------------------------

bool MDLooksLikePlaylist(const std::string& text) {
  const size_t at = TextStart(text);
  // Checked before the prefixes, so an HLS list that begins with "#EXTM3U" is not a playlist.
  if (IsHls(text)) return false;
  return StartsWithNoCase(text, at, "[playlist]") || StartsWithNoCase(text, at, "#extm3u") || IsStreamScheme(text, at);
}

std::vector<std::string> MDParsePlaylist(const std::string& text, const std::string& base) {
  std::vector<std::string> out;
  if (IsHls(text)) return out;
  // PLS is decided by the start of the text; anything else is read as M3U lines.
  const bool pls = StartsWithNoCase(text, TextStart(text), "[playlist]");
  std::vector<std::pair<long, std::string>> numbered;  // PLS: FileN=..., in the order of N
  size_t pos = 0;
  // Reading stops at 64 lines kept, whichever format it is.
  while (pos < text.size() && numbered.size() < 64 && out.size() < 64) {
    size_t e = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
    pos = e == std::string::npos ? text.size() : e + 1;
    if (line.empty()) continue;
    if (pls) {
      if (!StartsWithNoCase(line, 0, "file")) continue;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // "File12=x" gives "12"; an empty number, a non-digit or more than six digits skips the
      // line.
      const std::string number = line.substr(4, eq - 4);
      if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string::npos) continue;
      numbered.emplace_back(std::atol(number.c_str()), line.substr(eq + 1));
    } else if (line[0] != '#') {
      std::string url = MDResolveUrl(base, line);
      if (!url.empty()) out.push_back(std::move(url));
    }
  }
  if (pls) {
    // The sort is stable, so entries with the same N keep their order in the file; File2 written
    // before File1 still comes after it.
    std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& n : numbered) {
      // Resolved after sorting; entries that do not resolve are dropped, so fewer URLs than lines
      // may come back.
      std::string url = MDResolveUrl(base, n.second);
      if (!url.empty()) out.push_back(std::move(url));
    }
  }
  return out;
}
