// UMDGstTracks.cpp - track selection, subtitles, picture shape, stepping, screenshots and
// chapters of a rendered file.
#include "UMDGstTracks.h"

#include <dirent.h>
#include <gst/pbutils/pbutils.h>
#include <gst/tag/tag.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "UMDGstGraph.h"
#include "UMDTrackChoice.h"

namespace {

// In bytes; FileEncoding reads one byte more than this to tell an oversized file apart.
constexpr size_t kMaxSubtitleFile = 16u << 20;  // larger "subtitle files" are not read
// Upper bound Prerolled waits on FTagCv for untagged tracks before choosing by language.
constexpr int kTagWaitMs = 1000;  // for the languages of streams not played yet

// Truncates to capacity-1 UTF-16 units and terminates; a null target or zero capacity writes
// nothing.
void CopyText(const std::string& from, char16_t* to, size_t capacity) {
  if (!to || capacity == 0) return;
  const std::u16string w = MDToUtf16(from);
  const size_t n = std::min(w.size(), capacity - 1);
  std::copy_n(w.data(), n, to);
  to[n] = 0;
}

// Two letters where the language is known ("ger", "deu" and "de" all give "de").
std::string NormaliseLanguage(const std::string& code) {
  // Lower-cases and drops a region part after '-' or '_', so "PT-br" becomes the base "pt" before
  // the two-letter lookup; codes the lookup does not know come back lower-cased.
  if (code.empty()) return code;
  std::string low;
  for (char c : code) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t dash = low.find_first_of("-_");
  const std::string base = dash == std::string::npos ? low : low.substr(0, dash);
  if (const gchar* two = gst_tag_get_language_code_iso_639_1(base.c_str())) return two;
  return base;
}

// The two styled subtitle formats, which go to the styled renderer rather than the plain text
// overlay.
bool IsStyled(const std::string& kind) { return kind == "application/x-ass" || kind == "application/x-ssa"; }
bool IsText(const std::string& kind) { return kind == "text/x-raw" || IsStyled(kind); }

GstPad* RequestPad(GstElement* e, const char* templ) { return gst_element_request_pad_simple(e, templ); }

// Drops this object's reference and nulls the member, so a second release does nothing.
void ReleaseElement(GstElement*& e) {
  if (e) gst_object_unref(e);
  e = nullptr;
}

}  // namespace

TMDGstTracks::TMDGstTracks(TMDFilterGraph* graph, GstElement* pipeline) : FGraph(graph), FPipeline(pipeline) {}

// Shutdown first sets the flag that later callbacks check, then the references held by each track,
// the selectors, overlays, video bin and last frame are dropped.
TMDGstTracks::~TMDGstTracks() {
  Shutdown();
  std::lock_guard<std::mutex> g(FLock);
  for (TTrack& t : FTracks) {
    if (t.Pad) gst_object_unref(t.Pad);
    if (t.SelectorPad) gst_object_unref(t.SelectorPad);
    if (t.FileSource) gst_object_unref(t.FileSource);
    t.Pad = t.SelectorPad = t.FileSource = nullptr;
  }
  for (GstElement** e : {&FAudioSelector, &FVideoSelector, &FTextSelector, &FStyledSelector, &FTextOverlay,
                         &FStyledOverlay, &FVideoBin})
    ReleaseElement(*e);
  if (FLastFrame) gst_sample_unref(FLastFrame);
  FLastFrame = nullptr;
}

// Only sets the flag; Hold, Expose, Select, Announce, Prerolled, TagProbe, AddSubtitleFile and
// DecorateVideoBin check it under FLock and give up.
void TMDGstTracks::Shutdown() {
  std::lock_guard<std::mutex> g(FLock);
  FShutdown = true;
}

// ---------------------------------------------------------------------------------------------
// Wiring
// ---------------------------------------------------------------------------------------------

void TMDGstTracks::Prepare(GstElement* decodeBin, const std::string& path) {
  // Runs before decoding: widens the decode bin's output caps so ASS/SSA subtitle streams come out
  // in that form, hooks no-more-pads to Expose, and registers subtitle files found beside a local
  // file as external tracks.
  MDApplyHardwareDecoding();
  GstCaps* caps = nullptr;
  g_object_get(decodeBin, "caps", &caps, nullptr);
  // The caps property hands back a reference; make_writable may swap it for a copy, and the unref
  // drops whichever one is held after setting it back.
  if (caps) {
    caps = gst_caps_make_writable(caps);
    gst_caps_append(caps, gst_caps_from_string("application/x-ass; application/x-ssa"));
    g_object_set(decodeBin, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
  g_signal_connect(decodeBin, "no-more-pads", G_CALLBACK(&TMDGstTracks::NoMorePads), this);

  std::vector<TMDSubtitleFile> files;
  // Only plain paths are searched, since a URI has no folder here to list.
  if (!gst_uri_is_valid(path.c_str())) {
    const size_t slash = path.rfind('/');
    // A bare name lists the current folder but passes an empty folder prefix to
    // MDMatchSubtitleFiles.
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
      closedir(d);
    }
    files = MDMatchSubtitleFiles(slash == std::string::npos ? std::string() : folder, name, names);
  }
  // FPrepared lets Hold accept pads; each matched file becomes an external subtitle track titled
  // by its file name and is also appended to FPendingFiles.
  std::lock_guard<std::mutex> g(FLock);
  FPrepared = true;
  FMediaPath = path;
  for (const TMDSubtitleFile& f : files) {
    TTrack t;
    t.Kind = MDTK_SUBTITLE;
    t.Flags = MDTF_EXTERNAL;
    t.Language = NormaliseLanguage(f.Language);
    t.FilePath = f.Path;
    const size_t slash = f.Path.rfind('/');
    t.Title = slash == std::string::npos ? f.Path : f.Path.substr(slash + 1);
    t.Codec = "Subtitle file";
    FPendingFiles.push_back(f.Path);
    FTracks.push_back(std::move(t));
  }
}

namespace {
// Per-pad state of TagProbe, owned by the probe and deleted by its destroy notify when the probe
// is removed.
struct TTagWatch {
  TMDGstTracks* Self;
  GstPad* Pad;  // identity only
  // Set by the first buffer, so later buffers return at once.
  std::atomic<bool> Flowing{false};
};
}  // namespace

// Called for each decoded pad before no-more-pads: records it as a track and keeps a reference
// instead of linking it. Returns false for other media kinds, before Prepare, once Expose has run,
// or after shutdown.
bool TMDGstTracks::Hold(GstPad* pad, const std::string& kind) {
  const bool audio = kind.rfind("audio/", 0) == 0, video = kind.rfind("video/", 0) == 0;
  if (!audio && !video && !IsText(kind)) return false;
  std::lock_guard<std::mutex> g(FLock);
  if (!FPrepared || FExposed || FShutdown) return false;
  TTrack t;
  t.Kind = audio ? MDTK_AUDIO : video ? MDTK_VIDEO : MDTK_SUBTITLE;
  t.Styled = IsStyled(kind);
  if (t.Styled) {
    t.Flags |= MDTF_STYLED;
    t.Codec = "ASS";
  } else if (t.Kind == MDTK_SUBTITLE) {
    t.Codec = "Text";
  }
  // A stream-start flagged SELECT marks the container's default track.
  if (GstEvent* start = gst_pad_get_sticky_event(pad, GST_EVENT_STREAM_START, 0)) {
    GstStreamFlags flags = GST_STREAM_FLAG_NONE;
    gst_event_parse_stream_flags(start, &flags);
    if (flags & GST_STREAM_FLAG_SELECT) t.Flags |= MDTF_DEFAULT;
    gst_event_unref(start);
  }
  // Reads every sticky tag event already on the pad, index by index, until none is left.
  for (guint i = 0;; ++i) {
    GstEvent* tag = gst_pad_get_sticky_event(pad, GST_EVENT_TAG, i);
    if (!tag) break;
    GstTagList* list = nullptr;
    gst_event_parse_tag(tag, &list);
    if (list) ReadTags_unlocked(t, list);
    gst_event_unref(tag);
  }
  // Pad is handed over in Expose; Source stays as the identity TagProbe matches on. A track counts
  // as tagged once it has a language.
  t.Pad = GST_PAD(gst_object_ref(pad));
  t.Source = pad;
  t.Tagged = !t.Language.empty();
  // Externals stay last: stream tracks go before them.
  auto at = std::find_if(FTracks.begin(), FTracks.end(), [](const TTrack& x) { return !x.FilePath.empty(); });
  FTracks.insert(at, std::move(t));
  // The probe sees buffers and downstream events, so both later tag events and the first data
  // reach TagProbe.
  auto* watch = new TTagWatch;
  watch->Self = this;
  watch->Pad = pad;
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER),
                    &TMDGstTracks::TagProbe, watch, [](gpointer p) { delete static_cast<TTagWatch*>(p); });
  return true;
}

// Called with FLock held. Language and title overwrite earlier values, the codec is set only while
// no container-given name is held, and the container format is shared by all tracks in FContainer.
void TMDGstTracks::ReadTags_unlocked(TTrack& t, const GstTagList* tags) {
  gchar* s = nullptr;
  if (gst_tag_list_get_string(tags, GST_TAG_LANGUAGE_CODE, &s) && s) t.Language = NormaliseLanguage(s);
  g_free(s);
  s = nullptr;
  if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &s) && s) t.Title = s;
  g_free(s);
  s = nullptr;
  const char* codecTag = t.Kind == MDTK_AUDIO ? GST_TAG_AUDIO_CODEC
                         : t.Kind == MDTK_VIDEO ? GST_TAG_VIDEO_CODEC
                                                : GST_TAG_SUBTITLE_CODEC;
  // The container's name of the codec is kept; parsers and decoders name it again, differently.
  const bool named = !t.Codec.empty() && t.Codec != "Text" && t.Codec != "ASS";
  // The kind's own codec tag is tried first, then the generic one.
  if (!named && (gst_tag_list_get_string(tags, codecTag, &s) || gst_tag_list_get_string(tags, GST_TAG_CODEC, &s)) && s)
    t.Codec = s;
  g_free(s);
  s = nullptr;
  if (gst_tag_list_get_string(tags, GST_TAG_CONTAINER_FORMAT, &s) && s) FContainer = s;
  g_free(s);
  // A measured bitrate is preferred over the nominal one.
  guint rate = 0;
  if (gst_tag_list_get_uint(tags, GST_TAG_BITRATE, &rate) || gst_tag_list_get_uint(tags, GST_TAG_NOMINAL_BITRATE, &rate))
    t.Bitrate = rate;
  // Matroska keeps no forced flag in the stream flags; the title says it where it matters.
  std::string low = t.Title;
  // Example: a subtitle titled "English (Forced)" lower-cases to contain "forced" and gains
  // MDTF_FORCED.
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.Kind == MDTK_SUBTITLE && low.find("forced") != std::string::npos) t.Flags |= MDTF_FORCED;
}

// Runs on the tracked pad's streaming thread. A buffer marks the track tagged once; tag events are
// read again into the matching track, and a change of language, title or codec after Expose
// re-announces the track list.
GstPadProbeReturn TMDGstTracks::TagProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* d = static_cast<TTagWatch*>(data);
  TMDGstTracks* self = d->Self;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    // Tags come before a stream's first data: once data flows, its tags are all known.
    if (d->Flowing.exchange(true)) return GST_PAD_PROBE_OK;
    {
      std::lock_guard<std::mutex> g(self->FLock);
      for (TTrack& t : self->FTracks)
        if (t.Source == d->Pad) t.Tagged = true;
    }
    // Waking FTagCv lets Prerolled stop waiting as soon as every track is tagged.
    self->FTagCv.notify_all();
    return GST_PAD_PROBE_OK;
  }
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_TAG) return GST_PAD_PROBE_OK;
  GstTagList* list = nullptr;
  gst_event_parse_tag(ev, &list);
  if (!list) return GST_PAD_PROBE_OK;
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(self->FLock);
    // After shutdown the probe removes itself, which also frees its TTagWatch.
    if (self->FShutdown) return GST_PAD_PROBE_REMOVE;
    for (TTrack& t : self->FTracks)
      if (t.Source == d->Pad) {
        const std::string lang = t.Language, title = t.Title, codec = t.Codec;
        self->ReadTags_unlocked(t, list);
        changed = lang != t.Language || title != t.Title || codec != t.Codec;
        // Only a stream-scoped tag list marks the track tagged; global ones update fields but
        // leave Tagged as it is.
        if (gst_tag_list_get_scope(list) == GST_TAG_SCOPE_STREAM) t.Tagged = true;
      }
    // Before Expose the track list has not been announced, so changes then stay silent.
    changed = changed && self->FExposed;
  }
  self->FTagCv.notify_all();
  // Called after releasing FLock, because Announce takes it again.
  if (changed) self->Announce(false);
  return GST_PAD_PROBE_OK;
}

// decodebin raises no-more-pads once all pads are known; Expose then wires them, and its own flag
// makes any further call return at once.
void TMDGstTracks::NoMorePads(GstElement*, gpointer self) { static_cast<TMDGstTracks*>(self)->Expose(); }

// On flush-start at a selector's output, the pending active-pad choice for that selector is
// applied, so a switch lands with the flush of a seek rather than mid-stream.
GstPadProbeReturn TMDGstTracks::FlushProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_FLUSH_START) return GST_PAD_PROBE_OK;
  auto* self = static_cast<TMDGstTracks*>(data);
  GstObject* sel = gst_pad_get_parent(pad);
  if (!sel) return GST_PAD_PROBE_OK;
  {
    std::lock_guard<std::mutex> g(self->FLock);
    self->ApplyPending_unlocked(GST_ELEMENT(sel));
  }
  gst_object_unref(sel);
  return GST_PAD_PROBE_OK;
}

// Called with FLock held. At most one entry per selector exists, as Select removes older ones
// first; true when one was applied and removed.
bool TMDGstTracks::ApplyPending_unlocked(GstElement* selector) {
  for (auto it = FPending.begin(); it != FPending.end(); ++it)
    if (it->first == selector) {
      g_object_set(selector, "active-pad", it->second, nullptr);
      FPending.erase(it);
      return true;
    }
  return false;
}

// The probe on the selector's output sees flush events only.
void TMDGstTracks::WatchFlushes(GstElement* selector) {
  GstPad* src = gst_element_get_static_pad(selector, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_FLUSH, &TMDGstTracks::FlushProbe, this, nullptr);
  gst_object_unref(src);
}

// The floating reference is sunk so this object owns one and the bin takes another on add; on add
// failure ours is dropped and nil returned. State is synced so the selector follows a running
// pipeline.
GstElement* TMDGstTracks::MakeSelector(const char* name, bool syncStreams) {
  GstElement* sel = MDMakeElement("input-selector", name);
  if (!sel) return nullptr;
  g_object_set(sel, "sync-streams", syncStreams ? TRUE : FALSE, nullptr);
  gst_object_ref_sink(sel);
  if (!gst_bin_add(GST_BIN(FPipeline), sel)) {
    gst_object_unref(sel);
    return nullptr;
  }
  gst_element_sync_state_with_parent(sel);
  WatchFlushes(sel);
  return sel;  // one reference of ours, one of the pipeline
}

// A subtitle file as a stream: the file read and parsed into timed text. Returns its source
// pad (one reference), or nil.
GstPad* TMDGstTracks::ExternalSource(const std::string& path, const std::string& encoding) {
  // The bin ghosts its unlinked src pad (the TRUE argument), which is what this function hands
  // out. A parse error is discarded; only a nil bin counts as failure.
  GError* err = nullptr;
  GstElement* bin = gst_parse_bin_from_description("filesrc name=file ! subparse name=parse", TRUE, &err);
  if (err) g_error_free(err);
  if (!bin) return nullptr;
  GstElement* file = gst_bin_get_by_name(GST_BIN(bin), "file");
  GstElement* parse = gst_bin_get_by_name(GST_BIN(bin), "parse");
  g_object_set(file, "location", path.c_str(), nullptr);
  g_object_set(parse, "subtitle-encoding", encoding.c_str(), nullptr);
  gst_object_unref(file);
  gst_object_unref(parse);
  // A bin the pipeline refused is still floating: ref_sink then unref destroys it.
  if (!gst_bin_add(GST_BIN(FPipeline), bin)) {
    gst_object_unref(gst_object_ref_sink(bin));
    return nullptr;
  }
  return gst_element_get_static_pad(bin, "src");
}

namespace {
// The encoding of a subtitle file from its bytes; "" when it cannot be read or is too large.
std::string FileEncoding(const std::string& path) {
  // Reads up to kMaxSubtitleFile+1 bytes, so getting more than the limit means the file is too
  // large. Example: a 20 MiB file fills the buffer with 16 MiB+1 bytes and yields empty.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes;
  bytes.resize(kMaxSubtitleFile + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const size_t got = static_cast<size_t>(in.gcount());
  if (got == 0 || got > kMaxSubtitleFile) return {};
  return MDDetectTextEncoding(reinterpret_cast<const unsigned char*>(bytes.data()), got);
}
}  // namespace

// Under FLock this decides whether selectors are needed and moves each pad reference out of its
// track; the linking into the graph and the selectors happens after the lock is released, with
// short relocks to store results.
void TMDGstTracks::Expose() {
  struct TLink {
    GstPad* Pad;
    std::string Kind;
  };
  std::vector<TLink> direct;  // linked by the graph as it always did
  std::vector<GstPad*> audio, video, text, styled;
  std::vector<std::pair<size_t, std::string>> files;  // track index, path
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FExposed || FShutdown) return;
    FExposed = true;
    size_t na = 0, nv = 0, ns = 0;
    for (const TTrack& t : FTracks) {
      if (t.Kind == MDTK_AUDIO) ++na;
      else if (t.Kind == MDTK_VIDEO) ++nv;
      else ++ns;
    }
    // Example: one audio and one video stream with no subtitles leave FWired false and link both
    // directly; two audio streams, or one subtitle beside one video, set it.
    FWired = na > 1 || nv > 1 || (ns > 0 && nv > 0);
    for (size_t i = 0; i < FTracks.size(); ++i) {
      TTrack& t = FTracks[i];
      if (!t.FilePath.empty()) {
        if (FWired) files.emplace_back(i, t.FilePath);
        continue;
      }
      // The track's Pad reference moves into a local list, and each entry is unreffed once linked.
      GstPad* p = t.Pad;
      t.Pad = nullptr;
      if (!FWired) {
        direct.push_back({p, t.Kind == MDTK_AUDIO ? "audio/x-raw" : t.Kind == MDTK_VIDEO ? "video/x-raw" : "text/x-raw"});
        continue;
      }
      if (t.Kind == MDTK_AUDIO) audio.push_back(p);
      else if (t.Kind == MDTK_VIDEO) video.push_back(p);
      else if (t.Styled) styled.push_back(p);
      else text.push_back(p);
    }
    if (!FWired) {
      // Nothing beyond one of each: no subtitle files shown (there is no video for them).
      FTracks.erase(std::remove_if(FTracks.begin(), FTracks.end(), [](const TTrack& t) { return !t.FilePath.empty(); }),
                    FTracks.end());
      // Without selectors the first audio and video tracks are the ones that play.
      FSelected[MDTK_AUDIO] = IndexOf_unlocked(MDTK_AUDIO, 0);
      FSelected[MDTK_VIDEO] = IndexOf_unlocked(MDTK_VIDEO, 0);
    }
  }
  for (TLink& l : direct) {
    FGraph->LinkDecodedPad(l.Pad, l.Kind);
    gst_object_unref(l.Pad);
  }
  // For unwired media Announce(false) stays silent unless chapters exist.
  if (direct.size() || (audio.empty() && video.empty() && text.empty() && styled.empty() && files.empty())) {
    Announce(false);
    return;
  }

  // Keeps each track's selector pad: the n-th pad of a kind is the n-th track of that kind.
  auto remember = [&](int32_t kind, bool styledOnly, std::vector<GstPad*>& sinks) {
    // Tracks are walked in FTracks order, skipping externals and, for subtitles, the other style;
    // a nil sink leaves that track without a selector pad. The sink references are dropped after
    // each track takes its own.
    std::lock_guard<std::mutex> g(FLock);
    size_t n = 0;
    for (TTrack& t : FTracks) {
      if (t.Kind != kind || !t.FilePath.empty() || (kind == MDTK_SUBTITLE && t.Styled != styledOnly)) continue;
      if (n < sinks.size() && sinks[n]) t.SelectorPad = GST_PAD(gst_object_ref(sinks[n]));
      ++n;
    }
    for (GstPad* p : sinks)
      if (p) gst_object_unref(p);
    sinks.clear();
  };
  // Links `pads` to request pads of `sel`, in order; the sink pads (one reference each, nil
  // where linking failed) come back.
  auto join = [&](std::vector<GstPad*>& pads, GstElement* sel) {
    std::vector<GstPad*> sinks;
    for (GstPad* p : pads) {
      GstPad* sink = RequestPad(sel, "sink_%u");
      // A failed link releases the request pad so the selector keeps no unused input; the slot
      // stays nil so positions still line up with the tracks.
      if (sink && gst_pad_link(p, sink) != GST_PAD_LINK_OK) {
        gst_element_release_request_pad(sel, sink);
        gst_object_unref(sink);
        sink = nullptr;
      }
      sinks.push_back(sink);
      // The decoded pad's reference is given up whether or not linking worked.
      gst_object_unref(p);
    }
    pads.clear();
    return sinks;
  };
  // Several streams of a kind go through a selector, one goes straight to its output.
  auto wire = [&](std::vector<GstPad*>& pads, GstElement*& selector, const char* name, const char* kind, int32_t tk) {
    // A single stream, or a selector that could not be made, goes to LinkDecodedPad directly.
    if (pads.empty()) return;
    GstElement* sel = pads.size() > 1 ? MakeSelector(name, false) : nullptr;
    if (!sel) {
      for (GstPad* p : pads) {
        FGraph->LinkDecodedPad(p, kind);  // the first plays, any others are consumed
        gst_object_unref(p);
      }
      pads.clear();
      return;
    }
    {
      // Stored under the lock because Select and the probes read the selector members.
      std::lock_guard<std::mutex> g(FLock);
      selector = sel;
    }
    std::vector<GstPad*> sinks = join(pads, sel);
    remember(tk, false, sinks);
    GstPad* src = gst_element_get_static_pad(sel, "src");
    // The selector's output is linked like a decoded pad of that kind.
    FGraph->LinkDecodedPad(src, kind);
    gst_object_unref(src);
  };

  // Video first: its output bin carries the overlays the subtitles are linked to.
  wire(video, FVideoSelector, "video-selector", "video/x-raw", MDTK_VIDEO);
  wire(audio, FAudioSelector, "audio-selector", "audio/x-raw", MDTK_AUDIO);

  // A reference is taken so the bin stays alive while the text wiring runs unlocked; if no video
  // bin was decorated by now, subtitles are consumed and not shown.
  GstElement* videoBin = nullptr;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FVideoBin) videoBin = GST_ELEMENT(gst_object_ref(FVideoBin));
  }
  auto wireText = [&](std::vector<GstPad*>& pads, GstElement*& selector, const char* name, const char* input,
                      bool styledOnly) {
    // Subtitles need the overlay input ghosted by DecorateVideoBin; without it they go to
    // LinkDecodedPad as text. Unlike wire, a selector is made even for a single stream, so
    // subtitles can be switched off and on.
    GstPad* target = videoBin ? gst_element_get_static_pad(videoBin, input) : nullptr;
    if (!target) {
      for (GstPad* p : pads) {
        FGraph->LinkDecodedPad(p, "text/x-raw");  // consumed, not shown
        gst_object_unref(p);
      }
      pads.clear();
      return;
    }
    GstElement* sel = MakeSelector(name, false);
    if (sel) {
      {
        std::lock_guard<std::mutex> g(FLock);
        selector = sel;
      }
      std::vector<GstPad*> sinks = join(pads, sel);
      remember(MDTK_SUBTITLE, styledOnly, sinks);
      GstPad* src = gst_element_get_static_pad(sel, "src");
      gst_pad_link(src, target);
      gst_object_unref(src);
    } else {
      for (GstPad* p : pads) {
        FGraph->LinkDecodedPad(p, "text/x-raw");
        gst_object_unref(p);
      }
      pads.clear();
    }
    gst_object_unref(target);
  };
  // Styled subtitles are wired only when present; plain text is always tried, which creates
  // FTextSelector whenever the bin has a Text Input, and external files and AddSubtitleFile rely
  // on that selector.
  if (!styled.empty()) wireText(styled, FStyledSelector, "styled-selector", "Styled Input", true);
  wireText(text, FTextSelector, "text-selector", "Text Input", false);

  // Subtitle files beside the media join the text selector.
  for (auto& [index, path] : files) {
    // Each file gets its own filesrc and subparse bin linked to a new text selector input; an
    // unreadable or oversized file, or a missing text selector, leaves it unwired.
    const std::string enc = FileEncoding(path);
    GstElement* sel = nullptr;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FTextSelector) sel = GST_ELEMENT(gst_object_ref(FTextSelector));
    }
    GstPad* src = sel && !enc.empty() ? ExternalSource(path, enc) : nullptr;
    GstPad* sink = src ? RequestPad(sel, "sink_%u") : nullptr;
    const bool ok = sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    // The source bin is brought to the pipeline's state whenever one was made.
    if (src) {
      GstObject* parent = gst_pad_get_parent(src);
      if (parent) {
        gst_element_sync_state_with_parent(GST_ELEMENT(parent));
        gst_object_unref(parent);
      }
    }
    {
      std::lock_guard<std::mutex> g(FLock);
      // The index was taken before unlocking; on success the track keeps its own references to the
      // selector pad and the file source.
      if (ok && index < FTracks.size()) {
        FTracks[index].SelectorPad = GST_PAD(gst_object_ref(sink));
        FTracks[index].FileSource = GST_PAD(gst_object_ref(src));
      }
    }
    if (src) gst_object_unref(src);
    if (sink) gst_object_unref(sink);
    if (sel) gst_object_unref(sel);
  }
  if (videoBin) gst_object_unref(videoBin);
  {
    std::lock_guard<std::mutex> g(FLock);
    // Files that could not be wired are no tracks.
    FTracks.erase(std::remove_if(FTracks.begin(), FTracks.end(),
                                 [](const TTrack& t) { return !t.FilePath.empty() && !t.SelectorPad; }),
                  FTracks.end());
    // Selection starts on the first audio and video tracks with subtitles off; ApplySubtitle then
    // silences both overlays and applies the delay.
    FSelected[MDTK_AUDIO] = IndexOf_unlocked(MDTK_AUDIO, 0);
    FSelected[MDTK_VIDEO] = IndexOf_unlocked(MDTK_VIDEO, 0);
    FSelected[MDTK_SUBTITLE] = -1;
    ApplySubtitle_unlocked();
  }
  // Wired media always announce their tracks.
  Announce(true);
}

// A probe on the converter's input keeps the latest frame. For wired media, and only for the first
// bin, converter, optional assrender, textoverlay and a raw-video capsfilter are put in front of
// that input, and their text inputs are ghosted as "Text Input" and "Styled Input" for Expose.
void TMDGstTracks::DecorateVideoBin(GstElement* bin) {
  GstPad* ghost = gst_element_get_static_pad(bin, "Video Input");
  if (!ghost) return;
  GstPad* frames = gst_ghost_pad_get_target(GST_GHOST_PAD(ghost));  // the converter's input
  if (frames) {
    gst_pad_add_probe(frames, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &TMDGstTracks::FrameProbe, this, nullptr);
  }
  bool wired;
  {
    std::lock_guard<std::mutex> g(FLock);
    wired = FWired && !FVideoBin && !FShutdown;
    if (wired) FVideoBin = GST_ELEMENT(gst_object_ref(bin));
  }
  if (wired && frames) {
    // convert ! [styled renderer] ! text overlay ! plain frames ! (the converter and sink)
    GstElement* conv = MDMakeElement("videoconvert");
    GstElement* styledR = MDMakeElement("assrender");
    GstElement* textR = MDMakeElement("textoverlay");
    GstElement* plain = MDMakeElement("capsfilter");
    // assrender is optional, and without it only plain text is drawn; if any other element is
    // missing, all are discarded and the bin is left as it was.
    if (conv && textR && plain) {
      GstCaps* c = gst_caps_from_string("video/x-raw");
      g_object_set(plain, "caps", c, nullptr);
      gst_caps_unref(c);
      // Plain text: bold, outlined, at the bottom centre, its size following the picture's.
      g_object_set(textR, "font-desc", "Sans Bold 20", "wait-text", FALSE, "silent", TRUE, "draw-outline", TRUE,
                   "draw-shadow", TRUE, "auto-resize", TRUE, nullptr);
      gst_util_set_object_arg(G_OBJECT(textR), "valignment", "bottom");
      gst_util_set_object_arg(G_OBJECT(textR), "halignment", "center");
      if (styledR) g_object_set(styledR, "wait-text", FALSE, "enable", FALSE, nullptr);
      gst_bin_add_many(GST_BIN(bin), conv, textR, plain, nullptr);
      if (styledR) gst_bin_add(GST_BIN(bin), styledR);
      bool ok = styledR ? gst_element_link_many(conv, styledR, textR, plain, nullptr)
                        : gst_element_link_many(conv, textR, plain, nullptr);
      // The entry moves from the converter to the overlays' front.
      gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), nullptr);
      GstPad* plainSrc = gst_element_get_static_pad(plain, "src");
      // The overlays' output feeds the converter's original input, and the ghost entry is pointed
      // at the new converter, so upstream frames now pass through the overlays.
      ok = ok && gst_pad_link(plainSrc, frames) == GST_PAD_LINK_OK;
      gst_object_unref(plainSrc);
      GstPad* convSink = gst_element_get_static_pad(conv, "sink");
      ok = ok && gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), convSink);
      gst_object_unref(convSink);
      GstPad* textSink = gst_element_get_static_pad(textR, "text_sink");
      gst_element_add_pad(bin, gst_ghost_pad_new("Text Input", textSink));
      gst_object_unref(textSink);
      if (styledR) {
        GstPad* s = gst_element_get_static_pad(styledR, "text_sink");
        gst_element_add_pad(bin, gst_ghost_pad_new("Styled Input", s));
        gst_object_unref(s);
      }
      // References are kept so ApplySubtitle can toggle each overlay.
      std::lock_guard<std::mutex> g(FLock);
      FTextOverlay = GST_ELEMENT(gst_object_ref(textR));
      if (styledR) FStyledOverlay = GST_ELEMENT(gst_object_ref(styledR));
    } else {
      // Elements never added are still floating: ref_sink then unref destroys them.
      for (GstElement* e : {conv, styledR, textR, plain})
        if (e) gst_object_unref(gst_object_ref_sink(e));
    }
  }
  if (frames) gst_object_unref(frames);
  gst_object_unref(ghost);
}

// Keeps the newest video buffer with its current caps as a sample in FLastFrame; the previous
// sample is released outside the lock. Events pass untouched.
GstPadProbeReturn TMDGstTracks::FrameProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<TMDGstTracks*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstSample* sample = gst_sample_new(buf, caps, nullptr, nullptr);
    if (caps) gst_caps_unref(caps);
    GstSample* old;
    {
      std::lock_guard<std::mutex> g(self->FLock);
      old = self->FLastFrame;
      self->FLastFrame = sample;
    }
    if (old) gst_sample_unref(old);
  }
  return GST_PAD_PROBE_OK;
}

// Index in FTracks of the ordinal-th track of a kind, or -1. Example: tracks [video, audio, sub,
// audio] with kind audio and ordinal 1 give 3.
int TMDGstTracks::IndexOf_unlocked(int32_t kind, int ordinal) const {
  int n = 0;
  for (size_t i = 0; i < FTracks.size(); ++i)
    if (FTracks[i].Kind == kind && n++ == ordinal) return static_cast<int>(i);
  return -1;
}

// FTracks indices of one kind, in order; a kind's public index is a position in this list.
std::vector<int> TMDGstTracks::OfKind_unlocked(int32_t kind) const {
  std::vector<int> out;
  for (size_t i = 0; i < FTracks.size(); ++i)
    if (FTracks[i].Kind == kind) out.push_back(static_cast<int>(i));
  return out;
}

// After preroll, picks audio and subtitles by FLanguages through MDChooseTracks. With preferred
// languages set, it first waits up to kTagWaitMs for every non-video stream track to be tagged,
// then chooses with whatever is known.
void TMDGstTracks::Prerolled() {
  int audio = -1, sub = -1;
  {
    std::unique_lock<std::mutex> g(FLock);
    if (!FExposed || FShutdown) return;
    // The languages come with the streams' first data, which for a stream not played yet may
    // trail the preroll a little.
    if (!FLanguages.empty())
      FTagCv.wait_for(g, std::chrono::milliseconds(kTagWaitMs), [&] {
      return std::all_of(FTracks.begin(), FTracks.end(), [](const TTrack& t) {
        return t.Tagged || !t.FilePath.empty() || t.Kind == MDTK_VIDEO;
      });
    });
    std::vector<TMDTrackFacts> a, s;
    auto facts = [](const TTrack& t) {
      TMDTrackFacts f;
      f.Language = t.Language;
      f.Default = (t.Flags & MDTF_DEFAULT) != 0;
      f.Forced = (t.Flags & MDTF_FORCED) != 0;
      f.External = (t.Flags & MDTF_EXTERNAL) != 0;
      return f;
    };
    for (int i : OfKind_unlocked(MDTK_AUDIO)) a.push_back(facts(FTracks[static_cast<size_t>(i)]));
    for (int i : OfKind_unlocked(MDTK_SUBTITLE)) s.push_back(facts(FTracks[static_cast<size_t>(i)]));
    const TMDTrackChoice c = MDChooseTracks(a, s, FLanguages);
    audio = c.Audio;
    sub = c.Subtitle;
  }
  // Audio index 0 is the one Expose selected, so only another one is switched to; Select runs
  // after unlocking because it takes FLock.
  if (audio > 0) Select(MDTK_AUDIO, audio, true);
  if (sub >= 0) Select(MDTK_SUBTITLE, sub, true);
}

// ---------------------------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------------------------

void TMDGstTracks::ApplySubtitle_unlocked() {
  // Called with FLock held. Shows the selected subtitle on the overlay for its style and hides the
  // other, then shifts both subtitle selectors' output by FDelayMs. Example: a delay of 1500 ms
  // sets a pad offset of 1.5 s.
  const int i = FSelected[MDTK_SUBTITLE];
  const TTrack* t = i >= 0 ? &FTracks[static_cast<size_t>(i)] : nullptr;
  const bool styled = t && t->Styled && FStyledOverlay;
  const bool text = t && !t->Styled && FTextOverlay;
  if (FTextOverlay) g_object_set(FTextOverlay, "silent", text ? FALSE : TRUE, nullptr);
  if (FStyledOverlay) g_object_set(FStyledOverlay, "enable", styled ? TRUE : FALSE, nullptr);
  for (GstElement* sel : {FTextSelector, FStyledSelector}) {
    if (!sel) continue;
    GstPad* src = gst_element_get_static_pad(sel, "src");
    gst_pad_set_offset(src, static_cast<gint64>(FDelayMs) * GST_MSECOND);
    gst_object_unref(src);
  }
}

// The index is a position among tracks of the kind; -1 turns subtitles off and is refused for
// audio and video. The new active pad is queued in FPending, so it takes effect at the flush of
// the Refresh seek, and is applied right after if no flush came.
HRESULT TMDGstTracks::Select(int32_t kind, int32_t index, bool refresh) {
  GstElement* sel = nullptr;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FShutdown || !FExposed) return E_FAIL;
    const std::vector<int> of = OfKind_unlocked(kind);
    if (index < -1 || index >= static_cast<int32_t>(of.size())) return E_INVALIDARG;
    if (index == -1 && kind != MDTK_SUBTITLE) return E_INVALIDARG;
    const int target = index < 0 ? -1 : of[static_cast<size_t>(index)];
    // Selecting the current track succeeds without a seek.
    if (target == FSelected[kind]) return S_OK;
    const TTrack* t = target >= 0 ? &FTracks[static_cast<size_t>(target)] : nullptr;
    if (t) {
      sel = kind == MDTK_AUDIO ? FAudioSelector : kind == MDTK_VIDEO ? FVideoSelector
                                                  : t->Styled ? FStyledSelector : FTextSelector;
      // A subtitle without a selector pad can still be selected: only the overlays are toggled.
      if (kind != MDTK_SUBTITLE && (!sel || !t->SelectorPad)) return E_FAIL;  // one stream: nothing to switch
      if (sel && t->SelectorPad) {
        GstPad* active = nullptr;
        g_object_get(sel, "active-pad", &active, nullptr);
        // A selector already on that pad needs no switch or seek; otherwise any older pending
        // choice for the selector is replaced.
        if (active != t->SelectorPad) {
          FPending.erase(std::remove_if(FPending.begin(), FPending.end(), [&](auto& p) { return p.first == sel; }),
                         FPending.end());
          FPending.emplace_back(sel, t->SelectorPad);
        } else {
          sel = nullptr;
        }
        if (active) gst_object_unref(active);
      } else {
        sel = nullptr;
      }
    }
    FSelected[kind] = target;
    ApplySubtitle_unlocked();
  }
  // The switch happens as the renewal's flush passes the selector; without one (nothing flowed
  // yet), at once. Subtitles shown anew are sent again by the renewal: a renderer drops what
  // arrived while it was off.
  if (refresh && (sel || (kind == MDTK_SUBTITLE && index >= 0))) Refresh();
  GstPad* file = nullptr;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (sel) ApplyPending_unlocked(sel);
    const int i = FSelected[kind];
    if (refresh && i >= 0 && FTracks[static_cast<size_t>(i)].FileSource)
      file = GST_PAD(gst_object_ref(FTracks[static_cast<size_t>(i)].FileSource));
  }
  if (file) {
    // A subtitle file is a source of its own that the renewal above does not reach while it is
    // not the one shown: it is put at the same time by itself.
    REFERENCE_TIME now = 0;
    FGraph->GetCurrentPosition(&now);
    // Positions are in 100 ns units, so multiplying by 100 gives nanoseconds: 50000000 units (5 s)
    // seek to 5000000000 ns.
    gst_pad_send_event(file, gst_event_new_seek(1.0, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                                GST_SEEK_TYPE_SET, now * 100, GST_SEEK_TYPE_NONE, -1));
    gst_object_unref(file);
  }
  // Announces every completed change, even one that only toggled the subtitle overlays.
  Announce(true);
  return S_OK;
}

// Seeks the whole graph to where it already is, which flushes the selectors and sends data again
// from the current position.
void TMDGstTracks::Refresh() {
  REFERENCE_TIME now = 0;
  FGraph->GetCurrentPosition(&now);
  FGraph->SetPositions(&now, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

// Posts EC_MD_TRACKS unless shutting down; with always false, unwired media without chapters stay
// quiet. The event is queued after the lock is released.
void TMDGstTracks::Announce(bool always) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FShutdown) return;
    // Media of one sound and one picture stream say nothing of their own accord.
    if (!always && !FWired && FChapters.empty()) return;
  }
  FGraph->QueueEvent(EC_MD_TRACKS, 0, 0);
}

// Returns a new reference to the pipeline element named videosink, or nil.
GstElement* TMDGstTracks::VideoSink() { return gst_bin_get_by_name(GST_BIN(FPipeline), "videosink"); }

// ---------------------------------------------------------------------------------------------
// The interface
// ---------------------------------------------------------------------------------------------

HRESULT TMDGstTracks::GetTrackCount(int32_t kind, int32_t* count) {
  // The count is zeroed first, so it reads 0 on an invalid kind.
  if (!count) return E_POINTER;
  *count = 0;
  if (kind < MDTK_AUDIO || kind > MDTK_SUBTITLE) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(FLock);
  *count = static_cast<int32_t>(OfKind_unlocked(kind).size());
  return S_OK;
}

// The kind is not range-checked here: an unknown kind has no tracks and fails the index check with
// E_INVALIDARG.
HRESULT TMDGstTracks::GetTrackInfo(int32_t kind, int32_t index, TMDTrackInfo* info) {
  if (!info) return E_POINTER;
  std::lock_guard<std::mutex> g(FLock);
  const std::vector<int> of = OfKind_unlocked(kind);
  if (index < 0 || index >= static_cast<int32_t>(of.size())) return E_INVALIDARG;
  const TTrack& t = FTracks[static_cast<size_t>(of[static_cast<size_t>(index)])];
  *info = {};
  info->Kind = t.Kind;
  info->Flags = t.Flags;
  // Strings are cut to the fixed arrays of TMDTrackInfo.
  CopyText(t.Language, info->Language, std::size(info->Language));
  CopyText(t.Title, info->Title, std::size(info->Title));
  CopyText(t.Codec, info->Codec, std::size(info->Codec));
  return S_OK;
}

// -1 when nothing of the kind is selected, as with subtitles off.
HRESULT TMDGstTracks::GetSelectedTrack(int32_t kind, int32_t* index) {
  if (!index) return E_POINTER;
  *index = -1;
  if (kind < MDTK_AUDIO || kind > MDTK_SUBTITLE) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(FLock);
  const std::vector<int> of = OfKind_unlocked(kind);
  auto it = std::find(of.begin(), of.end(), FSelected[kind]);
  if (it != of.end()) *index = static_cast<int32_t>(it - of.begin());
  return S_OK;
}

HRESULT TMDGstTracks::SelectTrack(int32_t kind, int32_t index) {
  if (kind < MDTK_AUDIO || kind > MDTK_SUBTITLE) return E_INVALIDARG;
  return Select(kind, index, true);
}

// Accepts only files with a known subtitle extension whose encoding can be detected; the
// case-blind extension test needs at least one character before it, so ".srt" alone is refused.
// The file is linked to the text selector like those found at Prepare, added as the last subtitle
// track and selected.
HRESULT TMDGstTracks::AddSubtitleFile(const char16_t* path) {
  if (!path) return E_POINTER;
  const std::string file = MDToUtf8(path);
  const std::string enc = FileEncoding(file);
  std::string low;
  for (char c : file) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool known = false;
  for (const char* e : {".srt", ".ass", ".ssa", ".vtt", ".sub"}) {
    const size_t n = std::strlen(e);
    known = known || (low.size() > n && low.compare(low.size() - n, n, e) == 0);
  }
  if (enc.empty() || !known) return E_INVALIDARG;
  GstElement* sel = nullptr;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FShutdown || !FExposed) return E_FAIL;
    if (!FTextSelector) return S_FALSE;  // opened without subtitle overlays: not shown
    sel = GST_ELEMENT(gst_object_ref(FTextSelector));
  }
  GstPad* src = ExternalSource(file, enc);
  GstPad* sink = src ? RequestPad(sel, "sink_%u") : nullptr;
  const bool ok = sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  if (src) {
    if (GstObject* parent = gst_pad_get_parent(src)) {
      gst_element_sync_state_with_parent(GST_ELEMENT(parent));
      gst_object_unref(parent);
    }
  }
  gst_object_unref(sel);
  if (!ok) {
    if (sink) gst_object_unref(sink);
    if (src) gst_object_unref(src);
    return E_FAIL;
  }
  int32_t ordinal = 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    TTrack t;
    t.Kind = MDTK_SUBTITLE;
    t.Flags = MDTF_EXTERNAL;
    t.FilePath = file;
    const size_t slash = file.rfind('/');
    t.Title = slash == std::string::npos ? file : file.substr(slash + 1);
    t.Codec = "Subtitle file";
    // The sink reference returned by RequestPad also moves into the track.
    t.SelectorPad = sink;
    t.FileSource = src;  // its reference moves here
    FTracks.push_back(std::move(t));
    // The new track is last, so its ordinal is the subtitle count minus one.
    ordinal = static_cast<int32_t>(OfKind_unlocked(MDTK_SUBTITLE).size()) - 1;
  }
  // The new source starts at the file's beginning: putting the media where they are brings
  // it to the same time.
  Select(MDTK_SUBTITLE, ordinal, true);
  return S_OK;
}

HRESULT TMDGstTracks::SetSubtitleDelay(int32_t ms) {
  {
    std::lock_guard<std::mutex> g(FLock);
    // Clamped to ten minutes either way and applied at once to the selectors' outputs without a
    // seek.
    FDelayMs = std::clamp<int32_t>(ms, -600000, 600000);
    ApplySubtitle_unlocked();
  }
  return S_OK;
}

HRESULT TMDGstTracks::GetSubtitleDelay(int32_t* ms) {
  if (!ms) return E_POINTER;
  std::lock_guard<std::mutex> g(FLock);
  *ms = FDelayMs;
  return S_OK;
}

// Each code is normalised like the tracks' languages so matching compares the same forms; the list
// is used by the next Prerolled.
HRESULT TMDGstTracks::SetPreferredLanguages(const char16_t* languages) {
  std::vector<std::string> list;
  for (const std::string& l : MDSplitLanguages(MDToUtf8(languages))) list.push_back(NormaliseLanguage(l));
  std::lock_guard<std::mutex> g(FLock);
  FLanguages = std::move(list);
  return S_OK;
}
