// UMDBase.cpp - base objects, locks, events, the message queue and helpers.
#include "UMDBase.h"

#include <glob.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <new>

// ---------------------------------------------------------------------------------------------
// Object bases
// ---------------------------------------------------------------------------------------------

HRESULT MDCALL TBaseObject::QueryInterface(const GUID& iid, void** obj) {
  // MDQueryGuard answers E_POINTER for a nil out-pointer before the body runs; the body itself
  // knows only IUnknown.
  return MDQueryGuard(obj, [&]() -> HRESULT {
    if (iid == IID_IUnknown) return MDHandOut<IUnknown>(this, obj);
    *obj = nullptr;
    return E_NOINTERFACE;
  });
}

// Same answer as TBaseObject, but here MDHandOut's AddRef counts: the first successful hand-out
// takes the count from 0 to 1.
HRESULT MDCALL TMDComObject::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    if (iid == IID_IUnknown) return MDHandOut<IUnknown>(this, obj);
    *obj = nullptr;
    return E_NOINTERFACE;
  });
}

uint32_t MDCALL TMDComObject::AddRef() {
  // Relaxed order is enough because whoever adds a reference already holds a live pointer; the
  // returned value is the new count.
  return static_cast<uint32_t>(FRefCount.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t MDCALL TMDComObject::Release() {
  // acq_rel makes every thread's earlier writes visible to the one whose decrement reaches 0
  // before it deletes. With 2 references the first Release returns 1 and the second returns 0
  // after deleting; count is a local, so nothing reads the object after delete.
  const int32_t count = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return static_cast<uint32_t>(count);
}

// ---------------------------------------------------------------------------------------------
// TEvent
// ---------------------------------------------------------------------------------------------

TEvent::TEvent(bool manualReset, std::shared_ptr<TEventHub> hub)
    : FHub(hub ? std::move(hub) : std::make_shared<TEventHub>()), FManualReset(manualReset) {}

void TEvent::Set() {
  {
    // The flag changes under the hub mutex and the notify follows the unlock; notify_all because
    // other events on the same hub share the condition variable, and their waiters must re-check
    // too.
    std::lock_guard<std::mutex> guard(FHub->Mutex);
    FSignalled = true;
  }
  FHub->Changed.notify_all();
}

void TEvent::Reset() {
  // No notify: clearing a flag can never end a wait.
  std::lock_guard<std::mutex> guard(FHub->Mutex);
  FSignalled = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> guard(FHub->Mutex);
  return FSignalled;
}

bool TEvent::Consume_unlocked() {
  // The caller holds the hub mutex. Clearing an auto-reset event here means one Set ends exactly
  // one wait.
  if (!FSignalled) return false;
  if (!FManualReset) FSignalled = false;
  return true;
}

bool TEvent::Wait(int timeoutMs) { return WaitAny({this}, timeoutMs) == 0; }

// An empty list answers -1 at once, as a time-out would. Every event is waited on through the
// first one's hub. The predicate runs before any wait, so an event already set returns at once.
// With auto-reset A and B both set, WaitAny({A, B}) returns 0 and consumes only A; B stays set for
// the next call.
int TEvent::WaitAny(std::initializer_list<TEvent*> events, int timeoutMs) {
  if (events.size() == 0) return -1;
  TEventHub& hub = *(*events.begin())->FHub;
  std::unique_lock<std::mutex> lock(hub.Mutex);
  int found = -1;
  auto ready = [&] {
    int i = 0;
    for (TEvent* e : events) {
      if (e->Consume_unlocked()) {
        found = i;
        return true;
      }
      ++i;
    }
    return false;
  };
  if (timeoutMs < 0) {
    hub.Changed.wait(lock, ready);
  } else if (!hub.Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return -1;
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// TThreadCommandQueue
//
// Threading: Post from any thread; Take from the one consumer thread. Posters append to
// FIncoming under FMutex and signal only when they find it empty; the consumer swaps the whole
// batch out in one lock (clearing the signal there, so no wake-up is lost) and then hands the
// messages out from FTaking without any lock. Messages are stored by value in two reused
// buffers, so posting allocates only when a buffer grows. Once terminated, Take answers 1 at
// once; whatever is still queued is dropped with the queue.
// ---------------------------------------------------------------------------------------------

TThreadCommandQueue::TThreadCommandQueue()
    : FHub(std::make_shared<TEventHub>()), FNotEmpty(true, FHub), FTerminate(true, FHub) {}

TThreadCommandQueue::~TThreadCommandQueue() = default;

void TThreadCommandQueue::Post(const TMDMessage* msg) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> guard(FMutex);
    // If the copy or the growth throws, the guard unlocks and nothing is signalled. Only the post
    // that takes FIncoming from 0 to 1 messages sets FNotEmpty: three posts in a row give one Set.
    FIncoming.push_back(*msg);
    wasEmpty = FIncoming.size() == 1;
  }
  if (wasEmpty) FNotEmpty.Set();
}

int32_t TThreadCommandQueue::Take(TMDMessage* msg) {
  // Checked first, so even messages already swapped into FTaking are not handed out after
  // Terminate.
  if (FTerminated.load(std::memory_order_acquire)) return 1;
  if (FNext < FTaking.size()) {
    *msg = FTaking[FNext++];
    return 0;
  }
  // FTerminate is listed first, so it wins when both events are set.
  if (TEvent::WaitAny({&FTerminate, &FNotEmpty}) == 0) return 1;
  {
    std::lock_guard<std::mutex> guard(FMutex);
    // Clearing and then swapping hands the emptied FTaking buffer, with its capacity, to the
    // posters, so both buffers are reused. The Reset must stay in this same lock: a post after the
    // unlock finds FIncoming empty and sets the event again, whereas a Reset after the unlock
    // could erase that Set and leave the message unannounced.
    FTaking.clear();
    FNext = 0;
    FTaking.swap(FIncoming);
    FNotEmpty.Reset();
  }
  // An empty batch answers E_FAIL rather than waiting again.
  if (FTaking.empty()) return E_FAIL;
  *msg = FTaking[FNext++];
  return 0;
}

void TThreadCommandQueue::Terminate() {
  // The flag is stored before the Set, so a Take either sees the flag or is woken with index 0;
  // both return 1.
  FTerminated.store(true, std::memory_order_release);
  FTerminate.Set();
}

// ---------------------------------------------------------------------------------------------
// Files and texts
// ---------------------------------------------------------------------------------------------

namespace {
// Resolves wild cards (* ?) to the first match in name order; "" when nothing matches.
std::string FirstMatch(const std::string& path) {
  // Without wild cards the path is returned unchanged, existing or not; the stat decides.
  if (path.find_first_of("*?") == std::string::npos) return path;
  glob_t g{};
  // With GLOB_NOSORT the loop picks the smallest name by byte comparison; GLOB_NOESCAPE takes
  // backslashes literally. On any nonzero rc first stays "", and globfree runs in every case.
  const int rc = ::glob(path.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &g);
  std::string first;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i)
      if (first.empty() || std::string(g.gl_pathv[i]) < first) first = g.gl_pathv[i];
  }
  ::globfree(&g);
  return first;
}

// stat of a file that is not a directory.
bool StatFile(const std::string& utf8Path, struct stat* st) {
  const std::string path = FirstMatch(utf8Path);
  // stat follows links, so a link to a file counts as a file, and a directory does not.
  return !path.empty() && ::stat(path.c_str(), st) == 0 && !S_ISDIR(st->st_mode);
}
}  // namespace

int32_t FileAge(const std::string& utf8Path) {
  struct stat st {};
  if (!StatFile(utf8Path, &st)) return -1;
  const time_t t = st.st_mtim.tv_sec;
  struct tm local {};
  if (!::localtime_r(&t, &local)) return -1;
  const int year = local.tm_year + 1900;
  // The DOS year field holds 7 bits, an offset from 1980 of 0..127, hence 2107.
  if (year < 1980 || year > 2107) return -1;
  // The date holds the year offset in bits 9-15, the month 1..12 in bits 5-8 and the day in bits
  // 0-4. The time holds hours in bits 11-15, minutes in bits 5-10 and seconds halved in bits 0-4:
  // 14:30:46 gives (14<<11)|(30<<5)|23 = 29655, and odd seconds round down.
  const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                              local.tm_mday);
  const uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                              (local.tm_sec / 2));
  return static_cast<int32_t>(date << 16 | time);
}

// A nil path answers -1.
int32_t FileAge(const char16_t* path) { return path ? FileAge(MDToUtf8(path)) : -1; }
// A file whose time stamp lies outside the DOS range (a reproducible build's 1970, say) still
// exists: existence does not hang on the time conversion.
bool FileExists(const std::string& utf8Path) {
  struct stat st {};
  return StatFile(utf8Path, &st);
}
bool FileExists(const char16_t* path) { return path && FileExists(MDToUtf8(path)); }

// Removes every U+0020 in place, keeping the order of the rest.
void StripSpaces(std::u16string& text) { std::erase(text, u' '); }

size_t MDStrLen(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

namespace {
template <class C>
std::basic_string_view<C> UrlScheme(std::basic_string_view<C> text) {
  const C separator[] = {C(':'), C('/'), C('/')};
  const size_t end = text.find(std::basic_string_view<C>(separator, 3));
  if (end == std::basic_string_view<C>::npos || end == 0) return {};
  for (size_t i = 0; i < end; ++i) {
    const C c = text[i];
    const bool letter = (c >= C('a') && c <= C('z')) || (c >= C('A') && c <= C('Z'));
    const bool other = (c >= C('0') && c <= C('9')) || c == C('+') || c == C('-') || c == C('.');
    if (!letter && (i == 0 || !other)) return {};
  }
  return text.substr(0, end);
}
}  // namespace

std::string_view MDUrlScheme(std::string_view text) { return UrlScheme(text); }
std::u16string_view MDUrlScheme(std::u16string_view text) { return UrlScheme(text); }

namespace {
// Picks 1 to 4 bytes by range: U+00E9 is below 0x800, so it becomes 0xC3 0xA9. Callers pass only
// values up to 0x10FFFF.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // U+1F600 becomes 0xF600 after the subtraction, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 =
    // 0xDE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}
}  // namespace

std::string MDToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one is joined: 0xD83D 0xDE00 gives 0x10000 + (0x3D<<10) +
    // 0x200 = 0x1F600. A lone high surrogate becomes U+FFFD, and the unit after it is read on its
    // own.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string MDToUtf8(const char16_t* text) {
  return text ? MDToUtf8(std::u16string_view(text, MDStrLen(text))) : std::string();
}

std::u16string MDToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A byte that starts no sequence (a continuation byte, or 0xF8 and above) keeps len 1 and
    // U+FFFD.
    char32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 0x6) {
      len = 2;
    } else if ((b >> 4) == 0xE) {
      len = 3;
    } else if ((b >> 3) == 0x1E) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= text.size();
      // Keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. A sequence
      // cut off by the end of the text fails before the loop.
      char32_t v = b & (0x7F >> len);
      for (size_t k = 1; ok && k < len; ++k) {
        const auto cb = static_cast<unsigned char>(text[i + k]);
        if ((cb & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cb & 0x3F);
      }
      // Indexed by len, kMin rejects overlong forms: C0 AF would decode to 0x2F, below 0x80, so it
      // becomes U+FFFD. Surrogates and values above 0x10FFFF are rejected as well.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        c = v;
      } else {
        // On failure only the lead byte is consumed and the bytes after it are read again: E2 82
        // 41 gives U+FFFD, U+FFFD, "A".
        len = 1;
        c = 0xFFFD;
      }
    }
    AppendUtf16(out, c);
    i += len;
  }
  return out;
}
