/*
 * Generates media fixtures and throwaway helper servers for tests. External tools are started with
 * posix_spawn, and their output is either captured or sent to /dev/null. The sample audio, video
 * and subtitle files are built once per process in a temporary directory. Display, message-bus and
 * sound servers are started per object, and their addresses are read back from a pipe or probed
 * until the server answers. A loopback TCP server runs a caller's handler for each connection on
 * its own thread, TRecorder collects callback events under one mutex, and PumpUntil drives the
 * default GLib main context until a predicate holds.
 */
#include "media_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace mt {

// Looks up argv[0] on PATH and runs it with stdout and stderr sharing one pipe. It collects output
// until the pipe reaches EOF or timeoutMs passes, then reaps the child. It returns the exit code,
// or -1 if the pipe or spawn fails, the deadline passes (the child is then killed), or the child
// ended by a signal.
int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
  int pipefd[2];
  // O_CLOEXEC keeps both raw pipe ends out of the child. Only the dup2 copies on fds 1 and 2
  // survive, so EOF arrives once every holder of those copies closes them.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> args;
  // These pointers borrow argv's storage and are only needed until posix_spawnp returns.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must close before reading; otherwise read never sees EOF and the loop
  // waits out the whole deadline.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return -1;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  bool timedOut = false;
  while (true) {
    // The remaining time is recomputed on each pass, so timeoutMs bounds the total wait rather
    // than each poll. For example, with 1000 ms and a poll that wakes after 300 ms, the next poll
    // gets about 700 ms.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    // A poll timeout or interruption loops back, where left <= 0 ends the wait.
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    // A read of 0 is EOF: every writer has closed the pipe, normally because the child exited.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(pipefd[0]);
  // The child is killed only on timeout, so the waitpid below cannot block on a running process.
  // Output read so far is still returned through output.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = out;
  if (timedOut) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the whole file as raw bytes. If the file cannot be opened, nothing is copied and the
// result is empty.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

// The pipeline is split on whitespace into separate arguments, so no property value may contain a
// space. Any nonzero or failed run throws with the tool's output attached.
void Launch(const std::string& pipeline) {
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  std::istringstream words(pipeline);
  for (std::string w; words >> w;) argv.push_back(w);
  std::string out;
  if (RunCommand(argv, &out) != 0) throw std::runtime_error("gst-launch-1.0 failed: " + pipeline + "\n" + out);
}

// Writes every sample into a fresh mkdtemp directory and returns its path. Each Launch throws on
// failure, which ends the function at that step.
std::string MakeMedia() {
  char tmpl[] = "/tmp/midavo-media-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto mp3 = [&](const std::string& name, int seconds, int freq) {
    // 44100 Hz, 1024 samples a buffer; constant bit rate, as radio streams are.
    int buffers = seconds * 44100 / 1024 + 1;
    Launch("audiotestsrc num-buffers=" + std::to_string(buffers) + " freq=" + std::to_string(freq) +
           " ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! lamemp3enc target=bitrate cbr=true bitrate=128"
           " ! filesink location=" + dir + "/" + name);
  };
  mp3("tone.mp3", 1, 440);
  mp3("long.mp3", 3, 440);
  mp3("khz.mp3", 4, 1000);
  // tone.wav is uncompressed 16-bit mono PCM, unlike the stereo MP3s.
  Launch("audiotestsrc num-buffers=130 freq=440 ! audio/x-raw,rate=44100,channels=1,format=S16LE ! wavenc ! "
         "filesink location=" + dir + "/tone.wav");
  // Both branches feed one avimux named m. The video branch links to it directly, while the
  // trailing "m." requests an audio pad on it, and the queues give each branch its own thread for
  // the muxer to interleave. 50 frames at 25/1 is 2 s of video.
  Launch("videotestsrc pattern=red num-buffers=50 ! video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! "
         "queue ! avimux name=m ! filesink location=" + dir + "/video.avi "
         "audiotestsrc num-buffers=87 ! audio/x-raw,rate=44100,channels=1,format=S16LE ! queue ! m.");
  // text.txt, empty.mp3 and trunc.mp3 are not valid media: plain text, zero bytes, and only the
  // first 200 bytes of tone.mp3.
  std::ofstream(dir + "/text.txt") << "This is a text file, not media.\nIt has two lines.\n";
  std::ofstream(dir + "/empty.mp3");
  // This read needs tone.mp3 to exist already, which the order of the calls above ensures.
  std::string tone = ReadFile(dir + "/tone.mp3");
  std::ofstream(dir + "/trunc.mp3", std::ios::binary) << tone.substr(0, 200);
  return dir;
}

}  // namespace

// The function-local static runs MakeMedia once, on first use, with thread-safe initialization. If
// MakeMedia throws, the next call tries again.
const std::string& MediaDir() {
  static std::string dir = MakeMedia();
  return dir;
}

// Made once (see media_util.h): film.mkv (blue 320x240, 6 s; audio "eng" 440 Hz default and "ger" 1000 Hz; an ASS
// and an SRT track; chapters at 0 and 3 s), film.mp4 (timed text), plain.mkv (one audio, one
// video) with plain.srt beside it in Latin-1.
const std::string& FilmDir() {
  // Runs once under the same static rule. Calling MediaDir first creates the media directory, and
  // the film directory lives inside it.
  static const std::string dir = [] {
    const std::string d = MediaDir() + "/film";
    std::filesystem::create_directories(d);
    // A subtitle every half second, so that one starts soon after any seek.
    std::string srt, ass, latin1;
    for (int i = 0; i < 12; ++i) {
      char from[16], to[16], a[16], b[16];
      // Entry i covers i*0.5 s to (i+1)*0.5 s in SRT form. For example, i=3 gives "00:00:01,500"
      // to "00:00:02,000", and the 12 entries span 0 to 6 s, the film's length.
      std::snprintf(from, sizeof from, "00:00:%02d,%03d", i / 2, i % 2 * 500);
      std::snprintf(to, sizeof to, "00:00:%02d,%03d", (i + 1) / 2, (i + 1) % 2 * 500);
      // ASS uses centiseconds after a dot, so the same i=3 gives "0:00:01.50" to "0:00:02.00".
      std::snprintf(a, sizeof a, "0:00:%02d.%02d", i / 2, i % 2 * 50);
      std::snprintf(b, sizeof b, "0:00:%02d.%02d", (i + 1) / 2, (i + 1) % 2 * 50);
      srt += std::to_string(i + 1) + "\n" + from + " --> " + to + "\nHello subtitle\n\n";
      // The literal is split after \xDF because a hex escape would otherwise take the following e
      // as another hex digit.
      latin1 += std::to_string(i + 1) + "\n" + from + " --> " + to + "\nGr\xFC\xDF" "e aus M\xFCnchen\n\n";
      ass += std::string("Dialogue: 0,") + a + "," + b + ",Default,,0,0,0,,Styled text\n";
    }
    std::ofstream(d + "/s.srt") << srt;
    // PlayResX and PlayResY match the 320x240 video, and the Default style is the one every
    // Dialogue line refers to.
    std::ofstream(d + "/s.ass")
        << "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
           "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
           "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
           "MarginL, MarginR, MarginV, Encoding\n"
           "Style: Default,DejaVu Sans,28,&H0000FFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,"
           "10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        << ass;
    // TIMEBASE=1/1000 makes START and END milliseconds, giving chapters of 0–3000 and 3000–6000
    // over the 6-second film.
    std::ofstream(d + "/ch.txt") << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\ntitle=One\n"
                                    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=6000\ntitle=Two\n";
    std::string out;
    const std::string video = "color=c=blue:s=320x240:r=25:d=6";
    // The inputs, in order, are the video, two sines, the ASS, the SRT and the chapter file.
    // Inputs 0 to 4 are mapped as streams, while input 5 only supplies chapters. Subtitles are
    // copied unconverted, and clearing the other dispositions leaves the first audio track as the
    // only default.
    RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", "sine=f=440:d=6",
                "-f", "lavfi", "-i", "sine=f=1000:d=6", "-i", d + "/s.ass", "-i", d + "/s.srt", "-i", d + "/ch.txt",
                "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-map", "4", "-map_chapters", "5",
                "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libvorbis", "-c:s", "copy",
                "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=ger",
                "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=ger",
                "-disposition:a:0", "default", "-disposition:a:1", "0", "-disposition:s:0", "0",
                "-disposition:s:1", "0", d + "/film.mkv"},
               &out);
    // film.mp4 carries only the video and the SRT cues, converted to mov_text, the MP4 timed-text
    // format.
    RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", video, "-i", d + "/s.srt", "-map", "0",
                "-map", "1", "-c:v", "libx264", "-preset", "ultrafast", "-c:s", "mov_text", d + "/film.mp4"},
               &out);
    // plain.mkv has no subtitle stream; its subtitles come from plain.srt beside it.
    RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", "sine=f=440:d=6",
                "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libvorbis", d + "/plain.mkv"},
               &out);
    // Latin-1: "Grüße" with bytes that are no UTF-8.
    std::ofstream(d + "/plain.srt", std::ios::binary) << latin1;
    return d;
  }();
  return dir;
}


// Both helpers go through MediaDir, so the media directory exists before any path is returned.
std::string Media(const std::string& name) { return MediaDir() + "/" + name; }
std::u16string Media16(const std::string& name) { return MDToUtf16(Media(name)); }

// Between checks of pred, it dispatches everything ready on the default GLib main context without
// blocking, then sleeps 5 ms. It returns true once pred holds and false once timeoutMs passes.
// pred is checked before the deadline, so a predicate that is already true returns true even with
// a timeout of 0.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // FALSE means do not block. The loop repeats while an iteration dispatched something, so a
    // burst of queued callbacks is handled before pred is checked again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void PumpFor(int ms) {
  // A predicate that never holds makes PumpUntil dispatch for the full ms.
  PumpUntil([] { return false; }, ms);
}

// ---- TRecorder --------------------------------------------------------------------------------

void TRecorder::Note(const char* what, std::atomic<int>& count, std::thread::id& where) {
  // One lock covers Order and the thread ids so that Sequence and ThreadOf see consistent values.
  // count is atomic and can be read without the lock.
  std::lock_guard<std::mutex> g(Lock);
  Order.push_back(what);
  where = std::this_thread::get_id();
  ++count;
}

std::vector<std::string> TRecorder::Sequence() {
  std::lock_guard<std::mutex> g(Lock);
  return Order;
}

std::vector<int32_t> TRecorder::Events() {
  std::lock_guard<std::mutex> g(Lock);
  return SourceEvents;
}

bool TRecorder::SawEvent(int32_t code) {
  // Events returns a copy, so the lock is not held during the search.
  for (int32_t e : Events())
    if (e == code) return true;
  return false;
}

// which is a pointer to member such as &TRecorder::OpenedThread. It is read under the lock because
// the callbacks write it from another thread.
std::thread::id TRecorder::ThreadOf(std::thread::id TRecorder::*which) {
  std::lock_guard<std::mutex> g(Lock);
  return this->*which;
}

// Each Proc is a plain callback: d must be the TRecorder registered as user data, and the second
// argument is ignored.
void MDCALL TRecorder::OnOpenedProc(void* d, void*) {
  auto* r = static_cast<TRecorder*>(d);
  r->Note("opened", r->Opened, r->OpenedThread);
}
void MDCALL TRecorder::OnClosedProc(void* d, void*) {
  auto* r = static_cast<TRecorder*>(d);
  r->Note("closed", r->Closed, r->ClosedThread);
}
void MDCALL TRecorder::OnFailedProc(void* d, void*) {
  auto* r = static_cast<TRecorder*>(d);
  r->Note("failed", r->Failed, r->FailedThread);
}
void MDCALL TRecorder::OnCompleteProc(void* d, void*) {
  auto* r = static_cast<TRecorder*>(d);
  r->Note("complete", r->Complete, r->CompleteThread);
}
void MDCALL TRecorder::OnSourceEventProc(void* d, int32_t event, int32_t param1, int32_t) {
  auto* r = static_cast<TRecorder*>(d);
  std::lock_guard<std::mutex> g(r->Lock);
  // SourceEvents and SourceParams1 grow together, so index k of each belongs to the same event;
  // the last argument is dropped.
  r->SourceEvents.push_back(event);
  r->SourceParams1.push_back(param1);
}

// ---- TServer ----------------------------------------------------------------------------------

TServer::TServer(THandler handler) : FHandler(std::move(handler)) {
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 8) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
  FAcceptThread = std::thread([this] {
    // Bounded: a test server lives at most a minute.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!FStop && std::chrono::steady_clock::now() < deadline) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++FAccepted;
      // FLock guards FWorkers against Stop swapping the list out at the same time.
      std::lock_guard<std::mutex> g(FLock);
      FWorkers.emplace_back([this, fd] {
        try {
          FHandler(fd, *this);
        } catch (...) {
        }
        close(fd);
      });
    }
  });
}

TServer::~TServer() { Stop(); }

void TServer::Stop() {
  // Setting FStop first ends the accept loop and makes Send give up, so handlers stuck sending can
  // return and be joined. Workers are joined outside the lock. A second call finds nothing left to
  // join and FListen already at -1.
  FStop = true;
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(FLock);
    workers.swap(FWorkers);
  }
  for (auto& t : workers) t.join();
  if (FListen >= 0) close(FListen);
  FListen = -1;
}

// Writes all of data, waiting in 50 ms polls for buffer space. MSG_NOSIGNAL turns a closed peer
// into a failed send instead of a SIGPIPE. It returns false if send fails or Stop cuts the write
// short.
bool TServer::Send(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size() && !FStop) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return done == data.size();
}

// Reads until the blank line that ends the HTTP headers arrives, the peer closes, or 5 s pass. The
// result may hold bytes past the headers, or an incomplete request.
std::string TServer::ReadRequest(int fd) {
  std::string req;
  char buf[1024];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (req.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  return req;
}

// Binds a free loopback port, reads its number, and closes the socket without listening, so
// nothing is listening on the returned port.
uint16_t RefusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Inserts a metadata block after every full metaint bytes of audio: one length byte in 16-byte
// units, then the title padded with NUL bytes. For example, title "ab" gives 17 bytes, padded to
// 32, with length byte 2. A final partial chunk gets no block, and metaint must be positive.
std::string IcyBody(const std::string& audio, int metaint, const std::string& title) {
  std::string meta = "StreamTitle='" + title + "';";
  meta.resize((meta.size() + 15) / 16 * 16, '\0');
  std::string out;
  for (size_t off = 0; off < audio.size(); off += size_t(metaint)) {
    std::string part = audio.substr(off, size_t(metaint));
    out += part;
    if (part.size() == size_t(metaint)) {
      out += char(meta.size() / 16);
      out += meta;
    }
  }
  return out;
}

// Builds a 10-byte ID3v2 header (version byte 3, no flags) followed by 990 zero bytes, 1000 bytes
// in all. The syncsafe size uses seven bits per byte: 990 = 7*128 + 94 gives the bytes 0, 0, 7,
// 94.
std::string Id3Tag() {
  std::string tag = "ID3";
  tag += char(3);
  tag += char(0);
  tag += char(0);  // flags
  int size = 990;  // syncsafe
  tag += char((size >> 21) & 0x7F);
  tag += char((size >> 14) & 0x7F);
  tag += char((size >> 7) & 0x7F);
  tag += char(size & 0x7F);
  tag += std::string(size_t(size), '\0');  // padding only
  return tag;
}

// Sends SIGTERM and checks for exit every 20 ms for up to 100 tries, about 2 s, then falls back to
// SIGKILL and a blocking reap. FPid <= 0 means nothing was started.
TXvfb::~TXvfb() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(FPid, nullptr, WNOHANG) == FPid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
}

// With -displayfd 3, Xvfb writes its display number and a newline to fd 3, which here is the
// pipe's write end. Start returns ":N" if a full line arrives within 10 s, or an empty string
// otherwise.
std::string TXvfb::Start(const char* screen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", nullptr};
  const int rc = ::posix_spawnp(&FPid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) FPid = -1;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FPid > 0 && number.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return "";
  return ":" + number.substr(0, number.find('\n'));
}

// The server is stopped the same way as in TXvfb, then its temporary directory is removed. The
// error_code overload keeps remove_all from throwing inside a destructor.
TSessionBus::~TSessionBus() {
  if (FPid > 0) {
    ::kill(FPid, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(FPid, nullptr, WNOHANG) == FPid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  if (!FDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
}

// Returns the cached address if already running. Otherwise it writes a config that listens on a
// unix socket inside a fresh temporary directory and allows any send or name ownership. It then
// runs dbus-daemon in the foreground and takes the first line it prints on fd 3 as the address, or
// returns empty on failure.
std::string TSessionBus::Start() {
  if (FPid > 0) return FAddress;
  char pattern[] = "/tmp/midavo-bus-XXXXXX";
  if (!::mkdtemp(pattern)) return "";
  FDir = pattern;
  const std::string config = FDir + "/session.conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" << FDir << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string configArg = "--config-file=" + config;
  const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
                        "--print-address=3", nullptr};
  const int rc = ::posix_spawnp(&FPid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // FPid = -1 skips the read loop, while the read end is still closed below.
  if (rc != 0) FPid = -1;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FPid > 0 && line.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (line.find('\n') == std::string::npos) return "";
  FAddress = line.substr(0, line.find('\n'));
  return FAddress;
}

TSoundServer::~TSoundServer() {
  if (FPid > 0) {
    ::kill(FPid, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(FPid, nullptr, WNOHANG) == FPid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Kill also resets FPid, so the process is reaped only once.
    if (!ended) Kill();
  }
  if (!FDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
}

void TSoundServer::Kill() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
}

// Runs pulseaudio with XDG_RUNTIME_DIR and HOME pointed at a fresh temporary directory, after
// dropping the inherited values and any PULSE_ variables, so its socket and state stay there. It
// then checks every 100 ms, for up to 10 s, until the socket exists and pactl info succeeds. The
// return is "unix:<dir>/pulse/native", or empty if that never happens.
std::string TSoundServer::Start() {
  if (FPid > 0) return FAddress;
  char pattern[] = "/tmp/midavo-pulse-XXXXXX";
  if (!::mkdtemp(pattern)) return "";
  FDir = pattern;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string pair = *e;
    // rfind(prefix, 0) == 0 is a starts-with test.
    if (pair.rfind("XDG_RUNTIME_DIR=", 0) != 0 && pair.rfind("HOME=", 0) != 0 && pair.rfind("PULSE_", 0) != 0)
      env.push_back(pair);
  }
  env.push_back("XDG_RUNTIME_DIR=" + FDir);
  env.push_back("HOME=" + FDir);
  std::vector<char*> envp;
  // envp points into env's strings, so env must stay unchanged until posix_spawnp returns.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                        "-n", "--load=module-native-protocol-unix",
                        "--load=module-null-sink sink_name=midavo_test", nullptr};
  const int rc = ::posix_spawnp(&FPid, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    FPid = -1;
    return "";
  }
  const std::string address = "unix:" + FDir + "/pulse/native";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out;
    if (std::filesystem::exists(FDir + "/pulse/native") &&
        RunCommand({"pactl", "--server=" + address, "info"}, &out, 5000) == 0) {
      FAddress = address;
      return FAddress;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

}  // namespace mt

namespace mt {
void EndIdleGLibThreads() {
  // A pool's thread waits half a second for its pool's next task before it counts as unused.
  g_thread_pool_set_max_unused_threads(0);
  for (int i = 0; i < 100; ++i) {
    g_thread_pool_stop_unused_threads();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop runs up to 100 passes of 10 ms. It can only stop early from i=60, after about 610
    // ms, which is longer than the half-second idle wait described above.
    if (i >= 60 && g_thread_pool_get_num_unused_threads() == 0) break;
  }
}
}  // namespace mt
