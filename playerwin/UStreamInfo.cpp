// UStreamInfo.cpp - see UStreamInfo.h.
#include "UStreamInfo.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QListWidget>
#include <QTime>

#include "UMDBase.h"
#include "UMDDShow.h"

namespace {

QString FromText(const char16_t* text) {
  return text ? QString::fromUtf16(text) : QString();
}

}  // namespace

TStreamInfo::TStreamInfo(QWidget* window) : QDockWidget(QStringLiteral("Titles heard"), window) {
  setObjectName(QStringLiteral("StreamTitles"));
  FList = new QListWidget(this);
  FList->setObjectName(QStringLiteral("StreamTitleList"));
  FList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FList->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* copy = new QAction(QStringLiteral("Copy"), FList);
  copy->setShortcut(QKeySequence::Copy);
  copy->setShortcutContext(Qt::WidgetShortcut);
  connect(copy, &QAction::triggered, this, [this] { CopyTitles(); });
  FList->addAction(copy);
  setWidget(FList);
  // Hidden until AddTitle shows it.
  hide();  // until a title comes
}

// Only repeats in a row are ignored, so a title that comes back later is listed again. The newest
// goes on top, the oldest beyond kHistory are deleted, and the dock is shown only when hidden and
// not floating.
void TStreamInfo::AddTitle(const QString& title) {
  if (title.isEmpty() || title == FLastTitle) return;
  FLastTitle = title;
  FList->insertItem(0, QTime::currentTime().toString(QStringLiteral("HH:mm")) + QStringLiteral("  ") + title);
  while (FList->count() > kHistory) delete FList->takeItem(FList->count() - 1);
  if (!isVisible() && !isFloating()) show();
}

QStringList TStreamInfo::History() const {
  QStringList out;
  for (int i = 0; i < FList->count(); ++i) out << FList->item(i)->text();
  return out;
}

void TStreamInfo::CopyTitles() {
  QStringList lines;
  for (int i = 0; i < FList->count(); ++i)
    if (FList->item(i)->isSelected()) lines << FList->item(i)->text();
  if (lines.isEmpty()) lines = History();
  QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void TStreamInfo::Reset() {
  FLastTitle.clear();
  FLast = TView{};
}

// Rounds the value up to whole thousands for the seconds shown: 3001 gives 4, 3000 gives 3, and 0
// or less gives no number. Buffering shows the value as a percent before the playing text.
QString TStreamInfo::StateText(int32_t state, int32_t value, const QString& playing) {
  if (state == MDSS_RECONNECTING) {
    if (value <= 0) return QStringLiteral("Reconnecting\u2026");
    return QStringLiteral("Reconnecting in %1 s\u2026").arg((value + 999) / 1000);
  }
  if (state == MDSS_BUFFERING) return QStringLiteral("Buffering %1 %").arg(value) + QStringLiteral(" \u2014 ") + playing;
  return playing;
}

// Tries a Shoutcast source first, then an mdsf net source, which gives only format and state, so
// the station name stands in. With neither, it returns false and leaves `view` untouched.
bool TStreamInfo::Poll(IMDPlayer* player, const QString& station, TView& view) {
  if (!player) return false;
  QString name, title, format;
  int32_t state = MDSS_PLAYING, value = 0;
  TComPtr<IMDShoutcastSource> http;
  TComPtr<IMDNetSource> mdsf;
  if (MD_SUCCEEDED(player->QueryGraphInterface(&IID_IMDShoutcastSource, http.PutVoid())) && http) {
    const char16_t* t = nullptr;
    if (MD_SUCCEEDED(http->GetStreamName(&t))) name = FromText(t);
    if (MD_SUCCEEDED(http->GetStreamTitle(&t))) title = FromText(t);
    if (MD_SUCCEEDED(http->GetStreamFormat(nullptr, nullptr, &t))) format = FromText(t);
    http->GetStreamState(&state, &value);
  } else if (MD_SUCCEEDED(player->QueryGraphInterface(&IID_IMDNetSource, mdsf.PutVoid())) && mdsf) {
    const char16_t* t = nullptr;
    if (MD_SUCCEEDED(mdsf->GetStreamFormat(nullptr, nullptr, &t))) format = FromText(t);
    mdsf->GetStreamState(&state, &value);
  } else {
    return false;
  }
  AddTitle(title);
  const QString shown = name.isEmpty() ? station : name;
  QString playing = QStringLiteral("Playing ") + shown;
  if (!title.isEmpty()) playing += QStringLiteral(" \u2014 ") + title;
  if (!format.isEmpty()) playing += QStringLiteral(" \u00B7 ") + format;
  TView now;
  now.Status = StateText(state, value, playing);
  now.Reconnecting = state == MDSS_RECONNECTING;
  now.WindowTitle = (title.isEmpty() ? shown : title + QStringLiteral(" \u2014 ") + shown) + QStringLiteral(" - Midavo");
  // Only a change of window title counts. A new buffering percent still updates `view` but returns
  // false.
  const bool changed = now.WindowTitle != FLast.WindowTitle;
  FLast = now;
  view = now;
  return changed;
}
