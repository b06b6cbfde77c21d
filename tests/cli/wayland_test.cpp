// The real Midavo program in a Wayland session: a headless compositor with XWayland, on a private
// runtime folder. Started as a Wayland session starts it (WAYLAND_DISPLAY and DISPLAY set, no Qt
// platform chosen) its window is an X11 window on XWayland; a platform the user chose stands.
// Skipped where the compositor is not installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_util.h"
#include "midavo_program.h"

#include <X11/Xlib.h>  // last: its macros (Bool, Status) would break the headers above

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

fs::path TempDir(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};  // made 0700
  return pattern;
}

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

template <class P>
bool Eventually(P pred, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Whether `window` is in the tree under `parent` on `x`.
bool InTree(Display* x, Window parent, Window window) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x, parent, &root, &up, &children, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i)
    found = children[i] == window || InTree(x, children[i], window);
  if (children) XFree(children);
  return found;
}

// A headless compositor with XWayland in its own process group (XWayland is its child, started
// when the first X client connects), its socket and log in a private runtime folder. Ended, with
// everything it started, when the object goes.
class TCompositor {
 public:
  TCompositor() = default;
  TCompositor(const TCompositor&) = delete;
  TCompositor& operator=(const TCompositor&) = delete;
  ~TCompositor() {
    if (FPid > 0) {
      ::kill(-FPid, SIGTERM);
      if (!Eventually([&] { return ::waitpid(FPid, nullptr, WNOHANG) == FPid; }, 10)) {
        ::kill(-FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
      }
      ::kill(-FPid, SIGKILL);  // an XWayland left behind
    }
    std::error_code ec;
    if (!FRuntime.empty()) fs::remove_all(FRuntime, ec);
  }

  // Starts the compositor; false when its socket or its X display did not come within 10 s.
  bool Start() {
    FRuntime = TempDir("wayland-runtime");
    if (FRuntime.empty()) return false;
    FSocket = "wayland-midavo-" + std::to_string(::getpid());
    const fs::path log = FRuntime / "compositor.log";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string pair = *e;
      const std::string name = pair.substr(0, pair.find('='));
      if (name != "XDG_RUNTIME_DIR" && name != "WAYLAND_DISPLAY" && name != "DISPLAY") env.push_back(pair);
    }
    env.push_back("XDG_RUNTIME_DIR=" + FRuntime.string());
    std::vector<std::string> args = {"weston", "--backend=headless-backend.so", "--xwayland",
                                     "--socket=" + FSocket, "--idle-time=0", "--log=" + log.string()};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawnp(&FPid, "weston", &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      FPid = -1;
      return false;
    }
    const std::string listening = "xserver listening on display ";
    return Eventually([&] {
      const std::string text = ReadText(log);
      const size_t at = text.find(listening);
      if (at == std::string::npos || !fs::exists(FRuntime / FSocket)) return false;
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) return false;
      FDisplay = text.substr(at + listening.size(), end - at - listening.size());
      return true;
    }, 10);
  }

  const fs::path& Runtime() const { return FRuntime; }
  const std::string& Socket() const { return FSocket; }
  const std::string& XDisplay() const { return FDisplay; }  // XWayland's (":N")
  std::string Log() const { return ReadText(FRuntime / "compositor.log"); }

 private:
  pid_t FPid = -1;
  fs::path FRuntime;
  std::string FSocket, FDisplay;
};

class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("weston") || !OnPath("Xwayland"))
      GTEST_SKIP() << "weston and Xwayland are not installed (packages weston, xwayland): "
                      "no headless Wayland session to start Midavo in";
    ASSERT_TRUE(FCompositor.Start()) << FCompositor.Log();
    ASSERT_FALSE(FBus.Start().empty()) << "dbus-daemon names its address";
    FRun = TempDir("wayland-run");
    ASSERT_FALSE(FRun.empty());
    fs::create_directories(FRun / "Modules");
    fs::copy_file(MIDAVO_MODULES_DIR "/playerwin.so", FRun / "Modules/playerwin.so");
    fs::copy_file(MIDAVO_MODULES_DIR "/vidcore.so", FRun / "Modules/vidcore.so");
    FX = XOpenDisplay(FCompositor.XDisplay().c_str());  // also starts XWayland
    ASSERT_NE(FX, nullptr) << "XWayland on " << FCompositor.XDisplay() << "\n" << FCompositor.Log();
  }
  void TearDown() override {
    if (FX) XCloseDisplay(FX);
    std::error_code ec;
    if (!FRun.empty()) fs::remove_all(FRun, ec);
  }

  // Starts Midavo in the session with the Qt platform `qtPlatform` ("" leaves it unset); waits
  // for its window and says whether that window is on XWayland's display. Then ends Midavo with
  // SIGTERM and expects exit code 0.
  void RunAndCheck(const std::string& qtPlatform, bool onX) {
    mt::TMidavoProgram midavo(MIDAVO_OUT_DIR "/Midavo", FCompositor.XDisplay(), FBus.Variable());
    ASSERT_TRUE(midavo.Start(FRun.string(), {"--new-instance"},
                             {"WAYLAND_DISPLAY=" + FCompositor.Socket(),
                              "XDG_RUNTIME_DIR=" + FCompositor.Runtime().string(),
                              // as a Wayland session (of no desktop Qt treats apart) sets them
                              "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                              qtPlatform.empty() ? "QT_QPA_PLATFORM" : "QT_QPA_PLATFORM=" + qtPlatform}));
    const unsigned long window = midavo.Window(30);
    ASSERT_NE(window, 0u) << midavo.Log() << midavo.Errors();
    XSync(FX, False);
    EXPECT_EQ(InTree(FX, DefaultRootWindow(FX), window), onX)
        << "window 0x" << std::hex << window << " on " << FCompositor.XDisplay() << "\n"
        << midavo.Errors();
    ::kill(midavo.Pid(), SIGTERM);
    EXPECT_EQ(midavo.WaitExit(30), 0) << midavo.Errors();
  }

  TCompositor FCompositor;
  mt::TSessionBus FBus;
  fs::path FRun;
  Display* FX = nullptr;
};

// Qt alone would take the Wayland platform here; Midavo asks for XWayland.
TEST_F(WaylandSession, WithoutAChosenPlatformMidavoRunsOnXWayland) { RunAndCheck("", true); }

// The user's choice stands: on Wayland the window is no X11 window.
TEST_F(WaylandSession, APlatformTheUserChoseStands) { RunAndCheck("wayland", false); }

}  // namespace
