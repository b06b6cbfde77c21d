// UBasePlay.h - the playback module "Simple Playback".
//
// Owns at most one piece of open media: a file played through a file graph (TGraph2) or a
// network stream played through a stream graph (TMDStreamGraph2). Other modules drive it
// through IMDPlayer and IMDVideo; the six playback actions arrive as MDM_ACTION messages. What
// happens to the media is posted to the kernel as MDM_NOTIFY (MDN_* codes).
//
// Threads
//   - HandleMessage runs on the kernel's dispatch thread: Play, Stop, Pause and the seeks run
//     there; Close Media is moved to the host's main thread through the kernel's Synchronize.
//   - OpenFile and OpenStream run on the caller's thread, whose thread-default GLib main context
//     then serves the graph's event window (the main thread's, also for the dispatch thread,
//     which pushes none). The host's main thread is the natural caller; a playlist module may
//     open from HandleMessage. CloseMedia may destroy the graph on any thread: the graph's
//     event window waits for its procedure if that is running on the main thread meanwhile.
//   - OnOpened / OnOpenFailed arrive on the file graph's open thread or the stream source's
//     reader thread; they only change FOpening and post to the kernel.
//   - SetState runs on the thread that changes the kernel's state (the main thread).
//   - OpenStream connects on its caller's thread (up to several seconds) without holding
//     FGraphLock: meanwhile every other call answers at once (not ready: E_FAIL), and
//     CloseMedia or another open cuts the connect off (the pending OpenStream fails with
//     MD_E_ABORTED). CloseMedia also ends a stream whose server accepted and stays silent.
//   - Seeks asked for by the seek actions and RequestPosition run on the module's seeker thread,
//     one at a time; requests made meanwhile are merged (the last target wins, steps add up).
// Locks
//   - FOpenLock is held by an opener for its whole open, so openers take turns; nothing else
//     takes it and nobody waits for the main thread while holding it.
//   - FGraphLock (re-entrant) guards the graph pointers, the mode and FConnecting; it is held
//     only for short steps, never across a connect or a seek, so a player call on one
//     thread never meets a graph another thread is destroying and never waits for long. The
//     graph notifications never take it, so closing (which may wait for an open thread)
//     cannot deadlock against them.
//   - FInfoLock guards what is open and the last error (the notifications write them).
//   - FSeekLock guards the seeker's requests.
//     Lock order: the kernel's registry lock, FOpenLock, FGraphLock, FInfoLock, FSeekLock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "UMDBaseModule.h"
#include "UMDPlatform.h"
#include "UMDTags.h"
#include "UMDTracks.h"

class TGraph2;

// The speed ladder of the Faster and Slower actions, 0.25 to 4 (UBasePlaySpeed.cpp).
double MDNextRate(double current, int direction);
class TMDStreamGraph2;

class TBasePlay final : public TMDComImpl<TMDBaseModule, IMDPlayer, IMDVideo, IMDPlayer2,
                                            IMDTags, IMDTracks, IMDChapters> {
 public:
  static constexpr uint8_t kModeNone = 0;
  static constexpr uint8_t kModeFile = 1;
  static constexpr uint8_t kModeStream = 2;

  TBasePlay(IMDKernel* kernel, const TMDModuleInfo* info);
  ~TBasePlay() override;

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override;
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override;
  HRESULT MDCALL SetState(int32_t state) override;

  // IMDPlayer
  HRESULT MDCALL QueryGraphInterface(const GUID* iid, void** obj) override;
  HRESULT MDCALL OpenFile(const char16_t* fileName) override;
  HRESULT MDCALL OpenStream(const char16_t* url) override;
  HRESULT MDCALL CloseMedia() override;
  HRESULT MDCALL Play() override;
  HRESULT MDCALL StopPlayback() override;
  HRESULT MDCALL Pause() override;
  HRESULT MDCALL GetDuration(double* seconds) override;
  HRESULT MDCALL GetPosition(double* seconds) override;
  HRESULT MDCALL SetPosition(double seconds) override;
  HRESULT MDCALL GetRate(double* rate) override;
  HRESULT MDCALL SetRate(double rate) override;

  // IMDVideo
  HRESULT MDCALL HasVideo() override;
  HRESULT MDCALL GetVideoSize(int32_t* width, int32_t* height) override;
  HRESULT MDCALL GetVideoVisible(BOOL32* visible) override;
  HRESULT MDCALL SetVideoVisible(BOOL32 visible) override;
  HRESULT MDCALL GetVideoOwner(MDHANDLE* owner) override;
  HRESULT MDCALL SetVideoOwner(MDHANDLE owner) override;
  HRESULT MDCALL GetVideoPosition(int32_t* left, int32_t* top, int32_t* width,
                                  int32_t* height) override;
  HRESULT MDCALL SetVideoPosition(int32_t left, int32_t top, int32_t width,
                                  int32_t height) override;
  HRESULT MDCALL SetMessageDrain(MDHANDLE window) override;
  HRESULT MDCALL NotifyOwnerMessage(uint32_t message, uint32_t wParam, uint32_t lParam) override;

  // IMDPlayer2
  HRESULT MDCALL GetLastError(int32_t* reason, char16_t* text, int32_t capacity) override;
  HRESULT MDCALL GetOpenMedia(char16_t* name, int32_t capacity, BOOL32* stream) override;
  HRESULT MDCALL RequestPosition(double seconds, BOOL32 accurate) override;

  // IMDTags (UBasePlayTags.cpp): the open media's tags, from the graph that plays them; a
  // stream's in-band title from its source. Any thread; FGraphLock only for short steps.
  HRESULT MDCALL GetTag(int32_t field, char16_t* text, int32_t capacity, int32_t* length) override;
  HRESULT MDCALL GetTagDuration(double* seconds) override;
  HRESULT MDCALL GetCover(uint8_t* data, int32_t capacity, int32_t* size, char16_t* mime,
                          int32_t mimeCapacity) override;
  uint32_t MDCALL GetTagsChangeCount() override { return FTagChanges.load(); }
  // IMDTracks and IMDChapters (UBasePlayTracks.cpp): handed on to the file graph's tracks.
  HRESULT MDCALL GetTrackCount(int32_t kind, int32_t* count) override;
  HRESULT MDCALL GetTrackInfo(int32_t kind, int32_t index, TMDTrackInfo* info) override;
  HRESULT MDCALL GetSelectedTrack(int32_t kind, int32_t* index) override;
  HRESULT MDCALL SelectTrack(int32_t kind, int32_t index) override;
  HRESULT MDCALL AddSubtitleFile(const char16_t* path) override;
  HRESULT MDCALL SetSubtitleDelay(int32_t ms) override;
  HRESULT MDCALL GetSubtitleDelay(int32_t* ms) override;
  HRESULT MDCALL SetAspect(int32_t aspect) override;
  HRESULT MDCALL GetAspect(int32_t* aspect) override;
  HRESULT MDCALL SetZoomToFill(BOOL32 fill) override;
  HRESULT MDCALL GetZoomToFill(BOOL32* fill) override;
  HRESULT MDCALL FrameStep() override;
  HRESULT MDCALL SaveScreenshot(const char16_t* path, int32_t* width, int32_t* height) override;
  HRESULT MDCALL GetMediaInfo(char16_t* text, int32_t capacity) override;
  HRESULT MDCALL SetPreferredLanguages(const char16_t* languages) override;
  HRESULT MDCALL GetChapterCount(int32_t* count) override;
  HRESULT MDCALL GetChapter(int32_t index, double* start, char16_t* title, int32_t capacity) override;
  HRESULT MDCALL GetCurrentChapter(int32_t* index) override;
  HRESULT MDCALL GoToChapter(int32_t index) override;

  // Moves a file by `delta` seconds (the seek actions) on the seeker thread, added to steps
  // not yet carried out; S_OK once asked for, S_FALSE for a stream.
  HRESULT SeekBy(double delta);
  // The speed actions (UBasePlaySpeed.cpp): the next rate up (+1) or down (-1) the ladder of
  // MDNextRate, or 1 (0). S_FALSE for a stream or at the end of the ladder.
  HRESULT StepRate(int direction);
  uint8_t Mode() const { return FMode.load(std::memory_order_acquire); }
  bool Opening() const { return FOpening.load(std::memory_order_acquire); }

 private:
  bool Ready() const { return State() == KS_RUNNING && Mode() != kModeNone; }
  template <class G>
  void Connect(G& graph);
  // Opens a new graph of kind G in `slot` (closing what was open) and sets the mode; a failure
  // reported at once closes it again.
  template <class G>
  HRESULT OpenWith(std::unique_ptr<G>& slot, uint8_t mode, const char16_t* name);
  // Runs `call` on the file graph's video window; the common rules of the IMDVideo setters and
  // getters (not ready, stream, no video window) are applied first. `zero` clears the outputs.
  template <class Call, class Zero>
  HRESULT WithVideoWindow(Call call, Zero zero);
  void PostNotify(int32_t code) { PostToKernel(MDM_NOTIFY, code, 0); }
  // Keeps the reason and text of a failure and posts MDN_ERROR.
  void ReportError(HRESULT status, bool stream, bool post);
  void CloseMedia_unlocked();  // FGraphLock held
  void SeekLoop();
  void QueueSeek(std::optional<double> to, double delta, bool accurate);
  void ClearSeeks();
  bool StreamMedia() {
    std::lock_guard<std::mutex> g(FInfoLock);
    return FMediaStream;
  }

  static void MDCALL OnOpened(void* self, void* sender);
  static void MDCALL OnClosed(void* self, void* sender);
  static void MDCALL OnOpenFailed(void* self, void* sender);
  static void MDCALL OnComplete(void* self, void* sender);
  static void MDCALL RunCloseMedia(void* self, void* sender);
  static void MDCALL OnError(void* self, void* sender);
  static void MDCALL OnTags(void* self, void* sender);
  static void MDCALL OnTracks(void* self, void* sender);
  // The tracks action codes (MDA_SCREENSHOT ... MDA_CYCLE_SUBTITLES); false for other codes.
  bool TracksAction(int32_t code);
  // The file graph's tracks, taken under FGraphLock and used without it (calls that seek must
  // not hold it). E_FAIL not ready, S_FALSE for a stream.
  HRESULT Tracks(TComPtr<IMDTracks>& tracks);
  HRESULT Chapters(TComPtr<IMDChapters>& chapters);
  // The user's languages: the setting [Playback] Languages, else those of the locale.
  std::u16string PreferredLanguages();
  std::u16string ScreenshotPath();
  static void MDCALL OnSourceEvent(void* self, int32_t event, int32_t param1, int32_t param2);

  TLock FGraphLock;
  std::atomic<uint8_t> FMode{kModeNone};  // written under FGraphLock
  std::atomic<bool> FOpening{false};      // written by the opening calls and the notifications
  std::unique_ptr<TMDStreamGraph2> FStreamGraph;  // guarded by FGraphLock
  std::unique_ptr<TGraph2> FFileGraph;            // guarded by FGraphLock
  TMDStreamGraph2* FConnecting = nullptr;          // guarded by FGraphLock: the stream connecting
  bool FCutOff = false;                            // guarded by FGraphLock: it was cut off
  std::mutex FOpenLock;
  std::atomic<bool> FCompleted{false};
  std::atomic<uint32_t> FTagChanges{0};  // grows with each MDN_TAGS and each open  // the file reached its end and has not moved since

  std::mutex FInfoLock;
  std::u16string FMediaName;  // guarded by FInfoLock
  bool FMediaStream = false;
  int32_t FErrorReason = 0;
  std::u16string FErrorText;
  std::u16string FLanguages;  // set through SetPreferredLanguages; "" until then
  bool FLanguagesSet = false;

  std::mutex FSeekLock;
  std::condition_variable FSeekCv;
  std::optional<double> FSeekTo;  // guarded by FSeekLock, as the next three
  double FSeekDelta = 0.0;
  bool FSeekAccurate = true;
  bool FSeekStop = false;
  std::thread FSeeker;  // started with the module, ended with it
  // The media framework loads while the windows are built, the decoders once they are up
  // (KS_RUNNING or the first open); joined when the module goes.
  TMDMediaPreload FPreload;
};
