/*
 * Reads a media's tags through IMDTags to build its title heading and to load its cover picture,
 * and shows that picture in the label. Load decodes the cover into FCover and Fit sets a copy
 * scaled to the label; resizeEvent calls Fit again, so the shown copy follows the label's size
 * while FCover keeps the full picture.
 */
#include "UCoverView.h"

#include <QByteArray>
#include <string>

namespace {

// Asks once with no buffer for the length, then reads into length + 1 characters for the
// terminator; a 5-character tag takes a 6-character buffer. Empty for a missing tag or a failed
// call.
QString Field(IMDTags* tags, int32_t field) {
  int32_t length = 0;
  if (!tags || MD_FAILED(tags->GetTag(field, nullptr, 0, &length)) || length <= 0) return {};
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  if (MD_FAILED(tags->GetTag(field, text.data(), length + 1, &length))) return {};
  return QString::fromUtf16(text.c_str()).trimmed();
}

}  // namespace

TCoverView::TCoverView(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("Cover"));
  setAlignment(Qt::AlignCenter);
  setMinimumSize(1, 1);
  hide();
}

QString TCoverView::Heading(IMDTags* tags) {
  const QString artist = Field(tags, MDTAG_ARTIST);
  QString title = Field(tags, MDTAG_TITLE);
  // A stream names what it plays in its own title, usually already "Artist - Song".
  if (title.isEmpty()) return Field(tags, MDTAG_STREAM_TITLE);
  if (artist.isEmpty()) return title;
  return artist + QStringLiteral(" \u2013 ") + title;
}

bool TCoverView::Load(IMDTags* tags) {
  FCover = QPixmap();
  int32_t size = 0;
  char16_t mime[64] = {};
  // The first call only asks for the size; S_FALSE means the media carry no cover.
  if (tags && tags->GetCover(nullptr, 0, &size, mime, 64) != S_FALSE && size > 0) {
    QByteArray bytes(size, '\0');
    if (tags->GetCover(reinterpret_cast<uint8_t*>(bytes.data()), size, &size, mime, 64) == S_OK)
      FCover.loadFromData(bytes);
  }
  Fit();
  return !FCover.isNull();
}

void TCoverView::Clear() {
  FCover = QPixmap();
  clear();
  hide();
}

void TCoverView::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Fit();
}

void TCoverView::Fit() {
  if (FCover.isNull()) {
    clear();
    return;
  }
  // Small pictures keep their size; large ones shrink into the area.
  const QSize room = size() * 0.9;
  const QPixmap shown = FCover.width() > room.width() || FCover.height() > room.height()
                            ? FCover.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                            : FCover;
  setPixmap(shown);
}
