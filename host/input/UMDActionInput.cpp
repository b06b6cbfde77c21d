/*
 * Loads input modules and routes their reports to actions. LoadInputs scans the Modules folder for
 * input libraries, keeps their descriptions, and creates the keyboard module and then one module
 * per description. Each module gets a TMDInputConfig table for its source, read from settings
 * before the module exists. ReportInput turns a bound input name into an MDM_ACTION post, or
 * completes an assignment begun by BeginAssign. HandleInput passes key-downs to every module. The
 * entry list changes only under FDeliveryLock and then FLock, and factories and Shutdown run with
 * neither lock held.
 */
#include "input/UMDActionInput.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "core/UMDPaths.h"
#include "settings/UMDSettings.h"
#include "input/input_keyb.h"

namespace {

// Builds the decimal settings key by prepending the lowest digit each pass, so 305 gives "5",
// "05", "305". The do-while makes 0 give "0" rather than an empty key.
std::u16string CodeText(uint16_t code) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(u'0' + code % 10));
    code /= 10;
  } while (code != 0);
  return text;
}

// Turns a null pointer into an empty view. A null input then behaves as "", which FindAction never
// matches.
std::u16string_view View(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TMDInputConfig
// ---------------------------------------------------------------------------------------------

TMDInputConfig::TMDInputConfig(IMDKernel* kernel, std::u16string source)
    : FSettings(TComPtr<IMDSettings>::Query(kernel)),
      FActions(TComPtr<IMDActionList>::Query(kernel)),
      FKernel(kernel),
      FSource(std::move(source)),
      FSection(u"Input." + FSource) {
  // The rows are loaded here, so the table is complete before AddModule publishes its entry.
  LoadBindings();
}

// Makes one row per action, in action-list order, keyed by the low 16 bits of the action's code.
// For example, code 0x12345 becomes 0x2345, which is stored under key "9029".
void TMDInputConfig::LoadBindings() {
  FRows.clear();
  // Without the settings store or the action list the table stays empty, so GetInput returns
  // nullptr and SetInput changes nothing.
  if (!FSettings || !FActions) return;
  const int32_t count = FActions->GetActionCount();
  if (count <= 0) return;
  FRows.resize(count);
  for (int32_t i = 0; i < count; ++i) {
    TMDActionItem item{};
    FActions->GetAction(static_cast<uint32_t>(i), &item);
    TMDInputItem& row = FRows[i];
    row.Code = static_cast<uint16_t>(item.Code & 0xFFFF);
    const std::u16string key = CodeText(row.Code);
    const char16_t* value = nullptr;
    FSettings->ReadString(FSection.c_str(), key.c_str(), u"", &value);
    // An absent key falls back to the "" default, and a null result is also taken as "", so the
    // row is unbound.
    row.InputName = value ? value : u"";
  }
}

void TMDInputConfig::SaveBindings() {
  if (!FSettings) return;
  // Rows whose codes agree in the low 16 bits share one key. Look-ups and changes reach the
  // first of them, so its value is the one stored; a later row must not write back a stale one.
  std::vector<bool> written(0x10000, false);
  // The written vector has 0x10000 entries, one for every possible 16-bit code.
  std::vector<TINIWriter::TWrite> writes;
  for (const TMDInputItem& row : FRows) {
    if (written[row.Code]) continue;
    written[row.Code] = true;
    writes.push_back({FSection, CodeText(row.Code), row.InputName});
  }
  // One rewrite; should the store refuse any of them (a name it cannot hold), each key alone,
  // so that the others are kept.
  if (!MDWriteSettings(FSettings.Get(), writes))
    for (const TINIWriter::TWrite& w : writes)
      FSettings->WriteString(w.Section.c_str(), w.Key.c_str(), w.Value.c_str());
  // Cleared after either write path, so ReleaseSaves skips this table until SetInput changes a row
  // again.
  FUnsaved = false;
}

bool TMDInputConfig::FindAction(std::u16string_view input, uint16_t* code) const {
  // Unbound rows hold "", so this guard keeps an empty report from matching every unbound action.
  if (input.empty()) return false;
  for (const TMDInputItem& row : FRows)
    if (row.InputName == input) {
      if (code) *code = row.Code;
      return true;
    }
  return false;
}

// Returns a pointer into FRows that stays valid only until the rows change. GetBinding copies the
// text while still holding FLock.
const std::u16string* TMDInputConfig::GetInput(uint16_t code) const {
  for (const TMDInputItem& row : FRows)
    if (row.Code == code) return &row.InputName;
  return nullptr;
}

// Only the first row with the code changes, which is the row SaveBindings writes for that key.
void TMDInputConfig::SetInput(uint16_t code, std::u16string_view input, bool save) {
  for (TMDInputItem& row : FRows)
    if (row.Code == code) {
      row.InputName = input;
      FUnsaved = true;
      if (save) SaveBindings();
      return;
    }
}

// ---------------------------------------------------------------------------------------------
// TMDInputLibrary
// ---------------------------------------------------------------------------------------------

TMDInputLibrary::TMDInputLibrary(std::string file, void* application, MDHANDLE instance)
    : FPath(MDToUtf16(file)), FApplication(application), FInstance(instance) {}

// The object is returned even when loading fails. A null handle leaves hr at E_FAIL, and
// BindExports is then never called.
std::unique_ptr<TMDInputLibrary> TMDInputLibrary::Create(const std::string& path,
                                                         HRESULT* result, void* application,
                                                         MDHANDLE instance) {
  std::unique_ptr<TMDInputLibrary> lib(new TMDInputLibrary(path, application, instance));
  HRESULT hr = E_FAIL;
  lib->FHandle = MDDynLib::Load(path);
  if (lib->FHandle) hr = lib->BindExports();
  if (result) *result = hr;
  return lib;
}

TMDInputLibrary::~TMDInputLibrary() {
  // The descriptions are dropped before the library is freed, because their CreateInput entries
  // are addresses the library supplied.
  FDescriptions.clear();
  MDDynLib::Free(FHandle);
}

// Calls the optional ApplicationInit first, then looks up the two required exports. If either is
// missing, no descriptions are kept.
HRESULT TMDInputLibrary::BindExports() {
  try {
    if (auto init = reinterpret_cast<TMDApplicationInitFunc>(
            MDDynLib::Symbol(FHandle, "ApplicationInit")))
      init(FApplication, FInstance);
    auto getCount =
        reinterpret_cast<TMDGetCountFunc>(MDDynLib::Symbol(FHandle, "DLLGetInputCount"));
    auto getInfo =
        reinterpret_cast<TMDGetInputInfoFunc>(MDDynLib::Symbol(FHandle, "DLLGetInputInfo"));
    if (!getCount || !getInfo) return E_FAIL;
    int32_t count = 0;
    // If the library never writes count, it stays 0 and no records are asked for.
    getCount(&count);
    // A count below 1 describes nothing, and the library is not asked for any record.
    std::vector<TMDInputInfo> descriptions(count > 0 ? count : 0);
    for (int32_t i = 0; i < count; ++i) getInfo(i, &descriptions[i]);
    FDescriptions = std::move(descriptions);
    return S_OK;
  } catch (...) {
    FDescriptions.clear();
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------------
// TMDActionInput: loading and unloading (main thread)
// ---------------------------------------------------------------------------------------------

TMDActionInput::TMDActionInput(IMDKernel* kernel) : FKernel(kernel) {}

TMDActionInput::~TMDActionInput() {
  UnloadInputs();
  FKernel = nullptr;
}

HRESULT TMDActionInput::LoadInputs() {
  if (FLoaded) return S_FALSE;
  // Set before any work, so a second call returns S_FALSE even when the first one found nothing.
  FLoaded = true;
  // Folder and file names are passed on as bytes: none needs to be UTF-8 (the module loader
  // has logged the ones that are not).
  const std::string base = MDApplicationFolder(FKernel.Get());
  // Without an application folder no libraries are scanned, and only the keyboard module is
  // created.
  if (!base.empty()) {
    const std::string folder = MDJoinPath(base, "Modules");
    FModulesFolder = MDToUtf16(folder);
    for (const std::string& path : MDDynLib::ScanFolder(folder, ".so")) AddInputLibrary(path);
  }
  // The keyboard module is added before the library modules, so its entry comes first whenever its
  // factory succeeds.
  AddKeyboardModule();
  // Copies: a module's factory may not change the list, but nothing here relies on that.
  const std::vector<TMDInputInfo> descriptions = FDescriptions;
  for (const TMDInputInfo& info : descriptions)
    if (info.CreateInput) AddModule(info.CreateInput, info.Name);
  return S_OK;
}

HRESULT TMDActionInput::AddInputLibrary(const std::u16string& path) {
  return AddInputLibrary(MDToUtf8(path));
}

HRESULT TMDActionInput::AddInputLibrary(const std::string& path) {
  // A missing file returns S_FALSE rather than a failure.
  if (!FileExists(path)) return S_FALSE;
  return MDGuard(
      [&]() -> HRESULT {
        void* application = nullptr;
        MDHANDLE instance = 0;
        if (FKernel) {
          // These two values are handed to the library's ApplicationInit.
          FKernel->GetApplication(&application);
          FKernel->GetInstance(&instance);
        }
        HRESULT result = E_FAIL;
        auto lib = TMDInputLibrary::Create(path, &result, application, instance);
        // A library that describes no input has nothing to offer: it goes at once.
        if (MD_FAILED(result) || lib->Count() == 0) return E_FAIL;
        // Both vectors are reserved first, so the push_backs below need no reallocation and the
        // two lists change together.
        FDescriptions.reserve(FDescriptions.size() + lib->Count());
        FLibraries.reserve(FLibraries.size() + 1);
        for (int32_t i = 0; i < lib->Count(); ++i) FDescriptions.push_back(lib->Description(i));
        FLibraries.push_back(std::move(lib));
        return S_OK;
      },
      E_FAIL);
}

HRESULT TMDActionInput::AddKeyboardModule() {
  return AddModule(&CreateKeyboardInput, KeyboardInputInfo.Name);
}

HRESULT TMDActionInput::AddModule(TMDCreateFunc create, const char16_t* source) {
  return MDGuard(
      [&]() -> HRESULT {
        // The settings are read before anything is locked.
        auto table = std::make_unique<TMDInputConfig>(FKernel.Get(), std::u16string(View(source)));
        // The slot is remembered because the locks are released while the factory runs.
        size_t slot = 0;
        {
          std::lock_guard<TLock> delivery(FDeliveryLock);
          std::lock_guard<TLock> guard(FLock);
          FEntries.push_back(TEntry{nullptr, std::move(table)});
          slot = FEntries.size() - 1;
        }
        TComPtr<IMDInputModule> module;
        HRESULT hr = E_FAIL;
        try {
          // The factory runs without a lock, so a module that reports from its own thread
          // meanwhile can take FLock.
          hr = create(Identity(), &IID_IMDInputModule, module.PutVoid());
        } catch (...) {
          hr = E_FAIL;
        }
        std::lock_guard<TLock> delivery(FDeliveryLock);
        std::lock_guard<TLock> guard(FLock);
        // On failure, or when the factory returns no module, the entry and its table are removed
        // again.
        if (MD_FAILED(hr) || !module) {
          // Only LoadInputs adds entries, so the slot is still the last one.
          FEntries.erase(FEntries.begin() + slot);
          return MD_FAILED(hr) ? hr : E_FAIL;
        }
        // The module is stored under both locks, so HandleInput sees each entry either without a
        // module or with a fully created one.
        FEntries[slot].Module = std::move(module);
        return S_OK;
      },
      E_FAIL);
}

HRESULT TMDActionInput::UnloadInputs() {
  std::vector<TEntry> entries;
  {
    std::lock_guard<TLock> delivery(FDeliveryLock);
    std::lock_guard<TLock> guard(FLock);
    // Swapping empties FEntries under both locks, so later reports and key-downs find no entries.
    // Any pending assignment is dropped with them.
    entries.swap(FEntries);
    FPendingSource.clear();
    FPendingCode = 0;
  }
  // No lock is held: a module's Shutdown may wait for a thread of its own that is reporting.
  for (TEntry& entry : entries) {
    if (entry.Module) {
      try {
        // An exception from Shutdown is swallowed, so the remaining modules are still shut down.
        entry.Module->Shutdown();
      } catch (...) {
      }
      entry.Module = nullptr;
    }
    entry.Table.reset();
  }
  // Every entry is released before any library is freed, because each module came from a factory
  // its library supplied.
  entries.clear();
  FDescriptions.clear();
  for (auto& lib : FLibraries) lib.reset();  // in load order
  FLibraries.clear();
  return S_OK;
}

std::vector<std::u16string> TMDActionInput::SourceNames() {
  std::lock_guard<TLock> guard(FLock);
  std::vector<std::u16string> names;
  for (const TEntry& entry : FEntries)
    if (entry.Table && std::find(names.begin(), names.end(), entry.Table->Source()) == names.end())
      names.push_back(entry.Table->Source());
  return names;
}

int32_t TMDActionInput::ModuleCount() {
  std::lock_guard<TLock> guard(FLock);
  int32_t count = 0;
  for (const TEntry& entry : FEntries)
    if (entry.Module) ++count;
  return count;
}

// ---------------------------------------------------------------------------------------------
// TMDActionInput: the interfaces (any thread)
// ---------------------------------------------------------------------------------------------

HRESULT MDCALL TMDActionInput::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    if (iid == IID_IMDInputSink) return MDHandOut<IMDInputSink>(this, obj);
    if (iid == IID_IMDActionInput) return MDHandOut<IMDActionInput>(this, obj);
    return TBaseObject::QueryInterface(iid, obj);
  });
}

TMDInputConfig* TMDActionInput::FindTable_locked(std::u16string_view source) const {
  for (const TEntry& entry : FEntries)
    if (entry.Table && entry.Table->Source() == source) return entry.Table.get();
  return nullptr;
}

void TMDActionInput::Post(uint32_t msg, int32_t param1) {
  // Without a kernel the message is dropped.
  if (!FKernel) return;
  TMDMessage m{};
  m.Msg = msg;
  m.Param1 = param1;
  FKernel->HandleMessage(&m);
}

HRESULT MDCALL TMDActionInput::ReportInput(const char16_t* source, const char16_t* input) {
  return MDGuard(
      [&]() -> HRESULT {
        const std::u16string_view from = View(source);
        const std::u16string_view name = View(input);
        std::lock_guard<TLock> guard(FLock);
        if (!FPendingSource.empty()) {
          // While an assignment is pending, input from any other source is ignored and the
          // assignment stays open.
          if (from != FPendingSource) return S_OK;  // stays pending
          // SetInput's default saves at once. An empty name unbinds the pending code.
          if (TMDInputConfig* table = FindTable_locked(from)) table->SetInput(FPendingCode, name);
          FPendingSource.clear();
          FPendingCode = 0;
          // The message is posted even when no table matched the source.
          Post(MDM_INPUT_ASSIGNED, 0);
          return S_OK;
        }
        for (const TEntry& entry : FEntries) {
          if (!entry.Table || entry.Table->Source() != from) continue;
          uint16_t code = 0;
          // The first table of the source that knows the name wins, and the break makes one report
          // post at most one action.
          if (entry.Table->FindAction(name, &code)) {
            Post(MDM_ACTION, static_cast<int32_t>(code));
            break;
          }
        }
        return S_OK;
      },
      S_OK);
}

HRESULT MDCALL TMDActionInput::GetBinding(const char16_t* source, int32_t code,
                                          const char16_t** input) {
  return MDGuard([&]() -> HRESULT {
    if (!input) return E_POINTER;
    *input = u"";
    std::lock_guard<TLock> guard(FLock);
    const TMDInputConfig* table = FindTable_locked(View(source));
    if (!table) return E_FAIL;
    // Only the low 16 bits are used: for example, 0x10005 looks up code 5.
    const std::u16string* bound = table->GetInput(static_cast<uint16_t>(code & 0xFFFF));
    if (!bound || bound->empty()) return S_FALSE;
    // Each calling thread gets its own map entry on its first call, and the entry is never erased.
    std::u16string& slot = FResults[std::this_thread::get_id()];
    slot = *bound;
    *input = slot.c_str();
    return S_OK;
  });
}

HRESULT MDCALL TMDActionInput::SetBinding(const char16_t* source, int32_t code,
                                          const char16_t* input) {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FLock);
    TMDInputConfig* table = FindTable_locked(View(source));
    if (!table) return E_FAIL;
    // Saves at once unless saves are held; otherwise the table is only marked unsaved.
    table->SetInput(static_cast<uint16_t>(code & 0xFFFF), View(input), FSavesHeld == 0);
    return S_OK;
  });
}

void TMDActionInput::HoldSaves() {
  std::lock_guard<TLock> guard(FLock);
  ++FSavesHeld;
}

void TMDActionInput::ReleaseSaves() {
  std::lock_guard<TLock> guard(FLock);
  // An unmatched release is ignored. After Hold, Hold and Release the count is 1 and nothing is
  // saved; the next Release brings it to 0 and saves.
  if (FSavesHeld == 0 || --FSavesHeld > 0) return;
  for (const TEntry& entry : FEntries)
    if (entry.Table && entry.Table->Unsaved()) entry.Table->SaveBindings();
}

HRESULT MDCALL TMDActionInput::BeginAssign(const char16_t* source, int32_t code) {
  return MDGuard([&]() -> HRESULT {
    std::lock_guard<TLock> guard(FLock);
    // A null or empty source leaves FPendingSource empty, which means no assignment is pending.
    FPendingSource = View(source);
    FPendingCode = static_cast<uint16_t>(code & 0xFFFF);
    return S_OK;
  });
}

HRESULT MDCALL TMDActionInput::HandleInput(uint32_t keyCode, int32_t keyData) {
  return MDGuard(
      [&]() -> HRESULT {
        // Only FDeliveryLock is taken; it is enough to read FEntries, and modules are called
        // without FLock held.
        std::lock_guard<TLock> delivery(FDeliveryLock);
        for (const TEntry& entry : FEntries) {
          if (!entry.Module) continue;
          auto sink = TComPtr<IMDInputSink>::Query(entry.Module.Get());
          if (!sink) continue;
          try {
            // Exceptions from one module are swallowed, so the others still get the key.
            sink->HandleInput(keyCode, keyData);
          } catch (...) {
          }
        }
        return S_OK;
      },
      S_OK);
}
