// The stream graph with its HTTP (ICY) and MDSF sources against servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <memory>

#include "UMDPlatform.h"
#include "UMDStreamGraph.h"
#include "media_util.h"

using namespace mt;

namespace {

std::u16string U(const std::string& s) { return MDToUtf16(s); }

class StreamGraph : public ::testing::Test {
 protected:
  void SetUp() override { MediaDir(); }

  void Attach(TMDStreamGraph2& g, TRecorder& r) {
    r.Attach(g);
    g.OnSourceEvent = {&TRecorder::OnSourceEventProc, &r};
  }
};

// A server speaking ICY: headers, then the MP3 with a title every 8192 bytes, then it closes.
// With `whole` the answer states its length, so its end is the stream's end; without, it is a
// live stream that dropped.
TServer::THandler IcyServer(std::string audio, bool whole = true) {
  return [audio, whole](int fd, TServer& s) {
    std::string req = TServer::ReadRequest(fd);
    if (req.find("Icy-MetaData: 1") == std::string::npos) return;
    const std::string body = IcyBody(audio, 8192, "Test Song");
    const std::string length = whole ? "content-length: " + std::to_string(body.size()) + "\r\n" : "";
    s.Send(fd, "ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-name: Test Radio\r\nicy-metaint: 8192\r\n" + length + "\r\n");
    s.Send(fd, body);
  };
}

// Waits `ms` on a server's connection thread unless the server stops.
void Linger(TServer& s, int ms) {
  for (int i = 0; i < ms / 10 && !s.Stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TServer::THandler RawServer(std::string bytes) {
  return [bytes](int fd, TServer& s) { s.Send(fd, bytes); };
}

TEST_F(StreamGraph, PrefixSelectsTheSourceInAnyLetterCase) {
  struct {
    const char16_t* Url;
    uint8_t Kind;
  } cases[] = {{u"http://radio.example/x", 1}, {u"HTTP://radio.example/x", 1}, {u"hTtP://radio.example", 1},
               {u"mdsf://host:8010", 2},      {u"MDSF://host", 2},            {u"MdSf://host", 2},
               {u"https://radio.example/", 1}, {u"HTTPS://x", 1},              {u"ftp://host/file.mp3", 0},
               {u"/music/file.mp3", 0},
               {u" http://x", 0},             {u"", 0}};
  for (auto& c : cases) EXPECT_EQ(TMDStreamGraph2::KindOf(c.Url), c.Kind) << MDToUtf8(c.Url);
}

TEST_F(StreamGraph, UnknownPrefixFailsAndCloses) {
  for (const char16_t* url : {u"rtsp://127.0.0.1/", u"ftp://127.0.0.1/a.mp3", u"file.mp3"}) {
    TRecorder r;
    TMDStreamGraph2 g;
    Attach(g, r);
    EXPECT_EQ(g.Open(url), E_FAIL);
    EXPECT_EQ(g.Kind(), TMDStreamGraph2::KindUnknown);
    EXPECT_EQ(r.Closed, 1);
    EXPECT_FALSE(g.Graph());
  }
}

TEST_F(StreamGraph, HttpStreamBuildsOnEvent11AndPlays) {
  std::string audio = ReadFile(Media("long.mp3"));
  TServer server(IcyServer(audio));
  std::u16string url = U("hTTp://127.0.0.1:" + std::to_string(server.Port()) + "/Live.MP3");
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  ASSERT_EQ(g.Open(url.c_str()), S_OK);
  EXPECT_EQ(g.Kind(), TMDStreamGraph2::KindHttp);
  ASSERT_TRUE(PumpUntil([&] { return r.Opened + r.Failed > 0; }));
  ASSERT_EQ(r.Opened, 1);
  EXPECT_NE(r.ThreadOf(&TRecorder::OpenedThread), std::this_thread::get_id()) << "built on the source's thread";

  // The source got the URL exactly as given, and reports the stream's name and title.
  auto control = TComPtr<IMDShoutcastSource>::Query(g.SourceFilter().Get());
  ASSERT_TRUE(control);
  const char16_t* text = nullptr;
  ASSERT_EQ(control->GetUrl(&text), S_OK);
  EXPECT_EQ(std::u16string(text), url);
  ASSERT_EQ(control->GetStreamName(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Test Radio");
  ASSERT_TRUE(PumpUntil([&] { return r.SawEvent(MDSE_TITLE); }));
  ASSERT_EQ(control->GetStreamTitle(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Test Song");
  EXPECT_FALSE(TComPtr<IMDNetSource>::Query(g.SourceFilter().Get())) << "only the kind's own interface";

  TComPtr<IBaseFilter> named;
  for (const char16_t* name : {u"Midavo Shoutcast Source", u"MPEG Layer III Decoder", u"Default DirectSound Device"})
    EXPECT_EQ(g.Graph()->FindFilterByName(name, named.Put()), S_OK) << MDToUtf8(name);

  EXPECT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return r.Complete > 0; })) << "the stream plays to the server's end";
  EXPECT_EQ(r.ThreadOf(&TRecorder::CompleteThread), std::this_thread::get_id());
  auto ev = r.Events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], MDSE_CONNECTED);
  EXPECT_TRUE(r.SawEvent(MDSE_OUTPUT_READY));
  EXPECT_TRUE(r.SawEvent(MDSE_END));
  EXPECT_EQ(g.Close(), S_OK);
  EXPECT_EQ(r.Closed, 1);
}

// Everything the server sent before the graph was built and started is played: the source
// keeps it. The stream starts with an ID3v2 tag, which the source skips.
TEST_F(StreamGraph, MdsfStreamKeepsWhatArrivedBeforeThePlay) {
  std::string audio = ReadFile(Media("long.mp3"));
  TServer server(RawServer(Id3Tag() + audio));
  std::u16string url = U("mdsf://127.0.0.1:" + std::to_string(server.Port()));
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  ASSERT_EQ(g.Open(url.c_str()), S_OK);
  EXPECT_EQ(g.Kind(), TMDStreamGraph2::KindMdsf);
  ASSERT_TRUE(PumpUntil([&] { return r.Opened + r.Failed > 0; }));
  ASSERT_EQ(r.Opened, 1);
  ASSERT_TRUE(PumpUntil([&] { return r.SawEvent(MDSE_END); })) << "the whole stream arrives before playing";
  auto control = TComPtr<IMDNetSource>::Query(g.SourceFilter().Get());
  ASSERT_TRUE(control);
  int64_t received = 0;
  EXPECT_EQ(control->GetReceivedBytes(&received), S_OK);
  EXPECT_EQ(received, int64_t(audio.size()));

  EXPECT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return r.Complete > 0; }));
  auto seeking = TComPtr<IMediaSeeking>::Query(g.Graph().Get());
  REFERENCE_TIME pos = 0;
  ASSERT_EQ(seeking->GetCurrentPosition(&pos), S_OK);
  EXPECT_GT(pos, 27000000) << "all three seconds played";
}

// A live stream whose server hangs up while it plays comes back by itself: the source reports
// the attempt and its pause, connects again and the same graph plays on to the end.
TEST_F(StreamGraph, LiveStreamThatDropsReconnectsAndPlaysOn) {
  std::string audio = ReadFile(Media("long.mp3"));
  std::atomic<int> answers{0};
  auto first = IcyServer(audio.substr(0, audio.size() / 3), false), then = IcyServer(audio, true);
  TServer server([&](int fd, TServer& s) { (answers++ == 0 ? first : then)(fd, s); });
  std::u16string url = U("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  ASSERT_EQ(g.Open(url.c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return r.Opened > 0; }));
  EXPECT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return r.Complete > 0 && r.SawEvent(MDSE_END); }, 20000));
  EXPECT_EQ(answers.load(), 2);
  const std::vector<int32_t> events = r.Events();
  auto at = std::find(events.begin(), events.end(), MDSE_RECONNECTING);
  ASSERT_NE(at, events.end());
  {
    std::lock_guard<std::mutex> l(r.Lock);
    EXPECT_EQ(r.SourceParams1[size_t(at - events.begin())], 1) << "first attempt";
  }
  EXPECT_NE(std::find(at, events.end(), MDSE_CONNECTED), events.end()) << "connected again";
  EXPECT_EQ(std::count(events.begin(), events.end(), MDSE_OUTPUT_READY), 1) << "the graph was built once";
  EXPECT_EQ(r.Failed, 0);
  auto seeking = TComPtr<IMediaSeeking>::Query(g.Graph().Get());
  REFERENCE_TIME pos = 0;
  ASSERT_EQ(seeking->GetCurrentPosition(&pos), S_OK);
  EXPECT_GT(pos, 30000000) << "a second, then all three seconds again";
}

// A live stream that is paused goes on at live: what arrives meanwhile is kept only for the last
// few seconds, instead of minutes of stale audio; when it plays again it plays.
TEST_F(StreamGraph, PausedLiveStreamKeepsOnlyTheLastSeconds) {
  const std::string second = ReadFile(Media("long.mp3"));
  std::string audio;
  for (int i = 0; i < 7; ++i) audio += second;  // 21 s, about 340 KiB
  std::atomic<bool> send{false};
  TServer server([&](int fd, TServer& s) {
    TServer::ReadRequest(fd);
    s.Send(fd, "ICY 200 OK\r\ncontent-type: audio/mpeg\r\n\r\n" + second.substr(0, 16000));
    while (!send && !s.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.Send(fd, audio);
    Linger(s, 3000);
  });
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  ASSERT_EQ(g.Open(U("http://127.0.0.1:" + std::to_string(server.Port()) + "/").c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return r.Opened > 0; }));
  ASSERT_EQ(g.Run(), S_OK);
  PumpFor(300);
  ASSERT_EQ(g.Pause(), S_OK);
  PumpFor(200);
  send = true;
  auto control = TComPtr<IMDShoutcastSource>::Query(g.SourceFilter().Get());
  int64_t received = 0;
  ASSERT_TRUE(PumpUntil([&] {
    control->GetReceivedBytes(&received);
    return received >= int64_t(16000 + audio.size());
  }));
  int32_t mostHeld = 0;
  {
    std::lock_guard<std::mutex> l(r.Lock);
    for (size_t i = 0; i < r.SourceEvents.size(); ++i)
      if (r.SourceEvents[i] == MDSE_BUFFERING) mostHeld = std::max(mostHeld, r.SourceParams1[i]);
  }
  EXPECT_LT(mostHeld, 200) << "KiB held while paused: about eight seconds, not all twenty";
  ASSERT_EQ(g.Run(), S_OK);
  auto seeking = TComPtr<IMediaSeeking>::Query(g.Graph().Get());
  REFERENCE_TIME before = 0, after = 0;
  seeking->GetCurrentPosition(&before);
  PumpFor(700);
  seeking->GetCurrentPosition(&after);
  EXPECT_GT(after - before, 3000000) << "it plays on";
  EXPECT_EQ(r.Failed, 0);
}

// When the network stalls the stream says so: the queue ran empty, it buffers (in percent of
// what it waits for) and plays on once enough came.
TEST_F(StreamGraph, StalledLiveStreamBuffersAndPlaysOn) {
  const std::string audio = ReadFile(Media("long.mp3"));
  TServer server([&](int fd, TServer& s) {
    TServer::ReadRequest(fd);
    s.Send(fd, "ICY 200 OK\r\ncontent-type: audio/mpeg\r\n\r\n" + audio.substr(0, 8000));
    Linger(s, 2000);
    s.Send(fd, audio.substr(8000, 10000));
    Linger(s, 500);
    s.Send(fd, audio + audio);
    Linger(s, 3000);
  });
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  ASSERT_EQ(g.Open(U("http://127.0.0.1:" + std::to_string(server.Port()) + "/").c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return r.Opened > 0; }));
  ASSERT_EQ(g.Run(), S_OK);
  auto control = TComPtr<IMDShoutcastSource>::Query(g.SourceFilter().Get());
  std::vector<std::pair<int32_t, int32_t>> seen;  // state, value
  auto state = [&] {
    int32_t st = -1, value = -1;
    control->GetStreamState(&st, &value);
    if (seen.empty() || seen.back() != std::make_pair(st, value)) seen.emplace_back(st, value);
    return st;
  };
  ASSERT_TRUE(PumpUntil([&] { return state() == MDSS_BUFFERING; }, 5000));
  ASSERT_TRUE(PumpUntil([&] { return state() == MDSS_PLAYING; }, 5000));
  bool partly = false;
  for (auto& [st, value] : seen) {
    if (st == MDSS_BUFFERING) EXPECT_TRUE(value >= 0 && value < 100) << value;
    if (st == MDSS_BUFFERING && value > 0) partly = true;
  }
  EXPECT_TRUE(partly) << "the fill rose while it waited";
  EXPECT_EQ(r.Failed, 0);
}

TEST_F(StreamGraph, BadServersFailTheOpenAtOnce) {
  struct TCase {
    const char* Name;
    std::string Scheme;
    TServer::THandler Handler;  // nil: nobody listens
    std::string Host;
  };
  std::vector<TCase> cases = {
      {"refused", "http", nullptr, ""},
      {"refused mdsf", "mdsf", nullptr, ""},
      {"unknown host", "http", nullptr, "no-such-host.invalid"},
      {"HTTP error", "http",
       [](int fd, TServer& s) {
         TServer::ReadRequest(fd);
         s.Send(fd, "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>gone</html>");
       },
       ""},
      {"HTML page", "http",
       [](int fd, TServer& s) {
         TServer::ReadRequest(fd);
         s.Send(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>Hello</body></html>");
       },
       ""},
      {"HTML page without a type", "http",
       [](int fd, TServer& s) {
         TServer::ReadRequest(fd);
         s.Send(fd, "HTTP/1.0 200 OK\r\n\r\n<!DOCTYPE html><html><body>Hello</body></html>");
       },
       ""},
      {"HTML over mdsf", "mdsf", RawServer("<html><body>This is not audio at all</body></html>\n"), ""},
      {"closes at once", "mdsf", RawServer(""), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TServer> server;
    uint16_t port = RefusingPort();
    if (c.Handler) {
      server = std::make_unique<TServer>(c.Handler);
      port = server->Port();
    }
    std::string host = c.Host.empty() ? "127.0.0.1" : c.Host;
    std::u16string url = U(c.Scheme + "://" + host + ":" + std::to_string(port) + "/");
    TRecorder r;
    TMDStreamGraph2 g;
    Attach(g, r);
    EXPECT_TRUE(MD_FAILED(g.Open(url.c_str())));
    EXPECT_EQ(r.Closed, 1);
    EXPECT_EQ(r.Opened, 0);
    EXPECT_FALSE(g.Graph());
  }
}

// The server accepted, OpenUrl found nothing wrong within its time, and then the stream fails
// before its format is known: that fails the build. The owner hears OnOpenFailed and the graph
// closes itself, instead of waiting for event 11 for ever.
TEST_F(StreamGraph, StreamFailingBeforeItsFormatIsKnownFailsTheBuild) {
  const std::string headers = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";
  struct TCase {
    const char* Name;
    std::string Scheme;
    TServer::THandler Handler;
    int32_t Reason;  // param1 of the source's error
  } cases[] = {
      {"HTTP error after a pause", "http",
       [](int fd, TServer& s) {
         TServer::ReadRequest(fd);
         Linger(s, 2500);
         s.Send(fd, "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n\r\nbusy");
       },
       MDSE_ERR_HTTP},
      {"a page after the headers", "http",
       [headers](int fd, TServer& s) {
         TServer::ReadRequest(fd);
         s.Send(fd, headers);
         Linger(s, 2500);
         s.Send(fd, "<html><body>This station has moved.</body></html>\n");
       },
       MDSE_ERR_NOT_AUDIO},
      {"closed without sending anything", "mdsf", [](int, TServer& s) { Linger(s, 2500); }, MDSE_ERR_NOT_AUDIO},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServer server(c.Handler);
    TRecorder r;
    TMDStreamGraph2 g;
    Attach(g, r);
    ASSERT_EQ(g.Open(U(c.Scheme + "://127.0.0.1:" + std::to_string(server.Port()) + "/").c_str()), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return r.Failed > 0 && r.SawEvent(-1); }, 10000)) << "the build failed";
    EXPECT_EQ(r.Opened, 0);
    EXPECT_EQ(r.Sequence(), (std::vector<std::string>{"failed", "closed"}));
    const std::vector<int32_t> events = r.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::vector<int32_t>(events.end() - 2, events.end()), (std::vector<int32_t>{MDSE_ERROR, -1}));
    {
      std::lock_guard<std::mutex> l(r.Lock);
      EXPECT_EQ(r.SourceParams1[events.size() - 2], c.Reason);
    }
    EXPECT_FALSE(g.Graph()) << "closed";
    EXPECT_EQ(g.Run(), E_FAIL);
  }
}

// The first title comes with the first data, which OpenUrl reads itself: it is reported all the
// same, between "connected" and "output ready".
TEST_F(StreamGraph, FirstTitleReadInsideOpenUrlIsReported) {
  const std::string audio = ReadFile(Media("long.mp3"));
  TServer server([audio](int fd, TServer& s) {
    TServer::ReadRequest(fd);
    // Every 2000 audio bytes a metadata block: the first names the song, the others are empty.
    std::string meta = "StreamTitle='First Song';";
    meta.resize((meta.size() + 15) / 16 * 16, '\0');
    std::string body = audio.substr(0, 2000) + char(meta.size() / 16) + meta;
    for (size_t off = 2000; off + 2000 <= audio.size(); off += 2000) body += audio.substr(off, 2000) + '\0';
    s.Send(fd, "ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-metaint: 2000\r\ncontent-length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 8000));
    Linger(s, 300);
    s.Send(fd, body.substr(8000));
  });
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  ASSERT_EQ(g.Open(U("http://127.0.0.1:" + std::to_string(server.Port()) + "/").c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return r.Opened + r.Failed > 0 && r.SawEvent(MDSE_END); }));
  const std::vector<int32_t> events = r.Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<int32_t>(events.begin(), events.begin() + 3),
            (std::vector<int32_t>{MDSE_CONNECTED, MDSE_TITLE, MDSE_OUTPUT_READY}));
  EXPECT_EQ(std::count(events.begin(), events.end(), MDSE_TITLE), 1);
  auto control = TComPtr<IMDShoutcastSource>::Query(g.SourceFilter().Get());
  ASSERT_TRUE(control);
  const char16_t* title = nullptr;
  ASSERT_EQ(control->GetStreamTitle(&title), S_OK);
  EXPECT_EQ(std::u16string(title), u"First Song");
}

// What goes into the request line: unsafe bytes of the path are percent-encoded, encoded ones
// kept; a URL with a control character (CR, LF would start headers of the caller's making) is
// refused before anything is sent.
TEST_F(StreamGraph, RequestPathIsEncodedAndControlCharactersAreRefused) {
  std::mutex lock;
  std::string requestLine;  // guarded by lock
  TServer server([&](int fd, TServer& s) {
    const std::string request = TServer::ReadRequest(fd);
    {
      std::lock_guard<std::mutex> g(lock);
      requestLine = request.substr(0, request.find("\r\n"));
    }
    s.Send(fd, "HTTP/1.0 404 Not Found\r\n\r\n");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const struct {
    std::string Path;
    std::string Sent;
  } encoded[] = {
      {"/my radio/live stream.mp3", "/my%20radio/live%20stream.mp3"},
      {"/a%20b/c.mp3?x=1&y=a+b", "/a%20b/c.mp3?x=1&y=a+b"},
      {"/100%/\xC3\xA4\"<>{|}\\^`[]", "/100%25/%C3%A4%22%3C%3E%7B%7C%7D%5C%5E%60%5B%5D"},
      {"/x?q=a b#part", "/x?q=a%20b"},
  };
  for (const auto& c : encoded) {
    SCOPED_TRACE(c.Path);
    TComPtr<IMDShoutcastSource> source;
    ASSERT_EQ(MDCoCreateInstance(CLSID_MDShoutcastSource, nullptr, CLSCTX_INPROC_SERVER, IID_IMDShoutcastSource,
                                 source.PutVoid()),
              S_OK);
    EXPECT_EQ(source->OpenUrl(U(base + c.Path).c_str()), MD_E_HTTP_STATUS);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(requestLine, "GET " + c.Sent + " HTTP/1.0");
  }
  const int accepted = server.Accepted();
  for (const std::string url : {base + "/a\r\nX-Injected: 1", base + "/a\nb", base + "/tab\there",
                                std::string("http://127.0.0.1\r\n:80/"), base + "/del\x7F"}) {
    SCOPED_TRACE(url);
    TComPtr<IMDShoutcastSource> source;
    ASSERT_EQ(MDCoCreateInstance(CLSID_MDShoutcastSource, nullptr, CLSCTX_INPROC_SERVER, IID_IMDShoutcastSource,
                                 source.PutVoid()),
              S_OK);
    EXPECT_EQ(source->OpenUrl(U(url).c_str()), MD_E_BAD_URL);
  }
  EXPECT_EQ(server.Accepted(), accepted) << "nothing was sent for a refused URL";
}

// A server that accepts and stays silent leaves the graph waiting for event 11.
TEST_F(StreamGraph, SilentServerLeavesTheGraphWaiting) {
  TServer server([](int fd, TServer& s) {
    for (int i = 0; i < 200 && !s.Stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  });
  std::u16string url = U("mdsf://127.0.0.1:" + std::to_string(server.Port()));
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  ASSERT_EQ(g.Open(url.c_str()), S_OK);
  PumpFor(300);
  EXPECT_EQ(r.Opened + r.Failed, 0);
  // Codes other than 11 build nothing; they only reach OnSourceEvent.
  EXPECT_EQ(r.Events(), std::vector<int32_t>{MDSE_CONNECTED});
  EXPECT_EQ(g.Run(), E_FAIL);
  EXPECT_EQ(g.Pause(), E_FAIL);
  EXPECT_EQ(g.Stop(), E_FAIL);
  EXPECT_EQ(g.Open(url.c_str()), E_FAIL) << "a graph exists";
  g.Close();
  EXPECT_EQ(r.Closed, 1);
}

// A decoder without an output pin: the second connection fails, the build reports -1.
TEST_F(StreamGraph, DecoderWithoutOutputPinFailsTheBuild) {
  TMDClassFactory previous = MDRegisterClass(CLSID_MDMp3Decoder, [](const GUID& iid, void** obj) {
    return MDCreateElementFilter("fakesink", iid, obj);
  });
  std::string audio = ReadFile(Media("tone.mp3"));
  TServer server(RawServer(audio));
  std::u16string url = U("MDSF://127.0.0.1:" + std::to_string(server.Port()));
  {
    TRecorder r;
    TMDStreamGraph2 g;
    Attach(g, r);
    ASSERT_EQ(g.Open(url.c_str()), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return r.SawEvent(-1); }));
    EXPECT_EQ(r.Failed, 1);
    EXPECT_EQ(r.Opened, 0);
    EXPECT_FALSE(r.SawEvent(MDSE_OUTPUT_READY)) << "the failed build replaces event 11";
    auto seq = r.Sequence();
    ASSERT_GE(seq.size(), 2u);
    EXPECT_EQ(seq[0], "failed");
    EXPECT_EQ(seq[1], "closed");
    EXPECT_FALSE(g.Graph());
  }
  MDRegisterClass(CLSID_MDMp3Decoder, previous);
}

// Someone else (a plug-in) may still hold the filter graph, and with it the source, when the
// stream graph goes away: the source's reports must stop with the stream graph.
TEST_F(StreamGraph, NoReportReachesADestroyedGraph) {
  std::string audio = ReadFile(Media("long.mp3"));
  TServer server([audio](int fd, TServer& s) {
    // The stream, then more of it in small pieces for a while.
    s.Send(fd, audio);
    for (int i = 0; i < 60 && !s.Stopping(); ++i) {
      if (!s.Send(fd, audio.substr(0, 8192))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  std::u16string url = U("mdsf://127.0.0.1:" + std::to_string(server.Port()));
  TRecorder r;
  TComPtr<IGraphBuilder> outside;
  {
    TMDStreamGraph2 g;
    Attach(g, r);
    ASSERT_EQ(g.Open(url.c_str()), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return r.Opened > 0 && r.SawEvent(MDSE_BUFFERING); }));
    outside = g.Graph();
  }
  size_t reported = r.Events().size();
  PumpFor(500);
  EXPECT_EQ(r.Events().size(), reported);
  outside = nullptr;  // the last reference: the source stops here
}

// Close, then destroy: OnClosed twice (once each), also without a graph.
TEST_F(StreamGraph, ClosedFiresOnEveryCloseAndOnDestruction) {
  TRecorder r;
  {
    TMDStreamGraph2 g;
    Attach(g, r);
    EXPECT_EQ(g.Close(), S_OK);
    EXPECT_EQ(r.Closed, 1);
  }
  EXPECT_EQ(r.Closed, 2);
}

}  // namespace
