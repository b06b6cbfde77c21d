// UMDKernel.h - the kernel, its dispatch thread and the module enumerator.
//
// TMDKernel is the hub of the host: it owns the services (settings store, action list, control
// panel, module loader, binder), keeps the registry of running modules, walks the kernel state
// machine, queues messages and broadcasts them on its one dispatch thread.
//
// Threads
//   - The kernel's main thread is the thread that constructs it (the host's main thread). Init,
//     Done, StopDispatch, destruction and the main-thread request queue (ServeRequests,
//     WaitAndServeRequests) belong to it.
//   - Every IMDKernel method may be called from any thread.
//   - The dispatch thread (TMDKernelThread) takes messages one at a time. For each it copies
//     the registry (counted references) and the control panel pointer under the registry lock,
//     leaves the lock and delivers: first to the control panel, then to every module. A
//     receiver may therefore call every kernel service, also through Synchronize.
//   - Synchronize from another thread queues a request for the main thread, calls the wake-up
//     that the shell installed (SetMainThreadWakeup) and blocks until the main thread has run
//     it. Wherever the main thread itself waits for another thread (StopDispatch, waiting for
//     modules to stop, for a broadcast to end, or for a lock) it keeps serving these requests
//     (TMDMainThread), so a request from the dispatch thread can never deadlock it.
//   - Stopping modules (UnregisterModule, UnregisterAllModules) has a limit, kStopLimitMs from the
//     Stop calls: a module that has not answered QueryStopped with S_OK by then is abandoned:
//     logged, left alive (the kernel takes a reference it never gives back; the module may still
//     run threads) and its library is never unloaded (AbandonedModules, handed to the loader in
//     Done). Stop itself is called on
//     the main thread, as plug-ins expect; a Stop that does not return within the limit holds
//     the main thread for good, so a watchdog thread logs the module, writes the stop time and
//     ends the process with status 0, skipping the rest of the shut-down.
//   - A module leaving the registry (UnregisterModule, UnregisterAllModules) first waits for the
//     broadcast in progress, so it is not stopped while a message is delivered to it and the
//     last reference the registry held is dropped on the thread that unregistered it. Only when
//     that broadcast itself asked for the removal (from a receiver, or from a Synchronize
//     callback of one) is there nothing to wait for.
//
// Locks (the whole order is in docs/threads.md)
//   - FRegistryLock (re-entrant) guards FModules and FControlPanel's pointer. Nothing is called
//     under it but a module's SetState on registration and state changes; it is taken before
//     any lock a module or page takes.
//   - FRequestMutex guards the main-thread request queue and the broadcast counters only;
//     nothing is called under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UMDBase.h"
#include "controlpanel/UMDControlPanel.h"
#include "core/UMDCommandLine.h"
#include "core/UMDMainThread.h"

class TMDActionInput;
class TMDKernel;
class TMDModuleLoader;

// The dispatch thread. Created and started by the kernel's constructor, stopped by
// StopDispatch or by itself after MDM_SHUTDOWN; the kernel owns and joins it.
class TMDKernelThread {
 public:
  explicit TMDKernelThread(TMDKernel* kernel);
  ~TMDKernelThread();  // joins
  TMDKernelThread(const TMDKernelThread&) = delete;
  TMDKernelThread& operator=(const TMDKernelThread&) = delete;

  void Terminate() { FTerminated.store(true, std::memory_order_release); }
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  bool IsCurrentThread() const { return std::this_thread::get_id() == FThread.get_id(); }
  void Join();

 private:
  void Execute();

  TMDKernel* FKernel;  // not owned; the kernel owns this thread
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::thread FThread;  // last: starts once the fields above exist
};

class TMDKernel final : public TMDComImpl<TBaseObject, IMDKernel>, public TMDMainThread {
 public:
  // Results of one dispatch step.
  static constexpr int kDispatchDelivered = 0;
  static constexpr int kDispatchTerminated = 100;
  static constexpr int kDispatchShutdown = 101;
  // How long shut-down waits for a module to stop.
  static constexpr int kStopLimitMs = 5000;

  // mainWindow: handed out by GetMainWindow. onShutdown: called on the dispatch thread, with
  // the thread object as sender, when dispatch ends on MDM_SHUTDOWN or a raising receiver.
  TMDKernel(MDHANDLE mainWindow, TMDMethod onShutdown);
  ~TMDKernel() override;

  // Main thread. Init in KS_STARTING, Done in KS_STOPPING; E_FAIL otherwise.
  HRESULT Init();
  HRESULT Done();
  // Main thread. Ends dispatching: a message being delivered is finished, queued messages are
  // dropped, OnShutdown is not called. Serves Synchronize requests while it waits.
  void StopDispatch();

  // The application object handed out by GetApplication (opaque to plug-ins). Main thread,
  // before Init.
  void SetApplication(void* application) { FApplication = application; }
  // The main form's handler for control panel show and hide requests, given to the control
  // panel that Init creates. Main thread, before Init.
  void SetShowRequestHandler(TMDControlPanel::TShowRequest handler, void* context) {
    FShowRequest = handler;
    FShowRequestContext = context;
  }
  // The folder of settings.ini that Init's settings store uses; empty (the default) for the
  // current directory. Main thread, before Init.
  void SetSettingsDir(std::u16string dir) { FSettingsDir = std::move(dir); }
  const std::u16string& SettingsDir() const { return FSettingsDir; }
  // The command line handed out as IMDCommandLine (an empty one unless the shell gives one).
  // Main thread, before Init. The kernel detaches it when it goes.
  void SetCommandLine(std::shared_ptr<TMDCommandLine> commandLine);
  TMDCommandLine& CommandLine() const { return *FCommandLine; }
  // Where the kernel's log lines go (abandoned modules); MDLog when none is set. Main thread,
  // before Init.
  void SetLog(std::function<void(const std::string&)> log) { FLog = std::move(log); }
  // The modules that did not stop within kStopLimitMs, by their object (main thread).
  const std::vector<IMDModule*>& AbandonedModules() const { return FAbandoned; }
  // The watchdog's end when a module's Stop overstays: log, stop time, _exit(0). Any thread.
  [[noreturn]] void EndOnStuckStop(const std::string& module);
  // Installs the function that wakes the main thread's event loop when a Synchronize request
  // arrives (any thread may call it). Without one, the main thread must poll ServeRequests.
  void SetMainThreadWakeup(std::function<void()> wakeup);
  // Main thread: runs every queued Synchronize request. Returns true if any ran.
  bool ServeRequests();
  // Main thread: waits up to timeoutMs for a request to arrive (or for `done` to hold), then
  // serves what is queued.
  bool WaitAndServeRequests(int timeoutMs, const std::function<bool()>& done = {});
  // TMDMainThread
  bool IsMainThread() const override { return std::this_thread::get_id() == FMainThread; }
  std::unique_lock<TLock> Lock(TLock& lock) override;
  void Pause(int ms) override;
  void RunOnMainThread(const std::function<void()>& work) override;

  // Host-side access to the services (main thread, between Init and Done).
  int32_t State() const { return FState.load(std::memory_order_acquire); }
  TMDModuleLoader* ModuleLoader() const { return FModuleLoader.get(); }
  TMDControlPanel* ControlPanel() const { return FControlPanel.get(); }
  TMDActionInput* Binder() const { return FBinder.get(); }
  IMDSettings* Settings() const { return FSettings.Get(); }
  IMDActionList* ActionList() const { return FActionList.Get(); }
  int32_t ChangeCount() const { return FChangeCount.load(std::memory_order_acquire); }
  int32_t ModuleCount();

  // IUnknown
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override;
  // IMDMessageSink / IMDKernel
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override;
  HRESULT MDCALL GetKernelInfo(TMDKernelInfo* info) override;
  HRESULT MDCALL GetKernelValue(int32_t* value) override;
  HRESULT MDCALL GetApplicationDir(const char16_t** dir) override;
  HRESULT MDCALL GetApplication(void** app) override;
  HRESULT MDCALL GetInstance(MDHANDLE* instance) override;
  HRESULT MDCALL GetMainWindow(MDHANDLE* window) override;
  HRESULT MDCALL SetState(int32_t state) override;
  HRESULT MDCALL RegisterModule(IMDModule* module) override;
  HRESULT MDCALL UnregisterModule(IMDModule* module) override;
  HRESULT MDCALL UnregisterAllModules() override;
  HRESULT MDCALL Synchronize(TMDMethod method) override;

 private:
  friend class TMDKernelThread;
  friend class TMDEnumModules;

  struct TModuleEntry {
    TComPtr<IMDModule> Module;
    bool Leaving = false;  // being unregistered: stopped, no longer broadcast to
  };

  // Takes the registry lock; on the main thread it keeps serving Synchronize requests while
  // another thread holds the lock.
  std::unique_lock<TLock> LockRegistry() { return Lock(FRegistryLock); }
  int DispatchStep();
  void Broadcast(const TMDMessage& msg);
  // Marks the end of a broadcast (its receivers already let go) and wakes who waits for it.
  void EndBroadcast();
  // Waits until every broadcast begun so far has ended. Returns at once on the dispatch thread,
  // and on the main thread while it runs a request of the dispatch thread (that broadcast is
  // waiting for it).
  void WaitForBroadcasts();
  // Stops the modules and waits until each answers QueryStopped with S_OK (serving requests on
  // the main thread), at most kStopLimitMs: then the others are abandoned (UMDKernel_stop.cpp).
  // Called without the registry lock; a module's exception passes on.
  void StopModules(const std::vector<TComPtr<IMDModule>>& modules);
  // Keeps `module` alive for good and logs it (main thread).
  void AbandonModule(IMDModule* module, const std::string& why);
  void Log(const std::string& line) const;
  // Registry lock held: removes the entry of `module` marked as leaving; its reference goes
  // into `released`, to be dropped after the lock.
  bool RemoveLeaving_unlocked(IMDModule* module, std::vector<TComPtr<IMDModule>>& released);
  // Swaps the control panel under the registry lock; the old one is freed once no broadcast
  // uses it.
  void ReplaceControlPanel(std::unique_ptr<TMDControlPanel> panel);
  void NotifyServices(int32_t state, bool loaderBeforeBinder);
  void NotifyModules_unlocked(int32_t state);  // registry lock held
  void WriteTime(const char16_t* key);
  void CallOnShutdown(void* sender);
  // Wakes a main thread waiting in WaitAndServeRequests so it checks its condition again.
  void WakeMainThread();

  // --- fixed at construction ----------------------------------------------------------------
  const TMDKernelInfo FInfo{0, 0, 0};
  const MDHANDLE FMainWindow;
  const int32_t FKernelValue = 0;
  const TMDMethod FOnShutdown;
  const std::thread::id FMainThread;
  void* FInstance = nullptr;     // dlopen(nullptr) of the host executable
  void* FApplication = nullptr;  // set by the shell before Init
  std::u16string FSettingsDir;   // set by the shell before Init
  std::shared_ptr<TMDCommandLine> FCommandLine = std::make_shared<TMDCommandLine>();
  std::function<void(const std::string&)> FLog;  // set by the shell before Init
  std::vector<IMDModule*> FAbandoned;            // main thread; each holds a reference for good

  // --- state: written on the main thread, read anywhere ---------------------------------------
  std::atomic<int32_t> FState{KS_CREATED};

  // --- services: main thread, between Init and Done -----------------------------------------
  TComPtr<IMDSettings> FSettings;
  TComPtr<IMDActionList> FActionList;
  std::unique_ptr<TMDControlPanel> FControlPanel;  // the pointer changes under FRegistryLock
  std::unique_ptr<TMDModuleLoader> FModuleLoader;
  std::unique_ptr<TMDActionInput> FBinder;
  TMDControlPanel::TShowRequest FShowRequest = nullptr;
  void* FShowRequestContext = nullptr;

  // --- the registry: guarded by FRegistryLock ------------------------------------------------
  TLock FRegistryLock;
  std::vector<TModuleEntry> FModules;
  std::atomic<int32_t> FChangeCount{0};  // also read without the lock by enumerators

  // --- main-thread requests: guarded by FRequestMutex -----------------------------------------
  struct TRequest {
    TMDMethod Method;
    bool FromDispatch = false;
    bool Done = false;
    std::exception_ptr Error;
  };
  std::mutex FRequestMutex;
  std::condition_variable FRequestChanged;
  std::deque<TRequest*> FRequests;
  std::function<void()> FWakeup;
  // Broadcasts begun (counted under FRegistryLock too, when the receivers are copied) and ended.
  uint64_t FBroadcastsBegun = 0;
  uint64_t FBroadcastsEnded = 0;
  // Main thread only: how many requests of the dispatch thread it is running right now.
  int FServingDispatch = 0;

  // --- the queue and the dispatch thread (last: the thread starts in the constructor) --------
  TThreadCommandQueue FQueue;
  std::unique_ptr<TMDKernelThread> FThread;
};

// Walks the kernel's registry; reports E_MODULES_CHANGED once the registry changed since the
// enumerator was made or last Reset. Any thread. Must not outlive the kernel.
class TMDEnumModules final : public TMDComImpl<TMDComObject, IMDEnumModules> {
 public:
  explicit TMDEnumModules(TMDKernel* kernel);

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override;
  HRESULT MDCALL Reset() override;
  HRESULT MDCALL Next(IMDModule** module) override;
  HRESULT MDCALL Skip() override;

 private:
  TMDKernel* FKernel;  // not counted
  std::atomic<int32_t> FSnapshot;
  std::atomic<int32_t> FIndex{0};
};

// The local time of day in the user's long time format ("14:32:05").
std::u16string MDTimeOfDayText();
