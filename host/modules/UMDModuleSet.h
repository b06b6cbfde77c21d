// UMDModuleSet.h - a module set: module records chosen from the loader's pool; activating the
// set creates one module per record, in the set's order. Main thread only (owned by the module
// loader).
//
// Set 0 is built by Fill from the first two records of the pool. The sets the user keeps in the
// settings (UMDModuleSetStore.h) follow it with indexes 1, 2, ...; FillByNames resolves their
// module names against the pool.
#pragma once

#include <string>
#include <vector>

#include "UMDBase.h"

class TMDModuleLoader;

class TMDModuleSet {
 public:
  explicit TMDModuleSet(TMDModuleLoader* loader) : FLoader(loader) {}

  // Exactly two entries: the loader's module-pool records 0 and 1; a record the pool does not
  // have is all zero, so activation skips it.
  HRESULT Fill();
  // One entry per name that the pool has, in the order of `names`. The k-th time a name occurs
  // in `names` it stands for the k-th pool record of that name, so a set of every record in
  // load order resolves to exactly those records even when two libraries use the same names.
  // Names the pool does not have make no entry; MissingNames lists them.
  HRESULT FillByNames(std::vector<std::u16string> names);
  // Copies entry `index` when it exists; otherwise leaves the buffer untouched.
  void GetModuleInfoAt(int32_t index, TMDModuleInfo* info) const;
  // The pool position of entry `index`; -1 for an empty entry or one that does not exist.
  int32_t PoolIndexAt(int32_t index) const;

  int32_t Index = 0;
  std::u16string Name;  // "" for set 0
  int32_t Count() const { return static_cast<int32_t>(FEntries.size()); }
  // The names the set was filled from (FillByNames), missing ones included.
  const std::vector<std::u16string>& ModuleNames() const { return FNames; }
  const std::vector<std::u16string>& MissingNames() const { return FMissing; }

 private:
  TMDModuleLoader* FLoader;  // the owner
  std::vector<TMDModuleInfo> FEntries;
  std::vector<int32_t> FPoolIndexes;  // parallel to FEntries
  std::vector<std::u16string> FNames;
  std::vector<std::u16string> FMissing;
};
