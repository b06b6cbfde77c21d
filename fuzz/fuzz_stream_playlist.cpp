// What a station link may answer with besides audio: a playlist's text, and the targets of its
// entries and of redirects resolved against the URL that was asked for. Input: the base URL up
// to the first newline, then the playlist's text (also taken whole as one Location).
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "UMDStreamParse.h"

namespace {

bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool OurScheme(const std::string& s) {
  std::string head = s.substr(0, 8);
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0 || head.rfind("mdsf://", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string base = in.substr(0, nl);
  const std::string text = nl == std::string::npos ? std::string() : in.substr(nl + 1);

  const std::vector<std::string> entries = MDParsePlaylist(text, base);
  MD_FUZZ_CHECK(entries.size() <= 64);
  for (const std::string& e : entries) {
    // Every entry is an absolute URL of a scheme we play, with no byte that could end a
    // request line.
    MD_FUZZ_CHECK(!e.empty() && !HasControl(e) && OurScheme(e));
    TMDStreamUrl u;
    if (MDParseStreamUrl(e, u)) MD_FUZZ_CHECK(!u.Host.empty() && u.Port != 0 && !u.Path.empty() && u.Path[0] == '/');
  }
  const std::string target = MDResolveUrl(base, text);
  if (!target.empty()) MD_FUZZ_CHECK(!HasControl(target) && OurScheme(target));
  // A text that names streams but does not look like a playlist is only read when the server
  // calls it one; what looks like one is never an HLS playlist.
  if (MDLooksLikePlaylist(text)) MD_FUZZ_CHECK(text.find("#EXT-X-TARGETDURATION") == std::string::npos);
  return 0;
}
