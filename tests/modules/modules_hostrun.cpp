// modules_hostrun.cpp - the host as the Midavo program runs it, without windows: crash handler
// installed, settings and plug-ins (./Modules) of the current directory. It prints one line each:
//   log <text>   a line of the host's log
//   running      start-up finished
//   stopped      shut-down finished (the program then exits 0)
// "--action CODE" posts MDM_ACTION with that code once the host runs and waits for it to be
// delivered. Everything runs on this program's main thread, which serves the kernel's
// main-thread requests while it waits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/UMDHost.h"

int main(int argc, char** argv) {
  int32_t action = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--action") action = std::strtol(argv[++i], nullptr, 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TMDHostOptions options;
  options.CatchCrashes = true;
  options.Log = [](const std::string& line) { std::printf("log %s\n", line.c_str()); };
  std::unique_ptr<TMDKernel> kernel;
  MDStartHost(kernel, options);
  std::printf("running\n");
  if (action) {
    TMDMessage msg{};
    msg.Msg = MDM_ACTION;
    msg.Param1 = action;
    kernel->HandleMessage(&msg);
    kernel->WaitAndServeRequests(500);
  }
  MDStopHost(kernel);
  std::printf("stopped\n");
  return 0;
}
