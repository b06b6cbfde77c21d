// Files named on the command line go through the playlist: the real Midavo program with
// playlist.so beside the shipped playerwin.so and vidcore.so, on a private Xvfb, session bus and
// runtime folder (where the hand-over between Midavos on one settings folder lives).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "media_util.h"
#include "midavo_program.h"

namespace {

namespace fs = std::filesystem;
constexpr unsigned int kControl = 1u << 2;  // X's ControlMask

fs::path TempDir(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class PlaylistCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    FRun = TempDir("plcli-run");
    FMedia = TempDir("plcli-media");
    FRuntime = TempDir("plcli-runtime");  // 0700: the private XDG_RUNTIME_DIR
    ASSERT_FALSE(FRun.empty() || FMedia.empty() || FRuntime.empty());
    fs::create_directories(FRun / "Modules");
    for (const char* lib : {"playerwin.so", "vidcore.so", "playlist.so"})
      fs::copy_file(fs::path(MIDAVO_MODULES_DIR) / lib, FRun / "Modules" / lib);
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) fs::copy_file(mt::Media("tone.mp3"), FMedia / name);
    std::ofstream(FRun / "settings.ini")
        << "[ModuleSets]\nCount=1\nSet1=Default\nModules1=Player Window|Playlist|Simple Playback\nActive=Default\n";
    FDisplay = FXvfb.Start("1024x768x24");
    ASSERT_FALSE(FDisplay.empty());
    ASSERT_FALSE(FBus.Start().empty());
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure())
      for (const fs::path& dir : {FRun, FMedia, FRuntime}) fs::remove_all(dir, ec);
  }
  // Typed in the media folder, started in the run folder: the launcher's way.
  std::vector<std::string> Env() const {
    return {"XDG_RUNTIME_DIR=" + FRuntime.string(), "MIDAVO_CALLER_DIR=" + FMedia.string()};
  }

  mt::TXvfb FXvfb;
  mt::TSessionBus FBus;
  std::string FDisplay;
  fs::path FRun, FMedia, FRuntime;
};

TEST_F(PlaylistCommandLine, FilesPlayInTurnAndASecondMidavoAppendsToTheFirstsList) {
  mt::TMidavoProgram first(MIDAVO_OUT_DIR "/Midavo", FDisplay, FBus.Variable());
  ASSERT_TRUE(first.Start(FRun.string(), {"a.mp3", "b.mp3"}, Env()));
  ASSERT_TRUE(first.WaitLog("status Playing a.mp3")) << first.Log() << first.Errors();
  // a ends by itself and b follows.
  ASSERT_TRUE(first.WaitLog("status Playing b.mp3")) << first.Log();
  EXPECT_LT(first.Log().find("status Playing a.mp3"), first.Log().find("status Playing b.mp3"));

  mt::TMidavoProgram second(MIDAVO_OUT_DIR "/Midavo", FDisplay, FBus.Variable());
  ASSERT_TRUE(second.Start(FRun.string(), {"c.mp3"}, Env()));
  EXPECT_EQ(second.WaitExit(), 0) << second.Errors();
  EXPECT_TRUE(first.WaitLog("status Playing c.mp3")) << first.Log();
  // The first's list (its session file) holds all three in the order they came.
  const std::string session = ReadText(FRun / "playlist.m3u8");
  const std::string a = (FMedia / "a.mp3").string(), b = (FMedia / "b.mp3").string(),
                    c = (FMedia / "c.mp3").string();
  ASSERT_NE(session.find(c), std::string::npos) << session;
  EXPECT_LT(session.find(a), session.find(b)) << session;
  EXPECT_LT(session.find(b), session.find(c)) << session;

  ASSERT_TRUE(first.PressKey("q", kControl)) << "Ctrl + Q ends the first";
  EXPECT_EQ(first.WaitExit(), 0) << first.Errors();
}

}  // namespace
