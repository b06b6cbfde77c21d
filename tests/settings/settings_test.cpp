// The settings store: statuses, value forms, the file format, refused texts, failures, and
// writers in many threads and processes (one of them killed mid-write).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UMDBase.h"
#include "settings/UMDSettings.h"

namespace fs = std::filesystem;

namespace {

// A kernel whose only part the store uses is GetApplicationDir.
class TDirKernel final : public IMDKernel {
 public:
  // The directory is a public, assignable field so that a test can change what GetApplicationDir
  // reports after a store has been built, and check that the store keeps the path it took at
  // construction.
  explicit TDirKernel(std::u16string dir) : Dir(std::move(dir)) {}
  std::u16string Dir;

  // Every query is refused and the out pointer cleared, so a TComPtr query against this kernel
  // always comes back empty.
  HRESULT MDCALL QueryInterface(const GUID&, void** obj) override {
    *obj = nullptr;
    return E_NOINTERFACE;
  }
  // Reference counting is a no-op that always answers 1 and never deletes; the object's lifetime
  // belongs to the fixture's unique_ptr or to the stack frame that declares it.
  uint32_t MDCALL AddRef() override { return 1; }
  uint32_t MDCALL Release() override { return 1; }
  HRESULT MDCALL HandleMessage(const TMDMessage*) override { return S_OK; }
  HRESULT MDCALL GetKernelInfo(TMDKernelInfo*) override { return S_OK; }
  HRESULT MDCALL GetKernelValue(int32_t*) override { return S_OK; }
  // The pointer handed out points into Dir, so it stays valid only until Dir is reassigned or the
  // kernel is destroyed.
  HRESULT MDCALL GetApplicationDir(const char16_t** dir) override {
    *dir = Dir.c_str();
    return S_OK;
  }
  HRESULT MDCALL GetApplication(void**) override { return S_OK; }
  HRESULT MDCALL GetInstance(MDHANDLE*) override { return S_OK; }
  HRESULT MDCALL GetMainWindow(MDHANDLE*) override { return S_OK; }
  HRESULT MDCALL SetState(int32_t) override { return S_OK; }
  HRESULT MDCALL RegisterModule(IMDModule*) override { return S_OK; }
  HRESULT MDCALL UnregisterModule(IMDModule*) override { return S_OK; }
  HRESULT MDCALL UnregisterAllModules() override { return S_OK; }
  HRESULT MDCALL Synchronize(TMDMethod) override { return S_OK; }
};

// Ownership moves to the returned pointer only when the IMDSettings query succeeds; on failure the
// unique_ptr still holds the writer and deletes it, and the empty pointer makes ASSERT_TRUE(store)
// fail.
TComPtr<IMDSettings> MakeStore(IMDKernel* kernel) {
  auto writer = std::make_unique<TINIWriter>(kernel);
  auto store = TComPtr<IMDSettings>::Query(writer.get());
  if (store) writer.release();
  return store;
}

std::u16string U16(const std::string& utf8) { return MDToUtf16(utf8); }

// Binary mode keeps CR bytes and a byte order mark intact, so the expected file texts below are
// compared byte for byte.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncating and writing in binary lets a test set down CRLF endings, a BOM or a last line without
// a newline exactly as given.
void Spit(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class SettingsTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place in the writable string buffer, so every test gets a fresh
  // folder, and the fixture's kernel and store point there.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "midavo-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    Kernel = std::make_unique<TDirKernel>(U16(Dir.string()));
    Store = MakeStore(Kernel.get());
    ASSERT_TRUE(Store);
  }
  // The error code swallows failures, for example when no settings.ini exists or it is a folder,
  // so teardown never throws; restoring owner permissions undoes the read-only test's chmod before
  // the folder is removed.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(Ini(), fs::perms::owner_all, ec);
    fs::remove_all(Dir, ec);
  }

  fs::path Ini() const { return Dir / "settings.ini"; }

  // ReadString as a copy, with its status.
  std::pair<HRESULT, std::u16string> Read(IMDSettings* store, const char16_t* section,
                                          const char16_t* key, const char16_t* def = u"") {
    // A null out pointer is turned into the text "<nil>" so it can be told apart from an empty
    // value, and the text is copied at once because the store's buffer is only good until its next
    // read.
    const char16_t* out = nullptr;
    const HRESULT hr = store->ReadString(section, key, def, &out);
    return {hr, out ? std::u16string(out) : std::u16string(u"<nil>")};
  }
  // Same as above, but through the fixture's own store.
  std::pair<HRESULT, std::u16string> Read(const char16_t* section, const char16_t* key,
                                          const char16_t* def = u"") {
    return Read(Store.Get(), section, key, def);
  }

  fs::path Dir;
  std::unique_ptr<TDirKernel> Kernel;
  TComPtr<IMDSettings> Store;
};

// ---------------------------------------------------------------------------------------------
// Statuses and value forms
// ---------------------------------------------------------------------------------------------

TEST_F(SettingsTest, ReadStringAnswersOkOnlyWhenTheStoredTextDiffersFromTheDefault) {
  // The file holds a value equal to its key's default, one that differs only in letter case, and
  // an empty value.
  Spit(Ini(), "[S]\nabc=abc\nupper=ABC\nempty=\n");
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* def;
    HRESULT hr;
    std::u16string text;
  } cases[] = {
      {u"S", u"abc", u"abc", S_FALSE, u"abc"},       {u"S", u"abc", u"xyz", S_OK, u"abc"},
      {u"S", u"upper", u"abc", S_OK, u"ABC"},  // texts compare byte for byte
      {u"S", u"empty", u"", S_FALSE, u""},           {u"S", u"empty", u"x", S_OK, u""},
      {u"S", u"missing", u"dflt", S_FALSE, u"dflt"}, {u"Other", u"abc", u"dflt", S_FALSE, u"dflt"},
      {u"S", u"missing", nullptr, S_FALSE, u""},
  };
  // Each case pins down the status rule: S_OK only when a key was found and its text differs from
  // the default; a missing key, a missing section, or a stored text equal to the default gives
  // S_FALSE, and a null default reads back as empty text.
  for (const Case& c : cases) {
    SCOPED_TRACE(MDToUtf8(c.key) + " default " + MDToUtf8(c.def));
    EXPECT_EQ(Read(c.section, c.key, c.def), std::make_pair(c.hr, c.text));
  }
}

// Every case expects S_FALSE, whether or not the key parsed, so the ReadInteger status says
// nothing about success here; only the value shows whether the stored text or the default 77 came
// back.
TEST_F(SettingsTest, ReadIntegerParsesDecimalAndBothHexForms) {
  struct Case {
    std::string stored;  // "<absent>": no such key
    int32_t expected;
  } cases[] = {
      {"0x1F", 31},
      {"0X1f", 31},
      {"$1F", 31},
      {"-5", -5},
      {"+7", 7},
      {" 42 ", 42},
      {"0", 0},
      {"0010", 10},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"0xFFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      // Not a whole number, or out of range: the default.
      {"12abc", 77},
      {"", 77},
      {"<absent>", 77},
      {"0x", 77},
      {"$", 77},
      {"0x1G", 77},
      {"1 2", 77},
      {"-", 77},
      {"2147483648", 77},
      {"-2147483649", 77},
      {"0x100000000", 77},
      {"99999999999999999999", 77},
      {"1.5", 77},
      {"-0x1F", 77},
  };
  // Case i is stored under key "k<i>" and the "<absent>" case gets no line at all; case 14, for
  // example, has no k14, so its read finds nothing and yields 77.
  std::string file = "[Int]\n";
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].stored != "<absent>")
      file += "k" + std::to_string(i) + "=" + cases[i].stored + "\n";
  Spit(Ini(), file);
  // Hex takes the full 32-bit pattern, so 0xFFFFFFFF reads -1 and $80000000 reads INT32_MIN, while
  // a decimal one past either end, a sign in front of hex, or any trailing junk falls back to the
  // default.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("stored \"" + cases[i].stored + "\"");
    int32_t value = 0;
    EXPECT_EQ(Store->ReadInteger(u"Int", U16("k" + std::to_string(i)).c_str(), 77, &value),
              S_FALSE);
    EXPECT_EQ(value, cases[i].expected);
  }
}

// Any nonzero number reads as -1 and zero as 0, and a missing key reads as -1 for any nonzero
// default, even 1; text that is no number, such as "yes", gives the default made into -1 or 0 the
// same way.
TEST_F(SettingsTest, BooleansReadAsMinusOneOrZeroAndAreWrittenAsDigits) {
  Spit(Ini(), "[B]\ntwo=2\nzero=0\nword=yes\n");
  struct Case {
    const char16_t* key;
    BOOL32 def;
    BOOL32 expected;
  } cases[] = {
      {u"two", 0, -1},    {u"zero", -1, 0}, {u"missing", -1, -1}, {u"missing", 1, -1},
      {u"missing", 0, 0}, {u"word", 5, -1}, {u"word", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(MDToUtf8(c.key) + " default " + std::to_string(c.def));
    // The value starts at 123 so that a read which left it unwritten would show.
    BOOL32 value = 123;
    EXPECT_EQ(Store->ReadBool(u"B", c.key, c.def, &value), S_FALSE);
    EXPECT_EQ(value, c.expected);
  }

  // WriteBool stores 1 for any nonzero value, 5 included, and 0 otherwise.
  EXPECT_EQ(Store->WriteBool(u"W", u"five", 5), S_OK);
  EXPECT_EQ(Store->WriteBool(u"W", u"true", MD_TRUE), S_OK);
  EXPECT_EQ(Store->WriteBool(u"W", u"false", MD_FALSE), S_OK);
  EXPECT_EQ(Store->WriteInteger(u"W", u"int", -17), S_OK);
  EXPECT_EQ(Store->WriteInteger(u"W", u"min", INT32_MIN), S_OK);
  // A new section is appended after an empty line that separates it from the last existing one.
  EXPECT_EQ(
      Slurp(Ini()),
      "[B]\ntwo=2\nzero=0\nword=yes\n\n[W]\nfive=1\ntrue=1\nfalse=0\nint=-17\nmin=-2147483648\n");
  // Storing INT32_MIN and reading it back checks that the smallest value survives both directions.
  int32_t min = 0;
  EXPECT_EQ(Store->ReadInteger(u"W", u"min", 0, &min), S_FALSE);
  EXPECT_EQ(min, INT32_MIN);
}

// The limit counts characters, not bytes or UTF-16 units: 2100 four-byte characters (two UTF-16
// units each) still keep 2047 of them, and 2046 "a" followed by three euro signs keeps exactly one
// euro sign.
TEST_F(SettingsTest, LongValuesAreCutTo2047CharactersWithoutSplittingOne) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string stored;
    std::string expected;
  } cases[] = {
      {"ascii", repeat("a", 3000), repeat("a", 2047)},
      {"exactly the limit", repeat("b", 2047), repeat("b", 2047)},
      {"two-byte characters", repeat("\xC3\xA9", 3000), repeat("\xC3\xA9", 2047)},
      {"four-byte characters", repeat("\xF0\x9F\x98\x80", 2100), repeat("\xF0\x9F\x98\x80", 2047)},
      {"cut right after a three-byte one", repeat("a", 2046) + repeat("\xE2\x82\xAC", 3),
       repeat("a", 2046) + "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The write reports S_OK even when it cuts the value, and the read answers S_OK because the
    // kept text differs from the empty default.
    ASSERT_EQ(Store->WriteString(u"Long", u"value", U16(c.stored).c_str()), S_OK);
    EXPECT_EQ(Read(u"Long", u"value"), std::make_pair(S_OK, U16(c.expected)));
  }
}

// Blanks outside a value are trimmed, and one pair of matching quotes around the whole value is
// removed once: "\"\"x\"\"" reads as "\"x\"". Unmatched or inner quotes stay, and a key is found
// with or without its surrounding blanks.
TEST_F(SettingsTest, QuotesAndBlanksAroundValuesAndNamesAreNotPartOfThem) {
  Spit(Ini(),
       "[Q]\n"
       "double=\"quoted text\"\n"
       "single='single'\n"
       "mixed=\"mixed'\n"
       "inner=a \"b\" c\n"
       "padded =   \" keep me \"   \n"
       "lone=\"\n"
       "twice=\"\"x\"\"\n"
       "  spaced key  \t=\tvalue\t\n");
  struct Case {
    const char16_t* key;
    std::u16string expected;
  } cases[] = {
      {u"double", u"quoted text"}, {u"single", u"single"},    {u"mixed", u"\"mixed'"},
      {u"inner", u"a \"b\" c"},    {u"padded", u" keep me "}, {u"lone", u"\""},
      {u"twice", u"\"x\""},        {u"spaced key", u"value"}, {u" spaced key ", u"value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(MDToUtf8(c.key));
    EXPECT_EQ(Read(u"Q", c.key).second, c.expected);
  }
}

// These values would be changed by the reading rules above (trimming, quote stripping), so the
// store has to write them so that each one reads back unchanged.
TEST_F(SettingsTest, EveryTextSurvivesARoundTrip) {
  const std::u16string values[] = {
      u"plain",
      u"",
      u"  leading and trailing blanks  ",
      u"\ttab",
      u"\"quoted\"",
      u"'single'",
      u"\"",
      u"a=b=c ; not a comment [x]",
      u"Gr\u00FC\u00DFe, \u65E5\u672C\u8A9E, \U0001F600, \u0645\u0631\u062D\u0628\u0627",
  };
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(MDToUtf8(values[i]));
    const std::u16string key = u"k" + U16(std::to_string(i));
    ASSERT_EQ(Store->WriteString(u"Round", key.c_str(), values[i].c_str()), S_OK);
    // The "<default>" default makes a key that failed to store show up as a mismatch.
    EXPECT_EQ(Read(u"Round", key.c_str(), u"<default>").second, values[i]);
  }
  // Non-ASCII section and key names, found again with other ASCII letter case.
  ASSERT_EQ(Store->WriteString(u"Gr\u00F6\u00DFe", u"Schl\u00FCssel", u"wert"), S_OK);
  // Only the ASCII letters change case in the lookup; ö and ß stay as they are, so the match is on
  // ASCII case alone.
  EXPECT_EQ(Read(u"GR\u00F6\u00DFE", u"SCHL\u00FCSSEL"),
            std::make_pair(S_OK, std::u16string(u"wert")));
}

// ---------------------------------------------------------------------------------------------
// The file format
// ---------------------------------------------------------------------------------------------

TEST_F(SettingsTest, NamesMatchWithoutRegardToCaseAndAWriteUpdatesTheStoredLine) {
  // Names match ignoring ASCII case and surrounding blanks, and every later write replaces the
  // same line, which keeps the spelling it was first stored with, instead of adding a second key.
  ASSERT_EQ(Store->WriteString(u"Kernel.Init", u"LastStarted", u"10:00:00"), S_OK);
  EXPECT_EQ(Read(u"KERNEL.INIT", u"laststarted"),
            std::make_pair(S_OK, std::u16string(u"10:00:00")));
  ASSERT_EQ(Store->WriteString(u"kernel.init", u"LASTSTARTED", u"11:00:00"), S_OK);
  ASSERT_EQ(Store->WriteString(u" Kernel.Init ", u" LastStarted\t", u"12:00:00"), S_OK);
  EXPECT_EQ(Slurp(Ini()), "[Kernel.Init]\nLastStarted=12:00:00\n");
}

// The file opens with a byte order mark, uses CRLF line ends, and its last line has no line end.
TEST_F(SettingsTest, HandWrittenCrlfFileWithByteOrderMarkIsReadAndEditedInPlace) {
  const std::string bom = "\xEF\xBB\xBF";
  Spit(Ini(), bom +
                  "; Midavo settings\r\n"
                  "[Kernel.Init]\r\n"
                  "LastStarted = 10:00:00 \r\n"
                  "\r\n"
                  "[Input.Keyboard]\r\n"
                  "2561=Ctrl + P\r\n"
                  "2562=\"Ctrl + S\"");
  EXPECT_EQ(Read(u"Kernel.Init", u"LastStarted"),
            std::make_pair(S_OK, std::u16string(u"10:00:00")));
  EXPECT_EQ(Read(u"Input.Keyboard", u"2561"), std::make_pair(S_OK, std::u16string(u"Ctrl + P")));
  EXPECT_EQ(Read(u"Input.Keyboard", u"2562"), std::make_pair(S_OK, std::u16string(u"Ctrl + S")));

  // Lines that are not touched keep their bytes and CRLF, and an edited line keeps its CRLF; new
  // lines end in "\n", and the unterminated last line gains one when a key is added after it.
  ASSERT_EQ(Store->WriteString(u"Kernel.Init", u"LastStopped", u"11:00:00"), S_OK);
  ASSERT_EQ(Store->WriteString(u"Input.Keyboard", u"2561", u"Ctrl + Q"), S_OK);
  ASSERT_EQ(Store->WriteString(u"Input.Keyboard", u"2563", u""), S_OK);
  EXPECT_EQ(Slurp(Ini()), bom +
                              "; Midavo settings\r\n"
                              "[Kernel.Init]\r\n"
                              "LastStarted = 10:00:00 \r\n"
                              "LastStopped=11:00:00\n"
                              "\r\n"
                              "[Input.Keyboard]\r\n"
                              "2561=Ctrl + Q\r\n"
                              "2562=\"Ctrl + S\"\n"
                              "2563=\n");
}

// A key above any section belongs to none, only the first section of a name counts
// (case-insensitive, so [a] is a second [A]), only the first of two equal keys is read, and
// "[broken" is no header, so z belongs to [D].
TEST_F(SettingsTest, WritesKeepCommentsAndUnknownLinesAndPlaceNewKeysInTheirSection) {
  Spit(Ini(),
       "; header comment\n"
       "orphan=before any section\n"
       "[A]\n"
       "x=1\n"
       "not a key line\n"
       "x=second x is shadowed\n"
       "=no name\n"
       "; closing comment of A\n"
       "\n"
       "[B]\n"
       "; B has no keys yet\n"
       "\n"
       "[a]\n"
       "y=in a second section named a\n"
       "[D]\n"
       "[broken\n"
       "z=1");
  EXPECT_EQ(Read(u"A", u"x").second, u"1");
  EXPECT_EQ(Read(u"A", u"y", u"absent").second, u"absent");  // only the first [A] counts
  EXPECT_EQ(Read(u"A", u"orphan", u"absent").second, u"absent");
  EXPECT_EQ(Read(u"d", u"z").second, u"1");  // "[broken" is no header

  // The new key goes right after the section's last key line, so it lands before "=no name"; in
  // [B], which has no keys, it goes right after the header, and the unknown [C] is appended at the
  // end of the file.
  ASSERT_EQ(Store->WriteString(u"A", u"x", u"one"), S_OK);
  ASSERT_EQ(Store->WriteString(u"A", u"new", u"n"), S_OK);
  ASSERT_EQ(Store->WriteString(u"B", u"b", u"2"), S_OK);
  ASSERT_EQ(Store->WriteString(u"C", u"c", u"3"), S_OK);
  EXPECT_EQ(Slurp(Ini()),
            "; header comment\n"
            "orphan=before any section\n"
            "[A]\n"
            "x=one\n"
            "not a key line\n"
            "x=second x is shadowed\n"
            "new=n\n"
            "=no name\n"
            "; closing comment of A\n"
            "\n"
            "[B]\n"
            "b=2\n"
            "; B has no keys yet\n"
            "\n"
            "[a]\n"
            "y=in a second section named a\n"
            "[D]\n"
            "[broken\n"
            "z=1\n"
            "\n"
            "[C]\n"
            "c=3\n");
}

// The host stores many keys at once (a first start's defaults, the module sets) in one rewrite.
TEST_F(SettingsTest, ManyKeysAreStoredTogetherOrNotAtAll) {
  Spit(Ini(), "[S]\nk=old\n; end of S\n");
  // WriteMany belongs to the concrete writer, so the test reaches it by casting.
  auto* store = dynamic_cast<TINIWriter*>(Store.Get());
  ASSERT_NE(store, nullptr);
  // All four writes land in one rewrite: a later write to the same key replaces an earlier one
  // from the same batch, and section T is appended after an empty line.
  ASSERT_TRUE(MDWriteSettings(Store.Get(), {{u"S", u"k", u"new"},
                                            {u"S", u"added", u" padded "},
                                            {u"T", u"t", u"1"},
                                            {u"S", u"added", u"last wins"}}));
  const std::string stored = "[S]\nk=new\nadded=last wins\n; end of S\n\n[T]\nt=1\n";
  EXPECT_EQ(Slurp(Ini()), stored);
  // The 0xD800 has no second half, so this text cannot be converted to UTF-8.
  const char16_t lone[] = {u'a', 0xD800, 0};
  // Each batch starts with a valid write and ends with a refused one; the file must stay byte for
  // byte as before, so the valid part is not applied either.
  for (const std::vector<TINIWriter::TWrite>& refused :
       {std::vector<TINIWriter::TWrite>{{u"S", u"k", u"fine"}, {u"S", u"bad", u"two\nlines"}},
        std::vector<TINIWriter::TWrite>{{u"S", u"k", u"fine"}, {u"S", lone, u"v"}},
        std::vector<TINIWriter::TWrite>{{u"S", u"k", u"fine"}, {u"S", u"a=b", u"v"}}}) {
    EXPECT_FALSE(store->WriteMany(refused));
    EXPECT_EQ(Slurp(Ini()), stored);
  }
}

TEST_F(SettingsTest, TextsThatCannotBeStoredFaithfullyAreRefusedWithoutWriting) {
  const std::string original = "[S]\nk=v\n";
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  struct Case {
    const char* why;
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;  // nil: the fault is in section or key, tried with every write
  } cases[] = {
      {"LF in value", u"S", u"k", u"two\nlines"},
      {"CR in value", u"S", u"k", u"two\rlines"},
      {"unpaired surrogate in value", u"S", u"k", lone},
      {"LF in key", u"S", u"k\nx", nullptr},
      {"CR in section", u"S\r", u"k", nullptr},
      {"= in key", u"S", u"a=b", nullptr},
      {"] in section", u"S]x", u"k", nullptr},
      {"empty key", u"S", u"", nullptr},
      {"blank key", u"S", u" \t ", nullptr},
      {"nil key", u"S", nullptr, nullptr},
      {"blank section", u"  ", u"k", nullptr},
      {"key that reads as a section", u"S", u"[T]", nullptr},
      {"key that reads as a comment", u"S", u";k", nullptr},
      {"unpaired surrogate in key", u"S", lone, nullptr},
  };
  // The cases run first against an existing file and then with none, where a refused write must
  // not create the file; the remove at the end of the first pass sets up the second.
  for (bool fileExists : {true, false}) {
    if (fileExists) Spit(Ini(), original);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (fileExists ? "" : ", no file yet"));
      // A value case is tried with WriteString alone; a name case is tried with all three writers,
      // since each takes the section and key.
      if (c.value) {
        EXPECT_EQ(Store->WriteString(c.section, c.key, c.value), E_UNEXPECTED);
      } else {
        EXPECT_EQ(Store->WriteString(c.section, c.key, u"v"), E_UNEXPECTED);
        EXPECT_EQ(Store->WriteInteger(c.section, c.key, 1), E_UNEXPECTED);
        EXPECT_EQ(Store->WriteBool(c.section, c.key, 1), E_UNEXPECTED);
      }
      if (fileExists)
        EXPECT_EQ(Slurp(Ini()), original);
      else
        EXPECT_FALSE(fs::exists(Ini()));
    }
    fs::remove(Ini());
  }
}

// ---------------------------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------------------------

TEST_F(SettingsTest, ReadOnlyFileRefusesWritesAndStillReads) {
  const std::string original = "[S]\nk=v\n";
  Spit(Ini(), original);
  // Read-only for everyone, owner included.
  fs::permissions(Ini(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(Store->WriteString(u"S", u"k", u"changed"), E_UNEXPECTED);
  EXPECT_EQ(Store->WriteString(u"S", u"new", u"x"), E_UNEXPECTED);
  EXPECT_EQ(Store->WriteBool(u"S", u"k", 1), E_UNEXPECTED);
  EXPECT_EQ(Slurp(Ini()), original);
  // The failed writes must not have changed the file's mode to get write access.
  EXPECT_EQ(fs::status(Ini()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(Read(u"S", u"k"), std::make_pair(S_OK, std::u16string(u"v")));
}

TEST_F(SettingsTest, MissingFolderReadsDefaultsAndRefusesWrites) {
  // This kernel reports a folder two levels below the test folder that does not exist.
  TDirKernel gone(U16((Dir / "no" / "such").string()));
  auto store = MakeStore(&gone);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->WriteString(u"S", u"k", u"v"), E_UNEXPECTED);
  EXPECT_EQ(store->WriteInteger(u"S", u"k", 1), E_UNEXPECTED);
  // A refused write creates no folders.
  EXPECT_FALSE(fs::exists(Dir / "no"));
  EXPECT_EQ(Read(store.Get(), u"S", u"k", u"dflt"),
            std::make_pair(S_FALSE, std::u16string(u"dflt")));
  int32_t i = 0;
  EXPECT_EQ(store->ReadInteger(u"S", u"k", 9, &i), S_FALSE);
  EXPECT_EQ(i, 9);
}

// The current directory's name need not be UTF-8. The kernel can only report such a folder with
// U+FFFD in place of the stray bytes; the store still keeps its file in that very folder.
TEST_F(SettingsTest, CurrentDirectoryNamedInAnyBytesHoldsTheSettings) {
  // The first name is valid UTF-8 and the other three are not, so for those three the folder path
  // the kernel reports cannot name the real folder.
  const std::string names[] = {"caf\xC3\xA9", "caf\xE9", "\xFF\xFE", "x\xE2\x82"};
  const fs::path old = fs::current_path();
  for (const std::string& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const fs::path folder = Dir / name;
    fs::create_directory(folder);
    fs::current_path(folder);
    // The store is built while the odd-named folder is the current directory, and the directory is
    // restored before any read or write.
    TDirKernel kernel(U16(fs::current_path().string()));  // what the host's kernel reports
    auto store = MakeStore(&kernel);
    fs::current_path(old);  // the store keeps the path it took
    ASSERT_TRUE(store);
    EXPECT_EQ(store->WriteString(u"S", u"k", u"v\u00E9"), S_OK);
    EXPECT_EQ(store->WriteInteger(u"S", u"n", 42), S_OK);
    EXPECT_EQ(Read(store.Get(), u"S", u"k"), std::make_pair(S_OK, std::u16string(u"v\u00E9")));
    int32_t n = 0;
    EXPECT_EQ(store->ReadInteger(u"S", u"n", 0, &n), S_FALSE);
    EXPECT_EQ(n, 42);
    // The non-ASCII value is stored as UTF-8.
    EXPECT_EQ(Slurp(folder / "settings.ini"), "[S]\nk=v\xC3\xA9\nn=42\n");
  }
  // Nothing landed in a folder named after the replacement text.
  EXPECT_FALSE(fs::exists(Dir / "caf\xEF\xBF\xBD"));
}

TEST_F(SettingsTest, UnreadableFileFailsWithTheDefault) {
  // A directory sits where the file should be, so every read fails.
  fs::create_directory(Ini());  // a folder where the file should be
  const char16_t* def = u"dflt";
  const char16_t* out = nullptr;
  EXPECT_EQ(Store->ReadString(u"S", u"k", def, &out), E_FAIL);
  // On failure the out pointer is the caller's own default pointer, not a copy of it.
  EXPECT_EQ(out, def);
  int32_t i = 0;
  EXPECT_EQ(Store->ReadInteger(u"S", u"k", 9, &i), E_FAIL);
  EXPECT_EQ(i, 9);
  BOOL32 b = 0;
  EXPECT_EQ(Store->ReadBool(u"S", u"k", 5, &b), E_FAIL);
  // The boolean default 5 comes back as is, without being made into -1 as a successful read of a
  // missing key would.
  EXPECT_EQ(b, 5);
  EXPECT_EQ(Store->WriteString(u"S", u"k", u"v"), E_UNEXPECTED);
  EXPECT_TRUE(fs::is_directory(Ini()));

  // A store without a kernel has no file at all.
  auto orphan = MakeStore(nullptr);
  // A store can be built without a kernel; its reads fail with the default and its writes are
  // refused.
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->ReadString(u"S", u"k", def, &out), E_FAIL);
  EXPECT_EQ(out, def);
  EXPECT_EQ(orphan->WriteBool(u"S", u"k", 1), E_UNEXPECTED);
}

TEST_F(SettingsTest, RewriteKeepsTheFileModeAndFollowsALink) {
  Spit(Ini(), "[S]\nk=v\n");
  ::chmod(Ini().c_str(), 0640);
  // The rewrite must leave the 0640 mode set just above.
  ASSERT_EQ(Store->WriteString(u"S", u"k", u"w"), S_OK);
  struct stat st {};
  ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // settings.ini as a link to a file elsewhere: the target changes, the link stays.
  fs::create_directory(Dir / "real");
  Spit(Dir / "real" / "target.ini", "[S]\nk=old\n");
  ::chmod((Dir / "real" / "target.ini").c_str(), 0604);
  fs::remove(Ini());
  // settings.ini is now a link to a file in another folder that has mode 0604.
  fs::create_symlink(Dir / "real" / "target.ini", Ini());
  // The write goes to the link's target, whose content and 0604 mode the test then checks, and the
  // link itself is left in place.
  ASSERT_EQ(Store->WriteString(u"S", u"k", u"new"), S_OK);
  EXPECT_TRUE(fs::is_symlink(Ini()));
  EXPECT_EQ(Slurp(Dir / "real" / "target.ini"), "[S]\nk=new\n");
  ASSERT_EQ(::stat((Dir / "real" / "target.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// ---------------------------------------------------------------------------------------------
// The object
// ---------------------------------------------------------------------------------------------

TEST_F(SettingsTest, AnswersSettingsAndIUnknownButNotMessageSink) {
  // Out starts non-null so that the check that follows proves a refused query clears it.
  void* out = this;
  EXPECT_EQ(Store->QueryInterface(IID_IMDMessageSink, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Store->QueryInterface(IID_IMDKernel, &out), E_NOINTERFACE);
  // Going through IUnknown and back must give the very same IMDSettings pointer.
  auto unknown = TComPtr<IUnknown>::Query(Store.Get());
  auto again = TComPtr<IMDSettings>::Query(unknown.Get());
  EXPECT_EQ(again.Get(), Store.Get());
  TMDMessage msg{};
  msg.Msg = MDM_SHUTDOWN;
  // The store accepts a message and answers S_OK, even though it gives out no message sink
  // interface.
  EXPECT_EQ(Store->HandleMessage(&msg), S_OK);
}

TEST_F(SettingsTest, FilePathIsTakenOnceFromTheApplicationFolder) {
  TDirKernel root(u"/");
  TINIWriter atRoot(&root);
  // At the root folder the file name is "/settings.ini", with a single slash.
  EXPECT_EQ(atRoot.FileName(), u"/settings.ini");

  // Changing the folder afterwards does not move the file.
  TDirKernel moving(U16(Dir.string()));
  auto store = MakeStore(&moving);
  fs::create_directory(Dir / "elsewhere");
  // The kernel now reports another folder, but the write must still go to the path taken when the
  // store was built.
  moving.Dir = U16((Dir / "elsewhere").string());
  ASSERT_EQ(store->WriteString(u"S", u"k", u"v"), S_OK);
  EXPECT_TRUE(fs::exists(Ini()));
  EXPECT_FALSE(fs::exists(Dir / "elsewhere" / "settings.ini"));
}

TEST_F(SettingsTest, ReadTextStaysValidUntilTheSameThreadCallsAgain) {
  Spit(Ini(), "[S]\nmine=first thread's text\nother=another text\n");
  const char16_t* mine = nullptr;
  // mine points into the store's buffer, which must still hold this text at the end of the test.
  ASSERT_EQ(Store->ReadString(u"S", u"mine", u"", &mine), S_OK);

  // Reads on another thread and on another store leave this thread's text alone.
  std::thread([&] {
    for (int i = 0; i < 20; ++i) {
      const char16_t* other = nullptr;
      EXPECT_EQ(Store->ReadString(u"S", u"other", u"", &other), S_OK);
      EXPECT_EQ(std::u16string(other), u"another text");
    }
  }).join();
  // This read runs on the same thread as the first, but through a second store, so the buffer
  // belongs to each store and thread pair.
  auto second = MakeStore(Kernel.get());
  EXPECT_EQ(Read(second.Get(), u"S", u"other").second, u"another text");
  EXPECT_EQ(std::u16string(mine), u"first thread's text");
}

// ---------------------------------------------------------------------------------------------
// Many writers
// ---------------------------------------------------------------------------------------------

std::u16string KeyOf(const std::string& prefix, int i) { return U16(prefix + std::to_string(i)); }

// Eight threads each write 200 keys with value t*1000+i (thread 3's write 7 stores 3007) and read
// back every fiftieth one; afterwards all 1600 keys must hold their values.
TEST_F(SettingsTest, ConcurrentThreadsLoseNoWrite) {
  constexpr int kThreads = 8, kWrites = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Half of the threads use their own store object, as separate components do.
      TComPtr<IMDSettings> store = t % 2 ? MakeStore(Kernel.get()) : Store;
      for (int i = 0; i < kWrites; ++i) {
        if (store->WriteInteger(u"Threads", KeyOf("t" + std::to_string(t) + "_", i).c_str(),
                                t * 1000 + i) != S_OK)
          ++failures;
        if (i % 50 == 0) {
          int32_t v = -1;
          // A spot read right after its write, at i = 0, 50, 100 and 150.
          store->ReadInteger(u"Threads", KeyOf("t" + std::to_string(t) + "_", i).c_str(), -1, &v);
          if (v != t * 1000 + i) ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kWrites; ++i) {
      int32_t v = -1;
      Store->ReadInteger(u"Threads", KeyOf("t" + std::to_string(t) + "_", i).c_str(), -1, &v);
      ASSERT_EQ(v, t * 1000 + i) << "thread " << t << " write " << i;
    }
}

// Three forked children write 100 keys each; a child's exit status is 1 if any of its writes
// failed.
TEST_F(SettingsTest, ConcurrentProcessesLoseNoWrite) {
  constexpr int kProcesses = 3, kWrites = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each process has its own store, so only the file lock keeps them apart.
      TDirKernel kernel(U16(Dir.string()));
      auto store = MakeStore(&kernel);
      int bad = 0;
      for (int i = 0; i < kWrites; ++i)
        if (store->WriteInteger(u"Processes", KeyOf("p" + std::to_string(p) + "_", i).c_str(), i) !=
            S_OK)
          ++bad;
      // The store is released by hand because _exit skips the destructors of local objects.
      store = nullptr;
      ::_exit(bad ? 1 : 0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // The parent waits for every child before it reads.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kWrites; ++i) {
      int32_t v = -1;
      Store->ReadInteger(u"Processes", KeyOf("p" + std::to_string(p) + "_", i).c_str(), -1, &v);
      ASSERT_EQ(v, i) << "process " << p << " write " << i;
    }
}

// The seed is put into the trace so a failing run can be repeated; each round gets its own folder
// and writer process.
TEST_F(SettingsTest, WriterKilledMidWriteLeavesEveryAcknowledgedWrite) {
  std::random_device seedSource;
  const unsigned seed = seedSource();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path folder = Dir / ("round" + std::to_string(round));
    fs::create_directory(folder);
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(acks[0]);
      TDirKernel kernel(U16(folder.string()));
      auto store = MakeStore(&kernel);
      for (int32_t i = 0; i < 100000; ++i) {
        // Value i is "v<i>-" followed by i % 40 letters x: write 42, for example, stores "v42-xx",
        // so lines differ in length.
        const std::u16string value = KeyOf("v", i) + u"-" + std::u16string(i % 40, u'x');
        if (store->WriteString(u"Run", KeyOf("k", i).c_str(), value.c_str()) != S_OK) ::_exit(2);
        // The index is sent through the pipe only after WriteString answered S_OK, so every index
        // read there stands for an acknowledged write.
        if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(acks[1]);

    // Let a random number of writes through, then kill the writer at a random moment.
    const int32_t before = std::uniform_int_distribution<int32_t>(5, 60)(random);
    // The wait ends once the acknowledgement for write number "before" (5 to 60) has been read, or
    // when the pipe closes.
    int32_t last = -1, i = 0;
    while (last < before && ::read(acks[0], &i, sizeof i) == sizeof i) last = i;
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The writer would run 100000 writes and exit by itself; the test needs it to have died from
    // the kill signal.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
    // With both write ends closed, the pipe yields every acknowledgement sent before the kill and
    // then 0, and last takes the highest index.
    for (ssize_t n; (n = ::read(acks[0], &i, sizeof i)) != 0;)
      if (n == sizeof i) last = i;
    ::close(acks[0]);
    // If the pipe closed before reaching "before", the writer died early and the checks below
    // would mean little.
    ASSERT_GE(last, before);

    // The file holds whole lines only, and every acknowledged write.
    const std::string text = Slurp(folder / "settings.ini");
    std::istringstream lines(text);
    std::string line;
    // The first line must be the header that the first write created.
    std::getline(lines, line);
    EXPECT_EQ(line, "[Run]");
    int keys = 0;
    while (std::getline(lines, line)) {
      // Line n must be exactly key n with its value, which shows that the keys come in write
      // order, with no gaps and no torn lines.
      const std::string expected = "k" + std::to_string(keys) + "=v" + std::to_string(keys) + "-" +
                                   std::string(keys % 40, 'x');
      EXPECT_EQ(line, expected);
      ++keys;
    }
    // Every acknowledged write, indices 0 to last, must be in the file.
    EXPECT_GE(keys, last + 1);
    EXPECT_LE(keys, last + 2);  // at most the write in flight got through

    // The dead writer's lock is gone: another writer gets through.
    TDirKernel kernel(U16(folder.string()));
    auto store = MakeStore(&kernel);
    EXPECT_EQ(store->WriteString(u"After", u"k", u"v"), S_OK);
    // The last acknowledged key can still be read through the new store after the other writer has
    // written.
    EXPECT_EQ(Read(store.Get(), u"Run", KeyOf("k", last).c_str()).first, S_OK);
  }
}

}  // namespace
