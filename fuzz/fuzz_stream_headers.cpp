// The HTTP/ICY answer of a stream server: status line and header lines, then the body, fed in
// pieces of the sizes a network read may bring. Input: one byte for the piece size, then what
// the server sends.
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "UMDBase.h"
#include "FuzzStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFedStream s(true);
  if (!MDFeedInPieces(s, data, size, 7)) return 0;
  TMDStreamParser& parser = s.Parser;
  const std::vector<uint8_t>& audio = s.Audio;

  using TPhase = TMDStreamParser::TPhase;
  MD_FUZZ_CHECK(parser.Phase() == TPhase::Audio || parser.Phase() == TPhase::Failed ||
                parser.Phase() == TPhase::Redirect || parser.Phase() == TPhase::Playlist);
  if (parser.Phase() == TPhase::Redirect)
    MD_FUZZ_CHECK(!parser.Location().empty() && parser.Location().find_first_of("\r\n") == std::string::npos);
  if (parser.Phase() == TPhase::Playlist)
    MD_FUZZ_CHECK(parser.PlaylistText().size() <= MDStreamDetectLimit && !MDParsePlaylist(parser.PlaylistText(), "http://h/").empty());
  if (parser.Phase() == TPhase::Failed)
    MD_FUZZ_CHECK(parser.Failure() == MD_E_HTTP_STATUS || parser.Failure() == MD_E_NOT_AUDIO);
  else if (parser.Phase() != TPhase::Redirect)
    MD_FUZZ_CHECK(parser.HttpStatus() >= 200 && parser.HttpStatus() <= 299);
  MD_FUZZ_CHECK((parser.Phase() == TPhase::Audio) == (parser.Kind() != TMDAudioKind::Unknown));
  MD_FUZZ_CHECK(audio.size() <= size);
  MD_FUZZ_CHECK(parser.Phase() == TPhase::Audio || audio.empty());
  // The station's name goes out as it came, whatever its bytes: GetStreamName converts it.
  const std::u16string name = MDToUtf16(parser.Name());
  MD_FUZZ_CHECK(name.size() <= parser.Name().size());
  MD_FUZZ_CHECK(parser.Name().find_first_of("\r\n") == std::string::npos);
  return 0;
}
