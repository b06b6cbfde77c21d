/*
 * Loads plug-in libraries from the Modules folder and copies their module and page records into
 * per-library lists and into loader-wide pools. It builds module sets over the module pool,
 * creates property pages and makes the modules of one set. Pool indices run across the libraries
 * in load order, so LibraryOfModule and LibraryOfPage find a record's library by subtracting
 * per-library counts. Init fills the pools and sets that ActivateModuleSet reads. UnloadAll
 * removes the control panel's pages before the library objects, whose destructors finalize the
 * records and unload the code.
 */
#include "modules/UMDModuleLoader.h"

#include <cstdio>

#include "core/UMDPaths.h"
#include "modules/UMDModuleSetStore.h"

// ---------------------------------------------------------------------------------------------
// TBaseLibrary
// ---------------------------------------------------------------------------------------------

TBaseLibrary::TBaseLibrary(std::string file, void* application, MDHANDLE instance)
    : FPath(MDToUtf16(file)), FFile(std::move(file)), FApplication(application),
      FInstance(instance) {}

std::unique_ptr<TBaseLibrary> TBaseLibrary::Create(const std::u16string& path, HRESULT* result,
                                                   IMDKernel* kernel) {
  return Create(MDToUtf8(path), result, kernel);
}

std::unique_ptr<TBaseLibrary> TBaseLibrary::Create(const std::string& path, HRESULT* result,
                                                   IMDKernel* kernel) {
  void* application = nullptr;
  MDHANDLE instance = 0;
  if (kernel) {
    kernel->GetApplication(&application);
    kernel->GetInstance(&instance);
  }
  // The object exists before loading, so a failed load still returns one for the caller to
  // destroy. With FHandle nil, its destructor walks empty lists and unloads nothing.
  std::unique_ptr<TBaseLibrary> lib(new TBaseLibrary(path, application, instance));
  HRESULT hr = E_FAIL;
  if (FileExists(path)) {
    lib->FHandle = MDDynLib::Load(path);
    if (lib->FHandle) {
      // Registered before Bind, so ApplicationInit and the info exports are already covered.
      MDCrash::NoteLibrary(lib->FHandle);  // a crash in its code names it from now on
      hr = lib->Bind();
    }
  }
  if (result) *result = hr;
  return lib;
}

HRESULT TBaseLibrary::Bind() {
  try {
    // ApplicationInit runs before the pairs are checked. A library that then fails to bind has
    // still been initialized, and its destructor later calls ApplicationUninit.
    if (auto init = reinterpret_cast<TMDApplicationInitFunc>(
            MDDynLib::Symbol(FHandle, "ApplicationInit")))
      init(FApplication, FInstance);

    auto moduleCount =
        reinterpret_cast<TMDGetCountFunc>(MDDynLib::Symbol(FHandle, "DLLGetModuleCount"));
    auto moduleInfo =
        reinterpret_cast<TMDGetModuleInfoFunc>(MDDynLib::Symbol(FHandle, "DLLGetModuleInfo"));
    auto pageCount =
        reinterpret_cast<TMDGetCountFunc>(MDDynLib::Symbol(FHandle, "DLLGetPropertyCount"));
    auto pageInfo =
        reinterpret_cast<TMDGetPageInfoFunc>(MDDynLib::Symbol(FHandle, "DLLGetPropertyPage"));
    const bool modulePair = moduleCount && moduleInfo;
    const bool pagePair = pageCount && pageInfo;
    // A library exporting both count functions but neither info function fails. One exporting only
    // the module pair binds with no pages.
    if (!modulePair && !pagePair) return E_FAIL;

    if (modulePair) {
      int32_t count = 0;
      // count stays 0 when the export writes nothing, and any count below 1 skips the loop.
      moduleCount(&count);
      // Each record is read into a zero-filled buffer of our own and kept once it came back,
      // so a library that raises half-way leaves the records obtained so far.
      for (int32_t i = 0; i < count; ++i) {
        TMDModuleInfo record{};
        moduleInfo(i, &record);
        FModules.push_back(record);
      }
    }
    if (pagePair) {
      int32_t count = 0;
      pageCount(&count);
      for (int32_t i = 0; i < count; ++i) {
        TMDPageInfo record{};
        pageInfo(i, &record);
        FPages.push_back(record);
      }
    }
    return S_OK;
  } catch (...) {
    // Records pushed before the throw stay in FModules and FPages, so their Finalize runs when the
    // caller destroys the object.
    return E_FAIL;
  }
}

// The order is module Finalize, page Finalize, ApplicationUninit, then ForgetLibrary and Free.
// Crash attribution is dropped only after the library's last code has run. After Abandon both
// lists are empty, so nothing here runs.
TBaseLibrary::~TBaseLibrary() {
  // A library's clean-up must not stop the host's: failures are swallowed one by one.
  for (const TMDModuleInfo& record : FModules) {
    if (!record.Finalize) continue;
    try {
      record.Finalize();
    } catch (...) {
    }
  }
  for (const TMDPageInfo& record : FPages) {
    if (!record.Finalize) continue;
    try {
      record.Finalize();
    } catch (...) {
    }
  }
  // Abandon clears FHandle, so an abandoned library skips this block and stays mapped and noted
  // for crashes.
  if (FHandle) {
    if (auto uninit = reinterpret_cast<TMDApplicationUninitFunc>(
            MDDynLib::Symbol(FHandle, "ApplicationUninit"))) {
      try {
        uninit();
      } catch (...) {
      }
    }
    MDCrash::ForgetLibrary(FHandle);
    MDDynLib::Free(FHandle);
  }
}

void TBaseLibrary::GetModuleInfoAt(int32_t index, TMDModuleInfo* info) const {
  // A null info or an index out of range leaves *info untouched, so callers that pass a
  // zero-filled record see zeros.
  if (info && index >= 0 && index < ModuleCount()) *info = FModules[index];
}

void TBaseLibrary::GetPageInfoAt(int32_t index, TMDPageInfo* info) const {
  if (info && index >= 0 && index < PageCount()) *info = FPages[index];
}

void TBaseLibrary::Abandon() {
  // Stays loaded for good and is never called again.
  FHandle = nullptr;
  // Clearing the records as well means the destructor calls no Finalize of a library it can no
  // longer reach.
  FModules.clear();
  FPages.clear();
}

// ---------------------------------------------------------------------------------------------
// TMDModuleLoader
// ---------------------------------------------------------------------------------------------

TMDModuleLoader::TMDModuleLoader(IMDKernel* kernel)
    : FKernel(kernel), FActions(TComPtr<IMDActionList>::Query(kernel)) {}

TMDModuleLoader::~TMDModuleLoader() {
  // Runs while FControlPanel is still held, because UnloadAll removes the pages through it.
  UnloadAll();
  FActions = nullptr;
  FControlPanel = nullptr;
  FKernel = nullptr;
}

HRESULT TMDModuleLoader::Init() {
  // Libraries come before sets, because sets are filled from the pool. Pages come last, because
  // which pages lie outside the active set depends on FActiveSet.
  FControlPanel = TComPtr<IMDControlPanel>::Query(FKernel.Get());
  LoadLibraries();
  BuildModuleSets();
  if (FControlPanel) AddPropertyPages();
  return S_OK;
}

void TMDModuleLoader::BuildModuleSets() {
  auto first = std::make_unique<TMDModuleSet>(this);
  // Set 0 always sits first in FModuleSets, so the index of stored list entry i is i + 1.
  first->Index = 0;
  first->Fill();
  FModuleSets.push_back(std::move(first));
  FActiveSet = 0;

  auto settings = TComPtr<IMDSettings>::Query(FKernel.Get());
  TMDModuleSetList list = MDReadModuleSets(settings.Get());
  // The default set is made only when the settings hold no sets. If writing fails it stays in the
  // list, so it still runs this time. A record with no Name is stored as an empty name.
  if (FFirstStart && !list.Stored) {
    // Everything that was dropped into the folder runs, in load order.
    TMDStoredModuleSet all{kDefaultSetName, {}};
    for (const TMDModuleInfo& record : FModulePool)
      all.Modules.push_back(record.Name ? record.Name : u"");
    list.Sets.push_back(std::move(all));
    list.Active = kDefaultSetName;
    list.Stored = true;
    if (!MDWriteModuleSets(settings.Get(), list, 0))
      Log("the module set \"Default\" could not be stored in the settings; it runs this time");
  }
  for (size_t i = 0; i < list.Sets.size(); ++i) {
    auto set = std::make_unique<TMDModuleSet>(this);
    set->Index = static_cast<int32_t>(i) + 1;
    set->Name = list.Sets[i].Name;
    set->FillByNames(list.Sets[i].Modules);
    FModuleSets.push_back(std::move(set));
  }
  if (!list.Active.empty()) {
    const int32_t active = list.Find(list.Active);
    // With stored sets "A", "B", "C" and "C" active, Find gives 2 and FActiveSet becomes 3. An
    // empty Active or an unknown name leaves set 0.
    if (active >= 0)
      FActiveSet = active + 1;
    else
      Log("the active module set \"" + MDToUtf8(list.Active) +
          "\" is not stored; the first two modules run");
  }
}

void TMDModuleLoader::Log(const std::string& line) const {
  // A set callback replaces stderr completely; the fixed prefix is added only on stderr.
  if (FLog) {
    FLog(line);
    return;
  }
  std::fprintf(stderr, "Midavo: %s\n", line.c_str());
}

// With libraries holding 2, 0 and 3 modules, index 3 becomes 1 after the first and stays 1 after
// the second, so it falls in the third library at local index 1. Index 5 gives -1. This holds only
// because the pools grow in library order and AddLibrary rolls back partial additions.
int32_t TMDModuleLoader::LibraryOfModule(int32_t index) const {
  if (index < 0) return -1;
  for (int32_t lib = 0; lib < LibraryCount(); ++lib) {
    if (index < FLibraries[lib]->ModuleCount()) return lib;
    index -= FLibraries[lib]->ModuleCount();
  }
  return -1;
}

int32_t TMDModuleLoader::LibraryOfPage(int32_t index) const {
  if (index < 0) return -1;
  for (int32_t lib = 0; lib < LibraryCount(); ++lib) {
    if (index < FLibraries[lib]->PageCount()) return lib;
    index -= FLibraries[lib]->PageCount();
  }
  return -1;
}

bool TMDModuleLoader::IsModuleRunning(int32_t index) const {
  // FRunning is sized only at activation, so before it every index is reported as not running.
  return index >= 0 && static_cast<size_t>(index) < FRunning.size() && FRunning[index];
}

std::string TMDModuleLoader::DescribeModule(int32_t index) const {
  TMDModuleInfo record{};
  GetModuleInfoAt(index, &record);
  std::string text = "\"" + MDToUtf8(record.Name) + "\"";
  const int32_t lib = LibraryOfModule(index);
  if (lib >= 0) {
    const std::u16string& path = FLibraries[lib]->Path();
    // Without a '/', find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is shown.
    text += " (" + MDToUtf8(path.substr(path.find_last_of(u'/') + 1)) + ")";
  }
  return text;
}

std::string TMDModuleLoader::DescribeSet(const TMDModuleSet& set) const {
  if (set.Index == 0) return "set 0 (the first two modules; no module set is active)";
  return "\"" + MDToUtf8(set.Name) + "\"";
}

void TMDModuleLoader::LoadLibraries() {
  // Folder and file names are passed on as bytes: none needs to be UTF-8.
  const std::string base = MDApplicationFolder(FKernel.Get());
  // With no application folder, FFolder stays empty. That makes CrashedLibrary, DisabledLibraries,
  // DisableLibrary and EnableLibrary refuse or return nothing.
  if (base.empty()) return;
  const std::string folder = MDJoinPath(base, "Modules");
  FModulesFolder = MDToUtf16(folder);
  FFolder = folder;
  for (const std::string& path : MDDynLib::ScanFolder(folder, ".so")) {
    MDLogUnrepresentable("the plug-in file", path);
    // The result is ignored: a library that fails, or one beyond kMaxLibraries, is simply absent.
    // Pool order follows the scan's byte order of file names.
    AddLibrary(path);
  }
}

HRESULT TMDModuleLoader::AddLibrary(const std::u16string& path) {
  return AddLibrary(MDToUtf8(path));
}

HRESULT TMDModuleLoader::AddLibrary(const std::string& path) {
  // With 20 libraries already held, a 21st is refused before anything is loaded.
  if (LibraryCount() >= kMaxLibraries) return E_OUTOFMEMORY;
  // These sizes are the rollback point that the catch block restores.
  const size_t libraries = FLibraries.size();
  const size_t modules = FModulePool.size();
  const size_t pages = FPagePool.size();
  try {
    HRESULT result = E_FAIL;
    FLibraries.push_back(TBaseLibrary::Create(path, &result, FKernel.Get()));
    if (MD_FAILED(result)) {
      FLibraries.pop_back();  // lets the library clean up and unloads it
      return E_FAIL;
    }
    TBaseLibrary& lib = *FLibraries.back();
    for (int32_t i = 0; i < lib.ModuleCount(); ++i) {
      TMDModuleInfo record{};
      lib.GetModuleInfoAt(i, &record);
      FModulePool.push_back(record);
      // Actions are registered as each record enters the pool, before the library's page records
      // are read.
      if (record.RegisterActions) record.RegisterActions(FActions.Get());
    }
    for (int32_t i = 0; i < lib.PageCount(); ++i) {
      TMDPageInfo record{};
      lib.GetPageInfoAt(i, &record);
      FPagePool.push_back(record);
    }
    return S_OK;
  } catch (...) {
    // A library that raised while being added is dropped from the lists without calling it
    // again: it stays loaded, its records are gone.
    if (FLibraries.size() > libraries) {
      FLibraries.back()->Abandon();
      FLibraries.resize(libraries);
    }
    FModulePool.resize(modules);
    FPagePool.resize(pages);
    return E_UNEXPECTED;
  }
}

void TMDModuleLoader::AddPropertyPages() {
  IMDPropertyPage* modulesPage = nullptr;
  // The returned raw pointer outlives the local TComPtr only because AddPage took its own
  // reference. A factory that fails, gives nothing or raises yields nullptr, and only that page is
  // missing.
  auto create = [&](const TMDPageInfo& record, BOOL32 optional) -> IMDPropertyPage* {
    if (!record.CreatePage) return nullptr;
    try {
      TComPtr<IMDPropertyPage> page;
      const HRESULT hr =
          record.CreatePage(FKernel.Get(), &IID_IMDPropertyPage, page.PutVoid());
      if (MD_FAILED(hr) || !page) return nullptr;
      if (MD_FAILED(FControlPanel->AddPage(page.Get(), optional))) return nullptr;
      return page.Get();  // the control panel holds it now
    } catch (...) {
      return nullptr;
    }
  };
  for (size_t i = 0; i < FBuiltinPages.size(); ++i) {
    // Built-in pages are added as not optional and library pages as optional. With fewer than two
    // built-in pages, modulesPage stays null and no loader message is sent.
    IMDPropertyPage* page = create(FBuiltinPages[i], MD_FALSE);
    // The second built-in page is the Modules page, which is handed the loader.
    if (i == 1) modulesPage = page;
  }
  // Libraries with a module in the active set; their pages are the set's pages.
  std::vector<bool> related(FLibraries.size(), false);
  for (const auto& set : FModuleSets) {
    if (set->Index != FActiveSet) continue;
    for (int32_t i = 0; i < set->Count(); ++i) {
      // A negative PoolIndexAt makes LibraryOfModule return -1, which marks no library.
      const int32_t lib = LibraryOfModule(set->PoolIndexAt(i));
      if (lib >= 0) related[lib] = true;
    }
    break;
  }
  FPagesOutside.clear();
  for (int32_t i = 0; i < PagePoolCount(); ++i) {
    IMDPropertyPage* page = create(FPagePool[i], MD_TRUE);
    const int32_t lib = LibraryOfPage(i);
    // Pages are still added to the control panel whatever their library; the list only records
    // which page objects belong to libraries with no module in the active set.
    if (page && lib >= 0 && !related[lib]) FPagesOutside.push_back(page);
  }
  if (modulesPage) {
    TMDMessage msg{};
    msg.Msg = MDM_SET_LOADER;
    msg.Param4 = reinterpret_cast<uintptr_t>(this);
    // Sent after every page exists and FPagesOutside is filled, so the Modules page can read the
    // finished state through Param4.
    modulesPage->HandleMessage(&msg);
  }
}

HRESULT TMDModuleLoader::ActivateModuleSet(int32_t index) {
  // An empty pool fails even for set 0. Sets are matched by their Index field, not by position.
  if (index < 0 || index >= ModuleSetCount() || FModulePool.empty()) return E_FAIL;
  const TMDModuleSet* set = nullptr;
  for (const auto& candidate : FModuleSets)
    if (candidate->Index == index) {
      set = candidate.get();
      break;
    }
  if (!set) return E_FAIL;
  FRunningSet = index;
  FRunning.resize(FModulePool.size(), false);
  for (const std::u16string& name : set->MissingNames())
    Log("module set " + DescribeSet(*set) + " names \"" + MDToUtf8(name) +
        "\", which no library in the Modules folder describes: skipped");
  // A library that crashed the last start-up makes no module this time.
  const std::string crashed =
      FLastCrash && FLastCrash->Phase == "start-up" ? CrashedLibrary() : std::string();
  for (int32_t i = 0; i < set->Count(); ++i) {
    TMDModuleInfo record{};
    set->GetModuleInfoAt(i, &record);
    if (!record.CreateModule) continue;
    const int32_t pool = set->PoolIndexAt(i);
    const int32_t lib = LibraryOfModule(pool);
    // Every module of the crashed library is skipped, and the modules of other libraries are still
    // made.
    if (!crashed.empty() && lib >= 0 && FLibraries[lib]->File() == crashed) {
      FHeldBack = true;
      Log("module " + DescribeModule(pool) +
          " is not made this time: its library crashed the last start (" + FCrashReportPath +
          "); the Modules page can disable it");
      continue;
    }
    // Each factory call has its own try, so one failing module does not stop the rest.
    try {
      TComPtr<IMDModule> module;
      const HRESULT hr = record.CreateModule(FKernel.Get(), &IID_IMDModule, module.PutVoid());
      if (MD_FAILED(hr) || !module) {
        Log("module " + DescribeModule(pool) + " could not be made: skipped");
        continue;
      }
      // The state is set before registration, because the header says a module receives dispatched
      // messages from the moment it is registered.
      module->SetState(KS_READY);
      FKernel->RegisterModule(module.Get());
      if (pool >= 0) FRunning[pool] = true;
    } catch (...) {
      Log("module " + DescribeModule(pool) + " raised while it was made: skipped");
    }
  }
  std::string running, idle;
  for (int32_t i = 0; i < ModulePoolCount(); ++i) {
    // Each pool record goes to one list. With pool A, B, C and only A made, the line says A runs
    // and B and C do not.
    std::string& list = FRunning[i] ? running : idle;
    list += (list.empty() ? "" : ", ") + DescribeModule(i);
  }
  Log("module set " + DescribeSet(*set) + " runs: " + (running.empty() ? "nothing" : running));
  if (!idle.empty()) Log("not running (the active module set does not hold them): " + idle);
  return S_OK;
}

HRESULT TMDModuleLoader::SetState(int32_t state) {
  // Only stored here.
  FState = state;
  return S_OK;
}

HRESULT TMDModuleLoader::UnloadAll() {
  // No library page may outlive its library.
  if (FControlPanel) FControlPanel->RemoveAllPages();
  FModuleSets.clear();
  FRunning.clear();
  FPagesOutside.clear();
  // The pools hold copies that point into library memory, so they are cleared before the libraries
  // go.
  FModulePool.clear();
  FPagePool.clear();
  for (auto& lib : FLibraries) lib.reset();  // in load order
  FLibraries.clear();
  return S_OK;
}

void TMDModuleLoader::GetModuleInfoAt(int32_t index, TMDModuleInfo* info) const {
  // Same bounds rule as the per-library accessors: a null info or a bad index leaves *info
  // untouched.
  if (info && index >= 0 && index < ModulePoolCount()) *info = FModulePool[index];
}

void TMDModuleLoader::GetPageInfoAt(int32_t index, TMDPageInfo* info) const {
  if (info && index >= 0 && index < PagePoolCount()) *info = FPagePool[index];
}
