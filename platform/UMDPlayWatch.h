// UMDPlayWatch.h - what the filter graph watches while it plays: whether an error was already
// reported for this run, and whether a file ended early because it was cut short meanwhile.
//
// Threads: Watch is called by the graph's owner before the pipeline runs; the rest from any
// thread (bus messages arrive on streaming threads). The fields are atomic or set before the
// pipeline starts.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <string>

class TMDPlayWatch {
 public:
  // Remembers the size of a local file (`uri` file://...); other media are not watched.
  void Watch(const std::string& uri);

  // True for the first error of a run: later ones (an output that fails on every write) are the
  // same failure. Rearm starts a new run (the graph is told to play or pause again).
  bool FirstError() { return !FErrored.exchange(true); }
  void Rearm() { FErrored = false; }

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
