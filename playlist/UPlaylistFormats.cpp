// UPlaylistFormats.cpp - list file readers and writers.
#include "UPlaylistFormats.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringConverter>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <algorithm>
#include <map>

namespace {

// Text of a list file: UTF-8 (with or without a byte-order mark) unless it is not valid UTF-8,
// then Latin-1 (old .m3u files).
QString DecodeText(const QByteArray& data) {
  QByteArray bytes = data;
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  if (decoder.hasError()) text = QString::fromLatin1(bytes);
  return text;
}

// Control characters (but tab) and the two non-characters U+FFFE and U+FFFF name no file and no
// URL, and no XSPF file can hold them: read from a list, each becomes `with` (U+FFFD in a
// location, which keeps its place and shows as missing; a blank in a title).
QString Clean(QString text, QChar with) {
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    if ((u < 0x20 && u != u'\t') || u == 0x7F || u == 0xFFFE || u == 0xFFFF) c = with;
  }
  return text;
}
constexpr QChar kBadInLocation = QChar(0xFFFD);

QStringList Lines(const QString& text) {
  static const QRegularExpression kBreak(QStringLiteral("\r\n|\r|\n"));
  return text.split(kBreak);
}

void MarkMissingImpl(TPlaylistEntry& e) {
  if (e.Location.isEmpty()) {
    e.State = TEntryState::Invalid;
    e.Reason = QStringLiteral("empty entry");
  } else if (!IsUrl(e.Location) && !QFileInfo(e.Location).isFile()) {
    e.State = TEntryState::Missing;
    e.Reason = QStringLiteral("file not found");
  }
}

std::vector<TPlaylistEntry> ParseM3U(const QString& text, const QString& baseDir) {
  std::vector<TPlaylistEntry> out;
  QString title;
  int32_t seconds = -1;
  for (const QString& raw : Lines(text)) {
    const QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    if (line.startsWith(u'#')) {
      if (line.startsWith(QLatin1String("#EXTINF:"), Qt::CaseInsensitive)) {
        const QString rest = line.mid(8);
        const qsizetype comma = rest.indexOf(u',');
        bool ok = false;
        const int len = (comma < 0 ? rest : rest.left(comma)).section(u' ', 0, 0).toInt(&ok);
        seconds = ok && len >= 0 ? len : -1;
        title = comma < 0 ? QString() : Clean(rest.mid(comma + 1), u' ').trimmed();
      }
      continue;
    }
    TPlaylistEntry e;
    e.Location = Clean(ResolveLocation(line, baseDir), kBadInLocation);
    e.Title = std::exchange(title, QString());
    e.Seconds = std::exchange(seconds, -1);
    CheckEntry(e);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<TPlaylistEntry> ParsePLS(const QString& text, const QString& baseDir) {
  // FileN / TitleN / LengthN, in any order; entries in the order of N.
  std::map<int, TPlaylistEntry> byNumber;
  static const QRegularExpression kKey(QStringLiteral("^(File|Title|Length)(\\d+)$"),
                                       QRegularExpression::CaseInsensitiveOption);
  for (const QString& raw : Lines(text)) {
    const QString line = raw.trimmed();
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0) continue;
    const auto m = kKey.match(line.left(eq).trimmed());
    if (!m.hasMatch()) continue;
    const QString key = m.captured(1).toLower();
    const QString value = line.mid(eq + 1).trimmed();
    TPlaylistEntry& e = byNumber[m.captured(2).toInt()];
    if (key == u"file") e.Location = Clean(ResolveLocation(value, baseDir), kBadInLocation);
    else if (key == u"title") e.Title = Clean(value, u' ').trimmed();
    else {
      bool ok = false;
      const int len = value.toInt(&ok);
      e.Seconds = ok && len >= 0 ? len : -1;
    }
  }
  std::vector<TPlaylistEntry> out;
  for (auto& [n, e] : byNumber) {
    CheckEntry(e);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<TPlaylistEntry> ParseXSPF(const QByteArray& data, const QString& baseDir) {
  std::vector<TPlaylistEntry> out;
  QXmlStreamReader xml(data);
  TPlaylistEntry* track = nullptr;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      const auto name = xml.name();
      if (name == u"track") {
        out.emplace_back();
        track = &out.back();
      } else if (track && name == u"location" && track->Location.isEmpty()) {
        // A URI: a relative reference is percent-encoded like any other.
        QString raw = xml.readElementText().trimmed();
        if (!IsUrl(raw)) {
          // Decoded keeping a leading U+FEFF, which is part of the name here, not a mark.
          auto utf8 = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
          raw = utf8(QByteArray::fromPercentEncoding(raw.toUtf8()));
        }
        track->Location = Clean(ResolveLocation(raw, baseDir), kBadInLocation);
      } else if (track && name == u"title") {
        track->Title = Clean(xml.readElementText(), u' ').trimmed();
      } else if (track && name == u"duration") {
        bool ok = false;
        const qlonglong ms = xml.readElementText().trimmed().toLongLong(&ok);
        track->Seconds = ok && ms >= 0 ? static_cast<int32_t>(ms / 1000) : -1;
      }
    } else if (xml.isEndElement() && xml.name() == u"track") {
      track = nullptr;
    }
  }
  for (auto& e : out) CheckEntry(e);
  if (xml.hasError() && xml.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
    // What was read before the fault is kept; the fault is shown on an entry of its own.
    TPlaylistEntry bad;
    bad.State = TEntryState::Invalid;
    bad.Reason = QStringLiteral("list file damaged: ") + xml.errorString();
    out.push_back(std::move(bad));
  }
  return out;
}

QString Relative(const QString& location, const QString& baseDir) {
  if (baseDir.isEmpty() || IsUrl(location)) return location;
  const QString rel = QDir(baseDir).relativeFilePath(location);
  return rel.startsWith(QLatin1String("../")) ? location : rel;
}

// A location as M3U and PLS write it: relative to the list where it can be, but as a file URL
// where a plain path would read back as another (a backslash is taken for a separator, a leading
// '#' starts a comment, blanks at either end are trimmed).
QString WrittenPath(const QString& location, const QString& baseDir) {
  const QString rel = Relative(location, baseDir);
  if (IsUrl(rel) || !location.startsWith(u'/')) return rel;
  const bool plain = !rel.contains(u'\\') && !rel.startsWith(u'#') && rel == rel.trimmed();
  return plain ? rel : QUrl::fromLocalFile(location).toString(QUrl::FullyEncoded);
}

}  // namespace

void CheckEntry(TPlaylistEntry& entry) { MarkMissingImpl(entry); }

std::vector<TPlaylistEntry> ExpandItem(const QString& item, const QString& baseDir) {
  const QString location = ResolveLocation(item.trimmed(), baseDir);
  std::vector<TPlaylistEntry> out;
  if (!location.isEmpty() && !IsUrl(location)) {
    const QFileInfo info(location);
    if (info.isDir()) {
      for (QString& file : MediaFilesIn(location)) out.push_back({std::move(file), {}, -1, TEntryState::Unknown, {}});
      return out;
    }
    const QString suffix = info.suffix().toLower();
    if (info.isFile() && (suffix == u"m3u" || suffix == u"m3u8" || suffix == u"pls" || suffix == u"xspf")) {
      QFile file(location);
      if (file.open(QIODevice::ReadOnly))
        return ParseList(file.read(64 << 20), info.absolutePath(), FormatOfFile(location));
    }
  }
  TPlaylistEntry e;
  e.Location = location;
  CheckEntry(e);
  out.push_back(std::move(e));
  return out;
}

QString DisplayText(const TPlaylistEntry& entry) {
  if (!entry.Title.isEmpty()) return entry.Title;
  if (entry.Location.isEmpty()) return entry.Reason;
  if (IsUrl(entry.Location)) return entry.Location;
  return QFileInfo(entry.Location).fileName();
}

TListFormat FormatOfFile(const QString& path) {
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix == u"pls") return TListFormat::PLS;
  if (suffix == u"xspf") return TListFormat::XSPF;
  return TListFormat::M3U;
}

bool IsUrl(const QString& location) {
  static const QRegularExpression kScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+://"));
  return kScheme.match(location).hasMatch();
}

QString ResolveLocation(const QString& raw, const QString& baseDir) {
  if (raw.isEmpty()) return raw;
  // A file URL's path is tidied like any other path ("a//b" and "a/./b" are "a/b").
  if (raw.startsWith(QLatin1String("file://"), Qt::CaseInsensitive))
    return QDir::cleanPath(QUrl(raw).toLocalFile());
  if (IsUrl(raw)) return raw;
  QString path = raw;
  path.replace(u'\\', u'/');  // lists written on other systems
  // Absolute means a leading '/': Qt's own test (and QDir::filePath) also takes ":name" for one
  // of its resources, which would leave a file ":name" beside the list unresolved.
  if (path.startsWith(u'/') || baseDir.isEmpty()) return QDir::cleanPath(path);
  return QDir::cleanPath(baseDir + u'/' + path);
}

std::vector<TPlaylistEntry> ParseList(const QByteArray& data, const QString& baseDir,
                                      TListFormat format) {
  const QString text = DecodeText(data);
  if (format == TListFormat::M3U) {
    const QString head = text.left(512).trimmed();
    if (head.startsWith(QLatin1String("[playlist]"), Qt::CaseInsensitive)) format = TListFormat::PLS;
    else if (head.startsWith(QLatin1String("<?xml")) && head.contains(QLatin1String("<playlist")))
      format = TListFormat::XSPF;
  }
  switch (format) {
    case TListFormat::PLS: return ParsePLS(text, baseDir);
    case TListFormat::XSPF: return ParseXSPF(data, baseDir);
    default: return ParseM3U(text, baseDir);
  }
}

QByteArray WriteList(const std::vector<TPlaylistEntry>& entries, const QString& baseDir,
                     TListFormat format) {
  QByteArray out;
  if (format == TListFormat::M3U) {
    out += "#EXTM3U\n";
    for (const auto& e : entries) {
      if (e.Location.isEmpty()) continue;
      QString title = e.Title;
      title.replace(u'\n', u' ').replace(u'\r', u' ');
      if (!title.isEmpty() || e.Seconds >= 0)
        out += "#EXTINF:" + QByteArray::number(e.Seconds) + "," + title.toUtf8() + "\n";
      out += WrittenPath(e.Location, baseDir).toUtf8() + "\n";
    }
  } else if (format == TListFormat::PLS) {
    out += "[playlist]\n";
    int n = 0;
    for (const auto& e : entries) {
      if (e.Location.isEmpty()) continue;
      ++n;
      const QByteArray num = QByteArray::number(n);
      out += "File" + num + "=" + WrittenPath(e.Location, baseDir).toUtf8() + "\n";
      if (!e.Title.isEmpty()) out += "Title" + num + "=" + e.Title.simplified().toUtf8() + "\n";
      out += "Length" + num + "=" + QByteArray::number(e.Seconds) + "\n";
    }
    out += "NumberOfEntries=" + QByteArray::number(n) + "\nVersion=2\n";
  } else {
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("playlist"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1"));
    xml.writeDefaultNamespace(QStringLiteral("http://xspf.org/ns/0/"));
    xml.writeStartElement(QStringLiteral("trackList"));
    for (const auto& e : entries) {
      if (e.Location.isEmpty()) continue;
      xml.writeStartElement(QStringLiteral("track"));
      const QString rel = Relative(e.Location, baseDir);
      // A relative reference with a backslash would read back with a separator there: such a
      // name goes as a file URL, like every path outside the list's folder.
      const bool fileUrl = e.Location.startsWith(u'/') && (rel.startsWith(u'/') || rel.contains(u'\\'));
      xml.writeTextElement(QStringLiteral("location"),
                           IsUrl(rel) ? rel
                           : fileUrl  ? QUrl::fromLocalFile(e.Location).toString(QUrl::FullyEncoded)
                                      : QString::fromUtf8(QUrl::toPercentEncoding(rel, "/")));
      if (!e.Title.isEmpty()) xml.writeTextElement(QStringLiteral("title"), e.Title);
      if (e.Seconds >= 0)
        xml.writeTextElement(QStringLiteral("duration"), QString::number(qint64(e.Seconds) * 1000));
      xml.writeEndElement();
    }
    xml.writeEndDocument();
  }
  return out;
}

bool NaturalLess(const QString& a, const QString& b) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      qsizetype ei = i, ej = j;
      while (ei < a.size() && a[ei].isDigit()) ++ei;
      while (ej < b.size() && b[ej].isDigit()) ++ej;
      // Compare the numbers without their leading zeros: longer is larger, else digit by digit.
      QStringView na = QStringView(a).mid(i, ei - i), nb = QStringView(b).mid(j, ej - j);
      while (na.size() > 1 && na[0] == u'0') na = na.mid(1);
      while (nb.size() > 1 && nb[0] == u'0') nb = nb.mid(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (const int c = na.compare(nb); c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;  // equal but for case or zeros: a fixed order
}

std::vector<QString> MediaFilesIn(const QString& folder) {
  static const QSet<QString> kMedia = {
      u"mp3"_qs, u"ogg"_qs, u"oga"_qs, u"opus"_qs, u"flac"_qs, u"wav"_qs, u"m4a"_qs, u"aac"_qs,
      u"wma"_qs, u"mka"_qs, u"mp4"_qs, u"m4v"_qs, u"mkv"_qs, u"webm"_qs, u"avi"_qs, u"mov"_qs,
      u"mpg"_qs, u"mpeg"_qs, u"ogv"_qs, u"wmv"_qs, u"ts"_qs, u"3gp"_qs, u"flv"_qs};
  std::vector<QString> files;
  const QFileInfoList infos = QDir(folder).entryInfoList(QDir::Files | QDir::Readable);
  for (const QFileInfo& info : infos)
    if (kMedia.contains(info.suffix().toLower())) files.push_back(info.absoluteFilePath());
  std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
    return NaturalLess(QFileInfo(a).fileName(), QFileInfo(b).fileName());
  });
  return files;
}
