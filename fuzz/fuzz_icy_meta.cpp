// ICY metadata blocks inside an audio body: after every `interval` audio bytes a length byte
// (times 16) and that much metadata, whose StreamTitle='...'; names the title. Input: one byte
// for the interval (1 to 256), one for the piece size of the reads, then the body.
#include <glib.h>

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "UMDStreamParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int interval = int(data[0]) + 1;
  const size_t piece = size_t(data[1]) * 5 + 1;
  data += 2, size -= 2;
  TMDStreamParser parser(true);
  std::vector<uint8_t> audio;
  std::string title;
  bool titleChanged = false;
  const std::string header =
      "ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-metaint: " + std::to_string(interval) + "\r\n\r\n";
  parser.Feed(reinterpret_cast<const uint8_t*>(header.data()), header.size(), audio, title, titleChanged);
  MD_FUZZ_CHECK(parser.Phase() == TMDStreamParser::TPhase::Detect);
  for (size_t off = 0; off < size; off += piece) {
    parser.Feed(data + off, std::min(piece, size - off), audio, title, titleChanged);
    if (titleChanged) {
      // The title is handed on as text: always UTF-8, whatever the server sent.
      MD_FUZZ_CHECK(g_utf8_validate(title.data(), gssize(title.size()), nullptr));
      MD_FUZZ_CHECK(title.size() <= 255 * 16 * 2);
      titleChanged = false;
    }
  }
  MD_FUZZ_CHECK(audio.size() <= size);
  return 0;
}
