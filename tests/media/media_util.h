// Helpers of the media tests: generated media, a GLib loop pump, notification recorders and
// loopback servers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UMDBase.h"

namespace mt {

// Media made once per test process in a temporary folder:
//   tone.mp3   1 s of 440 Hz, MP3       long.mp3  3 s of 440 Hz, MP3
//   tone.wav   3 s of 440 Hz, WAV       khz.mp3   4 s of 1000 Hz, MP3
//   video.avi  2 s of a red 160x120 picture (MJPEG) with sound
//   text.txt, empty.mp3 (0 bytes), trunc.mp3 (the first 200 bytes of an MP3)
const std::string& MediaDir();
// Films made with ffmpeg on first use, in MediaDir()/film (a second or so): film.mkv (blue
// 320x240, 6 s; audio "eng" 440 Hz marked default and "ger" 1000 Hz; an ASS track "eng" and an
// SRT track "ger", a line every half second; chapters "One" at 0 and "Two" at 3 s), film.mp4
// (the same picture with the SRT lines as MP4 timed text), plain.mkv (one audio, one video) with
// plain.srt beside it in Latin-1.
const std::string& FilmDir();
std::string Media(const std::string& name);
std::u16string Media16(const std::string& name);
std::string ReadFile(const std::string& path);

// Runs the calling thread's default GLib context until pred() holds or the time is up.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 15000);
// Runs it for that long.
void PumpFor(int ms);

// Counts the four notifications and remembers the thread of each and their order. Declare it
// before the graph it watches: a graph's destructor still reports.
struct TRecorder {
  std::mutex Lock;
  std::vector<std::string> Order;  // "opened", "closed", "failed", "complete"
  std::atomic<int> Opened{0}, Closed{0}, Failed{0}, Complete{0};
  std::thread::id OpenedThread, FailedThread, CompleteThread, ClosedThread;
  std::vector<int32_t> SourceEvents;  // OnSourceEvent codes
  std::vector<int32_t> SourceParams1;  // their first parameters

  void Note(const char* what, std::atomic<int>& count, std::thread::id& where);
  template <class G>
  void Attach(G& g) {
    g.OnOpened = {&OnOpenedProc, this};
    g.OnClosed = {&OnClosedProc, this};
    g.OnOpenFailed = {&OnFailedProc, this};
    g.OnComplete = {&OnCompleteProc, this};
  }
  std::vector<std::string> Sequence();
  std::vector<int32_t> Events();
  bool SawEvent(int32_t code);
  std::thread::id ThreadOf(std::thread::id TRecorder::*which);

  static void MDCALL OnOpenedProc(void* d, void*);
  static void MDCALL OnClosedProc(void* d, void*);
  static void MDCALL OnFailedProc(void* d, void*);
  static void MDCALL OnCompleteProc(void* d, void*);
  static void MDCALL OnSourceEventProc(void* d, int32_t event, int32_t, int32_t);
};

// A TCP server on 127.0.0.1 with an ephemeral port. Each accepted connection is handed to the
// handler on a thread of its own; Stop() (or the destructor) closes everything and waits.
// Handlers must end by themselves within a few seconds or when Stopping() turns true.
class TServer {
 public:
  using THandler = std::function<void(int fd, TServer& server)>;
  explicit TServer(THandler handler);
  ~TServer();
  uint16_t Port() const { return FPort; }
  void Stop();
  bool Stopping() const { return FStop; }
  int Accepted() const { return FAccepted; }

  // Sends all bytes unless stopping; false when the peer went away.
  bool Send(int fd, const std::string& data);
  // Reads an HTTP request head (bounded); returns it.
  static std::string ReadRequest(int fd);

 private:
  THandler FHandler;
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FAcceptThread;
  std::mutex FLock;
  std::vector<std::thread> FWorkers;
};

// A port on 127.0.0.1 that refuses connections (was bound, then closed).
uint16_t RefusingPort();

// An MPEG audio stream with ICY metadata blocks every `metaint` bytes carrying `title`.
std::string IcyBody(const std::string& audio, int metaint, const std::string& title);
// A 1000-byte ID3v2 tag.
std::string Id3Tag();

// A private X server for one test: Xvfb picks a free display number and names it. The server is
// stopped when the object goes.
class TXvfb {
 public:
  TXvfb() = default;
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;
  ~TXvfb();
  // Starts the server with one screen of the given geometry; the display name (":N"), or ""
  // when it did not come up within 10 s.
  std::string Start(const char* screen = "640x480x24");

 private:
  pid_t FPid = -1;
};

// A private session bus for one test: a dbus-daemon of the session type with a configuration of
// its own (a socket in a fresh folder, no services to start on demand), so nothing of the
// machine's session bus, nor a bus that libdbus would start by itself for an X display, is
// seen. Programs started by the test get it through DBUS_SESSION_BUS_ADDRESS (Variable()). The
// daemon is stopped and its folder removed when the object goes.
class TSessionBus {
 public:
  TSessionBus() = default;
  TSessionBus(const TSessionBus&) = delete;
  TSessionBus& operator=(const TSessionBus&) = delete;
  ~TSessionBus();
  // Starts the daemon; its address, or "" when it did not come up within 10 s.
  std::string Start();
  const std::string& Address() const { return FAddress; }
  // "DBUS_SESSION_BUS_ADDRESS=<address>", for a child's environment.
  std::string Variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + FAddress; }

 private:
  pid_t FPid = -1;
  std::string FDir, FAddress;
};

// A private sound server for one test: pulseaudio with a null sink (named "midavo_test", the
// default), listening on a socket in a fresh folder, so no sound device and nothing of the
// machine's sound setup is touched. Programs started by the test reach it through PULSE_SERVER
// (Variable()). Kill() ends it at once, as a crashed server ends; the destructor stops it.
class TSoundServer {
 public:
  TSoundServer() = default;
  TSoundServer(const TSoundServer&) = delete;
  TSoundServer& operator=(const TSoundServer&) = delete;
  ~TSoundServer();
  // Starts the server; its address ("unix:..."), or "" when it did not answer within 10 s.
  std::string Start();
  void Kill();
  const std::string& Address() const { return FAddress; }
  std::string Variable() const { return "PULSE_SERVER=" + FAddress; }

 private:
  pid_t FPid = -1;
  std::string FDir, FAddress;
};

// Runs a command with a time limit; returns its exit status (-1 on time-out) and output.
int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs = 60000);

}  // namespace mt

namespace mt {
// Ends the idle worker threads that GLib keeps in its thread pool (an https handshake runs on
// one). A test process that used them calls this before it ends: LeakSanitizer's walk of such
// a thread's thread-local blocks at exit crashes.
void EndIdleGLibThreads();
}  // namespace mt
