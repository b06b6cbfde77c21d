// startup.cpp - bench_startup: the Midavo program against Debian's mpv on the same clip, in the
// same run: time to the first frame on screen, peak memory and CPU while playing.
//
//   bench_startup [BUILD_DIR] [--runs=5] [--seconds=10]
//
// BUILD_DIR holds the program under test (BUILD_DIR/out/Midavo with Modules/vidcore.so and
// Modules/playerwin.so); by default the build this benchmark belongs to.
//
// Both players run on one private X server (no window manager) and one private sound server (a
// null sink that keeps time), in windows of the same size (960x600: Midavo's own default, mpv's
// --geometry), each started under `/usr/bin/time -v`, on the 1080p H.264 + AAC clip. A run:
//   first frame  from just before the program is started to the first poll that finds the clip's
//                first-frame colour (the green bar) at the centre of a window of the program's
//                on the screen; the X server is polled every 2 ms (XGetImage of one pixel)
//   play         then `--seconds` of playing; CPU is the process's user + system time over
//                exactly that span (/proc/PID/stat at the first frame and at the end), and, as
//                "steady", over the same span less its first 3 s: there both players have
//                finished starting and their sound runs (a sound server may hold its clock for
//                a second or more at the start, and a player whose picture waits for the sound
//                meanwhile shows one frame instead of decoding 25 a second)
//   end          SIGTERM; `time -v` reports the peak resident memory of the whole run and the
//                CPU of the whole run (start-up and shut-down included)
// The players take turns (Midavo first in odd runs, mpv first in even ones). The summary gives
// medians and the ratios Midavo / mpv. The peer's options: --no-config --vo=x11 (the X image
// output, as Midavo's window uses: Xvfb has no XVideo and no GPU) --hwdec=no --no-osc
// --osd-level=0. The peer takes X displays numbered 10 and above for remote ones and then sends
// every picture through the socket instead of shared memory: the X server here gets a low number.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "player_util.h"

namespace {

using namespace pb;

constexpr int kSettleMs = 3000;

struct TFigures {
  bool Ok = false;
  double FirstFrameMs = 0;
  double PlayCpuMs = 0;    // over the play span
  double SteadyCpuMs = 0;  // over the play span less its first kSettleMs
  double PeakRssMb = 0;    // time -v, whole run
  double TotalCpuMs = 0;   // time -v, whole run
  std::string Error;
};

// The one child of `pid` (the program `time` started); 0 when there is none yet.
pid_t ChildOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

// User + system CPU time of a process so far, in ms; -1 when it is gone.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// "Label: value" lines of `time -v`.
std::map<std::string, std::string> ReadTime(const fs::path& path) {
  std::map<std::string, std::string> values;
  for (const std::string& line : ReadLines(path)) {
    const size_t colon = line.rfind(": ");
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t");
    values[line.substr(start, colon - start)] = line.substr(colon + 2);
  }
  return values;
}

// One player's run: `argv` started under time -v in `dir` with `env`.
TFigures RunOnce(TXServer& x, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const fs::path& dir, int seconds) {
  TFigures f;
  const fs::path timeFile = dir / "time.txt";
  std::vector<std::string> command = {"/usr/bin/time", "-v", "-o", timeFile.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  TChild timer;
  const int64_t start = NowNs();
  if (!timer.Spawn(command, env, (dir / "output.txt").string(), dir.string())) {
    f.Error = "cannot start /usr/bin/time (package time)";
    return f;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  bool seen = false;
  while (!seen && Clock::now() < deadline && timer.Running()) {
    for (Window w : TopWindows(x.X(), 200)) {
      unsigned long pixel = 0;
      if (CentrePixel(x.X(), w, &pixel) && IsClipGreen(pixel)) seen = true;
    }
    if (!seen) SleepMs(2);
  }
  const int64_t shown = NowNs();
  const pid_t player = ChildOf(timer.Pid());
  if (!seen || player <= 0) {
    f.Error = timer.Running() ? "no first frame within 30 s" : "the player ended early";
    return f;
  }
  f.FirstFrameMs = (shown - start) / 1e6;
  const double cpuAtFrame = CpuMs(player);
  const int settle = std::min(kSettleMs, seconds * 1000 / 2);
  SleepMs(settle);
  const double cpuSettled = CpuMs(player);
  SleepMs(seconds * 1000 - settle);
  const double cpuAtEnd = CpuMs(player);
  f.PlayCpuMs = cpuAtEnd - cpuAtFrame;
  f.SteadyCpuMs = cpuAtEnd - cpuSettled;
  ::kill(player, SIGTERM);
  if (timer.Wait(15000) == -1) {
    ::kill(player, SIGKILL);
    timer.Wait(10000);
  }
  auto values = ReadTime(timeFile);
  const std::string rss = values["Maximum resident set size (kbytes)"];
  if (rss.empty() || cpuAtFrame < 0 || cpuSettled < 0 || cpuAtEnd < 0) {
    f.Error = "no figures from time -v or /proc";
    return f;
  }
  f.PeakRssMb = std::stod(rss) / 1024.0;
  f.TotalCpuMs = (std::stod(values["User time (seconds)"]) + std::stod(values["System time (seconds)"])) * 1000;
  f.Ok = true;
  // Let the X server show the root again before the next player starts.
  SleepMs(500);
  return f;
}

int Main(int argc, char** argv) {
  fs::path build = MIDAVO_BENCH_BUILD_DIR;
  int runs = 5, seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(arg.c_str() + 7));
    else if (arg.rfind("--seconds=", 0) == 0) seconds = std::max(1, std::atoi(arg.c_str() + 10));
    else if (arg == "-h" || arg == "--help") {
      std::printf("usage: %s [BUILD_DIR] [--runs=5] [--seconds=10]\n", argv[0]);
      return 0;
    } else build = fs::absolute(arg);
  }
  const TProduct product = FindProduct(build);
  if (!fs::exists("/usr/bin/time")) Fail("no /usr/bin/time (package time)");
  if (!Run({"mpv", "--version"}, 20000)) Fail("no mpv (package mpv)");
  const fs::path clip = MakeClip(MIDAVO_BENCH_MEDIA_DIR);
  TXServer x;
  x.Start("1280x800x24");
  if (std::atoi(x.Name().c_str() + 1) >= 10)
    std::printf("Warning: X display %s: mpv treats it as remote and draws without shared memory\n", x.Name().c_str());
  TSoundServer sound;
  sound.Start();
  std::vector<std::string> env = {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb"};
  if (!sound.Name().empty()) env.push_back("PULSE_SERVER=" + sound.Name());
  std::printf("Program under test: %s\nClip: %s\nSound server: %s\n", product.Program.c_str(),
              clip.c_str(), sound.Name().empty() ? "none (silent fallback)" : "private pulseaudio");

  std::map<std::string, std::vector<TFigures>> results;
  for (int run = 0; run < runs; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool midavo = (run + turn) % 2 == 0;
      const fs::path dir = midavo ? MakeRunFolder(product, {}, "OpenAtStart=" + clip.string() + "\n")
                                  : MakeRunFolder(product, {}, "");
      TFigures f;
      if (midavo) {
        f = RunOnce(x, {product.Program.string()}, env, dir, seconds);
      } else {
        f = RunOnce(x, {"mpv", "--no-config", "--vo=x11", "--hwdec=no", "--geometry=960x600+0+0",
                        "--no-osc", "--osd-level=0", "--really-quiet", clip.string()},
                    env, dir, seconds);
      }
      const char* name = midavo ? "Midavo" : "mpv";
      if (f.Ok)
        std::printf("run %d %-6s first frame %7.1f ms  peak RSS %6.1f MB  CPU %5.0f ms over %d s, %5.0f steady"
                    " (whole run %5.0f ms)\n",
                    run + 1, name, f.FirstFrameMs, f.PeakRssMb, f.PlayCpuMs, seconds, f.SteadyCpuMs, f.TotalCpuMs);
      else
        std::printf("run %d %-6s failed: %s (%s)\n", run + 1, name, f.Error.c_str(), dir.c_str());
      std::fflush(stdout);
      results[name].push_back(f);
      std::error_code ignored;
      if (f.Ok) fs::remove_all(dir, ignored);
    }
  }

  auto median = [&](const std::string& name, double TFigures::*field) {
    std::vector<double> values;
    for (const TFigures& f : results[name])
      if (f.Ok) values.push_back(f.*field);
    return Median(values);
  };
  std::printf("\nMedians of %d runs (ratio = Midavo / mpv; goal: first frame and memory <= 1, play CPU <= 0.9)\n", runs);
  std::printf("%-30s %10s %10s %7s\n", "", "Midavo", "mpv", "ratio");
  const struct {
    const char* Label;
    double TFigures::*Field;
  } rows[] = {{"first frame, ms", &TFigures::FirstFrameMs},
              {"peak resident memory, MB", &TFigures::PeakRssMb},
              {"CPU while playing, ms", &TFigures::PlayCpuMs},
              {"CPU in steady play, ms", &TFigures::SteadyCpuMs},
              {"CPU of the whole run, ms", &TFigures::TotalCpuMs}};
  for (const auto& row : rows) {
    const double m = median("Midavo", row.Field), p = median("mpv", row.Field);
    std::printf("%-30s %10.1f %10.1f %7.2f\n", row.Label, m, p, p > 0 ? m / p : 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Guarded(&Main, argc, argv); }
