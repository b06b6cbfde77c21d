// hello_module.cpp - the smallest useful module library.
//
// It offers one module, "Hello Module", with one action, "Hello: Play". When the user performs
// that action (say, through a key bound to it on the Controls page), the module finds the
// player among the kernel's modules and tells it to play. It also prints what the player
// announces.
#include <cstdio>

#include "UMDPlugin.h"  // the contract, the base objects and the plug-in helpers

namespace {

constexpr int32_t kHelloPlay = 0x7E01;  // our action code: pick one no other library uses

// Action names must stay alive as long as the library: static text.
const TMDActionItem kAction = {u"Hello: Play", kHelloPlay, kHelloPlay};

HRESULT MDCALL RegisterHelloActions(IMDActionList* actions) {
  if (actions) actions->AddAction(&kAction);  // the list may be nil
  return S_OK;
}

class THelloModule;
const TMDModuleInfo kInfo = {u"Hello Module", u"Plays media on request", u"https://example.org/hello",
                             MDMakeVersion(1, 0, 0, 0), 0, 0,
                             &MDCreate<THelloModule>, nullptr, &RegisterHelloActions};

// TMDModuleBase answers IMDModule, reports kInfo and is always stopped; we only listen.
class THelloModule final : public TMDModuleBase {
 public:
  explicit THelloModule(IMDKernel* kernel) : TMDModuleBase(kInfo), FKernel(kernel) {}

  // Runs on the kernel's dispatch thread, once per broadcast message. Always answer S_OK and
  // never let an exception out.
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    return MDGuard([&]() -> HRESULT {
      if (msg->Msg == MDM_ACTION && msg->Param1 == kHelloPlay) {
        if (auto player = MDFindModule<IMDPlayer>(FKernel, u"Simple Playback")) player->Play();
      }
      if (msg->Msg == MDM_NOTIFY && msg->Param1 == MDN_PLAYING) std::puts("hello: playing");
      return S_OK;
    }, S_OK);
  }

 private:
  IMDKernel* FKernel;  // not counted: the kernel outlives every module
};

}  // namespace

// The two exports the host looks up by name: how many modules, and the record of each.
MD_EXPORT_MODULES(kInfo)
