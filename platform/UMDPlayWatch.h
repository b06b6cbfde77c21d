// UMDPlayWatch.h - what the filter graph watches while it plays: whether an error was already
// reported for this run, whether a file ended early because it was cut short meanwhile, and
// whether the position stands still under a graph that plays.
//
// Threads: TMDPlayWatch::Watch is called by the graph's owner before the pipeline runs; the rest
// from any thread (bus messages arrive on streaming threads). The fields are atomic or set before
// the pipeline starts. TMDStallWatch runs a thread of its own, described with the class.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "UMDBase.h"

// Why a graph stopped that stood still and did not move again when renewed (EC_ERRORABORT's
// param1).
inline constexpr HRESULT MD_E_STALLED = static_cast<HRESULT>(0x80040A09u);

class TMDPlayWatch {
 public:
  // Remembers the size of a local file (`uri` file://...); other media are not watched.
  void Watch(const std::string& uri);

  // True for the first error of a run: later ones (an output that fails on every write) are the
  // same failure. Rearm starts a new run (the graph is told to play or pause again).
  bool FirstError() { return !FErrored.exchange(true); }
  void Rearm() { FErrored = false; }
  bool Errored() const { return FErrored.load(); }
  // A local file is watched (Watch found its path).
  bool Local() const { return !FPath.empty(); }

  // True when the pipeline's end-of-stream is no end: the file shrank since it was opened and
  // the position stands more than a second before the known duration.
  bool EndedEarly(GstElement* pipeline, int64_t durationNs) const;

 private:
  std::string FPath;       // set by Watch
  int64_t FSize = -1;      // at Watch
  std::atomic<bool> FErrored{false};
};

// Stops the clock of a pipeline that failed while playing, as a graph stops after an error:
// pauses it from a thread of GStreamer's own (not the streaming thread that reported the error),
// unless it was meanwhile told to stop or go.
void MDPauseAfterError(GstElement* pipeline);

// Watches a playing graph for a position that stands still. Sinks wait on the pipeline's clock,
// and a sound output's clock stops once its sound runs out: an output that ran dry after a
// flush, and then waits on that clock for time to pass, waits for good, with picture and sound
// standing under a graph that says it plays. Every Tick the watch reads the position; when it
// has stood still for StillLimit, the graph is renewed (a flushing seek to where it stands,
// which wakes every waiting sink and starts the output again); when it still stands after
// MaxRenewals renewals in a row, the graph is told it failed.
//
// Threads: the callbacks run on the watch's own thread, started by the first Start and joined
// by Stop or the destructor (call Stop before what the callbacks use goes away). Position
// returns the position in ns, or -1 when the graph is not to be watched now (not playing, at
// its end, a live stream); Renew and Fail may block (a seek waits for the preroll). Moved and
// Rearm may be called from any thread, also from inside the callbacks.
class TMDStallWatch {
 public:
  struct TCallbacks {
    std::function<int64_t()> Position;
    std::function<void(int64_t positionNs)> Renew;
    std::function<void()> Fail;
  };
  static constexpr int kTickMs = 250;
  // A sound server may hold its clock for a second or two (a device resumed, a busy machine):
  // that is waited out.
  static constexpr int kStillLimitMs = 3000;
  static constexpr int kMaxRenewals = 2;

  explicit TMDStallWatch(TCallbacks callbacks) : FCallbacks(std::move(callbacks)) {}
  ~TMDStallWatch() { Stop(); }
  TMDStallWatch(const TMDStallWatch&) = delete;
  TMDStallWatch& operator=(const TMDStallWatch&) = delete;

  void Start();
  void Stop();
  // The position was put somewhere (a seek): standing still starts counting again.
  void Moved() { FMoved = true; }
  // A new run (play, pause, stop): renewals count from zero, and a graph that failed is watched
  // again.
  void Rearm() {
    FRearmed = true;
    FMoved = true;
  }

 private:
  void Run();

  const TCallbacks FCallbacks;
  std::atomic<bool> FMoved{false};
  std::atomic<bool> FRearmed{false};
  std::mutex FLock;  // FStop, FStarted, with FCv
  std::condition_variable FCv;
  bool FStop = false;
  bool FStarted = false;
  std::thread FThread;
};
