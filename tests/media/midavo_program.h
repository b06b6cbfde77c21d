// The real Midavo program as a child of a test: started in a run folder on the test's private X
// server and session bus (TXvfb, TSessionBus in media_util.h), with the player window's log, its
// standard error in a file, and key presses sent to its window.
//
// Threads: one test thread uses an object; the child is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace mt {

class TMidavoProgram {
 public:
  // The program (MIDAVO_OUT_DIR "/Midavo"), the X display (":N") and the session bus variable
  // (TSessionBus::Variable()).
  TMidavoProgram(std::string program, std::string display, std::string bus);
  TMidavoProgram(const TMidavoProgram&) = delete;
  TMidavoProgram& operator=(const TMidavoProgram&) = delete;
  ~TMidavoProgram();

  // Starts Midavo in `run` (its settings folder) with `args`. The child gets this process's
  // environment without its display, bus, Qt platform and sanitizer settings, then the test's
  // ones: DISPLAY, the bus, QT_QPA_PLATFORM=xcb, MIDAVO_PLAYERWIN_LOG=<run>/player.log, the child
  // sanitizer suppressions, and `env` ("NAME=value", replacing a variable of that name; a bare
  // "NAME" unsets it). Its standard error goes to <run>/stderr.txt (appended). A running child is
  // killed first.
  bool Start(const std::string& run, const std::vector<std::string>& args = {},
             const std::vector<std::string>& env = {});
  // Waits for the child to end; its exit status (128 + signal when killed), -1 on time-out.
  int WaitExit(int seconds = 30);
  void Kill();
  pid_t Pid() const { return FPid; }

  std::string Log() const;     // the player window's log
  std::string Errors() const;  // the child's standard error
  // Whether the log holds `part` `times` times within `seconds`.
  bool WaitLog(const std::string& part, size_t times = 1, int seconds = 30) const;
  // The player window (its X id from the log's "window 0x..." line), 0 when none came in `seconds`.
  unsigned long Window(int seconds = 30) const;
  // Sends a key press and release (an X keysym name, e.g. "n"; modifiers as X state bits, e.g.
  // ControlMask) to the player window.
  bool PressKey(const char* keysym, unsigned int modifiers = 0);

 private:
  std::string FProgram, FDisplayName, FBus, FRun;
  pid_t FPid = -1;
  Display* FX = nullptr;  // opened on the first key press
};

}  // namespace mt
