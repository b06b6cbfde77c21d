// The list file readers and writers, the order of a folder's files and the list's play order.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <set>

#include "UPlaylistFormats.h"
#include "UPlaylistModel.h"

namespace {

// Makes an empty file at path, creating any missing parent folders first. A failed ASSERT_TRUE
// here only returns from this helper: the failure is recorded, but the caller carries on.
void Touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// One entry that a reader should return, compared field by field with what ParseList gives.
struct TExpected {
  QString Location;  // relative to the fixture folder unless it has a scheme
  QString Title;
  // -1 stands for no known length, as with "#EXTINF:-1", "Length3=-1" or an entry that gives none.
  int Seconds;
  TEntryState State;
};

// A named input in one format, with the entries in the order the reader must return them.
struct TParseCase {
  const char* Name;
  TListFormat Format;
  QByteArray Data;
  std::vector<TExpected> Entries;
};

class ListFiles : public ::testing::Test {
 protected:
  // Three real files: a plain name, one in a subfolder with a blank, and a non-ASCII name. Any
  // other file location used in the cases does not exist and is expected back as Missing.
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    Touch(Path("a.mp3"));
    Touch(Path("sub/b c.ogg"));
    Touch(Path("ü.flac"));
  }
  // The readers get FDir.path() as the base for relative entries, so expected locations are built
  // with this too.
  QString Path(const QString& rel) const { return QDir(FDir.path()).filePath(rel); }
  QTemporaryDir FDir;
};

TEST_F(ListFiles, ReadersKeepEveryEntryAndMarkTheMissingOnes) {
  const QByteArray abs = Path("a.mp3").toUtf8();
  // Worked values: XSPF duration 61500 comes back as 61 seconds. PLS entries follow their numbers,
  // not the order of their lines. "pls told by content" is handed to the reader as M3U but read as
  // PLS. The lone byte 0xFC reads as "ü". A damaged XSPF keeps the track read so far, the
  // unfinished "x" marked Missing, and one empty Invalid entry for the damage.
  const std::vector<TParseCase> cases = {
      {"m3u extended, CRLF, BOM, relative/absolute/url/missing", TListFormat::M3U,
       "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:123,Artist - Song\r\nsub/b c.ogg\r\n" + abs +
           "\r\n\r\n#EXTINF:-1,Radio\r\nhttp://radio.example.org:8000/live\r\nnot/there.mp3\r\n",
       {{"sub/b c.ogg", "Artist - Song", 123, TEntryState::Unknown},
        {"a.mp3", "", -1, TEntryState::Unknown},
        {"http://radio.example.org:8000/live", "Radio", -1, TEntryState::Unknown},
        {"not/there.mp3", "", -1, TEntryState::Missing}}},
      {"m3u plain, backslashes, file URL, CR only", TListFormat::M3U,
       "sub\\b c.ogg\r" "file://" + QUrl::toPercentEncoding(Path("ü.flac"), "/") + "\r",
       {{"sub/b c.ogg", "", -1, TEntryState::Unknown}, {"ü.flac", "", -1, TEntryState::Unknown}}},
      {"m3u in Latin-1", TListFormat::M3U, QByteArray("\xFC.flac\n"),
       {{"ü.flac", "", -1, TEntryState::Unknown}}},
      {"pls out of order, CRLF, missing title", TListFormat::PLS,
       "[playlist]\r\nNumberOfEntries=3\r\nFile2=a.mp3\r\nTitle1=First\r\nFile1=sub/b c.ogg\r\n"
       "Length1=61\r\nFile3=http://example.org/s.ogg\r\nTitle3=Stream\r\nLength3=-1\r\nVersion=2\r\n",
       {{"sub/b c.ogg", "First", 61, TEntryState::Unknown},
        {"a.mp3", "", -1, TEntryState::Unknown},
        {"http://example.org/s.ogg", "Stream", -1, TEntryState::Unknown}}},
      {"pls told by content", TListFormat::M3U, "[playlist]\nFile1=gone.mp3\n",
       {{"gone.mp3", "", -1, TEntryState::Missing}}},
      {"xspf with percent-encoded file URL, relative, missing, url", TListFormat::XSPF,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">"
       "<trackList><track><location>file://" + QUrl::toPercentEncoding(Path("sub/b c.ogg"), "/") +
           "</location><title>B</title><duration>61500</duration></track>"
           "<track><location>a.mp3</location></track>"
           "<track><location>missing.ogg</location></track>"
           "<track><location>https://example.org/x.mp3</location></track></trackList></playlist>",
       {{"sub/b c.ogg", "B", 61, TEntryState::Unknown},
        {"a.mp3", "", -1, TEntryState::Unknown},
        {"missing.ogg", "", -1, TEntryState::Missing},
        {"https://example.org/x.mp3", "", -1, TEntryState::Unknown}}},
      {"xspf damaged after one track: kept, and the damage shown", TListFormat::XSPF,
       "<playlist><trackList><track><location>a.mp3</location></track><track><location>x</trackList>",
       {{"a.mp3", "", -1, TEntryState::Unknown}, {"x", "", -1, TEntryState::Missing},
        {"", "", -1, TEntryState::Invalid}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto got = ParseList(c.Data, FDir.path(), c.Format);
    ASSERT_EQ(got.size(), c.Entries.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& want = c.Entries[i];
      // Relative expectations are joined to the fixture folder. An empty location (the Invalid
      // marker) and URLs are compared as written.
      const QString location = want.Location.isEmpty() || IsUrl(want.Location) ? want.Location : Path(want.Location);
      EXPECT_EQ(got[i].Location, location);
      EXPECT_EQ(got[i].Title, want.Title);
      EXPECT_EQ(got[i].Seconds, want.Seconds);
      EXPECT_EQ(got[i].State, want.State);
      // A reason must be present exactly when the state is not Unknown.
      EXPECT_EQ(got[i].Reason.isEmpty(), want.State == TEntryState::Unknown);
    }
  }
}

TEST_F(ListFiles, WrittenListsReadBackTheSameWithPathsRelativeToTheList) {
  // The last entry lies outside the list's folder and does not exist, so it tests both an absolute
  // path and a Missing entry with a reason.
  std::vector<TPlaylistEntry> entries = {
      {Path("sub/b c.ogg"), "Title, with comma", 61, TEntryState::Unknown, {}},
      {Path("ü.flac"), "", -1, TEntryState::Unknown, {}},
      {"http://example.org/live?x=1&y=2", "Live", -1, TEntryState::Unknown, {}},
      {"/elsewhere/gone.mp3", "", -1, TEntryState::Missing, "file not found"},
  };
  for (TListFormat format : {TListFormat::M3U, TListFormat::PLS, TListFormat::XSPF}) {
    SCOPED_TRACE(static_cast<int>(format));
    const QByteArray data = WriteList(entries, FDir.path(), format);
    // Only the M3U text is inspected. A file inside the list's folder is written relative, with
    // its blank left as is. One outside stays absolute. Lines end in a bare LF.
    if (format == TListFormat::M3U) {
      EXPECT_TRUE(data.contains("\nsub/b c.ogg\n")) << data.constData();
      EXPECT_TRUE(data.contains("\n/elsewhere/gone.mp3\n")) << data.constData();
    }
    const auto back = ParseList(data, FDir.path(), format);
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < back.size(); ++i) {
      // Seconds and Reason are not compared. State comes back Missing for the fourth entry because
      // the reader marks it itself.
      EXPECT_EQ(back[i].Location, entries[i].Location);
      EXPECT_EQ(back[i].Title, entries[i].Title);
      EXPECT_EQ(back[i].State, entries[i].State);
    }
  }
}

// File names that a plain M3U or PLS line, or the XSPF reader, once turned into other names: a
// leading ':' (taken for a Qt resource, so never joined to the list's folder), a backslash (a
// separator in lists from other systems), a leading '#' (a comment), blanks at the ends
// (trimmed), a leading U+FEFF (dropped as a byte-order mark). Saved in any format, each reads back
// as itself.
TEST_F(ListFiles, UnusualFileNamesSurviveEveryFormat) {
  // Every name sits in the list's own folder, so each is written relative and meets the reader's
  // handling of a bare line or location.
  std::vector<TPlaylistEntry> entries;
  for (const QString& name : {QStringLiteral(":colon.mp3"), QStringLiteral("back\\slash.mp3"),
                              QStringLiteral("#hash.mp3"), QStringLiteral(" blanks .mp3 "),
                              QString(QChar(0xFEFF)) + QStringLiteral("mark.mp3")})
    entries.push_back({FDir.path() + u'/' + name, {}, -1, TEntryState::Unknown, {}});
  for (TListFormat format : {TListFormat::M3U, TListFormat::PLS, TListFormat::XSPF}) {
    SCOPED_TRACE(static_cast<int>(format));
    const QByteArray data = WriteList(entries, FDir.path(), format);
    const auto back = ParseList(data, FDir.path(), format);
    // The written bytes are printed on failure, so a mangled name can be seen in the output.
    ASSERT_EQ(back.size(), entries.size()) << data.constData();
    for (size_t i = 0; i < back.size(); ++i)
      EXPECT_EQ(back[i].Location, entries[i].Location) << data.constData();
  }
}

// What a list may hold but no file name or XSPF file can: control characters become U+FFFD in a
// location (the entry stays, marked missing) and a blank in a title; a file URL's path is tidied
// like a plain path. XSPF used to write such a location cut short, or with bytes of other memory.
TEST_F(ListFiles, ControlCharactersAndUntidyFileUrlsAreMadeSafeOnRead) {
  const auto got = ParseList(QByteArray("#EXTINF:5,A\x01" "B\na\x01" "b.mp3\n"
                                        "file:///x//y/./z.mp3\nhttp://h/\x10s\n"),
                             FDir.path(), TListFormat::M3U);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Location, FDir.path() + QStringLiteral("/a\uFFFDb.mp3"));
  EXPECT_EQ(got[0].Title, "A B");
  EXPECT_EQ(got[0].State, TEntryState::Missing);
  EXPECT_EQ(got[1].Location, "/x/y/z.mp3");
  EXPECT_EQ(got[2].Location, QStringLiteral("http://h/\uFFFDs"));
  // The tidied locations, U+FFFD included, must come through an XSPF write and read unchanged.
  const QByteArray xspf = WriteList(got, FDir.path(), TListFormat::XSPF);
  const auto back = ParseList(xspf, FDir.path(), TListFormat::XSPF);
  ASSERT_EQ(back.size(), got.size()) << xspf.constData();
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].Location, got[i].Location);
}

TEST_F(ListFiles, FiveThousandEntriesAllArrive) {
  QByteArray data = "#EXTM3U\n";
  // Each entry ends in CRLF. Checking entry 4999 shows that nothing was dropped or run together
  // along the way.
  for (int i = 0; i < 5000; ++i)
    data += "#EXTINF:" + QByteArray::number(i) + ",Song " + QByteArray::number(i) + "\r\nmusic/" +
            QByteArray::number(i) + ".mp3\r\n";
  const auto got = ParseList(data, FDir.path(), TListFormat::M3U);
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got[4999].Title, "Song 4999");
  EXPECT_EQ(got[4999].Location, Path("music/4999.mp3"));
  // "music/4999.mp3" is relative, so it is joined to the base folder, and it is Missing because no
  // such file was made.
  EXPECT_EQ(got[4999].State, TEntryState::Missing);
}

TEST_F(ListFiles, FoldersAddTheirMediaFilesInNaturalOrder) {
  for (const char* name : {"track 10.mp3", "track 2.mp3", "Track 1.ogg", "cover.jpg", "notes.txt", "track 02b.mp3"})
    Touch(Path(QStringLiteral("album/") + name));
  // A folder whose name ends in .mp3 must still be left out of the result.
  QDir().mkpath(Path("album/inner.mp3"));  // a folder, whatever its name
  // The folder is named relative to the base. The expected result drops .jpg, .txt and the inner
  // folder. It is sorted with "Track 1" first despite its capital, then "track 2" before "track
  // 02b" before "track 10".
  const auto got = ExpandItem(QStringLiteral("album"), FDir.path());
  QStringList names;
  for (const auto& e : got) names << QFileInfo(e.Location).fileName();
  EXPECT_EQ(names, QStringList({"Track 1.ogg", "track 2.mp3", "track 02b.mp3", "track 10.mp3"}));
}

TEST(NaturalOrder, NumbersCompareByValue) {
  // Each pair is strictly ascending. "007" before "8" shows that leading zeros do not count. "x"
  // before "x1" shows that a prefix comes first.
  const std::vector<std::pair<const char*, const char*>> less = {
      {"2", "10"}, {"a2b", "a10b"}, {"file9.mp3", "file10.mp3"}, {"A", "b"}, {"x", "x1"}, {"007", "8"}};
  for (const auto& [a, b] : less) {
    EXPECT_TRUE(NaturalLess(a, b)) << a << " < " << b;
    // The reverse check keeps NaturalLess from answering true for both orders.
    EXPECT_FALSE(NaturalLess(b, a)) << b << " < " << a;
  }
}

// Locations /m/0.mp3, /m/1.mp3 and so on do not exist. The states are set directly, so play order
// depends only on them.
std::vector<TPlaylistEntry> Entries(std::initializer_list<TEntryState> states) {
  std::vector<TPlaylistEntry> out;
  int n = 0;
  for (TEntryState s : states) out.push_back({QStringLiteral("/m/%1.mp3").arg(n++), {}, -1, s, {}});
  return out;
}

TEST(PlayOrder, NextFollowsRepeatAndPassesOverKnownBadEntries) {
  using S = TEntryState;
  // Repeat 0 is off, 1 is all and 2 is one, going by the case names. Automatic true is a track
  // finishing, false is the user's Next. Want -1 means nothing to play.
  struct TCase {
    const char* Name;
    std::vector<TPlaylistEntry> List;
    int Current, Repeat;
    bool Automatic;
    int Want;
  };
  // "nothing playable" uses repeat all and still expects -1, so wrapping over only Missing entries
  // must stop. Failed entries are not passed over, but Missing and Invalid ones are, unless the
  // user asks.
  const std::vector<TCase> cases = {
      {"next", Entries({S::Unknown, S::Unknown, S::Unknown}), 0, 0, true, 1},
      {"end without repeat", Entries({S::Unknown, S::Unknown}), 1, 0, true, -1},
      {"end with repeat all wraps", Entries({S::Unknown, S::Unknown}), 1, 1, true, 0},
      {"repeat one replays on completion", Entries({S::Unknown, S::Unknown}), 0, 2, true, 0},
      {"repeat one: the user's Next moves on", Entries({S::Unknown, S::Unknown}), 0, 2, false, 1},
      {"missing and invalid passed over", Entries({S::Unknown, S::Missing, S::Invalid, S::Unknown}), 0, 0, true, 3},
      {"a failed entry is tried again", Entries({S::Unknown, S::Failed}), 0, 0, true, 1},
      {"nothing playable", Entries({S::Missing, S::Missing}), 0, 1, true, -1},
      {"the user may pick a missing one", Entries({S::Unknown, S::Missing}), 0, 0, false, 1},
      {"no current: the first", Entries({S::Unknown, S::Unknown}), -1, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPlaylistModel model;
    model.Insert(c.List);
    model.SetCurrent(c.Current);
    model.SetRepeat(c.Repeat);
    EXPECT_EQ(model.NextIndex(c.Automatic), c.Want);
  }
}

TEST(PlayOrder, ShufflePlaysEveryEntryOnceFromTheCurrentOne) {
  TPlaylistModel model;
  // Eight entries, current 2, then shuffle on and two more added, ten in all. The nine calls must
  // each give a different one of the other nine. Then the round is spent and -1 follows, until
  // repeat all allows a new round.
  model.Insert(Entries({TEntryState::Unknown, TEntryState::Unknown, TEntryState::Unknown, TEntryState::Unknown,
                        TEntryState::Unknown, TEntryState::Unknown, TEntryState::Unknown, TEntryState::Unknown}));
  model.SetCurrent(2);
  model.SetShuffle(true);
  model.Insert(Entries({TEntryState::Unknown, TEntryState::Unknown}));  // added while shuffling
  std::set<int> seen{2};
  for (int i = 0; i < 9; ++i) {
    const int next = model.NextIndex(true);
    ASSERT_GE(next, 0);
    EXPECT_TRUE(seen.insert(next).second) << next << " twice";
    model.SetCurrent(next);
  }
  EXPECT_EQ(model.NextIndex(true), -1);
  model.SetRepeat(1);
  EXPECT_GE(model.NextIndex(true), 0);
}

TEST(PlayOrder, EditsKeepTheCurrentEntryAndTheSessionKeepsEverything) {
  QTemporaryDir dir;
  auto entries = Entries({TEntryState::Unknown, TEntryState::Missing, TEntryState::Unknown, TEntryState::Unknown});
  // Only entries 0, 2 and 3 get real files. Entry 1 keeps a path that does not exist.
  for (int i : {0, 2, 3}) {  // these exist; 1 does not
    entries[i].Location = dir.filePath(QStringLiteral("%1.mp3").arg(i));
    Touch(entries[i].Location);
  }
  TPlaylistModel model;
  model.Insert(entries);
  model.SetCurrent(2);
  // Moving the current entry from 2 to 0 must carry Current along to 0.
  ASSERT_TRUE(model.Move(2, 0));
  EXPECT_EQ(model.Current(), 0);
  EXPECT_EQ(model.At(0).Location, entries[2].Location);
  // After removing 0 the list is entries 0, 1 and 3. Next without completion gives index 0, the
  // entry that followed.
  ASSERT_TRUE(model.Remove(0));  // the current one goes: Next plays the one that followed it
  EXPECT_EQ(model.NextIndex(false), 0);
  EXPECT_EQ(model.At(0).Location, entries[0].Location);
  model.SetCurrent(1);
  // Index 9 is past the end and -1 is before the start, so both edits are refused.
  EXPECT_FALSE(model.Move(0, 9));
  EXPECT_FALSE(model.Remove(-1));
  model.SetRepeat(2);
  model.At(2).State = TEntryState::Failed;
  model.At(2).Reason = "could not be opened";

  TPlaylistModel back;
  // States are worked out again on load: entry 1 comes back Missing since its file is absent,
  // while entry 0 comes back Unknown. The Failed mark with its reason, the current index and
  // repeat are carried through the session.
  back.LoadSession(model.SaveSession());
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.At(0).Location, entries[0].Location);
  EXPECT_EQ(back.At(1).State, TEntryState::Missing);  // kept, and marked again
  EXPECT_EQ(back.At(2).State, TEntryState::Failed);  // the failure's mark survives too
  EXPECT_EQ(back.At(2).Reason, "could not be opened");
  EXPECT_EQ(back.At(0).State, TEntryState::Unknown);
  EXPECT_EQ(back.Current(), 1);
  EXPECT_EQ(back.Repeat(), 2);
}

}  // namespace
