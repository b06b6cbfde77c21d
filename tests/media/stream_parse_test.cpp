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
  TBytes out;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t header[] = {0xFF, 0xFB, 0x90, 0x00};
    out.insert(out.end(), header, header + 4);
    out.resize(out.size() + 413, uint8_t(i));
  }
  return out;
}

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }
TBytes operator+(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TResult {
  TMDStreamParser::TPhase Phase;
  HRESULT Failure;
  TBytes Audio;
  std::string Title;
  std::string Name;
};

// Feeds `data` in pieces of `piece` bytes, then ends the connection.
TResult Parse(bool http, const TBytes& data, size_t piece) {
  TMDStreamParser parser(http);
  TResult r{};
  bool titleChanged = false;
  for (size_t off = 0; off < data.size(); off += piece)
    parser.Feed(data.data() + off, std::min(piece, data.size() - off), r.Audio, r.Title, titleChanged);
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
  tag.resize(10 + 1000, 0);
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
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), c.Data.size()}) {
      SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
      const TResult r = Parse(c.Http, c.Data, piece);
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
  TBytes block{uint8_t(2)};
  block = block + Bytes(title);
  block.resize(1 + 32, 0);
  const TBytes body = TBytes(audio.begin(), audio.begin() + 500) + block +
                      TBytes(audio.begin() + 500, audio.begin() + 1000) + TBytes{0} +
                      TBytes(audio.begin() + 1000, audio.end());
  const TBytes data = Bytes("ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-metaint: 500\r\n\r\n") + body;
  for (size_t piece : {size_t(1), size_t(33), data.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const TResult r = Parse(true, data, piece);
    EXPECT_EQ(r.Phase, TMDStreamParser::TPhase::Audio);
    EXPECT_EQ(r.Audio, audio);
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
    const TResult r = Parse(true, Bytes(std::string("ICY 200 OK\r\n") + c.Header + "\r\n") + audio, 5);
    EXPECT_EQ(r.Phase, TMDStreamParser::TPhase::Audio);
    EXPECT_EQ(r.Name, c.Name);
  }
}
