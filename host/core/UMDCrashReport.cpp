// The crash report as the next start reads it. The handler that writes it is in
// UMDCrashReport_unix.cpp.
#include "core/UMDCrashReport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::string TMDCrashReport::Summary() const {
  // Builds text such as "signal 11 (SIGSEGV) during running in /p/x.so", or ends in ", not in a
  // plug-in".
  std::string text = "signal " + std::to_string(Signal) + " (" + SignalName + ")";
  if (!Phase.empty()) text += " during " + Phase;
  text += Library.empty() ? ", not in a plug-in" : " in " + Library;
  return text;
}

std::string MDCrashReportPath(const std::string& dir) {
  // A folder ending in '/' gets no second slash, so "/s/" gives "/s/crash.txt".
  if (dir.empty()) return "crash.txt";
  return dir.back() == '/' ? dir + "crash.txt" : dir + "/crash.txt";
}

std::optional<TMDCrashReport> MDReadCrashReport(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  TMDCrashReport report;
  report.Text = all.str();
  // Only the first 64 KiB are kept and searched for key lines.
  if (report.Text.size() > 64 * 1024) report.Text.resize(64 * 1024);
  std::istringstream lines(report.Text);
  bool signal = false;
  for (std::string line; std::getline(lines, line);) {
    auto value = [&](const char* key) -> std::optional<std::string> {
      const std::string prefix = std::string(key) + ": ";
      if (line.rfind(prefix, 0) != 0) return std::nullopt;
      return line.substr(prefix.size());
    };
    if (auto v = value("signal")) {
      char* end = nullptr;
      report.Signal = static_cast<int>(std::strtol(v->c_str(), &end, 10));
      while (end && *end == ' ') ++end;
      report.SignalName = end ? end : "";
      // Only a positive number after "signal: " makes the file count as a crash report.
      signal = report.Signal > 0;
    } else if (auto v = value("during")) {
      report.Phase = *v;
    } else if (auto v = value("plug-in")) {
      // The word "none" leaves Library empty, which Summary turns into "not in a plug-in".
      if (*v != "none") report.Library = *v;
    }
  }
  if (!signal) return std::nullopt;
  return report;
}

bool MDRetireCrashReport(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string old =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "crash.old.txt";
  return std::rename(path.c_str(), old.c_str()) == 0;
}
