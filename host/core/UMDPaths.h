// UMDPaths.h - file names inside the host, and the host's log.
//
// A Linux file name is a string of bytes, which need not be UTF-8. The host carries the names
// it only passes on (the application folder, the Modules folder, plug-in files, settings.ini) as
// bytes, so every file the system can open is reached. Texts of the contract are UTF-16; where a
// name must become such a text (GetApplicationDir, a library's path shown in the Modules page)
// a byte that is not part of valid UTF-8 becomes U+FFFD, and the host says so in its log.
//
// The log is the process's standard error, one line per entry: "Midavo: <text>".
//
// Threads: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "UMDBase.h"

// The process's current directory, as bytes ("/" at the root, no trailing separator elsewhere).
std::string MDCurrentDirectory();

// The folder `kernel` reports through GetApplicationDir, as bytes. The host's kernel reports the
// current directory: when the text it gives is the text of the current directory, the answer is
// the current directory's own bytes, whatever they are; otherwise it is the text in UTF-8.
// Empty when there is no kernel or it reports no folder.
std::string MDApplicationFolder(IMDKernel* kernel);

// "<folder>/<name>", without a doubled separator at the root.
std::string MDJoinPath(const std::string& folder, std::string_view name);

bool MDIsValidUtf8(std::string_view bytes);

// A file name for the log: valid UTF-8 as it is, every other byte as \xHH.
std::string MDLogName(std::string_view bytes);

// Writes one line "Midavo: <text>" to the log.
void MDLog(const std::string& text);

// Logs that `what` named `name` is not valid UTF-8 and is shown as `shownAs` where the contract
// needs its name as text. Nothing when the name is valid UTF-8.
void MDLogUnrepresentable(const char* what, std::string_view name);
