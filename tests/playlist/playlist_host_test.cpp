// The playlist module in the real host (in this process): playlist.so beside vidcore.so and the
// probe plug-in (tests/plugins/playerprobe.cpp, as zprobe.so), which records every notification
// and action the dispatch thread delivers. No player window runs, so the playlist opens entries
// through the playback module itself.
//
// This thread is the kernel's main thread and serves its requests and the default GLib context
// while it waits (WaitFor).
#include <QtGlobal>
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "UMDPlaylist.h"
#include "UMDPlugin.h"
#include "core/UMDHost.h"
#include "media_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Action "Playlist: Next" and an id no module acts upon, as a marker.
constexpr int32_t kNext = 0x7A01;
constexpr int32_t kMarker = 0x7F3E;
constexpr int32_t kOpened = 0xFA01;

class PlaylistHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt stays loaded for the life of the process, as in the Midavo program, so playlist.so's Qt
    // is not unloaded with it (taking its process-wide data along).
    ASSERT_TRUE(qVersion());
    char pattern[] = "/tmp/midavo-plhost-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    FDir = pattern;
    FOldDir = fs::current_path();
    fs::create_directory(FDir / "Modules");
    for (const char* lib : {"vidcore.so", "playlist.so"})
      fs::copy_file(fs::path(MIDAVO_MODULES_DIR) / lib, FDir / "Modules" / lib);
    fs::copy_file(fs::path(MIDAVO_TEST_PLUGINS_DIR) / "playerprobe.so", FDir / "Modules" / "zprobe.so");
    std::ofstream(FDir / "settings.ini")
        << "[ModuleSets]\nCount=1\nSet1=Default\nModules1=Simple Playback|Playlist|Player Probe\nActive=Default\n";
    fs::current_path(FDir);
  }
  void TearDown() override {
    FList.Reset();
    if (K) MDStopHost(K);
    fs::current_path(FOldDir);
    std::error_code ignored;
    fs::remove_all(FDir, ignored);
  }

  void StartHost() {
    MDStartHost(K, TMDHostOptions{});
    void* handle = ::dlopen((FDir / "Modules" / "zprobe.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(handle) << "the host loaded the probe";
    FProbeEvents = reinterpret_cast<int32_t (*)(uint32_t*, int32_t*, int32_t)>(::dlsym(handle, "ProbeEvents"));
    ::dlclose(handle);  // the host keeps it loaded
    ASSERT_TRUE(FProbeEvents);
    FList = MDFindModule<IMDPlaylist>(static_cast<IMDKernel*>(K.get()), u"Playlist");
    ASSERT_TRUE(FList) << "the playlist runs";
  }

  bool WaitFor(const std::function<bool()>& done, int timeoutMs = 15000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      K->ServeRequests();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      K->WaitAndServeRequests(5);
    }
  }

  void Post(uint32_t msg, int32_t param1) {
    TMDMessage m{};
    m.Msg = msg;
    m.Param1 = param1;
    K->HandleMessage(&m);
  }
  // How often the probe received (msg, param1).
  size_t Received(uint32_t msg, int32_t param1) {
    const int32_t count = FProbeEvents(nullptr, nullptr, 0);
    std::vector<uint32_t> msgs(count);
    std::vector<int32_t> params(count);
    const int32_t now = std::min(FProbeEvents(msgs.data(), params.data(), count), count);
    size_t n = 0;
    for (int32_t i = 0; i < now; ++i) n += msgs[i] == msg && params[i] == param1;
    return n;
  }
  int32_t State(int index) {
    int32_t state = -1;
    FList->GetItemState(index, &state);
    return state;
  }

  fs::path FDir, FOldDir;
  std::unique_ptr<TMDKernel> K;
  TComPtr<IMDPlaylist> FList;
  int32_t (*FProbeEvents)(uint32_t*, int32_t*, int32_t) = nullptr;
};

// The player's OpenStream waits on its caller's thread for the server's first answer, up to 2 s
// (then the stream's reader waits on). The server here stays silent until the probe has received
// a marker posted after the connect, for at most 1.5 s: ample for a free dispatch thread, and
// never enough while the dispatch thread sits in OpenStream. Then it sends data that is no audio,
// so the open fails and the entry is marked.
TEST_F(PlaylistHost, DispatchThreadDeliversWhileTheListOpensAStream) {
  std::atomic<bool> started{false}, seen{false};
  mt::TServer server([&](int fd, mt::TServer& s) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
    while (!s.Stopping() && Clock::now() < deadline && !(started && Received(MDM_NOTIFY, kMarker) > 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = started && Received(MDM_NOTIFY, kMarker) > 0;
    s.Send(fd, std::string(4096, 'x'));
  });
  ASSERT_NO_FATAL_FAILURE(StartHost());
  started = true;
  const std::u16string url = MDToUtf16("mdsf://127.0.0.1:" + std::to_string(server.Port()));
  const char16_t* items[] = {url.c_str()};
  ASSERT_EQ(FList->EnqueueItems(items, 1, 0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return FList->GetCount() == 1; }));

  Post(MDM_ACTION, kNext);  // nothing current: Next opens the first entry
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() >= 1; })) << "the player connects";
  Post(MDM_NOTIFY, kMarker);
  ASSERT_TRUE(WaitFor([&] { return State(0) == MDPL_FAILED; })) << "the open failed and the entry is marked";
  EXPECT_TRUE(seen) << "the dispatch thread delivered while the stream connected";
  EXPECT_EQ(Received(MDM_NOTIFY, kOpened), 0u);
  EXPECT_EQ(FList->GetCount(), 1) << "the entry is kept";
  int32_t current = -1;
  FList->GetCurrent(&current);
  EXPECT_EQ(current, 0);
}

}  // namespace
