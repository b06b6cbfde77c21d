// The Midavo program itself, run as a child process in a run folder of its own.
#include <signal.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <thread>

#include "ShellTest.h"
#include "media_util.h"

namespace {

using namespace shelltest;

struct TRun {
  int ExitCode = -1;
  bool Crashed = false;
  std::string Log;
  std::string Settings;
  std::string Errors;
};

// Starts Midavo in `folder`; `whileRunning` (if any) acts on the process, then it must end
// by itself within a minute.
TRun RunMidavo(TRunFolder& folder, const std::function<void(QProcess&)>& whileRunning = {},
               const QStringList& extraEnv = {}, const QStringList& arguments = {}) {
  QProcess midavo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // A session bus of its own, whatever the machine has.
  mt::TSessionBus bus;
  if (bus.Start().empty()) {
    TRun failed;
    failed.Errors = "dbus-daemon did not name its address";
    return failed;
  }
  env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.Address()));
  env.insert("MIDAVO_TEST_LOG", QString::fromStdString(folder.Log().string()));
  for (const QString& pair : extraEnv) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
  midavo.setProcessEnvironment(env);
  midavo.setWorkingDirectory(QString::fromStdString(folder.Path().string()));
  midavo.start(QStringLiteral(MIDAVO_OUT_DIR "/Midavo"), arguments);
  TRun run;
  if (!midavo.waitForStarted(30000)) return run;
  if (whileRunning) whileRunning(midavo);
  if (!midavo.waitForFinished(60000)) {
    midavo.kill();
    midavo.waitForFinished();
    run.Errors = "still running after a minute";
    return run;
  }
  run.Crashed = midavo.exitStatus() != QProcess::NormalExit;
  run.ExitCode = midavo.exitCode();
  run.Log = folder.LogText();
  run.Settings = folder.SettingsText();
  run.Errors += midavo.readAllStandardError().toStdString();
  return run;
}

void ExpectOrderlyStop(const TRun& run) {
  EXPECT_FALSE(run.Crashed) << run.Errors;
  EXPECT_EQ(run.ExitCode, 0) << run.Errors;
  EXPECT_NE(run.Settings.find("LastStarted="), std::string::npos) << run.Settings;
  EXPECT_NE(run.Settings.find("LastStopped="), std::string::npos) << run.Settings;
  // Every page is gone before the first library is told it is about to be unloaded.
  const auto lines = Lines(run.Log);
  const int uninit = LineOf(lines, "ApplicationUninit");
  ASSERT_GE(uninit, 0) << run.Log;
  for (const char* page : {"P0 destroyed", "P1 destroyed", "P2 destroyed"}) {
    const int destroyed = LineOf(lines, page);
    EXPECT_GE(destroyed, 0) << page << "\n" << run.Log;
    EXPECT_LT(destroyed, uninit) << page << "\n" << run.Log;
  }
}

TEST(ProgramTest, ShutdownApplicationStopsEverythingAndExitsZero) {
  TRunFolder folder;
  folder.AddPlugins({"qtpages", "shellbot"});
  const TRun run = RunMidavo(folder);
  ExpectOrderlyStop(run);

  // The bot saw the panel up (the pages had their forms), performed the shutdown, and was
  // stopped and released before its library was unloaded.
  const auto lines = Lines(run.Log);
  const int seen = LineOf(lines, "shellbot.so M0 panel seen");
  const int stop = LineOf(lines, "shellbot.so M0 Stop");
  const int destroyed = LineOf(lines, "shellbot.so M0 destroyed");
  const int uninit = LineOf(lines, "shellbot.so ApplicationUninit");
  ASSERT_GE(seen, 0) << run.Log;
  EXPECT_LT(seen, stop);
  EXPECT_LT(stop, destroyed);
  EXPECT_LT(destroyed, uninit);
  EXPECT_LT(LineOf(lines, "P0 form freed"), LineOf(lines, "P0 destroyed"));
}

TEST(ProgramTest, TerminationSignalStopsTheHostInOrder) {
  TRunFolder folder;
  folder.AddPlugins({"qtpages"});
  const TRun run = RunMidavo(folder, [&](QProcess& midavo) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (folder.SettingsText().find("LastStarted=") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(static_cast<pid_t>(midavo.processId()), SIGTERM);
  });
  ExpectOrderlyStop(run);
}

// "Restart now" on the Modules page: the host stops in order, then the same process starts the
// program again with the same arguments, and the second run goes on as usual.
TEST(ProgramTest, RestartNowStopsInOrderAndStartsAgainWithTheSameArguments) {
  TRunFolder folder;
  folder.AddPlugins({"restartbot"});
  const TRun run = RunMidavo(folder, {}, {}, {"--new-instance", "two words"});
  EXPECT_FALSE(run.Crashed) << run.Errors;
  EXPECT_EQ(run.ExitCode, 0) << run.Errors;
  const auto lines = Lines(run.Log);
  std::vector<std::string> runs;
  for (const std::string& line : lines)
    if (line.rfind("restartbot.so M0 run ", 0) == 0) runs.push_back(line.substr(21));
  ASSERT_EQ(runs.size(), 2u) << run.Log;
  EXPECT_EQ(runs[0], runs[1]) << "the same process, with the same arguments";
  EXPECT_NE(runs[0].find(" --new-instance|two words"), std::string::npos) << runs[0];
  // The first run ended in order before the second began.
  const int clicked = LineOf(lines, "M0 restart clicked");
  int uninit = -1, secondInit = -1;
  for (int i = clicked; i >= 0 && i < static_cast<int>(lines.size()); ++i) {
    if (uninit < 0 && lines[i].find("ApplicationUninit") != std::string::npos) uninit = i;
    if (uninit >= 0 && lines[i].find(" M0 state 5") != std::string::npos) {
      secondInit = i;
      break;
    }
  }
  EXPECT_GE(clicked, 0) << run.Log;
  EXPECT_GT(uninit, clicked) << run.Log;
  EXPECT_GT(secondInit, uninit) << run.Log;
  EXPECT_NE(run.Settings.find("LastStopped="), std::string::npos) << run.Settings;
}

TEST(ProgramTest, RefusesToRunWithoutGLibEventLoop) {
  TRunFolder folder;
  const TRun run = RunMidavo(folder, {}, {"QT_NO_GLIB=1"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Errors.find("QT_NO_GLIB"), std::string::npos) << run.Errors;
  EXPECT_EQ(run.Settings.find("LastStarted"), std::string::npos) << "the host never started";
}

}  // namespace
