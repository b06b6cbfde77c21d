// The module loader's answers to crashes and to modules that do not stop: the library a crash
// names, disabling and enabling libraries, and libraries that must stay loaded.
#include <sys/stat.h>

#include "core/UMDPaths.h"
#include "modules/UMDModuleLoader.h"

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A plain file name: no separator, not "." or "..".
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool TBaseLibrary::Contains(const void* address) const {
  return MDDynLib::Contains(FHandle, address);
}

std::string TMDModuleLoader::CrashedLibrary() const {
  if (!FLastCrash || FLastCrash->Library.empty() || FFolder.empty()) return {};
  const std::string& path = FLastCrash->Library;
  // The report is a file anybody may edit: only a library of this Modules folder is taken.
  const std::string prefix = FFolder + "/";
  if (path.rfind(prefix, 0) != 0 || !IsPlainName(path.substr(prefix.size()))) return {};
  return path;
}

std::vector<std::string> TMDModuleLoader::DisabledLibraries() const {
  std::vector<std::string> names;
  if (FFolder.empty()) return names;
  for (const std::string& path :
       MDDynLib::ScanFolder(FFolder, std::string(".so") + kDisabledSuffix))
    names.push_back(path.substr(FFolder.size() + 1));
  return names;
}

bool TMDModuleLoader::DisableLibrary(const std::string& path, std::string* why) {
  const std::string prefix = FFolder + "/";
  if (FFolder.empty() || path.rfind(prefix, 0) != 0 || !IsPlainName(path.substr(prefix.size())) ||
      !EndsWith(path, ".so")) {
    if (why) *why = "not a library of the Modules folder";
    return false;
  }
  if (!IsFile(path)) {
    if (why) *why = "the file is gone";
    return false;
  }
  if (!MDDynLib::Rename(path, path + kDisabledSuffix, why)) return false;
  Log("the library " + MDLogName(path) + " is disabled from the next start on (renamed to " +
      MDLogName(path.substr(prefix.size())) + kDisabledSuffix + ")");
  return true;
}

bool TMDModuleLoader::EnableLibrary(const std::string& name, std::string* why) {
  if (FFolder.empty() || !IsPlainName(name) ||
      !EndsWith(name, std::string(".so") + kDisabledSuffix)) {
    if (why) *why = "not a disabled library of the Modules folder";
    return false;
  }
  const std::string from = MDJoinPath(FFolder, name);
  const std::string to = from.substr(0, from.size() - (sizeof kDisabledSuffix - 1));
  if (!IsFile(from)) {
    if (why) *why = "the file is gone";
    return false;
  }
  if (!MDDynLib::Rename(from, to, why)) return false;
  Log("the library " + MDLogName(to) + " is enabled again from the next start on");
  return true;
}

void TMDModuleLoader::KeepLibrariesOf(const std::vector<IMDModule*>& objects) {
  for (auto& lib : FLibraries) {
    if (!lib || !lib->Loaded()) continue;
    for (IMDModule* object : objects) {
      // The object's first word is its table of functions, in its library's code.
      if (!object || !lib->Contains(*reinterpret_cast<void* const*>(object))) continue;
      Log("the library " + MDLogName(lib->File()) +
          " stays loaded: a module of it did not stop");
      lib->Abandon();
      break;
    }
  }
}
