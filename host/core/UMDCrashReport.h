// UMDCrashReport.h - the crash handler and the report it leaves for the next start.
//
// When the program dies on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT, the handler writes
// crash.txt beside settings.ini: the signal, the phase of the host (start-up, running,
// shut-down), the plug-in library the first frame of plug-in code belongs to, the code address
// and the object holding it, and the top frames, each named by the loaded object holding it.
// Then it restores the default action and raises the signal again: the process still ends with
// that signal (a crash is never swallowed).
//
// The handler runs on an alternate signal stack (main thread, dispatch thread; other threads on
// their own stack) and does only async-signal-safe work: the report's path is fixed at
// installation, the object map is filled beforehand, the file is opened with open(2) and written
// with write(2), numbers are formatted by hand. The frames come from the interrupted context's
// code address and backtrace(3), which is called once at installation so that its unwinder is
// loaded and ready (the unwinder finds frames through _dl_find_object, without a lock).
//
// The object map: [start, end) of every loaded object with its path, and which of them are
// plug-in libraries. The loader calls NoteLibrary after it loaded a plug-in and ForgetLibrary
// before it unloads one (main thread); each call takes the whole map again (dl_iterate_phdr) into
// the spare of two fixed-size buffers and then publishes it with one atomic store. The handler
// reads the published buffer without a lock. Objects beyond the buffer's size are left out (named
// "?" in a report).
//
// The report format, one "key: value" line each, then the frames:
//   signal: 11 SIGSEGV
//   during: running                  (start-up | running | shut-down)
//   plug-in: /path/Modules/x.so      ("none" when no frame is plug-in code)
//   code address: 0x... /path/of/object+0x...
//   data address: 0x...              (the faulting address of a fault the kernel raised)
//   frame 0: 0x... /path/of/object+0x...
//
// What becomes of the report: the next start reads it (MDReadCrashReport), the host logs it and
// the Modules page shows the plug-in as the cause. It stays until that run ends in order, which
// renames it to crash.old.txt (MDRetireCrashReport); a run that crashes again writes a new one.
#pragma once

#include <optional>
#include <string>

namespace MDCrash {

enum class TPhase : int { StartUp = 1, Running = 2, ShutDown = 3 };

// Installs the handler (once per process; later calls only change nothing and answer false)
// with the report going to `reportPath`, and gives the calling thread an alternate signal stack.
// Main thread.
bool Install(const std::string& reportPath);
bool Installed();
// The phase written into a report. Any thread.
void SetPhase(TPhase phase);
// An alternate signal stack for the calling thread, and its removal before the thread ends.
// Nothing happens unless the handler is installed.
void PrepareThread();
void ReleaseThread();
// The loader's plug-ins, by their dlopen handle. Main thread.
void NoteLibrary(void* handle);
void ForgetLibrary(void* handle);

}  // namespace MDCrash

struct TMDCrashReport {
  int Signal = 0;
  std::string SignalName;  // "SIGSEGV"
  std::string Phase;       // "start-up", "running", "shut-down"
  std::string Library;     // the plug-in's path; empty when no frame was plug-in code
  std::string Text;        // the whole report
  // "signal 11 (SIGSEGV) while running in /path/x.so"
  std::string Summary() const;
};

// crash.txt in the settings folder `dir` (the current directory when empty).
std::string MDCrashReportPath(const std::string& dir);
// The report at `path`; nothing when there is none or it is no crash report.
std::optional<TMDCrashReport> MDReadCrashReport(const std::string& path);
// Renames the report at `path` to crash.old.txt beside it (replacing an older one).
bool MDRetireCrashReport(const std::string& path);
