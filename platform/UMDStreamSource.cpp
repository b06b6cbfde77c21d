// UMDStreamSource.cpp - the network stream source filters: "Midavo Shoutcast Source" (HTTP and
// HTTPS with ICY metadata) and "MDSF NetSource" (MPEG audio over a bare TCP connection).
//
// A source is a filter over an appsrc (pin "Output", caps audio/mpeg until the audio turns out
// to be something else: then no stated format, and the graph decodes by content). OpenUrl
// connects and looks at the first answer on the caller's thread, within short time limits, so
// that a refused connection, an unknown host, an untrusted certificate, an HTTP error or data
// that is not audio fail OpenUrl at once; redirects are followed and a playlist is resolved to
// its first entry that opens. Then a reader thread of the source takes over: it keeps reading,
// reports through the callback and keeps every audio byte in a queue from which the appsrc is
// fed when the graph asks for data, so nothing that arrives before the graph is built is lost.
// A live HTTP stream that drops while playing is reconnected by the reader thread.
//
// Threads and locks
//   - TShared is what the reader thread and the appsrc's streaming thread use; the reader
//     thread and the filter each hold it by shared_ptr, so the filter may be released from
//     inside its own callback (the reader thread then ends by itself after the callback).
//   - CbLock (re-entrant) is held while the callback runs and while SetCallback swaps it, so
//     after SetCallback(nil) on another thread no report is running.
//   - BufLock guards the audio queue, the "appsrc wants data" flag, the end flag and the
//     buffering fields; pushes into the appsrc happen under it so chunks keep their order.
//   - InfoLock guards the title, the stream name and the format.
//   - CloseUrl may come from another thread while OpenUrl is still resolving, connecting,
//     shaking hands or waiting for the first answer: it raises the abort flag and cancels the
//     shared GCancellable that every wait watches, so OpenUrl fails with MD_E_ABORTED within a
//     few milliseconds; the same cancel ends a reconnect pause. A source closed once stays closed.
#include <poll.h>

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "UMDGstFilter.h"
#include "UMDGstGraph.h"
#include "UMDPlatform.h"
#include "UMDStreamConn.h"
#include "UMDStreamOpen.h"
#include "UMDStreamParse.h"

namespace {

using Clock = std::chrono::steady_clock;
using TStreamParser = TMDStreamParser;
using TConn = TMDStreamConn;

constexpr size_t kHoldLimit = 4 * 1024 * 1024;  // queue size at which reading pauses
constexpr size_t kChunk = 32 * 1024;

// ---- what the reader thread, the appsrc and the filter share ---------------------------------

struct TShared {
  explicit TShared(bool http) : Http(http), Cancel(g_cancellable_new()) {}
  ~TShared() {
    if (Src) gst_object_unref(Src);
    if (Format) gst_object_unref(Format);
    g_object_unref(Cancel);
  }

  const bool Http;
  GCancellable* const Cancel;  // cancelled by CloseUrl and when the reader is stopped

  std::recursive_mutex CbLock;
  TMDSourceCallback Callback = nullptr;  // guarded by CbLock
  void* UserData = nullptr;

  std::mutex BufLock;
  std::condition_variable BufCv;
  std::deque<std::vector<uint8_t>> Queue;  // guarded by BufLock, as the fields up to Live
  size_t Held = 0;
  bool Wanted = false;
  bool Ended = false;
  bool Pulled = false;   // the graph has asked for data: it plays (or prerolls)
  bool Starved = false;  // the queue ran empty while playing: hold back until Refill is held
  size_t Refill = 32 * 1024;      // bytes held before playing goes on after running empty
  size_t LiveKeep = 256 * 1024;   // a live stream keeps no more than this (about 8 s)
  bool Live = false;              // a live HTTP stream: old audio may be dropped
  GstAppSrc* Src = nullptr;       // one reference each; set at construction
  GstElement* Format = nullptr;   // the capsfilter behind the appsrc

  std::mutex InfoLock;
  std::string Title;  // guarded by InfoLock, as the next three
  std::string Name;
  std::string FormatText;
  TMDAudioKind Kind = TMDAudioKind::Unknown;
  int Kbps = 0;

  std::atomic<bool> Stop{false};
  std::atomic<int64_t> Received{0};
  // Read at any time. The change into buffering and the refill's change to playing are made
  // under BufLock, with the fill they depend on, so that StateAndFill reads a matching pair.
  std::atomic<int32_t> State{MDSS_PLAYING};
  std::atomic<int64_t> ReconnectAt{0};  // steady clock ms of the next attempt, while reconnecting

  void Report(int32_t event, int32_t p1, int32_t p2) {
    std::lock_guard<std::recursive_mutex> g(CbLock);
    if (Callback && !Stop) Callback(UserData, event, p1, p2);
  }

  // Pushes the oldest chunk into the appsrc. BufLock held.
  void PushOne_unlocked() {
    std::vector<uint8_t> chunk = std::move(Queue.front());
    Queue.pop_front();
    Held -= chunk.size();
    GstBuffer* b = gst_buffer_new_allocate(nullptr, chunk.size(), nullptr);
    gst_buffer_fill(b, 0, chunk.data(), chunk.size());
    gst_app_src_push_buffer(Src, b);
    BufCv.notify_all();
  }

  // Whether a wanted chunk may go now: not while refilling after the queue ran empty.
  bool MayPush_unlocked() {
    if (Queue.empty()) return false;
    if (Starved && !Ended && Held < Refill) return false;
    if (Starved) {
      Starved = false;
      State = MDSS_PLAYING;
    }
    return true;
  }

  void AddAudio(std::vector<uint8_t>& audio) {
    if (audio.empty()) return;
    Received += int64_t(audio.size());
    std::lock_guard<std::mutex> g(BufLock);
    for (size_t off = 0; off < audio.size(); off += kChunk) {
      size_t n = std::min(kChunk, audio.size() - off);
      Queue.emplace_back(audio.begin() + long(off), audio.begin() + long(off + n));
      Held += n;
    }
    audio.clear();
    // A live stream that is not taken (paused) goes on at live when it plays again: what is
    // older than a few seconds is dropped.
    while (Live && Pulled && !Wanted && Held > LiveKeep && Queue.size() > 1) {
      Held -= Queue.front().size();
      Queue.pop_front();
    }
    if (Starved && Held >= Refill) {  // refilled: plays on whether or not the graph asks yet
      Starved = false;
      State = MDSS_PLAYING;
    }
    if (Wanted && MayPush_unlocked()) {
      Wanted = false;
      PushOne_unlocked();
    }
  }

  void MarkEnded() {
    std::lock_guard<std::mutex> g(BufLock);
    Ended = true;
    if (Wanted && !Queue.empty()) {
      Wanted = false;
      PushOne_unlocked();
    } else if (Wanted) {
      gst_app_src_end_of_stream(Src);
    }
  }

  // The state and, while buffering, the fill of the refill buffer in percent, read together:
  // the refill that reaches 100 % turns the state to playing under the same lock, so a caller
  // never sees "buffering, 100 %".
  void StateAndFill(int32_t& state, int32_t& fill) {
    std::lock_guard<std::mutex> g(BufLock);
    state = State;
    fill = Refill ? int32_t(std::min<size_t>(100, Held * 100 / Refill)) : 100;
  }

  // The audio's kind is known: an MPEG stream keeps the MPEG format on the pin; any other states
  // its container or codec there, and the graph puts a decoder by content behind it.
  void SetKind(const TStreamParser& parser) {
    {
      std::lock_guard<std::mutex> g(InfoLock);
      Kind = parser.Kind();
      Kbps = parser.Kbps();
      FormatText = parser.FormatText();
    }
    GstCaps* caps = nullptr;
    switch (parser.Kind()) {
      case TMDAudioKind::Aac:
        caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING, "adts", nullptr);
        break;
      case TMDAudioKind::Vorbis:
      case TMDAudioKind::Opus:
      case TMDAudioKind::Ogg:
        caps = gst_caps_new_empty_simple("application/ogg");
        break;
      case TMDAudioKind::Flac:
        caps = gst_caps_new_empty_simple("audio/x-flac");
        break;
      default:
        break;
    }
    if (caps) {
      g_object_set(Src, "caps", caps, nullptr);
      g_object_set(Format, "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
    std::lock_guard<std::mutex> g(BufLock);
    Live = Http && parser.ContentLength() < 0;
    if (parser.Kbps() > 0) {
      const size_t perSecond = size_t(parser.Kbps()) * 1000 / 8;
      Refill = std::max<size_t>(16 * 1024, perSecond * 2);
      LiveKeep = std::max<size_t>(Refill * 2, perSecond * 8);
    }
  }

  static void NeedData(GstAppSrc*, guint, gpointer data) {
    auto* s = static_cast<std::shared_ptr<TShared>*>(data)->get();
    std::lock_guard<std::mutex> g(s->BufLock);
    const bool first = !s->Pulled;
    s->Pulled = true;
    if (s->MayPush_unlocked()) {
      s->PushOne_unlocked();
    } else if (s->Ended && s->Queue.empty()) {
      gst_app_src_end_of_stream(s->Src);
    } else {
      s->Wanted = true;
      // A live stream that ran dry while playing waits until enough is held again.
      if (s->Live && !first && s->Queue.empty() && !s->Starved) {
        s->Starved = true;
        if (s->State == MDSS_PLAYING) s->State = MDSS_BUFFERING;
      }
    }
  }
  static void FreeRef(gpointer data) { delete static_cast<std::shared_ptr<TShared>*>(data); }
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The reader thread: reads until told to stop, the server closes, or the data turns bad. An
// HTTP stream that played and then drops reconnects to its URL with a growing pause (1, 2, 4,
// 8, 16 s, then every 30 s) until it is back or the source is closed.
void ReadLoop(std::shared_ptr<TShared> s, TOpened o) {
  std::vector<uint8_t> buf(16 * 1024);
  std::unique_ptr<TConn> conn = std::move(o.Conn);
  std::unique_ptr<TStreamParser> parser = std::move(o.Parser);
  std::string title = std::move(o.Title);
  bool titleChanged = o.TitleChanged;
  bool connectedSaid = false, readySaid = false;
  size_t nextBuffering = 64 * 1024;
  auto announce = [&] {
    if (!connectedSaid && parser->Phase() != TStreamParser::TPhase::Headers &&
        parser->Phase() != TStreamParser::TPhase::Failed) {
      connectedSaid = true;
      {
        std::lock_guard<std::mutex> g(s->InfoLock);
        s->Name = parser->Name();
      }
      s->Report(MDSE_CONNECTED, parser->HttpStatus(), 0);
    }
    if (titleChanged) {
      titleChanged = false;
      {
        std::lock_guard<std::mutex> g(s->InfoLock);
        s->Title = title;
      }
      s->Report(MDSE_TITLE, 0, 0);
    }
    if (!readySaid && parser->Phase() == TStreamParser::TPhase::Audio) {
      readySaid = true;
      s->SetKind(*parser);
      s->AddAudio(o.Audio);
      s->Report(MDSE_OUTPUT_READY, 0, 0);
    }
    s->AddAudio(o.Audio);
    size_t held;
    {
      std::lock_guard<std::mutex> g(s->BufLock);
      held = s->Held;
    }
    if (held >= nextBuffering) {
      nextBuffering = held + 64 * 1024;
      s->Report(MDSE_BUFFERING, int32_t(held / 1024), 0);
    } else if (held < 64 * 1024) {
      nextBuffering = 64 * 1024;
    }
  };
  auto failed = [&] {
    if (parser->Phase() != TStreamParser::TPhase::Failed) return false;
    HRESULT f = parser->Failure();
    s->Report(MDSE_ERROR, f == MD_E_HTTP_STATUS ? MDSE_ERR_HTTP : MDSE_ERR_NOT_AUDIO,
              f == MD_E_HTTP_STATUS ? parser->HttpStatus() : 0);
    s->MarkEnded();
    return true;
  };
  // While a live stream has no data (buffering, reconnecting) the graph is held in pause, so its
  // clock waits too and the audio goes on in time when the data is back (else all of it would
  // come too late for the output); it plays on once refilled, unless paused meanwhile.
  bool pausedByUs = false;
  auto keepTime = [&] {
    if (s->Stop) return;
    GstElement* pipe = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(s->Src)));
    while (pipe && !GST_IS_PIPELINE(pipe)) {
      GstElement* up = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(pipe)));
      gst_object_unref(pipe);
      pipe = up;
    }
    if (!pipe) return;
    const int32_t st = s->State;
    GstState now = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipe, &now, nullptr, 0);
    GST_OBJECT_LOCK(pipe);
    const GstState target = GST_STATE_TARGET(pipe);
    GST_OBJECT_UNLOCK(pipe);
    if (st != MDSS_PLAYING && !pausedByUs && now == GST_STATE_PLAYING && target == GST_STATE_PLAYING) {
      pausedByUs = true;
      gst_element_set_state(pipe, GST_STATE_PAUSED);
    } else if (st == MDSS_PLAYING && pausedByUs) {
      pausedByUs = false;
      if (target == GST_STATE_PAUSED) gst_element_set_state(pipe, GST_STATE_PLAYING);
    }
    gst_object_unref(pipe);
  };
  // The connection is gone: true when a new one stands (the loop goes on with it).
  auto reconnect = [&]() -> bool {
    for (int attempt = 1; !s->Stop; ++attempt) {
      const int32_t delay = attempt <= 5 ? 1000 << (attempt - 1) : 30000;
      s->ReconnectAt = NowMs() + delay;
      s->State = MDSS_RECONNECTING;
      keepTime();
      s->Report(MDSE_RECONNECTING, attempt, delay);
      GPollFD wake{};
      if (g_cancellable_make_pollfd(s->Cancel, &wake)) {
        pollfd p{wake.fd, POLLIN, 0};
        while (poll(&p, 1, delay) < 0 && errno == EINTR) {
        }
        g_cancellable_release_fd(s->Cancel);
      }
      if (s->Stop || g_cancellable_is_cancelled(s->Cancel)) return false;
      s->ReconnectAt = 0;
      TOpened again;
      if (MD_FAILED(OpenChain(o.Url, s->Http, s->Cancel, 0, again)) ||
          again.Parser->Phase() != TStreamParser::TPhase::Audio)
        continue;
      conn = std::move(again.Conn);
      parser = std::move(again.Parser);
      o.Audio = std::move(again.Audio);
      if (again.TitleChanged) {
        title = std::move(again.Title);
        titleChanged = true;
      }
      {
        std::lock_guard<std::mutex> g(s->BufLock);
        s->Starved = true;  // fill up again before playing on
        s->State = MDSS_BUFFERING;
      }
      s->Report(MDSE_CONNECTED, parser->HttpStatus(), 0);
      return true;
    }
    return false;
  };

  announce();  // what OpenUrl already found
  while (!s->Stop) {
    {
      // Pause reading while the graph is not taking data and much is held.
      std::unique_lock<std::mutex> g(s->BufLock);
      if (s->Held >= kHoldLimit) {
        s->BufCv.wait_for(g, std::chrono::milliseconds(100));
        continue;
      }
    }
    if (s->Live) keepTime();
    int n = conn->Read(buf.data(), buf.size(), 100);
    if (n == TConn::kTimeout) continue;
    if (n == TConn::kCancelled) break;
    // Only a live HTTP stream that played comes back; a finite answer that came whole ends.
    const bool whole = parser->ContentLength() >= 0 && parser->BodyBytes() >= parser->ContentLength();
    const bool mayReconnect = s->Http && readySaid && !whole && !s->Stop;
    if (n == TConn::kEnd) {
      parser->Ended();
      if (failed()) break;
      if (mayReconnect && reconnect()) {
        announce();
        continue;
      }
      if (s->Stop) break;
      s->Report(MDSE_END, int32_t(s->Received.load() / 1024), 0);
      s->MarkEnded();
      break;
    }
    if (n < 0) {
      if (mayReconnect && reconnect()) {
        announce();
        continue;
      }
      if (s->Stop) break;
      s->Report(MDSE_ERROR, MDSE_ERR_READ, conn->ErrorCode());
      s->MarkEnded();
      break;
    }
    std::vector<uint8_t> audio;
    parser->Feed(buf.data(), size_t(n), audio, title, titleChanged);
    o.Audio.insert(o.Audio.end(), audio.begin(), audio.end());
    if (failed()) break;
    announce();
  }
}

// ---- the filter -------------------------------------------------------------------------------

class TMDNetSourceFilter : public TMDGstFilter, public IMDShoutcastSource, public IMDNetSource {
 public:
  TMDNetSourceFilter(bool http, GstElement* bin, std::shared_ptr<TShared> shared)
      : TMDGstFilter(bin), FHttp(http), FShared(std::move(shared)) {}

  ~TMDNetSourceFilter() override {
    StopReader();
    // Drop the appsrc's hold on the shared part (it holds the appsrc in turn).
    GstAppSrcCallbacks none{};
    gst_app_src_set_callbacks(FShared->Src, &none, nullptr, nullptr);
  }

  // The graph is going: the reader stops first, so it changes no state of a graph in its end.
  void Leaving() override { StopReader(); }

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (FHttp && iid == IID_IMDShoutcastSource) return MDHandOut<IMDShoutcastSource>(this, obj);
      if (!FHttp && iid == IID_IMDNetSource) return MDHandOut<IMDNetSource>(this, obj);
      return TMDGstFilter::QueryInterface(iid, obj);
    });
  }
  uint32_t MDCALL AddRef() override { return TMDGstFilter::AddRef(); }
  uint32_t MDCALL Release() override { return TMDGstFilter::Release(); }

  HRESULT MDCALL OpenUrl(const char16_t* url) override {
    if (!url) return E_POINTER;
    return MDGuard([&]() -> HRESULT {
      std::lock_guard<std::mutex> g(FLock);
      if (FReader.joinable()) return MD_E_ALREADY_OPEN;
      if (FAborted || g_cancellable_is_cancelled(FShared->Cancel)) return MD_E_ABORTED;
      TOpened opened;
      HRESULT hr = OpenChain(MDToUtf8(url), FHttp, FShared->Cancel, 0, opened);
      if (FAborted) return MD_E_ABORTED;
      if (MD_FAILED(hr)) return hr;
      FUrl = url;
      FShared->Stop = false;
      FReader = std::thread([s = FShared, o = std::move(opened)]() mutable { ReadLoop(std::move(s), std::move(o)); });
      return S_OK;
    });
  }

  HRESULT MDCALL CloseUrl() override {
    // Cut off an OpenUrl in progress first (it holds FLock until it sees the abort).
    FAborted = true;
    g_cancellable_cancel(FShared->Cancel);
    return MDGuard([&]() -> HRESULT { return StopReader() ? S_OK : S_FALSE; });
  }

  HRESULT MDCALL GetUrl(const char16_t** url) override {
    if (!url) return E_POINTER;
    std::lock_guard<std::mutex> g(FLock);
    *url = FUrl.c_str();
    return S_OK;
  }

  HRESULT MDCALL GetStreamTitle(const char16_t** title) override {
    if (!title) return E_POINTER;
    std::lock_guard<std::mutex> g(FLock);
    {
      std::lock_guard<std::mutex> ig(FShared->InfoLock);
      *title = HandOut_unlocked(FTitleOut, MDToUtf16(FShared->Title));
    }
    return S_OK;
  }

  HRESULT MDCALL GetStreamName(const char16_t** name) override {
    if (!name) return E_POINTER;
    std::lock_guard<std::mutex> g(FLock);
    {
      std::lock_guard<std::mutex> ig(FShared->InfoLock);
      *name = HandOut_unlocked(FNameOut, MDToUtf16(FShared->Name));
    }
    return S_OK;
  }

  HRESULT MDCALL GetReceivedBytes(int64_t* bytes) override {
    if (!bytes) return E_POINTER;
    *bytes = FShared->Received.load();
    return S_OK;
  }

  HRESULT MDCALL SetCallback(TMDSourceCallback proc, void* userData) override {
    std::lock_guard<std::recursive_mutex> g(FShared->CbLock);
    FShared->Callback = proc;
    FShared->UserData = userData;
    return S_OK;
  }

  HRESULT MDCALL GetStreamFormat(int32_t* kind, int32_t* kbps, const char16_t** text) override {
    std::lock_guard<std::mutex> g(FLock);
    std::lock_guard<std::mutex> ig(FShared->InfoLock);
    if (kind) *kind = int32_t(FShared->Kind);
    if (kbps) *kbps = FShared->Kbps;
    if (text) {
      *text = HandOut_unlocked(FFormatOut, MDToUtf16(FShared->FormatText));
    }
    return S_OK;
  }

  HRESULT MDCALL GetStreamState(int32_t* state, int32_t* value) override {
    if (!state || !value) return E_POINTER;
    int32_t fill = 0;
    FShared->StateAndFill(*state, fill);
    *value = *state == MDSS_BUFFERING ? fill : 0;
    if (*state == MDSS_RECONNECTING) {
      const int64_t at = FShared->ReconnectAt.load();
      *value = at ? int32_t(std::max<int64_t>(0, at - NowMs())) : 0;
    }
    return S_OK;
  }

 private:
  // Stops the reader thread: joined from any other thread; from inside its own callback it is
  // left to end by itself after the callback returns. True when a reader was running.
  bool StopReader() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (!FReader.joinable()) return false;
      t = std::move(FReader);
    }
    FShared->Stop = true;
    g_cancellable_cancel(FShared->Cancel);
    FShared->BufCv.notify_all();
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
    return true;
  }

  const bool FHttp;
  std::shared_ptr<TShared> FShared;
  std::atomic<bool> FAborted{false};   // CloseUrl was called
  std::mutex FLock;  // guards the fields below
  std::thread FReader;
  std::u16string FUrl;
  // The texts handed out, one slot per calling thread: a text stays readable until the same
  // thread asks again, whatever other threads ask meanwhile (the graph reads the title on the
  // reader thread while the window reads it on its own).
  using TTextSlots = std::unordered_map<std::thread::id, std::u16string>;
  TTextSlots FTitleOut;
  TTextSlots FNameOut;
  TTextSlots FFormatOut;

  // With FLock held.
  static const char16_t* HandOut_unlocked(TTextSlots& slots, std::u16string text) {
    std::u16string& slot = slots[std::this_thread::get_id()];
    slot = std::move(text);
    return slot.c_str();
  }
};

HRESULT CreateSource(bool http, const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!MDInitMedia()) return E_FAIL;
  return MDGuard([&]() -> HRESULT {
    GstElement* src = MDMakeElement("appsrc");
    GstElement* format = MDMakeElement("capsfilter");
    if (!src || !format) {
      for (GstElement* e : {src, format})
        if (e) gst_object_unref(gst_object_ref_sink(e));
      return E_FAIL;
    }
    GstCaps* caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 1, nullptr);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_BYTES, "stream-type", GST_APP_STREAM_TYPE_STREAM,
                 "is-live", FALSE, nullptr);
    gst_caps_unref(caps);
    auto shared = std::make_shared<TShared>(http);
    shared->Src = GST_APP_SRC(gst_object_ref(src));
    shared->Format = GST_ELEMENT(gst_object_ref(format));
    GstAppSrcCallbacks cbs{};
    cbs.need_data = &TShared::NeedData;
    gst_app_src_set_callbacks(GST_APP_SRC(src), &cbs, new std::shared_ptr<TShared>(shared), &TShared::FreeRef);
    // The appsrc answers "any format" until it runs; the capsfilter states the format from the
    // start, so the pin can be connected before data flows.
    caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 1, nullptr);
    g_object_set(format, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(bin), src, format, nullptr);
    gst_element_link(src, format);
    GstPad* pad = gst_element_get_static_pad(format, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("Output", pad));
    gst_object_unref(pad);
    std::unique_ptr<TMDNetSourceFilter> f(new TMDNetSourceFilter(http, bin, shared));
    HRESULT hr = f->QueryInterface(iid, obj);
    if (MD_SUCCEEDED(hr)) f.release();
    return hr;
  }, E_OUTOFMEMORY);
}

}  // namespace

HRESULT MDCreateShoutcastSource(const GUID& iid, void** obj) { return CreateSource(true, iid, obj); }
HRESULT MDCreateNetSource(const GUID& iid, void** obj) { return CreateSource(false, iid, obj); }
