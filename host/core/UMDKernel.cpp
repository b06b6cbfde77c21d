/*
 * Runs the host kernel: its constructor starts the dispatch thread, and Init and Done create and
 * drop the services around the state machine that SetState walks. Modules join the registry only
 * in KS_READY, through RegisterModule. They leave by being marked as leaving under the registry
 * lock, waiting for the broadcast in progress, being stopped outside the lock and then being
 * erased, so that their last reference is dropped after the lock. FChangeCount is bumped on every
 * registry call that gets past its checks, which lets TMDEnumModules notice a change and report
 * E_MODULES_CHANGED.
 */
#include "core/UMDKernel.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "core/UMDCrashReport.h"
#include "core/UMDPaths.h"
#include "input/UMDActionInput.h"
#include "input/UMDActionList.h"
#include "modules/UMDModuleLoader.h"
#include "settings/UMDSettings.h"

namespace {

// Init adds this entry to every action list it creates, so shutdown is bound to an action from the
// start.
constexpr TMDActionItem kShutdownAction{u"Shutdown Application", MDA_SHUTDOWN, MDA_SHUTDOWN};

// The process's current directory as contract text: bytes that are not valid UTF-8 read as
// U+FFFD (the host logs that at start-up and itself uses the bytes, UMDPaths.h).
std::u16string CurrentDirectory() { return MDToUtf16(MDCurrentDirectory()); }

}  // namespace

// localtime_r fills a local struct rather than shared static storage. If the formatted time does
// not fit in the 64 bytes, strftime returns 0 and the result is an empty string.
std::u16string MDTimeOfDayText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  // %X: the locale's time representation (the shell sets the user's locale).
  const size_t n = std::strftime(text, sizeof text, "%X", &local);
  return MDToUtf16(std::string_view(text, n));
}

// ---------------------------------------------------------------------------------------------
// TMDKernelThread
// ---------------------------------------------------------------------------------------------

TMDKernelThread::TMDKernelThread(TMDKernel* kernel)
    : FKernel(kernel), FThread([this] { Execute(); }) {}

TMDKernelThread::~TMDKernelThread() { Join(); }

void TMDKernelThread::Join() {
  // Joining from the dispatch thread itself is skipped, because a thread cannot join itself; when
  // StopDispatch is called by a receiver, the thread ends on its own.
  if (FThread.joinable() && !IsCurrentThread()) FThread.join();
}

void TMDKernelThread::Execute() {
  MDCrash::PrepareThread();
  // Only a kDispatchShutdown step ends the loop through Terminate and calls OnShutdown. A stop
  // from StopDispatch sets Terminated from outside, and then OnShutdown is not called.
  int last = TMDKernel::kDispatchDelivered;
  while (!Terminated()) {
    last = FKernel->DispatchStep();
    if (last == TMDKernel::kDispatchShutdown) Terminate();
  }
  if (last == TMDKernel::kDispatchShutdown) FKernel->CallOnShutdown(this);
  MDCrash::ReleaseThread();
  // This release store pairs with the acquire in Finished(), so a waiter that sees true also sees
  // everything the thread did before it.
  FFinished.store(true, std::memory_order_release);
  FKernel->WakeMainThread();  // StopDispatch may be waiting for this
}

// ---------------------------------------------------------------------------------------------
// TMDKernel: construction and the host-side operations
// ---------------------------------------------------------------------------------------------

TMDKernel::TMDKernel(MDHANDLE mainWindow, TMDMethod onShutdown)
    : FMainWindow(mainWindow),
      FOnShutdown(onShutdown),
      FMainThread(std::this_thread::get_id()),
      FInstance(::dlopen(nullptr, RTLD_NOW)) {
  // The thread starts last, once every member it touches through FKernel is constructed.
  FThread = std::make_unique<TMDKernelThread>(this);
}

TMDKernel::~TMDKernel() {
  // Detaching comes first, so a shell that still holds the command line cannot announce a batch
  // while the kernel is torn down.
  FCommandLine->Detach();  // no batch is announced to a kernel that goes
  StopDispatch();
  // Resetting the thread joins it; StopDispatch has already ended its loop.
  FThread.reset();
  // Nobody may wait on a request of a kernel that is gone: run what is still queued.
  ServeRequests();
  // Services left over when Done was not reached: modules first, then their libraries.
  {
    // The registry is swapped out under the lock, and the vector is destroyed when this outer
    // block closes, after the guard is gone. Modules therefore drop their last references without
    // the lock and before the loader that owns their libraries.
    std::vector<TModuleEntry> released;
    {
      std::lock_guard<TLock> guard(FRegistryLock);
      released.swap(FModules);
    }
  }
  FModuleLoader.reset();
  FControlPanel.reset();
  FBinder.reset();
  FActionList = nullptr;
  FSettings = nullptr;
  // This pairs with the dlopen in the constructor.
  if (FInstance) ::dlclose(FInstance);
}

HRESULT TMDKernel::Init() {
  if (State() != KS_STARTING) return E_FAIL;
  FSettings = nullptr;
  FActionList = nullptr;

  {
    auto store = std::make_unique<TINIWriter>(this, FSettingsDir);
    // Only when QueryInterface succeeds does the counted pointer own the store; release then stops
    // the unique_ptr from deleting it. On failure the store is deleted and FSettings stays null.
    if (MD_SUCCEEDED(store->QueryInterface(IID_IMDSettings, FSettings.PutVoid()))) store.release();
  }
  {
    auto list = std::make_unique<TMDActionList>(this);
    if (MD_SUCCEEDED(list->QueryInterface(IID_IMDActionList, FActionList.PutVoid())))
      list.release();
  }
  if (FActionList) FActionList->AddAction(&kShutdownAction);
  // This does nothing if the store could not be created.
  WriteTime(u"LastStarted");
  // Any earlier panel is freed first, once pending broadcasts have ended, before the new one
  // exists.
  ReplaceControlPanel(nullptr);
  ReplaceControlPanel(
      std::make_unique<TMDControlPanel>(this, this, FShowRequest, FShowRequestContext));
  // The old loader is destroyed before the new one is built, so two never exist at once.
  FModuleLoader.reset();
  FModuleLoader = std::make_unique<TMDModuleLoader>(this);
  FBinder.reset();
  FBinder = std::make_unique<TMDActionInput>(this);
  return S_OK;
}

HRESULT TMDKernel::Done() {
  if (State() != KS_STOPPING) return E_FAIL;
  WriteTime(u"LastStopped");
  // The store is dropped first, so QueryInterface stops handing out the settings, the action list
  // and the control panel at once.
  FSettings = nullptr;
  FActionList = nullptr;
  // The loader unloads every library; every module was released and every page removed before,
  // but for the abandoned ones, whose libraries stay.
  if (FModuleLoader) FModuleLoader->KeepLibrariesOf(FAbandoned);
  FModuleLoader.reset();
  ReplaceControlPanel(nullptr);
  FBinder.reset();
  return S_OK;
}

void TMDKernel::ReplaceControlPanel(std::unique_ptr<TMDControlPanel> panel) {
  std::unique_ptr<TMDControlPanel> old;
  {
    auto guard = LockRegistry();
    // The dispatch thread copies this pointer under the same lock and then delivers without it.
    // The old panel is therefore freed only after WaitForBroadcasts, outside the lock.
    old = std::exchange(FControlPanel, std::move(panel));
  }
  if (old) {
    WaitForBroadcasts();  // a message may still be on its way to the old panel
    old.reset();
  }
}

void TMDKernel::SetCommandLine(std::shared_ptr<TMDCommandLine> commandLine) {
  // A null argument is ignored, which keeps FCommandLine non-null; the replaced command line is
  // detached.
  if (!commandLine) return;
  FCommandLine->Detach();
  FCommandLine = std::move(commandLine);
}

void TMDKernel::WriteTime(const char16_t* key) {
  if (!FSettings) return;
  const std::u16string now = MDTimeOfDayText();
  FSettings->WriteString(u"Kernel.Init", key, now.c_str());
}

void TMDKernel::StopDispatch() {
  if (!FThread) return;
  FThread->Terminate();
  FQueue.Terminate();
  // The loop in Execute sees Terminated after the current step and ends by itself.
  if (FThread->IsCurrentThread()) return;  // a receiver stopping its own dispatch: no wait
  // The thread wakes us when it ends; meanwhile Synchronize requests are served.
  while (!FThread->Finished()) {
    // The main thread waits in 10 ms slices while serving Synchronize requests, so a receiver
    // blocked on one can finish. Any other thread just sleeps.
    if (IsMainThread())
      WaitAndServeRequests(10, [&] { return FThread->Finished(); });
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FThread->Join();
}

void TMDKernel::CallOnShutdown(void* sender) {
  // When no handler is set (Code is null), nothing is called.
  if (FOnShutdown.Code) FOnShutdown.Code(FOnShutdown.Data, sender);
}

int32_t TMDKernel::ModuleCount() {
  auto guard = LockRegistry();
  return static_cast<int32_t>(FModules.size());
}

// ---------------------------------------------------------------------------------------------
// IMDKernel
// ---------------------------------------------------------------------------------------------

HRESULT MDCALL TMDKernel::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    // Settings, action list and control panel are gated on FSettings, so none of them is handed
    // out before Init or after Done.
    if (iid == IID_IMDKernel || iid == IID_IMDMessageSink) return MDHandOut<IMDKernel>(this, obj);
    if (iid == IID_IMDSettings && FSettings) return FSettings->QueryInterface(iid, obj);
    // The action list is handed out while the settings store exists: Init creates the store
    // first and Done drops it first.
    if (iid == IID_IMDActionList && FSettings && FActionList)
      return FActionList->QueryInterface(iid, obj);
    if (iid == IID_IMDControlPanel && FSettings && FControlPanel)
      return FControlPanel->QueryInterface(iid, obj);
    if ((iid == IID_IMDInputSink || iid == IID_IMDActionInput) && FBinder)
      return FBinder->QueryInterface(iid, obj);
    // FCommandLine is never null: it starts as an empty command line and SetCommandLine rejects
    // null.
    if (iid == IID_IMDCommandLine) return FCommandLine->QueryInterface(iid, obj);
    if (iid == IID_IMDEnumModules) {
      // Each query makes a fresh enumerator that snapshots the current change count. On failure
      // the unique_ptr frees it and *obj is cleared.
      auto walker = std::make_unique<TMDEnumModules>(this);
      const HRESULT hr = walker->QueryInterface(iid, obj);
      if (MD_SUCCEEDED(hr)) {
        walker.release();
      } else {
        *obj = nullptr;
      }
      return hr;
    }
    return TBaseObject::QueryInterface(iid, obj);
  });
}

HRESULT MDCALL TMDKernel::HandleMessage(const TMDMessage* msg) {
  return MDGuard([&]() -> HRESULT {
    if (!msg) return E_POINTER;
    // The message is only queued here; delivery happens later on the dispatch thread, so S_OK says
    // nothing about the receivers.
    FQueue.Post(msg);
    return S_OK;
  });
}

HRESULT MDCALL TMDKernel::GetKernelInfo(TMDKernelInfo* info) {
  if (!info) return E_POINTER;
  *info = FInfo;
  return S_OK;
}

HRESULT MDCALL TMDKernel::GetKernelValue(int32_t* value) {
  if (!value) return E_POINTER;
  *value = FKernelValue;
  return S_OK;
}

HRESULT MDCALL TMDKernel::GetApplicationDir(const char16_t** dir) {
  return MDGuard([&]() -> HRESULT {
    if (!dir) return E_POINTER;
    // Readable until this thread's next call.
    thread_local std::u16string text;
    text = CurrentDirectory();
    *dir = text.c_str();
    return S_OK;
  });
}

HRESULT MDCALL TMDKernel::GetApplication(void** app) {
  if (!app) return E_POINTER;
  *app = FApplication;
  return S_OK;
}

HRESULT MDCALL TMDKernel::GetInstance(MDHANDLE* instance) {
  if (!instance) return E_POINTER;
  *instance = reinterpret_cast<MDHANDLE>(FInstance);
  return S_OK;
}

HRESULT MDCALL TMDKernel::GetMainWindow(MDHANDLE* window) {
  if (!window) return E_POINTER;
  *window = FMainWindow;
  return S_OK;
}

// For example, on RUNNING to READY (false) the binder is told before the loader; every other
// transition tells the loader first.
void TMDKernel::NotifyServices(int32_t state, bool loaderBeforeBinder) {
  // Order: control panel, then module loader and binder (binder first when leaving running).
  if (FControlPanel) FControlPanel->SetState(state);
  if (!loaderBeforeBinder && FBinder) FBinder->SetState(state);
  if (FModuleLoader) FModuleLoader->SetState(state);
  if (loaderBeforeBinder && FBinder) FBinder->SetState(state);
}

void TMDKernel::NotifyModules_unlocked(int32_t state) {
  for (const TModuleEntry& entry : FModules) {
    if (!entry.Module) continue;
    // Each module is guarded separately, so one that throws does not stop the rest from being
    // told.
    try {
      entry.Module->SetState(state);
    } catch (...) {
      // A module's failure is its own; the others are still told.
    }
  }
}

HRESULT MDCALL TMDKernel::SetState(int32_t state) {
  return MDGuard([&]() -> HRESULT {
    // Allowed transitions are CREATED→STARTING, STARTING→READY, READY→STOPPING, READY→RUNNING and
    // RUNNING→READY. A repeat returns S_FALSE; anything else, such as RUNNING→STOPPING, returns
    // E_FAIL. The new state is stored before any notification, so receivers already read it from
    // State().
    const int32_t current = State();
    if (state == current) return S_FALSE;
    if (current == KS_CREATED && state == KS_STARTING) {
      FState.store(state, std::memory_order_release);
    } else if (current == KS_STARTING && state == KS_READY) {
      FState.store(state, std::memory_order_release);
      NotifyServices(state, true);
    } else if (state == KS_STOPPING && current == KS_READY) {
      FState.store(state, std::memory_order_release);
      NotifyServices(state, true);
    } else if (current == KS_READY && state == KS_RUNNING) {
      FState.store(state, std::memory_order_release);
      NotifyServices(state, true);
      // Only READY↔RUNNING reaches the modules, and their SetState runs under the registry lock.
      auto guard = LockRegistry();
      NotifyModules_unlocked(state);
    } else if (current == KS_RUNNING && state == KS_READY) {
      FState.store(state, std::memory_order_release);
      NotifyServices(state, false);
      auto guard = LockRegistry();
      NotifyModules_unlocked(state);
    } else {
      return E_FAIL;
    }
    return S_OK;
  });
}

HRESULT MDCALL TMDKernel::RegisterModule(IMDModule* module) {
  return MDGuard([&]() -> HRESULT {
    // The counted hold keeps the module alive for the length of the call, even if the caller lets
    // it go meanwhile.
    TComPtr<IMDModule> hold(module);
    if (State() != KS_READY) return E_FAIL;
    if (!module) return E_POINTER;
    auto guard = LockRegistry();
    const size_t before = FModules.size();
    HRESULT result = S_OK;
    try {
      // Modules are appended, so enumeration follows registration order. If the module's SetState
      // throws, its entry is removed again and E_FAIL returned; the change count is bumped in both
      // cases.
      FModules.push_back({hold, false});
      module->SetState(KS_READY);
    } catch (...) {
      if (FModules.size() > before) FModules.resize(before);
      result = E_FAIL;
    }
    FChangeCount.fetch_add(1, std::memory_order_acq_rel);
    return result;
  });
}

HRESULT MDCALL TMDKernel::UnregisterModule(IMDModule* module) {
  return MDGuard([&]() -> HRESULT {
    TComPtr<IMDModule> hold(module);
    if (State() != KS_READY) return E_FAIL;
    if (!module) return E_POINTER;
    std::vector<TComPtr<IMDModule>> released;  // let go after the registry lock
    // S_FALSE remains when the module is not registered, or is already leaving because another
    // unregister is under way.
    HRESULT result = S_FALSE;
    try {
      bool found = false;
      {
        auto guard = LockRegistry();
        for (TModuleEntry& entry : FModules) {
          if (entry.Module.Get() != module || entry.Leaving) continue;
          entry.Leaving = true;  // no further broadcast reaches it
          found = true;
          break;
        }
      }
      if (found) {
        bool stopped = false;
        try {
          // The wait and the stop run without the registry lock, since StopModules may serve
          // requests and wait up to kStopLimitMs.
          WaitForBroadcasts();
          StopModules({hold});
          stopped = true;
        } catch (...) {
        }
        // Requests served meanwhile may have changed the registry: look for the entry again.
        auto guard = LockRegistry();
        FChangeCount.fetch_add(1, std::memory_order_acq_rel);
        if (stopped) {
          RemoveLeaving_unlocked(module, released);
          result = S_OK;
        } else {
          // If stopping failed, the entry is kept and unmarked, so broadcasts reach it again and a
          // later unregister can retry.
          for (TModuleEntry& entry : FModules)
            if (entry.Module.Get() == module) entry.Leaving = false;
          result = E_UNEXPECTED;
        }
        return result;
      }
    } catch (...) {
      result = E_UNEXPECTED;
    }
    FChangeCount.fetch_add(1, std::memory_order_acq_rel);  // counted although nothing changed
    return result;
  });
}

HRESULT MDCALL TMDKernel::UnregisterAllModules() {
  return MDGuard([&]() -> HRESULT {
    if (State() != KS_READY) return E_FAIL;
    {
      auto guard = LockRegistry();
      if (FModules.empty()) return S_FALSE;
    }
    std::vector<TComPtr<IMDModule>> released;  // let go after the registry lock
    HRESULT result = S_OK;
    // Requests served while waiting may register more modules: go on until none is left.
    for (;;) {
      std::vector<TComPtr<IMDModule>> leaving;
      {
        auto guard = LockRegistry();
        for (TModuleEntry& entry : FModules) {
          if (entry.Leaving) continue;
          entry.Leaving = true;
          leaving.push_back(entry.Module);
        }
      }
      if (leaving.empty()) break;
      try {
        WaitForBroadcasts();
        StopModules(leaving);
      } catch (...) {
        result = E_FAIL;
      }
      auto guard = LockRegistry();
      FChangeCount.fetch_add(1, std::memory_order_acq_rel);
      for (const TComPtr<IMDModule>& module : leaving) {
        if (result == S_OK) {
          RemoveLeaving_unlocked(module.Get(), released);
        } else {
          for (TModuleEntry& entry : FModules)
            if (entry.Module.Get() == module.Get()) entry.Leaving = false;
        }
      }
      // After a failed round the loop ends, with that round's modules unmarked and still
      // registered.
      if (result != S_OK) break;
    }
    return result;
  });
}

bool TMDKernel::RemoveLeaving_unlocked(IMDModule* module, std::vector<TComPtr<IMDModule>>& released) {
  for (auto it = FModules.begin(); it != FModules.end(); ++it) {
    // The first entry of `module` that is marked leaving is removed. The result is false if none
    // is left, for example when a request served meanwhile changed the registry.
    if (it->Module.Get() != module || !it->Leaving) continue;
    // The reference is moved out before the erase, so the caller drops it after leaving the lock.
    released.push_back(std::move(it->Module));
    FModules.erase(it);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// TMDEnumModules
// ---------------------------------------------------------------------------------------------

TMDEnumModules::TMDEnumModules(TMDKernel* kernel)
    : FKernel(kernel), FSnapshot(kernel->ChangeCount()) {}

HRESULT MDCALL TMDEnumModules::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    if (iid == IID_IMDEnumModules) return MDHandOut<IMDEnumModules>(this, obj);
    return TMDComObject::QueryInterface(iid, obj);
  });
}

HRESULT MDCALL TMDEnumModules::Reset() {
  // Reset adopts the current change count, which clears E_MODULES_CHANGED, and starts again at the
  // first module.
  FSnapshot.store(FKernel->ChangeCount());
  FIndex.store(0);
  return S_OK;
}

HRESULT MDCALL TMDEnumModules::Next(IMDModule** module) {
  // The output is cleared first, so it stays null when the guard turns an exception into E_FAIL.
  if (module) *module = nullptr;
  return MDGuard(
      [&]() -> HRESULT {
        auto guard = FKernel->LockRegistry();
        if (FKernel->ChangeCount() != FSnapshot.load()) return E_MODULES_CHANGED;
        const int32_t index = FIndex.load();
        // The end of the registry returns E_FAIL, and this check comes before the null check. With
        // two modules, two calls give S_OK and the third gives E_FAIL; after any RegisterModule,
        // every call gives E_MODULES_CHANGED until Reset.
        if (index < 0 || static_cast<size_t>(index) >= FKernel->FModules.size()) return E_FAIL;
        if (!module) return E_POINTER;
        IMDModule* found = FKernel->FModules[index].Module.Get();
        // The caller receives its own reference and must release it.
        if (found) found->AddRef();
        *module = found;
        FIndex.store(index + 1);
        return S_OK;
      },
      E_FAIL);
}

HRESULT MDCALL TMDEnumModules::Skip() {
  return MDGuard(
      [&]() -> HRESULT {
        auto guard = FKernel->LockRegistry();
        if (FKernel->ChangeCount() != FSnapshot.load()) return E_MODULES_CHANGED;
        const int32_t index = FIndex.load();
        // Skip advances past one module without handing it out, under the same change and range
        // checks as Next.
        if (index < 0 || static_cast<size_t>(index) >= FKernel->FModules.size()) return E_FAIL;
        FIndex.store(index + 1);
        return S_OK;
      },
      E_FAIL);
}
