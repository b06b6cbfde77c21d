// The names the keyboard module gives key presses, as the binder stores them: every key code a
// window or plug-in may hand over, with any modifiers, gets a name that is stored under the
// keyboard's bindings section and reads back unchanged. Input: the key code (4 bytes) and the
// modifier bits (1 byte), repeated.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "FuzzCheck.h"
#include "input/input_keyb.h"
#include "settings/UMDSettings.h"

namespace {

// Just enough kernel for the settings store: the folder of settings.ini.
class TFolderKernel final : public TMDComImpl<TBaseObject, IMDKernel> {
 public:
  explicit TFolderKernel(std::u16string dir) : FDir(std::move(dir)) {}
  HRESULT MDCALL HandleMessage(const TMDMessage*) override { return S_OK; }
  HRESULT MDCALL GetKernelInfo(TMDKernelInfo*) override { return E_FAIL; }
  HRESULT MDCALL GetKernelValue(int32_t*) override { return E_FAIL; }
  HRESULT MDCALL GetApplicationDir(const char16_t** dir) override {
    *dir = FDir.c_str();
    return S_OK;
  }
  HRESULT MDCALL GetApplication(void**) override { return E_FAIL; }
  HRESULT MDCALL GetInstance(MDHANDLE*) override { return E_FAIL; }
  HRESULT MDCALL GetMainWindow(MDHANDLE*) override { return E_FAIL; }
  HRESULT MDCALL SetState(int32_t) override { return E_FAIL; }
  HRESULT MDCALL RegisterModule(IMDModule*) override { return E_FAIL; }
  HRESULT MDCALL UnregisterModule(IMDModule*) override { return E_FAIL; }
  HRESULT MDCALL UnregisterAllModules() override { return E_FAIL; }
  HRESULT MDCALL Synchronize(TMDMethod) override { return E_FAIL; }

 private:
  std::u16string FDir;
};

std::string gDir;

void RemoveDir() { std::filesystem::remove_all(gDir); }

TINIWriter& Store() {
  static TFolderKernel* kernel = [] {
    // tmpfs where there is one: the store flushes every write to disk.
    char tmpl[] = "/dev/shm/midavo-fuzz-keys-XXXXXX";
    if (::access("/dev/shm", W_OK) != 0) std::strcpy(tmpl, "/tmp/midavo-fuzz-keys-XXXXXX");
    if (!::mkdtemp(tmpl)) std::abort();
    gDir = tmpl;
    std::atexit(RemoveDir);
    return new TFolderKernel(MDToUtf16(gDir));
  }();
  static TINIWriter* store = new TINIWriter(kernel);
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  TINIWriter& store = Store();
  while (in.remaining_bytes() >= 5) {
    const uint32_t code = in.ConsumeIntegral<uint32_t>();
    const uint8_t mods = in.ConsumeIntegral<uint8_t>();
    const bool shift = mods & 1, ctrl = mods & 2, alt = mods & 4;
    const std::u16string name = MDInputName(code, shift, ctrl, alt);
    if (name.empty()) {
      MD_FUZZ_CHECK((code & 0xFFFF) == 0 && !shift && !ctrl && !alt);
      continue;
    }
    // The binding of action 2561 to this name, as the binder saves and loads it.
    MD_FUZZ_CHECK(store.WriteString(u"Input.Keyboard", u"2561", name.c_str()) == S_OK);
    const char16_t* read = nullptr;
    store.ReadString(u"Input.Keyboard", u"2561", u"", &read);
    MD_FUZZ_CHECK(read && name == read);
  }
  return 0;
}
