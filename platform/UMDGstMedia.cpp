// UMDGstMedia.cpp - GStreamer's start (MDInitMedia, the preload of the plug-ins a file needs)
// and the output chains a graph ends in.
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "UMDGstFilter.h"
#include "UMDPlatform.h"
#include "UMDVideoSink.h"
#include "UMDVideoWindow.h"

bool MDInitMedia() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    GError* err = nullptr;
    ok = gst_init_check(nullptr, nullptr, &err);
    if (err) g_error_free(err);
  });
  return ok;
}

namespace {
// The plug-ins that playing an ordinary file needs: the decoding bin and type finding, the
// containers, and the output chains; then the decoders and the parsers before them.
constexpr const char* kFirstPlugins[] = {"coreelements", "playback",     "typefindfunctions", "isomp4",
                                         "videoconvertscale", "audioconvert", "audioresample",
                                         "volume",       "autodetect",   "pulseaudio",        "audiofx"};
constexpr const char* kDecoderPlugins[] = {"libav", "videoparsersbad", "audioparsers"};

void LoadPlugins(const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (GstPlugin* plugin = gst_plugin_load_by_name(names[i])) gst_object_unref(plugin);
}
}  // namespace

TMDMediaPreload::TMDMediaPreload() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  FThread = std::thread([this] { Run(); });
}

TMDMediaPreload::~TMDMediaPreload() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TMDMediaPreload::LoadDecoders() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FGo = true;
  }
  FWake.notify_all();
}

void TMDMediaPreload::Run() {
  if (!MDInitMedia()) return;
  LoadPlugins(kFirstPlugins, std::size(kFirstPlugins));
  {
    std::unique_lock<std::mutex> g(FLock);
    FWake.wait(g, [this] { return FGo || FStop; });
    if (FStop) return;
  }
  LoadPlugins(kDecoderPlugins, std::size(kDecoderPlugins));
}

GstElement* MDMakeElement(const char* factory, const char* name) {
  return gst_element_factory_make(factory, name);
}

// ---------------------------------------------------------------------------------------------
// Output bins
// ---------------------------------------------------------------------------------------------

GstElement* MDMakeAudioOutputBin() {
  GstElement* bin = gst_bin_new(nullptr);
  GstElement* conv = MDMakeElement("audioconvert");
  // Played faster or slower, the sound keeps its pitch: scaletempo stretches it in time. It
  // works on float samples, hence a second converter after it. Without the plug-in the chain
  // plays as before (the pitch follows the rate).
  GstElement* tempo = MDMakeElement("scaletempo");
  GstElement* tempoConv = tempo ? MDMakeElement("audioconvert") : nullptr;
  if (tempo && !tempoConv) gst_object_unref(gst_object_ref_sink(std::exchange(tempo, nullptr)));
  GstElement* res = MDMakeElement("audioresample");
  GstElement* vol = MDMakeElement("volume", "volume");
  // autoaudiosink picks the system's default output and, with no sound device at all, a fake
  // sink that still keeps to the clock; the fake sink here covers a missing autodetect plug-in.
  GstElement* sink = MDMakeElement("autoaudiosink");
  if (!sink) {
    sink = MDMakeElement("fakesink");
    if (sink) g_object_set(sink, "sync", TRUE, nullptr);
  }
  if (!conv || !res || !vol || !sink) {
    for (GstElement* e : {conv, tempo, tempoConv, res, vol, sink})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    gst_object_unref(gst_object_ref_sink(bin));
    return nullptr;
  }
  gst_bin_add_many(GST_BIN(bin), conv, res, vol, sink, nullptr);
  if (tempo) {
    gst_bin_add_many(GST_BIN(bin), tempo, tempoConv, nullptr);
    gst_element_link_many(conv, tempo, tempoConv, res, vol, sink, nullptr);
  } else {
    gst_element_link_many(conv, res, vol, sink, nullptr);
  }
  GstPad* target = gst_element_get_static_pad(conv, "sink");
  gst_element_add_pad(bin, gst_ghost_pad_new("Audio Input", target));
  gst_object_unref(target);
  return bin;
}

namespace {
// The X11 sink `s` if it can open the display, or nil.
GstElement* TryXSink(GstElement* s) {
  if (!s) return nullptr;
  gst_object_ref_sink(s);
  if (gst_element_set_state(s, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(s, GST_STATE_NULL);
    gst_object_unref(s);
    return nullptr;
  }
  gst_element_set_state(s, GST_STATE_NULL);
  return s;  // holds a plain (non-floating) reference
}
}  // namespace

namespace {
// The picture's size and colours are brought to the window's in one pass over the decoded frame.
// Decoded video is far larger than the window (a 1920x1080 frame in a window of about 900x500),
// and a pass that converts the whole frame's colours before scaling it costs twice the decoding.
// The one-pass converter scales bilinearly: nearest neighbour saves about a tenth of the CPU
// more but shows jagged edges and flickering text, which people see at once. Converting and
// scaling separately, scaling first, is the fallback where that element is missing.
GstElement* MakePictureConverter() {
  if (GstElement* one = MDMakeElement("videoconvertscale")) {
    gst_util_set_object_arg(G_OBJECT(one), "method", "bilinear");
    return one;
  }
  GError* err = nullptr;
  GstElement* two =
      gst_parse_bin_from_description("videoscale method=bilinear ! videoconvert", TRUE, &err);
  if (err) g_error_free(err);
  return two;
}
}  // namespace

GstElement* MDMakeVideoOutputBin() {
  GstElement* bin = gst_bin_new(nullptr);
  GstElement* sink = nullptr;
  bool sinkScales = false;
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    // A server without XVideo (Xvfb, most virtual machines) would refuse xvimagesink: it is not
    // even loaded then.
    if (MDXServerHasXVideo()) sink = TryXSink(MDMakeElement("xvimagesink"));
    // Without a video output that scales, our own sink scales straight from the decoder's planes.
    if (!sink && (sink = TryXSink(MDMakeScalingVideoSink()))) sinkScales = true;
    if (!sink) sink = TryXSink(MDMakeElement("ximagesink"));
  }
  // With our sink the converter only steps in for a format the sink does not take.
  GstElement* conv = sinkScales ? MDMakeElement("videoconvert") : MakePictureConverter();
  if (!sink) {
    sink = MDMakeElement("fakesink");
    if (sink) {
      gst_object_ref_sink(sink);
      g_object_set(sink, "sync", TRUE, nullptr);
    }
  }
  if (!conv || !sink) {
    if (conv) gst_object_unref(gst_object_ref_sink(conv));
    if (sink) gst_object_unref(sink);
    gst_object_unref(gst_object_ref_sink(bin));
    return nullptr;
  }
  gst_element_set_name(sink, "videosink");
  gst_bin_add_many(GST_BIN(bin), conv, sink, nullptr);  // the bin takes its own reference
  gst_object_unref(sink);
  gst_element_link(conv, sink);
  GstPad* target = gst_element_get_static_pad(conv, "sink");
  gst_element_add_pad(bin, gst_ghost_pad_new("Video Input", target));
  gst_object_unref(target);
  return bin;
}
