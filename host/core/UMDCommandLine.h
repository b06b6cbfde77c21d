// UMDCommandLine.h - the program's command line: its options, its media arguments, and the
// store that hands those (and what later starts hand over) to the modules through
// IMDCommandLine.
//
//   Midavo [OPTIONS] [FILE|URL]...
//
// MDParseCommandLine reads the arguments (without the program name) into TMDCommandLineArgs.
// Media arguments become absolute: a URL ("scheme://...") stays as it is, except that a local
// file:// URL becomes its path; a relative path is taken from the directory where the user typed
// the command (MDCallerDirectory). Qt's own options are not taken from the command line (use
// Qt's environment variables, e.g. QT_QPA_PLATFORM), so no file name is ever read as one.
//
// TMDCommandLine implements IMDCommandLine. Batch 0 is set before the kernel runs; later batches
// come from the hand-over endpoint (UMDHandOver.h). Start() (main thread, once the kernel runs)
// posts MDN_COMMANDLINE for batch 0 if it has items and for every batch already there, later
// batches are announced as they arrive; Detach() (before the kernel goes) ends the posting.
//
// Threads: the parsing functions are pure. TMDCommandLine: any thread; FLock guards the batches
// and the kernel pointer, and a batch is announced under it, so announcements keep the batches'
// order and none reaches a kernel after Detach returned. Nothing but the kernel's HandleMessage
// (which only queues) is called under FLock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "UMDBase.h"

// Exit codes of the program.
inline constexpr int kMDExitOk = 0;
inline constexpr int kMDExitFailure = 1;  // could not start, or a hand-over was refused
inline constexpr int kMDExitUsage = 2;    // a bad option

// The environment variable through which a launcher tells the program where the user typed the
// command, when it starts the program in another folder.
inline constexpr char kMDCallerDirVariable[] = "MIDAVO_CALLER_DIR";

struct TMDCommandLineArgs {
  bool Help = false;
  bool Version = false;
  bool Enqueue = false;
  bool NewInstance = false;
  std::string SettingsDir;         // absolute, "" for the current directory
  std::vector<std::string> Items;  // absolute paths and URLs, in order
  std::string Error;               // a bad command line: what is wrong ("" when fine)
};

// Parses the arguments (argv[1..]); baseDir is the absolute directory relative paths start from.
TMDCommandLineArgs MDParseCommandLine(const std::vector<std::string>& args,
                                      const std::string& baseDir);

// An argument as an absolute path or a URL; relative paths start from baseDir. A file:// URL of
// this machine becomes its (percent-decoded) path.
std::string MDResolveItem(const std::string& item, const std::string& baseDir);
// Whether text has the form of a URL: a scheme ("http", "mdsf", ...) followed by "://".
bool MDIsUrl(const std::string& text);

// Where relative arguments start from: the launcher's MIDAVO_CALLER_DIR when it is an absolute
// path, otherwise the current directory.
std::string MDCallerDirectory();

// What --help and --version print.
std::string MDUsageText();
std::string MDVersionText();

// What an untrusted batch may hold: every item an absolute path or a URL, valid UTF-8 without
// control characters, at most kMDMaxItemBytes long. "" when the item is fine, else why not.
inline constexpr size_t kMDMaxItemBytes = 4096;
std::string MDCheckItem(const std::string& item);

class TMDCommandLine final : public TMDComImpl<TBaseObject, IMDCommandLine> {
 public:
  TMDCommandLine();

  // Main thread, before Start: the program's own items (batch 0).
  void SetFirstBatch(const std::vector<std::string>& items);
  // Any thread: appends a batch (UTF-8 items) and announces it if the kernel runs. Its index;
  // -1 once detached (the host is ending: nobody would hear of the batch).
  int32_t AddBatch(const std::vector<std::string>& items, bool enqueue);
  // Main thread, once the kernel runs: announces what is there and every later batch to sink.
  void Start(IMDMessageSink* sink);
  // Any thread: no more announcements, and no more batches taken; returns once no announcement
  // is in progress.
  void Detach();

  // IUnknown
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override;
  // IMDCommandLine
  int32_t MDCALL GetBatchCount() override;
  HRESULT MDCALL GetBatchInfo(int32_t batch, int32_t* itemCount, BOOL32* enqueue) override;
  HRESULT MDCALL GetItem(int32_t batch, int32_t index, char16_t* buffer, int32_t size,
                         int32_t* length) override;

 private:
  struct TBatch {
    std::vector<std::u16string> Items;
    bool Enqueue = false;
  };
  void Announce_unlocked(int32_t batch);  // FLock held

  std::mutex FLock;
  std::vector<TBatch> FBatches;     // guarded by FLock; never empty
  IMDMessageSink* FSink = nullptr;  // guarded by FLock; not owned
  bool FDetached = false;           // guarded by FLock
};
