// UMDPlugin.h - what every plug-in library writes again: the factory, the plain module base, the
// exported description lists, and finding another library's module by name.
//
//   const TMDModuleInfo kModule{u"My Module", ..., &MDCreate<TMyModule>, nullptr, nullptr};
//   MD_EXPORT_MODULES(kModule)
//   MD_EXPORT_PAGES(kPage)
//
// Threads
//   - MDCreate runs wherever the host creates objects (its main thread).
//   - MDFindModule walks the kernel's module list; call it from the main thread or the dispatch
//     thread, never while holding a lock the dispatch thread may wait for.
//   - TMDModuleBase's defaults hold no state and are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "UMDBase.h"

// The factory for TMDModuleInfo::Create / TMDPageInfo::Create. The owner must answer
// IMDKernel; T is built from the kernel (not counted: it outlives every module and page) when
// it takes one, otherwise with no argument. Hands out `iid` with one reference, or fails and
// leaves no object behind (E_FAIL for a nil argument or a foreign owner).
template <class T>
HRESULT MDCALL MDCreate(IUnknown* owner, const GUID* iid, void** obj) {
  if (!obj) return E_FAIL;
  *obj = nullptr;
  if (!owner || !iid) return E_FAIL;
  return MDGuard([&]() -> HRESULT {
    auto kernel = TComPtr<IMDKernel>::Query(owner);
    if (!kernel) return E_FAIL;
    std::unique_ptr<T> object;
    if constexpr (std::is_constructible_v<T, IMDKernel*>) object = std::make_unique<T>(kernel.Get());
    else object = std::make_unique<T>();
    const HRESULT hr = object->QueryInterface(*iid, obj);
    if (MD_SUCCEEDED(hr)) object.release();  // owned by the reference just handed out
    return hr;
  }, E_OUTOFMEMORY);
}

// A module with nothing running in the background: answers IMDModule and IMDMessageSink,
// reports `info`, ignores messages and states, and is always stopped. Override what you need;
// a subclass answering more interfaces tests its own GUIDs first and passes the rest here.
class TMDModuleBase : public TMDComImpl<TMDComObject, IMDModule> {
 public:
  explicit TMDModuleBase(const TMDModuleInfo& info) : FInfo(info) {}

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDModule || iid == IID_IMDMessageSink) return MDHandOut<IMDModule>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL HandleMessage(const TMDMessage*) override { return S_OK; }
  HRESULT MDCALL GetModuleInfo(TMDModuleInfo* info) override {
    if (!info) return E_POINTER;
    *info = FInfo;
    return S_OK;
  }
  HRESULT MDCALL SetState(int32_t) override { return S_OK; }
  HRESULT MDCALL Stop() override { return S_OK; }
  HRESULT MDCALL QueryStopped() override { return S_OK; }

 protected:
  const TMDModuleInfo& Info() const { return FInfo; }

 private:
  const TMDModuleInfo& FInfo;  // static record of the library
};

// Finds the first registered module whose name is `name` and asks it for `iid`. S_OK with one
// reference in *out; E_FAIL when no module has that name; E_NOINTERFACE when it has but does
// not answer `iid`; E_POINTER for nil arguments. A list that changes during the walk is walked
// again from the start (a bounded number of times).
inline HRESULT MDFindModule(IMDKernel* kernel, std::u16string_view name, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!kernel) return E_POINTER;
  auto walker = TComPtr<IMDEnumModules>::Query(kernel);
  if (!walker) return E_FAIL;
  int restarts = 0;
  for (;;) {
    TComPtr<IMDModule> module;
    const HRESULT hr = walker->Next(module.Put());
    if (hr == E_MODULES_CHANGED) {
      if (++restarts > 100) return E_FAIL;
      walker->Reset();
      continue;
    }
    if (hr != S_OK || !module) return E_FAIL;
    TMDModuleInfo info{};
    if (MD_FAILED(module->GetModuleInfo(&info)) || !info.Name || name != info.Name) continue;
    return module->QueryInterface(iid, out) == S_OK && *out ? S_OK : (*out = nullptr, E_NOINTERFACE);
  }
}

// The same, typed: nil when not found or not answering I.
template <class I>
TComPtr<I> MDFindModule(IMDKernel* kernel, std::u16string_view name) {
  void* out = nullptr;
  if (MDFindModule(kernel, name, MDIID<I>::value, &out) != S_OK) return {};
  return TComPtr<I>::Adopt(static_cast<I*>(out));
}

// One item of a command-line batch (IMDCommandLine::GetItem asked for its length, then copied);
// "" when there is no such item. Any thread.
inline std::u16string MDCommandLineItem(IMDCommandLine* line, int32_t batch, int32_t index) {
  int32_t length = 0;
  if (!line || MD_FAILED(line->GetItem(batch, index, nullptr, 0, &length)) || length <= 0)
    return {};
  std::u16string item(static_cast<size_t>(length) + 1, u'\0');
  if (line->GetItem(batch, index, item.data(), length + 1, &length) != S_OK) return {};
  item.resize(static_cast<size_t>(length));
  return item;
}

// Answers an export's count and records from a static list: E_POINTER for a nil out-argument,
// E_FAIL for an index outside the list.
template <class Info, size_t N>
HRESULT MDListCount(const Info (&)[N], int32_t* count) {
  if (!count) return E_POINTER;
  *count = static_cast<int32_t>(N);
  return S_OK;
}
template <class Info, size_t N>
HRESULT MDListItem(const Info (&list)[N], int32_t index, Info* info) {
  if (!info || index < 0 || static_cast<size_t>(index) >= N) return E_FAIL;
  *info = list[index];
  return S_OK;
}

// The module pair of exports (DLLGetModuleCount, DLLGetModuleInfo) from the library's records.
#define MD_EXPORT_MODULES(...)                                                         \
  static const TMDModuleInfo MDExportedModules_[] = {__VA_ARGS__};                     \
  MD_EXPORT HRESULT MDCALL DLLGetModuleCount(int32_t* count) {                         \
    return MDListCount(MDExportedModules_, count);                                     \
  }                                                                                    \
  MD_EXPORT HRESULT MDCALL DLLGetModuleInfo(int32_t index, TMDModuleInfo* info) {      \
    return MDListItem(MDExportedModules_, index, info);                                \
  }

// The page pair of exports (DLLGetPropertyCount, DLLGetPropertyPage).
#define MD_EXPORT_PAGES(...)                                                           \
  static const TMDPageInfo MDExportedPages_[] = {__VA_ARGS__};                         \
  MD_EXPORT HRESULT MDCALL DLLGetPropertyCount(int32_t* count) {                       \
    return MDListCount(MDExportedPages_, count);                                       \
  }                                                                                    \
  MD_EXPORT HRESULT MDCALL DLLGetPropertyPage(int32_t index, TMDPageInfo* info) {      \
    return MDListItem(MDExportedPages_, index, info);                                  \
  }
