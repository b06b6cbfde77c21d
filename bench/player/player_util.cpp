/*
 * Supplies the helpers the player benchmarks share: child processes are started with posix_spawnp,
 * polled with waitpid and stopped with SIGTERM and then SIGKILL. A headless X server and a private
 * PulseAudio server are built on those children. The file also makes a test clip once, locates the
 * built program and its two modules, and builds a temporary run folder for each run. The X helpers
 * find top-level windows, read the on-screen pixel at a window's centre and send it synthetic key
 * presses. Hard failures go through Fail as exceptions, which Guarded turns into a printed message
 * and exit status 1.
 */
#include "player_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <X11/Xutil.h>

// The process environment, which Spawn merges with the caller's variables for each child.
extern char** environ;

namespace pb {

// Steady clock, so it is only meaningful as a difference between two calls.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Fail(const std::string& why) { throw std::runtime_error(why); }

// Runs a main-like body so that any std::exception, including those thrown by Fail, is printed and
// becomes exit code 1 instead of terminating.
int Guarded(int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}

// ---- TChild -------------------------------------------------------------------------------------

bool TChild::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& output, const std::string& dir, int fd3) {
  // The environment: the current one, with `env`'s names replaced.
  std::map<std::string, std::string> vars;
  // Keyed by variable name so that an entry in env replaces the inherited one, e.g. "HOME=/tmp/x"
  // overrides the current HOME; the map's order also sorts the result.
  for (char** e = environ; *e; ++e) {
    const std::string pair = *e;
    vars[pair.substr(0, pair.find('='))] = pair;
  }
  for (const std::string& pair : env) vars[pair.substr(0, pair.find('='))] = pair;
  std::vector<std::string> envText;
  for (auto& [name, pair] : vars) envText.push_back(pair);
  // The char pointers point into envText and argText, which must live until posix_spawnp returns.
  std::vector<char*> envp, args;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = argv;
  for (std::string& a : argText) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = output.empty() ? "/dev/null" : output;
  // Standard output is appended to the given file, or discarded to /dev/null when no file is
  // given, and standard error is then duplicated onto it, so both streams land in one file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // dup2 leaves the new descriptor 3 without close-on-exec, so the child keeps it even when the
  // source descriptor was opened with O_CLOEXEC.
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const int rc = ::posix_spawnp(&FPid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // FStatus is reset in every case, so Wait on a failed spawn returns -1 just like a timeout does.
  if (rc != 0) FPid = -1;
  FStatus = -1;
  return FPid > 0;
}

bool TChild::Running() { return FPid > 0 && Wait(0) == -1; }

// Returns the raw waitpid status once the child is reaped, and it keeps returning that status on
// later calls. It returns -1 if the child is still running at the deadline; with ms of 0 it checks
// exactly once. It polls every 5 ms.
int TChild::Wait(int ms) {
  if (FPid <= 0) return FStatus;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      FStatus = status;
      return status;
    }
    if (Clock::now() >= deadline) return -1;
    SleepMs(5);
  }
}

void TChild::Signal(int sig) {
  if (FPid > 0) ::kill(FPid, sig);
}

// SIGTERM gets a 3 second grace period before SIGKILL, followed by up to 10 seconds to reap the
// killed child.
void TChild::Stop() {
  if (FPid <= 0) return;
  Signal(SIGTERM);
  if (Wait(3000) != -1) return;
  Signal(SIGKILL);
  Wait(10000);
}

bool Run(const std::vector<std::string>& argv, int timeoutMs) {
  TChild child;
  if (!child.Spawn(argv)) return false;
  const int status = child.Wait(timeoutMs);
  // Succeeds only on a normal exit with code 0 inside the timeout; a timeout, a signal or a
  // nonzero code all count as failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- TXServer -----------------------------------------------------------------------------------

TXServer::~TXServer() {
  if (FX) XCloseDisplay(FX);
}

void TXServer::Start(const char* screen) {
  int fds[2];
  // The read end stays in this process and the write end becomes the server's descriptor 3.
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  // -displayfd writes the display number to descriptor 3 once the server listens.
  if (!FChild.Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-br"},
                    {}, "", "", fds[1]))
    Fail("cannot start Xvfb (package xvfb)");
  ::close(fds[1]);
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Reads until a newline arrives or 10 seconds pass. The parent has already closed its write end,
  // so a read of 0 means the server closed descriptor 3 or exited.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) Fail("Xvfb did not come up");
  char name[16];
  // A reply of "1\n" becomes the display name ":1".
  std::snprintf(name, sizeof name, ":%d", std::atoi(number.c_str()));
  FName = name;
  FX = XOpenDisplay(FName.c_str());
  if (!FX) Fail("cannot open " + FName);
}

// ---- TSoundServer -------------------------------------------------------------------------------

TSoundServer::~TSoundServer() {
  FChild.Stop();
  std::error_code ignored;
  if (!FDir.empty()) fs::remove_all(FDir, ignored);
}

// Returns without setting FName on any failure, so callers must check FName to see whether a sound
// server is available.
void TSoundServer::Start() {
  char pattern[] = "/tmp/midavo-bench-pulse-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  FDir = pattern;
  const std::string runtime = "XDG_RUNTIME_DIR=" + FDir.string();
  const std::string socket = "unix:" + (FDir / "pulse/native").string();
  if (!FChild.Spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--disallow-module-loading=no", "-n", "--load=module-native-protocol-unix",
                     "--load=module-null-sink sink_name=bench"},
                    {runtime, "HOME=" + FDir.string()}, (FDir / "pulse.log").string()))
    return;
  // The socket file can appear before the server answers, so pactl info must also succeed before
  // the socket address is published.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (fs::exists(FDir / "pulse/native")) {
      TChild info;
      info.Spawn({"pactl", "info"}, {"PULSE_SERVER=" + socket});
      const int status = info.Wait(5000);
      if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        FName = socket;
        return;
      }
    }
    SleepMs(100);
  }
  FChild.Stop();
}

// ---- media and run folders ----------------------------------------------------------------------

fs::path MakeClip(const fs::path& dir) {
  // 8-bit 4:2:0, as 1080p H.264 is published: left to itself the encoder takes the test source's
  // richest format and makes a 10-bit 4:4:4 stream, which costs every player far more to show.
  const fs::path clip = dir / "clip-1080p-h264-420-aac.mp4";
  // The clip is made once and reused across runs. It is written to a .part file and renamed only
  // on success, so an interrupted encode is never taken for a finished clip.
  if (fs::exists(clip)) return clip;
  fs::create_directories(dir);
  const fs::path part = dir / "clip.part.mp4";
  std::fprintf(stderr, "Making %s (once; a minute or two)...\n", clip.c_str());
  // 3000 frames at 25 frames per second give a 120 second video.
  const bool ok = Run({"gst-launch-1.0", "-q",
                       "videotestsrc", "pattern=smpte", "horizontal-speed=2", "num-buffers=3000", "!",
                       "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1", "!",
                       "x264enc", "key-int-max=250", "bitrate=5000", "speed-preset=ultrafast", "!",
                       "h264parse", "!", "queue", "!", "mp4mux", "name=m", "!",
                       "filesink", "location=" + part.string(),
                       "audiotestsrc", "num-buffers=5170", "freq=440", "volume=0.3", "!",
                       "audio/x-raw,rate=44100,channels=2", "!", "audioconvert", "!",
                       "avenc_aac", "!", "aacparse", "!", "queue", "!", "m."});
  if (!ok) Fail("could not make the clip (gst-launch-1.0 with x264enc and avenc_aac)");
  fs::rename(part, clip);
  return clip;
}

// The pixel is read as 0xRRGGBB; for example 0x20C830 has red 32, green 200 and blue 48, which
// counts as green.
bool IsClipGreen(unsigned long pixel) {
  const int r = static_cast<int>((pixel >> 16) & 0xFF), g = static_cast<int>((pixel >> 8) & 0xFF),
            b = static_cast<int>(pixel & 0xFF);
  return g > 120 && r < 70 && b < 70;
}

TProduct FindProduct(const fs::path& build) {
  // Looks in the out subfolder first and then in the build folder itself; the first folder holding
  // the program wins, and that folder must also contain both modules.
  for (const fs::path& out : {build / "out", build}) {
    if (!fs::exists(out / "Midavo")) continue;
    TProduct p{out / "Midavo", out / "Modules/vidcore.so", out / "Modules/playerwin.so"};
    if (!fs::exists(p.Vidcore) || !fs::exists(p.Playerwin))
      Fail("no vidcore.so or playerwin.so in " + (out / "Modules").string());
    return p;
  }
  Fail("no Midavo program in " + build.string() + " (give a build directory)");
}

fs::path MakeRunFolder(const TProduct& product, const std::vector<fs::path>& extraModules,
                       const std::string& playerSettings) {
  char pattern[] = "/tmp/midavo-bench-run-XXXXXX";
  if (!::mkdtemp(pattern)) Fail("mkdtemp");
  const fs::path dir = pattern;
  fs::create_directories(dir / "Modules");
  fs::copy_file(product.Vidcore, dir / "Modules/vidcore.so");
  fs::copy_file(product.Playerwin, dir / "Modules/playerwin.so");
  for (const fs::path& m : extraModules) fs::copy_file(m, dir / "Modules" / m.filename());
  // playerSettings is appended right after the [PlayerWindow] header, so it must consist of lines
  // belonging to that section. The caller owns the folder and must remove it.
  std::ofstream(dir / "settings.ini")
      << "[Input.Keyboard]\n2561=Enter\n2563=SpaceBar\n2562=S\n2565=Right\n2566=Left\n"
         "65026=Ctrl + P\n65535=Ctrl + Q\n\n[PlayerWindow]\n"
      << playerSettings;
  return dir;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- X ------------------------------------------------------------------------------------------

std::vector<Window> TopWindows(Display* x, int minSize) {
  std::vector<Window> found;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  // Only direct children of the root window are examined; each must be viewable and at least
  // minSize in both width and height.
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, children[i], &a)) continue;
    if (a.map_state == IsViewable && a.width >= minSize && a.height >= minSize)
      found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

bool CentrePixel(Display* x, Window w, unsigned long* pixel) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(x, w, &a)) return false;
  int cx = 0, cy = 0;
  Window child = 0;
  // The window centre is translated to root coordinates and read from the root window, so the
  // pixel returned is whatever is visible at that point on screen. For a 1920 by 1080 window at
  // the origin, that point is (960, 540).
  XTranslateCoordinates(x, w, DefaultRootWindow(x), a.width / 2, a.height / 2, &cx, &cy, &child);
  XImage* image = XGetImage(x, DefaultRootWindow(x), cx, cy, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  *pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return true;
}

void SendKey(Display* x, Window window, const char* keysym) {
  XKeyEvent event{};
  event.display = x;
  event.window = window;
  event.root = DefaultRootWindow(x);
  event.subwindow = None;
  event.time = CurrentTime;
  event.same_screen = True;
  event.keycode = XKeysymToKeycode(x, XStringToKeysym(keysym));
  event.type = KeyPress;
  // The press and release are sent as synthetic events to the window itself. XFlush pushes them to
  // the server without waiting for them to be handled.
  XSendEvent(x, window, True, KeyPressMask, reinterpret_cast<XEvent*>(&event));
  event.type = KeyRelease;
  XSendEvent(x, window, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&event));
  XFlush(x);
}

// The vector is taken by value, so the caller's order is untouched. For {4, 1, 3, 2} the sorted
// middle pair 2 and 3 gives 2.5; for {5, 1, 3} the median is 3; an empty vector gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace pb
