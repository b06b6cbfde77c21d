// UMDModuleSetStore.h - the module sets the user keeps in the settings.
//
// A stored set has a name and an ordered list of modules, named by the `Name` of their module
// records (not by pool position, so adding or removing a library shifts nothing). The settings
// also name the active set, the one the host runs from its next start. Layout, section
// "ModuleSets":
//   Count=2                              the number of sets
//   Active=Default                       the active set's name ("" or unknown: none)
//   Set1=Default                         set 1's name
//   Modules1=Player Window|Simple Playback   set 1's modules in order, '|' between names
//   Set2=...                             ...
// In a module name '\' is written "\\" and '|' is written "\|". Entries past Count are left over
// from deleted sets and are never read (the store can only write keys, not remove them; they are
// blanked).
//
// Threads: any thread (the settings store serialises its writers); the functions keep no state.
#pragma once

#include <string>
#include <vector>

#include "UMDBase.h"

struct TMDStoredModuleSet {
  std::u16string Name;
  std::vector<std::u16string> Modules;
  bool operator==(const TMDStoredModuleSet&) const = default;
};

struct TMDModuleSetList {
  std::vector<TMDStoredModuleSet> Sets;
  std::u16string Active;  // the active set's name; "" for none
  // Whether the settings hold the section at all (false: never stored; the host then runs the
  // set built from the first two module records).
  bool Stored = false;

  // The position of the set named `name` in Sets, -1 when there is none.
  int32_t Find(std::u16string_view name) const;
};

inline constexpr char16_t kModuleSetsSection[] = u"ModuleSets";

// The stored sets; an empty list when there is no store or the section is missing. Sets with an
// empty name are dropped; of sets with the same name the first is kept.
TMDModuleSetList MDReadModuleSets(IMDSettings* settings);
// Writes the sets and the active name, then blanks the entries of sets past the new count that
// an earlier list of `previousCount` sets had. False when a write failed or a set cannot be
// stored (a module list longer than the store keeps); what was written stays.
bool MDWriteModuleSets(IMDSettings* settings, const TMDModuleSetList& list, int32_t previousCount);

// The list of module names as it is stored, and back.
std::u16string MDJoinModuleNames(const std::vector<std::u16string>& names);
std::vector<std::u16string> MDSplitModuleNames(std::u16string_view text);
