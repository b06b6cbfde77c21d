#include "core/UMDHost.h"

#include "core/UMDCrashReport.h"
#include "core/UMDPaths.h"
#include "input/UMDActionInput.h"
#include "modules/UMDModuleLoader.h"
#include "settings/UMDIniFile.h"
#include "settings/UMDSettings.h"

namespace {

struct TDefaultBinding {
  int32_t Code;
  const char16_t* Key;
};
constexpr TDefaultBinding kDefaultBindings[] = {
    {MDA_PLAY, u"Enter"},          {MDA_PAUSE, u"SpaceBar"},
    {MDA_STOP, u"S"},              {MDA_SEEK_FORWARD, u"Right"},
    {MDA_SEEK_BACKWARD, u"Left"},  {MDA_SHOW_CONTROL_PANEL, u"Ctrl + P"},
    {MDA_SHUTDOWN, u"Ctrl + Q"},
};
// The keyboard's binding section (the binder's "Input." + source).
constexpr char16_t kKeyboardSection[] = u"Input.Keyboard";

// A value no settings file can hold (a line break): the answer for a key that is absent.
constexpr char16_t kAbsent[] = u"\n";

}  // namespace

bool MDIsFirstStart(const std::u16string& dir) {
  if (dir.empty()) return false;
  std::string path = MDToUtf8(dir);
  if (path.back() != '/') path += '/';
  path += "settings.ini";  // the settings store's file (TINIWriter)
  try {
    return !TMDIniFile(path).ReadString("Kernel.Init", "LastStarted").has_value();
  } catch (...) {
    return false;  // a file that cannot be read is no first start: nothing is written over it
  }
}

void MDWriteDefaultBindings(IMDSettings* settings) {
  if (!settings) return;
  std::vector<TINIWriter::TWrite> writes;
  for (const TDefaultBinding& binding : kDefaultBindings) {
    const std::u16string key = MDToUtf16(std::to_string(binding.Code));
    const char16_t* value = nullptr;
    if (settings->ReadString(kKeyboardSection, key.c_str(), kAbsent, &value) != S_FALSE || !value ||
        std::u16string_view(value) != kAbsent)
      continue;  // bound, or unbound on purpose (an empty value), or unreadable
    writes.push_back({kKeyboardSection, key, binding.Key});
  }
  // One rewrite of the file for all of them.
  MDWriteSettings(settings, writes);
}

void MDStartHost(std::unique_ptr<TMDKernel>& kernel, const TMDHostOptions& options) {
  const std::string reportPath = MDCrashReportPath(
      options.SettingsDir.empty() ? MDCurrentDirectory() : MDToUtf8(options.SettingsDir));
  std::optional<TMDCrashReport> lastCrash = MDReadCrashReport(reportPath);
  // Before the kernel, so that its dispatch thread gets an alternate signal stack too.
  if (options.CatchCrashes) MDCrash::Install(reportPath);
  MDCrash::SetPhase(MDCrash::TPhase::StartUp);
  auto log = [&](const std::string& line) {
    if (options.Log)
      options.Log(line);
    else
      MDLog(line);
  };
  if (lastCrash)
    log("the last run ended on " + lastCrash->Summary() + " (" + MDLogName(reportPath) + ")");

  kernel = std::make_unique<TMDKernel>(options.MainWindow, options.OnShutdown);
  kernel->SetLog(options.Log);
  kernel->SetApplication(options.Application);
  kernel->SetShowRequestHandler(options.ShowRequest, options.ShowRequestContext);
  kernel->SetMainThreadWakeup(options.MainThreadWakeup);
  kernel->SetSettingsDir(options.SettingsDir);
  if (options.CommandLine) kernel->SetCommandLine(options.CommandLine);
  const char16_t* dir = options.SettingsDir.empty() ? nullptr : options.SettingsDir.c_str();
  const bool firstStart =
      (dir || MD_SUCCEEDED(kernel->GetApplicationDir(&dir))) && dir && MDIsFirstStart(dir);
  kernel->SetState(KS_STARTING);
  // Plug-ins get the folder as UTF-16 text; the host itself keeps using its bytes.
  MDLogUnrepresentable("the current directory", MDCurrentDirectory());
  kernel->Init();
  if (TMDModuleLoader* loader = kernel->ModuleLoader()) {
    loader->SetBuiltinPages(options.BuiltinPages);
    loader->SetFirstStart(firstStart);
    loader->SetLog(options.Log);
    loader->SetLastCrash(std::move(lastCrash), reportPath);
    loader->Init();
    if (TMDControlPanel* panel = kernel->ControlPanel())
      panel->SetPagesOutsideModuleSet(loader->PagesOutsideActiveSet());
  }
  if (firstStart) MDWriteDefaultBindings(kernel->Settings());
  if (TMDActionInput* binder = kernel->Binder()) binder->LoadInputs();
  kernel->SetState(KS_READY);
  if (TMDModuleLoader* loader = kernel->ModuleLoader()) {
    // Modules may set default bindings as they are made: stored together once they all are.
    struct THeld {
      TMDActionInput* Binder;
      ~THeld() {
        if (Binder) Binder->ReleaseSaves();
      }
    } held{kernel->Binder()};
    if (held.Binder) held.Binder->HoldSaves();
    loader->ActivateModuleSet(loader->ActiveModuleSet());
  }
  if (options.OnReady) options.OnReady(*kernel);
  TMDMessage started{};
  started.Msg = MDM_STARTED;
  kernel->HandleMessage(&started);
  kernel->SetState(KS_RUNNING);
  MDCrash::SetPhase(MDCrash::TPhase::Running);
  // Once every module runs (the windows exist): what the command line holds.
  kernel->CommandLine().Start(kernel.get());
}

void MDStopHost(std::unique_ptr<TMDKernel>& kernel) {
  if (!kernel) return;
  MDCrash::SetPhase(MDCrash::TPhase::ShutDown);
  std::string readReport;  // the report this run started with
  if (const TMDModuleLoader* loader = kernel->ModuleLoader(); loader && loader->LastCrash())
    readReport = loader->CrashReportPath();
  kernel->CommandLine().Detach();
  kernel->StopDispatch();
  kernel->SetState(KS_READY);
  kernel->UnregisterAllModules();
  kernel->SetState(KS_STOPPING);
  kernel->Done();
  kernel.reset();
  // This run ended in order: the last crash is history.
  if (!readReport.empty()) MDRetireCrashReport(readReport);
}
