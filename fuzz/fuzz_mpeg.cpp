// MPEG audio frame headers and the two-frames-in-a-row check that decides whether a stream is
// MPEG audio. Input: the stream's first bytes.
#include <vector>

#include "FuzzCheck.h"
#include "UMDStreamParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The longest frame: MPEG-2.5 layer II at 160 kbit/s and 8000 Hz, padded.
  constexpr int kLongestFrame = 144 * 160000 / 8000 + 1;
  for (size_t i = 0; i + 4 <= size; ++i) {
    TMDMpegFrame f{};
    if (!MDParseMpegFrameHeader(data + i, f)) continue;
    MD_FUZZ_CHECK(f.Length > 4 && f.Length <= kLongestFrame);
    MD_FUZZ_CHECK(f.Layer >= 1 && f.Layer <= 3);
    MD_FUZZ_CHECK(f.Rate >= 8000 && f.Rate <= 48000);
  }
  const std::vector<uint8_t> d(data, data + size);
  size_t start = size;
  const TMDMpegDetect result = MDDetectMpeg(d, start);
  if (result == TMDMpegDetect::Audio) {
    MD_FUZZ_CHECK(start + 4 <= size);
    TMDMpegFrame a{}, b{};
    MD_FUZZ_CHECK(MDParseMpegFrameHeader(data + start, a));
    MD_FUZZ_CHECK(start + size_t(a.Length) + 4 <= size);
    MD_FUZZ_CHECK(MDParseMpegFrameHeader(data + start + a.Length, b));
    MD_FUZZ_CHECK(a.Version == b.Version && a.Layer == b.Layer && a.Rate == b.Rate);
  }
  if (size >= MDStreamDetectLimit) MD_FUZZ_CHECK(result != TMDMpegDetect::NeedMore);

  // A search that goes on where the search of a shorter piece stopped finds the same.
  if (size >= 1) {
    const std::vector<uint8_t> head(data, data + data[0] % (size + 1));
    size_t from = 0, headStart = 0, resumedStart = size;
    if (MDDetectMpeg(head, headStart, from) == TMDMpegDetect::NeedMore) {
      MD_FUZZ_CHECK(MDDetectMpeg(d, resumedStart, from) == result);
      if (result == TMDMpegDetect::Audio) MD_FUZZ_CHECK(resumedStart == start);
    }
  }
  return 0;
}
