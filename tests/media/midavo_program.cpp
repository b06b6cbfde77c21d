// midavo_program.cpp - the real Midavo program as a child of a test.
#include "midavo_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>

extern char** environ;

namespace mt {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Eventually(const std::function<bool()>& pred, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string NameOf(const std::string& pair) { return pair.substr(0, pair.find('=')); }

}  // namespace

TMidavoProgram::TMidavoProgram(std::string program, std::string display, std::string bus)
    : FProgram(std::move(program)), FDisplayName(std::move(display)), FBus(std::move(bus)) {}

TMidavoProgram::~TMidavoProgram() {
  Kill();
  if (FX) XCloseDisplay(FX);
}

bool TMidavoProgram::Start(const std::string& run, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  Kill();
  FRun = run;
  auto withOptions = [](const char* name, const std::string& more) {
    const char* current = std::getenv(name);
    return std::string(name) + "=" + (current && *current ? std::string(current) + ":" : "") + more;
  };
  std::vector<std::string> added = {"DISPLAY=" + FDisplayName, FBus, "QT_QPA_PLATFORM=xcb",
                                    "MIDAVO_PLAYERWIN_LOG=" + run + "/player.log",
                                    withOptions("LSAN_OPTIONS", "suppressions=" MIDAVO_CHILD_LSAN_SUPP),
                                    withOptions("TSAN_OPTIONS", "suppressions=" MIDAVO_CHILD_TSAN_SUPP)};
  added.insert(added.end(), env.begin(), env.end());
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string pair = *e;
    const std::string name = NameOf(pair);
    bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS";
    for (const std::string& a : added) replaced = replaced || NameOf(a) == name;
    if (!replaced) all.push_back(pair);
  }
  // A later value of a name replaces an earlier one.
  for (const std::string& a : added) {
    for (auto it = all.begin(); it != all.end();) it = NameOf(*it) == NameOf(a) ? all.erase(it) : it + 1;
    if (a.find('=') != std::string::npos) all.push_back(a);  // a bare name unsets
  }
  std::vector<char*> envp;
  for (std::string& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = {FProgram};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, run.c_str());
  const std::string errors = run + "/stderr.txt";
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int rc = ::posix_spawn(&FPid, FProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) FPid = -1;
  return rc == 0;
}

int TMidavoProgram::WaitExit(int seconds) {
  if (FPid <= 0) return -1;
  int result = -1;
  Eventually([&] {
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) != FPid) return false;
    FPid = -1;
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }, seconds);
  return result;
}

void TMidavoProgram::Kill() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
}

std::string TMidavoProgram::Log() const { return ReadText(FRun + "/player.log"); }
std::string TMidavoProgram::Errors() const { return ReadText(FRun + "/stderr.txt"); }

bool TMidavoProgram::WaitLog(const std::string& part, size_t times, int seconds) const {
  return Eventually([&] { return CountOf(Log(), part) >= times; }, seconds);
}

unsigned long TMidavoProgram::Window(int seconds) const {
  std::string line;
  Eventually([&] {
    std::istringstream in(Log());
    for (std::string l; std::getline(in, l);)
      if (l.rfind("window 0x", 0) == 0) return line = l, true;
    return false;
  }, seconds);
  return line.empty() ? 0 : std::stoul(line.substr(9), nullptr, 16);
}

bool TMidavoProgram::PressKey(const char* keysym, unsigned int modifiers) {
  const unsigned long window = Window();
  if (!window) return false;
  if (!FX) FX = XOpenDisplay(FDisplayName.c_str());
  if (!FX) return false;
  XKeyEvent event{};
  event.display = FX;
  event.window = window;
  event.root = DefaultRootWindow(FX);
  event.time = CurrentTime;
  event.same_screen = True;
  event.state = modifiers;
  event.keycode = XKeysymToKeycode(FX, XStringToKeysym(keysym));
  event.type = KeyPress;
  XSendEvent(FX, window, True, KeyPressMask, reinterpret_cast<XEvent*>(&event));
  event.type = KeyRelease;
  XSendEvent(FX, window, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&event));
  XFlush(FX);
  return true;
}

}  // namespace mt
