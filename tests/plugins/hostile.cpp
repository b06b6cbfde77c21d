// hostile.cpp - a plug-in with one module, "Hostile", that fails its host in one way, chosen at
// build time:
//   HOSTILE_CRASH_CREATE   the factory writes to an unmapped address (SIGSEGV)
//   HOSTILE_CRASH_MESSAGE  HandleMessage aborts (SIGABRT) on MDM_ACTION with kCrashAction
//   HOSTILE_CRASH_STOP     Stop executes an undefined instruction (SIGILL)
//   HOSTILE_BLOCK_STOP     Stop never returns
//   HOSTILE_NEVER_STOPPED  QueryStopped never answers S_OK
// Each call is logged (TestPlugin.h) before it does harm.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "TestPlugin.h"
#include "UMDPlugin.h"

namespace {

// An action no module knows; the test posts it.
constexpr int32_t kCrashAction = 0x7E57;

// Not null, so that the sanitizers' null checks let the write through to the fault.
volatile uintptr_t gUnmapped = 0x10;

[[maybe_unused]] void Fault() { *reinterpret_cast<volatile int*>(gUnmapped) = 1; }

HRESULT MDCALL CreateHostile(IUnknown* owner, const GUID* iid, void** obj);

const TMDModuleInfo kInfo = {u"Hostile", u"Fails its host", u"https://midavo.example.org/hostile",
                             MDMakeVersion(0, 0, 0, 1), 0, 0, &CreateHostile, nullptr, nullptr};

class THostile final : public TMDModuleBase {
 public:
  THostile() : TMDModuleBase(kInfo) {}
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
#ifdef HOSTILE_CRASH_MESSAGE
    if (msg && msg->Msg == MDM_ACTION && msg->Param1 == kCrashAction) {
      Log("HandleMessage abort");
      std::abort();
    }
#endif
    return S_OK;
  }
  HRESULT MDCALL Stop() override {
    Log("Stop");
#ifdef HOSTILE_CRASH_STOP
    __builtin_trap();
#endif
#ifdef HOSTILE_BLOCK_STOP
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
#endif
    return S_OK;
  }
  HRESULT MDCALL QueryStopped() override {
#ifdef HOSTILE_NEVER_STOPPED
    return S_FALSE;
#else
    return S_OK;
#endif
  }
};

HRESULT MDCALL CreateHostile(IUnknown* owner, const GUID* iid, void** obj) {
  Log("CreateModule");
#ifdef HOSTILE_CRASH_CREATE
  Fault();
#endif
  if (!owner || !iid || !obj) return E_FAIL;
  auto module = std::make_unique<THostile>();
  const HRESULT hr = module->QueryInterface(*iid, obj);
  if (MD_SUCCEEDED(hr)) module.release();
  return hr;
}

}  // namespace

MD_EXPORT HRESULT MDCALL DLLGetModuleCount(int32_t* count) {
  *count = 1;
  return S_OK;
}

MD_EXPORT HRESULT MDCALL DLLGetModuleInfo(int32_t index, TMDModuleInfo* info) {
  if (index != 0) return E_FAIL;
  *info = kInfo;
  return S_OK;
}
