// The real Midavo program and its command line: answers that need no display, and two Midavos
// on one settings folder on a private Xvfb, session bus and runtime folder, the second handing
// its files to the first.
#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kProgram = MIDAVO_OUT_DIR "/Midavo";
const std::string kDemo = MIDAVO_OUT_DIR "/demo/midavo-demo.avi";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

fs::path TempDir(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// Runs Midavo in `dir` with `env` added (and no DISPLAY unless env names one); exit code and
// output.
int RunMidavo(const fs::path& dir, const std::vector<std::string>& env,
              const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string(), "env",
                                   "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                   "QT_QPA_PLATFORM=xcb"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(kProgram);
  argv.insert(argv.end(), args.begin(), args.end());
  return mt::RunCommand(argv, output, 60000);
}

TEST(Program, AnswersHelpVersionAndBadOptionsWithoutADisplayOrSettings) {
  struct TCase {
    std::vector<std::string> Args;
    int Code;
    std::vector<std::string> Says;
  };
  const TCase cases[] = {
      {{"--help"}, 0, {"Usage: Midavo [OPTIONS] [FILE|URL]...", "--enqueue", "--settings DIR", "--new-instance"}},
      {{"-h", "a.mp3"}, 0, {"Usage: Midavo"}},
      {{"--version"}, 0, {"Midavo 4.0.0\n", "plug-in contract 4.0.0\n"}},
      {{"--frobnicate"}, 2, {"Midavo: unknown option '--frobnicate'", "Try 'Midavo --help'"}},
      {{"a.mp3", "--settings"}, 2, {"option '--settings' needs a folder"}},
      {{"--settings", "/no/such/folder", "a.mp3"}, 2, {"settings folder /no/such/folder does not exist"}},
      {{"--version=2"}, 2, {"'--version' takes no value"}},
  };
  const fs::path dir = TempDir("cli-nodisplay");
  ASSERT_FALSE(dir.empty());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    std::string output;
    // Qt would abort without a display (QT_QPA_PLATFORM=xcb): these answers never make one.
    EXPECT_EQ(RunMidavo(dir, {}, c.Args, &output), c.Code) << output;
    for (const std::string& part : c.Says) EXPECT_NE(output.find(part), std::string::npos) << output;
  }
  EXPECT_TRUE(fs::is_empty(dir)) << "no settings.ini, nothing written";
  fs::remove_all(dir);
}

// Without any display the program says so in one line and ends, whether or not a Wayland
// session is there, instead of the toolkit's abort.
TEST(Program, WithoutADisplaySaysItNeedsOne) {
  const fs::path dir = TempDir("cli-nodisplay");
  ASSERT_FALSE(dir.empty());
  struct TCase {
    std::vector<std::string> Env;
    const char* Says;
  } cases[] = {{{"QT_QPA_PLATFORM="}, "Midavo: Midavo needs a display"},
               {{"QT_QPA_PLATFORM=", "WAYLAND_DISPLAY=wayland-midavo-test"}, "Midavo: Midavo needs an X11 display"}};
  for (const TCase& c : cases) {
    std::string output;
    EXPECT_EQ(RunMidavo(dir, c.Env, {"--new-instance"}, &output), 1) << output;
    EXPECT_EQ(output.rfind(c.Says, 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one line: " << output;
  }
  fs::remove_all(dir);
}

// Two Midavos on one settings folder: the first plays what it was started with, the second hands
// its files over and ends.
class TwoMidavos : public ::testing::Test {
 protected:
  void SetUp() override {
    FRun = TempDir("cli-run");
    FMedia = TempDir("cli-media");
    FRuntime = TempDir("cli-runtime");  // made 0700 by mkdtemp: the private XDG_RUNTIME_DIR
    ASSERT_FALSE(FRun.empty() || FMedia.empty() || FRuntime.empty());
    fs::create_directories(FRun / "Modules");
    fs::copy_file(MIDAVO_MODULES_DIR "/playerwin.so", FRun / "Modules/playerwin.so");
    fs::copy_file(MIDAVO_MODULES_DIR "/vidcore.so", FRun / "Modules/vidcore.so");
    for (const char* name : {"a.avi", "b.avi", "c.avi"}) fs::copy_file(kDemo, FMedia / name);
    FLog = FRun / "player.log";
    FDisplay = FXvfb.Start("800x600x24");
    ASSERT_FALSE(FDisplay.empty()) << "Xvfb names its display";
    ASSERT_FALSE(FBus.Start().empty()) << "dbus-daemon names its address";
  }
  void TearDown() override {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    std::error_code ec;
    for (const fs::path& dir : {FRun, FMedia, FRuntime}) fs::remove_all(dir, ec);
  }

  std::vector<std::string> Environment() {
    auto withOptions = [](const char* name, const std::string& more) {
      const char* current = std::getenv(name);
      return std::string(name) + "=" + (current && *current ? std::string(current) + ":" : "") + more;
    };
    return {"DISPLAY=" + FDisplay,
            FBus.Variable(),
            "XDG_RUNTIME_DIR=" + FRuntime.string(),
            "MIDAVO_PLAYERWIN_LOG=" + FLog.string(),
            withOptions("LSAN_OPTIONS", "suppressions=" MIDAVO_CHILD_LSAN_SUPP),
            withOptions("TSAN_OPTIONS", "suppressions=" MIDAVO_CHILD_TSAN_SUPP)};
  }

  // Starts the first Midavo in the run folder, as the launcher would: typed in the media folder.
  void StartFirst(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string pair = *e;
      const std::string name = pair.substr(0, pair.find('='));
      if (name == "DISPLAY" || name == "QT_QPA_PLATFORM" || name == "LSAN_OPTIONS" ||
          name == "TSAN_OPTIONS" || name == "DBUS_SESSION_BUS_ADDRESS" ||
          name == "XDG_RUNTIME_DIR" || name == "MIDAVO_CALLER_DIR")
        continue;
      env.push_back(pair);
    }
    for (const std::string& e : Environment()) env.push_back(e);
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("MIDAVO_CALLER_DIR=" + FMedia.string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = {kProgram};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, FRun.c_str());
    const std::string errors = (FRun / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::posix_spawn(&FPid, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  bool WaitFor(const std::string& part, int seconds = 30) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      if (ReadText(FLog).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  mt::TXvfb FXvfb;
  mt::TSessionBus FBus;
  std::string FDisplay;
  fs::path FRun, FMedia, FRuntime, FLog;
  pid_t FPid = -1;
};

TEST_F(TwoMidavos, TheFirstOpensItsFirstFileAndASecondHandsItsFilesOverAndEnds) {
  // A file to open once at start gives way to the command line.
  std::ofstream(FRun / "settings.ini") << "[PlayerWindow]\nOpenAtStart=" << kDemo << "\n";
  StartFirst({"a.avi", "b.avi"});
  const std::string a = (FMedia / "a.avi").string();
  ASSERT_TRUE(WaitFor("open " + a + " 0x0")) << ReadText(FLog) << ReadText(FRun / "stderr.txt");
  EXPECT_TRUE(WaitFor("status Playing a.avi")) << ReadText(FLog);
  EXPECT_EQ(ReadText(FLog).find("open " + kDemo), std::string::npos) << ReadText(FLog);

  // Typed in the media folder, started in the run folder (the launcher's way): c.avi opens.
  std::string output;
  std::vector<std::string> env = Environment();
  env.push_back("MIDAVO_CALLER_DIR=" + FMedia.string());
  EXPECT_EQ(RunMidavo(FRun, env, {"c.avi"}, &output), 0) << output;
  EXPECT_TRUE(WaitFor("open " + (FMedia / "c.avi").string() + " 0x0")) << ReadText(FLog);

  // The same folder named by --settings from elsewhere: enqueued, so the player (which has no
  // list) leaves what plays alone.
  EXPECT_EQ(RunMidavo(FMedia, Environment(), {"--enqueue", "--settings", FRun.string(), "b.avi"},
                      &output), 0) << output;
  // Refused input ends the sender with a message and exit code 1 (an item that names no file).
  EXPECT_EQ(RunMidavo(FRun, Environment(), {"mdsf://h/\x01"}, &output), 1) << output;
  EXPECT_NE(output.find("refused"), std::string::npos) << output;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(ReadText(FLog).find("open " + (FMedia / "b.avi").string()), std::string::npos)
      << ReadText(FLog);

  ::kill(FPid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(FPid, &status, 0), FPid);
  FPid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(FRun / "stderr.txt");
  // The endpoint went with it: only the lock file is left in the runtime folder.
  for (const auto& entry : fs::directory_iterator(FRuntime / "midavo"))
    EXPECT_NE(entry.path().extension(), ".sock") << entry.path();
}

}  // namespace
