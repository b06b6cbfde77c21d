// UMDGstGraphRender.cpp - building a filter graph: filters added and connected, and a file
// rendered into decoders and output chains (IGraphBuilder).
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "UMDGstFilter.h"
#include "UMDGstGraph.h"
#include "UMDGstTracks.h"
#include "UMDPlatform.h"
#include "UMDVideoWindow.h"

namespace {
// How long RenderFile waits for the chain to preroll.
constexpr int kPrerollTimeoutMs = 20000;
}  // namespace

// ---- IGraphBuilder ----------------------------------------------------------------------------

HRESULT TMDFilterGraph::AddFilterElement(TMDGstFilter* f, const std::u16string& name) {
  // A filter belongs to at most one graph. gst_bin_add hands the element to the pipeline, and its
  // name and graph are set only once that has worked, so a failed add leaves the filter free to
  // join again.
  if (f->Graph()) return E_FAIL;  // already in a graph
  if (!gst_bin_add(GST_BIN(FPipeline), f->Element())) return E_FAIL;
  f->SetName(name);
  f->SetGraph(this);
  {
    std::lock_guard<std::mutex> g(FLock);
    // The list keeps its own reference, so the callers' temporary `hold` pointers may drop theirs
    // once this returns.
    FFilters.push_back(TComPtr<IBaseFilter>(static_cast<IBaseFilter*>(f)));
  }
  // A filter added after the pipeline has left NULL, or while a change is pending (a decoded pad
  // linked during preroll), is brought up to the pipeline's state. One added while building stays
  // in NULL and follows the pipeline's next state change.
  if (GST_STATE(FPipeline) != GST_STATE_NULL || GST_STATE_PENDING(FPipeline) != GST_STATE_VOID_PENDING)
    gst_element_sync_state_with_parent(f->Element());
  // Joined comes last, after name, graph and state are all in place.
  f->Joined();
  return S_OK;
}

HRESULT MDCALL TMDFilterGraph::AddFilter(IBaseFilter* filter, const char16_t* name) {
  if (!filter) return E_POINTER;
  return MDGuard([&]() -> HRESULT {
    TMDGstFilter* f = TMDGstFilter::From(filter);
    if (!f) return E_INVALIDARG;  // only filters of this media layer can join
    return AddFilterElement(f, name ? std::u16string(name) : std::u16string());
  });
}

HRESULT MDCALL TMDFilterGraph::FindFilterByName(const char16_t* name, IBaseFilter** filter) {
  if (!name || !filter) return E_POINTER;
  *filter = nullptr;
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<std::mutex> g(FLock);
    for (auto& f : FFilters)
      if (TMDGstFilter::From(f.Get())->Name() == name) {
        f->AddRef();
        *filter = f.Get();
        return S_OK;
      }
    return VFW_E_NOT_FOUND;
  });
}

namespace {
// Lives as long as the pad-added handler; FreeDeferred, the closure's destroy notify, drops the
// pad reference and the struct when the handler goes away.
struct TDeferredLink {
  GstPad* Target;  // one reference
};
void DeferredPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* d = static_cast<TDeferredLink*>(data);
  // Only the first source pad that appears is linked; once the target is linked, later pads are
  // ignored.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || gst_pad_is_linked(d->Target)) return;
  gst_pad_link(pad, d->Target);
}
void FreeDeferred(gpointer data, GClosure*) {
  auto* d = static_cast<TDeferredLink*>(data);
  gst_object_unref(d->Target);
  delete d;
}
}  // namespace

HRESULT MDCALL TMDFilterGraph::Connect(IPin* out, IPin* in) {
  if (!out || !in) return E_POINTER;
  return MDGuard([&]() -> HRESULT {
    TMDGstPin* po = TMDGstPin::From(out);
    TMDGstPin* pi = TMDGstPin::From(in);
    if (!po || !pi) return E_INVALIDARG;
    if (GST_PAD_DIRECTION(po->Pad()) != GST_PAD_SRC || GST_PAD_DIRECTION(pi->Pad()) != GST_PAD_SINK)
      return E_INVALIDARG;
    if (!po->Filter() || po->Filter()->Graph() != this || !pi->Filter() ||
        pi->Filter()->Graph() != this)
      return VFW_E_NOT_IN_GRAPH;
    if (gst_pad_is_linked(po->Pad()) || gst_pad_is_linked(pi->Pad())) return VFW_E_ALREADY_CONNECTED;

    // Data of unknown type (a file's bytes) goes to a pin that wants a format through a decoder
    // that finds out what it is; otherwise the pins are linked directly if their formats meet.
    GstCaps* caps = gst_pad_query_caps(po->Pad(), nullptr);
    GstCaps* wanted = gst_pad_query_caps(pi->Pad(), nullptr);
    // A source whose output caps are ANY would link directly to a typed sink and pass undecoded
    // bytes, so that case skips the direct link and always goes through a decoder.
    bool unknownToTyped = caps && gst_caps_is_any(caps) && wanted && !gst_caps_is_any(wanted);
    std::string kind;
    // The media type of the output's first structure, such as "audio/x-raw", chooses the converter
    // below when the direct link fails.
    if (caps && !gst_caps_is_any(caps) && !gst_caps_is_empty(caps))
      kind = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    if (caps) gst_caps_unref(caps);
    if (wanted) gst_caps_unref(wanted);
    if (!unknownToTyped && gst_pad_link(po->Pad(), pi->Pad()) == GST_PAD_LINK_OK) return S_OK;

    // The formats differ: put converters (raw media) or a decoder (anything else) between.
    const char* desc = nullptr;
    if (kind == "audio/x-raw")
      desc = "audioconvert ! audioresample";
    else if (kind == "video/x-raw")
      desc = "videoconvert ! videoscale";
    GstElement* mid;
    if (desc) {
      GError* err = nullptr;
      // With TRUE the parsed bin gets ghost pads for its unlinked ends, which are the "sink" and
      // "src" pads linked below.
      mid = gst_parse_bin_from_description(desc, TRUE, &err);
      if (err) g_error_free(err);
    } else {
      mid = MDMakeElement("decodebin");
    }
    if (!mid) return VFW_E_CANNOT_CONNECT;
    auto* f = new TMDGstFilter(mid);
    // The filter's own reference is held here until the graph's list takes one; if
    // AddFilterElement fails, it is released on return.
    TComPtr<IBaseFilter> hold(static_cast<IBaseFilter*>(f));
    HRESULT hr = AddFilterElement(f, desc ? u"Converter" : u"Decoder");
    if (MD_FAILED(hr)) return VFW_E_CANNOT_CONNECT;
    GstPad* midSink = gst_element_get_static_pad(mid, "sink");
    // A decodebin's sink pad exists at once, but its source pads appear only after type finding,
    // hence the deferred link instead of a static "src" pad.
    bool ok = midSink && gst_pad_link(po->Pad(), midSink) == GST_PAD_LINK_OK;
    if (midSink) gst_object_unref(midSink);
    if (ok && desc) {
      GstPad* midSrc = gst_element_get_static_pad(mid, "src");
      ok = midSrc && gst_pad_link(midSrc, pi->Pad()) == GST_PAD_LINK_OK;
      if (midSrc) gst_object_unref(midSrc);
    } else if (ok) {
      g_signal_connect_data(mid, "pad-added", G_CALLBACK(DeferredPadAdded),
                            new TDeferredLink{GST_PAD(gst_object_ref(pi->Pad()))}, FreeDeferred,
                            GConnectFlags(0));
    }
    return ok ? S_OK : VFW_E_CANNOT_CONNECT;
  });
}

// The static pad-added handler of RenderFile's uridecodebin; `self` is the graph.
void TMDFilterGraph::PadAdded(GstElement*, GstPad* pad, gpointer self) {
  static_cast<TMDFilterGraph*>(self)->OnDecodedPad(pad);
}

void TMDFilterGraph::OnDecodedPad(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A pad may come before its caps are negotiated, so its possible caps stand in; with neither,
  // `kind` stays empty and the pad goes to a fake sink.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  std::string kind;
  if (caps && gst_caps_get_size(caps) > 0)
    kind = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  if (caps) gst_caps_unref(caps);

  // The track chooser may keep the pad and link it later through LinkDecodedPad, once every stream
  // is known.
  if (FTracks && FTracks->Hold(pad, kind)) return;  // linked when all streams are known
  LinkDecodedPad(pad, kind);
}

void TMDFilterGraph::LinkDecodedPad(GstPad* pad, const std::string& kind) {
  // rfind from position 0 is a prefix test: "audio/x-raw" counts as audio.
  bool audio = kind.rfind("audio/", 0) == 0, video = kind.rfind("video/", 0) == 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    // During teardown no new chain is built.
    if (FClosing) return;
    // Only the first audio pad and the first video pad get real outputs. With two audio tracks,
    // the second one falls through to the fakesink branch below.
    if (audio && FAudioLinked) audio = false;
    if (video && FVideoLinked) video = false;
    if (audio) FAudioLinked = true;
    if (video) FVideoLinked = true;
    // The video window is created once, under FLock; its callback queues EC_USERABORT.
    if (video && !FVideo) FVideo = std::make_unique<TMDVideoWindow>([this] { QueueEvent(EC_USERABORT, 0, 0); });
  }
  GstElement* bin = nullptr;
  TMDFilterRole role = TMDFilterRole::Plain;
  const char16_t* name = u"Null Renderer";
  if (audio) {
    bin = MDMakeAudioOutputBin();
    role = TMDFilterRole::AudioRenderer;
    name = u"Default DirectSound Device";
  } else if (video) {
    bin = MDMakeVideoOutputBin();
    if (bin && FTracks) FTracks->DecorateVideoBin(bin);
    role = TMDFilterRole::VideoRenderer;
    name = u"Video Renderer";
  } else {
    // A further stream (a second audio track, subtitles): consumed in step with the clock so
    // that an unlinked pad does not stop the whole graph.
    bin = MDMakeElement("fakesink");
    // sync keeps it to the clock; async FALSE means it never holds up the pipeline's preroll
    // waiting for a buffer.
    if (bin) g_object_set(bin, "sync", TRUE, "async", FALSE, nullptr);
  }
  if (!bin) return;
  auto* f = new TMDGstFilter(bin, role);
  TComPtr<IBaseFilter> hold(static_cast<IBaseFilter*>(f));
  if (MD_FAILED(AddFilterElement(f, name))) return;
  GstPad* sink = nullptr;
  // The bin's first sink pad: the "Audio Input" or "Video Input" ghost pad, or the fakesink's own
  // pad.
  GstIterator* it = gst_element_iterate_sink_pads(bin);
  GValue v = G_VALUE_INIT;
  if (gst_iterator_next(it, &v) == GST_ITERATOR_OK) sink = GST_PAD(gst_object_ref(g_value_get_object(&v)));
  g_value_unset(&v);
  gst_iterator_free(it);
  if (sink) {
    bool linked = gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
    gst_object_unref(sink);
    // FVideoLinked was claimed before building the chain; FHasVideo is set only when the video
    // link really succeeded.
    if (linked && video) {
      std::lock_guard<std::mutex> g(FLock);
      FHasVideo = true;
    }
  }
}

// A parser of a stream without a seek table (MPEG audio, for one) knows the duration only
// after it has seen many frames; while prerolled it can already convert the file's size into
// time from the frames it has parsed.
int64_t TMDFilterGraph::EstimateDuration(GstElement* decodeBin) {
  // The source's size in bytes is taken from uridecodebin's source element; without a known
  // positive size there is nothing to convert.
  GstElement* source = nullptr;
  g_object_get(decodeBin, "source", &source, nullptr);
  if (!source) return -1;
  gint64 bytes = -1;
  bool sized = gst_element_query_duration(source, GST_FORMAT_BYTES, &bytes) && bytes > 0;
  gst_object_unref(source);
  if (!sized) return -1;
  int64_t result = -1;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(decodeBin));
  GValue v = G_VALUE_INIT;
  // The first element whose class contains "Parser" and can convert bytes to time gives the
  // answer. For example, 5,000,000 bytes of 128 kbit/s MPEG audio gives about 312.5 seconds.
  while (result < 0 && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    GstElement* e = GST_ELEMENT(g_value_get_object(&v));
    GstElementFactory* f = gst_element_get_factory(e);
    const char* klass = f ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (klass && std::strstr(klass, "Parser")) {
      if (GstPad* src = gst_element_get_static_pad(e, "src")) {
        gint64 t = -1;
        if (gst_pad_query_convert(src, GST_FORMAT_BYTES, bytes, GST_FORMAT_TIME, &t) && t > 0) result = t;
        gst_object_unref(src);
      }
    }
    // Resetting releases the element held by the value before the next step.
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  return result;
}

HRESULT MDCALL TMDFilterGraph::RenderFile(const char16_t* file, const char16_t* playList) {
  if (!file) return E_POINTER;
  return MDGuard([&]() -> HRESULT {
    {
      // The flag is set before any work, so even a failed RenderFile cannot be retried on the same
      // graph.
      std::lock_guard<std::mutex> g(FLock);
      if (FRendered) return E_UNEXPECTED;  // one file per graph
      FRendered = true;
    }
    std::string name = MDToUtf8(file);
    if (name.empty()) return VFW_E_NOT_FOUND;
    std::string uri;
    if (gst_uri_is_valid(name.c_str())) {
      uri = name;
    } else {
      GError* err = nullptr;
      gchar* u = gst_filename_to_uri(name.c_str(), &err);
      if (err) g_error_free(err);
      if (!u) return VFW_E_NOT_FOUND;
      uri = u;
      g_free(u);
    }
    FWatch.Watch(uri);
    GstElement* dec = MDMakeElement("uridecodebin");
    if (!dec) return VFW_E_CANNOT_RENDER;
    g_object_set(dec, "uri", uri.c_str(), nullptr);
    auto* f = new TMDGstFilter(dec);
    TComPtr<IBaseFilter> hold(static_cast<IBaseFilter*>(f));
    // pad-added is connected before the element joins the pipeline, so no decoded pad is missed.
    g_signal_connect(dec, "pad-added", G_CALLBACK(&TMDFilterGraph::PadAdded), this);
    if (FTracks) FTracks->Prepare(dec, name);
    HRESULT hr = AddFilterElement(f, std::u16string(file));
    if (MD_FAILED(hr)) return hr;

    {
      // Reset before the state change, because the bus messages it triggers are handled
      // synchronously and may set these flags during gst_element_set_state itself.
      std::lock_guard<std::mutex> g(FStateLock);
      FPrerolling = true;
      FAsyncDone = false;
      FPrerollResult = S_OK;
    }
    GstStateChangeReturn ret = gst_element_set_state(FPipeline, GST_STATE_PAUSED);
    {
      std::unique_lock<std::mutex> g(FStateLock);
      // An error result posted on the bus is kept ahead of the generic one; a SUCCESS or
      // NO_PREROLL return skips the wait.
      if (ret == GST_STATE_CHANGE_FAILURE) {
        if (FPrerollResult == S_OK) FPrerollResult = VFW_E_CANNOT_RENDER;
      } else if (ret == GST_STATE_CHANGE_ASYNC) {
        // The wait ends on async-done or on a failure result from the bus, and gives up after
        // kPrerollTimeoutMs (20 s).
        if (!FStateCv.wait_for(g, std::chrono::milliseconds(kPrerollTimeoutMs),
                               [&] { return FAsyncDone || FPrerollResult != S_OK; }))
          FPrerollResult = VFW_E_TIMEOUT;
      }
      FPrerolling = false;
      hr = FPrerollResult;
    }
    if (MD_SUCCEEDED(hr)) {
      std::lock_guard<std::mutex> g(FLock);
      // A preroll that ended with nothing but fake sinks has rendered nothing useful.
      if (!FAudioLinked && !FVideoLinked) hr = VFW_E_CANNOT_RENDER;
    }
    if (MD_FAILED(hr)) {
      // On any failure the pipeline goes back to NULL and the error is returned.
      gst_element_set_state(FPipeline, GST_STATE_NULL);
      return hr;
    }
    gint64 dur = -1;
    // A container-given duration is preferred; otherwise the parser's estimate is used, and -1
    // means unknown.
    if (gst_element_query_duration(FPipeline, GST_FORMAT_TIME, &dur) && dur >= 0)
      FDurationNs = dur;
    else
      FDurationNs = EstimateDuration(dec);
    FLastPosNs = 0;
    if (FTracks) FTracks->Prerolled();
    // The picture size, from what the video sink was given.
    if (HasVideo()) {
      int w = 0, h = 0;
      TComPtr<IBaseFilter> vr;
      {
        std::lock_guard<std::mutex> g(FLock);
        // Only one video renderer can exist, because FVideoLinked admits a single video chain.
        for (auto& x : FFilters)
          if (TMDGstFilter::From(x.Get())->Role() == TMDFilterRole::VideoRenderer) vr = x;
      }
      if (vr) {
        // "Video Input" is the ghost pad that MDMakeVideoOutputBin gives its bin.
        GstPad* p = gst_element_get_static_pad(TMDGstFilter::From(vr.Get())->Element(), "Video Input");
        if (p) {
          if (GstCaps* c = gst_pad_get_current_caps(p)) {
            GstVideoInfo info;
            if (gst_video_info_from_caps(&info, c)) {
              w = GST_VIDEO_INFO_WIDTH(&info);
              h = GST_VIDEO_INFO_HEIGHT(&info);
              int parn = GST_VIDEO_INFO_PAR_N(&info), pard = GST_VIDEO_INFO_PAR_D(&info);
              // The width is stretched by the pixel aspect ratio: 720x576 with PAR 16:15 gives
              // 768x576.
              if (parn > 0 && pard > 0 && parn != pard) w = static_cast<int>(int64_t(w) * parn / pard);
            }
            gst_caps_unref(c);
          }
          gst_object_unref(p);
        }
      }
      // Without negotiated caps the size stays 0x0; it is stored and passed to the window under
      // FLock.
      std::lock_guard<std::mutex> g(FLock);
      FVideoWidth = w;
      FVideoHeight = h;
      if (FVideo) FVideo->SetVideoSize(w, h);
    }
    return S_OK;
  });
}
