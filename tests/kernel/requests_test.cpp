// Synchronize requests against the kernel's own locks: callbacks that use the kernel's services
// while the dispatch thread waits, the release of each caller, and registry changes made by a
// request served while the main thread waits.
#include <cstdlib>

#include "KernelTest.h"
#include "modules/UMDModuleLoader.h"

namespace {

using namespace kerneltest;

// A module that is also a player, as far as a module looking for one needs: it records the
// files it is asked to open and the thread that asked.
class TFakePlayer final : public TMDComImpl<TMDComObject, IMDModule, IMDPlayer> {
 public:
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDModule || iid == IID_IMDMessageSink) return MDHandOut<IMDModule>(this, obj);
      if (iid == IID_IMDPlayer) return MDHandOut<IMDPlayer>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL HandleMessage(const TMDMessage*) override { return S_OK; }
  HRESULT MDCALL GetModuleInfo(TMDModuleInfo*) override { return S_OK; }
  HRESULT MDCALL SetState(int32_t) override { return S_OK; }
  HRESULT MDCALL Stop() override { return S_OK; }
  HRESULT MDCALL QueryStopped() override { return S_OK; }

  HRESULT MDCALL QueryGraphInterface(const GUID*, void**) override { return E_NOINTERFACE; }
  HRESULT MDCALL OpenFile(const char16_t* fileName) override {
    std::lock_guard<std::mutex> guard(Mutex);
    Opened.push_back(MDToUtf8(fileName));
    OpenedOn = std::this_thread::get_id();
    return S_OK;
  }
  HRESULT MDCALL OpenStream(const char16_t*) override { return E_FAIL; }
  HRESULT MDCALL CloseMedia() override { return E_FAIL; }
  HRESULT MDCALL Play() override { return E_FAIL; }
  HRESULT MDCALL StopPlayback() override { return E_FAIL; }
  HRESULT MDCALL Pause() override { return E_FAIL; }
  HRESULT MDCALL GetDuration(double*) override { return E_FAIL; }
  HRESULT MDCALL GetPosition(double*) override { return E_FAIL; }
  HRESULT MDCALL SetPosition(double) override { return E_FAIL; }
  HRESULT MDCALL GetRate(double*) override { return E_FAIL; }
  HRESULT MDCALL SetRate(double) override { return E_FAIL; }

  std::mutex Mutex;
  std::vector<std::string> Opened;
  std::thread::id OpenedOn;
};

// Serves the main thread's requests until `done` holds (at most 10 s).
template <class F>
bool ServeUntil(TMDKernel& kernel, F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) kernel.WaitAndServeRequests(5);
  return done();
}

// The guide's way to drive the player from a module: on MDM_STARTED, Synchronize with a
// callback that walks IMDEnumModules, finds the player and opens a file. The callback needs the
// registry while the dispatch thread waits for it.
TEST_F(Kernel, GuidePluginOpensThePlayerThroughSynchronize) {
  TWatchdog watchdog("the guide's Synchronize pattern");
  const std::string log = Dir + "/plugins.log";
  ::setenv("MIDAVO_TEST_LOG", log.c_str(), 1);
  std::filesystem::create_directory(Dir + "/Modules");
  std::filesystem::copy_file(std::string(MIDAVO_TEST_PLUGINS_DIR) + "/guidebot.so",
                             Dir + "/Modules/guidebot.so");
  Make();
  ASSERT_EQ(K->SetState(KS_STARTING), S_OK);
  ASSERT_EQ(K->Init(), S_OK);
  ASSERT_EQ(K->ModuleLoader()->Init(), S_OK);
  ASSERT_EQ(K->SetState(KS_READY), S_OK);
  ASSERT_EQ(K->ModuleLoader()->ActivateModuleSet(0), S_OK);
  ASSERT_EQ(K->ModuleCount(), 1);
  TComPtr<TFakePlayer> player(new TFakePlayer);
  auto sentinel = NewModule();  // hears MDM_STARTED once the guide's module is through with it
  ASSERT_EQ(K->RegisterModule(player.Get()), S_OK);
  ASSERT_EQ(K->RegisterModule(sentinel.Get()), S_OK);

  const TMDMessage started = Message(MDM_STARTED);
  ASSERT_EQ(K->HandleMessage(&started), S_OK);
  ASSERT_EQ(K->SetState(KS_RUNNING), S_OK);
  ASSERT_TRUE(ServeUntil(*K, [&] { return !sentinel->MessageIds().empty(); }));
  {
    std::lock_guard<std::mutex> guard(player->Mutex);
    EXPECT_EQ(player->Opened, std::vector<std::string>{"/home/me/clip.ogg"});
    EXPECT_EQ(player->OpenedOn, std::this_thread::get_id());
  }
  std::ifstream in(log);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("guidebot.so found player\nguidebot.so opened 0x0\n"
                      "guidebot.so synchronized 0x0\n"),
            std::string::npos)
      << text;
  ::unsetenv("MIDAVO_TEST_LOG");
}

// Two callers in one batch: the first is released as soon as its own callback ran, while the
// main thread is still busy with the second.
TEST_F(Kernel, EachSynchronizeCallerIsReleasedWhenItsRequestIsDone) {
  TWatchdog watchdog("two Synchronize callers");
  Make();
  std::atomic<int> queued{0};
  K->SetMainThreadWakeup([&] { ++queued; });
  TSyncProbe quick;
  auto first = std::async(std::launch::async, [&] { return K->Synchronize(quick.Method()); });
  while (queued < 1) std::this_thread::sleep_for(1ms);

  bool firstReturnedMeanwhile = false;
  std::function<void()> waitForFirst = [&] {
    firstReturnedMeanwhile = first.wait_for(5s) == std::future_status::ready;
  };
  struct TWaiter {
    static void MDCALL Run(void* data, void*) { (*static_cast<std::function<void()>*>(data))(); }
  };
  auto second = std::async(std::launch::async,
                           [&] { return K->Synchronize({&TWaiter::Run, &waitForFirst}); });
  while (queued < 2) std::this_thread::sleep_for(1ms);

  std::this_thread::sleep_for(50ms);  // both callers are waiting
  ASSERT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(K->ServeRequests());  // both, in the order they came
  EXPECT_TRUE(firstReturnedMeanwhile);
  EXPECT_EQ(first.get(), S_OK);
  EXPECT_EQ(second.get(), S_OK);
  EXPECT_EQ(quick.Runs, 1);
}

// While UnregisterModule waits for a module to stop, the main thread serves a request that
// registers another module (the registry grows); the module that was stopped is the one removed.
TEST_F(Kernel, UnregisterFindsItsModuleAgainAfterServingRequests) {
  TWatchdog watchdog("UnregisterModule while a request registers a module");
  MakeReady();
  auto a = NewModule(), other = NewModule();
  ASSERT_EQ(K->RegisterModule(a.Get()), S_OK);
  a->StopPolls = 1000000;  // stops once the helper's request was served
  struct TRegister {
    static void MDCALL Run(void* data, void*) {
      auto* self = static_cast<TRegister*>(data);
      EXPECT_EQ(self->Kernel->RegisterModule(self->Module), S_OK);
    }
    TMDKernel* Kernel;
    IMDModule* Module;
  } change{K.get(), other.Get()};
  std::thread helper([&] {
    K->Synchronize({&TRegister::Run, &change});
    a->StopPolls = 0;
  });
  EXPECT_EQ(K->UnregisterModule(a.Get()), S_OK);
  helper.join();
  EXPECT_EQ(a->RefCount(), 1) << "the registry let go of the module it stopped";
  EXPECT_EQ(other->RefCount(), 2) << "the module registered meanwhile stays";
  EXPECT_EQ(other->Stops, 0);
  EXPECT_EQ(K->ModuleCount(), 1);
}

}  // namespace
