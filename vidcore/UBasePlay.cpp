/*
 * Runs a media player module that opens either a file or a network stream into a graph of matching
 * kind, drives play, pause, stop, seek, rate and the video window on whichever is open, and turns
 * graph callbacks into host notifications. FGraphLock guards the graph slots, mode and open flags;
 * FOpenLock lets one open run at a time; FInfoLock guards the media name and last error; FSeekLock
 * guards seeks queued for a background thread started in the constructor. An open sets FOpening,
 * runs the graph's Open outside FGraphLock so a stream connect can be cut off through FConnecting
 * and FCutOff, and OnOpened, OnOpenFailed or a failed open clears FOpening again. Calls that wait
 * for the pipeline, such as seeks, take an IMediaSeeking reference under FGraphLock and use it
 * after releasing the lock.
 */
#include "UBasePlay.h"

#include <algorithm>
#include <mutex>

#include "UGraph.h"
#include "UMDStreamGraph.h"

namespace {
// The window style a non-zero video owner gets: clip siblings, not a child window.
constexpr int32_t kOwnedVideoStyle = 0x04000000;
// Seconds per MDA_SEEK_FORWARD or MDA_SEEK_BACKWARD step; steps are queued as deltas that add up,
// so three forward presses before the seek thread wakes become one 15-second move.
constexpr double kSeekStep = 5.0;

// What a failure means to the user: its reason code and a sentence.
struct TFailure {
  int32_t Reason;
  const char16_t* Text;
};

// Known codes get a fixed reason and sentence; any other code falls to a default picked by the
// media kind, so E_FAIL on a stream gives MDE_NETWORK and on a file MDE_OTHER. The cast lets the
// unsigned constants be matched against the signed HRESULT.
TFailure Describe(HRESULT status, bool stream) {
  switch (static_cast<uint32_t>(status)) {
    case 0x80040265u:  // VFW_E_UNSUPPORTED_STREAM
      return {MDE_DECODE, u"The media could not be decoded: the data is damaged, cut short or of an unknown kind."};
    case 0x80040218u:  // VFW_E_CANNOT_RENDER
      return {MDE_DECODE, u"The media holds no sound or picture that can be played."};
    case 0x80040256u:  // VFW_E_NO_AUDIO_HARDWARE
      return {MDE_OUTPUT, u"The sound or video output device failed or went away."};
    case 0x80070002u:
      return {MDE_OTHER, u"The file cannot be found or read."};
    case 0x80040A09u:  // MD_E_STALLED
      return {MDE_OUTPUT, u"Playback stood still and did not start again: the sound or video output stopped keeping time."};
    case 0x8004022Eu:  // VFW_E_TIMEOUT
      return {MDE_OTHER, u"Opening took too long."};
    case 0x80040A01u:
      return {MDE_NETWORK, u"The address cannot be understood."};
    case 0x80040A02u:
      return {MDE_NETWORK, u"The server's name cannot be found."};
    case 0x80040A03u:
      return {MDE_NETWORK, u"The server cannot be reached (refused or timed out)."};
    case 0x80040A04u:
      return {MDE_NETWORK, u"The server answered with an error."};
    case 0x80040A05u:
      return {MDE_DECODE, u"The server sends something that is not audio we can play."};
    case 0x80040A08u:
      return {MDE_NETWORK, u"certificate not trusted for host"};
    case 0x80040A07u:
      return {MDE_OTHER, u"Opening was cancelled."};
    default:
      break;
  }
  if (stream) return {MDE_NETWORK, u"The stream's connection broke."};
  return {MDE_OTHER, u"Playback stopped on an error."};
}

// Copies `from` into a caller's buffer of `capacity` units, zero-terminated, cut short if needed.
void CopyOut(const std::u16string& from, char16_t* to, int32_t capacity) {
  // A null buffer or a capacity of zero or less copies nothing, so callers may pass (nullptr, 0)
  // when they only want the other outputs.
  if (!to || capacity <= 0) return;
  // One unit is kept for the terminator: with capacity 4 and a 10-unit string, 3 units are copied
  // and to[3] is set to 0.
  const size_t n = std::min(from.size(), static_cast<size_t>(capacity - 1));
  std::copy_n(from.data(), n, to);
  to[n] = 0;
}

// The MDSE_* source events that mean the connection is gone, with the text to show.
const char16_t* SourceFailure(int32_t event, int32_t param1) {
  if (event == MDSE_END) return u"The server closed the stream.";
  if (event != MDSE_ERROR) return nullptr;
  if (param1 == MDSE_ERR_HTTP) return u"The server answered with an error.";
  if (param1 == MDSE_ERR_NOT_AUDIO) return u"The stream turned into something that is not audio we can play.";
  return u"The stream's connection broke.";
}
}  // namespace

TBasePlay::TBasePlay(IMDKernel* kernel, const TMDModuleInfo* info) : TMDComImpl(kernel, info) {
  // The seek thread waits on FSeekCv until a seek is queued or FSeekStop is set, and runs until
  // the destructor joins it.
  FSeeker = std::thread([this] { SeekLoop(); });
}

TBasePlay::~TBasePlay() {
  {
    std::lock_guard<std::mutex> g(FSeekLock);
    FSeekStop = true;
  }
  FSeekCv.notify_all();
  // Joining first means no queued seek can run against a graph that is being closed below.
  if (FSeeker.joinable()) FSeeker.join();
  // A pending open must not call into a module that is gone: a connect is cut off and waited
  // for, a file render is waited for (it always ends), a stream that is still waiting for its
  // source is cut off by closing it.
  {
    std::lock_guard<TLock> guard(FGraphLock);
    if (FConnecting) {
      FCutOff = true;
      FConnecting->AbortOpen();
    }
  }
  // OpenWith holds FOpenLock for its whole run, so taking it here waits until any open in flight
  // has returned; the abort above makes a stream connect return early.
  std::lock_guard<std::mutex> opener(FOpenLock);
  {
    std::lock_guard<TLock> guard(FGraphLock);
    if (FFileGraph) FFileGraph->WaitForOpenThread();
    if (FStreamGraph && FOpening) FStreamGraph->Close();
    FOpening = false;
  }
  // FConnecting is null by now, since OpenWith clears it before releasing FOpenLock, so this
  // closes whatever graph is left.
  CloseMedia();
}

// ---------------------------------------------------------------------------------------------
// IUnknown, messages and states
// ---------------------------------------------------------------------------------------------

HRESULT MDCALL TBasePlay::QueryInterface(const GUID& iid, void** obj) {
  // Each known interface id hands out that interface of this object; anything else goes to the
  // base module.
  return MDQueryGuard(obj, [&]() -> HRESULT {
    if (iid == IID_IMDPlayer) return MDHandOut<IMDPlayer>(this, obj);
    if (iid == IID_IMDPlayer2) return MDHandOut<IMDPlayer2>(this, obj);
    if (iid == IID_IMDTags) return MDHandOut<IMDTags>(this, obj);
    if (iid == IID_IMDVideo) return MDHandOut<IMDVideo>(this, obj);
    if (iid == IID_IMDTracks) return MDHandOut<IMDTracks>(this, obj);
    if (iid == IID_IMDChapters) return MDHandOut<IMDChapters>(this, obj);
    return TMDBaseModule::QueryInterface(iid, obj);
  });
}

HRESULT MDCALL TBasePlay::HandleMessage(const TMDMessage* msg) {
  // Only MDM_ACTION messages are handled here; a null message or any other kind goes to the base
  // module.
  if (!msg || msg->Msg != MDM_ACTION) return TMDBaseModule::HandleMessage(msg);
  // The action's result, including the base handler's answer for an unknown action, is discarded:
  // every MDM_ACTION message answers S_OK.
  MDGuard([&]() -> HRESULT {
    switch (msg->Param1) {
      case MDA_PLAY:
        return Play();
      case MDA_STOP:
        return StopPlayback();
      case MDA_PAUSE:
        return Pause();
      case MDA_CLOSE_MEDIA:
        // The graph belongs to the thread that opened it, normally the host's main thread.
        if (Kernel()) Kernel()->Synchronize({&TBasePlay::RunCloseMedia, this});
        return S_OK;
      case MDA_SEEK_FORWARD:
        return SeekBy(kSeekStep);
      case MDA_SEEK_BACKWARD:
        return SeekBy(-kSeekStep);
      case MDA_FASTER:
        return StepRate(1);
      case MDA_SLOWER:
        return StepRate(-1);
      case MDA_NORMAL_SPEED:
        return StepRate(0);
      default:
        // Actions that TracksAction accepts end here; the rest reach the base handler.
        if (TracksAction(msg->Param1)) return S_OK;
        return TMDBaseModule::HandleMessage(msg);
    }
  });
  return S_OK;
}

HRESULT MDCALL TBasePlay::SetState(int32_t state) {
  const HRESULT hr = TMDBaseModule::SetState(state);
  // Media close whenever the kernel stops running (and when the module is registered).
  if (MD_SUCCEEDED(hr) && state == KS_READY) CloseMedia();
  // Every module runs and the windows are up: the decoders may load now.
  if (MD_SUCCEEDED(hr) && state == KS_RUNNING) FPreload.LoadDecoders();
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Notifications from the graphs
// ---------------------------------------------------------------------------------------------

void MDCALL TBasePlay::OnOpened(void* self, void*) {
  // self is the TBasePlay that Connect registered; these handlers are static so they fit the
  // graphs' callback slots.
  auto* play = static_cast<TBasePlay*>(self);
  // With FOpening cleared, CloseMedia and OpenWith treat this media as open and may close it.
  play->FOpening = false;
  ++play->FTagChanges;  // the new media's tags, none yet or some already
  play->PostNotify(MDN_OPENED);
}

void MDCALL TBasePlay::OnClosed(void* self, void*) {
  static_cast<TBasePlay*>(self)->PostNotify(MDN_CLOSED);
}

// sender is the graph that raised the callback; it is cast by the current media kind, so it must
// be the graph of that kind.
void MDCALL TBasePlay::OnOpenFailed(void* self, void* sender) {
  auto* play = static_cast<TBasePlay*>(self);
  play->FOpening = false;
  play->PostNotify(MDN_OPEN_FAILED);
  // Then why, for those who know MDN_ERROR.
  const bool stream = play->StreamMedia();
  HRESULT why = E_FAIL;
  if (stream) why = static_cast<TMDStreamGraph2*>(sender)->Failure();
  else why = static_cast<TGraph1*>(sender)->Failure();
  // A status that does not read as a failure becomes E_FAIL so Describe always gets a failing
  // code; S_OK, for one, ends up as the default text.
  play->ReportError(MD_FAILED(why) ? why : E_FAIL, stream, true);
  // The failed media are closed when this action comes back, on the host's main thread.
  play->PostToKernel(MDM_ACTION, MDA_CLOSE_MEDIA, 0);
}

void MDCALL TBasePlay::OnComplete(void* self, void*) {
  auto* play = static_cast<TBasePlay*>(self);
  // FCompleted makes the next Play on a file seek to the start before running.
  play->FCompleted = true;
  play->PostNotify(MDN_COMPLETE);
}

void MDCALL TBasePlay::OnError(void* self, void* sender) {
  auto* play = static_cast<TBasePlay*>(self);
  const bool stream = play->StreamMedia();
  HRESULT why = E_FAIL;
  if (stream) why = static_cast<TMDStreamGraph2*>(sender)->Failure();
  else why = static_cast<TGraph1*>(sender)->Failure();
  // Unlike a failed open, the status is passed unchanged and the media stay open.
  play->ReportError(why, stream, true);
}

void MDCALL TBasePlay::OnSourceEvent(void* self, int32_t event, int32_t param1, int32_t) {
  // Only a stream that played can break: a failure before that is a failed open.
  auto* play = static_cast<TBasePlay*>(self);
  // A title change refreshes the tags through OnTags with no sender.
  if (event == MDSE_TITLE) {
    OnTags(self, nullptr);
    return;
  }
  const char16_t* text = SourceFailure(event, param1);
  if (!text || play->Opening()) return;
  // MDSE_ERROR with MDSE_ERR_NOT_AUDIO gives MDE_DECODE; MDSE_END or any other error gives
  // MDE_NETWORK.
  const int32_t reason = event == MDSE_ERROR && param1 == MDSE_ERR_NOT_AUDIO ? MDE_DECODE : MDE_NETWORK;
  {
    std::lock_guard<std::mutex> g(play->FInfoLock);
    if (play->FErrorReason != 0) return;  // said once per media
    play->FErrorReason = reason;
    play->FErrorText = text;
  }
  play->PostToKernel(MDM_NOTIFY, MDN_ERROR, reason);
}

// Always overwrites the stored reason and text, unlike OnSourceEvent which keeps the first; post
// is false when OpenWith records the cause, since that caller already returns the HRESULT.
void TBasePlay::ReportError(HRESULT status, bool stream, bool post) {
  const TFailure f = Describe(status, stream);
  {
    std::lock_guard<std::mutex> g(FInfoLock);
    FErrorReason = f.Reason;
    FErrorText = f.Text;
  }
  if (post) PostToKernel(MDM_NOTIFY, MDN_ERROR, f.Reason);
}

void MDCALL TBasePlay::RunCloseMedia(void* self, void*) { static_cast<TBasePlay*>(self)->CloseMedia(); }

template <class G>
void TBasePlay::Connect(G& graph) {
  // Every callback is routed to this object's static handlers with this as self.
  graph.OnOpened = {&TBasePlay::OnOpened, this};
  graph.OnClosed = {&TBasePlay::OnClosed, this};
  graph.OnOpenFailed = {&TBasePlay::OnOpenFailed, this};
  graph.OnComplete = {&TBasePlay::OnComplete, this};
  graph.OnError = {&TBasePlay::OnError, this};
  // Only TGraph2 gets the track callback and the preferred languages; a stream graph gets source
  // events instead of tags, and its title events reach OnTags through OnSourceEvent.
  if constexpr (std::is_same_v<G, TGraph2>) {
    graph.OnTracks = {&TBasePlay::OnTracks, this};
    graph.Languages = PreferredLanguages();
  }
  if constexpr (std::is_same_v<G, TMDStreamGraph2>) graph.OnSourceEvent = {&TBasePlay::OnSourceEvent, this};
  else graph.OnTags = {&TBasePlay::OnTags, this};
}

// ---------------------------------------------------------------------------------------------
// IMDPlayer
// ---------------------------------------------------------------------------------------------

template <class G>
HRESULT TBasePlay::OpenWith(std::unique_ptr<G>& slot, uint8_t mode, const char16_t* name) {
  // kStream decides FMediaStream and whether the new graph is published as FConnecting.
  constexpr bool kStream = std::is_same_v<G, TMDStreamGraph2>;
  return MDGuard([&]() -> HRESULT {
    // Checked again at the top of the locked part, since the state may change while waiting for
    // FOpenLock.
    if (State() != KS_RUNNING) return E_FAIL;
    // A stream still connecting is cut off by this open; a file still rendering refuses it.
    {
      std::lock_guard<TLock> guard(FGraphLock);
      // A stream connect holds FOpenLock until its Open returns, so it is aborted before waiting
      // for that lock; without this the new open would wait out the whole connect.
      if (FConnecting) {
        FCutOff = true;
        FConnecting->AbortOpen();
      }
    }
    std::lock_guard<std::mutex> opener(FOpenLock);
    std::unique_ptr<G> graph;
    {
      std::lock_guard<TLock> guard(FGraphLock);
      if (State() != KS_RUNNING) return E_FAIL;
      // A file still rendering keeps the open; a stream waiting for its server is given up.
      if (Opening() && !(FStreamGraph && !FFileGraph)) return E_FAIL;
      FOpening = false;
      CloseMedia_unlocked();
      graph = std::make_unique<G>();
      Connect(*graph);
      // Set before Open so Opening() reports true while it runs; OnOpened may clear it during
      // Open.
      FOpening = true;
      FCutOff = false;
      FCompleted = false;
      {
        std::lock_guard<std::mutex> g(FInfoLock);
        FMediaName = name ? name : u"";
        FMediaStream = kStream;
        FErrorReason = 0;
        FErrorText.clear();
      }
      // Only a stream is published, so only a stream connect can be cut off; a file render is
      // waited out.
      if constexpr (kStream) FConnecting = graph.get();
    }
    HRESULT result = E_FAIL;
    try {
      // A stream connects here, without FGraphLock: other callers are answered meanwhile.
      result = graph->Open(name ? name : u"");
    } catch (...) {
      result = E_FAIL;
    }
    std::lock_guard<TLock> guard(FGraphLock);
    FConnecting = nullptr;
    // A connect that was cut off but still succeeded is reported as MD_E_ABORTED, so its graph is
    // closed below.
    if (FCutOff && MD_SUCCEEDED(result)) result = MD_E_ABORTED;
    // The graph is stored even on failure so that CloseMedia_unlocked closes it through the slot.
    slot = std::move(graph);
    FMode = mode;
    if (MD_FAILED(result)) {
      ReportError(result, kStream, false);
      FOpening = false;
      CloseMedia_unlocked();
      std::lock_guard<std::mutex> g(FInfoLock);
      FMediaName.clear();
      FMediaStream = false;
    }
    return result;
  });
}

HRESULT MDCALL TBasePlay::OpenFile(const char16_t* fileName) {
  // Decoders are loaded before each open as well as when the kernel starts running.
  FPreload.LoadDecoders();
  return OpenWith(FFileGraph, kModeFile, fileName);
}

HRESULT MDCALL TBasePlay::OpenStream(const char16_t* url) {
  FPreload.LoadDecoders();
  return OpenWith(FStreamGraph, kModeStream, url);
}

HRESULT MDCALL TBasePlay::CloseMedia() {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    // During a stream connect this returns at once; the thread running OpenWith sees FCutOff and
    // closes what it made.
    if (FConnecting) {
      // The pending OpenStream fails and closes what it made.
      FCutOff = true;
      FConnecting->AbortOpen();
      return S_OK;
    }
    // A file still rendering is left alone (its render always ends); a stream whose server
    // accepted and stays silent is given up.
    if (Opening() && FFileGraph) return S_OK;
    CloseMedia_unlocked();
    // Cleared under FInfoLock so GetOpenMedia then reports no media with S_FALSE.
    std::lock_guard<std::mutex> g(FInfoLock);
    FMediaName.clear();
    FMediaStream = false;
    return S_OK;
  }, S_OK);
}

void TBasePlay::CloseMedia_unlocked() {
  // Drops queued seeks so the seek thread cannot apply them to the next media; the caller holds
  // FGraphLock.
  ClearSeeks();
  if (FFileGraph) {
    FFileGraph->Close();
    FFileGraph.reset();
  }
  if (FStreamGraph) {
    FStreamGraph->Close();
    FStreamGraph.reset();  // closes once more: a stream reports "closed" twice
  }
  FOpening = false;
  FCompleted = false;
  // kModeNone makes the mode checks in Play, Pause and the rest find no graph.
  FMode = kModeNone;
}

HRESULT MDCALL TBasePlay::Play() {
  return MDGuard([&]() -> HRESULT {
    // Play after the end starts again from the beginning (the seek waits: not under the lock).
    TComPtr<IMediaSeeking> rewind;
    {
      std::lock_guard<TLock> guard(FGraphLock);
      // exchange(false) reads and clears the flag in one step, so only one Play after the end
      // rewinds.
      if (Ready() && Mode() == kModeFile && FFileGraph && FCompleted.exchange(false)) rewind = FFileGraph->Seeking();
    }
    if (rewind) {
      REFERENCE_TIME start = 0;
      rewind->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
      rewind = nullptr;
    }
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    HRESULT hr = E_FAIL;
    // When neither mode has its graph, hr stays E_FAIL and no MDN_PLAYING is posted.
    if (Mode() == kModeFile && FFileGraph) hr = FFileGraph->Run();
    if (Mode() == kModeStream && FStreamGraph) hr = FStreamGraph->Run();
    if (MD_SUCCEEDED(hr)) PostNotify(MDN_PLAYING);
    return hr;
  });
}

HRESULT MDCALL TBasePlay::StopPlayback() {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    HRESULT hr = E_FAIL;
    if (Mode() == kModeFile && FFileGraph) {
      hr = FFileGraph->Stop();
      // A stopped file goes back to 0 and clears FCompleted, so the next Play starts from the
      // start without the rewind path; a stream only stops.
      FFileGraph->SetPosition(0.0);
      FCompleted = false;
    }
    if (Mode() == kModeStream && FStreamGraph) hr = FStreamGraph->Stop();
    if (MD_SUCCEEDED(hr)) PostNotify(MDN_STOPPED);
    return hr;
  });
}

HRESULT MDCALL TBasePlay::Pause() {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    HRESULT hr = E_FAIL;
    if (Mode() == kModeFile && FFileGraph) hr = FFileGraph->Pause();
    if (Mode() == kModeStream && FStreamGraph) hr = FStreamGraph->Pause();
    if (MD_SUCCEEDED(hr)) PostNotify(MDN_PAUSED);
    return hr;
  });
}

HRESULT MDCALL TBasePlay::GetDuration(double* seconds) {
  if (!seconds) return E_POINTER;
  *seconds = 0.0;
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    // A stream has no duration: it answers S_OK with the 0 written above.
    if (Mode() == kModeStream) return S_OK;
    if (!FFileGraph) return E_FAIL;
    return FFileGraph->GetDuration(seconds);
  });
}

HRESULT MDCALL TBasePlay::GetPosition(double* seconds) {
  if (!seconds) return E_POINTER;
  *seconds = 0.0;
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    // With no file graph, as for a stream, the answer is S_FALSE with position 0; outputs are
    // zeroed before the guard so every failure path leaves 0.
    if (!FFileGraph) return S_FALSE;
    return FFileGraph->GetPosition(seconds);
  });
}

HRESULT MDCALL TBasePlay::SetPosition(double seconds) {
  return MDGuard([&]() -> HRESULT {
    TComPtr<IMediaSeeking> seeking;
    {
      std::lock_guard<TLock> guard(FGraphLock);
      if (!Ready()) return E_FAIL;
      if (Mode() == kModeStream || !FFileGraph) return S_FALSE;
      seeking = FFileGraph->Seeking();
    }
    // The seek waits for the pipeline to settle: not under FGraphLock.
    if (!seeking) return E_FAIL;
    // Unlike RequestPosition, this seeks at once on the calling thread rather than queueing.
    REFERENCE_TIME at = MDSecondsToTime(seconds);
    const HRESULT hr = seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    if (MD_SUCCEEDED(hr)) FCompleted = false;
    return hr;
  });
}

HRESULT MDCALL TBasePlay::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  *rate = 1.0;
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    if (Mode() == kModeStream || !FFileGraph) return S_FALSE;
    return FFileGraph->GetRate(rate);
  });
}

HRESULT MDCALL TBasePlay::SetRate(double rate) {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    if (Mode() == kModeStream || !FFileGraph) return S_FALSE;
    return FFileGraph->SetRate(rate);
  });
}

HRESULT TBasePlay::SeekBy(double delta) {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    if (Mode() == kModeStream || !FFileGraph) return S_FALSE;
    // Only queued: this returns before the seek happens, and steps queued meanwhile add up.
    QueueSeek(std::nullopt, delta, true);
    return S_OK;
  });
}

HRESULT MDCALL TBasePlay::RequestPosition(double seconds, BOOL32 accurate) {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    if (Mode() == kModeStream || !FFileGraph) return S_FALSE;
    // accurate false asks the seek thread for a keyframe seek.
    QueueSeek(seconds, 0.0, accurate != MD_FALSE);
    return S_OK;
  });
}

void TBasePlay::QueueSeek(std::optional<double> to, double delta, bool accurate) {
  {
    std::lock_guard<std::mutex> g(FSeekLock);
    // A target discards pending steps, but a step queued after a target does not clear it:
    // RequestPosition(60) then SeekBy(5) before the thread wakes leaves target 60 and delta 5, and
    // SeekLoop seeks to 60 and drops the 5.
    if (to) {
      FSeekTo = to;
      FSeekDelta = 0.0;
    } else {
      FSeekDelta += delta;
    }
    // The last caller's accuracy applies to the combined seek.
    FSeekAccurate = accurate;
  }
  FSeekCv.notify_all();
}

void TBasePlay::ClearSeeks() {
  std::lock_guard<std::mutex> g(FSeekLock);
  FSeekTo.reset();
  FSeekDelta = 0.0;
}

void TBasePlay::SeekLoop() {
  std::unique_lock<std::mutex> g(FSeekLock);
  for (;;) {
    // The predicate guards against spurious wakeups and skips the wait if work was queued before
    // it began.
    FSeekCv.wait(g, [&] { return FSeekStop || FSeekTo || FSeekDelta != 0.0; });
    // Stop is checked before pending seeks, so the destructor does not wait for queued seeks to
    // run.
    if (FSeekStop) return;
    const std::optional<double> to = FSeekTo;
    const double delta = FSeekDelta;
    const bool accurate = FSeekAccurate;
    FSeekTo.reset();
    FSeekDelta = 0.0;
    // Unlocked during the seek so QueueSeek callers do not block and new requests gather for the
    // next pass.
    g.unlock();
    TComPtr<IMediaSeeking> seeking;
    {
      std::lock_guard<TLock> guard(FGraphLock);
      // Checked again because the media may have closed or changed since the seek was queued.
      if (Ready() && Mode() == kModeFile && FFileGraph) seeking = FFileGraph->Seeking();
    }
    if (seeking) {
      // A step goes from where the file is now (the last seek's target reads back at once).
      // Not limited to 0 or the duration: the graph keeps positions inside the media.
      REFERENCE_TIME at = 0;
      if (to) {
        at = MDSecondsToTime(*to);
      } else {
        REFERENCE_TIME now = 0;
        seeking->GetCurrentPosition(&now);
        // At 30 s with a pending delta of -15, the target is 15 s.
        at = MDSecondsToTime(MDTimeToSeconds(now) + delta);
      }
      const uint32_t flags = AM_SEEKING_AbsolutePositioning | (accurate ? 0u : AM_SEEKING_SeekToKeyFrame);
      if (MD_SUCCEEDED(seeking->SetPositions(&at, flags, nullptr, AM_SEEKING_NoPositioning))) FCompleted = false;
    }
    seeking = nullptr;
    // Relocked before looping so the wait and the reads above run under FSeekLock.
    g.lock();
  }
}

HRESULT MDCALL TBasePlay::GetLastError(int32_t* reason, char16_t* text, int32_t capacity) {
  // text may be null only with capacity 0 or less.
  if (!reason || (!text && capacity > 0)) return E_POINTER;
  std::lock_guard<std::mutex> g(FInfoLock);
  *reason = FErrorReason;
  CopyOut(FErrorText, text, capacity);
  // S_FALSE when no error has been stored since the media were opened.
  return FErrorReason ? S_OK : S_FALSE;
}

HRESULT MDCALL TBasePlay::GetOpenMedia(char16_t* name, int32_t capacity, BOOL32* stream) {
  if (!stream || (!name && capacity > 0)) return E_POINTER;
  std::lock_guard<std::mutex> g(FInfoLock);
  CopyOut(FMediaName, name, capacity);
  *stream = FMediaStream ? MD_TRUE : MD_FALSE;
  // S_FALSE when no media name is stored, after CloseMedia or a failed open.
  return FMediaName.empty() ? S_FALSE : S_OK;
}

HRESULT MDCALL TBasePlay::QueryGraphInterface(const GUID* iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready() || !iid) return E_FAIL;
    TComPtr<IGraphBuilder> graph;
    if (Mode() == kModeFile && FFileGraph) graph = FFileGraph->Graph();
    if (Mode() == kModeStream && FStreamGraph) graph = FStreamGraph->Graph();
    if (!graph) return E_FAIL;
    // A stream's source answers for itself: its title, name, format and state.
    if (Mode() == kModeStream && (*iid == IID_IMDShoutcastSource || *iid == IID_IMDNetSource)) {
      auto source = FStreamGraph->SourceFilter();
      // Without a source filter the stream answers E_NOINTERFACE rather than asking the graph.
      return source ? source->QueryInterface(*iid, obj) : E_NOINTERFACE;
    }
    return graph->QueryInterface(*iid, obj);
  });
}

// ---------------------------------------------------------------------------------------------
// IMDVideo
// ---------------------------------------------------------------------------------------------

HRESULT MDCALL TBasePlay::HasVideo() {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    // S_OK only for a file whose graph offers IBasicVideo; a stream always answers S_FALSE.
    return Mode() == kModeFile && FFileGraph && FFileGraph->BasicVideo() ? S_OK : S_FALSE;
  });
}

HRESULT MDCALL TBasePlay::GetVideoSize(int32_t* width, int32_t* height) {
  if (!width || !height) return E_POINTER;
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    // Zeroed after the Ready check, so the not-ready E_FAIL leaves the outputs as they were.
    if (!Ready()) return E_FAIL;
    *width = 0;
    *height = 0;
    if (Mode() == kModeStream) return S_FALSE;
    TComPtr<IBasicVideo> video = FFileGraph ? FFileGraph->BasicVideo() : nullptr;
    if (!video) return E_FAIL;
    HRESULT hr = video->get_VideoWidth(width);
    if (MD_SUCCEEDED(hr)) hr = video->get_VideoHeight(height);
    // A failed width or height read sets both back to 0.
    if (MD_FAILED(hr)) *width = *height = 0;
    return hr;
  });
}

template <class Call, class Zero>
HRESULT TBasePlay::WithVideoWindow(Call call, Zero zero) {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FGraphLock);
    if (!Ready()) return E_FAIL;
    // zero runs after the Ready check, so a not-ready call leaves outputs untouched, while a
    // stream returns S_FALSE with zeroed outputs.
    zero();
    if (Mode() == kModeStream) return S_FALSE;
    TComPtr<IVideoWindow> window = FFileGraph ? FFileGraph->VideoWindow() : nullptr;
    if (!window) return E_FAIL;
    call(window.Get());  // its result is not the caller's concern
    return S_OK;
  });
}

HRESULT MDCALL TBasePlay::GetVideoVisible(BOOL32* visible) {
  if (!visible) return E_POINTER;
  return WithVideoWindow([&](IVideoWindow* w) { w->get_Visible(visible); },
                         [&] { *visible = 0; });
}

HRESULT MDCALL TBasePlay::SetVideoVisible(BOOL32 visible) {
  return WithVideoWindow([&](IVideoWindow* w) { w->put_Visible(visible ? MD_TRUE : MD_FALSE); },
                         [] {});
}

HRESULT MDCALL TBasePlay::GetVideoOwner(MDHANDLE* owner) {
  if (!owner) return E_POINTER;
  return WithVideoWindow([&](IVideoWindow* w) { w->get_Owner(owner); }, [&] { *owner = 0; });
}

HRESULT MDCALL TBasePlay::SetVideoOwner(MDHANDLE owner) {
  return WithVideoWindow(
      [&](IVideoWindow* w) {
        // Style and AutoShow are set only when an owner is given; owner 0 detaches the window and
        // leaves its style as it is.
        if (owner != 0) {
          w->put_WindowStyle(kOwnedVideoStyle);
          w->put_AutoShow(0);
        }
        w->put_Owner(owner);
      },
      [] {});
}

HRESULT MDCALL TBasePlay::GetVideoPosition(int32_t* left, int32_t* top, int32_t* width,
                                           int32_t* height) {
  if (!left || !top || !width || !height) return E_POINTER;
  return WithVideoWindow([&](IVideoWindow* w) { w->GetWindowPosition(left, top, width, height); },
                         [&] { *left = *top = *width = *height = 0; });
}

HRESULT MDCALL TBasePlay::SetVideoPosition(int32_t left, int32_t top, int32_t width,
                                           int32_t height) {
  return WithVideoWindow(
      [&](IVideoWindow* w) { w->SetWindowPosition(left, top, width, height); }, [] {});
}

HRESULT MDCALL TBasePlay::SetMessageDrain(MDHANDLE window) {
  return WithVideoWindow([&](IVideoWindow* w) { w->put_MessageDrain(window); }, [] {});
}

HRESULT MDCALL TBasePlay::NotifyOwnerMessage(uint32_t message, uint32_t wParam, uint32_t lParam) {
  return WithVideoWindow(
      [&](IVideoWindow* w) {
        // The 32-bit message arguments are widened to LONG_PTR for the window call.
        w->NotifyOwnerMessage(0, static_cast<int32_t>(message), static_cast<LONG_PTR>(wParam),
                              static_cast<LONG_PTR>(lParam));
      },
      [] {});
}
