// What the stream sources read from a connection, without a connection: the answer's headers,
// ICY metadata, a leading ID3v2 tag and the MPEG frame check, fed whole and in small pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UMDStreamParse.h"

namespace {

using TBytes = std::vector<uint8_t>;

// n MPEG-1 layer III frames at 128 kbit/s and 44100 Hz (417 bytes each, header FF FB 90 00).
TBytes Frames(size_t n) {
  // Each frame is a 4-byte header plus 413 filler bytes, 417 in all, which is 144 × 128000 / 44100
  // rounded down because the header's padding bit is clear. The filler byte is the frame's index,
  // so a dropped, doubled or reordered frame changes the bytes that come out.
  TBytes out;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t header[] = {0xFF, 0xFB, 0x90, 0x00};
    out.insert(out.end(), header, header + 4);
    out.resize(out.size() + 413, uint8_t(i));
  }
  return out;
}

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }
// Takes `a` by value and appends `b` to it, so byte runs can be chained, as in `tag + audio`,
// without changing the operands.
TBytes operator+(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What one run of the parser leaves behind. `Title` collects whatever the parser writes into it;
// the title-changed flag is not kept.
struct TResult {
  TMDStreamParser::TPhase Phase;
  HRESULT Failure;
  TBytes Audio;
  std::string Title;
  std::string Name;
};

// Feeds `data` in pieces of `piece` bytes, then ends the connection.
TResult Parse(bool http, const TBytes& data, size_t piece) {
  // A new parser for each call, so no state from another case or piece size carries over.
  TMDStreamParser parser(http);
  TResult r{};
  bool titleChanged = false;
  // The last piece may be shorter. For example, `Frames(4)` is 1668 bytes, so in pieces of 7 the
  // loop makes 238 full pieces and a final piece of 2.
  for (size_t off = 0; off < data.size(); off += piece)
    parser.Feed(data.data() + off, std::min(piece, data.size() - off), r.Audio, r.Title, titleChanged);
  // `Ended` comes after the last `Feed`, and the phase, failure and name are read only after it.
  parser.Ended();
  r.Phase = parser.Phase();
  r.Failure = parser.Failure();
  r.Name = parser.Name();
  return r;
}

}  // namespace

TEST(StreamParse, AudioIsFoundTheSameWhateverThePieces) {
  const TBytes audio = Frames(4);
  // A 1000-byte ID3v2 tag (size 0x07 0x68 in seven-bit bytes).
  TBytes tag = Bytes("ID3") + TBytes{3, 0, 0, 0, 0, 7, 0x68};
  // A 10-byte tag header and a 1000-byte body. The size is 7 × 128 + 0x68 (104) = 1000.
  tag.resize(10 + 1000, 0);
  // Bytes that start like a frame sync (0xFF followed by a high byte) without a whole frame behind
  // them. The expected output is `audio` alone, so all of them must be dropped.
  const TBytes junk = {0x00, 0xFF, 0xE0, 0x12, 0xFF, 0xFB};
  struct TCase {
    const char* Name;
    bool Http;
    TBytes Data;
    TBytes Expected;  // the audio handed out; empty: the stream fails as not audio
  } cases[] = {
      {"frames", false, audio, audio},
      {"tag, then frames", false, tag + audio, audio},
      {"junk, then frames", false, junk + audio, TBytes(audio.begin(), audio.end())},
      {"text", false, Bytes("<html><body>This is not audio at all</body></html>\n"), {}},
      {"no frames in 64 KiB", false, TBytes(70000, 0x00), {}},
      {"ICY answer", true,
       Bytes("ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-name: Test Radio\r\n\r\n") + audio, audio},
      {"HTML answer", true, Bytes("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html></html>"), {}},
  };
  for (const TCase& c : cases) {
    // Pieces of 1, 7, 4096 and the whole input, so every split inside the header text, the tag and
    // the frames is crossed at least once.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), c.Data.size()}) {
      SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
      const TResult r = Parse(c.Http, c.Data, piece);
      // An empty expectation stands for refusal. The stream must end in `Failed` with
      // `MD_E_NOT_AUDIO` and must hand out no audio at all.
      if (c.Expected.empty()) {
        EXPECT_EQ(r.Phase, TMDStreamParser::TPhase::Failed);
        EXPECT_EQ(r.Failure, MD_E_NOT_AUDIO);
        EXPECT_TRUE(r.Audio.empty());
      } else {
        EXPECT_EQ(r.Phase, TMDStreamParser::TPhase::Audio);
        EXPECT_EQ(r.Audio, c.Expected);
      }
    }
  }
}

TEST(StreamParse, MetadataBlocksAreTakenOutAndTheirTitleRead) {
  const TBytes audio = Frames(3);
  // Every 500 audio bytes a block: one with a Latin-1 title, then an empty one, then the rest.
  const std::string title = "StreamTitle='Caf\xE9';";
  // The first byte of an ICY block is its length in units of 16 bytes, so 2 means 32 bytes of
  // text, zero-padded after the title.
  TBytes block{uint8_t(2)};
  block = block + Bytes(title);
  block.resize(1 + 32, 0);
  // 500 audio bytes, the title block, 500 more, an empty block (length byte 0), then the remaining
  // 251 of the 1251 bytes. Every block falls exactly where `icy-metaint: 500` puts it.
  const TBytes body = TBytes(audio.begin(), audio.begin() + 500) + block +
                      TBytes(audio.begin() + 500, audio.begin() + 1000) + TBytes{0} +
                      TBytes(audio.begin() + 1000, audio.end());
  const TBytes data = Bytes("ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-metaint: 500\r\n\r\n") + body;
  for (size_t piece : {size_t(1), size_t(33), data.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const TResult r = Parse(true, data, piece);
    EXPECT_EQ(r.Phase, TMDStreamParser::TPhase::Audio);
    EXPECT_EQ(r.Audio, audio);
    // The Latin-1 byte 0xE9 must come out as UTF-8 (C3 A9).
    EXPECT_EQ(r.Title, "Caf\xC3\xA9");
  }
}

TEST(StreamParse, HeaderTextEndsAtACarriageReturn) {
  const TBytes audio = Frames(2);
  const struct {
    const char* Header;
    const char* Name;
  } cases[] = {
      {"icy-name:  Test Radio \r\n", "Test Radio"},
      {"icy-name: Test Radio\rcontent-type: text/html\r\n", "Test Radio"},
      {"icy-name: A\r\x1F\x17" "B\r\n", "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Header);
    // Pieces of 5 split the header lines at many points. The cases check that surrounding spaces
    // are trimmed, and that a lone CR ends the value even when more text or control bytes follow
    // it.
    const TResult r = Parse(true, Bytes(std::string("ICY 200 OK\r\n") + c.Header + "\r\n") + audio, 5);
    EXPECT_EQ(r.Phase, TMDStreamParser::TPhase::Audio);
    EXPECT_EQ(r.Name, c.Name);
  }
}

namespace {

// n AAC frames in ADTS, 44.1 kHz LC, `len` bytes each (header included).
TBytes Adts(size_t n, size_t len = 120) {
  TBytes out;
  for (size_t i = 0; i < n; ++i) {
    // The 13-bit frame length is spread over three bytes: its top 2 bits go into byte 3, the
    // middle 8 into byte 4 and the low 3 into the top of byte 5. For len = 120 that gives 0x80,
    // 0x0F, 0x1F.
    const uint8_t h[] = {0xFF, 0xF1, 0x50, uint8_t(0x80 | ((len >> 11) & 3)), uint8_t(len >> 3),
                         uint8_t(((len & 7) << 5) | 0x1F), 0xFC};
    out.insert(out.end(), h, h + 7);
    // Filler starts at 1 rather than 0, so each frame's body differs from its neighbours.
    out.resize(out.size() + len - 7, uint8_t(i + 1));
  }
  return out;
}

// The first page of an Ogg stream whose first packet starts with `ident`.
TBytes OggPage(const std::string& ident) {
  // "OggS" plus 22 zero bytes fills the page header up to its segment count, which is 1. The
  // single lacing value covers `ident` plus 11 bytes. For "OggS" + "OpusHead", the lacing value is
  // 19.
  TBytes page = Bytes("OggS") + TBytes(22, 0) + TBytes{1, uint8_t(ident.size() + 11)} + Bytes(ident);
  page.resize(page.size() + 11, 1);
  // Zero bytes after the first packet, up to 600 in all.
  page.resize(600, 0);  // more pages
  return page;
}

// `headers` must end each of its lines with CRLF itself. An empty string gives an answer with only
// a status line.
TBytes Answer(const std::string& headers, const TBytes& body) { return Bytes("HTTP/1.0 200 OK\r\n" + headers + "\r\n") + body; }

}  // namespace

// What a station sends is decided by its bytes, over HTTP: the kind of audio, a playlist, a
// redirect; a bare MDSF connection stays MPEG audio only.
TEST(StreamParse, WhatAnAnswerIsComesFromItsBytes) {
  using TPhase = TMDStreamParser::TPhase;
  const std::string pls = "[playlist]\nFile1=http://a.example/live\n";
  struct TCase {
    const char* Name;
    bool Http;
    TBytes Data;
    TPhase Phase;
    TMDAudioKind Kind;   // for TPhase::Audio
    std::string Format;  // FormatText, for TPhase::Audio
  } cases[] = {
      {"MP3", true, Answer("Content-Type: audio/mpeg\r\n", Frames(4)), TPhase::Audio, TMDAudioKind::Mpeg, "MP3 128 kbit/s"},
      {"AAC", true, Answer("Content-Type: audio/aacp\r\nicy-br: 64\r\n", Adts(4)), TPhase::Audio, TMDAudioKind::Aac,
       "HE-AAC 64 kbit/s"},
      {"AAC labelled MPEG", true, Answer("Content-Type: audio/mpeg\r\n", Adts(4)), TPhase::Audio, TMDAudioKind::Aac, "AAC"},
      {"Ogg Opus", true, Answer("Content-Type: application/ogg\r\n", OggPage("OpusHead")), TPhase::Audio,
       TMDAudioKind::Opus, "Ogg Opus"},
      {"Ogg Vorbis", true, Answer("Content-Type: audio/ogg\r\nice-audio-info: ice-channels=2;ice-bitrate=96\r\n",
                                  OggPage("\x01vorbis")),
       TPhase::Audio, TMDAudioKind::Vorbis, "Ogg Vorbis 96 kbit/s"},
      {"FLAC", true, Answer("", Bytes("fLaC") + TBytes(100, 0)), TPhase::Audio, TMDAudioKind::Flac, "FLAC"},
      {"PLS by its type", true, Answer("Content-Type: audio/x-scpls\r\n", Bytes(pls)), TPhase::Playlist, {}, ""},
      {"PLS as text", true, Answer("Content-Type: text/plain\r\n", Bytes(pls)), TPhase::Playlist, {}, ""},
      {"bare URL list", true, Answer("", Bytes("http://a.example/one\r\nhttp://a.example/two\r\n")), TPhase::Playlist, {}, ""},
      {"HLS media playlist", true,
       Answer("Content-Type: application/vnd.apple.mpegurl\r\n",
              Bytes("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg1.ts\n")),
       TPhase::Failed, {}, ""},
      {"redirect", true, Bytes("HTTP/1.1 302 Found\r\nLocation: https://b.example/live\r\n\r\n"), TPhase::Redirect, {}, ""},
      {"redirect without a target", true, Bytes("HTTP/1.1 302 Found\r\n\r\n"), TPhase::Failed, {}, ""},
      {"picture", true, Answer("Content-Type: image/png\r\n", Frames(4)), TPhase::Failed, {}, ""},
      {"AAC over MDSF", false, Adts(40), TPhase::Failed, {}, ""},
      {"Ogg over MDSF", false, OggPage("OpusHead"), TPhase::Failed, {}, ""},
  };
  for (const TCase& c : cases) {
    for (size_t piece : {size_t(1), size_t(7), c.Data.size()}) {
      SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
      TMDStreamParser parser(c.Http);
      TBytes audio;
      std::string title;
      bool changed = false;
      for (size_t off = 0; off < c.Data.size(); off += piece)
        parser.Feed(c.Data.data() + off, std::min(piece, c.Data.size() - off), audio, title, changed);
      parser.Ended();
      EXPECT_EQ(parser.Phase(), c.Phase);
      // Only audio answers have a kind and a format text to check, and they must also have handed
      // out some audio.
      if (c.Phase != TPhase::Audio) continue;
      EXPECT_EQ(parser.Kind(), c.Kind);
      EXPECT_EQ(parser.FormatText(), c.Format);
      EXPECT_FALSE(audio.empty());
    }
  }
  TMDStreamParser redirect(true);
  TBytes audio;
  std::string title;
  bool changed = false;
  // A lowercase header name, extra spaces around the value, and a relative target.
  const TBytes moved = Bytes("HTTP/1.0 301 Moved\r\nlocation:  /new/place \r\n\r\n");
  redirect.Feed(moved.data(), moved.size(), audio, title, changed);
  // The target comes back trimmed but not resolved against any base.
  EXPECT_EQ(redirect.Location(), "/new/place");
}

TEST(StreamParse, UrlsResolveAgainstTheirBase) {
  const std::string base = "http://radio.example:8000/lists/station.pls?x=1";
  const struct {
    const char* Ref;
    const char* Expected;
  } cases[] = {
      {"https://other.example/live", "https://other.example/live"},
      {"  MDSF://host:9000  ", "MDSF://host:9000"},
      {"//cdn.example/a.mp3", "http://cdn.example/a.mp3"},
      {"/live.aac", "http://radio.example:8000/live.aac"},
      {"live.ogg", "http://radio.example:8000/lists/live.ogg"},
      {"../up?y=2", "http://radio.example:8000/lists/../up?y=2"},
      {"ftp://host/file.mp3", ""},
      {"file:///music/a.mp3", ""},
      {"http://evil.example/\r\nX-Header: 1", ""},
      {"", ""},
  };
  // Relative references resolve against the base's directory. A reference beginning with "//"
  // takes only the base's scheme, and "../" is kept as written. Schemes other than the stream
  // ones, line breaks inside a reference and an empty reference all give an empty string.
  for (const auto& c : cases) EXPECT_EQ(MDResolveUrl(base, c.Ref), c.Expected) << c.Ref;
  // A base with no path gets "/" before the relative name.
  EXPECT_EQ(MDResolveUrl("http://host", "a.mp3"), "http://host/a.mp3");

  TMDStreamUrl u;
  // The scheme is matched without regard to case, the IPv6 brackets are removed from the host, and
  // a space in the path becomes %20.
  ASSERT_TRUE(MDParseStreamUrl("HTTPS://[::1]:8443/a b", u));
  EXPECT_TRUE(u.Tls && u.Http);
  EXPECT_EQ(u.Host, "::1");
  EXPECT_EQ(u.Port, 8443);
  EXPECT_EQ(u.Path, "/a%20b");
  ASSERT_TRUE(MDParseStreamUrl("https://host/", u));
  // Without a port, https defaults to 443.
  EXPECT_EQ(u.Port, 443);
  // Port 0 is refused, and so is a scheme the stream sources do not handle.
  EXPECT_FALSE(MDParseStreamUrl("https://host:0/", u));
  EXPECT_FALSE(MDParseStreamUrl("rtsp://host/", u));
}

TEST(StreamParse, PlaylistsNameTheirStreamsInOrder) {
  const std::string base = "http://radio.example/lists/x.m3u";
  const struct {
    const char* Name;
    std::string Text;
    std::vector<std::string> Expected;
  } cases[] = {
      {"PLS, entries out of order", "[Playlist]\r\nNumberOfEntries=2\r\nFile2=http://b/2\r\nTitle2=B\r\nfile1=http://a/1\r\n",
       {"http://a/1", "http://b/2"}},
      {"M3U with comments and a relative entry", "#EXTM3U\n#EXTINF:-1,One\nhttp://a/1\n\n# note\nlive.aac\n",
       {"http://a/1", "http://radio.example/lists/live.aac"}},
      {"foreign schemes are left out", "rtsp://a/1\nhttp://b/2\n/local/file.mp3\n",
       {"http://b/2", "http://radio.example/local/file.mp3"}},
      {"HLS master playlist", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n", {}},
      {"HLS media playlist", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:10,\nhttp://a/seg.ts\n", {}},
  };
  // Entries come back in playlist order. PLS entries are ordered by their number, not by their
  // position, and keys are matched without regard to case. Relative entries resolve against
  // `base`. HLS playlists, whether master or media, give no entries.
  for (const auto& c : cases) EXPECT_EQ(MDParsePlaylist(c.Text, base), c.Expected) << c.Name;
}
