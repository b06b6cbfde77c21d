// mpris.cpp - the "Media Controls" library: a module that publishes the player on the session
// bus (UMprisModule) and the input source "Media Keys" its bus methods report to.
//
// The library is loaded twice by the host, once as a module library and once as an input
// library; both loads share this code and its constants, nothing else. The input source itself
// reports nothing on its own: it gives the source a binding table and a place on the Controls
// page, and the module reports through the kernel's binder.
//
// Threads: the exports, the factories and RegisterActions run on the host's main thread.
#include "UMprisModule.h"

namespace {

const TMDActionItem kActions[] = {
    {u"Play/Pause", kActionPlayPause, kActionPlayPause},
};

HRESULT MDCALL RegisterMprisActions(IMDActionList* actions) {
  if (actions)
    for (const auto& action : kActions) actions->AddAction(&action);
  return S_OK;
}

HRESULT MDCALL CreateMediaKeys(IUnknown* owner, const GUID* iid, void** obj);

const TMDInputInfo kMediaKeys = {kMediaKeysSource, u"Midavo", MDMakeVersion(1, 0, 0, 0), 0, &CreateMediaKeys};

// The source as the binder keeps it. Any thread; no state.
class TMediaKeysInput final : public TMDComImpl<TMDComObject, IMDInputModule> {
 public:
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDInputModule) return MDHandOut<IMDInputModule>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL GetInputInfo(TMDInputInfo* info) override {
    if (!info) return E_POINTER;
    *info = kMediaKeys;
    return S_OK;
  }
  HRESULT MDCALL Shutdown() override { return S_OK; }
};

// The owner is the binder.
HRESULT MDCALL CreateMediaKeys(IUnknown* owner, const GUID* iid, void** obj) {
  if (!obj) return E_FAIL;
  *obj = nullptr;
  if (!owner || !iid) return E_FAIL;
  return MDGuard([&]() -> HRESULT {
    if (!TComPtr<IMDActionInput>::Query(owner)) return E_FAIL;
    auto input = std::make_unique<TMediaKeysInput>();
    const HRESULT hr = input->QueryInterface(*iid, obj);
    if (MD_SUCCEEDED(hr)) input.release();  // owned by the reference just handed out
    return hr;
  }, E_OUTOFMEMORY);
}

}  // namespace

const TMDModuleInfo kMprisModule{u"Media Controls",
                                 u"The desktop's media controls and media keys (MPRIS on the session bus)",
                                 u"https://midavo.example.org/mpris", MDMakeVersion(1, 0, 0, 0), 0, 0,
                                 &MDCreate<TMprisModule>, nullptr, &RegisterMprisActions};

MD_EXPORT_MODULES(kMprisModule)

MD_EXPORT HRESULT MDCALL DLLGetInputCount(int32_t* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

MD_EXPORT HRESULT MDCALL DLLGetInputInfo(int32_t index, TMDInputInfo* info) {
  if (index != 0 || !info) return E_FAIL;
  *info = kMediaKeys;
  return S_OK;
}
