// Tracks of real files made with ffmpeg: the default choice by language, subtitles drawn into
// the picture (styled, plain text, a Latin-1 file beside the media, MP4 timed text), chapters,
// the picture's shape and screenshots. The choice rules and encodings on their own first.
#include <gtest/gtest.h>
#include <gst/gst.h>
#include <gst/app/gstappsink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "UGraph.h"
#include "UMDGstTracks.h"
#include "UMDPlatform.h"
#include "UMDTrackChoice.h"
#include "UMDTracks.h"
#include "media_util.h"

using namespace mt;

namespace {

// ---- the choice rules --------------------------------------------------------------------------

TMDTrackFacts T(const char* lang, bool def = false, bool forced = false, bool external = false) {
  // Builds the facts of one track for the choice tables; a track is taken as not default, not
  // forced and not a file beside the media unless the call says otherwise.
  TMDTrackFacts f;
  f.Language = lang;
  f.Default = def;
  f.Forced = forced;
  f.External = external;
  return f;
}

// Each case gives the audio and subtitle facts, the preferred languages in order, and the indexes
// MDChooseTracks must pick, with -1 for no track; Audio_ holds the expected audio index and Audio
// the list of audio facts.
TEST(TrackChoice, FollowsTheLanguagesThenTheFileFlags) {
  struct TCase {
    const char* Name;
    std::vector<TMDTrackFacts> Audio, Subs;
    std::vector<std::string> Langs;
    int Audio_, Sub;
  } cases[] = {
      {"language wins over the default flag", {T("en", true), T("de")}, {}, {"de"}, 1, -1},
      {"second language when the first is missing", {T("fr"), T("en")}, {}, {"de", "en"}, 1, -1},
      {"no language match: the default flag", {T("fr"), T("it", true)}, {}, {"de"}, 1, -1},
      {"no flags, no match: the first", {T("fr"), T("it")}, {}, {"de"}, 0, -1},
      {"audio understood: no subtitles", {T("de")}, {T("de"), T("en", true)}, {"de"}, 0, -1},
      {"foreign audio: subtitles in the language", {T("ja", true)}, {T("en"), T("de")}, {"de", "en"}, 0, 1},
      {"forced subtitles of the heard language", {T("de")}, {T("de", false, true)}, {"de"}, 0, 0},
      {"a file beside the media is shown", {T("de")}, {T("en"), T("", false, false, true)}, {"de"}, 0, 1},
      {"foreign audio, no language match: default subtitles", {T("ja")}, {T("fr"), T("it", true)}, {"de"}, 0, 1},
      {"no audio at all", {}, {T("de")}, {"de"}, -1, 0},
      {"no preference: file defaults", {T("en"), T("de", true)}, {T("en", true)}, {}, 1, 0},
  };
  // The case name goes with each failed expectation, so one broken rule does not hide the others.
  for (const TCase& c : cases) {
    const TMDTrackChoice got = MDChooseTracks(c.Audio, c.Subs, c.Langs);
    EXPECT_EQ(got.Audio, c.Audio_) << c.Name;
    EXPECT_EQ(got.Subtitle, c.Sub) << c.Name;
  }
}

// Going by these cases, a region and an encoding are cut off ("de_AT.UTF-8" gives "de"), a colon
// list in the first argument gives several languages, the second argument wins over the third and
// fourth, the C locale yields no language even when the first argument names one, and all null
// yields none. MDSplitLanguages lowercases, splits on commas, semicolons and spaces, and drops
// repeats.
TEST(TrackChoice, LocaleGivesTheLanguages) {
  EXPECT_EQ(MDLocaleLanguages(nullptr, nullptr, nullptr, "de_AT.UTF-8"), std::vector<std::string>{"de"});
  EXPECT_EQ(MDLocaleLanguages("fr:en_GB", nullptr, nullptr, "de_AT.UTF-8"), (std::vector<std::string>{"fr", "en"}));
  EXPECT_EQ(MDLocaleLanguages(nullptr, "pt_BR", "de_DE", "en_US"), std::vector<std::string>{"pt"});
  EXPECT_TRUE(MDLocaleLanguages("de", nullptr, nullptr, "C.UTF-8").empty());
  EXPECT_TRUE(MDLocaleLanguages(nullptr, nullptr, nullptr, nullptr).empty());
  EXPECT_EQ(MDSplitLanguages(" DE, en;fr de"), (std::vector<std::string>{"de", "en", "fr"}));
}

// Only names with the media's stem (case ignored) and a subtitle extension count, with at most one
// part between them, taken lowercased as the language. So "Film 2.srt", "Film.x.y.srt",
// "Film.de.srt.bak", "Other.srt" and ".srt" are left out, and the result comes in plain byte order
// of the names ('E' sorts before 'd').
TEST(TrackChoice, SubtitleFilesBesideTheMedia) {
  const std::vector<std::string> names = {"Film.mkv", "film.srt", "Film.de.srt", "Film.EN.ass", "Film.vtt",
                                          "Film.part2.mkv", "Film 2.srt", "Film.de.srt.bak", "Film.x.y.srt",
                                          "Other.srt", "Film.pt-br.ssa", ".srt"};
  const auto got = MDMatchSubtitleFiles("/m", "Film.mkv", names);
  std::vector<std::string> paths, langs;
  for (const auto& f : got) {
    paths.push_back(f.Path);
    langs.push_back(f.Language);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/Film.EN.ass", "/m/Film.de.srt", "/m/Film.pt-br.ssa", "/m/Film.vtt",
                                             "/m/film.srt"}));
  EXPECT_EQ(langs, (std::vector<std::string>{"en", "de", "pt-br", "", ""}));
}

// A byte order mark decides UTF-16 and UTF-8 first. Valid UTF-8 stays UTF-8. An overlong form, a
// surrogate or a sequence cut off at the end makes the text a single-byte one, and the bytes then
// decide between the two Windows code pages.
TEST(TrackChoice, TextEncodingsByValidity) {
  struct TCase {
    std::string Bytes;
    const char* Encoding;
  } cases[] = {
      {"plain ASCII text", "UTF-8"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "UTF-8"},
      {"\xEF\xBB\xBFwith a mark", "UTF-8"},
      {std::string("\xFF\xFEh\0i\0", 6), "UTF-16LE"},
      {std::string("\xFE\xFF\0h\0i", 6), "UTF-16BE"},
      {"Gr\xFC\xDF" "e aus M\xFCnchen, \xE7a va", "WINDOWS-1252"},           // Latin-1
      {"\xCF\xF0\xE8\xE2\xE5\xF2, \xEA\xE0\xEA \xE4\xE5\xEB\xE0" "?", "WINDOWS-1251"},  // Cyrillic
      {"\xC0\x80 overlong", "WINDOWS-1252"},
      {"\xED\xA0\x80 surrogate", "WINDOWS-1252"},
      {"cut \xE2\x82", "WINDOWS-1252"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(MDDetectTextEncoding(reinterpret_cast<const unsigned char*>(c.Bytes.data()), c.Bytes.size()), c.Encoding)
        << c.Bytes;
  // A null buffer is read as UTF-8 whatever length comes with it.
  EXPECT_EQ(MDDetectTextEncoding(nullptr, 5), "UTF-8");
}

// Hardware decoding is chosen only when both conditions hold; each of the other three combinations
// gives software.
TEST(TrackChoice, HardwareDecodingOnlyWithDeviceAndDecoders) {
  EXPECT_TRUE(MDChooseHardwareDecoding(true, true));
  EXPECT_FALSE(MDChooseHardwareDecoding(true, false));
  EXPECT_FALSE(MDChooseHardwareDecoding(false, true));
  EXPECT_FALSE(MDChooseHardwareDecoding(false, false));
}

// ---- real files ----------------------------------------------------------------------------

std::u16string Film(const char* name) { return MDToUtf16(FilmDir() + "/" + name); }

// A graph opened on a file, with its tracks.
struct TOpened {
  TRecorder Rec;
  TGraph2 Graph;
  TComPtr<IMDTracks> Tracks;
  TComPtr<IMDChapters> Chapters;
  // The recorder is attached and the languages set before Open, because the open event and the
  // track choice both happen while the file opens.
  bool Open(const std::u16string& file, const char16_t* languages) {
    Rec.Attach(Graph);
    Graph.Languages = languages;
    if (Graph.Open(file.c_str()) != S_OK) return false;
    // Fails when the pump times out, when the graph reports a failure, or when it reports more
    // than one open.
    if (!PumpUntil([&] { return Rec.Opened + Rec.Failed > 0; }) || Rec.Opened != 1) return false;
    Tracks = TComPtr<IMDTracks>::Query(Graph.Graph().Get());
    Chapters = TComPtr<IMDChapters>::Query(Graph.Graph().Get());
    return Tracks && Chapters;
  }
  int32_t Selected(int32_t kind) {
    // -2 is never a track index and differs from -1 (no track), so a failed call shows up in the
    // test.
    int32_t i = -2;
    Tracks->GetSelectedTrack(kind, &i);
    return i;
  }
  std::string Language(int32_t kind, int32_t index) {
    TMDTrackInfo info{};
    // "?" marks a track whose info could not be read, so it never equals a real language.
    if (Tracks->GetTrackInfo(kind, index, &info) != S_OK) return "?";
    return MDToUtf8(info.Language);
  }
};

// Pixels of a PNG file as RGB bytes, with its size.
std::vector<uint8_t> ReadPng(const std::string& path, int* w, int* h) {
  // Decodes the PNG with a GStreamer pipeline into packed RGB. The result is empty when the
  // pipeline cannot be built or no frame arrives within 5 s, and w and h are then left as they
  // were.
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(("filesrc location=\"" + path +
                                    "\" ! pngdec ! videoconvert ! video/x-raw,format=RGB ! appsink name=s").c_str(),
                                   &err);
  if (err) g_error_free(err);
  std::vector<uint8_t> out;
  if (!p) return out;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "s");
  gst_element_set_state(p, GST_STATE_PLAYING);
  if (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
    GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
    gst_structure_get_int(st, "width", w);
    gst_structure_get_int(st, "height", h);
    GstMapInfo map;
    GstBuffer* b = gst_sample_get_buffer(s);
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      // GStreamer pads each packed RGB row to a multiple of 4 bytes. A width of 320 gives 960,
      // already aligned, while 321 gives 963 rounded up to 964; only the w*3 picture bytes of each
      // row are copied.
      const int stride = (*w * 3 + 3) & ~3;
      for (int y = 0; y < *h; ++y) out.insert(out.end(), map.data + y * stride, map.data + y * stride + *w * 3);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(p);
  return out;
}

// How many pixels of the frame's lower half are far from the plain blue of the test video.
int MarkedPixels(IMDTracks* tracks, const std::string& path) {
  int32_t w = 0, h = 0;
  // -1 means the screenshot could not be saved, and -2 that the PNG's size disagrees with the
  // reported size or could not be read.
  if (tracks->SaveScreenshot(MDToUtf16(path).c_str(), &w, &h) != S_OK) return -1;
  int pw = 0, ph = 0;
  const std::vector<uint8_t> px = ReadPng(path, &pw, &ph);
  if (pw != w || ph != h || px.empty()) return -2;
  int marked = 0;
  // Only the lower half is scanned, from row ph/2 down, because that is where subtitles are drawn.
  for (int y = ph / 2; y < ph; ++y)
    for (int x = 0; x < pw; ++x) {
      const uint8_t* p = &px[static_cast<size_t>((y * pw + x) * 3)];
      // Sum of the channel distances from pure blue (0,0,255). White scores 510 and counts;
      // slightly shaded blue stays under 120 and does not.
      if (std::abs(p[0] - 0) + std::abs(p[1] - 0) + std::abs(p[2] - 255) > 120) ++marked;
    }
  return marked;
}

class Tracks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MDInitMedia());
    unsetenv("DISPLAY");  // the picture goes to a sink without a window; the frames are the same
    FilmDir();
  }
};

TEST_F(Tracks, ListsTheStreamsAndChoosesByLanguage) {
  struct TCase {
    const char16_t* Langs;
    int32_t Audio, Sub;
  } cases[] = {{u"de", 1, -1}, {u"en,de", 0, -1}, {u"fr,de", 1, 1}, {u"fr", 0, -1}};
  for (const TCase& c : cases) {
    const char16_t* langs = c.Langs;
    TOpened o;
    ASSERT_TRUE(o.Open(Film("film.mkv"), langs));
    int32_t na = 0, nv = 0, ns = 0;
    o.Tracks->GetTrackCount(MDTK_AUDIO, &na);
    o.Tracks->GetTrackCount(MDTK_VIDEO, &nv);
    o.Tracks->GetTrackCount(MDTK_SUBTITLE, &ns);
    EXPECT_EQ(na, 2);
    EXPECT_EQ(nv, 1);
    EXPECT_EQ(ns, 2);
    EXPECT_EQ(o.Language(MDTK_AUDIO, 0), "en");
    EXPECT_EQ(o.Language(MDTK_AUDIO, 1), "de");
    TMDTrackInfo a0{}, s0{};
    o.Tracks->GetTrackInfo(MDTK_AUDIO, 0, &a0);
    o.Tracks->GetTrackInfo(MDTK_SUBTITLE, 0, &s0);
    EXPECT_TRUE(a0.Flags & MDTF_DEFAULT);
    EXPECT_TRUE(s0.Flags & MDTF_STYLED);
    EXPECT_EQ(o.Selected(MDTK_AUDIO), c.Audio) << MDToUtf8(langs);
    // Subtitles come on when the audio is not in the first language.
    EXPECT_EQ(o.Selected(MDTK_SUBTITLE), c.Sub) << MDToUtf8(langs);
    // For audio, an index past the last track and -1 are both refused; only subtitles accept -1,
    // which turns them off.
    EXPECT_EQ(o.Tracks->SelectTrack(MDTK_AUDIO, 2), E_INVALIDARG);
    EXPECT_EQ(o.Tracks->SelectTrack(MDTK_AUDIO, -1), E_INVALIDARG);
  }
}

TEST_F(Tracks, SubtitlesAppearInThePicture) {
  const std::string shot = FilmDir() + "/shot.png";
  struct TCase {
    const char16_t* File;
    int32_t Track;  // the subtitle track switched on while playing; -2: the one the languages chose
  } cases[] = {{u"film.mkv", 0}, {u"film.mkv", 1}, {u"film.mp4", 0}, {u"plain.mkv", 0}, {u"film.mkv", -2}};
  for (const TCase& c : cases) {
    TOpened o;
    // For -2 the languages "fr,de" pick the subtitle track on their own. Every other case opens
    // with "en" and then switches subtitles off explicitly.
    ASSERT_TRUE(o.Open(Film(MDToUtf8(c.File).c_str()), c.Track == -2 ? u"fr,de" : u"en"));
    if (c.Track != -2) ASSERT_EQ(o.Tracks->SelectTrack(MDTK_SUBTITLE, -1), S_OK);
    ASSERT_EQ(o.Graph.Run(), S_OK);
    // Lets playback run for a while, so the screenshot taken next is of a frame actually shown.
    PumpFor(700);
    if (c.Track != -2) {
      // With subtitles off, the lower half must be plain blue: not one marked pixel.
      EXPECT_EQ(MarkedPixels(o.Tracks.Get(), shot), 0) << MDToUtf8(c.File) << ": the plain frame";
      ASSERT_EQ(o.Tracks->SelectTrack(MDTK_SUBTITLE, c.Track), S_OK) << MDToUtf8(c.File);
    }
    // A line starts every half second; a slow (sanitizer) build may miss one.
    EXPECT_TRUE(PumpUntil([&] { return MarkedPixels(o.Tracks.Get(), shot) > 100; }, 5000))
        << MDToUtf8(c.File) << " track " << c.Track;
    int pw = 0, ph = 0;
    ReadPng(shot, &pw, &ph);
    // The screenshot keeps the video's own 320x240 size, so subtitles are drawn into the frame and
    // not into a larger window.
    EXPECT_EQ(pw, 320);
    EXPECT_EQ(ph, 240);
  }
}

// A subtitle file added while playing becomes a track and shows; media opened with one sound and
// one picture stream and nothing to subtitle say they cannot show it; other files are refused.
TEST_F(Tracks, AddedSubtitleFiles) {
  const std::string shot = FilmDir() + "/shot.png";
  {
    TOpened o;
    ASSERT_TRUE(o.Open(Film("film.mkv"), u"en"));
    ASSERT_EQ(o.Graph.Run(), S_OK);
    PumpFor(300);
    // The file is added while playing; it becomes track 2, after the film's two embedded tracks,
    // and is selected at once.
    ASSERT_EQ(o.Tracks->AddSubtitleFile(Film("plain.srt").c_str()), S_OK);
    int32_t n = 0;
    o.Tracks->GetTrackCount(MDTK_SUBTITLE, &n);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(o.Selected(MDTK_SUBTITLE), 2);
    TMDTrackInfo info{};
    o.Tracks->GetTrackInfo(MDTK_SUBTITLE, 2, &info);
    EXPECT_TRUE(info.Flags & MDTF_EXTERNAL);
    // A liveness bound, not a speed: on a loaded two-core machine the added file's first cue
    // once took longer than 5 s to reach the picture.
    EXPECT_TRUE(PumpUntil([&] { return MarkedPixels(o.Tracks.Get(), shot) > 100; }, 15000));
    // A media file and a path that does not exist are both refused as subtitle files.
    EXPECT_EQ(o.Tracks->AddSubtitleFile(Film("film.mp4").c_str()), E_INVALIDARG);
    EXPECT_EQ(o.Tracks->AddSubtitleFile(Film("missing.srt").c_str()), E_INVALIDARG);
  }
  TOpened o;
  ASSERT_TRUE(o.Open(MDToUtf16(Media("video.avi")), u"en"));
  // S_FALSE, not an error, and the track count stays 0: this media accepts no subtitle file.
  EXPECT_EQ(o.Tracks->AddSubtitleFile(Film("plain.srt").c_str()), S_FALSE);
  int32_t n = -1;
  o.Tracks->GetTrackCount(MDTK_SUBTITLE, &n);
  EXPECT_EQ(n, 0);
}

TEST_F(Tracks, ChaptersListAndJump) {
  TOpened o;
  ASSERT_TRUE(o.Open(Film("film.mkv"), u"en"));
  int32_t n = 0;
  // Polled, because the chapter list may not be complete yet when the open event has arrived.
  ASSERT_TRUE(PumpUntil([&] { o.Chapters->GetChapterCount(&n); return n == 2; }, 5000));
  double start = -1;
  char16_t title[16] = {};
  ASSERT_EQ(o.Chapters->GetChapter(1, &start, title, 16), S_OK);
  EXPECT_NEAR(start, 3.0, 0.01);
  EXPECT_EQ(std::u16string(title), u"Two");
  // Index 2 is past the last of the two chapters.
  EXPECT_EQ(o.Chapters->GetChapter(2, &start, title, 16), E_INVALIDARG);
  ASSERT_EQ(o.Chapters->GoToChapter(1), S_OK);
  double pos = 0;
  o.Graph.GetPosition(&pos);
  // The jump lands within 0.1 s of chapter 1's start at 3.0 s.
  EXPECT_NEAR(pos, 3.0, 0.1);
  int32_t at = -1;
  o.Chapters->GetCurrentChapter(&at);
  EXPECT_EQ(at, 1);
}

TEST_F(Tracks, AspectOverrideChangesTheShownWidth) {
  TOpened o;
  ASSERT_TRUE(o.Open(Film("film.mkv"), u"en"));
  auto video = o.Graph.BasicVideo();
  ASSERT_TRUE(video);
  struct TCase {
    int32_t Aspect;
    int32_t Width;
  } cases[] = {{MDAR_16_9, 427}, {MDAR_235_1, 564}, {MDAR_4_3, 320}, {MDAR_AUTO, 320}};
  for (const TCase& c : cases) {
    ASSERT_EQ(o.Tracks->SetAspect(c.Aspect), S_OK);
    int32_t w = 0, h = 0;
    video->get_VideoWidth(&w);
    video->get_VideoHeight(&h);
    EXPECT_EQ(w, c.Width) << c.Aspect;
    EXPECT_EQ(h, 240);
  }
  // 4 is outside the aspect values and is refused.
  EXPECT_EQ(o.Tracks->SetAspect(4), E_INVALIDARG);
}

TEST_F(Tracks, FrameStepMovesOneFrameWhilePaused) {
  TOpened o;
  ASSERT_TRUE(o.Open(Film("plain.mkv"), u"en"));
  // Frame steps are checked only while paused, so the position moves by the steps alone.
  ASSERT_EQ(o.Graph.Pause(), S_OK);
  PumpFor(200);
  double before = 0, after = 0;
  o.Graph.GetPosition(&before);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(o.Tracks->FrameStep(), S_OK);
  PumpFor(300);
  o.Graph.GetPosition(&after);
  // Five steps at 0.04 s per frame should move the position by 0.2 s, within 0.03 s.
  EXPECT_NEAR(after - before, 5 * 0.04, 0.03);
}

TEST_F(Tracks, MediaInformationNamesTheSoftwareDecoder) {
  TOpened o;
  ASSERT_TRUE(o.Open(Film("film.mkv"), u"en"));
  char16_t text[2048];
  ASSERT_EQ(o.Tracks->GetMediaInfo(text, 2048), S_OK);
  const std::string info = MDToUtf8(text);
  EXPECT_NE(info.find("Container: Matroska"), std::string::npos) << info;
  EXPECT_NE(info.find("Video decoding: software"), std::string::npos) << info;  // no graphics device here
  EXPECT_NE(info.find("avdec_h264, software"), std::string::npos) << info;
  EXPECT_NE(info.find("Audio 2:"), std::string::npos) << info;
  char16_t small[8];
  // An 8-character buffer is too small: S_FALSE, and the text is cut to 7 characters plus the
  // terminating zero.
  EXPECT_EQ(o.Tracks->GetMediaInfo(small, 8), S_FALSE);
  EXPECT_EQ(std::u16string(small).size(), 7u);
}

}  // namespace
