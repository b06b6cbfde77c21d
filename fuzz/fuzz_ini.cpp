// The INI reader and writer: any text reads without harm; a value the writer accepts reads back
// exactly as given, a second write of it changes nothing, and no other key changes its value.
// Input: section, key, value and another key's section and name (FuzzedDataProvider strings,
// each ended by a backslash and one more byte), then the file's text.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "FuzzCheck.h"
#include "settings/UMDIniFile.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A name as the file compares it: trimmed, ASCII letters folded.
std::string NameKey(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string section = in.ConsumeRandomLengthString(256);
  const std::string key = in.ConsumeRandomLengthString(256);
  const std::string value = in.ConsumeRandomLengthString(4096);
  const std::string otherSection = in.ConsumeRandomLengthString(256);
  const std::string otherKey = in.ConsumeRandomLengthString(256);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const auto before = MDIniLookup(text, otherSection, otherKey);
  if (before) {
    const std::string_view cut = MDIniCutChars(*before, MDIniMaxValueChars);
    MD_FUZZ_CHECK(before->compare(0, cut.size(), cut) == 0);
  }
  if (!MDIniCanStore(section, key, value)) return 0;

  const std::string written = MDIniUpdate(text, section, key, value);
  const auto read = MDIniLookup(written, section, key);
  MD_FUZZ_CHECK(read.has_value());
  MD_FUZZ_CHECK(*read == value);
  MD_FUZZ_CHECK(MDIniUpdate(written, section, key, value) == written);

  const bool sameKey = NameKey(section) == NameKey(otherSection) && NameKey(key) == NameKey(otherKey);
  if (!sameKey) MD_FUZZ_CHECK(MDIniLookup(written, otherSection, otherKey) == before);
  return 0;
}
