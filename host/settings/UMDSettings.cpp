// UMDSettings.cpp - TINIWriter over TMDIniFile.
#include "settings/UMDSettings.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/UMDPaths.h"
#include "settings/UMDIniFile.h"

namespace {

constexpr char16_t kStoreName[] = u"Advanced INI Settings Writer";
constexpr char16_t kStoreUrl[] = u"https://midavo.example.org/";

// Nil texts are empty texts.
const char16_t* OrEmpty(const char16_t* text) { return text ? text : u""; }

// Whether a UTF-16 text converts to UTF-8 and back unchanged (no unpaired surrogate).
bool IsWellFormed(const char16_t* text) {
  // A null text is read as empty, so it counts as well formed.
  for (const char16_t* p = OrEmpty(text); *p; ++p) {
    // A high surrogate needs a low one right after it. At the end of the text p[1] is the
    // terminating zero, which fails the check. ++p then skips the low half of the pair.
    if (*p >= 0xD800 && *p <= 0xDBFF) {
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) return false;
      ++p;
    } else if (*p >= 0xDC00 && *p <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits only, at most 32 bits of value (leading zeros are free): the int32 bit pattern.
std::optional<int32_t> ParseHex(std::string_view digits) {
  // Rejects "$" with nothing after it.
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
    // The check after each digit keeps v at most 0xFFFFFFFF before the next multiply, so v*16+15
    // cannot overflow. "100000000" (nine digits) is refused, while "000000001" is accepted.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  // The digits are taken as unsigned and the bits reinterpreted. "FFFFFFFF" gives -1 and
  // "$80000000" gives INT32_MIN.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Optional sign and decimal digits, within the int32 range.
std::optional<int32_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Allowing one past INT32_MAX lets "-2147483648" parse. The same digits without a minus sign
    // are refused below. Stopping here also keeps v from overflowing int64 on long digit strings.
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<int32_t> ParseInteger(std::string_view text) {
  // "0x" alone has size 2, so it goes to ParseDecimal and fails there rather than reaching
  // ParseHex with no digits.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return ParseHex(text.substr(2));
  if (!text.empty() && text.front() == '$') return ParseHex(text.substr(1));
  return ParseDecimal(text);
}

}  // namespace

TINIWriter::TINIWriter(IMDKernel* kernel, const std::u16string& folder) : FKernel(kernel) {
  // With a null kernel, or with no folder below, FPath stays empty. Every read then fails with
  // E_FAIL and every write returns false.
  if (!kernel) return;
  FDescription.Name = kStoreName;
  FDescription.Description = kStoreName;
  FDescription.Url = kStoreUrl;
  FDescription.Version = 0x00080000;
  // The folder's bytes, so a folder whose name is not UTF-8 holds settings like any other; a
  // folder named on the command line (--settings) comes as text.
  const std::string dir = folder.empty() ? MDApplicationFolder(kernel) : MDToUtf8(folder);
  if (dir.empty()) return;
  FPath = MDJoinPath(dir, "settings.ini");
  FFileName = MDToUtf16(FPath);
}

HRESULT MDCALL TINIWriter::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    if (iid == IID_IMDSettings) return MDHandOut<IMDSettings>(this, obj);
    return TMDComObject::QueryInterface(iid, obj);
  });
}

HRESULT MDCALL TINIWriter::HandleMessage(const TMDMessage*) { return S_OK; }

HRESULT MDCALL TINIWriter::ReadString(const char16_t* section, const char16_t* key,
                                      const char16_t* def, const char16_t** value) {
  if (!value) return E_FAIL;
  try {
    // Thrown so that the catch below hands back def with E_FAIL, as for any other read error.
    if (FPath.empty()) throw std::runtime_error("no settings file");
    const auto stored = TMDIniFile(FPath).ReadString(MDToUtf8(section), MDToUtf8(key));
    if (!stored) {
      *value = OrEmpty(def);
      return S_FALSE;
    }
    std::u16string text = MDToUtf16(*stored);
    {
      // Each calling thread has its own slot. The returned pointer refers to the slot's text and
      // stays valid until the same thread's next ReadString replaces it. The lock guards only the
      // shared map, not the text.
      std::lock_guard guard(FResultsLock);
      std::u16string& slot = FResults[std::this_thread::get_id()];
      slot.swap(text);
      *value = slot.c_str();
    }
    // S_OK only when the stored value differs from the default. A stored value equal to def also
    // gives S_FALSE.
    return *stored == MDToUtf8(def) ? S_FALSE : S_OK;
  } catch (...) {
    *value = def;
    return E_FAIL;
  }
}

HRESULT MDCALL TINIWriter::WriteString(const char16_t* section, const char16_t* key,
                                       const char16_t* value) {
  return MDGuard([&]() -> HRESULT {
    // Unpaired surrogates are refused before conversion, since they would not read back as
    // written.
    if (!IsWellFormed(section) || !IsWellFormed(key) || !IsWellFormed(value)) return E_UNEXPECTED;
    return Write(section, key, MDToUtf8(value)) ? S_OK : E_UNEXPECTED;
  });
}

HRESULT MDCALL TINIWriter::ReadInteger(const char16_t* section, const char16_t* key, int32_t def,
                                       int32_t* value) {
  if (!value) return E_FAIL;
  try {
    *value = ReadIntegerOrThrow(section, key, def);
    // Success always reports S_FALSE, whether the value came from the file or from def.
    return S_FALSE;
  } catch (...) {
    *value = def;
    return E_FAIL;
  }
}

HRESULT MDCALL TINIWriter::WriteInteger(const char16_t* section, const char16_t* key,
                                        int32_t value) {
  return MDGuard([&]() -> HRESULT {
    if (!IsWellFormed(section) || !IsWellFormed(key)) return E_UNEXPECTED;
    return Write(section, key, std::to_string(value)) ? S_OK : E_UNEXPECTED;
  });
}

HRESULT MDCALL TINIWriter::ReadBool(const char16_t* section, const char16_t* key, BOOL32 def,
                                    BOOL32* value) {
  if (!value) return E_FAIL;
  try {
    *value = ReadIntegerOrThrow(section, key, def ? 1 : 0) ? MD_TRUE : MD_FALSE;
    return S_FALSE;
  } catch (...) {
    *value = def;
    return E_FAIL;
  }
}

HRESULT MDCALL TINIWriter::WriteBool(const char16_t* section, const char16_t* key, BOOL32 value) {
  return MDGuard([&]() -> HRESULT {
    if (!IsWellFormed(section) || !IsWellFormed(key)) return E_UNEXPECTED;
    // Stored as "1" or "0", which ReadBool parses back through ParseInteger.
    return Write(section, key, value ? "1" : "0") ? S_OK : E_UNEXPECTED;
  });
}

int32_t TINIWriter::ReadIntegerOrThrow(const char16_t* section, const char16_t* key,
                                       int32_t def) const {
  if (FPath.empty()) throw std::runtime_error("no settings file");
  const auto stored = TMDIniFile(FPath).ReadString(MDToUtf8(section), MDToUtf8(key));
  if (!stored) return def;
  // Text that does not parse, such as "12abc", gives def rather than an error.
  return ParseInteger(*stored).value_or(def);
}

bool TINIWriter::Write(const char16_t* section, const char16_t* key,
                       const std::string& value) const {
  if (FPath.empty()) return false;
  // False also when MDIniCanStore refuses the names or the value.
  return TMDIniFile(FPath).WriteString(MDToUtf8(section), MDToUtf8(key), value);
}

bool TINIWriter::WriteMany(const std::vector<TWrite>& writes) const {
  if (FPath.empty()) return false;
  try {
    std::vector<TMDIniFile::TEntry> entries;
    entries.reserve(writes.size());
    for (const TWrite& w : writes) {
      // One malformed entry fails the whole batch before anything is written.
      if (!IsWellFormed(w.Section.c_str()) || !IsWellFormed(w.Key.c_str()) || !IsWellFormed(w.Value.c_str()))
        return false;
      entries.push_back({MDToUtf8(w.Section), MDToUtf8(w.Key), MDToUtf8(w.Value)});
    }
    return TMDIniFile(FPath).WriteStrings(entries);
  } catch (...) {
    return false;
  }
}

bool MDWriteSettings(IMDSettings* settings, const std::vector<TINIWriter::TWrite>& writes) {
  if (!settings) return false;
  // A TINIWriter stores all writes through one rewrite, all or nothing. Any other IMDSettings gets
  // one WriteString per entry. That loop goes on past a failure, so earlier entries may stay
  // written while the result is false.
  if (const auto* store = dynamic_cast<const TINIWriter*>(settings)) return store->WriteMany(writes);
  bool ok = true;
  for (const TINIWriter::TWrite& w : writes)
    ok &= MD_SUCCEEDED(settings->WriteString(w.Section.c_str(), w.Key.c_str(), w.Value.c_str()));
  return ok;
}
