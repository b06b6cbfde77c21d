/*
 * Handles file names as raw bytes (current directory, application folder, joining) and writes the
 * host's stderr log. MDLogName escapes a name one sequence at a time, with MDIsValidUtf8 deciding
 * what is valid, and MDLogUnrepresentable uses both to report names that are not UTF-8.
 */
#include "core/UMDPaths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string MDCurrentDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      // getcwd writes a NUL-terminated string into the larger buffer, so the string is cut at the
      // first NUL.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return ".";
    // Starts at 256 bytes and doubles only while getcwd reports ERANGE; any other failure yields
    // ".".
    buf.resize(buf.size() * 2);
  }
}

std::string MDApplicationFolder(IMDKernel* kernel) {
  const char16_t* dir = nullptr;
  if (!kernel || MD_FAILED(kernel->GetApplicationDir(&dir)) || !dir || !*dir) return {};
  const std::u16string text = dir;
  std::string current = MDCurrentDirectory();
  // When the texts match, the directory's raw bytes are returned, so bytes that are not UTF-8
  // survive the round trip.
  if (MDToUtf16(current) == text) return current;
  return MDToUtf8(text);
}

std::string MDJoinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  // Examples: "/" with "a" gives "/a"; "" with "a" also gives "/a".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool MDIsValidUtf8(std::string_view bytes) {
  // Shortest forms only, no surrogates, nothing above U+10FFFF.
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > bytes.size()) return false;
    // The mask keeps the lead byte's payload: length 2 keeps 0x1F, 3 keeps 0x0F, 4 keeps 0x07.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(bytes[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // This rejects overlong forms: C0 80 decodes to 0, which is below kMin[2] = 0x80.
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string MDLogName(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    // The longest valid sequence starting here, if any.
    size_t len = 0;
    // A lead byte fixes the length of its sequence, so the first length that validates is the only
    // one.
    for (size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n)
      if (MDIsValidUtf8(bytes.substr(i, n))) {
        len = n;
        break;
      }
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      char esc[8];
      // Example: the byte 0xFF is written as "\xFF".
      std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(bytes[i]));
      out += esc;
      ++i;
    }
  }
  return out;
}

void MDLog(const std::string& text) {
  const std::string line = "Midavo: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void MDLogUnrepresentable(const char* what, std::string_view name) {
  if (MDIsValidUtf8(name)) return;
  MDLog(std::string(what) + " \"" + MDLogName(name) +
        "\" is not valid UTF-8; it is used as it is, and where its name must be UTF-16 text it "
        "reads \"" + MDToUtf8(MDToUtf16(name)) + "\"");
}
