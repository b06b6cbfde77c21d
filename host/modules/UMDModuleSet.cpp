/*
 * Picks module records out of the loader's pool and keeps them with their pool positions, in two
 * parallel vectors. Fill takes fixed pool slots 0 and 1. FillByNames resolves a list of names and
 * records which names the pool lacks. The getters refuse out-of-range indexes.
 */
#include "modules/UMDModuleSet.h"

#include <map>

#include "modules/UMDModuleLoader.h"

HRESULT TMDModuleSet::Fill() {
  FEntries.assign(2, TMDModuleInfo{});
  FPoolIndexes.assign(2, -1);
  // A slot past the pool's end keeps its zeroed record and pool index -1.
  for (int32_t i = 0; i < 2 && i < FLoader->ModulePoolCount(); ++i) {
    FLoader->GetModuleInfoAt(i, &FEntries[i]);
    FPoolIndexes[i] = i;
  }
  return S_OK;
}

HRESULT TMDModuleSet::FillByNames(std::vector<std::u16string> names) {
  FEntries.clear();
  FPoolIndexes.clear();
  FMissing.clear();
  std::map<std::u16string, int32_t> used;  // how often each name was taken so far
  for (const std::u16string& name : names) {
    // skip is how many earlier occurrences of this name were already resolved. For example, with
    // names {"A","A"} and pool records named A at 1 and 3, the second "A" has skip 1. It passes
    // record 1, where skip-- tests 1 against 0, and takes record 3. A non-matching name never
    // evaluates skip--.
    int32_t skip = used[name]++;
    int32_t found = -1;
    for (int32_t i = 0; i < FLoader->ModulePoolCount() && found < 0; ++i) {
      TMDModuleInfo record{};
      FLoader->GetModuleInfoAt(i, &record);
      if (record.Name && name == record.Name && skip-- == 0) found = i;
    }
    if (found < 0) {
      FMissing.push_back(name);
      continue;
    }
    TMDModuleInfo record{};
    FLoader->GetModuleInfoAt(found, &record);
    FEntries.push_back(record);
    FPoolIndexes.push_back(found);
  }
  FNames = std::move(names);
  return S_OK;
}

void TMDModuleSet::GetModuleInfoAt(int32_t index, TMDModuleInfo* info) const {
  if (info && index >= 0 && index < Count()) *info = FEntries[index];
}

int32_t TMDModuleSet::PoolIndexAt(int32_t index) const {
  return index >= 0 && index < Count() ? FPoolIndexes[index] : -1;
}
