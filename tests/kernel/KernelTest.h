// KernelTest.h - what the kernel tests share: a recording module, a fixture that runs each test
// in a folder of its own, probes for OnShutdown and Synchronize, and a watchdog that turns a hang
// into a failure.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/UMDKernel.h"

namespace kerneltest {

using namespace std::chrono_literals;

// A module that records what reaches it. Optionally raises on a message id or on SetState, and
// answers QueryStopped with S_FALSE a given number of times first.
class TRecordingModule final : public TMDComImpl<TMDComObject, IMDModule> {
 public:
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDModule || iid == IID_IMDMessageSink) return MDHandOut<IMDModule>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    {
      std::lock_guard<std::mutex> guard(Mutex);
      Messages.push_back(*msg);
    }
    if (OnMessage) OnMessage(*msg);
    if (RaiseOn && msg->Msg == RaiseOn) throw std::runtime_error("receiver failed");
    return S_OK;
  }
  HRESULT MDCALL GetModuleInfo(TMDModuleInfo* info) override { return S_OK; }
  HRESULT MDCALL SetState(int32_t state) override {
    States.push_back(state);
    if (RaiseOnSetState) throw std::runtime_error("state failed");
    return S_OK;
  }
  HRESULT MDCALL Stop() override {
    ++Stops;
    return S_OK;
  }
  HRESULT MDCALL QueryStopped() override { return StopPolls-- > 0 ? S_FALSE : S_OK; }

  std::vector<uint32_t> MessageIds() {
    std::lock_guard<std::mutex> guard(Mutex);
    std::vector<uint32_t> ids;
    for (const auto& m : Messages) ids.push_back(m.Msg);
    return ids;
  }

  std::mutex Mutex;
  std::vector<TMDMessage> Messages;
  std::vector<int32_t> States;
  std::function<void(const TMDMessage&)> OnMessage;
  uint32_t RaiseOn = 0;
  bool RaiseOnSetState = false;
  int Stops = 0;
  std::atomic<int> StopPolls{0};
};

// Owns a recording module through one counted reference.
inline TComPtr<TRecordingModule> NewModule() { return TComPtr<TRecordingModule>(new TRecordingModule); }

inline TMDMessage Message(uint32_t msg, int32_t p1 = 0) {
  TMDMessage m{};
  m.Msg = msg;
  m.Param1 = p1;
  return m;
}

// Counts OnShutdown calls and lets a test wait for the first.
struct TShutdownProbe {
  static void MDCALL Fire(void* data, void* sender) {
    auto* self = static_cast<TShutdownProbe*>(data);
    self->Sender = sender;
    if (self->Calls.fetch_add(1) == 0) self->Called.set_value();
  }
  TMDMethod Method() { return {&Fire, this}; }
  bool WaitCalled() { return Future.wait_for(5s) == std::future_status::ready; }

  std::atomic<int> Calls{0};
  void* Sender = nullptr;
  std::promise<void> Called;
  std::future<void> Future = Called.get_future();
};

// Each test runs in a folder of its own, where the kernel's settings.ini lands.
class Kernel : public ::testing::Test {
 public:  // table-driven cases reach the fixture through a reference
  void SetUp() override {
    char tmpl[] = "/tmp/midavo-kernel-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    OldDir = std::filesystem::current_path();
    std::filesystem::current_path(Dir);
  }
  void TearDown() override {
    K.reset();
    std::filesystem::current_path(OldDir);
    std::filesystem::remove_all(Dir);
  }
  TMDKernel& Make() {
    K = std::make_unique<TMDKernel>(0x1234, Shutdown.Method());
    return *K;
  }
  // KS_CREATED -> KS_STARTING -> Init -> KS_READY
  TMDKernel& MakeReady() {
    Make();
    EXPECT_EQ(K->SetState(KS_STARTING), S_OK);
    EXPECT_EQ(K->Init(), S_OK);
    EXPECT_EQ(K->SetState(KS_READY), S_OK);
    return *K;
  }
  // Waits until `done` holds (the dispatch thread delivers asynchronously).
  template <class F>
  static bool Eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  std::string ReadSettings() {
    std::ifstream in(Dir + "/settings.ini");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string Dir;
  std::filesystem::path OldDir;
  TShutdownProbe Shutdown;
  std::unique_ptr<TMDKernel> K;
};

// Synchronize: callback for the test's main thread, which is the kernel's main thread.
struct TSyncProbe {
  static void MDCALL Run(void* data, void*) {
    auto* self = static_cast<TSyncProbe*>(data);
    self->RanOn = std::this_thread::get_id();
    ++self->Runs;
    if (self->Raise) throw std::runtime_error("callback failed");
  }
  TMDMethod Method() { return {&Run, this}; }
  std::thread::id RanOn;
  std::atomic<int> Runs{0};
  bool Raise = false;
};


// Turns a hang into a failure: unless it is destroyed within `limit`, it reports what hung and
// ends the program, so a deadlock fails its test instead of stopping the run.
class TWatchdog {
 public:
  explicit TWatchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(20))
      : FWhat(std::move(what)), FThread([this, limit] { Watch(limit); }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> guard(FMutex);
      FDone = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

 private:
  void Watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (FChanged.wait_for(lock, limit, [&] { return FDone; })) return;
    std::fprintf(stderr, "HANG: %s did not finish within %lld s\n", FWhat.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }

  std::string FWhat;
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FDone = false;
  std::thread FThread;  // last: starts once the fields above exist
};

}  // namespace kerneltest
