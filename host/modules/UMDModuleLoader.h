// UMDModuleLoader.h - plug-in libraries and the module loader.
//
// TBaseLibrary stands for one loaded plug-in library: it binds the library through its exports,
// keeps copies of its module and page records, and at the end lets the library clean up and
// unloads it. The record copies point into the library: they are valid only while it is loaded.
//
// Export protocol, in the order the host calls it:
//   ApplicationInit(application, instance)        once, right after loading, even if binding fails
//   DLLGetModuleCount(&n), DLLGetModuleInfo(i, &r) for i = 0 .. n-1    (a pair)
//   DLLGetPropertyCount(&n), DLLGetPropertyPage(i, &r) for i = 0 .. n-1 (a pair)
//   ... RegisterActions / CreatePage / CreateModule of the records ...
//   Finalize of every module record, then of every page record
//   ApplicationUninit()                            then the library is unloaded
// At least one complete pair is required. A count below 1 binds the library with no records of
// that kind.
//
// TMDModuleLoader turns the libraries of <current dir>/Modules into a module pool, a page pool,
// module sets and property pages, activates the active set once the kernel is ready, and at the
// end removes the pages and unloads the libraries in load order.
//
// Module sets: set 0 holds the first two records of the pool; sets 1, 2, ... are the sets the
// user keeps in the settings (UMDModuleSetStore.h), named by module names. The active set is the
// stored set the settings name as active; when they name none (no set stored yet, or the active
// one was deleted) it is set 0. On a first start (the shell says so) with no stored sets, the
// loader stores a set "Default" holding every record of the pool in load order, and makes it
// active. What activation skips or leaves out is logged.
//
// Crashes (UMDCrashReport.h): the shell hands the loader the last run's report. A library it names
// that crashed the last start-up gets no module made this time (logged), so that a library that
// crashes in its factory does not end every start before the user can act; the Modules page shows
// the cause and can disable the library: renamed in place to "<name>.so.disabled", which the
// folder scan skips, and enabled again the same way back. Both take effect at the next start.
// A module that did not stop (TMDKernel::AbandonedModules) keeps its library loaded: it is never
// finalized or unloaded (KeepLibrariesOf, before UnloadAll).
//
// Threads: everything here runs on the host's main thread; no lock is taken. Modules created
// here receive messages on the kernel's dispatch thread from the moment they are registered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UMDBase.h"
#include "core/UMDCrashReport.h"
#include "modules/UMDDynLib.h"
#include "modules/UMDModuleSet.h"

class TBaseLibrary {
 public:
  // Loads and binds `path`. Always returns the object; *result is S_OK when the library is
  // loaded and bound, E_FAIL otherwise (the caller frees the object). The kernel supplies the
  // application object and instance handle for ApplicationInit (nil gives zeros).
  static std::unique_ptr<TBaseLibrary> Create(const std::u16string& path, HRESULT* result,
                                              IMDKernel* kernel);
  // The same for a file named by its bytes, which need not be UTF-8.
  static std::unique_ptr<TBaseLibrary> Create(const std::string& file, HRESULT* result,
                                              IMDKernel* kernel);
  virtual ~TBaseLibrary();
  TBaseLibrary(const TBaseLibrary&) = delete;
  TBaseLibrary& operator=(const TBaseLibrary&) = delete;

  virtual HRESULT Bind();

  void GetModuleInfoAt(int32_t index, TMDModuleInfo* info) const;
  void GetPageInfoAt(int32_t index, TMDPageInfo* info) const;
  int32_t ModuleCount() const { return static_cast<int32_t>(FModules.size()); }
  int32_t PageCount() const { return static_cast<int32_t>(FPages.size()); }
  const std::u16string& Path() const { return FPath; }  // as text, for showing it
  const std::string& File() const { return FFile; }     // the file's name as bytes
  bool Loaded() const { return FHandle != nullptr; }
  // Forgets the library without calling it again or unloading it (for a library that raised
  // while the loader was adding it, or one whose code may still run).
  void Abandon();
  // Whether `address` lies in this library (while it is loaded).
  bool Contains(const void* address) const;

 protected:
  TBaseLibrary(std::string file, void* application, MDHANDLE instance);

 private:
  std::u16string FPath;
  std::string FFile;
  MDDynLib::THandle FHandle = nullptr;
  std::vector<TMDModuleInfo> FModules;
  std::vector<TMDPageInfo> FPages;
  void* FApplication;
  MDHANDLE FInstance;
};

class TMDModuleLoader final : public TBaseObject {
 public:
  static constexpr int32_t kMaxLibraries = 20;

  explicit TMDModuleLoader(IMDKernel* kernel);
  ~TMDModuleLoader() override;  // UnloadAll

  // The name of the set a first start stores.
  static constexpr char16_t kDefaultSetName[] = u"Default";

  // Binds every library of the Modules folder, builds set 0 and the stored sets (on a first
  // start the "Default" set) and, when the kernel has a control panel, creates the property
  // pages and adds them to it.
  HRESULT Init();
  // Creates the modules of set `index` in its order and registers them. Names the pool lacks and
  // factories that fail are skipped and logged, and so are the pool records the set leaves out.
  HRESULT ActivateModuleSet(int32_t index);
  // The index of the active set (0 when the settings name no stored set).
  int32_t ActiveModuleSet() const { return FActiveSet; }
  HRESULT SetState(int32_t state);
  HRESULT AddLibrary(const std::u16string& path);
  HRESULT AddLibrary(const std::string& file);  // named by its bytes
  HRESULT UnloadAll();

  // The host's own pages (General, Modules, Controls), created first by AddPropertyPages.
  // The shell sets them before Init.
  void SetBuiltinPages(std::vector<TMDPageInfo> pages) { FBuiltinPages = std::move(pages); }
  // Whether this is the first start in the folder (the shell decides before the kernel's Init
  // writes the settings). Before Init.
  void SetFirstStart(bool firstStart) { FFirstStart = firstStart; }
  // Where the loader's log lines go (one line each, no line break); stderr when none is set.
  void SetLog(std::function<void(const std::string&)> log) { FLog = std::move(log); }

  // The last run's crash report and its path (before Init); LastCrash is empty after a clean run.
  void SetLastCrash(std::optional<TMDCrashReport> report, std::string path) {
    FLastCrash = std::move(report);
    FCrashReportPath = std::move(path);
  }
  const std::optional<TMDCrashReport>& LastCrash() const { return FLastCrash; }
  const std::string& CrashReportPath() const { return FCrashReportPath; }
  // The path of the library the last crash names when it is a file of the Modules folder, else
  // empty (no crash, no plug-in named, or one from elsewhere).
  std::string CrashedLibrary() const;
  // Whether the library the last crash names is left without modules this time.
  bool CrashedLibraryHeldBack() const { return FHeldBack; }

  // Disabled libraries: the names of the files "<name>.so.disabled" in the Modules folder.
  static constexpr char kDisabledSuffix[] = ".disabled";
  std::vector<std::string> DisabledLibraries() const;
  // Renames the library file `path` (a "*.so" of the Modules folder) to "<path>.disabled", and
  // back for `name` from DisabledLibraries. False, with the reason in *why, when refused.
  bool DisableLibrary(const std::string& path, std::string* why);
  bool EnableLibrary(const std::string& name, std::string* why);
  // Libraries holding the code of one of `objects` are never finalized or unloaded.
  void KeepLibrariesOf(const std::vector<IMDModule*>& objects);

  // The set the loader activated last, -1 before any activation.
  int32_t RunningModuleSet() const { return FRunningSet; }
  // Whether a module was made from pool record `index` (by the last activation).
  bool IsModuleRunning(int32_t index) const;
  // The library that pool record `index` (module or page) comes from; -1 outside the pool.
  int32_t LibraryOfModule(int32_t index) const;
  int32_t LibraryOfPage(int32_t index) const;
  // The library pages added to the control panel whose library has no module in the active set
  // (the identities of the page objects; the control panel holds them).
  const std::vector<IMDPropertyPage*>& PagesOutsideActiveSet() const { return FPagesOutside; }

  void GetModuleInfoAt(int32_t index, TMDModuleInfo* info) const;
  void GetPageInfoAt(int32_t index, TMDPageInfo* info) const;
  int32_t ModulePoolCount() const { return static_cast<int32_t>(FModulePool.size()); }
  int32_t PagePoolCount() const { return static_cast<int32_t>(FPagePool.size()); }
  int32_t LibraryCount() const { return static_cast<int32_t>(FLibraries.size()); }
  const TBaseLibrary* LibraryAt(int32_t index) const { return FLibraries.at(index).get(); }
  const TMDModuleSet* ModuleSetAt(int32_t index) const { return FModuleSets.at(index).get(); }
  int32_t ModuleSetCount() const { return static_cast<int32_t>(FModuleSets.size()); }
  const std::u16string& ModulesFolder() const { return FModulesFolder; }
  int32_t State() const { return FState; }

 private:
  void LoadLibraries();
  void BuildModuleSets();
  void AddPropertyPages();
  void Log(const std::string& line) const;
  // "Name (library.so)" of pool record `index`.
  std::string DescribeModule(int32_t index) const;
  std::string DescribeSet(const TMDModuleSet& set) const;

  TComPtr<IMDKernel> FKernel;
  TComPtr<IMDActionList> FActions;
  TComPtr<IMDControlPanel> FControlPanel;
  std::u16string FModulesFolder;
  std::string FFolder;  // the same as bytes
  int32_t FState = 0;
  std::optional<TMDCrashReport> FLastCrash;
  std::string FCrashReportPath;
  bool FHeldBack = false;
  std::vector<std::unique_ptr<TBaseLibrary>> FLibraries;
  std::vector<TMDModuleInfo> FModulePool;
  std::vector<TMDPageInfo> FPagePool;
  std::vector<std::unique_ptr<TMDModuleSet>> FModuleSets;
  std::vector<TMDPageInfo> FBuiltinPages;
  bool FFirstStart = false;
  std::function<void(const std::string&)> FLog;
  int32_t FActiveSet = 0;
  int32_t FRunningSet = -1;
  std::vector<bool> FRunning;  // per pool record: made by the last activation
  std::vector<IMDPropertyPage*> FPagesOutside;
};
