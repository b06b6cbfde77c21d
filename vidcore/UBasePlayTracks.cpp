// UBasePlayTracks.cpp - the playback module's tracks, subtitles, picture and chapters: handed on
// to the file graph, and the actions that use them.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "UBasePlay.h"
#include "UGraph.h"
#include "UMDTrackChoice.h"

namespace {
// Settings section holding both the preferred languages and the screenshot folder.
constexpr const char16_t* kSection = u"Playback";
constexpr int32_t kDelayStep = 100;  // ms per Subtitle Delay action
// In seconds, compared against the position minus the current chapter's start.
constexpr double kChapterBackSlack = 2.0;  // Previous Chapter this far into one restarts it
}  // namespace

// Static callback for the graph's OnTracks event: self is the TBasePlay given as the event's data,
// and the change is passed on as an MDN_TRACKS notification.
void MDCALL TBasePlay::OnTracks(void* self, void*) { static_cast<TBasePlay*>(self)->PostNotify(MDN_TRACKS); }

// Holds FGraphLock only while querying, so the file graph cannot be swapped mid-query. It returns
// E_FAIL when not ready, S_FALSE when not in file mode or there is no file graph, and E_FAIL when
// the graph lacks IMDTracks.
HRESULT TBasePlay::Tracks(TComPtr<IMDTracks>& tracks) {
  std::lock_guard<TLock> guard(FGraphLock);
  if (!Ready()) return E_FAIL;
  if (Mode() != kModeFile || !FFileGraph) return S_FALSE;
  auto graph = FFileGraph->Graph();
  if (graph) tracks = TComPtr<IMDTracks>::Query(graph.Get());
  return tracks ? S_OK : E_FAIL;
}

// Same result rules as Tracks, for IMDChapters.
HRESULT TBasePlay::Chapters(TComPtr<IMDChapters>& chapters) {
  std::lock_guard<TLock> guard(FGraphLock);
  if (!Ready()) return E_FAIL;
  if (Mode() != kModeFile || !FFileGraph) return S_FALSE;
  auto graph = FFileGraph->Graph();
  if (graph) chapters = TComPtr<IMDChapters>::Query(graph.Get());
  return chapters ? S_OK : E_FAIL;
}

// Any result of Tracks other than S_OK is returned as is, so callers see S_FALSE rather than an
// error when no file is playing. The call itself runs after FGraphLock is released, with t keeping
// its own reference.
#define MD_WITH_TRACKS(call)                      \
  return MDGuard([&]() -> HRESULT {               \
    TComPtr<IMDTracks> t;                         \
    const HRESULT ready = Tracks(t);              \
    if (ready != S_OK) return ready;              \
    return t->call;                               \
  })
#define MD_WITH_CHAPTERS(call)                    \
  return MDGuard([&]() -> HRESULT {               \
    TComPtr<IMDChapters> c;                       \
    const HRESULT ready = Chapters(c);            \
    if (ready != S_OK) return ready;              \
    return c->call;                               \
  })

// Each getter fills its output with a neutral value (0, -1, MDAR_AUTO, false, 0.0 or an empty
// string) before asking the tracks, so a caller gets that value when there is no media.
HRESULT MDCALL TBasePlay::GetTrackCount(int32_t kind, int32_t* count) {
  if (!count) return E_POINTER;
  *count = 0;
  MD_WITH_TRACKS(GetTrackCount(kind, count));
}
HRESULT MDCALL TBasePlay::GetTrackInfo(int32_t kind, int32_t index, TMDTrackInfo* info) {
  if (!info) return E_POINTER;
  MD_WITH_TRACKS(GetTrackInfo(kind, index, info));
}
HRESULT MDCALL TBasePlay::GetSelectedTrack(int32_t kind, int32_t* index) {
  if (!index) return E_POINTER;
  *index = -1;
  MD_WITH_TRACKS(GetSelectedTrack(kind, index));
}
HRESULT MDCALL TBasePlay::SelectTrack(int32_t kind, int32_t index) { MD_WITH_TRACKS(SelectTrack(kind, index)); }
HRESULT MDCALL TBasePlay::AddSubtitleFile(const char16_t* path) {
  if (!path) return E_POINTER;
  MD_WITH_TRACKS(AddSubtitleFile(path));
}
HRESULT MDCALL TBasePlay::SetSubtitleDelay(int32_t ms) { MD_WITH_TRACKS(SetSubtitleDelay(ms)); }
HRESULT MDCALL TBasePlay::GetSubtitleDelay(int32_t* ms) {
  if (!ms) return E_POINTER;
  *ms = 0;
  MD_WITH_TRACKS(GetSubtitleDelay(ms));
}
HRESULT MDCALL TBasePlay::SetAspect(int32_t aspect) { MD_WITH_TRACKS(SetAspect(aspect)); }
HRESULT MDCALL TBasePlay::GetAspect(int32_t* aspect) {
  if (!aspect) return E_POINTER;
  *aspect = MDAR_AUTO;
  MD_WITH_TRACKS(GetAspect(aspect));
}
HRESULT MDCALL TBasePlay::SetZoomToFill(BOOL32 fill) { MD_WITH_TRACKS(SetZoomToFill(fill)); }
HRESULT MDCALL TBasePlay::GetZoomToFill(BOOL32* fill) {
  if (!fill) return E_POINTER;
  *fill = MD_FALSE;
  MD_WITH_TRACKS(GetZoomToFill(fill));
}
HRESULT MDCALL TBasePlay::FrameStep() { MD_WITH_TRACKS(FrameStep()); }
HRESULT MDCALL TBasePlay::SaveScreenshot(const char16_t* path, int32_t* width, int32_t* height) {
  if (!path) return E_POINTER;
  MD_WITH_TRACKS(SaveScreenshot(path, width, height));
}
HRESULT MDCALL TBasePlay::GetMediaInfo(char16_t* text, int32_t capacity) {
  // A zero or negative capacity counts as a bad pointer, since there is no room even for the
  // terminator written next.
  if (!text || capacity <= 0) return E_POINTER;
  text[0] = 0;
  MD_WITH_TRACKS(GetMediaInfo(text, capacity));
}
HRESULT MDCALL TBasePlay::GetChapterCount(int32_t* count) {
  if (!count) return E_POINTER;
  *count = 0;
  MD_WITH_CHAPTERS(GetChapterCount(count));
}
HRESULT MDCALL TBasePlay::GetChapter(int32_t index, double* start, char16_t* title, int32_t capacity) {
  if (!start) return E_POINTER;
  *start = 0.0;
  MD_WITH_CHAPTERS(GetChapter(index, start, title, capacity));
}
HRESULT MDCALL TBasePlay::GetCurrentChapter(int32_t* index) {
  if (!index) return E_POINTER;
  *index = -1;
  MD_WITH_CHAPTERS(GetCurrentChapter(index));
}
HRESULT MDCALL TBasePlay::GoToChapter(int32_t index) { MD_WITH_CHAPTERS(GoToChapter(index)); }

// The preference is kept in the settings, so it holds for later runs too; it applies from the
// next open on. It needs no open media.
HRESULT MDCALL TBasePlay::SetPreferredLanguages(const char16_t* languages) {
  // A null list is stored as an empty one. FLanguagesSet then makes PreferredLanguages return this
  // value, even when empty, without reading settings or the locale.
  return MDGuard([&]() -> HRESULT {
    const std::u16string value = languages ? languages : u"";
    {
      std::lock_guard<std::mutex> g(FInfoLock);
      FLanguages = value;
      FLanguagesSet = true;
    }
    if (auto settings = TComPtr<IMDSettings>::Query(Kernel())) settings->WriteString(kSection, u"Languages", value.c_str());
    return S_OK;
  });
}

// Order of precedence: a value set during this run, then the stored Languages setting, then the
// locale languages joined by commas. For example, a locale list of "de" and "en" becomes "de,en".
std::u16string TBasePlay::PreferredLanguages() {
  {
    std::lock_guard<std::mutex> g(FInfoLock);
    if (FLanguagesSet) return FLanguages;
  }
  std::string fallback;
  for (const std::string& l : MDLocaleLanguages(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                                                std::getenv("LC_MESSAGES"), std::getenv("LANG")))
    fallback += (fallback.empty() ? "" : ",") + l;
  const std::u16string def = MDToUtf16(fallback);
  auto settings = TComPtr<IMDSettings>::Query(Kernel());
  if (!settings) return def;
  const char16_t* value = nullptr;
  // The locale list is the default, so an unset key or a missing value still yields it.
  settings->ReadString(kSection, u"Languages", def.c_str(), &value);
  return value ? std::u16string(value) : def;
}

// [Playback] ScreenshotFolder, else $XDG_PICTURES_DIR, else ~/Pictures when it exists, else ~.
std::u16string TBasePlay::ScreenshotPath() {
  std::string folder;
  if (auto settings = TComPtr<IMDSettings>::Query(Kernel())) {
    const char16_t* value = nullptr;
    settings->ReadString(kSection, u"ScreenshotFolder", u"", &value);
    if (value) folder = MDToUtf8(value);
  }
  struct stat st {};
  // Shares st with the numbering loop below. An empty path is never a directory, which covers an
  // unset setting.
  auto isDir = [&](const std::string& p) { return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode); };
  if (!isDir(folder)) {
    const char* pictures = std::getenv("XDG_PICTURES_DIR");
    const char* home = std::getenv("HOME");
    if (pictures && isDir(pictures)) folder = pictures;
    else if (home && isDir(std::string(home) + "/Pictures")) folder = std::string(home) + "/Pictures";
    else folder = home && *home ? home : "/tmp";
  }
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The stamp has a fixed length of 19 characters, which fits the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &tm);
  std::string base = folder + "/Midavo " + stamp;
  std::string path = base + ".png";
  // When base.png exists, " (2).png" through " (999).png" are tried in turn. Past that, the last
  // name tried is returned whether or not it exists.
  for (int n = 2; stat(path.c_str(), &st) == 0 && n < 1000; ++n) path = base + " (" + std::to_string(n) + ").png";
  return MDToUtf16(path);
}

// Relies on the action codes from MDA_SCREENSHOT to MDA_CYCLE_SUBTITLES forming one contiguous
// range. It returns false only for codes outside that range; true means the action was consumed,
// even if nothing happened.
bool TBasePlay::TracksAction(int32_t code) {
  if (code < MDA_SCREENSHOT || code > MDA_CYCLE_SUBTITLES) return false;
  TComPtr<IMDTracks> t;
  // Chapter actions do not need the tracks. Every other action is silently dropped when there is
  // no open file.
  if (code != MDA_NEXT_CHAPTER && code != MDA_PREV_CHAPTER && Tracks(t) != S_OK) return true;
  switch (code) {
    case MDA_SCREENSHOT:
      t->SaveScreenshot(ScreenshotPath().c_str(), nullptr, nullptr);
      break;
    case MDA_FRAME_STEP:
      t->FrameStep();
      break;
    case MDA_CYCLE_ASPECT: {
      int32_t a = MDAR_AUTO;
      t->GetAspect(&a);
      // Wraps past MDAR_235_1: with a == MDAR_235_1, (a + 1) % (MDAR_235_1 + 1) gives 0.
      t->SetAspect((a + 1) % (MDAR_235_1 + 1));
      break;
    }
    case MDA_SUB_DELAY_MORE:
    case MDA_SUB_DELAY_LESS: {
      int32_t ms = 0;
      t->GetSubtitleDelay(&ms);
      // Steps by 100 ms either way, with no bound applied here.
      t->SetSubtitleDelay(ms + (code == MDA_SUB_DELAY_MORE ? kDelayStep : -kDelayStep));
      break;
    }
    case MDA_CYCLE_AUDIO:
    case MDA_CYCLE_SUBTITLES: {
      const int32_t kind = code == MDA_CYCLE_AUDIO ? MDTK_AUDIO : MDTK_SUBTITLE;
      int32_t count = 0, at = -1;
      t->GetTrackCount(kind, &count);
      t->GetSelectedTrack(kind, &at);
      // A missing or empty track list leaves the selection alone.
      if (count <= 0) break;
      // Audio goes round its tracks; subtitles go round theirs and "off".
      int32_t next = at + 1;
      // With 3 subtitle tracks: at 2 gives next 3, which becomes -1 (off), and off (-1) gives 0.
      // With 3 audio tracks, at 2 wraps to 0.
      if (next >= count) next = kind == MDTK_AUDIO ? 0 : -1;
      t->SelectTrack(kind, next);
      break;
    }
    case MDA_NEXT_CHAPTER:
    case MDA_PREV_CHAPTER: {
      TComPtr<IMDChapters> c;
      // Without chapters the action is consumed but does nothing.
      if (Chapters(c) != S_OK) break;
      int32_t count = 0, at = -1;
      c->GetChapterCount(&count);
      c->GetCurrentChapter(&at);
      if (count <= 0) break;
      int32_t target;
      if (code == MDA_NEXT_CHAPTER) {
        target = at + 1;
        // On the last chapter, Next Chapter does nothing rather than wrapping.
        if (target >= count) break;
      } else {
        double start = 0.0, pos = 0.0;
        GetPosition(&pos);
        if (at >= 0) c->GetChapter(at, &start, nullptr, 0);
        // With at = 3 starting at 60 s: a position of 61.5 s is within the slack, so the target is
        // 2; at 65 s chapter 3 restarts. With no current chapter (-1) the target becomes -2, which
        // is clamped to 0 below.
        target = at >= 0 && pos - start > kChapterBackSlack ? at : at - 1;
        if (target < 0) target = 0;
      }
      c->GoToChapter(target);
      break;
    }
    default:
      break;
  }
  // The return reports that the action was handled, not whether it succeeded.
  return true;
}
