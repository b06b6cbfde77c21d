// The playlist in the real Midavo program: playlist.so beside the shipped playerwin.so and
// vidcore.so, on a private Xvfb and session bus. The list is seeded through its session file
// in the run folder; keys bound to the playlist's actions drive it, and the window's log
// (MIDAVO_PLAYERWIN_LOG) says what plays.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_util.h"

#include <X11/Xlib.h>

// Start copies this environment for the child, replacing a few of its variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the whole file into a string. A file that does not exist yet reads as empty text, so the
// polls below see no match instead of failing.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Counts occurrences, including overlapping ones, because each search restarts one character after
// the last hit. For example, "aa" occurs twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Playlist : public ::testing::Test {
 protected:
  // Builds a private run folder that the child process later uses as its working directory. It
  // holds copies of the three modules, two tones, a text file named like media, and settings. It
  // also starts an X server and a session bus, and opens a display connection that PressKey uses.
  void SetUp() override {
    char pattern[] = "/tmp/playlist-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    FDir = pattern;
    fs::create_directories(FDir / "Modules");
    for (const char* lib : {"playerwin.so", "vidcore.so", "playlist.so"})
      fs::copy_file(fs::path(MIDAVO_MODULES_DIR) / lib, FDir / "Modules" / lib);
    // Two short tones and a file that is no media at all.
    for (const auto& [name, freq] : {std::pair{"a.wav", "440"}, std::pair{"b.wav", "660"}}) {
      std::string out;
      // 20 buffers of 2205 samples at 22050 Hz make 44100 samples, so each tone lasts 2 s and ends
      // by itself soon after it starts.
      ASSERT_EQ(mt::RunCommand({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=20", "samplesperbuffer=2205",
                                std::string("freq=") + freq, "!", "audio/x-raw,rate=22050,channels=1,format=S16LE",
                                "!", "wavenc", "!", "filesink", "location=" + (FDir / name).string()},
                               &out), 0) << out;
    }
    // The name ends in .wav, but the content is plain text, so opening it in the player fails.
    std::ofstream(FDir / "notes.wav") << "This is a text file, not media.\n";
    // Next on N, Previous on B; the playlist runs beside the window and the player.
    std::ofstream(FDir / "settings.ini")
        << "[Input.Keyboard]\n31233=N\n31234=B\n65535=Ctrl + Q\n"
           "[ModuleSets]\nCount=1\nSet1=Default\nModules1=Player Window|Playlist|Simple Playback\nActive=Default\n";
    FDisplay = FXvfb.Start("1024x768x24");
    ASSERT_FALSE(FDisplay.empty());
    ASSERT_FALSE(FBus.Start().empty());
    FX = XOpenDisplay(FDisplay.c_str());
    ASSERT_NE(FX, nullptr);
  }
  // Kills the child before closing the display. The run folder is kept whenever the test failed,
  // so its log, session and stderr can be inspected.
  void TearDown() override {
    Kill();
    if (FX) XCloseDisplay(FX);
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(FDir, ec);
  }

  // Writes the session file that the program reads from its run folder: one absolute path per
  // line, then the current index. The tests pass -1 and then rely on Next starting at the top.
  void SeedList(const std::vector<std::string>& names, int current) {
    std::ofstream out(FDir / "playlist.m3u8");
    out << "#EXTM3U\n";
    for (const auto& n : names) out << (FDir / n).string() << "\n";
    out << "#X-MIDAVO-CURRENT:" << current << "\n";
  }
  std::string Session() { return ReadText(FDir / "playlist.m3u8"); }
  std::string Log() { return ReadText(FDir / "player.log"); }
  std::string Errors() { return ReadText(FDir / "stderr.txt"); }

  void Start() {
    fs::remove(FDir / "player.log");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string pair = *e;
      if (pair.rfind("DISPLAY=", 0) == 0 || pair.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
          pair.rfind("LSAN_OPTIONS=", 0) == 0 || pair.rfind("TSAN_OPTIONS=", 0) == 0 ||
          pair.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
        continue;
      env.push_back(pair);
    }
    auto withOptions = [](const char* name, const std::string& more) {
      const char* current = std::getenv(name);
      return std::string(name) + "=" + (current && *current ? std::string(current) + ":" : "") + more;
    };
    env.insert(env.end(), {"DISPLAY=" + FDisplay, FBus.Variable(), "QT_QPA_PLATFORM=xcb",
                           "MIDAVO_PLAYERWIN_LOG=" + (FDir / "player.log").string(),
                           withOptions("LSAN_OPTIONS", "suppressions=" MIDAVO_CHILD_LSAN_SUPP),
                           withOptions("TSAN_OPTIONS", "suppressions=" MIDAVO_CHILD_TSAN_SUPP)});
    // These pointers point into the strings in env, which stay alive until posix_spawn has
    // returned.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = MIDAVO_OUT_DIR "/Midavo";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Runs the child in the run folder and appends its stderr to stderr.txt there. Errors() reads
    // that file for failure messages.
    posix_spawn_file_actions_addchdir_np(&actions, FDir.c_str());
    const std::string errors = (FDir / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(::posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // SIGKILL gives the program no chance to write anything on the way out. Setting FPid to -1 keeps
  // TearDown from killing or reaping it again.
  void Kill() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  // Polls every 50 ms without blocking. It returns the exit code, or 128 plus the signal number
  // for a killed child (SIGKILL gives 137). It returns -1 on timeout and leaves FPid set, so
  // TearDown still kills the child.
  int WaitExit(int seconds = 30) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Waits until `pred` holds for the text `read` gives; false after `seconds`.
  static bool Eventually(const std::function<bool()>& pred, int seconds = 30) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The log grows for the whole run, so times=2 waits for the second time a line has appeared.
  bool LogHas(const std::string& part, size_t times = 1, int seconds = 30) {
    return Eventually([&] { return CountOf(Log(), part) >= times; }, seconds);
  }

  // Waits for a line such as "window 0x3a00007" and parses the hex digits after its 9-character
  // prefix, giving 0x3a00007. It returns 0 if no such line appears within 30 s.
  Window PlayerWindow() {
    std::string line;
    Eventually([&] {
      std::istringstream in(Log());
      for (std::string l; std::getline(in, l);)
        if (l.rfind("window 0x", 0) == 0) return line = l, true;
      return false;
    });
    return line.empty() ? 0 : static_cast<Window>(std::stoul(line.substr(9), nullptr, 16));
  }

  // Sends the press and then the release straight to the window with XSendEvent, so focus does not
  // matter. The keycode comes from the display's current keyboard map.
  void PressKey(Window window, const char* keysym, unsigned int modifiers = 0) {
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
  }

  mt::TXvfb FXvfb;
  mt::TSessionBus FBus;
  std::string FDisplay;
  Display* FX = nullptr;
  fs::path FDir;
  pid_t FPid = -1;
};

TEST_F(Playlist, PlaysThroughMovesByBoundKeysAndMarksTheBrokenEntry) {
  SeedList({"a.wav", "b.wav", "notes.wav"}, -1);
  Start();
  const Window window = PlayerWindow();
  ASSERT_NE(window, 0u) << Log() << Errors();

  // Each wait below asks for one more occurrence than before, so a line from an earlier play never
  // satisfies a later step.
  PressKey(window, "n");  // nothing current: Next starts at the top
  ASSERT_TRUE(LogHas("status Playing a.wav")) << Log() << Errors();
  // a ends by itself and b follows.
  ASSERT_TRUE(LogHas("status Playing b.wav")) << Log();
  PressKey(window, "b");
  ASSERT_TRUE(LogHas("status Playing a.wav", 2)) << Log();
  PressKey(window, "n");
  ASSERT_TRUE(LogHas("status Playing b.wav", 2)) << Log();
  // b ends; the broken entry after it fails to open, is marked and kept.
  EXPECT_TRUE(Eventually([&] {
    const std::string s = Session();
    return s.find("#X-MIDAVO-STATE:3,") != std::string::npos && s.find("notes.wav") != std::string::npos;
  })) << Session() << Log();
  const std::string session = Session();
  // The state tag must come earlier in the session than the notes.wav path.
  EXPECT_LT(session.find("#X-MIDAVO-STATE:3,"), session.find("notes.wav")) << session;
  // Each entry's path ends in ".wav" followed by a newline, so a count of three shows the broken
  // entry was kept.
  EXPECT_EQ(CountOf(session, ".wav\n"), 3u) << session;

  // Ctrl+Q must end the program with exit code 0.
  PressKey(window, "q", ControlMask);
  EXPECT_EQ(WaitExit(), 0) << Errors();
}

TEST_F(Playlist, ListAndPositionSurviveAKill) {
  SeedList({"a.wav", "b.wav", "notes.wav", "a.wav"}, -1);
  Start();
  Window window = PlayerWindow();
  ASSERT_NE(window, 0u) << Log() << Errors();
  PressKey(window, "n");
  // The first Next opens a, the second moves to b (index 1).
  PressKey(window, "n");  // b is current
  ASSERT_TRUE(LogHas("status Playing b.wav")) << Log() << Errors();
  // The program waits for the session to record index 1 before the kill, since SIGKILL leaves it
  // no chance to write the file later.
  ASSERT_TRUE(Eventually([&] { return Session().find("#X-MIDAVO-CURRENT:1") != std::string::npos; })) << Session();
  Kill();

  const std::string kept = Session();
  EXPECT_EQ(CountOf(kept, ".wav\n"), 4u) << kept;
  // After the kill, the session still lists all four entries, the duplicate a.wav included, and no
  // playlist.m3u8.tmp remains beside it.
  EXPECT_FALSE(fs::exists(FDir / "playlist.m3u8.tmp"));
  Start();
  window = PlayerWindow();
  ASSERT_NE(window, 0u) << Log() << Errors();
  // Previous lands on a only if index 1 came back from the session.
  PressKey(window, "b");  // from b back to a: the position came back with the list
  EXPECT_TRUE(LogHas("status Playing a.wav")) << Log() << Errors();
  // Start removed the earlier log, so this shows b was not opened again in the new run.
  EXPECT_EQ(Log().find("status Playing b.wav"), std::string::npos) << Log();
  PressKey(window, "q", ControlMask);
  EXPECT_EQ(WaitExit(), 0) << Errors();
}

}  // namespace
