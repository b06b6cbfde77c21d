// UMDGstTracks.h - the tracks of a rendered file: which audio, video and subtitle streams play,
// the subtitle overlays and files, the picture's shape, stepping, screenshots and chapters.
// Internal to the media layer; the filter graph owns one and hands out IMDTracks / IMDChapters
// over it.
//
// How the streams are wired. The decoding bin exposes all streams of the file at once and then
// says "no more pads"; the tracks hold the pads until then. Media with at most one audio and one
// video stream and no subtitles (none in the file, no file beside it) are then linked by the
// graph exactly as before. Otherwise every audio (and video) stream goes through a stream
// selector before the graph's output, and the video output gets overlays: styled subtitles
// (ASS/SSA) through one selector into the styled renderer, text subtitles and subtitle files
// through another into the text overlay. Selecting a track switches the selector while playing
// and refreshes the position in place.
//
// Threads
//   - Hold and the no-more-pads handler run on the decoding bin's streaming thread; Prepare and
//     Prerolled on the graph's rendering thread; OnBusMessage on whatever thread posts; the
//     interface calls on any thread.
//   - FLock guards every field below it. It is never held across a GStreamer state change, a
//     seek, a call into the graph that takes the graph's FLock, or an event the graph queues.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "UMDBase.h"
#include "UMDDShow.h"
#include "UMDTracks.h"

class TMDFilterGraph;

class TMDGstTracks {
 public:
  TMDGstTracks(TMDFilterGraph* graph, GstElement* pipeline);
  ~TMDGstTracks();
  TMDGstTracks(const TMDGstTracks&) = delete;
  TMDGstTracks& operator=(const TMDGstTracks&) = delete;

  // ---- hooks of the graph ----
  // Before the file prerolls: widens what the decoding bin hands out (styled subtitles stay
  // undecoded for their renderer), looks for subtitle files beside `path`.
  void Prepare(GstElement* decodeBin, const std::string& path);
  // A decoded pad of the file: true when the tracks keep it to be linked at "no more pads".
  bool Hold(GstPad* pad, const std::string& kind);
  // After preroll: the default choice of tracks.
  void Prerolled();
  void OnBusMessage(GstMessage* msg);
  // A new video output bin: watched for screenshots, and given the overlays when subtitles are
  // wired.
  void DecorateVideoBin(GstElement* bin);
  // The picture width people should see for a frame of width x height (the aspect override).
  int32_t ShownWidth(int32_t width, int32_t height);
  void Shutdown();  // the graph closes: no more events, nothing more linked

  // ---- IMDTracks / IMDChapters, minus the IUnknown and message slots ----
  HRESULT GetTrackCount(int32_t kind, int32_t* count);
  HRESULT GetTrackInfo(int32_t kind, int32_t index, TMDTrackInfo* info);
  HRESULT GetSelectedTrack(int32_t kind, int32_t* index);
  HRESULT SelectTrack(int32_t kind, int32_t index);
  HRESULT AddSubtitleFile(const char16_t* path);
  HRESULT SetSubtitleDelay(int32_t ms);
  HRESULT GetSubtitleDelay(int32_t* ms);
  HRESULT SetAspect(int32_t aspect);
  HRESULT GetAspect(int32_t* aspect);
  HRESULT SetZoomToFill(BOOL32 fill);
  HRESULT GetZoomToFill(BOOL32* fill);
  HRESULT FrameStep();
  HRESULT SaveScreenshot(const char16_t* path, int32_t* width, int32_t* height);
  HRESULT GetMediaInfo(char16_t* text, int32_t capacity);
  HRESULT SetPreferredLanguages(const char16_t* languages);
  HRESULT GetChapterCount(int32_t* count);
  HRESULT GetChapter(int32_t index, double* start, char16_t* title, int32_t capacity);
  HRESULT GetCurrentChapter(int32_t* index);
  HRESULT GoToChapter(int32_t index);

 private:
  struct TTrack {
    int32_t Kind = MDTK_AUDIO;
    int32_t Flags = 0;
    bool Styled = false;       // ASS/SSA for the styled renderer
    std::string Language;      // normalised (two letters where known)
    std::string Title;
    std::string Codec;
    std::string FilePath;      // external subtitle file
    uint32_t Bitrate = 0;
    GstPad* Pad = nullptr;     // the decoded pad (one reference), until linked
    const void* Source = nullptr;  // the decoded pad, only as its identity (its tags come later)
    bool Tagged = false;       // the stream's own tags arrived
    GstPad* SelectorPad = nullptr;  // its sink pad on a selector (one reference), or nil
    GstPad* FileSource = nullptr;   // a subtitle file's source pad (one reference), or nil
  };
  struct TChapter {
    double Start;
    std::string Title;
  };

  static void NoMorePads(GstElement* element, gpointer self);
  static GstPadProbeReturn TagProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn FrameProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn FlushProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  void WatchFlushes(GstElement* selector);
  bool ApplyPending_unlocked(GstElement* selector);
  void Expose();
  void ReadTags_unlocked(TTrack& t, const GstTagList* tags);
  GstElement* MakeSelector(const char* name, bool syncStreams);
  GstPad* ExternalSource(const std::string& path, const std::string& encoding);
  int IndexOf_unlocked(int32_t kind, int ordinal) const;  // ordinal among the kind -> list index
  std::vector<int> OfKind_unlocked(int32_t kind) const;
  HRESULT Select(int32_t kind, int32_t index, bool refresh);
  void ApplySubtitle_unlocked();
  void Refresh();  // a flushing seek to where the media are: the switch shows at once
  // Posts the change event; unless `always`, only for media that have tracks to choose or chapters.
  void Announce(bool always);
  GstElement* VideoSink();

  TMDFilterGraph* FGraph;  // owns this
  GstElement* FPipeline;   // the graph's; no reference of ours

  std::mutex FLock;
  std::condition_variable FTagCv;  // a stream's tags arrived
  bool FPrepared = false;
  bool FExposed = false;
  bool FWired = false;   // the selectors and overlays are in use
  bool FShutdown = false;
  std::string FMediaPath;
  std::string FContainer;
  std::vector<std::string> FLanguages;  // normalised
  std::vector<TTrack> FTracks;          // in the order the streams came, externals last
  std::vector<std::string> FPendingFiles;  // subtitle files found beside the media
  GstElement* FAudioSelector = nullptr;    // one reference each, when wired
  GstElement* FVideoSelector = nullptr;
  GstElement* FTextSelector = nullptr;
  GstElement* FStyledSelector = nullptr;
  GstElement* FTextOverlay = nullptr;
  GstElement* FStyledOverlay = nullptr;
  GstElement* FVideoBin = nullptr;
  int FSelected[3] = {-1, -1, -1};  // list indexes into FTracks per kind
  // A selector switches its input while the position is renewed, when the flush passes it: a
  // stream blocked in a paused output would otherwise hold the switch (and the renewal) up.
  std::vector<std::pair<GstElement*, GstPad*>> FPending;  // selector, its input to be; no references
  int32_t FDelayMs = 0;
  int32_t FAspect = MDAR_AUTO;
  bool FZoom = false;
  GstSample* FLastFrame = nullptr;  // the newest frame that reached the video output
  std::vector<TChapter> FChapters;
};

// Hands out IMDTracks or IMDChapters over the graph's tracks; the object holds a reference to
// the graph. E_NOINTERFACE for other identities.
HRESULT MDMakeTracksPort(IUnknown* graph, TMDGstTracks* tracks, const GUID& iid, void** obj);

// Whether video is decoded by the graphics device: when a render node (/dev/dri/renderD*) is
// there and a VA-API decoder element is installed, the VA decoders rank above the software ones;
// otherwise they rank below them, so that an unusable device is never tried. Returns true when
// the device is used.
bool MDChooseHardwareDecoding(bool renderNodePresent, bool vaDecodersInstalled);
// Applies the choice to the registry once per process and says what was chosen.
bool MDApplyHardwareDecoding();
