// The kernel's dispatch (broadcast and its counters) and the main thread's request queue
// (Synchronize and the waits that serve it). The rest of TMDKernel is in UMDKernel.cpp.
#include "core/UMDKernel.h"

#include <chrono>

// ---------------------------------------------------------------------------------------------
// Main-thread requests (Synchronize)
// ---------------------------------------------------------------------------------------------

void TMDKernel::SetMainThreadWakeup(std::function<void()> wakeup) {
  // Set under the request mutex because Synchronize copies it under the same mutex and calls the
  // copy after releasing the lock.
  std::lock_guard<std::mutex> guard(FRequestMutex);
  FWakeup = std::move(wakeup);
}

bool TMDKernel::ServeRequests() {
  std::deque<TRequest*> batch;
  {
    std::lock_guard<std::mutex> guard(FRequestMutex);
    // Swapping takes every queued request at once without holding the mutex while they run;
    // requests queued meanwhile wait for the next call.
    batch.swap(FRequests);
  }
  if (batch.empty()) return false;
  for (TRequest* request : batch) {
    // While this count is above zero, WaitForBroadcasts on the main thread returns at once,
    // because the broadcast it would wait for is itself waiting on this request.
    if (request->FromDispatch) ++FServingDispatch;
    try {
      request->Method.Code(request->Method.Data, nullptr);
    } catch (...) {
      // Stored so that Synchronize rethrows it on the caller's thread.
      request->Error = std::current_exception();
    }
    if (request->FromDispatch) --FServingDispatch;
    {
      std::lock_guard<std::mutex> guard(FRequestMutex);
      // The request lives on the caller's stack: once Done is set the caller may return, so the
      // loop must not touch it afterwards.
      request->Done = true;
    }
    // Each caller goes on as soon as its own request ran, not after the whole batch.
    FRequestChanged.notify_all();
  }
  return true;
}

bool TMDKernel::WaitAndServeRequests(int timeoutMs, const std::function<bool()>& done) {
  {
    std::unique_lock<std::mutex> lock(FRequestMutex);
    // Wakes early when a request is queued or `done` holds, with both checked under FRequestMutex;
    // the result tells whether any request ran.
    FRequestChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !FRequests.empty() || (done && done()); });
  }
  return ServeRequests();
}

void TMDKernel::WakeMainThread() {
  { std::lock_guard<std::mutex> guard(FRequestMutex); }
  FRequestChanged.notify_all();
}

void TMDKernel::Pause(int ms) {
  // This can end before `ms`: the wait returns as soon as a request is queued.
  if (IsMainThread())
    WaitAndServeRequests(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::unique_lock<TLock> TMDKernel::Lock(TLock& target) {
  std::unique_lock<TLock> lock(target, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (!IsMainThread()) {
    lock.lock();
    return lock;
  }
  // The holder may be waiting for us in Synchronize.
  while (!lock.try_lock()) WaitAndServeRequests(1);
  return lock;
}

void TMDKernel::RunOnMainThread(const std::function<void()>& work) {
  if (IsMainThread()) {
    work();
    return;
  }
  struct TCall {
    // `data` is the caller's std::function; it stays alive because Synchronize blocks until the
    // call has run.
    static void MDCALL Run(void* data, void*) { (*static_cast<const std::function<void()>*>(data))(); }
  };
  Synchronize({&TCall::Run, const_cast<std::function<void()>*>(&work)});
}

HRESULT MDCALL TMDKernel::Synchronize(TMDMethod method) {
  if (!method.Code) return S_OK;
  if (IsMainThread()) {
    method.Code(method.Data, nullptr);
    return S_OK;
  }
  // FromDispatch marks calls from the kernel's dispatch thread; ServeRequests counts them in
  // FServingDispatch.
  TRequest request{method, FThread && FThread->IsCurrentThread(), false, nullptr};
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> guard(FRequestMutex);
    FRequests.push_back(&request);
    wakeup = FWakeup;
  }
  FRequestChanged.notify_all();
  // The hook lets a main thread that is idle in its event loop, rather than in
  // WaitAndServeRequests, learn of the request.
  if (wakeup) wakeup();
  {
    std::unique_lock<std::mutex> lock(FRequestMutex);
    // No timeout: the caller blocks until the main thread serves the request.
    FRequestChanged.wait(lock, [&] { return request.Done; });
  }
  if (request.Error) std::rethrow_exception(request.Error);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

int TMDKernel::DispatchStep() {
  TMDMessage msg{};
  const int32_t taken = FQueue.Take(&msg);
  if (taken == 1) return kDispatchTerminated;
  // Any other nonzero result counts as delivered without a broadcast.
  if (taken != 0) return kDispatchDelivered;
  try {
    Broadcast(msg);
    // The shutdown action is first broadcast as an action, then reported as a shutdown.
    if (msg.Msg == MDM_ACTION && msg.Param1 == MDA_SHUTDOWN) msg.Msg = MDM_SHUTDOWN;
  } catch (...) {
    // An exception from a receiver ends dispatch as a shutdown.
    return kDispatchShutdown;
  }
  return msg.Msg == MDM_SHUTDOWN ? kDispatchShutdown : kDispatchDelivered;
}

void TMDKernel::Broadcast(const TMDMessage& msg) {
  // The receivers are called without the registry lock: a receiver may wait for the main
  // thread (Synchronize), whose callback may need the registry (IMDEnumModules).
  std::vector<TComPtr<IMDModule>> receivers;
  TMDControlPanel* panel = nullptr;
  {
    std::lock_guard<TLock> guard(FRegistryLock);
    receivers.reserve(FModules.size());
    for (const TModuleEntry& entry : FModules)
      if (entry.Module && !entry.Leaving) receivers.push_back(entry.Module);
    panel = FControlPanel.get();
    std::lock_guard<std::mutex> counters(FRequestMutex);
    // Counted while the registry lock is still held, so a waiter that reads FBroadcastsBegun also
    // counts this broadcast.
    ++FBroadcastsBegun;
  }
  try {
    if (panel) panel->HandleMessage(&msg);
    for (const TComPtr<IMDModule>& module : receivers) module->HandleMessage(&msg);
  } catch (...) {
    // The module references are dropped before the end is counted, so a waiter woken by
    // EndBroadcast finds them already released.
    receivers.clear();
    EndBroadcast();
    throw;
  }
  receivers.clear();
  EndBroadcast();
}

void TMDKernel::EndBroadcast() {
  {
    std::lock_guard<std::mutex> guard(FRequestMutex);
    ++FBroadcastsEnded;
  }
  FRequestChanged.notify_all();
}

void TMDKernel::WaitForBroadcasts() {
  // On the dispatch thread this would wait for its own broadcast.
  if (FThread && FThread->IsCurrentThread()) return;
  std::unique_lock<std::mutex> lock(FRequestMutex);
  // Only broadcasts begun before this call are waited for: with begun 5 and ended 4 it waits until
  // ended reaches 5, whatever starts later.
  const uint64_t begun = FBroadcastsBegun;
  auto ended = [&] { return FBroadcastsEnded >= begun; };
  if (ended()) return;
  if (!IsMainThread()) {
    FRequestChanged.wait(lock, ended);
    return;
  }
  if (FServingDispatch > 0) return;
  lock.unlock();
  for (;;) {
    // Serving requests while waiting lets a receiver that calls Synchronize finish its broadcast.
    WaitAndServeRequests(10, ended);  // `ended` is evaluated under FRequestMutex
    std::lock_guard<std::mutex> guard(FRequestMutex);
    if (ended()) return;
  }
}
