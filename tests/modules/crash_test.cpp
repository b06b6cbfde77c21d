// The host's answer to plug-ins that fail it: a crash leaves crash.txt naming the library and the
// process still dies of the signal; the next start logs it (and a library that crashed the
// start-up makes no module that time); a module that never stops is abandoned after the limit.
// Each run is the host as the program runs it (modules_hostrun) in a folder of its own, with a
// copy of one hostile plug-in (tests/plugins/hostile.cpp) as Modules/hostile.so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/UMDCrashReport.h"
#include "core/UMDHost.h"
#include "modules/UMDModuleLoader.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct TRun {
  int Status = -1;  // the wait status
  std::string Out;  // standard output and error
  bool Exited(int code) const { return WIFEXITED(Status) && WEXITSTATUS(Status) == code; }
  bool Killed(int signal) const { return WIFSIGNALED(Status) && WTERMSIG(Status) == signal; }
};

class HostileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/midavo-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    fs::create_directory(Dir / "Modules");
    // Settings of an earlier start: module set 0 runs, the one module of the library.
    std::ofstream(Dir / "settings.ini") << "[Kernel.Init]\nLastStarted=10:00:00\n";
  }
  void TearDown() override { fs::remove_all(Dir); }

  void Install(const std::string& plugin) {
    fs::copy_file(std::string(MIDAVO_TEST_PLUGINS_DIR) + "/" + plugin + ".so", Library(),
                  fs::copy_options::overwrite_existing);
  }
  fs::path Library() const { return Dir / "Modules" / "hostile.so"; }

  // Runs the host in Dir to its end (killed after `timeoutS`).
  TRun Run(const std::vector<std::string>& args = {}, int timeoutS = 120) {
    const fs::path out = Dir / "out.txt";
    // Under AddressSanitizer the host's own handler must see the faults, not the sanitizer's.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += ":handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
    std::vector<std::string> argv{MIDAVO_HOSTRUN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string logPath = (Dir / "calls.log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(Dir.c_str()) != 0) ::_exit(120);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
      ::setenv("MIDAVO_TEST_LOG", logPath.c_str(), 1);
      ::execv(cargv[0], cargv.data());
      ::_exit(121);
    }
    TRun run;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    while (::waitpid(pid, &run.Status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.Status, 0);
        ADD_FAILURE() << "the host did not end within " << timeoutS << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.Out = ReadFile(out);
    return run;
  }

  fs::path Dir;
};

struct TCrashCase {
  const char* Plugin;
  const char* Action;  // posted once the host runs ("" for none)
  int Signal;
  const char* SignalName;
  const char* Phase;
  const char* Event;  // the plug-in's last logged call
};

// The crash's report names the library and the phase, the process dies of the signal, and the
// next start says so.
TEST_F(HostileRun, ACrashNamesThePlugInAndTheNextStartLogsIt) {
  const TCrashCase cases[] = {
      {"hostile_crash_create", "", SIGSEGV, "SIGSEGV", "start-up", "CreateModule"},
      {"hostile_crash_message", "0x7E57", SIGABRT, "SIGABRT", "running", "HandleMessage abort"},
      {"hostile_crash_stop", "", SIGILL, "SIGILL", "shut-down", "Stop"},
  };
  for (const TCrashCase& c : cases) {
    SCOPED_TRACE(c.Plugin);
    fs::remove(Dir / "crash.txt");
    fs::remove(Dir / "crash.old.txt");
    fs::remove(Dir / "calls.log");
    Install(c.Plugin);
    const TRun first = Run(*c.Action ? std::vector<std::string>{"--action", c.Action}
                                     : std::vector<std::string>{});
    EXPECT_TRUE(first.Killed(c.Signal)) << "status " << first.Status << "\n" << first.Out;
    EXPECT_TRUE(Has(ReadFile(Dir / "calls.log"), "hostile.so " + std::string(c.Event)));

    const std::string report = ReadFile(Dir / "crash.txt");
    EXPECT_TRUE(Has(report, "signal: " + std::to_string(c.Signal) + " " + c.SignalName + "\n"))
        << report;
    EXPECT_TRUE(Has(report, "during: " + std::string(c.Phase) + "\n")) << report;
    EXPECT_TRUE(Has(report, "plug-in: " + Library().string() + "\n")) << report;
    // The top frames are named by the objects that hold them; one is the library's.
    EXPECT_TRUE(Has(report, "frame 0: 0x")) << report;
    EXPECT_TRUE(Has(report, Library().string() + "+0x")) << report;

    const std::optional<TMDCrashReport> read = MDReadCrashReport((Dir / "crash.txt").string());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Library, Library().string());

    // The next start (without the action) logs the crash before anything else.
    const TRun second = Run();
    EXPECT_TRUE(Has(second.Out, "log the last run ended on signal " + std::to_string(c.Signal) +
                                    " (" + c.SignalName + ") during " + c.Phase + " in " +
                                    Library().string()))
        << second.Out;
    if (c.Signal == SIGILL) {
      // The library fails every shut-down: the new report replaces the old.
      EXPECT_TRUE(second.Killed(SIGILL)) << second.Out;
      EXPECT_TRUE(fs::exists(Dir / "crash.txt"));
      continue;
    }
    // A library that crashed the start-up makes no module this time, so the run gets through.
    EXPECT_EQ(Has(second.Out, "is not made this time: its library crashed the last start"),
              std::string(c.Phase) == "start-up")
        << second.Out;
    EXPECT_TRUE(second.Exited(0)) << second.Out;
    // A run that ended in order retires the report.
    EXPECT_FALSE(fs::exists(Dir / "crash.txt"));
    EXPECT_EQ(ReadFile(Dir / "crash.old.txt"), report);
  }
}

TEST_F(HostileRun, AModuleThatNeverStopsIsAbandonedAndItsLibraryStaysLoaded) {
  Install("hostile_never_stopped");
  const auto start = std::chrono::steady_clock::now();
  const TRun run = Run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(run.Exited(0)) << run.Out;
  EXPECT_TRUE(Has(run.Out, "log module \"Hostile\" (hostile.so) did not stop within 5 s")) << run.Out;
  EXPECT_TRUE(Has(run.Out, "stays loaded")) << run.Out;
  EXPECT_TRUE(Has(run.Out, "\nstopped\n")) << run.Out;
  EXPECT_TRUE(Has(ReadFile(Dir / "settings.ini"), "LastStopped=")) << "the shut-down completed";
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(Dir / "crash.txt"));
}

TEST_F(HostileRun, AStopThatNeverReturnsEndsTheProcessAfterTheLimit) {
  Install("hostile_block_stop");
  const TRun run = Run();
  EXPECT_TRUE(run.Exited(0)) << run.Out;
  EXPECT_TRUE(Has(run.Out, "log module \"Hostile\" (hostile.so) did not return from Stop within 5 s"))
      << run.Out;
  EXPECT_TRUE(Has(ReadFile(Dir / "settings.ini"), "LastStopped=")) << "the stop time is written";
  EXPECT_FALSE(fs::exists(Dir / "crash.txt"));
}

// Disabling renames the library in place so the scan skips it; enabling undoes it. Names from
// outside the Modules folder are refused (the report is a file anybody may edit).
TEST_F(HostileRun, DisablingAndEnablingALibraryRenamesItInPlace) {
  Install("hostile_crash_message");
  const fs::path old = fs::current_path();
  fs::current_path(Dir);
  std::ofstream(Dir / "crash.txt") << "signal: 4 SIGILL\nduring: shut-down\nplug-in: "
                                   << Library().string() << "\n";
  std::unique_ptr<TMDKernel> kernel;
  TMDHostOptions options;
  std::vector<std::string> log;
  options.Log = [&](const std::string& line) { log.push_back(line); };
  MDStartHost(kernel, options);
  TMDModuleLoader& loader = *kernel->ModuleLoader();
  ASSERT_TRUE(loader.LastCrash().has_value());
  EXPECT_EQ(loader.CrashedLibrary(), Library().string());
  EXPECT_FALSE(loader.CrashedLibraryHeldBack()) << "it crashed the shut-down, not the start";

  std::string why;
  for (const std::string& bad : {(Dir / "settings.ini").string(), (Dir / "Modules/../x.so").string(),
                                 std::string("/etc/hostname"), (Dir / "Modules/none.so").string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(loader.DisableLibrary(bad, &why));
    EXPECT_FALSE(why.empty());
  }
  EXPECT_TRUE(loader.DisabledLibraries().empty());
  ASSERT_TRUE(loader.DisableLibrary(Library().string(), &why)) << why;
  EXPECT_FALSE(fs::exists(Library()));
  EXPECT_EQ(loader.DisabledLibraries(), std::vector<std::string>{"hostile.so.disabled"});
  EXPECT_FALSE(loader.EnableLibrary("../hostile.so.disabled", &why));
  EXPECT_FALSE(loader.EnableLibrary("hostile.so", &why));
  MDStopHost(kernel);  // stops the module in order: no crash, the library stays where it was

  // The next start does not load it.
  MDStartHost(kernel, options);
  EXPECT_EQ(kernel->ModuleLoader()->LibraryCount(), 0);
  ASSERT_TRUE(kernel->ModuleLoader()->EnableLibrary("hostile.so.disabled", &why)) << why;
  EXPECT_TRUE(fs::exists(Library()));
  EXPECT_TRUE(kernel->ModuleLoader()->DisabledLibraries().empty());
  MDStopHost(kernel);
  fs::current_path(old);
}

}  // namespace
