// soak.cpp - bench_soak: the Midavo program and its playback library over many open/play/close
// cycles, to show that nothing grows.
//
//   bench_soak [BUILD_DIR] [--files=1000] [--streams=200]
//
// BUILD_DIR holds the program under test (BUILD_DIR/out/Midavo with Modules/vidcore.so and
// Modules/playerwin.so); by default the build this benchmark belongs to. One program runs the
// whole time, on a private X server (no window manager) and a private sound server (a null sink
// that keeps time), with the soak probe (soakprobe.cpp) in its Modules folder, through which the
// benchmark opens, plays and closes media on the host's main thread and reads the notifications.
//
// File cycles (--files) take the files in turn: MP3, WAV, MKV (VP8 + Vorbis), MP4 (H.264 + AAC),
// each 3 s, and a broken file (random bytes named .mp4). A cycle: open (MDN_OPENED), play
// (MDN_PLAYING), 1 s of playing, close (MDN_CLOSED); the broken file's cycle is the open, which
// must end in MDN_OPEN_FAILED. Stream cycles (--streams): a local HTTP server (this program in
// its --serve mode) sends an MP3 stream at a little more than its bit rate; open the URL
// (MDN_OPENED), play (MDN_PLAYING), 1 s of playing, the server is killed (SIGKILL); the player
// then connects again until it is closed, so 1.5 s later (the first attempt failed) it is
// closed (MDN_CLOSED).
//
// After every 100 cycles of each kind (and after the last) the program's resident memory
// (VmRSS), open descriptors (/proc/PID/fd) and threads are read from /proc; then the probe has
// the allocator give back its free memory (malloc_trim) and VmRSS is read again, which tells
// memory in use from memory the allocator keeps for later. The goal is judged on the first. A cycle that does not
// end in the notification it should (or gets an error notification on the way, or times out) is
// counted and its first few are listed. At the end the program is ended with SIGTERM (it stops in
// order) and must exit 0. The goal: descriptors and threads at the last checkpoint no more than
// at the 100th, resident memory within 5 MB of the 100th cycle's figure.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "player_util.h"

namespace {

using namespace pb;

constexpr int kOpened = 0xFA01, kClosed = 0xFA02, kOpenFailed = 0xFA03, kPlaying = 0xFA04,
              kError = 0xFA08;
constexpr int kDecode = 1, kNetwork = 3;  // MDE_DECODE, MDE_NETWORK

// ---- the stream server (--serve FILE, the listening socket as descriptor 3) ----------------------

int Serve(const char* file) {
  std::ifstream in(file, std::ios::binary);
  const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (audio.empty()) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    const int fd = ::accept(3, nullptr, nullptr);
    if (fd < 0) continue;
    char request[4096];
    [[maybe_unused]] const ssize_t got = ::read(fd, request, sizeof request);
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Soak\r\n\r\n";
    bool open = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    // 20 KB/s: a little more than the 128 kbit/s of the audio, so the player never starves.
    for (size_t at = 0; open;) {
      const size_t n = std::min<size_t>(4000, audio.size() - at);
      open = ::write(fd, audio.data() + at, n) == static_cast<ssize_t>(n);
      at = (at + n) % audio.size();
      SleepMs(200);
    }
    ::close(fd);
  }
}

// ---- media ---------------------------------------------------------------------------------------

fs::path Make(const fs::path& dir, const std::string& name, const std::vector<std::string>& pipeline) {
  const fs::path path = dir / name;
  if (fs::exists(path)) return path;
  const fs::path part = dir / ("part." + name);
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  argv.insert(argv.end(), pipeline.begin(), pipeline.end());
  argv.push_back("filesink");
  argv.push_back("location=" + part.string());
  if (!Run(argv)) Fail("could not make " + name + " with gst-launch-1.0");
  fs::rename(part, path);
  return path;
}

struct TMedia {
  std::vector<fs::path> Files;  // played in turn; the last one is broken
  fs::path StreamAudio;
};

TMedia MakeMedia(const fs::path& dir) {
  fs::create_directories(dir);
  const std::vector<std::string> tone = {"audiotestsrc", "num-buffers=130", "freq=440",
                                         "volume=0.3", "!", "audio/x-raw,rate=44100,channels=2",
                                         "!", "audioconvert", "!"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> video = {"videotestsrc", "num-buffers=75", "!",
                                          "video/x-raw,width=320,height=240,framerate=25/1", "!"};
  TMedia media;
  media.Files.push_back(Make(dir, "soak.mp3", with(tone, {"lamemp3enc", "bitrate=128", "!"})));
  media.Files.push_back(Make(dir, "soak.wav", with(tone, {"wavenc", "!"})));
  // The audio branch first: the muxer and the file sink close the pipeline.
  media.Files.push_back(Make(
      dir, "soak.mkv",
      with(with(tone, {"vorbisenc", "!", "queue", "!", "m."}),
           with(video, {"vp8enc", "deadline=1", "!", "queue", "!", "matroskamux", "name=m", "!"}))));
  media.Files.push_back(Make(
      dir, "soak.mp4",
      with(with(tone, {"avenc_aac", "!", "aacparse", "!", "queue", "!", "m."}),
           with(video, {"x264enc", "speed-preset=ultrafast", "!", "h264parse", "!", "queue", "!",
                        "mp4mux", "name=m", "!"}))));
  const fs::path broken = dir / "soak-broken.mp4";
  if (!fs::exists(broken)) {
    std::mt19937 random(20261213);
    std::string bytes(64 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(broken, std::ios::binary) << bytes;
  }
  media.Files.push_back(broken);
  media.StreamAudio = Make(dir, "soak-stream.mp3",
                           {"audiotestsrc", "num-buffers=430", "freq=330", "volume=0.3", "!",
                            "audio/x-raw,rate=44100,channels=2", "!", "audioconvert", "!",
                            "lamemp3enc", "bitrate=128", "!"});
  return media;
}

// ---- the program and its probe -------------------------------------------------------------------

// The probe's log, read as it grows.
class TLogTail {
 public:
  explicit TLogTail(fs::path path) : FPath(std::move(path)) {}
  // The next complete line, or "" when there is none yet.
  std::string Next() {
    if (FLines.empty()) Read();
    if (FLines.empty()) return "";
    std::string line = FLines.front();
    FLines.erase(FLines.begin());
    return line;
  }

 private:
  void Read() {
    std::ifstream in(FPath, std::ios::binary);
    in.seekg(FOffset);
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FOffset += static_cast<std::streamoff>(chunk.size());
    FPartial += chunk;
    for (size_t eol; (eol = FPartial.find('\n')) != std::string::npos;) {
      FLines.push_back(FPartial.substr(0, eol));
      FPartial.erase(0, eol + 1);
    }
  }
  fs::path FPath;
  std::streamoff FOffset = 0;
  std::string FPartial;
  std::vector<std::string> FLines;
};

struct TFigures {
  int Cycle = 0;
  double RssMb = 0;
  double TrimmedRssMb = 0;  // after malloc_trim(0) in the program
  int Fds = 0, Threads = 0;
};

double RssMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

TFigures Measure(pid_t pid, int cycle) {
  TFigures f;
  f.Cycle = cycle;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.RssMb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) f.Threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++f.Fds;
  return f;
}

class TSoak {
 public:
  TSoak(const TProduct& product, const fs::path& probe, const TXServer& x, const TSoundServer& sound) {
    FDir = MakeRunFolder(product, {probe}, "");
    FLogPath = FDir / "probe.log";
    const fs::path ctl = FDir / "probe.ctl";
    if (::mkfifo(ctl.c_str(), 0600) != 0) Fail("mkfifo");
    FControl = ::open(ctl.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::vector<std::string> env = {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb",
                                    "MIDAVO_SOAKPROBE_LOG=" + FLogPath.string(),
                                    "MIDAVO_SOAKPROBE_CTL=" + ctl.string()};
    if (!sound.Name().empty()) env.push_back("PULSE_SERVER=" + sound.Name());
    if (!FProgram.Spawn({product.Program.string()}, env, (FDir / "output.txt").string(), FDir.string()))
      Fail("cannot start " + product.Program.string());
    FLog = std::make_unique<TLogTail>(FLogPath);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (FLog->Next() == "# probe running") break;
      if (Clock::now() > deadline) Fail("the probe did not start");
      SleepMs(20);
    }
  }
  ~TSoak() {
    FProgram.Stop();
    if (FControl >= 0) ::close(FControl);
    std::error_code ignored;
    if (std::getenv("MIDAVO_BENCH_KEEP")) std::printf("  kept %s\n", FDir.c_str());
    else fs::remove_all(FDir, ignored);
  }

  pid_t Pid() const { return FProgram.Pid(); }

  void Command(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(FControl, text.data(), text.size());
  }

  // Waits for one of `wanted` (code, or code and reason); another error notification on the
  // way ends the wait too (but MDN_ERROR with `toleratedError`), and so does a command that
  // failed (unless !commandMustSucceed).
  // "" when one of `wanted` came, else what went wrong.
  std::string Await(const std::set<int>& wanted, int ms, int reason = -1,
                    bool commandMustSucceed = true, int toleratedError = -1) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const std::string line = FLog->Next();
      if (line.empty()) {
        if (Clock::now() > deadline) return "timed out";
        SleepMs(5);
        continue;
      }
      unsigned code = 0;
      int param = 0;
      if (std::sscanf(line.c_str(), "n %X %d", &code, &param) != 2) {
        if (commandMustSucceed && line.rfind("c ", 0) == 0 && line.find(" 8") != std::string::npos)
          return "command failed: " + line;  // a failure status (80000000 and up)
        continue;
      }
      const int c = static_cast<int>(code);
      if (wanted.count(c) && (reason < 0 || c != kError || param == reason)) return "";
      if (c == kError && param == toleratedError) continue;
      if (c == kOpenFailed || c == kError) return "got " + line;
    }
  }

  // After a failed cycle: reads what comes until the log is quiet for a second.
  void Settle() {
    auto quiet = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < quiet) {
      if (!FLog->Next().empty()) quiet = Clock::now() + std::chrono::seconds(1);
      else SleepMs(20);
    }
  }

  // Lets the program's allocator give back its free memory (the probe's "trim"); false when the
  // probe did not answer.
  bool Trim() {
    Command("trim");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const std::string line = FLog->Next();
      if (line.rfind("c trim", 0) == 0) return true;
      if (line.empty()) SleepMs(5);
    }
    return false;
  }

  // Ends the program as the system would; its exit status.
  int End() {
    FProgram.Signal(SIGTERM);
    return FProgram.Wait(30000);
  }

 private:
  fs::path FDir, FLogPath;
  int FControl = -1;
  TChild FProgram;
  std::unique_ptr<TLogTail> FLog;
};

// A local stream server in a child process (this program, --serve); killed by the cycle.
class TStreamServer {
 public:
  TStreamServer(const fs::path& audio) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(FListen, 4) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      Fail("cannot listen on 127.0.0.1");
    FPort = ntohs(addr.sin_port);
    if (!FChild.Spawn({"/proc/self/exe", "--serve", audio.string()}, {}, "", "", FListen))
      Fail("cannot start the stream server");
    ::close(FListen);  // the child has it
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/live.mp3"; }
  void Kill() {
    FChild.Signal(SIGKILL);
    FChild.Wait(5000);
  }

 private:
  int FListen = -1;
  uint16_t FPort = 0;
  TChild FChild;
};

struct TResult {
  std::vector<TFigures> Checkpoints;
  int Failed = 0;
  std::vector<std::string> Failures;  // the first few
};

void Note(TResult& r, int cycle, const std::string& what, const std::string& why) {
  ++r.Failed;
  if (r.Failures.size() < 10)
    r.Failures.push_back("cycle " + std::to_string(cycle) + " (" + what + "): " + why);
}

void Checkpoint(TResult& r, TSoak& soak, int cycle, const char* kind) {
  TFigures f = Measure(soak.Pid(), cycle);
  if (soak.Trim()) f.TrimmedRssMb = RssMb(soak.Pid());
  r.Checkpoints.push_back(f);
  std::printf("  %-7s %5d cycles: RSS %7.1f MB (%7.1f MB after trim), %3d descriptors, %3d threads, "
              "%d failed so far\n",
              kind, cycle, f.RssMb, f.TrimmedRssMb, f.Fds, f.Threads, r.Failed);
  std::fflush(stdout);
}

TResult FileCycles(TSoak& soak, const TMedia& media, int cycles) {
  TResult r;
  for (int i = 1; i <= cycles; ++i) {
    const fs::path& file = media.Files[(i - 1) % media.Files.size()];
    const bool broken = &file == &media.Files.back();
    const std::string what = file.filename().string();
    soak.Command("open " + file.string());
    std::string why;
    if (broken) {
      // Open failed, then why (the data cannot be decoded), then closed.
      if ((why = soak.Await({kOpenFailed}, 20000, -1, false)).empty())
        why = soak.Await({kClosed}, 10000, -1, true, kDecode);
    } else if ((why = soak.Await({kOpened}, 20000)).empty()) {
      soak.Command("play");
      if ((why = soak.Await({kPlaying}, 10000)).empty()) {
        SleepMs(1000);
        soak.Command("close");
        why = soak.Await({kClosed}, 10000);
      }
    }
    if (!why.empty()) {
      Note(r, i, what, why);
      soak.Command("close");
      soak.Settle();
    }
    if (i % 100 == 0 || i == cycles) Checkpoint(r, soak, i, "files");
  }
  return r;
}

TResult StreamCycles(TSoak& soak, const TMedia& media, int cycles) {
  TResult r;
  for (int i = 1; i <= cycles; ++i) {
    TStreamServer server(media.StreamAudio);
    soak.Command("stream " + server.Url());
    std::string why;
    if ((why = soak.Await({kOpened}, 20000)).empty()) {
      soak.Command("play");
      if ((why = soak.Await({kPlaying}, 10000)).empty()) {
        SleepMs(1000);
        server.Kill();
        // A live stream that played is connected again (1 s, then 2, 4, ...) until it is
        // closed: the first attempt fails meanwhile, with nothing told to the modules.
        why = soak.Await({kError}, 1500, kNetwork);
        if (why.empty() || why == "timed out") {
          soak.Command("close");
          why = soak.Await({kClosed}, 10000);
        }
      }
    }
    server.Kill();
    if (!why.empty()) {
      Note(r, i, "stream", why);
      soak.Command("close");
      soak.Settle();
    }
    if (i % 100 == 0 || i == cycles) Checkpoint(r, soak, i, "streams");
  }
  return r;
}

// The goal against the first checkpoint (the 100th cycle, or the only one).
bool Judge(const char* kind, const TResult& r) {
  if (r.Checkpoints.empty()) return true;
  const TFigures& first = r.Checkpoints.front();
  const TFigures& last = r.Checkpoints.back();
  const bool ok = last.Fds <= first.Fds && last.Threads <= first.Threads &&
                  last.RssMb - first.RssMb <= 5.0 && r.Failed == 0;
  std::printf("%s: cycle %d vs %d: RSS %+.1f MB (%+.1f MB after trim), descriptors %+d, threads "
              "%+d, %d failed cycles: %s\n",
              kind, last.Cycle, first.Cycle, last.RssMb - first.RssMb,
              last.TrimmedRssMb - first.TrimmedRssMb, last.Fds - first.Fds,
              last.Threads - first.Threads, r.Failed, ok ? "goal met" : "GOAL MISSED");
  for (const std::string& f : r.Failures) std::printf("  %s\n", f.c_str());
  return ok;
}

int Main(int argc, char** argv) {
  fs::path build = MIDAVO_BENCH_BUILD_DIR;
  int files = 1000, streams = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--files=", 0) == 0) files = std::atoi(arg.c_str() + 8);
    else if (arg.rfind("--streams=", 0) == 0) streams = std::atoi(arg.c_str() + 10);
    else if (arg.rfind("--", 0) == 0) Fail("unknown option " + arg);
    else build = fs::absolute(arg);
  }
  const TProduct product = FindProduct(build);
  const fs::path probe = MIDAVO_BENCH_SOAKPROBE;
  if (!fs::exists(probe)) Fail("no probe library at " + probe.string());
  const TMedia media = MakeMedia(fs::path(MIDAVO_BENCH_MEDIA_DIR) / "soak");

  TXServer x;
  x.Start("1280x800x24");
  TSoundServer sound;
  sound.Start();
  std::printf("bench_soak: %s, %d file cycles, %d stream cycles, sound %s\n",
              product.Program.c_str(), files, streams,
              sound.Name().empty() ? "(none: silent output)" : "private pulseaudio null sink");
  const auto start = Clock::now();
  TSoak soak(product, probe, x, sound);
  const TResult fileResult = FileCycles(soak, media, files);
  const TResult streamResult = StreamCycles(soak, media, streams);
  const int status = soak.End();
  const bool exited = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const double minutes =
      std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
  std::printf("ran %.1f minutes; the program %s\n", minutes,
              exited ? "exited 0 on SIGTERM" : "did NOT exit 0 on SIGTERM");
  const bool filesOk = Judge("files", fileResult);
  const bool streamsOk = Judge("streams", streamResult);
  return filesOk && streamsOk && exited ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return Serve(argv[2]);
  return Guarded(&Main, argc, argv);
}
