/*
 * Stores module sets in the "ModuleSets" section and reads them back. Module lists are joined into
 * one escaped string per set. The write path collects every key into one batch handed to
 * MDWriteSettings. Entries past the new count are blanked using the caller's previous count.
 */
#include "modules/UMDModuleSetStore.h"

#include "settings/UMDIniFile.h"
#include "settings/UMDSettings.h"

namespace {

// For example, Key(u"Set", 3) gives "Set3".
std::u16string Key(const char16_t* prefix, int32_t index) {
  return prefix + MDToUtf16(std::to_string(index));
}

// A failed read or a null value both give an empty string. An empty default also makes a missing
// key read as "".
std::u16string Read(IMDSettings* settings, const std::u16string& key) {
  const char16_t* value = nullptr;
  if (MD_FAILED(settings->ReadString(kModuleSetsSection, key.c_str(), u"", &value)) || !value)
    return {};
  return value;  // copied before the next read on this thread replaces it
}

}  // namespace

int32_t TMDModuleSetList::Find(std::u16string_view name) const {
  for (size_t i = 0; i < Sets.size(); ++i)
    if (Sets[i].Name == name) return static_cast<int32_t>(i);
  return -1;
}

// Each backslash or bar inside a name gets a leading backslash, so {"a|b", "c"} becomes "a\|b|c".
// An empty vector gives "".
std::u16string MDJoinModuleNames(const std::vector<std::u16string>& names) {
  std::u16string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += u'|';
    for (char16_t c : names[i]) {
      if (c == u'\\' || c == u'|') text += u'\\';
      text += c;
    }
  }
  return text;
}

// A backslash takes the next character literally. A backslash that ends the text is kept as
// itself. An empty text gives no names, while "|" gives two empty names.
std::vector<std::u16string> MDSplitModuleNames(std::u16string_view text) {
  std::vector<std::u16string> names;
  if (text.empty()) return names;
  std::u16string name;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\' && i + 1 < text.size()) {
      name += text[++i];
    } else if (text[i] == u'|') {
      names.push_back(std::move(name));
      name.clear();
    } else {
      name += text[i];
    }
  }
  names.push_back(std::move(name));
  return names;
}

TMDModuleSetList MDReadModuleSets(IMDSettings* settings) {
  TMDModuleSetList list;
  if (!settings) return list;
  int32_t count = -1;
  // A missing or negative Count leaves Stored false, which callers read as "never stored".
  if (MD_FAILED(settings->ReadInteger(kModuleSetsSection, u"Count", -1, &count)) || count < 0)
    return list;
  list.Stored = true;
  list.Active = Read(settings, u"Active");
  // A damaged count cannot make us read without end: sets are numbered densely from 1.
  for (int32_t i = 1; i <= count && i <= 10000; ++i) {
    TMDStoredModuleSet set;
    set.Name = Read(settings, Key(u"Set", i));
    // Set numbers are not renumbered. A set skipped here still uses up its index, and the next one
    // keeps reading at i+1.
    if (set.Name.empty() || list.Find(set.Name) >= 0) continue;
    set.Modules = MDSplitModuleNames(Read(settings, Key(u"Modules", i)));
    list.Sets.push_back(std::move(set));
  }
  return list;
}

bool MDWriteModuleSets(IMDSettings* settings, const TMDModuleSetList& list,
                       int32_t previousCount) {
  if (!settings) return false;
  bool ok = true;
  std::vector<TINIWriter::TWrite> writes;
  const int32_t count = static_cast<int32_t>(list.Sets.size());
  for (int32_t i = 1; i <= count; ++i) {
    const TMDStoredModuleSet& set = list.Sets[i - 1];
    const std::u16string modules = MDJoinModuleNames(set.Modules);
    // A longer list would come back cut: refuse it rather than lose its tail.
    if (modules.size() > MDIniMaxValueChars) {
      ok = false;
      continue;
    }
    writes.push_back({kModuleSetsSection, Key(u"Modules", i), modules});
    writes.push_back({kModuleSetsSection, Key(u"Set", i), set.Name});
  }
  writes.push_back({kModuleSetsSection, u"Count", MDToUtf16(std::to_string(count))});
  writes.push_back({kModuleSetsSection, u"Active", list.Active});
  // Every slot from count+1 through previousCount is overwritten with "". When previousCount <=
  // count, nothing is blanked.
  for (int32_t i = count + 1; i <= previousCount; ++i) {
    writes.push_back({kModuleSetsSection, Key(u"Set", i), u""});
    writes.push_back({kModuleSetsSection, Key(u"Modules", i), u""});
  }
  // One rewrite of the file: a reader never sees a count without its sets.
  return MDWriteSettings(settings, writes) && ok;
}
