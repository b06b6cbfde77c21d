// UMDTracks.h - the tracks, subtitles, picture and chapters of the open media, answered by the
// playback module ("Simple Playback") through QueryInterface, like IMDPlayer.
//
// Threads
//   - Every method may be called from any thread. Selecting a track, the subtitle delay and the
//     picture settings take effect at once on the playing media, without re-opening it and
//     without moving its position.
//   - MDM_NOTIFY with Param1 = MDN_TRACKS (posted to the kernel, delivered on the dispatch thread)
//     says that the track list, the selection or the chapter list changed; read them again.
// Buffers
//   - TMDTrackInfo is a plain record the caller provides; texts in it are zero-terminated and cut
//     short to their arrays. Other texts come back copied into the caller's buffer of `capacity`
//     char16_t, zero-terminated. Texts passed in are borrowed for the call.
// Results
//   - E_FAIL when no file is open (or outside KS_RUNNING), S_FALSE for a network stream (it has
//     one audio track and nothing of this), E_INVALIDARG for an index or kind out of range,
//     E_POINTER for a nil output.
#pragma once

#include "UMDTypes.h"

// The list or selection of tracks, or the chapters, changed (MDM_NOTIFY Param1; Param2 = 0).
inline constexpr int32_t MDN_TRACKS = 0xFA0A;

// Actions of the playback library beyond the six of the transport.
inline constexpr int32_t MDA_SCREENSHOT = 0x0A10;      // the current frame into a PNG file
inline constexpr int32_t MDA_FRAME_STEP = 0x0A11;      // one frame forward, paused
inline constexpr int32_t MDA_CYCLE_ASPECT = 0x0A12;    // auto, 4:3, 16:9, 2.35:1, auto, ...
inline constexpr int32_t MDA_NEXT_CHAPTER = 0x0A13;
inline constexpr int32_t MDA_PREV_CHAPTER = 0x0A14;
inline constexpr int32_t MDA_SUB_DELAY_MORE = 0x0A15;  // subtitles 100 ms later
inline constexpr int32_t MDA_SUB_DELAY_LESS = 0x0A16;  // subtitles 100 ms earlier
inline constexpr int32_t MDA_CYCLE_AUDIO = 0x0A17;
inline constexpr int32_t MDA_CYCLE_SUBTITLES = 0x0A18; // through the subtitle tracks and none

// Track kinds.
inline constexpr int32_t MDTK_AUDIO = 0;
inline constexpr int32_t MDTK_VIDEO = 1;
inline constexpr int32_t MDTK_SUBTITLE = 2;

// Track flags.
inline constexpr int32_t MDTF_DEFAULT = 0x1;   // the file marks it as the one to play
inline constexpr int32_t MDTF_FORCED = 0x2;    // subtitles meant to show whatever the choice
inline constexpr int32_t MDTF_EXTERNAL = 0x4;  // a subtitle file beside the media or added
inline constexpr int32_t MDTF_STYLED = 0x8;    // styled subtitles (ASS/SSA), drawn with their styles

// Picture shapes (SetAspect).
inline constexpr int32_t MDAR_AUTO = 0;  // as the media says
inline constexpr int32_t MDAR_4_3 = 1;
inline constexpr int32_t MDAR_16_9 = 2;
inline constexpr int32_t MDAR_235_1 = 3;

struct TMDTrackInfo {
  int32_t Kind;           // MDTK_*
  int32_t Flags;          // MDTF_*
  char16_t Language[16];  // as the media gives it, two letters where known ("en"); "" unknown
  char16_t Title[128];    // "" when none
  char16_t Codec[64];     // a readable codec name ("Vorbis", "SubRip", ...)
};

struct IMDTracks : IMDMessageSink {
  virtual HRESULT MDCALL GetTrackCount(int32_t kind, int32_t* count) = 0;                    // 4
  virtual HRESULT MDCALL GetTrackInfo(int32_t kind, int32_t index, TMDTrackInfo* info) = 0;  // 5
  // 6: the selected track's index, -1 for none (subtitles off).
  virtual HRESULT MDCALL GetSelectedTrack(int32_t kind, int32_t* index) = 0;
  // 7: index -1 turns subtitles off (audio and video always keep one when they have any).
  virtual HRESULT MDCALL SelectTrack(int32_t kind, int32_t index) = 0;
  // 8: adds a subtitle file (.srt, .ass, .ssa, .vtt, .sub) as a track and selects it. Text in
  //    UTF-8, UTF-16 with a byte order mark, Windows-1251 or Windows-1252/Latin-1 is recognised.
  //    E_INVALIDARG: not a subtitle file that can be read. S_FALSE: the media were opened without
  //    subtitle overlays (one sound and one picture stream, no subtitles in or beside them), so
  //    the file is not shown; put it beside the media under their name and open them again.
  virtual HRESULT MDCALL AddSubtitleFile(const char16_t* path) = 0;
  // 9, 10: milliseconds the subtitles are shown later (negative: earlier).
  virtual HRESULT MDCALL SetSubtitleDelay(int32_t ms) = 0;
  virtual HRESULT MDCALL GetSubtitleDelay(int32_t* ms) = 0;
  // 11, 12: MDAR_*; 13, 14: fill the video area, cropping what does not fit (MD_TRUE) or show
  //     the whole picture with bars (MD_FALSE).
  virtual HRESULT MDCALL SetAspect(int32_t aspect) = 0;
  virtual HRESULT MDCALL GetAspect(int32_t* aspect) = 0;
  virtual HRESULT MDCALL SetZoomToFill(BOOL32 fill) = 0;
  virtual HRESULT MDCALL GetZoomToFill(BOOL32* fill) = 0;
  // 15: pauses if playing and shows the next frame. S_FALSE without video.
  virtual HRESULT MDCALL FrameStep() = 0;
  // 16: writes the frame on show, at the media's size, as a PNG; width and height (may be nil)
  //     receive its size. S_FALSE without video or before the first frame.
  virtual HRESULT MDCALL SaveScreenshot(const char16_t* path, int32_t* width, int32_t* height) = 0;
  // 17: what the media are, for people: container, tracks, codecs, bit rates, decoders in use;
  //     lines separated by '\n'. S_FALSE when it did not fit (cut short).
  virtual HRESULT MDCALL GetMediaInfo(char16_t* text, int32_t capacity) = 0;
  // 18: the languages to prefer when media open, most wanted first, comma separated
  //     ("de,en"; two or three letter codes). Applies to the next open.
  virtual HRESULT MDCALL SetPreferredLanguages(const char16_t* languages) = 0;
};
MD_DEFINE_IID(IMDTracks, 0x7AEB650B, 0x40A4, 0x4D57, 0xB9, 0xED, 0x96, 0x2C, 0x9E, 0xD6, 0xAB, 0x68)

// Chapters of the open file (a table of contents of Matroska or MP4), in time order.
struct IMDChapters : IMDMessageSink {
  virtual HRESULT MDCALL GetChapterCount(int32_t* count) = 0;  // 4
  // 5: start in seconds and title ("" when none).
  virtual HRESULT MDCALL GetChapter(int32_t index, double* start, char16_t* title,
                                    int32_t capacity) = 0;
  // 6: the chapter the position is in, -1 before the first one or without chapters.
  virtual HRESULT MDCALL GetCurrentChapter(int32_t* index) = 0;
  // 7: moves to the chapter's start.
  virtual HRESULT MDCALL GoToChapter(int32_t index) = 0;
};
MD_DEFINE_IID(IMDChapters, 0x14E8088B, 0xD53C, 0x4450, 0xB7, 0xB4, 0x95, 0xEC, 0x2D, 0x45, 0x90, 0xF4)
