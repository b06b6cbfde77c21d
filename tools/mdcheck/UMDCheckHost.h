// UMDCheckHost.h - mdcheck --host: the plug-in in a real host, beside the shipped plug-ins.
//
// A scratch run folder gets a Modules folder with the shipped libraries (vidcore.so, playerwin.so,
// playlist.so, those found) and the library under test, which replaces a shipped one of the same
// file name. A child process starts the host there (the host's own start-up, a first start:
// every module of the folder runs), on Qt's offscreen platform, and walks it through steps:
//   host.start            the host starts and runs
//   host.broadcasts       a few messages broadcast to every module, until each was delivered
//   host.page[i].show     each page of the library made with the kernel as owner, shown, closed
//   host.stop             the host shuts down
// The parent watches each step with a time limit of its own: a step that does not end (a
// Synchronize deadlock, a HandleMessage that never returns, a module that never stops) is
// reported with its name, and the child is killed.
//
// Threads: called on mdcheck's single thread; the child plays the host's main thread (it serves
// the kernel's requests and Qt's events while it waits), the kernel its dispatch thread.
#pragma once

#include <functional>
#include <string>

struct TMDHostStepResult {
  std::string Name;
  bool Passed = false;
  std::string Detail;
};

// The folder of the shipped plug-ins next to this program: <dir>/Modules (the build tree), else
// <dir>/../lib/midavo/Modules (an installed tree); "" when neither exists.
std::string MDShippedModulesDir();

// Runs the steps; `report` gets each step's result as it ends. `shipped` may be empty.
void MDCheckInHost(const std::string& library, const std::string& shipped, int stepTimeoutMs,
                   const std::function<void(const TMDHostStepResult&)>& report);
