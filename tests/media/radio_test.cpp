// Internet radio against real servers: an Icecast server on loopback ports (plain and TLS, its
// certificate from a test authority made here and trusted by this process only) fed by ffmpeg
// with MP3, AAC and Opus mounts; what the stream graph plays is recorded from a private
// PulseAudio's null sink and its pitch measured. Local servers of the test add redirects and
// playlists in front of the mounts.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "UMDPlatform.h"
#include "UMDStreamGraph.h"
#include "media_util.h"

extern char** environ;

using namespace mt;

namespace {

std::u16string U(const std::string& s) { return MDToUtf16(s); }

// A child process, stopped and reaped at the end of the scope; its output goes to `log`.
class TChild {
 public:
  ~TChild() { Stop(); }
  bool Spawn(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
    Stop();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&FPid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) FPid = -1;
    return FPid > 0;
  }
  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    for (int i = 0; i < 150; ++i) {
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
        FPid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
};

// The status code of GET `path` on 127.0.0.1:port (0 when nothing answers).
int StatusOf(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nAuthorization: Basic YWRtaW46aGFja21l\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[64] = {};
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      if (n > 12) status = std::atoi(buf + 9);
    }
  }
  close(fd);
  return status;
}

bool WaitFor(const std::function<bool()>& pred, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// An Icecast server on a plain and a TLS port, with sources that ffmpeg feeds: one sine tone of
// its own pitch per mount.
class TIcecast {
 public:
  struct TMount {
    std::string Name;  // "/mp3"
    int Hz;
    std::vector<std::string> Codec;  // ffmpeg's output options
  };

  bool Start(const std::string& dir, const std::string& cert, std::vector<TMount> mounts) {
    FDir = dir;
    FPort = RefusingPort();
    do FTlsPort = RefusingPort();
    while (FTlsPort == FPort);
    FMounts = std::move(mounts);
    std::ofstream(dir + "/icecast.xml")
        << "<icecast><limits><clients>20</clients><sources>8</sources><burst-size>32768</burst-size>"
           "<source-timeout>5</source-timeout></limits>"
           "<authentication><source-password>hackme</source-password><admin-user>admin</admin-user>"
           "<admin-password>hackme</admin-password></authentication><hostname>127.0.0.1</hostname>"
           "<listen-socket><port>" << FPort << "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
           "<listen-socket><port>" << FTlsPort << "</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>"
           "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << dir << "</logdir>"
           "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>"
           "<ssl-certificate>" << cert << "</ssl-certificate></paths>"
           "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>"
           "<security><chroot>0</chroot>"
        << (geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "")
        << "</security></icecast>\n";
    return Restart();
  }

  // (Re)starts the server and its sources; true when every mount answers.
  bool Restart() {
    if (!FServer.Spawn({"icecast2", "-c", FDir + "/icecast.xml"}, FDir + "/icecast.out")) return false;
    if (!WaitFor([&] { return StatusOf(FPort, "/nothing") != 0; }, 10000)) return false;
    FSources.clear();
    for (const TMount& m : FMounts) {
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                       "-i", "sine=frequency=" + std::to_string(m.Hz) + ":sample_rate=44100"};
      argv.insert(argv.end(), m.Codec.begin(), m.Codec.end());
      argv.insert(argv.end(), {"-ice_name", "Test Radio", "icecast://source:hackme@127.0.0.1:" + std::to_string(FPort) + m.Name});
      FSources.emplace_back(std::make_unique<TChild>());
      if (!FSources.back()->Spawn(argv, FDir + "/ffmpeg.out")) return false;
    }
    for (const TMount& m : FMounts)
      if (!WaitFor([&] { return StatusOf(FPort, m.Name) == 200; }, 10000)) return false;
    return true;
  }

  void Stop() {
    FSources.clear();
    FServer.Stop();
  }

  bool SetTitle(const std::string& mount, const std::string& encodedTitle) {
    return StatusOf(FPort, "/admin/metadata?mount=" + mount + "&mode=updinfo&song=" + encodedTitle) == 200;
  }

  std::string Url(const std::string& mount, bool tls = false, const std::string& host = "127.0.0.1") const {
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(tls ? FTlsPort : FPort) + mount;
  }
  uint16_t Port() const { return FPort; }

 private:
  std::string FDir;
  uint16_t FPort = 0, FTlsPort = 0;
  std::vector<TMount> FMounts;
  TChild FServer;
  std::vector<std::unique_ptr<TChild>> FSources;
};

// Records the null sink's monitor; Stop() measures the rough pitch and the peak amplitude.
class TRecording {
 public:
  explicit TRecording(const std::string& wav) : FWav(wav) {
    GError* err = nullptr;
    FPipe = gst_parse_launch(("pulsesrc device=radio_test.monitor ! audioconvert ! "
                              "audio/x-raw,rate=44100,channels=1,format=S16LE ! wavenc ! filesink location=" + wav).c_str(),
                             &err);
    if (err) g_error_free(err);
    if (!FPipe) return;
    // Measuring starts once the recording runs (a loaded machine takes a moment to connect).
    gst_element_set_state(FPipe, GST_STATE_PLAYING);
    gst_element_get_state(FPipe, nullptr, nullptr, 5 * GST_SECOND);
  }
  ~TRecording() { Finish(); }
  // sox's view of what was recorded: true when it could be measured.
  bool Stop(int& hz, double& amplitude) {
    Finish();
    std::string out;
    std::smatch f, a;
    if (RunCommand({"sox", FWav, "-n", "stat"}, &out, 30000) != 0 ||
        !std::regex_search(out, f, std::regex(R"(Rough\s+frequency:\s+(\d+))")) ||
        !std::regex_search(out, a, std::regex(R"(Maximum amplitude:\s+([0-9.]+))"))) {
      ADD_FAILURE() << "sox could not measure " << FWav << ": " << out;
      return false;
    }
    hz = std::stoi(f[1]);
    amplitude = std::stod(a[1]);
    return true;
  }

 private:
  void Finish() {
    if (!FPipe) return;
    gst_element_send_event(FPipe, gst_event_new_eos());
    GstBus* bus = gst_element_get_bus(FPipe);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(FPipe, GST_STATE_NULL);
    gst_object_unref(FPipe);
    FPipe = nullptr;
  }
  std::string FWav;
  GstElement* FPipe = nullptr;
};

std::string TempDir(const char* stem) {
  std::string t = std::string("/tmp/") + stem + "-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  return mkdtemp(buf.data());
}

const std::vector<TIcecast::TMount> kMounts = {
    {"/mp3", 500, {"-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3"}},
    {"/aac", 1000, {"-c:a", "aac", "-b:a", "96k", "-content_type", "audio/aac", "-f", "adts"}},
    {"/opus", 1500, {"-c:a", "libopus", "-b:a", "64k", "-content_type", "audio/ogg", "-f", "ogg"}},
};

class Radio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MediaDir();
    ASSERT_TRUE(MDInitMedia());
    Dir = TempDir("midavo-radio");
    std::filesystem::permissions(Dir, std::filesystem::perms::all);  // the server may run as nobody
    // A private sound server with a null sink that the recordings listen to.
    setenv("XDG_RUNTIME_DIR", Dir.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + Dir + "/pulse/native").c_str(), 1);
    Pulse = new TChild;
    ASSERT_TRUE(Pulse->Spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                              "-n", "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=radio_test"}));
    std::string out;
    ASSERT_TRUE(WaitFor([&] {
      return std::filesystem::exists(Dir + "/pulse/native") && RunCommand({"pactl", "info"}, &out, 5000) == 0;
    }, 10000)) << out;
    ASSERT_EQ(RunCommand({"pactl", "set-default-sink", "radio_test"}, &out, 5000), 0) << out;

    // A test authority and a certificate of 127.0.0.1 signed by it; only this process trusts it.
    std::ofstream(Dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      return RunCommand(args, &out, 30000) == 0;
    };
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", Dir + "/ca.key", "-out", Dir + "/ca.pem", "-days", "2", "-subj", "/CN=Radio Test CA"});
    std::vector<std::string> req = {"req"};
    req.insert(req.end(), ec.begin(), ec.end());
    req.insert(req.end(), {"-keyout", Dir + "/host.key", "-out", Dir + "/host.csr", "-subj", "/CN=127.0.0.1"});
    ASSERT_TRUE(openssl(ca) && openssl(req) &&
                openssl({"x509", "-req", "-in", Dir + "/host.csr", "-CA", Dir + "/ca.pem", "-CAkey", Dir + "/ca.key",
                         "-CAcreateserial", "-out", Dir + "/host.pem", "-days", "2", "-extfile", Dir + "/ext.cnf"}))
        << out;
    {
      std::ofstream both(Dir + "/server.pem");
      both << ReadFile(Dir + "/host.pem") << ReadFile(Dir + "/host.key");
    }
    std::filesystem::permissions(Dir + "/server.pem", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                          std::filesystem::perms::others_read | std::filesystem::perms::group_read);
    setenv("MIDAVO_TLS_CA_FILE", (Dir + "/ca.pem").c_str(), 1);

    Server = new TIcecast;
    ASSERT_TRUE(Server->Start(Dir, Dir + "/server.pem", kMounts)) << ReadFile(Dir + "/icecast.out") << ReadFile(Dir + "/ffmpeg.out");
  }

  static void TearDownTestSuite() {
    EndIdleGLibThreads();
    delete Server;
    Server = nullptr;
    delete Pulse;
    Pulse = nullptr;
    unsetenv("PULSE_SERVER");
    std::filesystem::remove_all(Dir);
  }

  void Attach(TMDStreamGraph2& g, TRecorder& r) {
    r.Attach(g);
    g.OnSourceEvent = {&TRecorder::OnSourceEventProc, &r};
  }

  static TComPtr<IMDShoutcastSource> Control(TMDStreamGraph2& g) {
    return TComPtr<IMDShoutcastSource>::Query(g.SourceFilter().Get());
  }

  // Plays the built graph for a while and measures what reached the sound server.
  static void ExpectTone(TMDStreamGraph2& g, int hz, const std::string& name) {
    ASSERT_EQ(g.Run(), S_OK);
    PumpFor(500);
    TRecording rec(Dir + "/" + name + ".wav");
    PumpFor(1500);
    int heard = 0;
    double amplitude = 0;
    ASSERT_TRUE(rec.Stop(heard, amplitude));
    EXPECT_NEAR(heard, hz, hz / 20) << name;
    EXPECT_GT(amplitude, 0.1) << name << ": the tone was heard, not silence";
  }

  static std::string Dir;
  static TChild* Pulse;
  static TIcecast* Server;
};

std::string Radio::Dir;
TChild* Radio::Pulse = nullptr;
TIcecast* Radio::Server = nullptr;

TEST_F(Radio, EachCodecPlaysOverHttpAndHttps) {
  struct {
    const char* Mount;
    bool Tls;
    int Hz;
    int32_t Kind;
    const char16_t* Format;  // the start of the format's text
  } cases[] = {
      {"/mp3", false, 500, 1, u"MP3 128 kbit/s"},
      {"/aac", false, 1000, 2, u"AAC"},
      {"/opus", false, 1500, 4, u"Ogg Opus"},
      {"/aac", true, 1000, 2, u"AAC"},
  };
  for (auto& c : cases) {
    const std::string url = Server->Url(c.Mount, c.Tls);
    SCOPED_TRACE(url);
    TRecorder r;
    TMDStreamGraph2 g;
    Attach(g, r);
    ASSERT_EQ(g.Open(U(url).c_str()), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return r.Opened + r.Failed > 0; }, 10000));
    ASSERT_EQ(r.Opened, 1);
    int32_t kind = 0;
    const char16_t* text = nullptr;
    ASSERT_EQ(Control(g)->GetStreamFormat(&kind, nullptr, &text), S_OK);
    EXPECT_EQ(kind, c.Kind);
    EXPECT_EQ(std::u16string(text).rfind(c.Format, 0), 0u) << MDToUtf8(text);
    ExpectTone(g, c.Hz, std::string(c.Mount + 1) + (c.Tls ? "-tls" : ""));
  }
}

TEST_F(Radio, TitlesArriveAsTheyChange) {
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  ASSERT_TRUE(Server->SetTitle("/mp3", "First%20Song"));
  ASSERT_EQ(g.Open(U(Server->Url("/mp3")).c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return r.Opened > 0; }, 10000));
  ASSERT_EQ(g.Run(), S_OK);
  auto control = Control(g);
  auto title = [&] {
    const char16_t* t = nullptr;
    control->GetStreamTitle(&t);
    return MDToUtf8(t);
  };
  ASSERT_TRUE(PumpUntil([&] { return title() == "First Song"; }, 10000)) << title();
  const char16_t* name = nullptr;
  ASSERT_EQ(control->GetStreamName(&name), S_OK);
  EXPECT_EQ(std::u16string(name), u"Test Radio");
  ASSERT_TRUE(Server->SetTitle("/mp3", "Second%20Song"));
  ASSERT_TRUE(PumpUntil([&] { return title() == "Second Song"; }, 10000)) << title();
  const std::vector<int32_t> events = r.Events();
  EXPECT_GE(std::count(events.begin(), events.end(), MDSE_TITLE), 2);
}

TEST_F(Radio, CertificateOfAnotherHostIsRefused) {
  // The certificate names 127.0.0.1; asked for as "localhost" it is someone else's.
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  EXPECT_EQ(g.Open(U(Server->Url("/mp3", true, "localhost")).c_str()), MD_E_TLS_CERTIFICATE);
  EXPECT_EQ(r.Opened, 0);
  EXPECT_FALSE(g.Graph());
}

// A server of the test that answers every request with what `answer` makes of the path.
TServer::THandler Answering(std::function<std::string(const std::string& path)> answer) {
  return [answer](int fd, TServer& s) {
    const std::string req = TServer::ReadRequest(fd);
    const size_t sp = req.find(' ');
    s.Send(fd, answer(req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1)));
  };
}

TEST_F(Radio, RedirectsAreFollowedAcrossSchemesUpToFive) {
  TServer hops(Answering([](const std::string& path) {
    // /hop/N answers with a redirect to /hop/N-1, relative; /hop/0 sends to the TLS mount.
    const int n = std::atoi(path.c_str() + 5);
    static const char* kCodes[] = {"301 Moved Permanently", "302 Found", "303 See Other", "307 Temporary Redirect",
                                   "308 Permanent Redirect"};
    const std::string to = n == 0 ? Server->Url("/mp3", true) : "/hop/" + std::to_string(n - 1);
    return "HTTP/1.0 " + std::string(kCodes[n % 5]) + "\r\nLocation: " + to + "\r\n\r\n";
  }));
  for (int hopsToMount : {5, 6}) {
    SCOPED_TRACE(hopsToMount);
    TRecorder r;
    TMDStreamGraph2 g;
    Attach(g, r);
    const HRESULT hr = g.Open(U("http://127.0.0.1:" + std::to_string(hops.Port()) + "/hop/" + std::to_string(hopsToMount - 1)).c_str());
    if (hopsToMount > 5) {
      EXPECT_EQ(hr, MD_E_HTTP_STATUS) << "one redirect too many";
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(PumpUntil([&] { return r.Opened + r.Failed > 0; }, 10000));
    EXPECT_EQ(r.Opened, 1);
  }
}

TEST_F(Radio, PlaylistPlaysItsFirstEntryThatOpens) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/gone";
  struct {
    const char* Name;
    std::string ContentType;
    std::string Body;
    int Hz;
  } cases[] = {
      {"PLS by its type", "audio/x-scpls",
       "[playlist]\nNumberOfEntries=2\nFile1=" + dead + "\nTitle1=Dead\nFile2=" + Server->Url("/aac") + "\nVersion=2\n", 1000},
      {"M3U by its contents", "text/plain", "#EXTM3U\n#EXTINF:-1,Dead\n" + dead + "\n" + Server->Url("/opus") + "\n", 1500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServer list(Answering([&c](const std::string&) {
      return "HTTP/1.0 200 OK\r\nContent-Type: " + c.ContentType + "\r\nContent-Length: " + std::to_string(c.Body.size()) +
             "\r\n\r\n" + c.Body;
    }));
    TRecorder r;
    TMDStreamGraph2 g;
    Attach(g, r);
    ASSERT_EQ(g.Open(U("http://127.0.0.1:" + std::to_string(list.Port()) + "/station.pls").c_str()), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return r.Opened + r.Failed > 0; }, 10000));
    ASSERT_EQ(r.Opened, 1);
    ExpectTone(g, c.Hz, "playlist");
  }
}

// The server goes away while the stream plays and comes back: the stream reconnects by itself
// and sound comes again through the same graph.
TEST_F(Radio, ServerRestartedMidPlayIsReconnected) {
  TIcecast own;
  const std::string dir = TempDir("midavo-radio-restart");
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  ASSERT_TRUE(own.Start(dir, Dir + "/server.pem", {kMounts[0]})) << ReadFile(dir + "/icecast.out");
  TRecorder r;
  TMDStreamGraph2 g;
  Attach(g, r);
  ASSERT_EQ(g.Open(U(own.Url("/mp3")).c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return r.Opened > 0; }, 10000));
  ASSERT_EQ(g.Run(), S_OK);
  auto seeking = TComPtr<IMediaSeeking>::Query(g.Graph().Get());
  REFERENCE_TIME p0 = 0, p1 = 0;
  ASSERT_TRUE(PumpUntil([&] { return MD_SUCCEEDED(seeking->GetCurrentPosition(&p0)) && p0 > 10000000; }, 10000))
      << "it plays before the server goes";
  own.Stop();
  ASSERT_TRUE(PumpUntil([&] { return r.SawEvent(MDSE_RECONNECTING); }, 10000));
  ASSERT_TRUE(own.Restart()) << ReadFile(dir + "/icecast.out");
  const size_t before = r.Events().size();
  ASSERT_TRUE(PumpUntil([&] {
    const auto ev = r.Events();
    return std::find(ev.begin() + long(before), ev.end(), MDSE_CONNECTED) != ev.end();
  }, 20000)) << "connected again";
  EXPECT_EQ(r.Failed, 0);
  EXPECT_EQ(r.Complete, 0);
  auto control = Control(g);
  ASSERT_TRUE(PumpUntil([&] {
    int32_t state = -1, value = 0;
    return MD_SUCCEEDED(control->GetStreamState(&state, &value)) && state == MDSS_PLAYING;
  }, 10000)) << "refilled";
  PumpFor(1000);  // the output picks up the stream's time again
  seeking->GetCurrentPosition(&p0);
  TRecording rec(dir + "/after.wav");
  PumpFor(2000);
  seeking->GetCurrentPosition(&p1);
  EXPECT_GT(p1 - p0, 10000000) << "it plays on";
  int heard = 0;
  double amplitude = 0;
  ASSERT_TRUE(rec.Stop(heard, amplitude));
  EXPECT_NEAR(heard, 500, 25);
  EXPECT_GT(amplitude, 0.1) << "sound came back";
  own.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
