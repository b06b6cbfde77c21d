// responsiveness.cpp - bench_responsiveness: the longest stall of the Midavo program's GUI event
// loop and of its dispatch thread while it does what people do that used to freeze it.
//
//   bench_responsiveness [BUILD_DIR] [--cases=abcd] [--runs=N]
//
// BUILD_DIR holds the program under test (BUILD_DIR/out/Midavo with Modules/vidcore.so and
// Modules/playerwin.so); by default the build this benchmark belongs to. The probe library
// (respprobe.cpp) comes from this benchmark's own build, so an older or newer product can be
// measured with the same probe.
//
// Each case starts the real program afresh on a private X server and sound server, with the two
// libraries and the probe in its Modules folder. Once the window is up (and, for the file cases,
// the clip plays) the program idles for a second (the "idle" figures: the floor of this machine),
// then the benchmark does one thing:
//   a  silent server   drops http://127.0.0.1:PORT/live on the window: a local TCP server that
//                      accepts and never answers. 300 ms later another module (the probe) posts
//                      Play, as a remote control would.
//   b  slow resolver   the same with http://midavo-bench.invalid:8000/live, the program run in
//                      a network, mount and user namespace of its own (`unshare -rnm`) whose
//                      /etc/resolv.conf names a name server of the benchmark's on 127.0.0.1
//                      that takes every query and never answers: a resolver that hangs, the
//                      same on every machine, and no query leaves the machine. The X server and
//                      the sound server are reached through their sockets in the file system.
//   c  slider drag     presses the position slider with the X server's test pointer and drags it
//                      from the left end to the right end over 5 s (a motion every 10 ms) over
//                      the 1080p H.264 clip, then releases it.
//   d  seek forward    sends the Seek Forward key (Right) 20 times in 1 s.
// A case ends when the action has had its outcome (a/b: the open failed or opened, at most 15 s;
// c/d: 1 s after the last input). The figures are the worst stall among the samples that overlap the case:
//   GUI       a 1 ms timer on the main loop: the longest gap between two turns, minus 1 ms
//   dispatch  a message posted every 1 ms: the longest time from the post to its delivery
// Goal: under 50 ms in every case.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "player_util.h"

#include <X11/extensions/XTest.h>

namespace {

using namespace pb;

constexpr int64_t kMs = 1000000;

// A TCP server on 127.0.0.1 that accepts every connection, reads what comes and never answers.
// Threads: built and destroyed on the benchmark's main thread; its own thread serves until the
// destructor. FClients belongs to that thread while it runs.
class TSilentServer {
 public:
  TSilentServer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 8) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Fail("cannot listen on 127.0.0.1");
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TSilentServer() {
    FStop = true;
    FThread.join();
    for (int fd : FClients) ::close(fd);
    ::close(FListen);
  }
  uint16_t Port() const { return FPort; }

 private:
  void Serve() {
    while (!FStop) {
      std::vector<pollfd> fds{{FListen, POLLIN, 0}};
      for (int fd : FClients) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) FClients.push_back(fd);
      }
      char buf[4096];
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) (void)!::read(fds[i].fd, buf, sizeof buf);
    }
  }

  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::vector<int> FClients;  // server thread only, then the destructor
  std::thread FThread;
};

// One run of the program with the probe, in a run folder of its own (removed at the end unless
// MIDAVO_BENCH_KEEP is set). Threads: the benchmark's main thread only.
class TSession {
 public:
  // `wrapper`: a command line the program is started through (its arguments follow).
  TSession(const TProduct& product, const fs::path& probe, const TXServer& x, const TSoundServer& sound,
           const std::string& playerSettings, const std::vector<std::string>& wrapper = {})
      : FX(x.X()) {
    FDir = MakeRunFolder(product, {probe}, playerSettings);
    FPlayerLog = FDir / "player.log";
    FProbeLog = FDir / "probe.log";
    const fs::path ctl = FDir / "probe.ctl";
    if (::mkfifo(ctl.c_str(), 0600) != 0) Fail("mkfifo");
    FControl = ::open(ctl.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::vector<std::string> env = {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb",
                                    "MIDAVO_PLAYERWIN_LOG=" + FPlayerLog.string(),
                                    "MIDAVO_RESPPROBE_LOG=" + FProbeLog.string(),
                                    "MIDAVO_RESPPROBE_CTL=" + ctl.string()};
    if (!sound.Name().empty()) env.push_back("PULSE_SERVER=" + sound.Name());
    std::vector<std::string> command = wrapper;
    command.push_back(product.Program.string());
    if (!FProgram.Spawn(command, env, (FDir / "output.txt").string(), FDir.string()))
      Fail("cannot start " + product.Program.string());
    if (WaitPlayer("window 0x", 30000).empty()) Fail("the player window did not come up");
    FWindow = std::stoul(WaitPlayer("window 0x", 0).substr(9), nullptr, 16);
    if (WaitProbe("# probe running", 10000).empty()) Fail("the probe did not start");
  }
  ~TSession() {
    FProgram.Stop();
    if (FControl >= 0) ::close(FControl);
    std::error_code ignored;
    if (std::getenv("MIDAVO_BENCH_KEEP")) std::printf("  kept %s\n", FDir.c_str());
    else fs::remove_all(FDir, ignored);
  }

  Window PlayerWindow() const { return FWindow; }

  // Waits for a log line that starts with `prefix`; the line, or "" after `ms`.
  std::string WaitPlayer(const std::string& prefix, int ms) { return WaitLine(FPlayerLog, prefix, ms); }
  std::string WaitProbe(const std::string& prefix, int ms) { return WaitLine(FProbeLog, prefix, ms); }

  void Command(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(FControl, text.data(), text.size());
  }

  // The worst stall of each series among the samples overlapping [from, to]. Waits (up to 60 s)
  // until each series has a sample that ended after `to`, so a stall still going on at the end
  // is counted whole; one that has not ended by then counts as long as it has lasted.
  struct TStalls {
    double GuiMs = 0, DispatchMs = 0;
    bool GuiOpen = false, DispatchOpen = false;  // still stalled when the wait gave up
  };
  TStalls Stalls(int64_t from, int64_t to) {
    TStalls result;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      int64_t lastM = 0, lastD = 0;
      result = {};
      for (const std::string& line : ReadLines(FProbeLog)) {
        char series = 0;
        long long end = 0, span = 0;
        if (std::sscanf(line.c_str(), "%c %lld %lld", &series, &end, &span) != 3) continue;
        if (series == 'm') lastM = std::max<int64_t>(lastM, end);
        if (series == 'd') lastD = std::max<int64_t>(lastD, end);
        if (end < from || end - span > to) continue;
        if (series == 'm') result.GuiMs = std::max(result.GuiMs, (span - kMs) / 1e6);
        if (series == 'd') result.DispatchMs = std::max(result.DispatchMs, span / 1e6);
      }
      if ((lastM > to && lastD > to) || Clock::now() >= deadline) {
        const int64_t now = NowNs();
        if (lastM <= to) {
          result.GuiOpen = true;
          result.GuiMs = std::max(result.GuiMs, (now - std::max(lastM, from)) / 1e6);
        }
        if (lastD <= to) {
          result.DispatchOpen = true;
          result.DispatchMs = std::max(result.DispatchMs, (now - std::max(lastD, from)) / 1e6);
        }
        return result;
      }
      SleepMs(100);
    }
  }

 private:
  static std::string WaitLine(const fs::path& log, const std::string& prefix, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const std::string& line : ReadLines(log))
        if (line.rfind(prefix, 0) == 0) return line;
      if (Clock::now() >= deadline) return "";
      SleepMs(20);
    }
  }

  Display* FX;
  fs::path FDir, FPlayerLog, FProbeLog;
  int FControl = -1;
  TChild FProgram;
  Window FWindow = 0;
};

// Drags `uri` from a window of ours onto `target` and drops it there (XDND version 5), on a
// connection of its own so the caller's stays free. Returns once the target finished or 30 s
// passed. The target reads the drop on its GUI thread, so this waits as long as that is stalled.
void DropUri(const std::string& display, Window target, const std::string& uri) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return;
  Window source = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  auto atom = [&](const char* name) { return XInternAtom(x, name, False); };
  const Atom uriList = atom("text/uri-list");
  XSetSelectionOwner(x, atom("XdndSelection"), source, CurrentTime);
  auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(x, target, False, NoEventMask, &e);
    XFlush(x);
  };
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(x, target, DefaultRootWindow(x), 200, 150, &rx, &ry, &child);
  send("XdndEnter", 5L << 24, static_cast<long>(uriList), 0, 0);
  send("XdndPosition", 0, (static_cast<long>(rx) << 16) | ry, CurrentTime,
       static_cast<long>(atom("XdndActionCopy")));
  bool finished = false, dropped = false;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!finished && Clock::now() < deadline) {
    while (XPending(x)) {
      XEvent e;
      XNextEvent(x, &e);
      if (e.type == ClientMessage && e.xclient.message_type == atom("XdndStatus") && !dropped) {
        dropped = true;
        send("XdndDrop", 0, CurrentTime, 0, 0);
      } else if (e.type == ClientMessage && e.xclient.message_type == atom("XdndFinished")) {
        finished = true;
      } else if (e.type == SelectionRequest) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == uriList) {
          const std::string data = uri + "\r\n";
          XChangeProperty(x, r.requestor, r.property, uriList, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(x, r.requestor, False, NoEventMask, &reply);
        XFlush(x);
      }
    }
    SleepMs(5);
  }
  XDestroyWindow(x, source);
  XCloseDisplay(x);
}

struct TResult {
  char Case = 0;  // a, b, c or d
  TSession::TStalls Idle, Busy;
  double CaseMs = 0;
  std::string Note;
};

struct TRig {
  TProduct Product;
  fs::path Probe, Clip;
  TXServer X;
  TSoundServer Sound;
  fs::path ResolvConf;  // case b's resolver configuration
  ~TRig() {
    std::error_code ignored;
    if (!ResolvConf.empty()) fs::remove(ResolvConf, ignored);
  }
};

constexpr int kIdleMs = 1000;
constexpr int kOpenCapS = 15;  // a stream open that has no outcome by then ends the case

// Cases a and b: a stream that never opens.
TResult OpenStream(TRig& rig, char name, const std::string& url, const std::vector<std::string>& wrapper = {}) {
  TSession s(rig.Product, rig.Probe, rig.X, rig.Sound, "", wrapper);
  SleepMs(1500);
  TResult r;
  r.Case = name;
  const int64_t idleTo = NowNs();
  r.Idle = s.Stalls(idleTo - kIdleMs * kMs, idleTo);
  const int64_t start = NowNs();
  std::thread drop([&] { DropUri(rig.X.Name(), s.PlayerWindow(), url); });
  SleepMs(300);
  s.Command("action 0x0A01");  // Play, from another module while the stream opens
  // The open's outcome: the call's result, or its notifications.
  const auto deadline = Clock::now() + std::chrono::seconds(kOpenCapS);
  std::string outcome;
  while (outcome.empty() && Clock::now() < deadline) {
    for (const char* what : {"notify 0xFA03", "notify 0xFA01", "open http"}) {
      outcome = s.WaitPlayer(what, 0);
      // An open that was taken on (status 0) has its outcome still to come.
      if (outcome.size() > 4 && outcome.compare(outcome.size() - 4, 4, " 0x0") == 0) outcome.clear();
      if (!outcome.empty()) break;
    }
    if (outcome.empty()) SleepMs(10);
  }
  const int64_t done = NowNs();
  SleepMs(500);
  const int64_t end = NowNs();
  drop.join();
  r.Busy = s.Stalls(start, end);
  r.CaseMs = (done - start) / 1e6;
  r.Note = outcome.empty() ? "still opening after " + std::to_string(kOpenCapS) + " s" : outcome;
  return r;
}

// Cases c and d start with the clip playing.
void StartPlaying(TSession& s) {
  if (s.WaitPlayer("notify 0xFA04", 60000).empty()) Fail("the clip did not start playing");
  SleepMs(1500);
}

TResult DragSlider(TRig& rig) {
  TSession s(rig.Product, rig.Probe, rig.X, rig.Sound, "OpenAtStart=" + rig.Clip.string() + "\n");
  StartPlaying(s);
  TResult r;
  r.Case = 'c';
  const int64_t idleTo = NowNs();
  r.Idle = s.Stalls(idleTo - kIdleMs * kMs, idleTo);
  s.Command("slider");
  const std::string where = s.WaitProbe("# slider ", 20000);
  int sx = 0, sy = 0, sw = 0, sh = 0;
  if (std::sscanf(where.c_str(), "# slider %d %d %d %d", &sx, &sy, &sw, &sh) != 4 || sw < 20)
    Fail("no position slider found (" + where + ")");
  Display* x = rig.X.X();
  const int y = sy + sh / 2, left = sx + 4, right = sx + sw - 4;
  const int64_t start = NowNs();
  XTestFakeMotionEvent(x, -1, left, y, CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  constexpr int kSteps = 500;  // 5 s, a motion every 10 ms
  for (int i = 1; i <= kSteps; ++i) {
    SleepMs(10);
    XTestFakeMotionEvent(x, -1, left + (right - left) * i / kSteps, y, CurrentTime);
    XFlush(x);
  }
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  const int64_t released = NowNs();
  SleepMs(1000);
  r.Busy = s.Stalls(start, NowNs());
  r.CaseMs = (released - start) / 1e6;
  r.Note = "slider " + std::to_string(sw) + " px wide";
  return r;
}

TResult SeekForward(TRig& rig) {
  TSession s(rig.Product, rig.Probe, rig.X, rig.Sound, "OpenAtStart=" + rig.Clip.string() + "\n");
  StartPlaying(s);
  TResult r;
  r.Case = 'd';
  const int64_t idleTo = NowNs();
  r.Idle = s.Stalls(idleTo - kIdleMs * kMs, idleTo);
  const int64_t start = NowNs();
  for (int i = 0; i < 20; ++i) {
    if (i) SleepMs(50);
    SendKey(rig.X.X(), s.PlayerWindow(), "Right");
  }
  const int64_t pressed = NowNs();
  SleepMs(1000);
  r.Busy = s.Stalls(start, NowNs());
  r.CaseMs = (pressed - start) / 1e6;
  return r;
}

// ---- case b: the program in a namespace whose name server never answers --------------------

constexpr const char* kNamespaceHelper = "--in-namespace";

// The command line case b starts the program through: this benchmark again, inside new user,
// network and mount namespaces, as the helper below.
std::vector<std::string> SlowResolverWrapper(const fs::path& resolvConf) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("cannot find this program (/proc/self/exe)");
  self[n] = '\0';
  std::ofstream(resolvConf) << "# the benchmark's own name server, which never answers\nnameserver 127.0.0.1\n";
  return {"unshare", "-rnm", "--", self, kNamespaceHelper, resolvConf.string(), "--"};
}

// Runs in the new namespaces: brings up the loopback interface, puts `resolvConf` over
// /etc/resolv.conf, starts the silent name server (a child that ends with the program) and
// becomes the program. Returns only on failure.
int NamespaceHelper(int argc, char** argv) {
  if (argc < 5 || std::string(argv[3]) != "--") return 2;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) != 0) return 3;
  lo.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) return 3;
  ::close(s);
  if (::mount(argv[2], "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("bind-mounting resolv.conf");
    return 4;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 5;
  const pid_t parent = ::getpid();
  const pid_t server = ::fork();
  if (server == 0) {
    // The name server: takes queries on UDP and TCP port 53 and drops them.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0), tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp, 8) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "1", 1);
    std::vector<pollfd> fds{{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      char buf[4096];
      if (fds[0].revents & POLLIN) (void)!::recv(udp, buf, sizeof buf, 0);
      if (fds[1].revents & POLLIN) {
        const int c = ::accept(tcp, nullptr, nullptr);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) (void)!::read(fds[i].fd, buf, sizeof buf);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  if (server < 0 || ::read(ready[0], &byte, 1) != 1) return 6;
  ::execvp(argv[4], argv + 4);
  std::perror(argv[4]);
  return 7;
}

std::string Figure(double ms, bool open) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%.1f", open ? ">" : "", ms);
  return text;
}

int Main(int argc, char** argv) {
  fs::path build = MIDAVO_BENCH_BUILD_DIR;
  std::string cases = "abcd";
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--cases=", 0) == 0) cases = arg.substr(8);
    else if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(arg.c_str() + 7));
    else if (arg == "-h" || arg == "--help") {
      std::printf("usage: %s [BUILD_DIR] [--cases=abcd] [--runs=N]\n", argv[0]);
      return 0;
    } else build = fs::absolute(arg);
  }
  TRig rig;
  rig.Product = FindProduct(build);
  rig.Probe = MIDAVO_BENCH_PROBE;
  if (!fs::exists(rig.Probe)) Fail("no probe library at " + rig.Probe.string());
  if (cases.find_first_of("cd") != std::string::npos) rig.Clip = MakeClip(MIDAVO_BENCH_MEDIA_DIR);
  rig.ResolvConf = fs::temp_directory_path() / ("midavo-bench-resolv-" + std::to_string(::getpid()) + ".conf");
  rig.X.Start("1280x800x24");
  rig.Sound.Start();
  std::printf("Program under test: %s\nSound server: %s\n", rig.Product.Program.c_str(),
              rig.Sound.Name().empty() ? "none (silent fallback)" : "private pulseaudio");

  std::vector<TResult> results;
  TSilentServer silent;
  for (int run = 0; run < runs; ++run)
    for (char c : cases) {
      std::fflush(stdout);
      switch (c) {
        case 'a':
          results.push_back(OpenStream(rig, 'a', "http://127.0.0.1:" + std::to_string(silent.Port()) + "/live"));
          break;
        case 'b':
          results.push_back(OpenStream(rig, 'b', "http://midavo-bench.invalid:8000/live",
                                       SlowResolverWrapper(rig.ResolvConf)));
          break;
        case 'c': results.push_back(DragSlider(rig)); break;
        case 'd': results.push_back(SeekForward(rig)); break;
        default: Fail(std::string("no case ") + c);
      }
      const TResult& r = results.back();
      std::printf("case %c: GUI %s ms, dispatch %s ms (idle %s / %s ms; case took %.0f ms) %s\n",
                  r.Case, Figure(r.Busy.GuiMs, r.Busy.GuiOpen).c_str(),
                  Figure(r.Busy.DispatchMs, r.Busy.DispatchOpen).c_str(),
                  Figure(r.Idle.GuiMs, false).c_str(), Figure(r.Idle.DispatchMs, false).c_str(),
                  r.CaseMs, r.Note.c_str());
    }

  static const std::pair<char, const char*> kNames[] = {
      {'a', "a: open a stream, server silent"},
      {'b', "b: open a stream, resolver silent"},
      {'c', "c: drag the slider 5 s, 1080p H.264"},
      {'d', "d: Seek Forward 20 times in 1 s"}};
  std::printf("\nWorst stall per case, ms (goal: under 50); idle = the second before the action\n");
  std::printf("%-38s %12s %12s %10s %10s %s\n", "case", "GUI loop", "dispatch", "idle GUI",
              "idle disp", "goal");
  for (const auto& [c, name] : kNames) {
    TSession::TStalls worst, idle;
    bool any = false;
    for (const TResult& r : results) {
      if (r.Case != c) continue;
      any = true;
      worst.GuiMs = std::max(worst.GuiMs, r.Busy.GuiMs);
      worst.DispatchMs = std::max(worst.DispatchMs, r.Busy.DispatchMs);
      worst.GuiOpen |= r.Busy.GuiOpen;
      worst.DispatchOpen |= r.Busy.DispatchOpen;
      idle.GuiMs = std::max(idle.GuiMs, r.Idle.GuiMs);
      idle.DispatchMs = std::max(idle.DispatchMs, r.Idle.DispatchMs);
    }
    if (!any) continue;
    const bool met = worst.GuiMs < 50 && worst.DispatchMs < 50;
    std::printf("%-38s %12s %12s %10s %10s %s\n", name, Figure(worst.GuiMs, worst.GuiOpen).c_str(),
                Figure(worst.DispatchMs, worst.DispatchOpen).c_str(),
                Figure(idle.GuiMs, false).c_str(), Figure(idle.DispatchMs, false).c_str(),
                met ? "met" : "not met");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kNamespaceHelper) return NamespaceHelper(argc, argv);
  return Guarded(&Main, argc, argv);
}
