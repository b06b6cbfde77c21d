// UPlaylistFormats.h - reading and writing list files: M3U/M3U8 (with extended info), PLS and
// XSPF.
//
// Pure functions over bytes; no thread rules. Readers never drop an entry: a line or element that
// names something is kept with what could be read of it, and an entry whose local file does not
// exist is kept and marked (TPlaylistEntry::State). Relative paths are taken against the list
// file's folder.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

// What is known about an entry. Stored numbers: keep them.
enum class TEntryState : int32_t { Unknown = 0, Playable = 1, Missing = 2, Failed = 3, Invalid = 4 };

struct TPlaylistEntry {
  QString Location;        // absolute local path or URL
  QString Title;           // from the list file; empty when it gave none
  int32_t Seconds = -1;    // length from the list file; -1 unknown
  TEntryState State = TEntryState::Unknown;
  QString Reason;          // why the entry cannot play (Missing, Failed, Invalid)
};

enum class TListFormat { M3U, PLS, XSPF };

// The format named by the file's extension (.m3u, .m3u8, .pls, .xspf); M3U for anything else.
TListFormat FormatOfFile(const QString& path);
// True for a location with a URL scheme (http:, file:, ...) rather than a path.
bool IsUrl(const QString& location);
// A location from a list file made absolute against `baseDir`; file: URLs become paths.
QString ResolveLocation(const QString& raw, const QString& baseDir);

// Parses `data` (any of the three formats, told by content when `format` is M3U and the data is
// clearly PLS or XSPF). Marks local entries whose file is missing.
std::vector<TPlaylistEntry> ParseList(const QByteArray& data, const QString& baseDir,
                                      TListFormat format);
// Writes the entries; local paths under `baseDir` are written relative to it (empty baseDir:
// absolute paths). M3U output is UTF-8 with #EXTM3U / #EXTINF lines.
QByteArray WriteList(const std::vector<TPlaylistEntry>& entries, const QString& baseDir,
                     TListFormat format);

// Marks an entry whose local file does not exist (Missing) or that names nothing (Invalid).
void CheckEntry(TPlaylistEntry& entry);
// What one added item stands for: a folder's media files, a list file's entries, or the file
// or URL itself (kept and marked when missing). Relative paths are taken against `baseDir`.
std::vector<TPlaylistEntry> ExpandItem(const QString& item, const QString& baseDir);
// The text a list shows for an entry: its title, else the file name, else the URL.
QString DisplayText(const TPlaylistEntry& entry);

// "2" before "10", case-insensitive: the order of files added from a folder.
bool NaturalLess(const QString& a, const QString& b);
// Media files found in a folder (not recursive), in natural order.
std::vector<QString> MediaFilesIn(const QString& folder);
