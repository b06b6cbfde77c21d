// The command line without a window: option parsing, how arguments become absolute, the
// hand-over's request format and its endpoint (refusals, a stale socket, another user), and the
// batches the kernel hands out through IMDCommandLine.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/UMDCommandLine.h"
#include "core/UMDDisplay.h"
#include "core/UMDHandOver.h"
#include "core/UMDKernel.h"

namespace {

namespace fs = std::filesystem;
using Items = std::vector<std::string>;

// The published constants, typed here so that a change of the header shows.
constexpr GUID kCommandLineIid = {0xB46EA8D0, 0x7107, 0x4402, {0xA8, 0x2C, 0xD9, 0xA6, 0x16, 0x01, 0xEA, 0xF1}};
// kNotify is the Msg and kCommandLineNote the Param1 that TSink matches; Param2 then carries the
// batch index.
constexpr int32_t kCommandLineNote = 0xFA10;
constexpr uint32_t kNotify = 0x0101;

// The fields are filled by position in the table below, so the order Settings, Enqueue,
// NewInstance, Help, Version must match the case rows.
struct TParseCase {
  Items Args;
  std::string Error;  // a part of the message; "" when the line is fine
  Items Want;         // items
  std::string Settings = "";
  bool Enqueue = false, NewInstance = false, Help = false, Version = false;
};

// "/home/u" is the base for relative items. They are joined and normalised ("sub/../b.ogg" →
// "/home/u/b.ogg"). File URLs with an empty host or localhost become percent-decoded paths, while
// other URLs are kept as given. "--" ends option parsing, and "--settings=/etc/m/" loses its
// trailing slash.
TEST(CommandLine, ParsesOptionsAndMakesArgumentsAbsolute) {
  const TParseCase cases[] = {
      {{}, "", {}},
      {{"a.mp3", "sub/../b.ogg", "/abs/c.avi"}, "", {"/home/u/a.mp3", "/home/u/b.ogg", "/abs/c.avi"}},
      {{"http://host/x.mp3", "mdsf://h:1/s", "file:///m/a%20b.mp3", "file://localhost/m/c.mp3"},
       "",
       {"http://host/x.mp3", "mdsf://h:1/s", "/m/a b.mp3", "/m/c.mp3"}},
      // Not a URL of this machine, or a name that only has a colon: kept, resp. a path.
      {{"file://other/m/a.mp3", "notes:1.mp3"}, "", {"file://other/m/a.mp3", "/home/u/notes:1.mp3"}},
      {{"--enqueue", "a"}, "", {"/home/u/a"}, "", true},
      {{"--new-instance", "--settings", "conf", "a"}, "", {"/home/u/a"}, "/home/u/conf", false, true},
      {{"--settings=/etc/m/", "--", "-x.mp3", "--help"}, "", {"/home/u/-x.mp3", "/home/u/--help"}, "/etc/m"},
      {{"-h"}, "", {}, "", false, false, true},
      {{"a", "--version"}, "", {"/home/u/a"}, "", false, false, false, true},
      {{"--bogus"}, "unknown option '--bogus'", {}},
      {{"-x", "a"}, "unknown option '-x'", {}},
      {{"-"}, "unknown option '-'", {}},
      {{"--settings"}, "'--settings' needs a folder", {}},
      {{"--settings="}, "'--settings' needs a folder", {}},
      {{"--enqueue=yes"}, "'--enqueue' takes no value", {}},
      {{"--help=1"}, "'--help' takes no value", {}},
  };
  for (const TParseCase& c : cases) {
    std::string line;
    // The joined arguments only label a failing case in the trace.
    for (const std::string& a : c.Args) line += a + " ";
    SCOPED_TRACE(line);
    const TMDCommandLineArgs got = MDParseCommandLine(c.Args, "/home/u");
    // For refused lines only a part of the message is checked; the other fields are not compared.
    if (!c.Error.empty()) {
      EXPECT_NE(got.Error.find(c.Error), std::string::npos) << got.Error;
      continue;
    }
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Items, c.Want);
    EXPECT_EQ(got.SettingsDir, c.Settings);
    EXPECT_EQ(got.Enqueue, c.Enqueue);
    EXPECT_EQ(got.NewInstance, c.NewInstance);
    EXPECT_EQ(got.Help, c.Help);
    EXPECT_EQ(got.Version, c.Version);
  }
}

TEST(CommandLine, RelativeArgumentsStartWhereTheLauncherWasCalled) {
  ::setenv(kMDCallerDirVariable, "/where/typed", 1);
  EXPECT_EQ(MDCallerDirectory(), "/where/typed");
  ::setenv(kMDCallerDirVariable, "relative/is/ignored", 1);
  EXPECT_EQ(MDCallerDirectory(), fs::current_path().string());
  ::unsetenv(kMDCallerDirVariable);
  EXPECT_EQ(MDCallerDirectory(), fs::current_path().string());
}

// ---------------------------------------------------------------------------------------------
// The hand-over's request
// ---------------------------------------------------------------------------------------------

std::string Request(const Items& fields) {
  std::string data;
  // Every field, the last one included, is followed by a NUL, so a well-formed request ends in
  // one.
  for (const std::string& f : fields) data.append(f).push_back('\0');
  return data;
}

TEST(HandOverRequest, TakesPathsAndUrlsAndRefusesAnythingElse) {
  struct TCase {
    std::string Data;
    std::string Refusal;  // "" when taken
  };
  // A request is the magic field, then OPEN or ENQUEUE, then the items.
  const std::string magic = "MIDAVO-HANDOVER 1";
  const TCase cases[] = {
      {Request({magic, "OPEN", "/m/a.mp3", "http://h/s"}), ""},
      {Request({magic, "ENQUEUE", "/m/ä ö.mp3"}), ""},
      {"", "not a Midavo hand-over"},
      {Request({"MIDAVO-HANDOVER 2", "OPEN", "/a"}), "not a Midavo hand-over"},
      {Request({magic, "OPEN", "/a"}).substr(0, 24), "not a Midavo hand-over"},  // no final NUL
      {Request({magic, "LOAD", "/a"}), "an unknown request"},
      {Request({magic, "OPEN"}), "no files or URLs"},
      {Request({magic, "OPEN", "--settings=/tmp"}), "neither an absolute path nor a URL"},
      {Request({magic, "OPEN", "relative.mp3"}), "neither an absolute path nor a URL"},
      {Request({magic, "OPEN", "/a", ""}), "an empty item (item 2)"},
      {Request({magic, "OPEN", "/a\nb"}), "control character"},
      {Request({magic, "OPEN", "/a\xff"}), "not UTF-8"},
      {Request({magic, "OPEN", "/\xc0\xaf"}), "not UTF-8"},  // an overlong '/'
      {Request({magic, "OPEN", "/" + std::string(kMDMaxItemBytes, 'a')}), "longer than"},
      {Request({magic, "OPEN"}) + std::string(kMDHandOverMaxBytes, '/'), "larger than 65536"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Refusal.empty() ? c.Data.substr(0, 60) : c.Refusal);
    Items items;
    bool enqueue = false;
    std::string why;
    const bool taken = MDDecodeHandOver(c.Data, &items, &enqueue, &why);
    EXPECT_EQ(taken, c.Refusal.empty()) << why;
    if (!c.Refusal.empty()) {
      EXPECT_NE(why.find(c.Refusal), std::string::npos) << why;
      EXPECT_TRUE(items.empty());
    }
  }
  // One item over kMDHandOverMaxItems is refused. After pop_back, exactly the limit is taken, and
  // the enqueue flag travels through the encoding.
  Items many(kMDHandOverMaxItems + 1, "/a");
  Items items;
  bool enqueue = false;
  std::string why;
  EXPECT_FALSE(MDDecodeHandOver(MDEncodeHandOver(many, false), &items, &enqueue, &why));
  EXPECT_NE(why.find("more than 1000 items"), std::string::npos) << why;
  many.pop_back();
  EXPECT_TRUE(MDDecodeHandOver(MDEncodeHandOver(many, true), &items, &enqueue, &why)) << why;
  EXPECT_EQ(items.size(), kMDHandOverMaxItems);
  EXPECT_TRUE(enqueue);
}

// ---------------------------------------------------------------------------------------------
// The endpoint
// ---------------------------------------------------------------------------------------------

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/handover-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    FDir = pattern;
    FPath = (FDir / "s.sock").string();
  }
  void TearDown() override { fs::remove_all(FDir); }

  // The server calls this callback to hand over each batch, so the lists are guarded by FLock. The
  // returned count becomes the number in the "OK n" answer, as the third batch's "OK 3" shows.
  TMDHandOverServer::TOnBatch Collect() {
    return [this](const Items& items, bool enqueue) {
      std::lock_guard<std::mutex> guard(FLock);
      FBatches.push_back(items);
      FEnqueue.push_back(enqueue);
      return static_cast<int32_t>(FBatches.size());
    };
  }
  // Connects, sends raw bytes (ending its side) and returns the answer line.
  std::string Raw(const std::string& data) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is zeroed by the {} initialiser, and copying at most size-1 bytes keeps it
    // NUL-terminated.
    std::strncpy(address.sun_path, FPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return "no connection";
    }
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may stop reading a request that is too large
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char chunk[256];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, n);
    ::close(fd);
    return reply;
  }

  fs::path FDir;
  std::string FPath;
  std::mutex FLock;
  std::vector<Items> FBatches;
  std::vector<bool> FEnqueue;
};

TEST_F(HandOver, DeliversBatchesInOrderAndRefusesWhatIsNotAHandOver) {
  TMDHandOverServer server(FPath, Collect());
  ASSERT_EQ(server.Listen(nullptr), TMDHandOverServer::TListen::Listening);
  struct stat info {};
  ASSERT_EQ(::stat(FPath.c_str(), &info), 0);
  // The socket is created for its owner alone (0600).
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string message;
  EXPECT_EQ(MDHandOver(FPath, {"/m/a.mp3", "http://h/b"}, false, &message),
            TMDHandOverResult::Delivered) << message;
  EXPECT_EQ(MDHandOver(FPath, {"/m/c.mp3"}, true, &message), TMDHandOverResult::Delivered);
  // Refused by the sender itself, with the server's words.
  EXPECT_EQ(MDHandOver(FPath, {"relative"}, false, &message), TMDHandOverResult::Refused);
  EXPECT_NE(message.find("neither an absolute path nor a URL"), std::string::npos) << message;

  EXPECT_EQ(Raw("GET / HTTP/1.0\r\n\r\n"), "REFUSED not a Midavo hand-over\n");
  // 4096 bytes over the limit: the server refuses without reading it all, which is why Raw
  // tolerates a failing send.
  EXPECT_EQ(Raw(std::string(kMDHandOverMaxBytes + 4096, 'x')),
            "REFUSED a request larger than 65536 bytes\n");
  EXPECT_EQ(Raw(MDEncodeHandOver({"/ok", "-–settings"}, false)),
            "REFUSED an item that is neither an absolute path nor a URL (item 2)\n");
  // Two batches were delivered earlier, so this one is number 3.
  EXPECT_EQ(Raw(MDEncodeHandOver({"/m/d.mp3"}, false)), "OK 3\n");

  std::lock_guard<std::mutex> guard(FLock);
  EXPECT_EQ(FBatches, (std::vector<Items>{{"/m/a.mp3", "http://h/b"}, {"/m/c.mp3"}, {"/m/d.mp3"}}));
  EXPECT_EQ(FEnqueue, (std::vector<bool>{false, true, false}));
}

TEST_F(HandOver, AClientThatStallsIsCutOffAndTheNextOneIsServed) {
  TMDHandOverServer server(FPath, Collect());
  ASSERT_EQ(server.Listen(nullptr), TMDHandOverServer::TListen::Listening);
  const int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, FPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::send(stalled, "MIDAVO", 6, MSG_NOSIGNAL);  // and never ends its request
  std::string message;
  EXPECT_EQ(MDHandOver(FPath, {"/m/a.mp3"}, false, &message), TMDHandOverResult::Delivered)
      << message;
  char reply[128] = {};
  // The stalled client gets its refusal only after the other client's batch was delivered.
  ASSERT_GT(::recv(stalled, reply, sizeof reply - 1, 0), 0);
  EXPECT_STREQ(reply, "REFUSED an incomplete request\n");
  ::close(stalled);
}

TEST_F(HandOver, RefusesAConnectionOfAnotherUser) {
  // The server is told to serve another user id: the kernel's credentials of this process give
  // the client away, whatever it sends.
  TMDHandOverServer server(FPath, Collect(), ::getuid() + 1);
  ASSERT_EQ(server.Listen(nullptr), TMDHandOverServer::TListen::Listening);
  std::string message;
  EXPECT_EQ(MDHandOver(FPath, {"/m/a.mp3"}, false, &message), TMDHandOverResult::Refused);
  EXPECT_EQ(message, "a connection of another user");
  std::lock_guard<std::mutex> guard(FLock);
  EXPECT_TRUE(FBatches.empty());
}

TEST_F(HandOver, AStaleSocketIsReplacedAndALiveOneIsLeftAlone) {
  {  // a socket file nobody listens on any more, as a crash leaves it
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, FPath.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file, and closing without unlinking leaves it behind with no
    // listener.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  std::string message;
  // Connecting to the stale file fails, which counts as no running instance.
  EXPECT_EQ(MDHandOver(FPath, {"/a"}, false, &message), TMDHandOverResult::NoInstance);
  TMDHandOverServer first(FPath, Collect());
  // The first server replaces the stale file and listens on its own.
  ASSERT_EQ(first.Listen(&message), TMDHandOverServer::TListen::Listening) << message;
  TMDHandOverServer second(FPath, Collect());
  EXPECT_EQ(second.Listen(&message), TMDHandOverServer::TListen::Taken);
  // Stop on the server that never listened must not remove the first one's socket, as the delivery
  // below shows.
  second.Stop();
  EXPECT_EQ(MDHandOver(FPath, {"/a"}, false, &message), TMDHandOverResult::Delivered) << message;
  first.Stop();
  EXPECT_FALSE(fs::exists(FPath)) << "the server removes its socket";
  EXPECT_EQ(MDHandOver(FPath, {"/a"}, false, &message), TMDHandOverResult::NoInstance);

  // Something that is not a socket of this user's is never removed.
  std::ofstream(FPath) << "a file";
  TMDHandOverServer third(FPath, Collect());
  // A regular file at the path makes Listen fail, and the file is kept.
  EXPECT_EQ(third.Listen(&message), TMDHandOverServer::TListen::Failed);
  EXPECT_TRUE(fs::exists(FPath));
}

TEST_F(HandOver, ThePrivateFolderIsMadeForTheUserAloneAndNamesOneEndpointPerSettingsFolder) {
  const std::string runtime = (FDir / "run").string();
  ::mkdir(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::string why;
  const std::string folder = MDHandOverFolder(&why);
  EXPECT_EQ(folder, runtime + "/midavo") << why;
  struct stat info {};
  // lstat checks the entry itself, so a symlink would not pass for the folder.
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Two spellings of one folder meet; another folder has an endpoint of its own.
  fs::create_directories(FDir / "a");
  fs::create_directories(FDir / "b");
  EXPECT_EQ(MDHandOverPath(folder, (FDir / "a").string()),
            MDHandOverPath(folder, (FDir / "b/../a/").string()));
  EXPECT_NE(MDHandOverPath(folder, (FDir / "a").string()),
            MDHandOverPath(folder, (FDir / "b").string()));
  // A folder others may enter is refused, not used.
  ::chmod(folder.c_str(), 0755);
  // With mode 0755 the folder is refused: the result is "" and why says so.
  EXPECT_EQ(MDHandOverFolder(&why), "");
  EXPECT_NE(why.find("not private"), std::string::npos) << why;
  ::unsetenv("XDG_RUNTIME_DIR");
}

// ---------------------------------------------------------------------------------------------
// IMDCommandLine through the kernel
// ---------------------------------------------------------------------------------------------

// Records the command-line notifications it is handed.
struct TSink final : TMDComImpl<TBaseObject, IMDMessageSink> {
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    // Records only command-line notes, keeping the batch index from Param2.
    if (msg->Msg == kNotify && msg->Param1 == kCommandLineNote) Batches.push_back(msg->Param2);
    return S_OK;
  }
  std::vector<int32_t> Batches;
};

std::u16string Item(IMDCommandLine* line, int32_t batch, int32_t index) {
  int32_t length = -1;
  // First call: a null buffer answers S_FALSE with the length in UTF-16 units, without the
  // terminator. The second call, given length + 1 units, copies the text and returns S_OK, and
  // resize drops the NUL.
  if (line->GetItem(batch, index, nullptr, 0, &length) != S_FALSE) return u"<no length>";
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  if (line->GetItem(batch, index, text.data(), length + 1, &length) != S_OK) return u"<no copy>";
  text.resize(static_cast<size_t>(length));
  return text;
}

TEST(CommandLineInterface, TheKernelHandsOutTheBatchesAndCopiesTexts) {
  TMDKernel kernel(0, TMDMethod{nullptr, nullptr});
  auto commandLine = std::make_shared<TMDCommandLine>();
  commandLine->SetFirstBatch({"/m/ä.mp3", "http://h/s"});
  kernel.SetCommandLine(commandLine);
  void* obj = nullptr;
  ASSERT_EQ(kernel.QueryInterface(kCommandLineIid, &obj), S_OK);
  auto* line = static_cast<IMDCommandLine*>(obj);
  // The kernel hands out the TMDCommandLine object itself as its IMDCommandLine.
  EXPECT_EQ(static_cast<void*>(line), static_cast<IMDCommandLine*>(commandLine.get()));

  EXPECT_EQ(line->AddRef(), 1u) << "not counted, like the kernel";
  // AddBatch returns the new batch's index: 1, after the first batch 0.
  EXPECT_EQ(commandLine->AddBatch({"/m/c.mp3"}, true), 1);
  EXPECT_EQ(line->GetBatchCount(), 2);
  int32_t count = -1;
  // enqueue is preset to 7 so the test can see that GetBatchInfo writes it.
  BOOL32 enqueue = 7;
  ASSERT_EQ(line->GetBatchInfo(0, &count, &enqueue), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(enqueue, MD_FALSE);
  ASSERT_EQ(line->GetBatchInfo(1, &count, &enqueue), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_NE(enqueue, MD_FALSE);
  EXPECT_EQ(line->GetBatchInfo(2, &count, &enqueue), E_FAIL);
  EXPECT_EQ(line->GetBatchInfo(-1, &count, &enqueue), E_FAIL);
  EXPECT_EQ(line->GetBatchInfo(0, nullptr, &enqueue), E_POINTER);

  EXPECT_EQ(Item(line, 0, 0), u"/m/ä.mp3");
  EXPECT_EQ(Item(line, 0, 1), u"http://h/s");
  EXPECT_EQ(Item(line, 1, 0), u"/m/c.mp3");
  // A buffer too small gets an empty text, never a cut one.
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  int32_t length = 0;
  EXPECT_EQ(line->GetItem(0, 0, small, 4, &length), S_FALSE);
  // "/m/ä.mp3" is 8 UTF-16 units, since ä is a single unit. The 4-unit buffer only receives a NUL.
  EXPECT_EQ(length, 8);
  EXPECT_EQ(small[0], u'\0');
  EXPECT_EQ(line->GetItem(0, 2, small, 4, &length), E_FAIL);
  EXPECT_EQ(line->GetItem(3, 0, small, 4, &length), E_FAIL);
  EXPECT_EQ(line->GetItem(0, 0, small, 4, nullptr), E_POINTER);
  line->Release();
}

TEST(CommandLineInterface, BatchesAreAnnouncedInOrderOnceStartedAndNeverAfterDetach) {
  TSink sink;
  TMDCommandLine empty;
  empty.AddBatch({"/a"}, false);
  // Start announces the batches held so far. Batch 0 is empty because SetFirstBatch was never
  // called, so only batch 1 is sent.
  empty.Start(&sink);
  EXPECT_EQ(sink.Batches, std::vector<int32_t>{1}) << "an empty batch 0 is not announced";

  TSink second;
  TMDCommandLine line;
  line.SetFirstBatch({"/first"});
  line.AddBatch({"/early"}, false);  // arrived before the kernel ran
  EXPECT_TRUE(second.Batches.empty());
  // Before Start nothing is announced. Start sends 0 and 1 in order, and the batch added
  // afterwards is announced at once as 2.
  line.Start(&second);
  line.AddBatch({"/late"}, true);
  EXPECT_EQ(second.Batches, (std::vector<int32_t>{0, 1, 2}));
  line.Detach();
  // After Detach, AddBatch refuses with -1, nothing is announced, and the batch count stays 3.
  EXPECT_EQ(line.AddBatch({"/too-late"}, false), -1);
  EXPECT_EQ(second.Batches.size(), 3u);
  EXPECT_EQ(line.GetBatchCount(), 3);
}

}  // namespace

// Where the toolkit would pick Wayland the program asks for X11 (XWayland), unless the user chose;
// with no display at all it explains instead of starting.
TEST(Display, AsksForX11UnderWaylandAndExplainsAMissingDisplay) {
  // Each case gives the Qt platform variable, the Wayland display and the X display (null meaning
  // unset). It expects the platform to request ("" leaves the toolkit's own choice) and whether an
  // error comes back.
  struct TCase {
    const char *Qt, *Wayland, *X;
    const char* Platform;
    bool Fails;
  } cases[] = {
      {nullptr, "wayland-0", ":0", "xcb", false},  // a Wayland session with XWayland
      {"", "wayland-0", ":0", "xcb", false},       // an empty choice is no choice
      {"wayland", "wayland-0", ":0", "", false},   // the user's choice stands
      {"offscreen", nullptr, nullptr, "", false},  // even without a display
      {nullptr, nullptr, ":1", "", false},         // plain X11
      {nullptr, "wayland-0", nullptr, "", true},   // Wayland without XWayland
      {nullptr, nullptr, nullptr, "", true},       // nothing at all
      {nullptr, "", "", "", true},
  };
  for (const TCase& c : cases) {
    const TMDDisplayChoice got = MDChooseDisplay(c.Qt, c.Wayland, c.X);
    SCOPED_TRACE(std::string(c.Qt ? c.Qt : "-") + " " + (c.Wayland ? c.Wayland : "-") + " " + (c.X ? c.X : "-"));
    EXPECT_EQ(got.Platform, c.Platform);
    EXPECT_EQ(!got.Error.empty(), c.Fails);
    // Every error must fit on one line, because the program prints it as its single line of
    // output.
    EXPECT_EQ(got.Error.find('\n'), std::string::npos);
  }
}
