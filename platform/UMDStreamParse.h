// UMDStreamParse.h - turning the bytes of a network stream into audio bytes: the HTTP/ICY answer
// headers, ICY metadata blocks, a leading ID3v2 tag and the MPEG audio format check.
//
// Pure code with no sockets and no GStreamer (GLib only, for the title's character set), so it
// can be fed any bytes: the stream sources (UMDStreamSource.cpp) feed it what the connection
// brings, the fuzz targets (fuzz/) feed it whatever they make up.
//
// Threads: a TMDStreamParser belongs to one thread at a time (OpenUrl's, then the reader
// thread's); the free functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "UMDDShow.h"

// Audio bytes searched for two MPEG frames in a row before the data counts as not audio.
inline constexpr size_t MDStreamDetectLimit = 64 * 1024;
// Header bytes read without finding the blank line that ends them before the answer fails.
inline constexpr size_t MDStreamMaxHeaderBytes = 16 * 1024;

// One MPEG audio frame header.
struct TMDMpegFrame {
  int Version;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  int Layer;    // 1..3
  int Rate;     // samples per second
  int Length;   // bytes, header included
};

// Reads the four header bytes at p into f. False when they are no valid frame header.
bool MDParseMpegFrameHeader(const uint8_t* p, TMDMpegFrame& f);

enum class TMDMpegDetect { NeedMore, Audio, NotAudio };

// Looks for two consecutive MPEG audio frames of one format in d; `start` gets the offset of
// the first. Text is recognised as not audio at once; data of MDStreamDetectLimit bytes or more
// without such a pair is not audio.
// The search begins at `from`. On NeedMore `from` is set to where a search of the same data with
// more bytes appended must begin again, so data that arrives in small pieces is not searched
// over and over from its start.
TMDMpegDetect MDDetectMpeg(const std::vector<uint8_t>& d, size_t& start, size_t& from);
inline TMDMpegDetect MDDetectMpeg(const std::vector<uint8_t>& d, size_t& start) {
  size_t from = 0;
  return MDDetectMpeg(d, start, from);
}

// Turns the bytes of one connection into audio bytes. An HTTP source starts with the answer's
// headers ("ICY 200 OK" or "HTTP/1.x 2xx", then header lines up to a blank line; icy-metaint,
// icy-name and content-type are read); a bare TCP source starts with the audio. With a metadata
// interval every so many audio bytes come with a length byte (times 16) and that much metadata,
// whose StreamTitle='...'; sets the title. Audio first skips a leading ID3v2 tag, then must show
// MPEG frames (MDDetectMpeg); from then on every audio byte is handed out as it comes.
class TMDStreamParser {
 public:
  enum class TPhase { Headers, Detect, Audio, Failed };

  explicit TMDStreamParser(bool http) : FPhase(http ? TPhase::Headers : TPhase::Detect) {}

  TPhase Phase() const { return FPhase; }
  // MD_E_HTTP_STATUS or MD_E_NOT_AUDIO once Failed.
  HRESULT Failure() const { return FFailure; }
  int HttpStatus() const { return FStatus; }
  const std::string& Name() const { return FName; }

  // Feeds connection bytes; audio bytes for the graph are appended to `audio`, a new stream
  // title sets `title` and `titleChanged`.
  void Feed(const uint8_t* p, size_t n, std::vector<uint8_t>& audio, std::string& title,
            bool& titleChanged);

  // The connection ended: what it had is all there is.
  void Ended();

 private:
  void Fail(HRESULT hr);
  void ParseHeaders();
  // Body bytes: split audio from ICY metadata.
  void FeedBody(const uint8_t* p, size_t n, std::vector<uint8_t>& audio, std::string& title,
                bool& titleChanged);
  void ParseMeta(std::string& title, bool& titleChanged);
  void Audio(const uint8_t* p, size_t n, std::vector<uint8_t>& audio);

  TPhase FPhase;
  HRESULT FFailure = S_OK;
  std::string FHeader;
  int FStatus = 0;
  int FMetaInt = 0;
  int FAudioLeft = 0;
  int FMetaLeft = -1;
  std::string FMeta;
  std::string FName;
  std::string FContentType;
  std::vector<uint8_t> FProbe;
  size_t FProbeFrom = 0;  // where the search of FProbe for MPEG frames goes on
  size_t FSkip = 0;
};
