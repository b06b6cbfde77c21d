// UMDStreamParse.h - turning the bytes of a network stream into audio bytes: the HTTP/ICY answer
// headers, ICY metadata blocks, a leading ID3v2 tag and the check of what the audio is (MPEG
// audio; over HTTP also AAC in ADTS frames, Ogg and FLAC); stream URLs, redirect targets and
// the playlists (PLS, M3U) a station link may answer with.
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
  int Kbps;     // bit rate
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

// What the audio of a stream is (also the values of IMDShoutcastSource::GetStreamFormat).
enum class TMDAudioKind : int32_t { Unknown = 0, Mpeg = 1, Aac = 2, Vorbis = 3, Opus = 4, Flac = 5, Ogg = 6 };

// Looks for two consecutive AAC ADTS frames of one format in d, as MDDetectMpeg does for MPEG
// frames (same `start` and `from`); never answers NotAudio before MDStreamDetectLimit bytes.
TMDMpegDetect MDDetectAdts(const std::vector<uint8_t>& d, size_t& start, size_t& from);

// ---- URLs -------------------------------------------------------------------------------------

// A stream address: http://, https:// or mdsf://, the scheme in any letter case.
struct TMDStreamUrl {
  bool Http = false;
  bool Tls = false;
  std::string Host;
  uint16_t Port = 0;
  std::string Path = "/";  // percent-encoded where needed; always "/" for mdsf
};

// False for another scheme, a URL with a control character (CR, LF would end the request line
// and start headers of the caller's making), an empty host or a bad port.
bool MDParseStreamUrl(const std::string& url, TMDStreamUrl& out);

// Unsafe bytes of a path (space, quotes, non-ASCII) percent-encoded; what is encoded is kept.
std::string MDEncodeUrlPath(const std::string& path);

// The absolute URL that `ref` (a Location header or a playlist entry) names, seen from `base`:
// an absolute http(s)/mdsf URL as it is, "//host/..." with the base's scheme, "/path" on the
// base's host, anything else relative to the base's folder. "" when it cannot be one of ours.
std::string MDResolveUrl(const std::string& base, const std::string& ref);

// ---- playlists --------------------------------------------------------------------------------

// Text that is a PLS or M3U/M3U8 playlist by its look ("[playlist]", "#EXTM3U", or lines of
// URLs). An HLS media playlist (segments, #EXT-X-TARGETDURATION) is not one of them.
bool MDLooksLikePlaylist(const std::string& text);

// The stream URLs a playlist names, in its order, resolved against `base`; at most 64. Empty
// for an HLS media playlist or text that names none.
std::vector<std::string> MDParsePlaylist(const std::string& text, const std::string& base);

// Turns the bytes of one connection into audio bytes. An HTTP source starts with the answer's
// headers ("ICY 200 OK" or "HTTP/1.x 2xx", then header lines up to a blank line; icy-metaint,
// icy-name and content-type are read); a bare TCP source starts with the audio. With a metadata
// interval every so many audio bytes come with a length byte (times 16) and that much metadata,
// whose StreamTitle='...'; sets the title. Audio first skips a leading ID3v2 tag, then must show
// MPEG frames (MDDetectMpeg); from then on every audio byte is handed out as it comes.
class TMDStreamParser {
 public:
  // Redirect: a 301/302/303/307/308 answer with a Location (Location()). Playlist: the answer
  // is a playlist, whose text gathers in PlaylistText() until the connection ends; both only
  // over HTTP.
  enum class TPhase { Headers, Detect, Audio, Failed, Redirect, Playlist };

  explicit TMDStreamParser(bool http) : FPhase(http ? TPhase::Headers : TPhase::Detect), FHttp(http) {}

  TPhase Phase() const { return FPhase; }
  // MD_E_HTTP_STATUS or MD_E_NOT_AUDIO once Failed.
  HRESULT Failure() const { return FFailure; }
  int HttpStatus() const { return FStatus; }
  const std::string& Name() const { return FName; }
  const std::string& Location() const { return FLocation; }
  const std::string& PlaylistText() const { return FPlaylist; }
  // Content-Length of the answer, -1 when it has none (a live stream).
  int64_t ContentLength() const { return FContentLength; }
  // Bytes of the answer's body so far (audio and metadata).
  int64_t BodyBytes() const { return FBodyBytes; }
  // Known once the phase is Audio.
  TMDAudioKind Kind() const { return FKind; }
  // kbit/s from icy-br or ice-audio-info, or from the first MPEG frame; 0 when unknown.
  int Kbps() const { return FKbps; }
  // "MP3 128 kbit/s", "AAC", "Opus 96 kbit/s"; "" before the kind is known.
  std::string FormatText() const;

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
  // Over HTTP: what the probe's first bytes are when they are not MPEG audio. Unknown: go on.
  TMDAudioKind SniffOther(bool& playlist, bool& needMore);

  TPhase FPhase;
  const bool FHttp;
  HRESULT FFailure = S_OK;
  std::string FLocation;
  std::string FPlaylist;
  int64_t FContentLength = -1;
  int64_t FBodyBytes = 0;
  TMDAudioKind FKind = TMDAudioKind::Unknown;
  TMDAudioKind FHint = TMDAudioKind::Unknown;  // from the content type
  bool FAacPlus = false;                       // content type says HE-AAC
  int FKbps = 0;
  int FMpegLayer = 3;
  size_t FAdtsFrom = 0;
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
