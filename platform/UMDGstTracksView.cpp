// UMDGstTracksView.cpp - what the tracks do for the picture and for people: the picture's shape
// and zoom, frame stepping, screenshots, the media information, chapters, the COM face and the
// choice of hardware decoding. The wiring and the selection of tracks are in UMDGstTracks.cpp.
#include <glob.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "UMDGstGraph.h"
#include "UMDGstTracks.h"

namespace {

// Passed to gst_video_convert_sample in SaveScreenshot, so one screenshot can block the calling
// thread for up to five seconds.
constexpr gint64 kScreenshotTimeout = 5 * GST_SECOND;

// Copies UTF-16 text with truncation: at most capacity-1 units, then a terminating zero. With
// capacity 4, "hello" becomes "hel". A null buffer or zero capacity writes nothing.
void CopyText(const std::string& from, char16_t* to, size_t capacity) {
  if (!to || capacity == 0) return;
  const std::u16string w = MDToUtf16(from);
  const size_t n = std::min(w.size(), capacity - 1);
  std::copy_n(w.data(), n, to);
  to[n] = 0;
}

}  // namespace

// Values outside MDAR_AUTO..MDAR_235_1 are rejected here, and ShownWidth depends on that because
// it indexes its ratio table by FAspect. Setting the value already in force returns early, so the
// sink is not touched and no change event is posted.
HRESULT TMDGstTracks::SetAspect(int32_t aspect) {
  if (aspect < MDAR_AUTO || aspect > MDAR_235_1) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FAspect == aspect) return S_OK;
    FAspect = aspect;
  }
  // A sink that keeps the media's shape by itself must leave it to the window now.
  if (GstElement* sink = VideoSink()) {
    // Only sinks that have the property are switched. VideoSink hands back a reference, which is
    // dropped right after. This runs outside FLock, since FLock is never held across calls into
    // the elements.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "force-aspect-ratio"))
      g_object_set(sink, "force-aspect-ratio", aspect == MDAR_AUTO ? TRUE : FALSE, nullptr);
    gst_object_unref(sink);
  }
  // Posted even for media without tracks or chapters, because the shape of the picture changed.
  Announce(true);
  return S_OK;
}

HRESULT TMDGstTracks::GetAspect(int32_t* aspect) {
  if (!aspect) return E_POINTER;
  std::lock_guard<std::mutex> g(FLock);
  *aspect = FAspect;
  return S_OK;
}

// Under MDAR_AUTO, or with a height of zero or less, the frame's own width is kept. Otherwise the
// width follows from the height: with the 16:9 entry, height 480 gives 480*16/9 + 0.5 = 853.8,
// which truncates to 853. Entry 0 is never read, because AUTO returns earlier.
int32_t TMDGstTracks::ShownWidth(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> g(FLock);
  static const double kRatio[] = {0.0, 4.0 / 3.0, 16.0 / 9.0, 2.35};
  if (FAspect == MDAR_AUTO || height <= 0) return width;
  return static_cast<int32_t>(height * kRatio[FAspect] + 0.5);
}

// Any nonzero value counts as true, so 1 and 5 are the same setting and the second call does
// nothing. Only the flag and the event change here; the sink is left as it is.
HRESULT TMDGstTracks::SetZoomToFill(BOOL32 fill) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FZoom == (fill != 0)) return S_OK;
    FZoom = fill != 0;
  }
  Announce(true);
  return S_OK;
}

HRESULT TMDGstTracks::GetZoomToFill(BOOL32* fill) {
  if (!fill) return E_POINTER;
  std::lock_guard<std::mutex> g(FLock);
  *fill = FZoom ? MD_TRUE : MD_FALSE;
  return S_OK;
}

// Returns S_FALSE when there is no video output. A running graph is paused first, with up to five
// seconds for that pause to complete, because the step event is sent to a paused sink.
HRESULT TMDGstTracks::FrameStep() {
  GstElement* sink = VideoSink();
  if (!sink) return S_FALSE;
  FILTER_STATE st = State_Stopped;
  FGraph->GetState(0, &st);
  if (st == State_Running) {
    FGraph->Pause();
    // The result of the state wait is ignored. If the pause has not finished, the step is sent
    // anyway.
    gst_element_get_state(FPipeline, nullptr, nullptr, 5 * GST_SECOND);
  }
  // The picture steps; the sound stays where it is until playing goes on.
  const gboolean sent = gst_element_send_event(sink, gst_event_new_step(GST_FORMAT_BUFFERS, 1, 1.0, TRUE, FALSE));
  // The step is one buffer at rate 1.0 with flush set and intermediate not set, and it goes only
  // to the video sink.
  gst_object_unref(sink);
  // The sink shows the next frame as it prerolls again: wait (bounded) so that steps add up.
  gst_element_get_state(FPipeline, nullptr, nullptr, 2 * GST_SECOND);
  return sent ? S_OK : E_FAIL;
}

// The newest frame is referenced under FLock, then converted and written outside it, so the
// conversion (up to kScreenshotTimeout) never blocks the other calls. With no frame yet, the
// result is S_FALSE.
HRESULT TMDGstTracks::SaveScreenshot(const char16_t* path, int32_t* width, int32_t* height) {
  if (!path) return E_POINTER;
  GstSample* frame = nullptr;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FLastFrame) frame = gst_sample_ref(FLastFrame);
  }
  if (!frame) return S_FALSE;
  GstCaps* png = gst_caps_new_empty_simple("image/png");
  GError* err = nullptr;
  GstSample* out = gst_video_convert_sample(frame, png, kScreenshotTimeout, &err);
  gst_caps_unref(png);
  // Conversion errors are only freed. Success is judged by whether `out` exists.
  if (err) g_error_free(err);
  GstVideoInfo vi;
  // The size comes from the captured frame's caps, read before that frame is released. When the
  // caps cannot be read, width and height are reported as 0.
  const bool sized = gst_sample_get_caps(frame) && gst_video_info_from_caps(&vi, gst_sample_get_caps(frame));
  gst_sample_unref(frame);
  if (!out) return E_FAIL;
  HRESULT hr = E_FAIL;
  GstMapInfo map;
  GstBuffer* buf = gst_sample_get_buffer(out);
  if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    std::ofstream f(MDToUtf8(path), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(map.data), static_cast<std::streamsize>(map.size));
    f.close();
    // A failed open or write leaves the stream in a failed state, which selects the error code.
    hr = f ? S_OK : static_cast<HRESULT>(0x80070005u);  // cannot write there
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(out);
  // The width and height outputs are written only when the file was written, and each is optional.
  if (MD_SUCCEEDED(hr)) {
    if (width) *width = sized ? GST_VIDEO_INFO_WIDTH(&vi) : 0;
    if (height) *height = sized ? GST_VIDEO_INFO_HEIGHT(&vi) : 0;
  }
  return hr;
}


namespace {
// Counts a factory as hardware when its name starts with "va" (which covers the vaapi names too)
// or contains "v4l2" anywhere.
bool HardwareName(const char* factory) {
  return factory && (std::strncmp(factory, "va", 2) == 0 || std::strncmp(factory, "vaapi", 5) == 0 ||
                     std::strstr(factory, "v4l2") != nullptr);
}
}  // namespace

// Lists each decoder element once, even when several instances of it exist, and sorts the list.
// The list is built before FLock is taken, because walking the pipeline does not need it.
HRESULT TMDGstTracks::GetMediaInfo(char16_t* text, int32_t capacity) {
  if (!text || capacity <= 0) return E_POINTER;
  std::string s;
  std::vector<std::string> decoders;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(FPipeline));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    GstElement* e = GST_ELEMENT(g_value_get_object(&v));
    GstElementFactory* f = gst_element_get_factory(e);
    const char* klass = f ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS) : nullptr;
    // Decoders are recognised by "Decoder" in the factory's klass metadata. Elements without a
    // factory are skipped.
    if (klass && std::strstr(klass, "Decoder")) {
      const char* name = GST_OBJECT_NAME(f);
      std::string line = std::string(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME)) + " (" +
                         name + (HardwareName(name) ? ", hardware" : ", software") + ")";
      if (std::find(decoders.begin(), decoders.end(), line) == decoders.end()) decoders.push_back(line);
    }
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  std::sort(decoders.begin(), decoders.end());
  {
    std::lock_guard<std::mutex> g(FLock);
    const size_t slash = FMediaPath.rfind('/');
    // Only the part after the last '/' is shown. A path with no slash is shown whole.
    s += "File: " + (slash == std::string::npos ? FMediaPath : FMediaPath.substr(slash + 1)) + "\n";
    s += "Container: " + (FContainer.empty() ? std::string("unknown") : FContainer) + "\n";
    // Indexed by the kind value itself, so the table's order follows the kind constants. The loop
    // below prints video first.
    static const char* const kKind[] = {"Audio", "Video", "Subtitles"};
    for (int32_t kind : {MDTK_VIDEO, MDTK_AUDIO, MDTK_SUBTITLE}) {
      int n = 0;
      for (int i : OfKind_unlocked(kind)) {
        const TTrack& t = FTracks[static_cast<size_t>(i)];
        // Numbering restarts at 1 for each kind, in FTracks order. A bitrate of 128000 prints as
        // "128 kbit/s".
        s += std::string(kKind[kind]) + " " + std::to_string(++n) + ": " + (t.Codec.empty() ? "unknown codec" : t.Codec);
        if (!t.Language.empty()) s += ", " + t.Language;
        if (!t.Title.empty()) s += ", \"" + t.Title + "\"";
        if (t.Bitrate) s += ", " + std::to_string(t.Bitrate / 1000) + " kbit/s";
        if (i == FSelected[kind]) s += " (playing)";
        s += "\n";
      }
    }
  }
  // This line also applies the decoder ranking, if no earlier call has done so.
  s += std::string("Video decoding: ") + (MDApplyHardwareDecoding() ? "graphics device (VA-API)" : "software") + "\n";
  for (const std::string& d : decoders) s += "Decoder: " + d + "\n";
  const std::u16string w = MDToUtf16(s);
  CopyText(s, text, static_cast<size_t>(capacity));
  // Returns S_FALSE when the text was cut. Text of 100 units needs a capacity of at least 101 to
  // leave room for the terminator.
  return w.size() < static_cast<size_t>(capacity) ? S_OK : S_FALSE;
}

// ---- chapters ----------------------------------------------------------------------------------

void TMDGstTracks::OnBusMessage(GstMessage* msg) {
  // Handles only table-of-contents messages; everything else returns at once.
  if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_TOC) return;
  GstToc* toc = nullptr;
  gboolean updated = FALSE;
  gst_message_parse_toc(msg, &toc, &updated);
  if (!toc) return;
  std::vector<TChapter> list;
  std::vector<GstTocEntry*> stack;
  // Walks the whole entry tree depth first with an explicit stack, so chapters nested under
  // editions or other chapters are found too. Entries without a start time, or with a negative
  // one, are dropped.
  for (GList* l = gst_toc_get_entries(toc); l; l = l->next) stack.push_back(static_cast<GstTocEntry*>(l->data));
  while (!stack.empty()) {
    GstTocEntry* e = stack.back();
    stack.pop_back();
    for (GList* l = gst_toc_entry_get_sub_entries(e); l; l = l->next) stack.push_back(static_cast<GstTocEntry*>(l->data));
    if (gst_toc_entry_get_entry_type(e) != GST_TOC_ENTRY_TYPE_CHAPTER) continue;
    gint64 start = -1, stop = -1;
    if (!gst_toc_entry_get_start_stop_times(e, &start, &stop) || start < 0) continue;
    std::string title;
    if (const GstTagList* tags = gst_toc_entry_get_tags(e)) {
      gchar* t = nullptr;
      if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &t) && t) title = t;
      g_free(t);
    }
    list.push_back({static_cast<double>(start) / GST_SECOND, title});
  }
  gst_toc_unref(toc);
  // Sorting by start gives GetCurrentChapter and the indexes a stable order, whatever order the
  // tree was walked in.
  std::sort(list.begin(), list.end(), [](const TChapter& a, const TChapter& b) { return a.Start < b.Start; });
  bool changed;
  {
    std::lock_guard<std::mutex> g(FLock);
    // A message with the same starts and titles changes nothing. The event is posted only once the
    // streams are exposed, so chapters that arrive during preroll do not announce early.
    changed = list.size() != FChapters.size() ||
              !std::equal(list.begin(), list.end(), FChapters.begin(),
                          [](const TChapter& a, const TChapter& b) { return a.Start == b.Start && a.Title == b.Title; });
    if (changed) FChapters = std::move(list);
    changed = changed && FExposed;
  }
  if (changed) Announce(true);
}

HRESULT TMDGstTracks::GetChapterCount(int32_t* count) {
  if (!count) return E_POINTER;
  std::lock_guard<std::mutex> g(FLock);
  *count = static_cast<int32_t>(FChapters.size());
  return S_OK;
}

HRESULT TMDGstTracks::GetChapter(int32_t index, double* start, char16_t* title, int32_t capacity) {
  if (!start) return E_POINTER;
  std::lock_guard<std::mutex> g(FLock);
  if (index < 0 || index >= static_cast<int32_t>(FChapters.size())) return E_INVALIDARG;
  *start = FChapters[static_cast<size_t>(index)].Start;
  if (title && capacity > 0) CopyText(FChapters[static_cast<size_t>(index)].Title, title, static_cast<size_t>(capacity));
  return S_OK;
}

HRESULT TMDGstTracks::GetCurrentChapter(int32_t* index) {
  if (!index) return E_POINTER;
  *index = -1;
  // The position is converted to seconds with 1 ms added, so a position that lands just short of a
  // chapter's start after rounding still counts as that chapter. The result is the last chapter
  // starting at or before that point, or -1 before the first one.
  REFERENCE_TIME now = 0;
  FGraph->GetCurrentPosition(&now);
  const double at = static_cast<double>(now) / MD_UNITS_PER_SECOND + 0.001;
  std::lock_guard<std::mutex> g(FLock);
  for (size_t i = 0; i < FChapters.size(); ++i)
    if (FChapters[i].Start <= at) *index = static_cast<int32_t>(i);
  return S_OK;
}

// The start is copied under FLock and the seek is made after the lock is released, because FLock
// is never held across a seek. A start of 61.5 s becomes 61.5 * MD_UNITS_PER_SECOND units.
HRESULT TMDGstTracks::GoToChapter(int32_t index) {
  double start;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (index < 0 || index >= static_cast<int32_t>(FChapters.size())) return E_INVALIDARG;
    start = FChapters[static_cast<size_t>(index)].Start;
  }
  REFERENCE_TIME t = static_cast<REFERENCE_TIME>(start * MD_UNITS_PER_SECOND);
  return FGraph->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

// ---------------------------------------------------------------------------------------------
// The COM face
// ---------------------------------------------------------------------------------------------

namespace {
// FGraph holds the graph, and the graph owns the tracks, so FTracks stays valid for as long as the
// port lives.
class TMDTracksPort final : public TMDComImpl<TMDComObject, IMDTracks, IMDChapters> {
 public:
  TMDTracksPort(IUnknown* graph, TMDGstTracks* tracks) : FGraph(graph), FTracks(tracks) {}
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDTracks) return MDHandOut<IMDTracks>(this, obj);
      if (iid == IID_IMDChapters) return MDHandOut<IMDChapters>(this, obj);
      // IMDMessageSink is answered with the IMDTracks face. HandleMessage ignores every message
      // and returns S_OK.
      if (iid == IID_IMDMessageSink) return MDHandOut<IMDTracks>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL HandleMessage(const TMDMessage*) override { return S_OK; }
  HRESULT MDCALL GetTrackCount(int32_t k, int32_t* c) override { return G([&] { return FTracks->GetTrackCount(k, c); }); }
  HRESULT MDCALL GetTrackInfo(int32_t k, int32_t i, TMDTrackInfo* t) override { return G([&] { return FTracks->GetTrackInfo(k, i, t); }); }
  HRESULT MDCALL GetSelectedTrack(int32_t k, int32_t* i) override { return G([&] { return FTracks->GetSelectedTrack(k, i); }); }
  HRESULT MDCALL SelectTrack(int32_t k, int32_t i) override { return G([&] { return FTracks->SelectTrack(k, i); }); }
  HRESULT MDCALL AddSubtitleFile(const char16_t* p) override { return G([&] { return FTracks->AddSubtitleFile(p); }); }
  HRESULT MDCALL SetSubtitleDelay(int32_t ms) override { return G([&] { return FTracks->SetSubtitleDelay(ms); }); }
  HRESULT MDCALL GetSubtitleDelay(int32_t* ms) override { return G([&] { return FTracks->GetSubtitleDelay(ms); }); }
  HRESULT MDCALL SetAspect(int32_t a) override { return G([&] { return FTracks->SetAspect(a); }); }
  HRESULT MDCALL GetAspect(int32_t* a) override { return G([&] { return FTracks->GetAspect(a); }); }
  HRESULT MDCALL SetZoomToFill(BOOL32 f) override { return G([&] { return FTracks->SetZoomToFill(f); }); }
  HRESULT MDCALL GetZoomToFill(BOOL32* f) override { return G([&] { return FTracks->GetZoomToFill(f); }); }
  HRESULT MDCALL FrameStep() override { return G([&] { return FTracks->FrameStep(); }); }
  HRESULT MDCALL SaveScreenshot(const char16_t* p, int32_t* w, int32_t* h) override { return G([&] { return FTracks->SaveScreenshot(p, w, h); }); }
  HRESULT MDCALL GetMediaInfo(char16_t* t, int32_t c) override { return G([&] { return FTracks->GetMediaInfo(t, c); }); }
  HRESULT MDCALL SetPreferredLanguages(const char16_t* l) override { return G([&] { return FTracks->SetPreferredLanguages(l); }); }
  HRESULT MDCALL GetChapterCount(int32_t* c) override { return G([&] { return FTracks->GetChapterCount(c); }); }
  HRESULT MDCALL GetChapter(int32_t i, double* s, char16_t* t, int32_t c) override { return G([&] { return FTracks->GetChapter(i, s, t, c); }); }
  HRESULT MDCALL GetCurrentChapter(int32_t* i) override { return G([&] { return FTracks->GetCurrentChapter(i); }); }
  HRESULT MDCALL GoToChapter(int32_t i) override { return G([&] { return FTracks->GoToChapter(i); }); }

 private:
  // Every interface call is passed through MDGuard.
  template <class F>
  static HRESULT G(F&& f) { return MDGuard(std::forward<F>(f)); }
  TComPtr<IUnknown> FGraph;  // keeps the tracks alive
  TMDGstTracks* FTracks;
};
}  // namespace

HRESULT MDMakeTracksPort(IUnknown* graph, TMDGstTracks* tracks, const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  // Other identities are refused before anything is allocated.
  if (iid != IID_IMDTracks && iid != IID_IMDChapters) return E_NOINTERFACE;
  auto port = std::make_unique<TMDTracksPort>(graph, tracks);
  const HRESULT hr = port->QueryInterface(iid, obj);
  // If QueryInterface fails, the unique_ptr deletes the port. On success the handed-out interface
  // carries the object from then on.
  if (MD_SUCCEEDED(hr)) port.release();
  return hr;
}

// ---- hardware decoding ---------------------------------------------------------------------

bool MDChooseHardwareDecoding(bool renderNodePresent, bool vaDecodersInstalled) {
  // Both a render node and at least one VA decoder are needed; either one alone means software
  // decoding.
  return renderNodePresent && vaDecodersInstalled;
}

bool MDApplyHardwareDecoding() {
  static std::once_flag once;
  static bool chosen = false;
  // The device probe and the rank change run once per process. Later calls, including the one made
  // by GetMediaInfo, return the first result.
  std::call_once(once, [] {
    glob_t g{};
    const bool node = glob("/dev/dri/renderD*", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    static const char* const kVa[] = {"vah264dec", "vah265dec", "vavp8dec", "vavp9dec", "vaav1dec", "vampeg2dec",
                                      "vaapih264dec", "vaapih265dec", "vaapivp8dec", "vaapivp9dec", "vaapiav1dec",
                                      "vaapimpeg2dec"};
    std::vector<GstElementFactory*> found;
    for (const char* name : kVa)
      if (GstElementFactory* f = gst_element_factory_find(name)) found.push_back(f);
    chosen = MDChooseHardwareDecoding(node, !found.empty());
    for (GstElementFactory* f : found) {
      // PRIMARY+1 ranks the found VA factories above primary-ranked decoders. NONE takes them out
      // of automatic selection, so they are never tried. Each factory reference from
      // gst_element_factory_find is dropped after use.
      gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(f), chosen ? GST_RANK_PRIMARY + 1 : GST_RANK_NONE);
      gst_object_unref(f);
    }
  });
  return chosen;
}
