// UPlayerCommandLine.h - what the player window takes from the program's command line
// (IMDCommandLine): the first item of a batch that is not "enqueue" is opened, unless a module
// named "Playlist" runs, which then owns the queue and says what plays.
//
// Threads: any thread (the module calls these on the dispatch thread and the main thread).
#pragma once

#include <QString>

#include "UMDBase.h"

// The item of `batch` the window opens; "" for nothing.
QString MDPlayerCommandLineItem(IMDKernel* kernel, int32_t batch);

// Before the window opens: when the command line names what to open, the one-time
// "OpenAtStart" of the settings gives way to it (it is cleared unopened).
void MDPlayerPreferCommandLine(IMDKernel* kernel);
