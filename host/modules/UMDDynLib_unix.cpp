/*
 * Wraps dlopen, dlsym, dlclose and dladdr1 behind an opaque handle, refuses renames onto an
 * existing name, and lists a folder's regular files by suffix in byte order.
 */
#include "modules/UMDDynLib.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace MDDynLib {

// RTLD_NOW resolves every symbol during dlopen, so a library with unresolved symbols fails here
// instead of at its first call. RTLD_LOCAL keeps its symbols from resolving later libraries.
THandle Load(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* Symbol(THandle lib, const char* name) { return lib ? ::dlsym(lib, name) : nullptr; }

void Free(THandle lib) {
  if (lib) ::dlclose(lib);
}

bool Contains(THandle lib, const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  // An address inside no loaded object makes dladdr1 return 0, which gives false.
  if (!lib || !address ||
      !::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP))
    return false;
  return static_cast<void*>(map) == lib;  // a dlopen handle is the object's link map
}

bool Rename(const std::string& from, const std::string& to, std::string* why) {
  struct stat st {};
  // lstat also sees a dangling link at the target, so even that name counts as taken and is not
  // silently replaced.
  if (::lstat(to.c_str(), &st) == 0) {
    if (why) *why = "a file of that name is already there";
    return false;
  }
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (why) *why = std::strerror(errno);
  return false;
}

std::vector<std::string> ScanFolder(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Matches only at the end of the name, so with suffix ".so" the name "a.so.disabled" is
    // skipped.
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    struct stat st {};
    const std::string path = folder + "/" + name;
    // stat follows links, so a link to a regular file is kept, while directories such as "." and
    // ".." and dangling links are dropped.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(dir);
  // std::string compares bytes as unsigned values, so "B.so" sorts before "a.so".
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = folder + "/" + name;
  return names;
}

}  // namespace MDDynLib
