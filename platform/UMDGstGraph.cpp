// UMDGstGraph.cpp - the filter graph manager over a GStreamer pipeline: bus, state, events,
// seeking, volume and the video window. Building the graph is in UMDGstGraphRender.cpp, filters
// and pins in UMDGstFilter.cpp, GStreamer's start and the output chains in UMDGstMedia.cpp.
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "UMDGstFilter.h"
#include "UMDGstGraph.h"
#include "UMDGstTracks.h"
#include "UMDPlatform.h"
#include "UMDVideoWindow.h"

namespace {

// How long a seek waits for the pipeline to settle.
constexpr GstClockTime kSeekSettle = 5 * GST_SECOND;

// Called on a streaming thread for every element any decoder puts into the pipeline. A software
// video decoder that decodes frames in parallel holds one more frame per thread, delays the first
// picture by as many frames and spends time keeping its threads in step; decoding the slices of
// one frame in parallel has none of that (a stream of one slice per frame is decoded on the
// streaming thread itself).
void TuneDecoder(GstBin*, GstBin*, GstElement* element, gpointer) {
  // Elements without a factory are skipped. Only elements whose class metadata names both
  // "Decoder" and "Video", e.g. "Codec/Decoder/Video", are changed.
  GstElementFactory* factory = gst_element_get_factory(element);
  const char* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  if (!klass || !std::strstr(klass, "Decoder") || !std::strstr(klass, "Video")) return;
  // gst_util_set_object_arg parses the string into whatever type the property has. Decoders
  // without a "thread-type" property are left alone.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "thread-type"))
    gst_util_set_object_arg(G_OBJECT(element), "thread-type", "slice");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The filter graph manager
// ---------------------------------------------------------------------------------------------

TMDFilterGraph::TMDFilterGraph() {
  // The graph owns the pipeline after ref_sink. The sync handler makes every bus message get
  // handled on the thread that posted it, streaming threads included, instead of waiting on the
  // bus. "deep-element-added" fires for elements added at any depth of nested bins.
  FPipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(FPipeline);
  GstBus* bus = gst_element_get_bus(FPipeline);
  gst_bus_set_sync_handler(bus, &TMDFilterGraph::BusSync, this, nullptr);
  gst_object_unref(bus);
  g_signal_connect(FPipeline, "deep-element-added", G_CALLBACK(TuneDecoder), nullptr);
  FTracks = std::make_unique<TMDGstTracks>(this, FPipeline);
}

TMDFilterGraph::~TMDFilterGraph() {
  // Teardown order: the stall watch stops first so it cannot seek or fail a dying graph. FClosing
  // is set under FLock. Leaving runs on a copy, without FLock held. The pipeline reaches NULL
  // before the sync handler is removed. Only then are filters detached and the video window
  // released.
  FStall.Stop();
  std::vector<TComPtr<IBaseFilter>> filters;
  {
    std::lock_guard<std::mutex> g(FLock);
    FClosing = true;
    filters = FFilters;
  }
  for (auto& f : filters) TMDGstFilter::From(f.Get())->Leaving();
  FTracks->Shutdown();
  gst_element_set_state(FPipeline, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(FPipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  for (auto& f : filters) TMDGstFilter::From(f.Get())->SetGraph(nullptr);
  filters.clear();
  {
    std::lock_guard<std::mutex> g(FLock);
    FFilters.clear();
  }
  FVideo.reset();
  gst_object_unref(FPipeline);
}

HRESULT MDCALL TMDFilterGraph::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    // One object answers every graph interface. Tracks and chapters come from a separate port over
    // FTracks. The video interfaces exist only while HasVideo is true, so an audio-only graph
    // refuses IVideoWindow.
    if (iid == IID_IGraphBuilder) return MDHandOut<IGraphBuilder>(this, obj);
    if (iid == IID_IMediaControl) return MDHandOut<IMediaControl>(this, obj);
    if (iid == IID_IMediaEventEx) return MDHandOut<IMediaEventEx>(this, obj);
    if (iid == IID_IMediaSeeking) return MDHandOut<IMediaSeeking>(this, obj);
    if (iid == IID_IBasicAudio) return MDHandOut<IBasicAudio>(this, obj);
    if (iid == IID_IMDTags) return MDHandOut<IMDTags>(this, obj);
    if (iid == IID_IMDTracks || iid == IID_IMDChapters)
      return MDMakeTracksPort(static_cast<IGraphBuilder*>(this), FTracks.get(), iid, obj);
    if (iid == IID_IVideoWindow || iid == IID_IBasicVideo) {
      if (!HasVideo()) {
        *obj = nullptr;
        return E_NOINTERFACE;
      }
      if (iid == IID_IVideoWindow) return MDHandOut<IVideoWindow>(this, obj);
      return MDHandOut<IBasicVideo>(this, obj);
    }
    return TMDComObject::QueryInterface(iid, obj);
  });
}

bool TMDFilterGraph::HasVideo() {
  std::lock_guard<std::mutex> g(FLock);
  return FHasVideo;
}

// Linear scan under FLock that returns a counted copy, or null when the element is not a filter
// added to this graph.
TComPtr<IBaseFilter> TMDFilterGraph::FilterOfElement(GstElement* element) {
  std::lock_guard<std::mutex> g(FLock);
  for (auto& f : FFilters)
    if (TMDGstFilter::From(f.Get())->Element() == element) return f;
  return nullptr;
}

// ---- bus --------------------------------------------------------------------------------------

GstBusSyncReply TMDFilterGraph::BusSync(GstBus*, GstMessage* msg, gpointer self) {
  // GStreamer hands the message to a sync handler that returns GST_BUS_DROP, so the handler must
  // unref it; nothing is ever queued on the bus.
  static_cast<TMDFilterGraph*>(self)->OnBusMessage(msg);
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

void TMDFilterGraph::OnBusMessage(GstMessage* msg) {
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_EOS:
      // A file cut short while it played ends early: that is a failure, not the media's end.
      if (FWatch.EndedEarly(FPipeline, FDurationNs)) {
        if (FWatch.FirstError()) QueueEvent(EC_ERRORABORT, VFW_E_UNSUPPORTED_STREAM, 0);
      } else {
        QueueEvent(EC_COMPLETE, S_OK, 0);
      }
      FAtEnd = true;
      break;
    case GST_MESSAGE_TAG: {
      GstTagList* tags = nullptr;
      gst_message_parse_tag(msg, &tags);
      // EC_MD_TAGS is queued only when Merge reports that the merged tags changed.
      if (tags && FTags.Merge(tags)) QueueEvent(EC_MD_TAGS, 0, 0);
      if (tags) gst_tag_list_unref(tags);
      break;
    }
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      // The GError is mapped to a result. Missing or unreadable resources, stream errors and
      // failures posted by a sink element each get their own code; anything else stays E_FAIL.
      HRESULT hr = E_FAIL;
      if (err) {
        if (err->domain == GST_RESOURCE_ERROR && (err->code == GST_RESOURCE_ERROR_NOT_FOUND ||
                                                  err->code == GST_RESOURCE_ERROR_OPEN_READ))
          hr = static_cast<HRESULT>(0x80070002u);  // the file cannot be found or read
        else if (err->domain == GST_STREAM_ERROR)
          hr = VFW_E_UNSUPPORTED_STREAM;
        else if (GST_IS_ELEMENT(GST_MESSAGE_SRC(msg)) &&
                 GST_OBJECT_FLAG_IS_SET(GST_MESSAGE_SRC(msg), GST_ELEMENT_FLAG_SINK))
          hr = VFW_E_NO_AUDIO_HARDWARE;  // an output device failed or went away
        g_error_free(err);
      }
      // During preroll only the first error is kept in FPrerollResult, and threads waiting on
      // FStateCv are woken; no event is queued then.
      bool prerolling;
      {
        std::lock_guard<std::mutex> g(FStateLock);
        prerolling = FPrerolling;
        if (prerolling && FPrerollResult == S_OK) FPrerollResult = hr;
      }
      FStateCv.notify_all();
      // While playing: reported once, and the graph stops (an output that went away fails on
      // every write; its clock must not stand still under a "playing" graph).
      if (!prerolling && FWatch.FirstError()) {
        QueueEvent(EC_ERRORABORT, hr, 0);
        MDPauseAfterError(FPipeline);
      }
      break;
    }
    case GST_MESSAGE_ASYNC_DONE:
      // Child elements post their own ASYNC_DONE; only the pipeline's own marks the state change
      // as complete.
      if (GST_MESSAGE_SRC(msg) == GST_OBJECT(FPipeline)) {
        {
          std::lock_guard<std::mutex> g(FStateLock);
          FAsyncDone = true;
        }
        FStateCv.notify_all();
      }
      break;
    case GST_MESSAGE_TOC:
      if (FTracks) FTracks->OnBusMessage(msg);
      break;
    case GST_MESSAGE_ELEMENT:
      // Since the sync handler runs on the streaming thread, the handle is set before the sink
      // would make a window; with no video window (handle 0) the sink is left to itself.
      if (gst_is_video_overlay_prepare_window_handle_message(msg)) {
        // Asked on the streaming thread before the sink would open a window of its own.
        uintptr_t handle = 0;
        {
          std::lock_guard<std::mutex> g(FLock);
          if (FVideo) handle = FVideo->Handle();
        }
        if (handle)
          gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(msg)), handle);
      }
      break;
    default:
      break;
  }
}

// The event is appended and the notify target read under one lock, so SetNotifyWindow sees either
// the event or the new target. The post happens outside the lock, one per event.
void TMDFilterGraph::QueueEvent(int32_t code, LONG_PTR param1, LONG_PTR param2) {
  OAHWND window;
  int32_t wmsg;
  LONG_PTR data;
  {
    std::lock_guard<std::mutex> g(FEventLock);
    FEvents.push_back({code, param1, param2});
    window = FNotifyWindow;
    wmsg = FNotifyMsg;
    data = FNotifyData;
  }
  FEventCv.notify_all();
  if (window) MDPostMessage(window, static_cast<uint32_t>(wmsg), 0, data);
}

// ---- IMediaControl ----------------------------------------------------------------------------

HRESULT TMDFilterGraph::ChangeState(FILTER_STATE state) {
  // Stopped maps to PAUSED as well. Both watches are re-armed on every change, but the stall watch
  // runs only while running. An auto-shown window becomes visible on Run or Pause.
  GstState target = state == State_Running ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  FState = state;
  FWatch.Rearm();
  FStall.Rearm();
  if (state == State_Running) FStall.Start();
  if (state != State_Stopped) {
    TMDVideoWindow* vw = nullptr;
    {
      std::lock_guard<std::mutex> g(FLock);
      vw = FVideo.get();
    }
    if (vw && vw->AutoShow() && !vw->Visible()) vw->SetVisible(true);
  }
  // An asynchronous change still returns S_OK; only an outright failure gives E_FAIL, and GetState
  // waits for the outcome.
  return gst_element_set_state(FPipeline, target) == GST_STATE_CHANGE_FAILURE ? E_FAIL : S_OK;
}

HRESULT MDCALL TMDFilterGraph::Run() { return MDGuard([&] { return ChangeState(State_Running); }); }
HRESULT MDCALL TMDFilterGraph::Pause() { return MDGuard([&] { return ChangeState(State_Paused); }); }
// Stopping keeps the pipeline paused, so position, duration and positioning stay available.
HRESULT MDCALL TMDFilterGraph::Stop() { return MDGuard([&] { return ChangeState(State_Stopped); }); }

// Reports the requested FState, not the pipeline's actual state. It waits up to msTimeout
// (negative: forever, 0: not at all) and returns VFW_S_STATE_INTERMEDIATE while the change is
// still pending.
HRESULT MDCALL TMDFilterGraph::GetState(int32_t msTimeout, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  *state = FState.load();
  GstClockTime t = msTimeout < 0 ? GST_CLOCK_TIME_NONE : GstClockTime(msTimeout) * GST_MSECOND;
  GstState cur, pending;
  GstStateChangeReturn r = gst_element_get_state(FPipeline, &cur, &pending, t);
  return r == GST_STATE_CHANGE_ASYNC ? VFW_S_STATE_INTERMEDIATE : S_OK;
}

// ---- IMediaEventEx ----------------------------------------------------------------------------

HRESULT MDCALL TMDFilterGraph::GetEvent(int32_t* code, LONG_PTR* param1, LONG_PTR* param2,
                                        int32_t msTimeout) {
  // Events come out first in, first out. A negative timeout waits forever; otherwise E_ABORT means
  // nothing arrived in time.
  if (!code || !param1 || !param2) return E_POINTER;
  std::unique_lock<std::mutex> g(FEventLock);
  auto ready = [&] { return !FEvents.empty(); };
  if (msTimeout < 0)
    FEventCv.wait(g, ready);
  else if (!FEventCv.wait_for(g, std::chrono::milliseconds(msTimeout), ready))
    return E_ABORT;
  TGraphEvent e = FEvents.front();
  FEvents.pop_front();
  *code = e.Code;
  *param1 = e.Param1;
  *param2 = e.Param2;
  return S_OK;
}

// Event parameters are plain integers, so there is nothing to free.
HRESULT MDCALL TMDFilterGraph::FreeEventParams(int32_t, LONG_PTR, LONG_PTR) { return S_OK; }

HRESULT MDCALL TMDFilterGraph::SetNotifyWindow(OAHWND window, int32_t msg, LONG_PTR instanceData) {
  bool pending;
  {
    std::lock_guard<std::mutex> g(FEventLock);
    FNotifyWindow = window;
    FNotifyMsg = msg;
    FNotifyData = instanceData;
    // Checked under the same lock as QueueEvent's append, so no event goes unannounced.
    pending = !FEvents.empty();
  }
  // Events that came before the window was set are announced now.
  if (window && pending) MDPostMessage(window, static_cast<uint32_t>(msg), 0, instanceData);
  return S_OK;
}

// ---- IMediaSeeking ----------------------------------------------------------------------------

HRESULT MDCALL TMDFilterGraph::GetDuration(REFERENCE_TIME* duration) {
  // The last known duration is kept when a later query fails. REFERENCE_TIME counts 100 ns units:
  // 3 s = 3,000,000,000 ns gives 30,000,000.
  if (!duration) return E_POINTER;
  gint64 d = -1;
  if (gst_element_query_duration(FPipeline, GST_FORMAT_TIME, &d) && d >= 0) FDurationNs = d;
  int64_t known = FDurationNs.load();
  if (known < 0) {
    *duration = 0;
    return E_NOTIMPL;  // a stream without an end
  }
  *duration = known / 100;
  return S_OK;
}

// Like the duration, the last position read is kept, so a failed query repeats it instead of
// reporting zero.
HRESULT MDCALL TMDFilterGraph::GetCurrentPosition(REFERENCE_TIME* current) {
  if (!current) return E_POINTER;
  gint64 p = -1;
  if (gst_element_query_position(FPipeline, GST_FORMAT_TIME, &p) && p >= 0) FLastPosNs = p;
  *current = FLastPosNs.load() / 100;
  return S_OK;
}

HRESULT TMDFilterGraph::Seek(double rate, bool setStart, int64_t startNs, bool setStop, int64_t stopNs,
                             bool keyFrame) {
  // Every seek flushes. Key-frame seeks snap to the nearest key unit; all others are accurate.
  GstSeekFlags flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | (keyFrame ? GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_NEAREST
                                                                    : GST_SEEK_FLAG_ACCURATE));
  if (!gst_element_seek(FPipeline, rate, GST_FORMAT_TIME, flags,
                        setStart ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE, setStart ? startNs : -1,
                        setStop ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE, setStop ? stopNs : -1))
    return E_FAIL;
  // A flushing seek makes the pipeline preroll again; wait (bounded) so that the position reads
  // back at once.
  gst_element_get_state(FPipeline, nullptr, nullptr, kSeekSettle);
  // The cached position takes the target at once and the end flag is cleared. A settle that timed
  // out still returns S_OK.
  if (setStart) {
    FLastPosNs = startNs;
    FAtEnd = false;
  }
  FStall.Moved();
  return S_OK;
}

// ---- a position that stands still -------------------------------------------------------------

int64_t TMDFilterGraph::StallPosition() {
  // Watched: a local file that plays, has not ended and has not failed; there a standing clock
  // can only be an output's. Media from a network have their own rules for data that stops
  // coming (buffering, reconnection).
  if (FState.load() != State_Running || FAtEnd.load() || FWatch.Errored() || !FWatch.Local()) return -1;
  // -1 means "do not watch". Example: with a duration of 180 s, a position of 179.2 s is within
  // the last second, so it also yields -1.
  const int64_t duration = FDurationNs.load();
  gint64 p = -1;
  if (duration <= 0 || !gst_element_query_position(FPipeline, GST_FORMAT_TIME, &p) || p < 0) return -1;
  // Close to the end the position may rest until the end-of-stream comes.
  if (p + GST_SECOND >= duration) return -1;
  return p;
}

// Re-seeks to the same position at the current rate, and the flush restarts the outputs; it does
// nothing unless running.
void TMDFilterGraph::RenewStalled(int64_t positionNs) {
  if (FState.load() != State_Running) return;
  Seek(FRate.load(), true, positionNs, false, 0);
}

// Only the first error per arm is reported, as MD_E_STALLED, and the pipeline is paused as for a
// playback error.
void TMDFilterGraph::FailStalled() {
  if (FState.load() != State_Running || !FWatch.FirstError()) return;
  QueueEvent(EC_ERRORABORT, MD_E_STALLED, 0);
  MDPauseAfterError(FPipeline);
}

HRESULT MDCALL TMDFilterGraph::SetPositions(REFERENCE_TIME* current, uint32_t currentFlags,
                                            REFERENCE_TIME* stop, uint32_t stopFlags) {
  return MDGuard([&]() -> HRESULT {
    // Only the positioning bits count; no positioning on either side is a no-op. A relative start
    // is added to the current position, a relative stop to the last stop set.
    uint32_t cb = currentFlags & AM_SEEKING_PositioningBitsMask;
    uint32_t sb = stopFlags & AM_SEEKING_PositioningBitsMask;
    if (cb == 0 && sb == 0) return S_OK;
    if ((cb && !current) || (sb && !stop)) return E_POINTER;
    REFERENCE_TIME dur = -1;
    if (MD_FAILED(GetDuration(&dur))) dur = -1;
    // Negative times become 0, and times past a known duration become the duration. Example: now
    // 10 s (100,000,000) plus -15 s (-150,000,000) clamps to 0. Values are multiplied by 100 to
    // get nanoseconds.
    auto clamp = [&](int64_t t) {
      if (t < 0) t = 0;
      if (dur >= 0 && t > dur) t = dur;
      return t;
    };
    int64_t start = 0, end = 0;
    if (cb) {
      REFERENCE_TIME now = 0;
      if (cb != AM_SEEKING_AbsolutePositioning) GetCurrentPosition(&now);
      start = clamp(cb == AM_SEEKING_AbsolutePositioning ? *current : now + *current);
    }
    if (sb) {
      REFERENCE_TIME base = sb == AM_SEEKING_AbsolutePositioning ? 0 : FStopNs.load() / 100;
      end = clamp(base + *stop);
      FStopNs = end * 100;
    }
    return Seek(FRate.load(), cb != 0, start * 100, sb != 0, end * 100,
                (currentFlags & AM_SEEKING_SeekToKeyFrame) != 0);
  });
}

HRESULT MDCALL TMDFilterGraph::SetRate(double rate) {
  // !(rate > 0.0) also rejects NaN. A rate change is a seek from the current position that keeps
  // any stop set (FStopNs >= 0). FRate changes only when that seek succeeds.
  if (!(rate > 0.0) || !std::isfinite(rate)) return E_INVALIDARG;
  return MDGuard([&]() -> HRESULT {
    REFERENCE_TIME now = 0;
    GetCurrentPosition(&now);
    int64_t stop = FStopNs.load();
    HRESULT hr = Seek(rate, true, now * 100, stop >= 0, stop);
    if (MD_SUCCEEDED(hr)) FRate = rate;
    return hr;
  });
}

HRESULT MDCALL TMDFilterGraph::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  *rate = FRate.load();
  return S_OK;
}

// ---- IBasicAudio ------------------------------------------------------------------------------

HRESULT MDCALL TMDFilterGraph::put_Volume(int32_t volume) {
  // Volume is in hundredths of a decibel, and linear = 10^(v/2000): -2000 gives 0.1, 0 gives 1.0,
  // and -10000 gives exact silence. It is applied to the "volume" element of every audio renderer;
  // if none has one, FVolume stays unchanged.
  if (volume < -10000 || volume > 0) return E_INVALIDARG;
  return MDGuard([&]() -> HRESULT {
    double linear = volume <= -10000 ? 0.0 : std::pow(10.0, volume / 2000.0);
    bool any = false;
    std::lock_guard<std::mutex> g(FLock);
    for (auto& f : FFilters) {
      TMDGstFilter* gf = TMDGstFilter::From(f.Get());
      if (gf->Role() != TMDFilterRole::AudioRenderer) continue;
      if (GstElement* v = gst_bin_get_by_name(GST_BIN(gf->Element()), "volume")) {
        g_object_set(v, "volume", linear, nullptr);
        gst_object_unref(v);
        any = true;
      }
    }
    if (!any) return E_NOTIMPL;
    FVolume = volume;
    return S_OK;
  });
}

HRESULT MDCALL TMDFilterGraph::get_Volume(int32_t* volume) {
  if (!volume) return E_POINTER;
  std::lock_guard<std::mutex> g(FLock);
  *volume = FVolume;
  return S_OK;
}

// ---- IVideoWindow / IBasicVideo ---------------------------------------------------------------

TMDVideoWindow* TMDFilterGraph::Video() {
  std::lock_guard<std::mutex> g(FLock);
  return FVideo.get();
}

HRESULT MDCALL TMDFilterGraph::put_WindowStyle(int32_t style) {
  // Each window method returns E_NOINTERFACE when the graph has no video window; the comma form
  // returns S_OK after the call.
  if (auto* v = Video()) return v->SetStyle(style), S_OK;
  return E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::put_AutoShow(int32_t autoShow) {
  if (auto* v = Video()) return v->SetAutoShow(autoShow != 0), S_OK;
  return E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::put_Visible(int32_t visible) {
  if (auto* v = Video()) return v->SetVisible(visible != 0), S_OK;
  return E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::get_Visible(int32_t* visible) {
  if (!visible) return E_POINTER;
  if (auto* v = Video()) return *visible = v->Visible() ? MD_TRUE : MD_FALSE, S_OK;
  return E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::put_Owner(OAHWND owner) {
  if (auto* v = Video()) return v->SetOwner(owner), S_OK;
  return E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::get_Owner(OAHWND* owner) {
  if (!owner) return E_POINTER;
  if (auto* v = Video()) return *owner = v->Owner(), S_OK;
  return E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::put_MessageDrain(OAHWND drain) {
  if (auto* v = Video()) return v->SetDrain(drain), S_OK;
  return E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::NotifyOwnerMessage(OAHWND, int32_t, LONG_PTR, LONG_PTR) {
  return Video() ? S_OK : E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::SetWindowPosition(int32_t left, int32_t top, int32_t width,
                                                 int32_t height) {
  // Negative sizes are refused before looking for a window.
  if (width < 0 || height < 0) return E_INVALIDARG;
  if (auto* v = Video()) return v->SetPosition(left, top, width, height), S_OK;
  return E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::GetWindowPosition(int32_t* left, int32_t* top, int32_t* width,
                                                 int32_t* height) {
  if (!left || !top || !width || !height) return E_POINTER;
  if (auto* v = Video()) {
    int l, t, w, h;
    v->GetPosition(&l, &t, &w, &h);
    *left = l, *top = t, *width = w, *height = h;
    return S_OK;
  }
  return E_NOINTERFACE;
}
HRESULT MDCALL TMDFilterGraph::get_VideoWidth(int32_t* width) {
  if (!width) return E_POINTER;
  int32_t w, h;
  {
    std::lock_guard<std::mutex> g(FLock);
    w = FVideoWidth;
    h = FVideoHeight;
  }
  *width = w > 0 ? FTracks->ShownWidth(w, h) : w;  // as the picture is to be shown
  return w > 0 ? S_OK : VFW_E_NOT_CONNECTED;
}
HRESULT MDCALL TMDFilterGraph::get_VideoHeight(int32_t* height) {
  if (!height) return E_POINTER;
  std::lock_guard<std::mutex> g(FLock);
  *height = FVideoHeight;
  return FVideoHeight > 0 ? S_OK : VFW_E_NOT_CONNECTED;
}

// The factories start the media layer first, and the unique_ptr deletes the object unless
// QueryInterface handed out a reference.
HRESULT MDCreateFilterGraph(const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!MDInitMedia()) return E_FAIL;
  return MDGuard([&]() -> HRESULT {
    std::unique_ptr<TMDFilterGraph> g(new TMDFilterGraph());
    HRESULT hr = g->QueryInterface(iid, obj);
    if (MD_SUCCEEDED(hr)) g.release();
    return hr;
  }, E_OUTOFMEMORY);
}

HRESULT MDCreateAudioRenderer(const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!MDInitMedia()) return E_FAIL;
  return MDGuard([&]() -> HRESULT {
    GstElement* bin = MDMakeAudioOutputBin();
    if (!bin) return E_FAIL;
    // The AudioRenderer role is what lets put_Volume find this filter's "volume" element.
    std::unique_ptr<TMDGstFilter> f(new TMDGstFilter(bin, TMDFilterRole::AudioRenderer));
    HRESULT hr = f->QueryInterface(iid, obj);
    if (MD_SUCCEEDED(hr)) f.release();
    return hr;
  }, E_OUTOFMEMORY);
}

HRESULT MDCreateMp3Decoder(const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!MDInitMedia()) return E_FAIL;
  return MDGuard([&]() -> HRESULT {
    // mpg123audiodec is preferred, with avdec_mp3 as the fallback. If the parser or both decoders
    // are missing, the floating elements that were made are sunk and freed.
    GstElement* parse = MDMakeElement("mpegaudioparse");
    GstElement* dec = MDMakeElement("mpg123audiodec");
    if (!dec) dec = MDMakeElement("avdec_mp3");
    if (!parse || !dec) {
      for (GstElement* e : {parse, dec})
        if (e) gst_object_unref(gst_object_ref_sink(e));
      return E_FAIL;
    }
    GstElement* bin = gst_bin_new(nullptr);
    // The bin takes over the floating references of both elements.
    gst_bin_add_many(GST_BIN(bin), parse, dec, nullptr);
    gst_element_link(parse, dec);
    return MDMakeBinFilter(bin, parse, dec, iid, obj);
  }, E_OUTOFMEMORY);
}

HRESULT MDMakeBinFilter(GstElement* bin, GstElement* first, GstElement* last, const GUID& iid,
                        void** obj) {
  // The ghost pads expose the inner pads as the pins "In" and "Out", so the lookup references can
  // be dropped right away. If QueryInterface fails, the unique_ptr deletes the filter and the bin
  // with it.
  GstPad* in = gst_element_get_static_pad(first, "sink");
  GstPad* out = gst_element_get_static_pad(last, "src");
  gst_element_add_pad(bin, gst_ghost_pad_new("In", in));
  gst_element_add_pad(bin, gst_ghost_pad_new("Out", out));
  gst_object_unref(in);
  gst_object_unref(out);
  std::unique_ptr<TMDGstFilter> f(new TMDGstFilter(bin));
  HRESULT hr = f->QueryInterface(iid, obj);
  if (MD_SUCCEEDED(hr)) f.release();
  return hr;
}
