// The kernel: state machine, registry, enumerator, dispatch, shut-down and main-thread requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KernelTest.h"

namespace {

using namespace kerneltest;

// Each pair of reached state and requested state gets a fresh kernel, 25 in all, so a failed
// request cannot carry its state into the next case. Asking for the current state gives S_FALSE,
// an edge of the table gives S_OK and anything else gives E_FAIL, and State() moves only on S_OK.
// For example, from KS_RUNNING, KS_STOPPING gives E_FAIL and the state stays KS_RUNNING, while
// KS_READY gives S_OK.
TEST_F(Kernel, StateTransitionsFollowTheTable) {
  // Path of allowed transitions that reaches each state, then every request from there.
  const std::vector<int32_t> all = {KS_CREATED, KS_STARTING, KS_READY, KS_RUNNING, KS_STOPPING};
  // Each entry pairs the allowed steps from KS_CREATED with the state they end in. KS_STOPPING is
  // reached only through KS_READY.
  const std::vector<std::pair<std::vector<int32_t>, int32_t>> reach = {
      {{}, KS_CREATED},
      {{KS_STARTING}, KS_STARTING},
      {{KS_STARTING, KS_READY}, KS_READY},
      {{KS_STARTING, KS_READY, KS_RUNNING}, KS_RUNNING},
      {{KS_STARTING, KS_READY, KS_STOPPING}, KS_STOPPING},
  };
  // These are the only accepted edges. Nothing leaves KS_STOPPING, and nothing returns to
  // KS_CREATED.
  auto allowed = [](int32_t from, int32_t to) {
    return (from == KS_CREATED && to == KS_STARTING) || (from == KS_STARTING && to == KS_READY) ||
           (from == KS_READY && (to == KS_RUNNING || to == KS_STOPPING)) ||
           (from == KS_RUNNING && to == KS_READY);
  };
  for (const auto& [path, from] : reach) {
    for (int32_t to : all) {
      // Built directly, with window 0 and an empty shut-down method, because only State() and
      // SetState are used here.
      TMDKernel kernel(0, {});
      for (int32_t step : path) ASSERT_EQ(kernel.SetState(step), S_OK);
      // From KS_READY, asking for KS_READY gives S_FALSE, KS_CREATED gives E_FAIL and KS_RUNNING
      // gives S_OK.
      const HRESULT want = to == from ? S_FALSE : allowed(from, to) ? S_OK : E_FAIL;
      EXPECT_EQ(kernel.SetState(to), want) << from << " -> " << to;
      EXPECT_EQ(kernel.State(), want == S_OK ? to : from);
    }
  }
}

// Init is refused before KS_STARTING, and Done is refused in KS_CREATED and still in KS_STARTING
// after Init. Before Init the kernel hands out neither settings nor control panel.
TEST_F(Kernel, InitAndDoneRunOnlyInTheirStates) {
  Make();
  EXPECT_EQ(K->Init(), E_FAIL);
  EXPECT_EQ(K->Done(), E_FAIL);
  // Preset to a non-null value, so the next check proves that a failed query clears the out
  // pointer.
  void* out = this;
  EXPECT_EQ(K->QueryInterface(IID_IMDSettings, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(K->QueryInterface(IID_IMDControlPanel, &out), E_NOINTERFACE);
  ASSERT_EQ(K->SetState(KS_STARTING), S_OK);
  ASSERT_EQ(K->Init(), S_OK);
  EXPECT_EQ(K->Done(), E_FAIL);
}

// MakeReady runs Init in KS_STARTING, which creates the settings and action-list services queried
// here.
TEST_F(Kernel, InitCreatesServicesAndWritesStartTimeDoneWritesStopTime) {
  MakeReady();
  auto settings = TComPtr<IMDSettings>::Query(static_cast<IMDKernel*>(K.get()));
  auto actions = TComPtr<IMDActionList>::Query(static_cast<IMDKernel*>(K.get()));
  ASSERT_TRUE(settings);
  ASSERT_TRUE(actions);
  // The kernel's own action first, then the control panel's two.
  const std::pair<std::u16string, int32_t> want[] = {{u"Shutdown Application", MDA_SHUTDOWN},
                                                     {u"Show Control Panel", MDA_SHOW_CONTROL_PANEL},
                                                     {u"Hide Control Panel", MDA_HIDE_CONTROL_PANEL}};
  // Id and Code are equal for every one of the three actions.
  ASSERT_EQ(actions->GetActionCount(), 3);
  for (uint32_t i = 0; i < 3; ++i) {
    TMDActionItem item{};
    ASSERT_EQ(actions->GetAction(i, &item), S_OK);
    EXPECT_EQ(std::u16string(item.Name), want[i].first);
    EXPECT_EQ(item.Id, want[i].second);
    EXPECT_EQ(item.Code, want[i].second);
  }
  // Not counted: usable until Done, so not kept past it.
  EXPECT_TRUE(TComPtr<IMDControlPanel>::Query(static_cast<IMDKernel*>(K.get())));

  // Init writes to settings.ini in the test's own folder, which is the current directory. The
  // regex needs the section header, LastStarted and a HH:MM:SS time, each line ended by a newline.
  const std::regex started(R"(\[Kernel\.Init\]\nLastStarted=\d\d:\d\d:\d\d\n)");
  EXPECT_TRUE(std::regex_search(ReadSettings(), started)) << ReadSettings();

  // Done is accepted only after moving to KS_STOPPING. It appends LastStopped and withdraws all
  // three services from QueryInterface.
  ASSERT_EQ(K->SetState(KS_STOPPING), S_OK);
  ASSERT_EQ(K->Done(), S_OK);
  EXPECT_NE(ReadSettings().find("LastStopped="), std::string::npos);
  void* out = this;
  EXPECT_EQ(K->QueryInterface(IID_IMDSettings, &out), E_NOINTERFACE);
  EXPECT_EQ(K->QueryInterface(IID_IMDActionList, &out), E_NOINTERFACE);
  EXPECT_EQ(K->QueryInterface(IID_IMDControlPanel, &out), E_NOINTERFACE);
  // The services outlive Done for those who still hold them.
  EXPECT_EQ(actions->GetActionCount(), 3);
}

// A second Init in KS_STARTING builds new services rather than keeping the old ones. The first
// action list stays usable because `first` still holds it.
TEST_F(Kernel, SecondInitRebuildsTheServices) {
  Make();
  ASSERT_EQ(K->SetState(KS_STARTING), S_OK);
  ASSERT_EQ(K->Init(), S_OK);
  auto first = TComPtr<IMDActionList>::Query(static_cast<IMDKernel*>(K.get()));
  ASSERT_EQ(K->Init(), S_OK);
  auto second = TComPtr<IMDActionList>::Query(static_cast<IMDKernel*>(K.get()));
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_EQ(second->GetActionCount(), 3);
}

TEST_F(Kernel, KernelValuesAndHandles) {
  Make();
  // Preset to 7 so the check proves GetKernelInfo zeroes all three fields.
  TMDKernelInfo info{7, 7, 7};
  EXPECT_EQ(K->GetKernelInfo(&info), S_OK);
  EXPECT_EQ(info.Info1 | info.Info2 | info.Info3, 0);
  int32_t value = 7;
  EXPECT_EQ(K->GetKernelValue(&value), S_OK);
  EXPECT_EQ(value, 0);
  MDHANDLE window = 0;
  EXPECT_EQ(K->GetMainWindow(&window), S_OK);
  // This is the window handle Make passes to the constructor.
  EXPECT_EQ(window, 0x1234u);
  MDHANDLE instance = 0;
  EXPECT_EQ(K->GetInstance(&instance), S_OK);
  EXPECT_NE(instance, 0u);
  const char16_t* dir = nullptr;
  ASSERT_EQ(K->GetApplicationDir(&dir), S_OK);
  // Both sides are compared as resolved paths, so the application dir must be the test's working
  // folder.
  EXPECT_EQ(std::filesystem::path(MDToUtf8(dir)), std::filesystem::canonical(Dir));
  // Each query makes a new enumerator; IUnknown is the kernel itself.
  auto e1 = TComPtr<IMDEnumModules>::Query(static_cast<IMDKernel*>(K.get()));
  // Two queries in a row give two distinct enumerators, and both must be non-null.
  auto e2 = TComPtr<IMDEnumModules>::Query(static_cast<IMDKernel*>(K.get()));
  EXPECT_TRUE(e1 && e2 && e1.Get() != e2.Get());
  void* unknown = nullptr;
  EXPECT_EQ(K->QueryInterface(IID_IUnknown, &unknown), S_OK);
  // The IUnknown identity is the kernel's TBaseObject base, not one of its other interfaces.
  EXPECT_EQ(unknown, static_cast<IUnknown*>(static_cast<TBaseObject*>(K.get())));
}

// The first kernel, still in KS_CREATED, refuses registration. MakeReady then builds a fresh
// kernel in its place.
TEST_F(Kernel, RegistrationOnlyInReadyAndModulesFollowTheStates) {
  Make();
  auto early = NewModule();
  EXPECT_EQ(K->RegisterModule(early.Get()), E_FAIL);
  MakeReady();
  auto a = NewModule(), b = NewModule();
  EXPECT_EQ(K->RegisterModule(nullptr), E_POINTER);
  ASSERT_EQ(K->RegisterModule(a.Get()), S_OK);
  ASSERT_EQ(K->RegisterModule(b.Get()), S_OK);
  // Registration takes its own counted reference.
  EXPECT_EQ(a->RefCount(), 2);  // ours and the registry's
  a->RaiseOnSetState = true;    // swallowed; b is still told
  ASSERT_EQ(K->SetState(KS_RUNNING), S_OK);
  auto late = NewModule();
  EXPECT_EQ(K->RegisterModule(late.Get()), E_FAIL);
  EXPECT_TRUE(late->States.empty());
  EXPECT_EQ(K->UnregisterModule(a.Get()), E_FAIL);
  ASSERT_EQ(K->SetState(KS_READY), S_OK);
  // A module is told KS_READY when it registers. A's throw from SetState does not stop b from
  // hearing each later change. A module rejected in KS_RUNNING hears nothing, and unregistering is
  // refused in KS_RUNNING too.
  EXPECT_EQ(a->States, (std::vector<int32_t>{KS_READY, KS_RUNNING, KS_READY}));
  EXPECT_EQ(b->States, (std::vector<int32_t>{KS_READY, KS_RUNNING, KS_READY}));
}

TEST_F(Kernel, UnregisterWaitsForStopAndCountsEveryChange) {
  MakeReady();
  auto a = NewModule(), b = NewModule(), stranger = NewModule();
  ASSERT_EQ(K->RegisterModule(a.Get()), S_OK);
  ASSERT_EQ(K->RegisterModule(b.Get()), S_OK);
  const int32_t before = K->ChangeCount();
  EXPECT_EQ(K->UnregisterModule(stranger.Get()), S_FALSE);
  // An unknown module gives S_FALSE yet still bumps ChangeCount.
  EXPECT_EQ(K->ChangeCount(), before + 1);  // counted although nothing was removed

  a->StopPolls = 2;
  EXPECT_EQ(K->UnregisterModule(a.Get()), S_OK);
  EXPECT_EQ(a->Stops, 1);
  // QueryStopped decrements after comparing, so three polls run 2→1, 1→0, 0→-1: two S_FALSE
  // answers, then S_OK. Stop is called only once.
  EXPECT_EQ(a->StopPolls, -1);  // asked until it said S_OK
  EXPECT_EQ(a->RefCount(), 1);  // the registry let go
  EXPECT_EQ(K->ModuleCount(), 1);

  b->StopPolls = 1;
  EXPECT_EQ(K->UnregisterAllModules(), S_OK);
  EXPECT_EQ(b->Stops, 1);
  EXPECT_EQ(b->RefCount(), 1);
  const int32_t after = K->ChangeCount();
  // On an empty registry UnregisterAllModules gives S_FALSE and leaves ChangeCount as it was.
  EXPECT_EQ(K->UnregisterAllModules(), S_FALSE);
  EXPECT_EQ(K->ChangeCount(), after);
}

TEST_F(Kernel, EnumeratorWalksAndReportsChanges) {
  MakeReady();
  auto walker = TComPtr<IMDEnumModules>::Query(static_cast<IMDKernel*>(K.get()));
  ASSERT_TRUE(walker);
  IMDModule* out = nullptr;
  // A fresh walker over an empty registry is already at its end.
  EXPECT_EQ(walker->Next(&out), E_FAIL);  // empty registry

  auto a = NewModule(), b = NewModule();
  ASSERT_EQ(K->RegisterModule(a.Get()), S_OK);
  ASSERT_EQ(K->RegisterModule(b.Get()), S_OK);
  out = reinterpret_cast<IMDModule*>(this);
  // Registering after the walker was made invalidates it: Next and Skip give E_MODULES_CHANGED,
  // and Next nulls `out`, until Reset.
  EXPECT_EQ(walker->Next(&out), E_MODULES_CHANGED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(walker->Skip(), E_MODULES_CHANGED);

  ASSERT_EQ(walker->Reset(), S_OK);
  ASSERT_EQ(walker->Next(&out), S_OK);
  EXPECT_EQ(out, static_cast<IMDModule*>(a.Get()));
  // Next hands out a counted reference, which the caller must release.
  out->Release();
  ASSERT_EQ(walker->Next(&out), S_OK);
  EXPECT_EQ(out, static_cast<IMDModule*>(b.Get()));
  out->Release();
  EXPECT_EQ(walker->Next(&out), E_FAIL);
  EXPECT_EQ(out, nullptr);

  ASSERT_EQ(walker->Reset(), S_OK);
  EXPECT_EQ(walker->Skip(), S_OK);
  EXPECT_EQ(walker->Skip(), S_OK);
  // Skip past the last module gives E_FAIL, as Next does. Unregistering then invalidates the
  // walker again.
  EXPECT_EQ(walker->Skip(), E_FAIL);
  EXPECT_EQ(K->UnregisterModule(a.Get()), S_OK);
  EXPECT_EQ(walker->Skip(), E_MODULES_CHANGED);
}

TEST_F(Kernel, BroadcastReachesEveryModuleInOrder) {
  MakeReady();
  auto a = NewModule(), b = NewModule();
  std::vector<char> order;
  std::mutex orderMutex;
  a->OnMessage = [&](const TMDMessage&) { std::lock_guard<std::mutex> g(orderMutex); order.push_back('a'); };
  b->OnMessage = [&](const TMDMessage&) { std::lock_guard<std::mutex> g(orderMutex); order.push_back('b'); };
  ASSERT_EQ(K->RegisterModule(a.Get()), S_OK);
  ASSERT_EQ(K->RegisterModule(b.Get()), S_OK);
  // HandleMessage only queues the message; the dispatch thread delivers it later.
  for (uint32_t id : {MDM_NOTIFY, MDM_STARTED, MDM_UPDATE}) {
    const TMDMessage m = Message(id);
    ASSERT_EQ(K->HandleMessage(&m), S_OK);
  }
  // For each message a is told before b, so once b has all three, a has them too.
  ASSERT_TRUE(Eventually([&] { return b->MessageIds().size() == 3; }));
  EXPECT_EQ(a->MessageIds(), (std::vector<uint32_t>{MDM_NOTIFY, MDM_STARTED, MDM_UPDATE}));
  EXPECT_EQ(b->MessageIds(), a->MessageIds());
  std::lock_guard<std::mutex> g(orderMutex);
  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'a', 'b', 'a', 'b'}));
}

// Both ways of shutting down: the action is seen as an action by everybody first.
TEST_F(Kernel, ShutdownEndsDispatchAfterEveryReceiverSawTheMessage) {
  // The shut-down action arrives as MDM_ACTION with Param1 MDA_SHUTDOWN; the other case is a plain
  // MDM_SHUTDOWN.
  const std::pair<TMDMessage, uint32_t> cases[] = {
      {Message(MDM_ACTION, MDA_SHUTDOWN), MDM_ACTION},
      {Message(MDM_SHUTDOWN), MDM_SHUTDOWN},
  };
  for (const auto& [message, seenAs] : cases) {
    // Each case gets its own probe and kernel, so Calls and the one-shot promise start fresh.
    TShutdownProbe probe;
    TMDKernel kernel(0, probe.Method());
    kernel.SetState(KS_STARTING);
    kernel.Init();
    kernel.SetState(KS_READY);
    auto a = NewModule(), b = NewModule();
    kernel.RegisterModule(a.Get());
    kernel.RegisterModule(b.Get());
    ASSERT_EQ(kernel.HandleMessage(&message), S_OK);
    ASSERT_TRUE(probe.WaitCalled());
    const TMDMessage late = Message(MDM_NOTIFY);
    // After OnShutdown fires, dispatch has ended. A later message is accepted but never reaches a
    // module; the sleep gives a wrong delivery time to show.
    EXPECT_EQ(kernel.HandleMessage(&late), S_OK);  // accepted, never delivered
    std::this_thread::sleep_for(30ms);
    kernel.StopDispatch();
    EXPECT_EQ(probe.Calls, 1);
    EXPECT_NE(probe.Sender, nullptr);
    EXPECT_EQ(a->MessageIds(), std::vector<uint32_t>{seenAs});
    EXPECT_EQ(b->MessageIds(), std::vector<uint32_t>{seenAs});
    EXPECT_EQ(a->Messages[0].Param1, message.Param1);
  }
}

// A receiver that throws ends dispatch, and OnShutdown fires once. B, registered after a, never
// sees the failing message.
TEST_F(Kernel, RaisingReceiverEndsDispatchAndLaterModulesMissTheMessage) {
  MakeReady();
  auto a = NewModule(), b = NewModule();
  a->RaiseOn = MDM_NOTIFY;
  ASSERT_EQ(K->RegisterModule(a.Get()), S_OK);
  ASSERT_EQ(K->RegisterModule(b.Get()), S_OK);
  const TMDMessage first = Message(MDM_STARTED), bad = Message(MDM_NOTIFY);
  K->HandleMessage(&first);
  K->HandleMessage(&bad);
  ASSERT_TRUE(Shutdown.WaitCalled());
  EXPECT_EQ(a->MessageIds(), (std::vector<uint32_t>{MDM_STARTED, MDM_NOTIFY}));
  EXPECT_EQ(b->MessageIds(), std::vector<uint32_t>{MDM_STARTED});
  K->StopDispatch();
  EXPECT_EQ(Shutdown.Calls, 1);
}

TEST_F(Kernel, StopDispatchDropsQueuedMessagesWithoutCallingOnShutdown) {
  MakeReady();
  auto a = NewModule();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Delivery of MDM_STARTED blocks the dispatch thread until `release` is set, so MDM_NOTIFY is
  // left waiting in the queue.
  a->OnMessage = [&](const TMDMessage& m) {
    if (m.Msg == MDM_STARTED) {
      entered.set_value();
      released.wait();
    }
  };
  ASSERT_EQ(K->RegisterModule(a.Get()), S_OK);
  const TMDMessage blocker = Message(MDM_STARTED), queued = Message(MDM_NOTIFY);
  K->HandleMessage(&blocker);
  entered.get_future().wait();
  K->HandleMessage(&queued);
  auto stopping = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();  // the message being delivered is finished first
  });
  // StopDispatch runs on the test's main thread (the kernel's).
  K->StopDispatch();
  stopping.get();
  EXPECT_EQ(a->MessageIds(), std::vector<uint32_t>{MDM_STARTED});
  EXPECT_EQ(Shutdown.Calls, 0);
  K->StopDispatch();  // a second call is harmless
}

TEST_F(Kernel, StopDispatchOnAnIdleQueueReturnsPromptly) {
  // The dispatch thread never gets work here, since no module is registered and no message is
  // sent.
  Make();
  const auto start = std::chrono::steady_clock::now();
  K->StopDispatch();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Shutdown.Calls, 0);
}

TEST_F(Kernel, SynchronizeRunsOnTheMainThreadAndPassesExceptionsOn) {
  Make();
  // A method with no function runs nothing and still gives S_OK.
  EXPECT_EQ(K->Synchronize({nullptr, this}), S_OK);

  TSyncProbe direct;
  EXPECT_EQ(K->Synchronize(direct.Method()), S_OK);
  EXPECT_EQ(direct.RanOn, std::this_thread::get_id());

  std::atomic<int> wakeups{0};
  K->SetMainThreadWakeup([&] { ++wakeups; });
  TSyncProbe fromWorker;
  auto worker = std::async(std::launch::async, [&] { return K->Synchronize(fromWorker.Method()); });
  // A call from another thread blocks until the main thread serves requests, so nothing has run
  // after 50 ms.
  EXPECT_EQ(worker.wait_for(50ms), std::future_status::timeout);  // waits for the main thread
  EXPECT_EQ(fromWorker.Runs, 0);
  while (worker.wait_for(0ms) != std::future_status::ready) K->WaitAndServeRequests(10);
  EXPECT_EQ(worker.get(), S_OK);
  EXPECT_EQ(fromWorker.RanOn, std::this_thread::get_id());
  // Queuing the request called the wakeup hook at least once.
  EXPECT_GE(wakeups, 1);

  TSyncProbe raising;
  raising.Raise = true;
  auto failing = std::async(std::launch::async, [&] { return K->Synchronize(raising.Method()); });
  while (failing.wait_for(0ms) != std::future_status::ready) K->WaitAndServeRequests(10);
  // The exception thrown by the callback on the main thread comes back out of the worker's
  // Synchronize call.
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// Eight threads call Synchronize at once. Each probe running exactly once shows that no request is
// lost or run twice.
TEST_F(Kernel, ConcurrentSynchronizeCallersEachGetTheirOwnRequest) {
  Make();
  constexpr int kCallers = 8;
  TSyncProbe probes[kCallers];
  std::vector<std::future<HRESULT>> callers;
  for (auto& probe : probes)
    callers.push_back(std::async(std::launch::async, [&] { return K->Synchronize(probe.Method()); }));
  for (auto& caller : callers) {
    while (caller.wait_for(0ms) != std::future_status::ready) K->WaitAndServeRequests(5);
    EXPECT_EQ(caller.get(), S_OK);
  }
  for (auto& probe : probes) EXPECT_EQ(probe.Runs, 1);
}

// A receiver on the dispatch thread that needs the main thread while the main thread is
// stopping dispatch, or is waiting for modules to stop: neither may deadlock.
TEST_F(Kernel, SynchronizeFromDispatchIsServedWhileMainThreadWaits) {
  // The receiver calls Synchronize from the dispatch thread while the main thread is inside
  // StopDispatch. StopDispatch must serve main-thread requests while it waits, or neither thread
  // finishes.
  MakeReady();
  auto a = NewModule();
  TSyncProbe probe;
  std::promise<void> entered;
  a->OnMessage = [&](const TMDMessage& m) {
    if (m.Msg != MDM_NOTIFY) return;
    entered.set_value();
    std::this_thread::sleep_for(20ms);  // let the main thread get into StopDispatch
    K->Synchronize(probe.Method());
  };
  ASSERT_EQ(K->RegisterModule(a.Get()), S_OK);
  const TMDMessage m = Message(MDM_NOTIFY);
  K->HandleMessage(&m);
  entered.get_future().wait();
  K->StopDispatch();
  EXPECT_EQ(probe.Runs, 1);
  // The request ran on this thread, which is inside StopDispatch.
  EXPECT_EQ(probe.RanOn, std::this_thread::get_id());
}

// A answers S_FALSE until the helper's Synchronize returns, and that needs the main thread, which
// is busy in UnregisterAllModules. The unregistration must therefore serve requests while it polls
// QueryStopped.
TEST_F(Kernel, SynchronizeIsServedWhileWaitingForModulesToStop) {
  MakeReady();
  auto a = NewModule();
  a->StopPolls = 1000000;  // stops only once its helper thread got through Synchronize
  ASSERT_EQ(K->RegisterModule(a.Get()), S_OK);
  TSyncProbe probe;
  std::thread helper([&] {
    K->Synchronize(probe.Method());
    a->StopPolls = 0;
  });
  EXPECT_EQ(K->UnregisterAllModules(), S_OK);
  helper.join();
  EXPECT_EQ(probe.Runs, 1);
}

}  // namespace
