// UMDStreamSource.cpp - the network stream source filters: "Midavo Shoutcast Source" (HTTP with
// ICY metadata) and "MDSF NetSource" (MPEG audio over a bare TCP connection).
//
// A source is a filter over an appsrc (pin "Output", caps audio/mpeg). OpenUrl connects and
// looks at the first answer on the caller's thread, within short time limits, so that a refused
// connection, an unknown host, an HTTP error or data that is not MPEG audio fail OpenUrl at
// once. Then a reader thread of the source takes over: it keeps reading, reports through the
// callback and keeps every audio byte in a queue from which the appsrc is fed when the graph
// asks for data, so nothing that arrives before the graph is built is lost.
//
// Threads and locks
//   - TShared is what the reader thread and the appsrc's streaming thread use; the reader
//     thread and the filter each hold it by shared_ptr, so the filter may be released from
//     inside its own callback (the reader thread then ends by itself after the callback).
//   - CbLock (re-entrant) is held while the callback runs and while SetCallback swaps it, so
//     after SetCallback(nil) on another thread no report is running.
//   - BufLock guards the audio queue, the "appsrc wants data" flag and the end flag; pushes into
//     the appsrc happen under it so chunks keep their order.
//   - InfoLock guards the title and the stream name.
//   - CloseUrl may come from another thread while OpenUrl is still resolving, connecting or
//     waiting for the first answer: it raises the abort flag and wakes OpenUrl's waits (an
//     eventfd polled beside the socket), which then fails with MD_E_ABORTED within a few
//     milliseconds. A source closed once stays closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <vector>

#include "UMDGstFilter.h"
#include "UMDGstGraph.h"
#include "UMDPlatform.h"
#include "UMDStreamParse.h"

namespace {

using Clock = std::chrono::steady_clock;
using TStreamParser = TMDStreamParser;

constexpr int kResolveMs = 3000;     // host name lookup
constexpr int kConnectMs = 3000;     // TCP connect
constexpr int kFirstDataMs = 2000;   // waiting for the answer in OpenUrl
constexpr size_t kHoldLimit = 4 * 1024 * 1024;  // queue size at which reading pauses
constexpr size_t kChunk = 32 * 1024;
constexpr uint16_t kDefaultMdsfPort = 8010;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// ---- URLs -------------------------------------------------------------------------------------

struct TUrl {
  bool Http = false;
  std::string Host;
  uint16_t Port = 0;
  std::string Path = "/";
};

// The path as it may go into the request line: bytes that may not stand in a URL (space,
// quotes, angle brackets, non-ASCII) are percent-encoded; what is already encoded is kept.
std::string EncodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  // ASCII only, whatever the locale says.
  auto isDigit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto isAlpha = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isHex = [&](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    const bool plain = isDigit(c) || isAlpha(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr);
    const bool encoded = c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2]);
    if (plain || encoded) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// False for a URL that is not one of ours, or that holds a control character (CR and LF would
// end the request line and start headers of the caller's making).
bool ParseUrl(const std::string& url, TUrl& out) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  std::string low = Lower(url.substr(0, 7));
  std::string rest;
  if (low == "http://") {
    out.Http = true;
    out.Port = 80;
  } else if (low == "mdsf://") {
    out.Http = false;
    out.Port = kDefaultMdsfPort;
  } else {
    return false;
  }
  rest = url.substr(7);
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos && out.Http) {
    out.Path = rest.substr(slash);
    if (out.Path[0] != '/') out.Path.insert(out.Path.begin(), '/');
    size_t hash = out.Path.find('#');
    if (hash != std::string::npos) out.Path.erase(hash);
    out.Path = EncodePath(out.Path);
  }
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);  // user info is ignored
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portText = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.find(':');
    out.Host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (out.Host.empty()) return false;
  if (!portText.empty()) {
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    int p = std::stoi(portText);
    if (p <= 0 || p > 65535) return false;
    out.Port = uint16_t(p);
  }
  return true;
}

// ---- sockets ----------------------------------------------------------------------------------

// Looks the host up within the time limit (the lookup runs on a thread of its own, which is
// left to finish by itself when the limit passes).
addrinfo* Resolve(const std::string& host, uint16_t port, const std::atomic<bool>& aborted) {
  struct TLookup {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    addrinfo* Result = nullptr;
    bool Abandoned = false;
  };
  auto l = std::make_shared<TLookup>();
  std::string service = std::to_string(port);
  std::thread([l, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* r = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &r) != 0) r = nullptr;
    std::lock_guard<std::mutex> g(l->Lock);
    if (l->Abandoned) {
      if (r) freeaddrinfo(r);
      return;
    }
    l->Result = r;
    l->Finished = true;
    l->Done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> g(l->Lock);
  // Waits in short steps so that an abort is seen at once.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kResolveMs);
  while (!l->Finished && !aborted && Clock::now() < deadline)
    l->Done.wait_for(g, std::chrono::milliseconds(20));
  if (!l->Finished) {
    l->Abandoned = true;
    return nullptr;
  }
  return l->Result;
}

// A connected, blocking socket, or -1.
// Waits for `events` on `fd` or for the wake-up descriptor; 1 ready, 0 timed out, -1 woken or
// failed.
int PollOrWake(int fd, short events, int wake, int ms) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int r = poll(p, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    if (p[1].revents) return -1;
    return 1;
  }
}

int ConnectTo(addrinfo* list, int wake) {
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r < 0 && errno == EINPROGRESS) {
      if (PollOrWake(fd, POLLOUT, wake, kConnectMs) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
      }
    }
    if (r == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    close(fd);
  }
  return -1;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// ---- what the reader thread, the appsrc and the filter share ---------------------------------

struct TShared {
  std::recursive_mutex CbLock;
  TMDSourceCallback Callback = nullptr;  // guarded by CbLock
  void* UserData = nullptr;

  std::mutex BufLock;
  std::condition_variable BufCv;
  std::deque<std::vector<uint8_t>> Queue;  // guarded by BufLock, as the next four
  size_t Held = 0;
  bool Wanted = false;
  bool Ended = false;
  GstAppSrc* Src = nullptr;  // one reference; set at construction

  std::mutex InfoLock;
  std::string Title;  // guarded by InfoLock
  std::string Name;

  std::atomic<bool> Stop{false};
  std::atomic<int64_t> Received{0};

  ~TShared() {
    if (Src) gst_object_unref(Src);
  }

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
    if (Wanted) {
      Wanted = false;
      PushOne_unlocked();
    }
  }

  void MarkEnded() {
    std::lock_guard<std::mutex> g(BufLock);
    Ended = true;
    if (Wanted && Queue.empty()) gst_app_src_end_of_stream(Src);
  }

  static void NeedData(GstAppSrc*, guint, gpointer data) {
    auto* s = static_cast<std::shared_ptr<TShared>*>(data)->get();
    std::lock_guard<std::mutex> g(s->BufLock);
    if (!s->Queue.empty())
      s->PushOne_unlocked();
    else if (s->Ended)
      gst_app_src_end_of_stream(s->Src);
    else
      s->Wanted = true;
  }
  static void FreeRef(gpointer data) { delete static_cast<std::shared_ptr<TShared>*>(data); }
};

// The reader thread: reads until told to stop, the server closes, or the data turns bad.
// `title` and `titleChanged` carry what OpenUrl found, reported first (after "connected").
void ReadLoop(std::shared_ptr<TShared> s, int fd, std::unique_ptr<TStreamParser> parser, std::string title,
              bool titleChanged) {
  std::vector<uint8_t> buf(16 * 1024), audio;
  bool connectedSaid = false, readySaid = false;
  size_t nextBuffering = 64 * 1024;
  auto announce = [&] {
    if (!connectedSaid && parser->Phase() != TStreamParser::TPhase::Headers &&
        parser->Phase() != TStreamParser::TPhase::Failed) {
      connectedSaid = true;
      s->Report(MDSE_CONNECTED, parser->HttpStatus(), 0);
      std::lock_guard<std::mutex> g(s->InfoLock);
      s->Name = parser->Name();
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
      s->AddAudio(audio);
      s->Report(MDSE_OUTPUT_READY, 0, 0);
    }
    s->AddAudio(audio);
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
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r == 0) continue;
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = r < 0 ? -1 : recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) {
      parser->Ended();
      if (failed()) break;
      s->Report(MDSE_END, int32_t(s->Received.load() / 1024), 0);
      s->MarkEnded();
      break;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      s->Report(MDSE_ERROR, MDSE_ERR_READ, errno);
      s->MarkEnded();
      break;
    }
    parser->Feed(buf.data(), size_t(n), audio, title, titleChanged);
    if (failed()) break;
    announce();
  }
  close(fd);
}

// ---- the filter -------------------------------------------------------------------------------

class TMDNetSourceFilter : public TMDGstFilter, public IMDShoutcastSource, public IMDNetSource {
 public:
  TMDNetSourceFilter(bool http, GstElement* bin, std::shared_ptr<TShared> shared)
      : TMDGstFilter(bin), FHttp(http), FShared(std::move(shared)), FWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~TMDNetSourceFilter() override {
    StopReader();
    if (FWake >= 0) close(FWake);
    // Drop the appsrc's hold on the shared part (it holds the appsrc in turn).
    GstAppSrcCallbacks none{};
    gst_app_src_set_callbacks(FShared->Src, &none, nullptr, nullptr);
  }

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
      if (FAborted) return MD_E_ABORTED;
      std::string u = MDToUtf8(url);
      TUrl parsed;
      if (!ParseUrl(u, parsed) || parsed.Http != FHttp) return MD_E_BAD_URL;
      addrinfo* addrs = Resolve(parsed.Host, parsed.Port, FAborted);
      if (FAborted) {
        if (addrs) freeaddrinfo(addrs);
        return MD_E_ABORTED;
      }
      if (!addrs) return MD_E_HOST_NOT_FOUND;
      int fd = ConnectTo(addrs, FWake);
      freeaddrinfo(addrs);
      if (FAborted) {
        if (fd >= 0) close(fd);
        return MD_E_ABORTED;
      }
      if (fd < 0) return MD_E_CONNECT;
      if (FHttp) {
        std::string host;
        if (parsed.Host.find(':') != std::string::npos) {
          host += '[';
          host += parsed.Host;
          host += ']';
        } else {
          host = parsed.Host;
        }
        if (parsed.Port != 80) {
          host += ':';
          host += std::to_string(parsed.Port);
        }
        std::string req = "GET " + parsed.Path + " HTTP/1.0\r\nHost: " + host +
                          "\r\nUser-Agent: Midavo/4.0\r\nAccept: */*\r\nIcy-MetaData: 1\r\n"
                          "Connection: close\r\n\r\n";
        if (!SendAll(fd, req)) {
          close(fd);
          return MD_E_CONNECT;
        }
      }
      // Look at the first answer: fail now on anything that is not MPEG audio; a server that
      // accepted and stays silent is waited for by the reader thread.
      auto parser = std::make_unique<TStreamParser>(FHttp);
      std::vector<uint8_t> buf(16 * 1024), audio;
      std::string title;
      bool titleChanged = false;
      auto deadline = Clock::now() + std::chrono::milliseconds(kFirstDataMs);
      while (parser->Phase() == TStreamParser::TPhase::Headers || parser->Phase() == TStreamParser::TPhase::Detect) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) break;
        int r = PollOrWake(fd, POLLIN, FWake, left);
        if (r <= 0) break;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          parser->Ended();
          break;
        }
        parser->Feed(buf.data(), size_t(n), audio, title, titleChanged);
      }
      if (FAborted) {
        close(fd);
        return MD_E_ABORTED;
      }
      if (parser->Phase() == TStreamParser::TPhase::Failed) {
        close(fd);
        return parser->Failure();
      }
      FUrl = url;
      FShared->Stop = false;
      // Hand what was read to the reader thread through the shared queue and its title.
      FShared->AddAudio(audio);
      if (titleChanged) {
        std::lock_guard<std::mutex> ig(FShared->InfoLock);
        FShared->Title = title;
      }
      FReader = std::thread([s = FShared, fd, p = std::move(parser), title, titleChanged]() mutable {
        ReadLoop(std::move(s), fd, std::move(p), std::move(title), titleChanged);
      });
      return S_OK;
    });
  }

  HRESULT MDCALL CloseUrl() override {
    // Cut off an OpenUrl in progress first (it holds FLock until it sees the abort).
    FAborted = true;
    if (FWake >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(FWake, &one, sizeof one);
    }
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
      FTitleOut = MDToUtf16(FShared->Title);
    }
    *title = FTitleOut.c_str();
    return S_OK;
  }

  HRESULT MDCALL GetStreamName(const char16_t** name) override {
    if (!name) return E_POINTER;
    std::lock_guard<std::mutex> g(FLock);
    {
      std::lock_guard<std::mutex> ig(FShared->InfoLock);
      FNameOut = MDToUtf16(FShared->Name);
    }
    *name = FNameOut.c_str();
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
    FShared->BufCv.notify_all();
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
    return true;
  }

  const bool FHttp;
  std::shared_ptr<TShared> FShared;
  const int FWake;                     // eventfd: CloseUrl wakes OpenUrl's waits
  std::atomic<bool> FAborted{false};   // CloseUrl was called
  std::mutex FLock;  // guards the fields below
  std::thread FReader;
  std::u16string FUrl;
  std::u16string FTitleOut;
  std::u16string FNameOut;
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
    auto shared = std::make_shared<TShared>();
    shared->Src = GST_APP_SRC(gst_object_ref(src));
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
