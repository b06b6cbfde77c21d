// UMDTrackChoice.h - which tracks play when media open, and the subtitle files that belong to
// a media file. Pure functions: no GStreamer, no threads, no state.
#pragma once

#include <string>
#include <vector>

// What the choice looks at of one track. Languages are two-letter codes where the media or the
// file name gave a known language ("de"), the code as given otherwise, "" when unknown.
struct TMDTrackFacts {
  std::string Language;
  bool Default = false;
  bool Forced = false;
  bool External = false;
};

struct TMDTrackChoice {
  int Audio = -1;     // -1: no audio track
  int Subtitle = -1;  // -1: subtitles off
};

// The user's languages (most wanted first, already normalised like the tracks') decide:
//  - audio: the first track in the most wanted language that has one (a track marked default
//    wins among those), else the track marked default, else the first;
//  - subtitles: a forced track in the audio's language; else, when the audio is not in the most
//    wanted language, a track in the most wanted language that has one; else a subtitle file
//    found beside the media (it was put there to be shown), the best language first; else a
//    track the media mark default; else none.
TMDTrackChoice MDChooseTracks(const std::vector<TMDTrackFacts>& audio,
                              const std::vector<TMDTrackFacts>& subtitles,
                              const std::vector<std::string>& languages);

// The languages of a locale setting as a list: LANGUAGE ("de:en") or else the first of LC_ALL,
// LC_MESSAGES, LANG ("de_AT.UTF-8" gives "de"). "C" and "POSIX" give none.
std::vector<std::string> MDLocaleLanguages(const char* language, const char* lcAll,
                                           const char* lcMessages, const char* lang);

// Splits "de, en;fr" into {"de", "en", "fr"}, lower case.
std::vector<std::string> MDSplitLanguages(const std::string& list);

// A subtitle file beside a media file.
struct TMDSubtitleFile {
  std::string Path;
  std::string Language;  // from "name.lang.srt", "" when the name carries none
};

// The subtitle files in `names` (file names of the media's folder) that belong to the media
// file `mediaName`: "<stem>.srt", "<stem>.<lang>.srt" and the same with .ass, .ssa, .vtt,
// matched without regard to case. In name order; `folder` is put in front of each.
std::vector<TMDSubtitleFile> MDMatchSubtitleFiles(const std::string& folder, const std::string& mediaName,
                                                  const std::vector<std::string>& names);

// The text encoding of subtitle bytes: "UTF-8" (also with a byte order mark, or plain ASCII),
// "UTF-16LE"/"UTF-16BE" (byte order mark), else "WINDOWS-1251" when letters of the upper half
// outnumber ASCII letters (Cyrillic text), else "WINDOWS-1252" (Western text; covers Latin-1).
std::string MDDetectTextEncoding(const unsigned char* data, size_t size);
