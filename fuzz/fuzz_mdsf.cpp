// The start of an MDSF stream (MPEG audio over bare TCP): an optional ID3v2 tag, then audio
// that must show MPEG frames. Once it does, everything from the first frame on is handed out
// unchanged. Input: one byte for the piece size of the reads, then what the server sends.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFedStream s(false);
  if (!MDFeedInPieces(s, data, size, 11)) return 0;
  TMDStreamParser& parser = s.Parser;
  const std::vector<uint8_t>& audio = s.Audio;

  MD_FUZZ_CHECK(!s.TitleChanged);
  if (parser.Phase() == TMDStreamParser::TPhase::Failed) {
    MD_FUZZ_CHECK(parser.Failure() == MD_E_NOT_AUDIO);
    MD_FUZZ_CHECK(audio.empty());
    return 0;
  }
  MD_FUZZ_CHECK(parser.Phase() == TMDStreamParser::TPhase::Audio);
  MD_FUZZ_CHECK(audio.size() >= 4 && audio.size() <= size);
  MD_FUZZ_CHECK(std::memcmp(audio.data(), data + (size - audio.size()), audio.size()) == 0);
  TMDMpegFrame first{};
  MD_FUZZ_CHECK(MDParseMpegFrameHeader(audio.data(), first));
  return 0;
}
