// The desktop's media controls in the real Midavo program: mpris.so beside playerwin.so,
// vidcore.so and playlist.so, on a private Xvfb and session bus. playerctl plays the desktop;
// dbus-monitor watches the signals; the window's log (MIDAVO_PLAYERWIN_LOG) says what plays.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_util.h"

// Runs the real Midavo program as a child process under a private X server and session bus, and
// sometimes a private PulseAudio server, to check its desktop media controls end to end. Each test
// gets a fresh temporary directory holding copies of four module libraries, a settings.ini and the
// logs. Start launches Midavo with its output going to stderr.txt and the window log going to
// player.log, and playerctl, dbus-send and dbus-monitor then drive and watch it on the same bus.
// The program, the bus and the sound server all act asynchronously, so checks poll through
// Eventually instead of reading once. Settings must be written, and StartPulse run, before Start,
// because Start reads both.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An unopened stream gives an empty result rather than an error, so a poll on a file that does not
// exist yet just sees no match.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Each search resumes one character past the last hit, so overlapping hits count: "aaa" holds "aa"
// twice.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Only trailing newlines and spaces go; tabs and leading whitespace stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Tests the predicate before the first sleep, so a condition that already holds returns at once;
// with the 30 s default it tries roughly 300 times, 100 ms apart.
bool Eventually(const std::function<bool()>& pred, int seconds = 30) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The modules every run holds; the settings name them so no first-start set is guessed.
const char* kModuleSet =
    "[ModuleSets]\nCount=1\nSet1=Default\n"
    "Modules1=Player Window|Playlist|Simple Playback|Media Controls\nActive=Default\n";

// FPid, FMonitor and FPulse hold -1 whenever no such child is running, which lets Kill,
// StopMonitor and StopPulse be called more than once.
class Mpris : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the buffer names the created directory afterwards.
    char pattern[] = "/tmp/mpris-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    FDir = pattern;
    // Spawn makes FDir the child's working directory, so these copies sit in Modules beside it.
    fs::create_directories(FDir / "Modules");
    for (const char* lib : {"playerwin.so", "vidcore.so", "playlist.so", "mpris.so"})
      fs::copy_file(fs::path(MIDAVO_MODULES_DIR) / lib, FDir / "Modules" / lib);
    // An empty display name means the X server did not come up, and the fatal assert ends the test
    // there.
    FDisplay = FXvfb.Start("1024x768x24");
    ASSERT_FALSE(FDisplay.empty());
  }
  // Children stop first and the directory goes last; after a failure the directory is kept so its
  // logs and settings can be inspected.
  void TearDown() override {
    StopMonitor();
    Kill();
    StopPulse();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(FDir, ec);
  }

  // A tone of `seconds` at `freq` Hz, as WAV.
  fs::path Tone(const std::string& name, int seconds, int freq = 440) {
    std::string out;
    const fs::path path = FDir / name;
    // One buffer of 2205 samples at 22050 Hz lasts 0.1 s, so seconds * 10 buffers gives the length
    // asked for: 30 s becomes 300 buffers.
    EXPECT_EQ(mt::RunCommand({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=" + std::to_string(seconds * 10),
                              "samplesperbuffer=2205", "freq=" + std::to_string(freq), "!",
                              "audio/x-raw,rate=22050,channels=1,format=S16LE", "!", "wavenc", "!", "filesink",
                              "location=" + path.string()},
                             &out), 0) << out;
    return path;
  }
  // Overwrites settings.ini with the caller's sections followed by the fixed module set.
  void Settings(const std::string& more) { std::ofstream(FDir / "settings.ini") << more << kModuleSet; }
  std::string Log() { return ReadText(FDir / "player.log"); }
  std::string Errors() { return ReadText(FDir / "stderr.txt"); }
  // Holds only once the part appears at least `times` times in the log.
  bool LogHas(const std::string& part, size_t times = 1, int seconds = 30) {
    return Eventually([&] { return CountOf(Log(), part) >= times; }, seconds);
  }

  // Drops any inherited display, platform, sanitizer, bus or runtime-dir variable so the child
  // cannot reach the caller's desktop, then adds this test's own values.
  std::vector<std::string> Environment(bool withBus) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string pair = *e;
      if (pair.rfind("DISPLAY=", 0) == 0 || pair.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
          pair.rfind("LSAN_OPTIONS=", 0) == 0 || pair.rfind("TSAN_OPTIONS=", 0) == 0 ||
          pair.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || pair.rfind("XDG_RUNTIME_DIR=", 0) == 0)
        continue;
      env.push_back(pair);
    }
    // Appends to an existing option string with ':' rather than replacing it:
    // LSAN_OPTIONS=detect_leaks=1 becomes detect_leaks=1:suppressions=....
    auto withOptions = [](const char* name, const std::string& more) {
      const char* current = std::getenv(name);
      return std::string(name) + "=" + (current && *current ? std::string(current) + ":" : "") + more;
    };
    env.insert(env.end(), {"DISPLAY=" + FDisplay, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + FDir.string(),
                           withOptions("LSAN_OPTIONS", "suppressions=" MIDAVO_CHILD_LSAN_SUPP),
                           withOptions("TSAN_OPTIONS", "suppressions=" MIDAVO_CHILD_TSAN_SUPP)});
    // Without this there is no bus address at all, which is how the no-bus test runs.
    if (withBus) env.push_back(FBus.Variable());
    return env;
  }

  // posix_spawnp takes non-const char*, so the environment arrives by value and the arguments are
  // copied; both vectors must live until the call returns.
  pid_t Spawn(const std::vector<std::string>& args, std::vector<std::string> env, const fs::path& output) {
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, FDir.c_str());
    // stdout and stderr open the same file in append mode, so both streams land in one log in the
    // order they are written.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    // A failed spawn is recorded as a test failure and the returned pid is still returned
    // unchanged.
    EXPECT_EQ(::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0) << args[0];
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Starts Midavo with the media on its command line; with a bus unless told otherwise.
  void Start(const std::vector<std::string>& media, bool withBus = true) {
    // The bus starts only once per test, on the first Start that wants one.
    if (withBus && FBus.Address().empty()) {
      ASSERT_FALSE(FBus.Start().empty());
    }
    std::vector<std::string> env = Environment(withBus);
    // Set only after StartPulse; otherwise the program uses whatever sound server it finds by
    // default.
    if (!FPulseServer.empty()) env.push_back("PULSE_SERVER=" + FPulseServer);
    env.push_back("MIDAVO_PLAYERWIN_LOG=" + (FDir / "player.log").string());
    std::vector<std::string> args{MIDAVO_OUT_DIR "/Midavo"};
    args.insert(args.end(), media.begin(), media.end());
    FPid = Spawn(args, env, FDir / "stderr.txt");
  }
  void Kill() {
    // Returns at once after a successful Quit, which has already reaped the child.
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  // Answers the exit code, 128 plus the signal for a killed child (a SIGSEGV gives 139), or -1
  // after 30 s, leaving FPid set so TearDown still kills it.
  int Quit() {
    Ctl({"stop"});
    // The desktop's Quit asks the program to end as the user would.
    std::string out;
    mt::RunCommand({"env", FBus.Variable(), "dbus-send", "--session", "--type=method_call",
                    "--dest=org.mpris.MediaPlayer2.midavo", "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Quit"},
                   &out, 10000);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      int status = 0;
      // WNOHANG keeps the loop polling every 50 ms instead of blocking past the deadline.
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // playerctl against the private bus; its output without the trailing newline.
  std::string Ctl(const std::vector<std::string>& args, int* code = nullptr) {
    // The env prefix points playerctl at the private bus, and -p picks this player's name.
    std::vector<std::string> argv{"env", FBus.Variable(), "playerctl", "-p", "midavo"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = mt::RunCommand(argv, &out, 20000);
    if (code) *code = rc;
    return Trim(out);
  }
  bool CtlSays(const std::vector<std::string>& args, const std::string& expected, int seconds = 20) {
    return Eventually([&] { return Ctl(args) == expected; }, seconds);
  }

  // dbus-monitor on the player's property signals, into monitor.txt.
  void StartMonitor() {
    // Shares the bus variable from Environment(true), so this must follow Start; the match rule
    // keeps only Properties signals on the MPRIS object path.
    std::vector<std::string> env = Environment(true);
    FMonitor = Spawn({"dbus-monitor", "--session",
                      "type='signal',path='/org/mpris/MediaPlayer2',interface='org.freedesktop.DBus.Properties'"},
                     env, FDir / "monitor.txt");
  }
  void StopMonitor() {
    if (FMonitor <= 0) return;
    ::kill(FMonitor, SIGTERM);
    ::waitpid(FMonitor, nullptr, 0);
    FMonitor = -1;
  }
  std::string Monitor() { return ReadText(FDir / "monitor.txt"); }

  // A private sound server with a null sink ("midavo") as its default output.
  void StartPulse() {
    // HOME and XDG_RUNTIME_DIR both point here, so the server's socket ends up at pulse/native
    // under it, the address FPulseServer already names.
    const fs::path runtime = FDir / "pulse-home";
    fs::create_directories(runtime);
    FPulseServer = "unix:" + (runtime / "pulse" / "native").string();
    std::vector<std::string> env = Environment(false);
    for (std::string& e : env)
      if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) e = "XDG_RUNTIME_DIR=" + runtime.string();
    env.push_back("HOME=" + runtime.string());
    FPulse = Spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "-n",
                    "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=midavo"},
                   env, FDir / "pulse.txt");
    std::string out;
    // pactl info only succeeds once the server accepts connections, so this waits for startup
    // before the default sink is set.
    ASSERT_TRUE(Eventually([&] { return Pulse({"pactl", "info"}, &out) == 0; })) << out;
    ASSERT_EQ(Pulse({"pactl", "set-default-sink", "midavo"}, &out), 0) << out;
  }
  int Pulse(std::vector<std::string> args, std::string* out) {
    // Every pactl or gst-launch call goes to the private server instead of any session default.
    args.insert(args.begin(), {"env", "PULSE_SERVER=" + FPulseServer});
    return mt::RunCommand(args, out, 20000);
  }
  // Records `seconds` of the null sink and answers sox's rough frequency (0 when silent).
  int RecordedFrequency(const std::string& name, int seconds) {
    const std::string wav = (FDir / name).string();
    std::string out;
    // A recording that fails answers 0, the same as silence, so callers see it as a frequency far
    // from the expected one.
    if (Pulse({"gst-launch-1.0", "-q", "pulsesrc", "device=midavo.monitor", "num-buffers=" + std::to_string(seconds * 20),
               "blocksize=8820", "!", "audio/x-raw,rate=44100,channels=1,format=S16LE", "!", "wavenc", "!",
               "filesink", "location=" + wav},
              &out) != 0)
      return 0;
    mt::RunCommand({"sox", wav, "-n", "stat"}, &out, 30000);
    std::smatch freq, amp;
    // Anything quieter than 0.05 peak amplitude counts as silent and answers 0 instead of sox's
    // rough frequency.
    if (!std::regex_search(out, amp, std::regex(R"(Maximum amplitude:\s+([0-9.]+))")) || std::stod(amp[1]) < 0.05)
      return 0;
    return std::regex_search(out, freq, std::regex(R"(Rough\s+frequency:\s+(\d+))")) ? std::stoi(freq[1]) : 0;
  }
  void StopPulse() {
    if (FPulse <= 0) return;
    ::kill(FPulse, SIGTERM);
    ::waitpid(FPulse, nullptr, 0);
    FPulse = -1;
  }
  double Position() {
    const std::string p = Ctl({"position"});
    // Answers -1 when playerctl prints nothing or text that is not a number, so callers can test p
    // >= 0 first.
    return p.empty() || !std::isdigit(static_cast<unsigned char>(p[0])) ? -1 : std::stod(p);
  }

  mt::TXvfb FXvfb;
  mt::TSessionBus FBus;
  std::string FPulseServer;
  pid_t FPulse = -1;
  std::string FDisplay;
  fs::path FDir;
  pid_t FPid = -1;
  pid_t FMonitor = -1;
};

TEST_F(Mpris, PlayerctlControlsAndReadsThePlayer) {
  // Two distinct pitches, 440 and 660 Hz, give the two list entries different content.
  const fs::path a = Tone("first.wav", 30), b = Tone("second.wav", 30, 660);
  Settings("");
  Start({a.string(), b.string()});
  ASSERT_TRUE(LogHas("status Playing first.wav")) << Log() << Errors();
  ASSERT_TRUE(CtlSays({"status"}, "Playing")) << Ctl({"status"}) << Errors();
  EXPECT_EQ(Ctl({"metadata", "title"}), "first.wav");
  // MPRIS lengths are in microseconds: a 30 s tone reads 30000000.
  EXPECT_EQ(Ctl({"metadata", "mpris:length"}), "30000000");
  EXPECT_EQ(Ctl({"metadata", "xesam:url"}), "file://" + a.string());

  StartMonitor();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the monitor's match is in place
  Ctl({"play-pause"});
  EXPECT_TRUE(CtlSays({"status"}, "Paused")) << Log();
  // The monitor file grows asynchronously, so the Paused value in the signal is polled for, not
  // read once.
  EXPECT_TRUE(Eventually([&] { return Monitor().find("string \"Paused\"") != std::string::npos; }))
      << Monitor();
  EXPECT_NE(Monitor().find("member=PropertiesChanged"), std::string::npos) << Monitor();
  Ctl({"play-pause"});
  EXPECT_TRUE(CtlSays({"status"}, "Playing")) << Log();

  Ctl({"position", "10"});
  // The upper bound of 14 s leaves room for playback running on between the seek and each poll.
  EXPECT_TRUE(Eventually([&] {
    const std::string p = Ctl({"position"});
    return !p.empty() && std::stod(p) >= 9.5 && std::stod(p) < 14;
  })) << Ctl({"position"}) << Log();

  // The list has a next entry, none before this one.
  EXPECT_EQ(Ctl({"metadata", "--format", "{{mpris:length}}"}), "30000000");
  // The list's second entry exists, so Next moves to it rather than stopping.
  Ctl({"next"});
  EXPECT_TRUE(LogHas("status Playing second.wav")) << Log();
  EXPECT_TRUE(CtlSays({"metadata", "title"}, "second.wav")) << Ctl({"metadata"});

  EXPECT_EQ(Quit(), 0) << Errors();
}

// The user bound the desktop's Play/Pause to Stop: the binding decides, and the section the user
// wrote is not replaced by the usual bindings.
TEST_F(Mpris, AMediaKeyPerformsTheActionItIsBoundTo) {
  const fs::path a = Tone("tone.wav", 30);
  // The user's section rebinds one input and leaves another bound to nothing.
  Settings("[Input.Media Keys]\n2562=Play/Pause\n2561=\n");
  Start({a.string()});
  ASSERT_TRUE(LogHas("status Playing tone.wav")) << Log() << Errors();
  ASSERT_TRUE(CtlSays({"status"}, "Playing")) << Errors();
  Ctl({"play-pause"});
  // The window log records the action that was actually carried out for the key.
  EXPECT_TRUE(LogHas("action 0xA02")) << Log();
  EXPECT_TRUE(CtlSays({"status"}, "Stopped")) << Log();
  Ctl({"play"});  // unbound here: nothing happens
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Ctl({"status"}), "Stopped");
  EXPECT_EQ(Quit(), 0) << Errors();
  // Quit lets the program write its settings, so the file now shows what it kept.
  const std::string settings = ReadText(FDir / "settings.ini");
  EXPECT_NE(settings.find("2562=Play/Pause"), std::string::npos) << settings;
  // The user's empty entry stays empty; the usual binding was not added on top of it.
  EXPECT_EQ(settings.find("2561=Play"), std::string::npos) << settings;
}

// A first run with the library binds the source's inputs to their usual actions.
TEST_F(Mpris, UsualBindingsAreWrittenOnceWhenTheSourceHasNone) {
  const fs::path a = Tone("tone.wav", 30);
  Settings("");
  Start({a.string()});
  ASSERT_TRUE(LogHas("status Playing tone.wav")) << Log() << Errors();
  ASSERT_TRUE(CtlSays({"status"}, "Playing")) << Errors();
  EXPECT_EQ(Quit(), 0) << Errors();
  const std::string settings = ReadText(FDir / "settings.ini");
  // Each expected line includes its newline, so a longer value with the same prefix does not
  // match.
  for (const char* line : {"2561=Play\n", "2563=Pause\n", "2562=Stop\n", "31233=Next\n", "31234=Previous\n",
                           "2565=Seek Forward\n", "2566=Seek Backward\n", "31489=Play/Pause\n", "2570=Raise\n"})
    EXPECT_NE(settings.find(line), std::string::npos) << line << settings;
}

// Tags made at test time: an MP3 with ID3v2 (title, artist, album, a front cover) and an Ogg
// with Vorbis comments reach the window's title, its cover and the desktop.
TEST_F(Mpris, TagsReachTheWindowAndTheDesktop) {
  const fs::path tone = Tone("tone.wav", 20);
  std::string out;
  // A 64x48 red frame becomes the embedded cover, and the window log must report that size.
  ASSERT_EQ(mt::RunCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1",
                            (FDir / "cover.png").string()}, &out), 0) << out;
  ASSERT_EQ(mt::RunCommand({"ffmpeg", "-v", "error", "-i", tone.string(), "-i", (FDir / "cover.png").string(),
                            "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "3",
                            "-metadata", "title=Morning Tone", "-metadata", "artist=The Oscillators",
                            "-metadata", "album=Test Signals", "-metadata:s:v", "comment=Cover (front)",
                            (FDir / "tagged.mp3").string()}, &out), 0) << out;
  ASSERT_EQ(mt::RunCommand({"ffmpeg", "-v", "error", "-i", tone.string(), "-c:a", "libvorbis",
                            "-metadata", "title=Evening Tone", "-metadata", "artist=Die Sinuswellen",
                            (FDir / "tagged.ogg").string()}, &out), 0) << out;
  Settings("");
  Start({(FDir / "tagged.mp3").string(), (FDir / "tagged.ogg").string()});
  ASSERT_TRUE(LogHas("status Playing tagged.mp3")) << Log() << Errors();
  // The window title joins artist and title with an en dash (U+2013).
  EXPECT_TRUE(LogHas("title The Oscillators \u2013 Morning Tone")) << Log();
  EXPECT_TRUE(LogHas("cover 64x48")) << Log();
  EXPECT_TRUE(CtlSays({"metadata", "title"}, "Morning Tone")) << Ctl({"metadata"});
  EXPECT_EQ(Ctl({"metadata", "artist"}), "The Oscillators");
  EXPECT_EQ(Ctl({"metadata", "album"}), "Test Signals");
  const std::string art = Ctl({"metadata", "mpris:artUrl"});
  ASSERT_EQ(art.rfind("file://", 0), 0u) << art;
  // Bytes 1 to 3 of any PNG file read "PNG", which shows the art URL points to a real image.
  EXPECT_EQ(ReadText(art.substr(7)).substr(1, 3), "PNG") << art;

  Ctl({"next"});
  EXPECT_TRUE(LogHas("title Die Sinuswellen \u2013 Evening Tone")) << Log();
  EXPECT_TRUE(CtlSays({"metadata", "title"}, "Evening Tone")) << Ctl({"metadata"});
  EXPECT_EQ(Ctl({"metadata", "artist"}), "Die Sinuswellen");
  const std::string all = Ctl({"metadata"});
  EXPECT_EQ(all.find("artUrl"), std::string::npos) << all;  // no cover: none left from the MP3
  EXPECT_EQ(Quit(), 0) << Errors();
}

// Twice as fast, the tone keeps its pitch; the rate survives a seek and the window shows it.
TEST_F(Mpris, DoubleSpeedKeepsThePitchAndSurvivesASeek) {
  // A 1 kHz, 40 s tone leaves enough playing time for the seek and both recordings.
  const fs::path tone = Tone("khz.wav", 40, 1000);
  Settings("");
  StartPulse();
  Start({tone.string()});
  ASSERT_TRUE(LogHas("status Playing khz.wav")) << Log() << Errors();
  ASSERT_TRUE(CtlSays({"status"}, "Playing")) << Errors();
  const int normal = RecordedFrequency("normal.wav", 2);
  // The first recording also shows the tone reaches the null sink; 50 Hz of slack covers sox's
  // rough estimate.
  ASSERT_NEAR(normal, 1000, 50) << "the tone reaches the null sink";

  std::string out;
  // Rate is set as a raw D-Bus property write with a double variant.
  ASSERT_EQ(mt::RunCommand({"env", FBus.Variable(), "dbus-send", "--session", "--print-reply",
                            "--dest=org.mpris.MediaPlayer2.midavo", "/org/mpris/MediaPlayer2",
                            "org.freedesktop.DBus.Properties.Set", "string:org.mpris.MediaPlayer2.Player",
                            "string:Rate", "variant:double:2"}, &out, 20000), 0) << out;
  // Seeking after the rate change checks that the rate outlasts the seek.
  Ctl({"position", "2"});
  ASSERT_TRUE(Eventually([&] { const double p = Position(); return p >= 0 && p < 8; })) << Position();
  const double before = Position();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Two wall seconds at twice the speed should move about 4 s; the 3 to 5.5 s window allows for
  // command and polling delays.
  const double advanced = Position() - before;
  EXPECT_GT(advanced, 3.0) << "two seconds at twice the speed, after the seek";
  EXPECT_LT(advanced, 5.5);
  const int fast = RecordedFrequency("fast.wav", 2);
  // Pitch must stay within 3% of the normal reading: 1000 Hz allows 970 to 1030 Hz.
  EXPECT_NEAR(fast, normal, normal * 0.03) << "1x: " << normal << " Hz, 2x: " << fast << " Hz";
  std::printf("measured pitch: 1x %d Hz, 2x %d Hz; 2 s at 2x moved %.2f s\n", normal, fast, advanced);
  // The window log shows the rate with a multiplication sign (U+00D7).
  EXPECT_TRUE(LogHas("(2\u00D7)")) << Log();
  ASSERT_EQ(mt::RunCommand({"env", FBus.Variable(), "dbus-send", "--session", "--print-reply",
                            "--dest=org.mpris.MediaPlayer2.midavo", "/org/mpris/MediaPlayer2",
                            "org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player",
                            "string:Rate"}, &out, 20000), 0) << out;
  // Reading the property back over D-Bus shows the player still reports the rate it was given.
  EXPECT_NE(out.find("double 2"), std::string::npos) << out;
  EXPECT_EQ(Quit(), 0) << Errors();
}

TEST_F(Mpris, WithoutASessionBusTheProgramStartsAndPlays) {
  // A 3 s tone ends soon, so the log can reach its end notice within the polling time.
  const fs::path a = Tone("tone.wav", 3);
  Settings("");
  Start({a.string()}, false);
  ASSERT_TRUE(LogHas("status Playing tone.wav")) << Log() << Errors();
  // With no bus address the media-control module reports this on stderr, and playback goes on
  // anyway.
  EXPECT_TRUE(Eventually([&] { return Errors().find("mpris: no session bus") != std::string::npos; })) << Errors();
  EXPECT_TRUE(LogHas("notify 0xFA07")) << Log();  // played to its end
  // Exactly one line from the module: it reports the missing bus once and stays quiet after that.
  EXPECT_EQ(CountOf(Errors(), "mpris:"), 1u) << Errors();
}

}  // namespace
