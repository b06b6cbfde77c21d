// hang_sync.cpp - a module library (sdk alone) whose module deadlocks the host when playback
// stops: its HandleMessage (dispatch thread) takes the module's lock and then waits in the
// kernel's Synchronize for a callback that, on the main thread, wants the same lock. Neither
// thread ever goes on. For the plug-in checker's --host run, which must report the step that
// hung instead of hanging itself.
#include <mutex>

#include "UMDPlugin.h"

namespace {

class THangSync final : public TMDModuleBase {
 public:
  THangSync(IMDKernel* kernel);
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    if (!msg || msg->Msg != MDM_NOTIFY || msg->Param1 != MDN_STOPPED) return S_OK;
    std::lock_guard<std::mutex> guard(FLock);
    FKernel->Synchronize({&THangSync::OnMain, this});
    return S_OK;
  }

 private:
  static void MDCALL OnMain(void* self, void*) {
    std::lock_guard<std::mutex> guard(static_cast<THangSync*>(self)->FLock);
  }

  IMDKernel* FKernel;
  std::mutex FLock;
};

const TMDModuleInfo kModule{u"Hang Sync", u"Deadlocks through Synchronize when playback stops",
                            u"https://midavo.example.org/tests", MDMakeVersion(1, 0, 0, 0), 0, 0,
                            &MDCreate<THangSync>, nullptr, nullptr};

THangSync::THangSync(IMDKernel* kernel) : TMDModuleBase(kModule), FKernel(kernel) {}

}  // namespace

MD_EXPORT_MODULES(kModule)
