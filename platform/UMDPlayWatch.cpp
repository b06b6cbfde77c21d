// UMDPlayWatch.cpp - errors, early ends and a standing position while a graph plays.
#include "UMDPlayWatch.h"

#include <sys/stat.h>

namespace {

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void PauseIfPlaying(GstElement* pipeline, gpointer) {
  // Under the state lock, so a stop or close that comes meanwhile is not undone.
  GST_STATE_LOCK(pipeline);
  if (GST_STATE_TARGET(pipeline) == GST_STATE_PLAYING) gst_element_set_state(pipeline, GST_STATE_PAUSED);
  GST_STATE_UNLOCK(pipeline);
}

}  // namespace

void TMDPlayWatch::Watch(const std::string& uri) {
  FPath.clear();
  FSize = -1;
  if (gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
    FPath = path;
    g_free(path);
    FSize = SizeOf(FPath);
  }
}

bool TMDPlayWatch::EndedEarly(GstElement* pipeline, int64_t durationNs) const {
  if (FPath.empty() || FSize < 0 || durationNs <= 0) return false;
  const int64_t now = SizeOf(FPath);
  if (now < 0 || now >= FSize) return false;
  gint64 position = -1;
  if (!gst_element_query_position(pipeline, GST_FORMAT_TIME, &position) || position < 0) return false;
  return position + GST_SECOND < durationNs;
}

void MDPauseAfterError(GstElement* pipeline) { gst_element_call_async(pipeline, PauseIfPlaying, nullptr, nullptr); }

void TMDStallWatch::Start() {
  std::lock_guard<std::mutex> g(FLock);
  if (FStarted || FStop) return;
  FStarted = true;
  FThread = std::thread([this] { Run(); });
}

void TMDStallWatch::Stop() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  FCv.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TMDStallWatch::Run() {
  int64_t last = -1;    // the position read at the last tick, -1: none
  int stillMs = 0;      // how long it has stood at `last`
  int renewals = 0;     // renewals in a row, without moving of itself between them
  bool failed = false;  // told the graph; quiet until rearmed
  std::unique_lock<std::mutex> g(FLock);
  while (!FCv.wait_for(g, std::chrono::milliseconds(kTickMs), [&] { return FStop; })) {
    g.unlock();
    if (FRearmed.exchange(false)) {
      renewals = 0;
      failed = false;
    }
    const int64_t now = failed ? -1 : FCallbacks.Position();
    if (FMoved.exchange(false) || now < 0) {
      last = now;
      stillMs = 0;
    } else if (last < 0 || now > last + GST_MSECOND || now + GST_MSECOND < last) {
      // Moved of itself: renewals that came before helped and are forgotten.
      renewals = 0;
      last = now;
      stillMs = 0;
    } else if ((stillMs += kTickMs) >= kStillLimitMs) {
      stillMs = 0;
      if (renewals < kMaxRenewals) {
        ++renewals;
        FCallbacks.Renew(now);
        FMoved = true;  // the renewal put the position anew
      } else {
        failed = true;
        FCallbacks.Fail();
      }
    }
    g.lock();
  }
}
