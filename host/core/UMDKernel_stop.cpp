// Stopping modules within a limit: a module that does not stop is abandoned, not waited for.
// The rest of TMDKernel is in UMDKernel.cpp and UMDKernel_dispatch.cpp.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/UMDKernel.h"
#include "core/UMDPaths.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define MD_KEEP_ALIVE(object) __lsan_ignore_object(object)
#else
#define MD_KEEP_ALIVE(object) ((void)(object))
#endif

namespace {

using Clock = std::chrono::steady_clock;

// "Name" (library.so) of a module, from its record and the file its code comes from.
std::string Describe(IMDModule* module) {
  std::string text = "a module";
  try {
    TMDModuleInfo info{};
    if (MD_SUCCEEDED(module->GetModuleInfo(&info)) && info.Name)
      text = "\"" + MDToUtf8(info.Name) + "\"";
  } catch (...) {
  }
  Dl_info where{};
  // The object's first word is its table of functions, which lies in the library's code.
  if (::dladdr(*reinterpret_cast<void**>(module), &where) && where.dli_fname) {
    const std::string file = where.dli_fname;
    text += " (" + MDLogName(file.substr(file.find_last_of('/') + 1)) + ")";
  }
  return text;
}

// Watches one Stop call on the main thread; when it has not returned within the limit the
// kernel ends the process (EndOnStuckStop). The thread ends as soon as the call returns.
class TStopWatch {
 public:
  // `module` is described beforehand: the watchdog calls nothing of a module that may hold locks.
  TStopWatch(TMDKernel& kernel, std::string module, Clock::time_point deadline)
      : FThread([this, &kernel, module = std::move(module), deadline] {
          std::unique_lock<std::mutex> lock(FMutex);
          if (FChanged.wait_until(lock, deadline, [this] { return FReturned; })) return;
          lock.unlock();
          kernel.EndOnStuckStop(module);
        }) {}
  ~TStopWatch() {
    {
      std::lock_guard<std::mutex> guard(FMutex);
      FReturned = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TStopWatch(const TStopWatch&) = delete;
  TStopWatch& operator=(const TStopWatch&) = delete;

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FReturned = false;  // guarded by FMutex
  std::thread FThread;     // last: starts once the fields above exist
};

}  // namespace

void TMDKernel::Log(const std::string& line) const {
  if (FLog)
    FLog(line);
  else
    MDLog(line);
}

void TMDKernel::StopModules(const std::vector<TComPtr<IMDModule>>& modules) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStopLimitMs);
  for (const TComPtr<IMDModule>& module : modules) {
    if (!module) continue;
    TStopWatch watch(*this, Describe(module.Get()), deadline);
    module->Stop();
  }
  for (;;) {
    std::vector<IMDModule*> running;
    for (const TComPtr<IMDModule>& module : modules)
      if (module && module->QueryStopped() != S_OK) running.push_back(module.Get());
    if (running.empty()) return;
    if (Clock::now() >= deadline) {
      for (IMDModule* module : running)
        AbandonModule(module, "did not stop within " + std::to_string(kStopLimitMs / 1000) +
                                  " s (QueryStopped never answered S_OK)");
      return;
    }
    Pause(100);
  }
}

void TMDKernel::AbandonModule(IMDModule* module, const std::string& why) {
  Log("module " + Describe(module) + " " + why +
      ": abandoned; it is never released and its library stays loaded");
  module->AddRef();  // the reference that keeps it alive to the end of the process
  MD_KEEP_ALIVE(module);
  FAbandoned.push_back(module);
}

void TMDKernel::EndOnStuckStop(const std::string& module) {
  Log("module " + module + " did not return from Stop within " +
      std::to_string(kStopLimitMs / 1000) +
      " s: it holds the main thread, so Midavo ends here without stopping the other modules or "
      "unloading the libraries");
  WriteTime(u"LastStopped");
  std::fflush(nullptr);
  ::_exit(0);
}
