/*
 * Turns the program's arguments into options and absolute media items, checks items that arrive
 * from elsewhere, and keeps every batch of items for the modules behind IMDCommandLine.
 * MDParseCommandLine walks the arguments once and resolves each item through MDResolveItem against
 * a base directory, which MDCallerDirectory usually supplies. TMDCommandLine begins with an empty
 * batch 0, which SetFirstBatch fills. AddBatch appends later batches, and Start announces the
 * batches to the sink in index order. One mutex guards the batches, the sink pointer and the
 * detached flag, so the queries may run on any thread while batches arrive.
 */
#include "core/UMDCommandLine.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#ifndef MIDAVO_VERSION
// Used by MDVersionText when the build defines no version of its own.
#define MIDAVO_VERSION "4.0.0"
#endif

namespace {

namespace fs = std::filesystem;

// The option's name and, for "--name=value", its value.
struct TOption {
  std::string Name;
  std::string Value;
  bool HasValue = false;
};

TOption SplitOption(const std::string& arg) {
  TOption option;
  // Only an argument starting with "--" is split, at its first '=': "--settings=/a=b" gives the
  // name "--settings" and the value "/a=b", while "-h=1" stays one name and ends as an unknown
  // option.
  const size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
  option.Name = arg.substr(0, eq);
  if (eq != std::string::npos) {
    option.Value = arg.substr(eq + 1);
    option.HasValue = true;
  }
  return option;
}

std::string Absolute(const std::string& path, const std::string& baseDir) {
  // A relative path is joined to baseDir before it is normalised, so "../x" with base "/home/u/d"
  // becomes "/home/u/x"; an absolute path is only normalised.
  fs::path result = fs::path(path).is_absolute() ? fs::path(path) : fs::path(baseDir) / path;
  return result.lexically_normal().string();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text; false when an escape is malformed or decodes to a NUL.
bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // An escape needs two more characters, so "%4" at the end, or a "%" alone, fails instead of
    // reading past the text.
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
    // Non-hex digits, as in "%G1", fail here, and so does "%00", which would decode to a zero
    // byte.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    // Both letter cases are accepted, so "%2f" and "%2F" both give '/'.
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t code = 0, least = 0;
    // The lead byte fixes how many continuation bytes follow and the smallest code point that
    // length may encode: C3 A9 yields (0x03 << 6) | 0x29 = 0xE9 and passes, while the overlong C0
    // 80 yields 0, which is below 0x80, and fails.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, least = 0x10000;
    } else {
      // A stray continuation byte (10xxxxxx), or a lead byte of F8 or above, ends up here.
      return false;
    }
    // A sequence cut short by the end of the text fails before any continuation byte is read.
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool MDIsUrl(const std::string& text) { return !MDUrlScheme(text).empty(); }

std::string MDResolveItem(const std::string& item, const std::string& baseDir) {
  if (MDIsUrl(item)) {
    const size_t sep = item.find("://");
    std::string scheme = item.substr(0, sep);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "file") return item;
    // file://HOST/PATH: only this machine's files ("" or "localhost") become paths.
    const std::string rest = item.substr(sep + 3);
    const size_t slash = rest.find('/');
    // Without a slash after the host there is no path, so the text stays a URL.
    if (slash == std::string::npos) return item;
    const std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return item;
    std::string path;
    if (!PercentDecode(rest.substr(slash), &path)) return item;
    // The decoded path already begins with '/', so baseDir plays no part here.
    return fs::path(path).lexically_normal().string();
  }
  // Anything not shaped like a URL is a path and is made absolute from baseDir.
  return Absolute(item, baseDir);
}

std::string MDCallerDirectory() {
  // The launcher's value counts only when it starts with '/'; an unset or relative value falls
  // back to the working directory.
  if (const char* caller = std::getenv(kMDCallerDirVariable); caller && caller[0] == '/')
    return caller;
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      // getcwd filled only part of the buffer, so the string is cut back to its real length.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // Only ERANGE, a buffer too small, is worth a retry; any other failure answers "/".
    if (errno != ERANGE) return "/";
    // The buffer doubles each round (256, 512, 1024, ...) until the path fits.
    buf.resize(buf.size() * 2);
  }
}

TMDCommandLineArgs MDParseCommandLine(const std::vector<std::string>& args,
                                      const std::string& baseDir) {
  TMDCommandLineArgs result;
  // Returns a copy of the result with Error set, so the flags and items gathered before the bad
  // argument stay in it.
  auto fail = [&](std::string why) {
    result.Error = std::move(why);
    return result;
  };
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--", and anything not starting with '-', is an item, and empty arguments
    // are dropped. A lone "-" is read as an option and is reported as unknown.
    if (optionsEnd || arg.empty() || arg[0] != '-') {
      if (!arg.empty()) result.Items.push_back(MDResolveItem(arg, baseDir));
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    const TOption option = SplitOption(arg);
    const bool flag = option.Name == "--help" || option.Name == "-h" ||
                      option.Name == "--version" || option.Name == "--enqueue" ||
                      option.Name == "--new-instance";
    if (flag) {
      // These flags take no value, so "--help=yes" is an error; repeating a flag only sets it
      // again.
      if (option.HasValue) return fail("option '" + option.Name + "' takes no value");
      if (option.Name == "--help" || option.Name == "-h") result.Help = true;
      if (option.Name == "--version") result.Version = true;
      if (option.Name == "--enqueue") result.Enqueue = true;
      if (option.Name == "--new-instance") result.NewInstance = true;
      continue;
    }
    if (option.Name == "--settings") {
      std::string dir = option.Value;
      // The folder can come as "--settings=DIR" or as the next argument; when there is no next
      // argument, parsing fails.
      if (!option.HasValue) {
        if (i + 1 >= args.size()) return fail("option '--settings' needs a folder");
        dir = args[++i];
      }
      // An explicit empty value such as "--settings=" fails in the same way.
      if (dir.empty()) return fail("option '--settings' needs a folder");
      dir = Absolute(dir, baseDir);
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      // Trailing slashes are stripped but a lone "/" is kept, so "/srv/cfg/" becomes "/srv/cfg"; a
      // later --settings replaces this value.
      result.SettingsDir = dir;
      continue;
    }
    // Any other dash argument ends the parse, and the message names the option without its value.
    return fail("unknown option '" + option.Name + "'");
  }
  return result;
}

std::string MDUsageText() {
  return "Usage: Midavo [OPTIONS] [FILE|URL]...\n"
         "Plays media files and streams. The files and URLs given are handed to the modules in\n"
         "order; the player opens the first, a playlist module queues them all.\n"
         "\n"
         "Options:\n"
         "  --enqueue         add the files to the Midavo that runs on the same settings folder\n"
         "                    without interrupting what it plays (with none running, Midavo\n"
         "                    starts with them as usual)\n"
         "  --new-instance    start a Midavo of its own even when one runs on the same settings\n"
         "                    folder\n"
         "  --settings DIR    keep settings.ini in DIR (default: the current directory)\n"
         "  -h, --help        show this help and exit\n"
         "  --version         show the versions of the program and of its plug-in contract and\n"
         "                    exit\n"
         "  --                every argument after it is a file, even one that starts with '-'\n"
         "\n"
         "Midavo loads its plug-ins from the Modules folder of its current directory; the\n"
         "installed launcher `midavo` starts it in a folder of your own. A second\n"
         "`Midavo FILE...` on the same settings folder hands its files to the one that runs and\n"
         "ends; without files it starts a Midavo of its own.\n"
         "\n"
         "Environment:\n"
         "  MIDAVO_CALLER_DIR where relative paths start from (the launcher sets it); default:\n"
         "                    the current directory\n"
         "\n"
         "Exit status: 0 when Midavo ended normally or handed its files over, 1 when it could\n"
         "not start or the running one refused the files, 2 for a bad option.\n";
}

std::string MDVersionText() {
  return std::string("Midavo ") + MIDAVO_VERSION + "\nplug-in contract " +
         std::to_string(MIDAVO_SDK_VERSION_MAJOR) + "." +
         std::to_string(MIDAVO_SDK_VERSION_MINOR) + "." +
         std::to_string(MIDAVO_SDK_VERSION_PATCH) + "\n";
}

std::string MDCheckItem(const std::string& item) {
  // The checks run in a fixed order and only the first failure is reported.
  if (item.empty()) return "an empty item";
  if (item.size() > kMDMaxItemBytes)
    return "an item longer than " + std::to_string(kMDMaxItemBytes) + " bytes";
  // Tab and newline count as control characters here; bytes 0x80 and above go on to the UTF-8
  // check.
  for (unsigned char c : item)
    if (c < 0x20 || c == 0x7F) return "an item with a control character";
  if (!IsUtf8(item)) return "an item that is not UTF-8 text";
  // A relative path is refused because no directory is at hand here to resolve it against.
  if (item[0] != '/' && !MDIsUrl(item)) return "an item that is neither an absolute path nor a URL";
  return "";
}

// ---------------------------------------------------------------------------------------------
// TMDCommandLine
// ---------------------------------------------------------------------------------------------

TMDCommandLine::TMDCommandLine() : FBatches(1) {}

void TMDCommandLine::SetFirstBatch(const std::vector<std::string>& items) {
  std::lock_guard<std::mutex> guard(FLock);
  // Only batch 0's items are replaced; its Enqueue flag stays false.
  FBatches[0].Items.clear();
  for (const std::string& item : items) FBatches[0].Items.push_back(MDToUtf16(item));
}

int32_t TMDCommandLine::AddBatch(const std::vector<std::string>& items, bool enqueue) {
  TBatch batch;
  batch.Enqueue = enqueue;
  // Items are converted to UTF-16 before the lock is taken, so the conversion never holds up
  // readers.
  for (const std::string& item : items) batch.Items.push_back(MDToUtf16(item));
  std::lock_guard<std::mutex> guard(FLock);
  // After Detach no batch is stored, and -1 tells the caller so.
  if (FDetached) return -1;
  FBatches.push_back(std::move(batch));
  // Batch 0 always exists, so the index of an added batch is at least 1.
  const auto index = static_cast<int32_t>(FBatches.size() - 1);
  // Announcing while FLock is still held keeps the announcements in index order.
  if (FSink) Announce_unlocked(index);
  return index;
}

void TMDCommandLine::Start(IMDMessageSink* sink) {
  std::lock_guard<std::mutex> guard(FLock);
  // Start after Detach does nothing, so a late start cannot bring the posting back.
  if (FDetached) return;
  FSink = sink;
  // A null sink is stored as such, and nothing is announced.
  if (!FSink) return;
  // An empty batch 0 is not announced, but batches 1 and up always are, in index order, even when
  // empty.
  if (!FBatches[0].Items.empty()) Announce_unlocked(0);
  for (size_t i = 1; i < FBatches.size(); ++i) Announce_unlocked(static_cast<int32_t>(i));
}

void TMDCommandLine::Detach() {
  std::lock_guard<std::mutex> guard(FLock);
  // Because Detach takes FLock, it returns only after any announcement in progress has finished.
  FSink = nullptr;
  FDetached = true;
}

void TMDCommandLine::Announce_unlocked(int32_t batch) {
  TMDMessage msg{};
  msg.Msg = MDM_NOTIFY;
  msg.Param1 = MDN_COMMANDLINE;
  // Param2 carries the batch index that the module then reads through GetBatchInfo and GetItem.
  msg.Param2 = batch;
  FSink->HandleMessage(&msg);
}

HRESULT MDCALL TMDCommandLine::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    // Only IID_IMDCommandLine is answered here; every other interface is left to the base class.
    if (iid == IID_IMDCommandLine) return MDHandOut<IMDCommandLine>(this, obj);
    return TBaseObject::QueryInterface(iid, obj);
  });
}

int32_t MDCALL TMDCommandLine::GetBatchCount() {
  std::lock_guard<std::mutex> guard(FLock);
  // Never below 1, since batch 0 is always present.
  return static_cast<int32_t>(FBatches.size());
}

HRESULT MDCALL TMDCommandLine::GetBatchInfo(int32_t batch, int32_t* itemCount, BOOL32* enqueue) {
  // Both out pointers are checked before any batch is looked at.
  if (!itemCount || !enqueue) return E_POINTER;
  std::lock_guard<std::mutex> guard(FLock);
  // An index outside [0, count) fails, and no out value is written then.
  if (batch < 0 || static_cast<size_t>(batch) >= FBatches.size()) return E_FAIL;
  *itemCount = static_cast<int32_t>(FBatches[batch].Items.size());
  *enqueue = FBatches[batch].Enqueue ? MD_TRUE : MD_FALSE;
  return S_OK;
}

HRESULT MDCALL TMDCommandLine::GetItem(int32_t batch, int32_t index, char16_t* buffer,
                                       int32_t size, int32_t* length) {
  if (!length) return E_POINTER;
  std::lock_guard<std::mutex> guard(FLock);
  if (batch < 0 || static_cast<size_t>(batch) >= FBatches.size()) return E_FAIL;
  const std::vector<std::u16string>& items = FBatches[batch].Items;
  if (index < 0 || static_cast<size_t>(index) >= items.size()) return E_FAIL;
  const std::u16string& item = items[index];
  *length = static_cast<int32_t>(item.size());
  // The length in UTF-16 units is reported first, so a caller can probe with a null buffer and
  // then retry. The buffer also needs room for the terminator: a 5-unit item needs size 6, and
  // size 5 returns S_FALSE with an empty string.
  if (!buffer || size <= *length) {
    if (buffer && size > 0) buffer[0] = u'\0';
    return S_FALSE;
  }
  // The item is copied without a terminator, which the next line writes at index length.
  item.copy(buffer, item.size());
  buffer[item.size()] = u'\0';
  return S_OK;
}
