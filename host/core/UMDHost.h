// UMDHost.h - the host's start-up and shut-down order, in one place for the Qt shell and for
// headless runs and tests.
//
// Threads: main thread only (the thread that constructs the kernel).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/UMDKernel.h"

struct TMDHostOptions {
  MDHANDLE MainWindow = 0;
  TMDMethod OnShutdown{nullptr, nullptr};  // called on the dispatch thread
  void* Application = nullptr;             // handed to plug-ins as the application object
  std::vector<TMDPageInfo> BuiltinPages;   // General, Modules, Controls
  // The control panel's show/hide request handler (called on the dispatch thread).
  TMDControlPanel::TShowRequest ShowRequest = nullptr;
  void* ShowRequestContext = nullptr;
  // Wakes the main thread's event loop so it calls the kernel's ServeRequests (any thread);
  // installed before Init, so a plug-in's Synchronize during start-up is served too.
  std::function<void()> MainThreadWakeup;
  // Where the host's start-up log lines go (which modules run, which are skipped and why); the
  // standard error output when empty.
  std::function<void(const std::string&)> Log;
  // The folder of settings.ini; empty for the current directory.
  std::u16string SettingsDir;
  // The command line the kernel hands out (batch 0 set); an empty one when nil.
  std::shared_ptr<TMDCommandLine> CommandLine;
  // Called on the main thread in KS_READY once the active module set runs, before MDM_STARTED:
  // where a shell or a tool registers modules of its own (they come after the set's).
  std::function<void(TMDKernel&)> OnReady;
  // Whether to install the crash handler (UMDCrashReport.h), which writes crash.txt beside
  // settings.ini; the Midavo program does, tests that host in their own process do not.
  bool CatchCrashes = false;
};

// Constructs the kernel (its dispatch thread starts) and walks it to KS_RUNNING:
// KS_STARTING, Init, module loader Init (libraries, actions, module sets, pages), binder
// LoadInputs, KS_READY, the active module set activated, MDM_STARTED posted, KS_RUNNING, and
// then the command line's batches announced (MDN_COMMANDLINE; batch 0 when it has items).
// On a first start (MDIsFirstStart, decided before Init writes the settings) the loader stores
// the "Default" module set and the default key bindings are written before the binder reads
// them.
// Before all that: the last run's crash report (crash.txt beside settings.ini) is read, logged
// and handed to the loader, and the crash handler is installed when the options ask for it.
// Results are ignored; an exception of a step ends start-up and reaches the caller, with the
// kernel already in *kernel so that MDStopHost can still take it down.
void MDStartHost(std::unique_ptr<TMDKernel>& kernel, const TMDHostOptions& options);

// Whether Midavo has never started with the settings of `dir` (the settings folder): there is no settings.ini, or it
// holds no start time (every start writes one). A folder that was prepared by hand, say with
// a file to open at start, still gets the first start's defaults.
bool MDIsFirstStart(const std::u16string& dir);

// The key bindings of a first start, where the settings have none for the action yet: Enter
// plays, Space pauses, S stops, Right and Left seek, Ctrl+P shows the control panel and Ctrl+Q
// ends Midavo.
void MDWriteDefaultBindings(IMDSettings* settings);

// Takes the kernel down and destroys it: no more batches announced, StopDispatch, KS_READY (modules close their media),
// every module stopped and released, KS_STOPPING, Done (stop time, libraries unloaded).
// A crash report the start read is renamed to crash.old.txt once all that is done.
// Nothing happens when there is no kernel.
void MDStopHost(std::unique_ptr<TMDKernel>& kernel);
