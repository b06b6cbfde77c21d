// player_util.h - what the player benchmarks share: child processes, a private X server and sound
// server, the generated 1080p clip, a run folder for the Midavo program, and X helpers.
//
// Threads: everything here is used from the benchmark's main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Xlib after the standard headers: it defines None, Bool, True and False as macros.
#include <X11/Xlib.h>

namespace pb {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t NowNs();
void SleepMs(int ms);
// Ends the benchmark: throws, so that every child process and folder is cleaned up on the way
// out to Guarded, which runs a benchmark's main body and reports the reason.
[[noreturn]] void Fail(const std::string& why);
int Guarded(int (*body)(int, char**), int argc, char** argv);

// A child process: started with posix_spawn, ended (SIGTERM, then SIGKILL after 3 s) when the
// object goes unless it ended before.
class TChild {
 public:
  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() { Stop(); }
  // argv[0] is looked up on the PATH. `env` entries replace or add to the current environment.
  // stdout and stderr go to `output` ("" = /dev/null); `fd3`, when given, becomes the child's
  // descriptor 3. False when it could not start.
  bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& output = "", const std::string& dir = "", int fd3 = -1);
  pid_t Pid() const { return FPid; }
  bool Running();
  // Waits up to `ms` for the end; the wait status, or -1 when still running.
  int Wait(int ms);
  void Signal(int sig);
  void Stop();

 private:
  pid_t FPid = -1;
  int FStatus = -1;
};

// Runs a command to its end (at most `timeoutMs`); true when it exited with 0.
bool Run(const std::vector<std::string>& argv, int timeoutMs = 600000);

// A private X server (`Xvfb -displayfd`, black background) with one screen.
class TXServer {
 public:
  ~TXServer();
  void Start(const char* screen);
  const std::string& Name() const { return FName; }
  Display* X() const { return FX; }

 private:
  TChild FChild;
  std::string FName;
  Display* FX = nullptr;
};

// A private sound server (pulseaudio with a null sink), so both players have an audio output
// that keeps time and no sound device is touched. Name() is the PULSE_SERVER value; "" when
// pulseaudio did not come up (the players then fall back to their silent outputs).
class TSoundServer {
 public:
  ~TSoundServer();
  void Start();
  const std::string& Name() const { return FName; }

 private:
  TChild FChild;
  fs::path FDir;
  std::string FName;
};

// The 1080p clip: 120 s of a scrolling colour-bar picture at 25 frames a second, H.264 (8-bit
// 4:2:0) with a key frame every 10 s (long GOP), and AAC stereo sound, in MP4. Made once into
// `dir`.
// The picture's centre is green in the first frames (the 4th bar of seven).
fs::path MakeClip(const fs::path& dir);
// True for the green of the clip's centre: clearly green, little red or blue.
bool IsClipGreen(unsigned long pixel);

// The product under test: the Midavo program and its two libraries in `build`/out.
struct TProduct {
  fs::path Program, Vidcore, Playerwin;
};
// `build` is a build directory (with out/Midavo) or its out folder.
TProduct FindProduct(const fs::path& build);

// A run folder: Modules/ with the two libraries (and extra ones), settings.ini with the usual
// key bindings plus `playerSettings` in the [PlayerWindow] section.
fs::path MakeRunFolder(const TProduct& product, const std::vector<fs::path>& extraModules,
                       const std::string& playerSettings);

// Lines of a text file.
std::vector<std::string> ReadLines(const fs::path& path);

// X helpers. Visible top-level windows at least `minSize` pixels each way, in stacking order.
std::vector<Window> TopWindows(Display* x, int minSize);
// The pixel at the centre of `w` on the screen, read from the root window.
bool CentrePixel(Display* x, Window w, unsigned long* pixel);
// A key press and release sent to `window` (as the tests do).
void SendKey(Display* x, Window window, const char* keysym);

// Median of a list (0 for none).
double Median(std::vector<double> values);

}  // namespace pb
