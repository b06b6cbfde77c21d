// UMDPlayWatch.cpp - errors and early ends while a graph plays.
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
