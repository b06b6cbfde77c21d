// guidebot.cpp - a module library (sdk alone) written the way docs/plugin-guide.md tells a
// plug-in author to drive the player: when every module exists (MDM_STARTED) it hands the work
// to the main thread with Synchronize, and the callback walks the kernel's modules, finds the
// one answering IMDPlayer, opens a file and plays it. Each step is logged (TestPlugin.h):
// "synchronize" before the call, "found player" and "opened 0x..." in the callback,
// "synchronized 0x..." once Synchronize returned.
//
// Threads: construction, SetState, Stop and destruction on the host's main thread;
// HandleMessage on the dispatch thread; the callback on the main thread.
#include <memory>

#include "TestPlugin.h"
#include "UMDBase.h"

namespace {

HRESULT MDCALL CreateGuideBot(IUnknown* owner, const GUID* iid, void** obj);

const TMDModuleInfo kModule{u"Guide Bot", u"Opens a file the way the guide shows",
                            u"https://midavo.example.org/tests", MDMakeVersion(1, 0, 0, 0), 0, 0,
                            &CreateGuideBot, nullptr, nullptr};

class TGuideBot final : public TMDComImpl<TMDComObject, IMDModule> {
 public:
  explicit TGuideBot(IMDKernel* kernel) : FKernel(kernel) {}

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDModule || iid == IID_IMDMessageSink) return MDHandOut<IMDModule>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    return MDGuard([&]() -> HRESULT {
      if (!msg || msg->Msg != MDM_STARTED) return S_OK;
      Log("synchronize");
      const HRESULT hr = FKernel->Synchronize({&TGuideBot::OpenInPlayer, this});
      Log("synchronized " + Hex(static_cast<uint32_t>(hr)));
      return S_OK;
    });
  }
  HRESULT MDCALL GetModuleInfo(TMDModuleInfo* info) override {
    if (!info) return E_POINTER;
    *info = kModule;
    return S_OK;
  }
  HRESULT MDCALL SetState(int32_t) override { return S_OK; }
  HRESULT MDCALL Stop() override { return S_OK; }
  HRESULT MDCALL QueryStopped() override { return S_OK; }

 private:
  // Main thread: the guide's "Driving the player", word for word.
  static void MDCALL OpenInPlayer(void* self, void*) {
    IMDKernel* kernel = static_cast<TGuideBot*>(self)->FKernel;
    auto modules = TComPtr<IMDEnumModules>::Query(kernel);  // a new enumerator per query
    TComPtr<IMDModule> module;
    while (MD_SUCCEEDED(modules->Next(module.Put())))
      if (auto player = TComPtr<IMDPlayer>::Query(module.Get())) {
        Log("found player");
        const HRESULT hr = player->OpenFile(u"/home/me/clip.ogg");
        Log("opened " + Hex(static_cast<uint32_t>(hr)));
        player->Play();
      }
  }

  IMDKernel* FKernel;  // the host's kernel outlives its modules
};

HRESULT MDCALL CreateGuideBot(IUnknown* owner, const GUID* iid, void** obj) {
  if (!owner || !iid || !obj) return E_FAIL;
  auto kernel = TComPtr<IMDKernel>::Query(owner);
  if (!kernel) return E_FAIL;
  auto bot = std::make_unique<TGuideBot>(kernel.Get());
  const HRESULT hr = bot->QueryInterface(*iid, obj);
  if (MD_SUCCEEDED(hr)) bot.release();
  return hr;
}

}  // namespace

MD_EXPORT HRESULT MDCALL DLLGetModuleCount(int32_t* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

MD_EXPORT HRESULT MDCALL DLLGetModuleInfo(int32_t index, TMDModuleInfo* info) {
  if (index != 0 || !info) return E_FAIL;
  *info = kModule;
  return S_OK;
}
