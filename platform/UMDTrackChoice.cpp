// UMDTrackChoice.cpp - default tracks, subtitle files beside media, subtitle text encodings.
#include "UMDTrackChoice.h"

#include <algorithm>
#include <cctype>

namespace {

// Each byte goes through unsigned char, so bytes above 0x7F never reach tolower as negative
// values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Rank of a language in the user's list: 0 is the most wanted; the list's size when absent.
size_t Rank(const std::string& language, const std::vector<std::string>& languages) {
  // An empty language always ranks as absent, even if the list holds an empty entry.
  if (language.empty()) return languages.size();
  auto it = std::find(languages.begin(), languages.end(), language);
  // When the language is absent, find returns the end, so the difference equals the list's size,
  // which is the "absent" rank.
  return static_cast<size_t>(it - languages.begin());
}

// The best track by language rank; among equal ranks a default track, then the first. -1 when
// no track has a language of the list (or `need` rejects them all).
template <class Need>
int BestByLanguage(const std::vector<TMDTrackFacts>& tracks, const std::vector<std::string>& languages,
                   Need need) {
  int best = -1;
  size_t bestRank = languages.size();
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (!need(tracks[i])) continue;
    const size_t r = Rank(tracks[i].Language, languages);
    // A track whose language is not in the list is never picked here, so the callers apply their
    // own fallbacks.
    if (r >= languages.size()) continue;
    // For example, with the list {"de","en"} and tracks en (default), de, de (default): index 1
    // takes rank 0, then index 2 replaces it because it has the same rank and is a default.
    if (best < 0 || r < bestRank || (r == bestRank && tracks[i].Default && !tracks[best].Default)) {
      best = static_cast<int>(i);
      bestRank = r;
    }
  }
  return best;
}

// This takes a plain function pointer; the captureless lambdas below convert to it.
int FirstWhere(const std::vector<TMDTrackFacts>& tracks, bool (*test)(const TMDTrackFacts&)) {
  for (size_t i = 0; i < tracks.size(); ++i)
    if (test(tracks[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace

TMDTrackChoice MDChooseTracks(const std::vector<TMDTrackFacts>& audio,
                              const std::vector<TMDTrackFacts>& subtitles,
                              const std::vector<std::string>& languages) {
  TMDTrackChoice c;
  if (!audio.empty()) {
    c.Audio = BestByLanguage(audio, languages, [](const TMDTrackFacts&) { return true; });
    // With no track in a listed language, the first default audio track is chosen, else track 0.
    if (c.Audio < 0) c.Audio = FirstWhere(audio, [](const TMDTrackFacts& t) { return t.Default; });
    if (c.Audio < 0) c.Audio = 0;
  }
  if (subtitles.empty()) return c;
  // This is the chosen audio track's language, and it is empty when there is no audio.
  const std::string heard = c.Audio >= 0 ? audio[static_cast<size_t>(c.Audio)].Language : std::string();
  // A forced subtitle in the heard language wins before any ranking.
  for (size_t i = 0; i < subtitles.size(); ++i)
    if (subtitles[i].Forced && !heard.empty() && subtitles[i].Language == heard) {
      c.Subtitle = static_cast<int>(i);
      return c;
    }
  // Only the top language of the list counts as understood. With {"de","en"} and "en" audio, the
  // rank is 1, so the best non-forced subtitle by rank is chosen, for example "de".
  const bool understood = !languages.empty() && !heard.empty() && Rank(heard, languages) == 0;
  if (!understood) {
    c.Subtitle = BestByLanguage(subtitles, languages, [](const TMDTrackFacts& t) { return !t.Forced; });
    if (c.Subtitle >= 0) return c;
  }
  // When the audio is understood, or no non-forced subtitle has a listed language, only external
  // files are tried: first by language, then the first one.
  c.Subtitle = BestByLanguage(subtitles, languages, [](const TMDTrackFacts& t) { return t.External; });
  if (c.Subtitle < 0) c.Subtitle = FirstWhere(subtitles, [](const TMDTrackFacts& t) { return t.External; });
  // A default non-forced embedded track is a last resort, and only when the audio is not
  // understood.
  if (c.Subtitle < 0 && !understood)
    c.Subtitle = FirstWhere(subtitles, [](const TMDTrackFacts& t) { return t.Default && !t.Forced; });
  return c;
}

std::vector<std::string> MDSplitLanguages(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // Empty pieces and repeats are dropped, so "de:EN, de" gives {"de","en"}.
    if (!cur.empty() && std::find(out.begin(), out.end(), cur) == out.end()) out.push_back(cur);
    cur.clear();
  };
  for (char ch : list) {
    if (ch == ',' || ch == ';' || ch == ':' || std::isspace(static_cast<unsigned char>(ch)))
      flush();
    else
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  flush();
  return out;
}

std::vector<std::string> MDLocaleLanguages(const char* language, const char* lcAll,
                                           const char* lcMessages, const char* lang) {
  auto strip = [](std::string s) {
    // The territory, codeset and modifier are cut off, so "de_DE.UTF-8" gives "de".
    const size_t cut = s.find_first_of("_.@");
    if (cut != std::string::npos) s.resize(cut);
    return Lower(s);
  };
  const char* locale = nullptr;
  // The first non-empty value of lcAll, lcMessages and lang, in that order, is the locale.
  for (const char* v : {lcAll, lcMessages, lang})
    if (v && *v) {
      locale = v;
      break;
    }
  // LANGUAGE counts only with a real locale, as the C library has it.
  const std::string loc = locale ? strip(locale) : std::string();
  // Without a locale, or with C or POSIX, the result is empty and LANGUAGE is ignored.
  if (loc.empty() || loc == "c" || loc == "posix") return {};
  std::vector<std::string> out;
  if (language && *language)
    for (const std::string& l : MDSplitLanguages(language)) {
      const std::string s = strip(l);
      if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  // If LANGUAGE gave nothing usable, the locale's language stands alone.
  if (out.empty()) out.push_back(loc);
  return out;
}

std::vector<TMDSubtitleFile> MDMatchSubtitleFiles(const std::string& folder, const std::string& mediaName,
                                                  const std::vector<std::string>& names) {
  static const char* const kExtensions[] = {".srt", ".ass", ".ssa", ".vtt"};
  const size_t dot = mediaName.rfind('.');
  // A name whose only dot is at position 0, such as ".hidden", keeps the whole name as its stem.
  const std::string stem = Lower(dot == std::string::npos || dot == 0 ? mediaName : mediaName.substr(0, dot));
  std::vector<std::string> sorted(names);
  // Sorting makes the output order independent of the order of the folder listing.
  std::sort(sorted.begin(), sorted.end());
  std::vector<TMDSubtitleFile> out;
  for (const std::string& name : sorted) {
    const std::string low = Lower(name);
    // A name must start with the stem, compared case-insensitively, followed by a dot and at least
    // one more character.
    if (low.size() <= stem.size() + 1 || low.compare(0, stem.size(), stem) != 0 || low[stem.size()] != '.')
      continue;
    const std::string rest = low.substr(stem.size());  // ".srt" or ".de.srt"
    const char* ext = nullptr;
    for (const char* e : kExtensions) {
      const std::string es(e);
      if (rest.size() >= es.size() && rest.compare(rest.size() - es.size(), es.size(), es) == 0) ext = e;
    }
    if (!ext) continue;
    // For "movie.de.srt" this leaves ".de", and for "movie.srt" it leaves an empty string.
    std::string middle = rest.substr(0, rest.size() - std::char_traits<char>::length(ext));
    std::string language;
    if (!middle.empty()) {
      // ".de" or ".pt-br": one more part, letters (and a dash) only.
      middle.erase(0, 1);
      // The tag may have at most 8 letters or dashes and no further dot, so "movie.part2.srt" is
      // skipped; the language comes out lowercased.
      const bool word = !middle.empty() && middle.size() <= 8 && middle.find('.') == std::string::npos &&
                        std::all_of(middle.begin(), middle.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)) || ch == '-'; });
      if (!word) continue;
      language = middle;
    }
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    // The path uses the name as listed, not the lowered copy.
    out.push_back({path + name, language});
  }
  return out;
}

namespace {
// Length of the UTF-8 sequence at p (strict: no overlong forms, no surrogates, at most
// U+10FFFF), 0 when it is not one.
size_t Utf8Sequence(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and those above 0xF4 exceed
  // U+10FFFF, so they are rejected here.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // E0 80 80 decodes to 0, which is below 0x800 and so overlong; ED A0 80 decodes to 0xD800, a
  // surrogate; both return 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

std::string MDDetectTextEncoding(const unsigned char* data, size_t size) {
  // Null data counts as empty, which reaches the end as "UTF-8".
  if (!data) size = 0;
  // Only UTF-16 byte order marks are checked; a UTF-8 mark simply passes as valid UTF-8.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) return "UTF-16LE";
  if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF) return "UTF-16BE";
  bool utf8 = true;
  size_t asciiLetters = 0, upperHalf = 0;
  for (size_t i = 0; i < size;) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      if (std::isalpha(c)) ++asciiLetters;
      ++i;
      continue;
    }
    if (c >= 0xC0) ++upperHalf;  // letters in both Windows-1251 and -1252
    if (utf8) {
      const size_t n = Utf8Sequence(data + i, size - i);
      // After the first invalid sequence, the rest is only counted byte by byte.
      if (n == 0) {
        utf8 = false;
        ++i;
      } else {
        i += n;
      }
    } else {
      ++i;
    }
  }
  if (utf8) return "UTF-8";
  // For example, 30 bytes at or above 0xC0 against 5 ASCII letters gives WINDOWS-1251; a tie gives
  // WINDOWS-1252.
  return upperHalf > asciiLetters ? "WINDOWS-1251" : "WINDOWS-1252";
}
