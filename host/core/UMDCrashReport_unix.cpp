// The crash handler and the object map it reads (Linux). See UMDCrashReport.h for what the
// report holds and which calls the handler makes.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/UMDCrashReport.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxObjects = 512;
constexpr size_t kNameSize = 1024;  // a longer path keeps its end
constexpr int kMaxFrames = 24;
constexpr size_t kAltStackSize = 128 * 1024;

struct TObject {
  uintptr_t Start;
  uintptr_t End;
  bool Plugin;
  char Name[kNameSize];  // always ends in a zero byte
};
struct TObjectMap {
  size_t Count;
  TObject Objects[kMaxObjects];
};

// Two buffers: the published one (gCurrent) is read by the handler, the other is filled.
TObjectMap gMaps[2];
std::atomic<int> gCurrent{0};

// Set once by Install on the main thread, before the handler is installed; read-only after.
char gReportPath[4096];
std::atomic<bool> gInstalled{false};
std::atomic<int> gPhase{static_cast<int>(MDCrash::TPhase::StartUp)};
// The thread writing a report (0: none), so a second crash waits and a crash inside the handler
// ends at once.
std::atomic<long> gCrashingThread{0};

// Main-thread state of the map: the plug-ins' base addresses. Guarded by gMapMutex, which also
// serialises the refills.
std::mutex gMapMutex;
std::vector<uintptr_t> gPluginBases;

// The calling thread's alternate signal stack; the main thread keeps its own to the end.
thread_local char* tAltStack = nullptr;

// --- the map (main thread) --------------------------------------------------------------------

void CopyName(char* out, const char* name) {
  size_t length = std::strlen(name);
  if (length >= kNameSize) {
    name += length - (kNameSize - 1);
    length = kNameSize - 1;
  }
  std::memcpy(out, name, length);
  out[length] = 0;
}

int AddObject(dl_phdr_info* info, size_t, void* data) {
  auto* map = static_cast<TObjectMap*>(data);
  if (map->Count >= kMaxObjects) return 0;
  uintptr_t start = UINTPTR_MAX, end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    start = std::min<uintptr_t>(start, info->dlpi_addr + ph.p_vaddr);
    end = std::max<uintptr_t>(end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (start >= end) return 0;
  TObject& object = map->Objects[map->Count++];
  object.Start = start;
  object.End = end;
  object.Plugin = std::find(gPluginBases.begin(), gPluginBases.end(), info->dlpi_addr) !=
                  gPluginBases.end();
  const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : nullptr;
  char exe[kNameSize];
  if (!name) {
    // The program itself has no name in the list.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    name = n > 0 ? exe : "(program)";
  }
  CopyName(object.Name, name);
  return 0;
}

// gMapMutex held.
void RefillMap_unlocked() {
  const int spare = 1 - gCurrent.load(std::memory_order_relaxed);
  TObjectMap& map = gMaps[spare];
  map.Count = 0;
  ::dl_iterate_phdr(&AddObject, &map);
  gCurrent.store(spare, std::memory_order_release);
}

uintptr_t BaseOf(void* handle) {
  link_map* lm = nullptr;
  if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return 0;
  return lm->l_addr;
}

// --- the handler (async-signal-safe from here on) ---------------------------------------------

struct TText {
  char Buffer[8192];
  size_t Length = 0;
  void Add(const char* text) {
    while (*text && Length < sizeof Buffer) Buffer[Length++] = *text++;
  }
  void Hex(uintptr_t value) {
    char digits[2 + 2 * sizeof value + 1];
    int n = sizeof digits - 1;
    digits[n] = 0;
    do {
      digits[--n] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value && n > 2);
    digits[--n] = 'x';
    digits[--n] = '0';
    Add(digits + n);
  }
  void Dec(long value) {
    char digits[24];
    int n = sizeof digits - 1;
    digits[n] = 0;
    const bool negative = value < 0;
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : value;
    do {
      digits[--n] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n > 1);
    if (negative) digits[--n] = '-';
    Add(digits + n);
  }
};

const TObject* FindObject(const TObjectMap& map, uintptr_t address) {
  const size_t count = std::min(map.Count, kMaxObjects);
  for (size_t i = 0; i < count; ++i)
    if (address >= map.Objects[i].Start && address < map.Objects[i].End) return &map.Objects[i];
  return nullptr;
}

void AddPlace(TText& text, const TObjectMap& map, uintptr_t address) {
  text.Hex(address);
  text.Add(" ");
  if (const TObject* object = FindObject(map, address)) {
    text.Add(object->Name);
    text.Add("+");
    text.Hex(address - object->Start);
  } else {
    text.Add("?");
  }
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

const char* PhaseName(int phase) {
  switch (static_cast<MDCrash::TPhase>(phase)) {
    case MDCrash::TPhase::StartUp: return "start-up";
    case MDCrash::TPhase::Running: return "running";
    case MDCrash::TPhase::ShutDown: return "shut-down";
  }
  return "?";
}

uintptr_t CodeAddress(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#else
  return 0;
#endif
}

// The default action, and the signal once more: the process ends with it.
void Reraise(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  // A fault raised by an instruction comes again when the handler returns, now with the default
  // action; abort(3) raises again by itself.
}

void WriteReport(int signal, const siginfo_t* info, void* context) {
  const TObjectMap& map = gMaps[gCurrent.load(std::memory_order_acquire)];
  const uintptr_t pc = CodeAddress(context);

  // The frames from the interrupted code on: backtrace starts in this handler, so it is cut at
  // the interrupted code address when found there (the signal frame hands it on as it is).
  void* trace[kMaxFrames + 8];
  const int traced = ::backtrace(trace, kMaxFrames + 8);
  uintptr_t frames[kMaxFrames];
  int count = 0;
  int from = -1;
  for (int i = 0; i < traced; ++i)
    if (reinterpret_cast<uintptr_t>(trace[i]) == pc) {
      from = i;
      break;
    }
  if (from < 0) {
    if (pc) frames[count++] = pc;
    from = traced;  // the unwinder did not get past the signal frame: the code address alone
  }
  for (int i = from; i < traced && count < kMaxFrames; ++i)
    frames[count++] = reinterpret_cast<uintptr_t>(trace[i]);

  // The cause: the first frame (the innermost) that is plug-in code. A return address is looked
  // up one byte back, inside the call.
  const TObject* plugin = nullptr;
  for (int i = 0; i < count && !plugin; ++i) {
    const TObject* object = FindObject(map, frames[i] - (i > 0 ? 1 : 0));
    if (object && object->Plugin) plugin = object;
  }

  TText text;
  text.Add("signal: ");
  text.Dec(signal);
  text.Add(" ");
  text.Add(SignalName(signal));
  text.Add("\nduring: ");
  text.Add(PhaseName(gPhase.load(std::memory_order_relaxed)));
  text.Add("\nplug-in: ");
  text.Add(plugin ? plugin->Name : "none");
  text.Add("\ncode address: ");
  AddPlace(text, map, pc);
  // Only a fault the kernel raised has an address; a signal sent by a process carries its sender.
  if (info && info->si_code > 0 && signal != SIGABRT) {
    text.Add("\ndata address: ");
    text.Hex(reinterpret_cast<uintptr_t>(info->si_addr));
  }
  text.Add("\n");
  for (int i = 0; i < count; ++i) {
    text.Add("frame ");
    text.Dec(i);
    text.Add(": ");
    AddPlace(text, map, frames[i]);
    text.Add("\n");
  }

  const int fd = ::open(gReportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (size_t done = 0; done < text.Length;) {
    const ssize_t n = ::write(fd, text.Buffer + done, text.Length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void OnCrash(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const long self = ::syscall(SYS_gettid);
  long expected = 0;
  if (!gCrashingThread.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      // Another thread writes its report and ends the process meanwhile.
      for (;;) ::pause();
    }
    Reraise(signal);  // the handler itself failed
    return;
  }
  WriteReport(signal, info, context);
  errno = savedErrno;
  Reraise(signal);
}

}  // namespace

namespace MDCrash {

bool Install(const std::string& reportPath) {
  if (gInstalled.load() || reportPath.empty() || reportPath.size() >= sizeof gReportPath)
    return false;
  std::memcpy(gReportPath, reportPath.c_str(), reportPath.size() + 1);
  {
    std::lock_guard<std::mutex> guard(gMapMutex);
    RefillMap_unlocked();
  }
  // Loads the unwinder now, not inside the handler.
  void* warm[4];
  ::backtrace(warm, 4);
  gInstalled.store(true);
  PrepareThread();
  struct sigaction action {};
  action.sa_sigaction = &OnCrash;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
  return true;
}

bool Installed() { return gInstalled.load(); }

void SetPhase(TPhase phase) { gPhase.store(static_cast<int>(phase), std::memory_order_relaxed); }

void PrepareThread() {
  if (!gInstalled.load() || tAltStack) return;
  auto stack = std::make_unique<char[]>(kAltStackSize);
  stack_t ss{};
  ss.ss_sp = stack.get();
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) == 0) tAltStack = stack.release();
}

void ReleaseThread() {
  if (!tAltStack) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  ::sigaltstack(&ss, nullptr);
  delete[] tAltStack;
  tAltStack = nullptr;
}

void NoteLibrary(void* handle) {
  const uintptr_t base = BaseOf(handle);
  if (!base) return;
  std::lock_guard<std::mutex> guard(gMapMutex);
  if (std::find(gPluginBases.begin(), gPluginBases.end(), base) == gPluginBases.end())
    gPluginBases.push_back(base);
  if (gInstalled.load()) RefillMap_unlocked();
}

void ForgetLibrary(void* handle) {
  const uintptr_t base = BaseOf(handle);
  if (!base) return;
  std::lock_guard<std::mutex> guard(gMapMutex);
  gPluginBases.erase(std::remove(gPluginBases.begin(), gPluginBases.end(), base),
                     gPluginBases.end());
  // Still mapped here: until the next refill a crash names it, no longer as a plug-in.
  if (gInstalled.load()) RefillMap_unlocked();
}

}  // namespace MDCrash
