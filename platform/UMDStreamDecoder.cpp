// UMDStreamDecoder.cpp - the decoder of a stream whose audio is not MPEG: a filter with a fixed
// input pin "In" and output pin "Out" around GStreamer's decoding bin, which finds out by type
// finding what the bytes are (AAC, Ogg Vorbis or Opus, FLAC) and decodes them to raw audio.
//
// Threads: the decoding bin announces its output on a streaming thread; the link to the fixed
// output is made there. A chained Ogg stream (a reconnect starts a new chain) brings a new
// output, which replaces the old one.
#include <gst/gst.h>


#include "UMDGstFilter.h"
#include "UMDPlatform.h"

namespace {

void DecodedPad(GstElement*, GstPad* pad, gpointer data) {
  auto* convert = static_cast<GstElement*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const bool audio = caps && gst_caps_get_size(caps) > 0 &&
                     g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
  if (caps) gst_caps_unref(caps);
  if (!audio) return;
  GstPad* sink = gst_element_get_static_pad(convert, "sink");
  if (GstPad* old = gst_pad_get_peer(sink)) {
    gst_pad_unlink(old, sink);
    gst_object_unref(old);
  }
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

}  // namespace

HRESULT MDCreateContentDecoder(const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!MDInitMedia()) return E_FAIL;
  return MDGuard([&]() -> HRESULT {
    GstElement* decode = MDMakeElement("decodebin");
    GstElement* convert = MDMakeElement("audioconvert");
    GstElement* resample = MDMakeElement("audioresample");
    if (!decode || !convert || !resample) {
      for (GstElement* e : {decode, convert, resample})
        if (e) gst_object_unref(gst_object_ref_sink(e));
      return E_FAIL;
    }
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(bin), decode, convert, resample, nullptr);
    gst_element_link(convert, resample);
    g_signal_connect(decode, "pad-added", G_CALLBACK(DecodedPad), convert);
    return MDMakeBinFilter(bin, decode, resample, iid, obj);
  }, E_OUTOFMEMORY);
}
