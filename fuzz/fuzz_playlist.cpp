// The list file readers (M3U/M3U8, PLS, XSPF): any bytes read without harm, and a list read in
// any format and written in any format reads back with the same entries: every entry that names
// something, in order, with the same location and length, and its title (blanks aside: a title
// is kept on one line). Input: one byte choosing the format to read (its value modulo 3: M3U,
// PLS, XSPF; an M3U reader that sees PLS or XSPF content reads that), then the file's bytes.
// The list's folder does not exist, so every local entry is marked missing without a disk
// search.
#include <QString>

#include "FuzzCheck.h"
#include "UPlaylistFormats.h"

namespace {

const QString kBase = QStringLiteral("/nonexistent-midavo-fuzz/lists");
constexpr TListFormat kFormats[] = {TListFormat::M3U, TListFormat::PLS, TListFormat::XSPF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const TListFormat readAs = kFormats[data[0] % 3];
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const std::vector<TPlaylistEntry> read = ParseList(bytes, kBase, readAs);
  // The writers leave out what names nothing (an empty entry, or a damaged file's note).
  std::vector<TPlaylistEntry> kept;
  for (const TPlaylistEntry& e : read) {
    MD_FUZZ_CHECK(e.Location.isEmpty() || e.Seconds >= -1);
    if (!e.Location.isEmpty()) kept.push_back(e);
  }
  for (TListFormat format : kFormats) {
    const QByteArray written = WriteList(kept, kBase, format);
    const std::vector<TPlaylistEntry> back = ParseList(written, kBase, format);
    MD_FUZZ_CHECK(back.size() == kept.size());
    for (size_t i = 0; i < back.size(); ++i) {
      MD_FUZZ_CHECK(back[i].Location == kept[i].Location);
      MD_FUZZ_CHECK(back[i].Seconds == kept[i].Seconds);
      MD_FUZZ_CHECK(back[i].Title.simplified() == kept[i].Title.simplified());
    }
  }
  return 0;
}
