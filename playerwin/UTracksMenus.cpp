// UTracksMenus.cpp - the tracks, video and chapters menus of the player window.
#include "UTracksMenus.h"

#include <QActionGroup>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QSlider>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionSlider>

#include "UMediaInfoDialog.h"

// Ticks where chapters start, drawn over the position slider (which sets their places).
class TChapterMarks final : public QWidget {
 public:
  explicit TChapterMarks(QSlider* slider) : QWidget(slider), FSlider(slider) {
    setObjectName(QStringLiteral("ChapterMarks"));
    // Mouse events pass through the ticks to the slider beneath, so they never block dragging or
    // clicking.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The filter on the slider lets this widget follow the slider's size. The slider's own
    // geometry is not otherwise tracked.
    slider->installEventFilter(this);
    setGeometry(slider->rect());
  }
  void SetMarks(std::vector<double> fractions) {
    FMarks = std::move(fractions);
    // The geometry is reset from the slider on each new set, so ticks are placed correctly even if
    // no resize has happened since construction.
    setGeometry(FSlider->rect());
    raise();
    // With no marks the overlay is hidden, so a file without chapters paints nothing over the
    // slider.
    setVisible(!FMarks.empty());
    update();
  }
  const std::vector<double>& Marks() const { return FMarks; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == FSlider && event->type() == QEvent::Resize) setGeometry(FSlider->rect());
    // Returning false lets the slider still handle its own resize.
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    QStyleOptionSlider opt;
    opt.initFrom(FSlider);
    const int span = width();
    for (double f : FMarks) {
      // Positions at or beyond either end are skipped, so a chapter starting at 0 draws no tick.
      if (f <= 0.0 || f >= 1.0) continue;
      // The fraction is mapped onto the widget width through a 0..1000 range. For example, f =
      // 0.25 on a 400-pixel width gives value 250 and x = 100.
      const int x = QStyle::sliderPositionFromValue(0, 1000, static_cast<int>(f * 1000), span);
      // Only the top and bottom thirds are drawn, which leaves the middle third clear.
      p.drawLine(x, 0, x, height() / 3);
      p.drawLine(x, height() - height() / 3, x, height());
    }
  }

 private:
  QSlider* FSlider;
  std::vector<double> FMarks;
};

namespace {
// Builds labels such as "&1  Commentary [en] (aac) default". The label is numbered from 1, and the
// '&' makes the digit the action's shortcut. Empty title, language or codec parts are left out.
QString TrackLabel(int index, const TMDTrackInfo& t) {
  QStringList parts;
  const QString lang = QString::fromUtf16(t.Language);
  const QString title = QString::fromUtf16(t.Title);
  if (!title.isEmpty()) parts << title;
  if (!lang.isEmpty()) parts << QStringLiteral("[%1]").arg(lang);
  const QString codec = QString::fromUtf16(t.Codec);
  if (!codec.isEmpty()) parts << QStringLiteral("(%1)").arg(codec);
  if (t.Flags & MDTF_DEFAULT) parts << QStringLiteral("default");
  if (t.Flags & MDTF_FORCED) parts << QStringLiteral("forced");
  return QStringLiteral("&%1  %2").arg(index + 1).arg(parts.join(QLatin1Char(' ')));
}
}  // namespace

TTracksMenus::TTracksMenus(QMainWindow* window, IMDPlayer* player, QSlider* position,
                           std::function<void(const QString&)> log)
    : QObject(window), FWindow(window), FPlayer(player), FLog(std::move(log)) {
  // Either query may yield nothing. Without IMDTracks, Refresh does nothing. Without IMDChapters,
  // the chapters menu stays empty.
  FTracks = TComPtr<IMDTracks>::Query(player);
  FChapters = TComPtr<IMDChapters>::Query(player);
  QMenuBar* bar = window->menuBar();
  FAudio = bar->addMenu(QStringLiteral("&Audio"));
  FAudio->setObjectName(QStringLiteral("AudioMenu"));
  FSubtitles = bar->addMenu(QStringLiteral("&Subtitles"));
  FSubtitles->setObjectName(QStringLiteral("SubtitlesMenu"));
  FVideo = bar->addMenu(QStringLiteral("Vi&deo"));
  FVideo->setObjectName(QStringLiteral("VideoMenu"));
  FChaptersMenu = bar->addMenu(QStringLiteral("C&hapters"));
  FChaptersMenu->setObjectName(QStringLiteral("ChaptersMenu"));
  FMarks = new TChapterMarks(position);
  // Starts with all four menus empty and disabled until the first Refresh.
  Clear();
}

TTracksMenus::~TTracksMenus() = default;

void TTracksMenus::Clear() {
  for (QMenu* m : {FAudio, FSubtitles, FVideo, FChaptersMenu}) {
    m->clear();
    m->setEnabled(false);
  }
  FMarks->SetMarks({});
  // Resets the zoom state that ZoomToFill reports, so it stays false until FillVideo reads it
  // again.
  FZoom = false;
}

void TTracksMenus::Refresh() {
  if (!FTracks) return;
  int32_t count = 0;
  // A failing audio track count is taken as "no file with tracks", and every menu is emptied
  // instead of filled.
  if (FTracks->GetTrackCount(MDTK_AUDIO, &count) != S_OK) {
    Clear();  // a stream, or nothing open
    return;
  }
  FillTracks(FAudio, MDTK_AUDIO);
  FillTracks(FSubtitles, MDTK_SUBTITLE);
  FillVideo();
  FillChapters();
  int32_t audio = -1, subs = -1, nsubs = 0, aspect = 0;
  FTracks->GetSelectedTrack(MDTK_AUDIO, &audio);
  FTracks->GetSelectedTrack(MDTK_SUBTITLE, &subs);
  FTracks->GetTrackCount(MDTK_SUBTITLE, &nsubs);
  FTracks->GetAspect(&aspect);
  // The chapter figure logged is the number of marks. It is 0 whenever the duration is not above
  // zero, even if chapters were listed.
  FLog(QStringLiteral("tracks audio=%1/%2 subtitles=%3/%4 chapters=%5 aspect=%6")
           .arg(audio).arg(count).arg(subs).arg(nsubs).arg(FMarks->Marks().size()).arg(aspect));
}

void TTracksMenus::FillTracks(QMenu* menu, int32_t kind) {
  menu->clear();
  int32_t count = 0, selected = -1;
  FTracks->GetTrackCount(kind, &count);
  FTracks->GetSelectedTrack(kind, &selected);
  // The group is exclusive, so the checks act as radio buttons. Only the entry whose index equals
  // the selected track starts checked.
  auto* group = new QActionGroup(menu);
  auto add = [&](const QString& label, int32_t index) {
    QAction* a = menu->addAction(label);
    a->setCheckable(true);
    a->setChecked(index == selected);
    group->addAction(a);
    // kind and index are captured by value, so each action selects its own track whenever it is
    // triggered.
    connect(a, &QAction::triggered, this, [this, kind, index] {
      const HRESULT hr = FTracks->SelectTrack(kind, index);
      FLog(QStringLiteral("select track %1 %2 0x%3").arg(kind).arg(index).arg(static_cast<uint32_t>(hr), 0, 16));
    });
  };
  // "Off" uses index -1, which matches a selected value of -1 when no subtitle track is on.
  if (kind == MDTK_SUBTITLE) add(QStringLiteral("&Off"), -1);
  for (int32_t i = 0; i < count; ++i) {
    TMDTrackInfo info{};
    // A track whose info cannot be read gets no entry. Later entries still keep their real index
    // and number.
    if (FTracks->GetTrackInfo(kind, i, &info) == S_OK) add(TrackLabel(i, info), i);
  }
  if (kind == MDTK_SUBTITLE) {
    menu->addSeparator();
    menu->addAction(QStringLiteral("Add Subtitle &File..."), this, [this] {
      // The file dialog runs its own event loop. The window may be destroyed meanwhile, so
      // AddSubtitle is only called if it still exists.
      QPointer<QMainWindow> alive(FWindow);
      const QString file = QFileDialog::getOpenFileName(FWindow, QStringLiteral("Add subtitles"), QString(),
          QStringLiteral("Subtitles (*.srt *.ass *.ssa *.vtt *.sub);;All files (*)"));
      if (alive && !file.isEmpty()) AddSubtitle(file);
    });
    int32_t delay = 0;
    FTracks->GetSubtitleDelay(&delay);
    menu->addAction(QStringLiteral("Delay +100 ms"), this, [this] {
      int32_t ms = 0;
      // The current delay is read again at click time, not captured. For example, 200 ms becomes
      // 300 ms.
      FTracks->GetSubtitleDelay(&ms);
      FTracks->SetSubtitleDelay(ms + 100);
      // Rebuilding the menu refreshes the disabled "Delay now" line with the new value.
      FillTracks(FSubtitles, MDTK_SUBTITLE);
    });
    menu->addAction(QStringLiteral("Delay -100 ms"), this, [this] {
      int32_t ms = 0;
      FTracks->GetSubtitleDelay(&ms);
      FTracks->SetSubtitleDelay(ms - 100);
      FillTracks(FSubtitles, MDTK_SUBTITLE);
    });
    QAction* now = menu->addAction(QStringLiteral("Delay now: %1 ms").arg(delay));
    now->setEnabled(false);
  }
  // Subtitles stay enabled with no tracks, so a file can still be added. Other kinds are enabled
  // only when they have tracks.
  menu->setEnabled(kind == MDTK_SUBTITLE || count > 0);
}

void TTracksMenus::FillVideo() {
  FVideo->clear();
  int32_t videos = 0;
  FTracks->GetTrackCount(MDTK_VIDEO, &videos);
  // A track submenu appears only when there is more than one video track to choose from.
  if (videos > 1) {
    QMenu* which = FVideo->addMenu(QStringLiteral("&Track"));
    FillTracks(which, MDTK_VIDEO);
  }
  QMenu* aspect = FVideo->addMenu(QStringLiteral("&Aspect Ratio"));
  aspect->setObjectName(QStringLiteral("AspectMenu"));
  int32_t current = MDAR_AUTO;
  FTracks->GetAspect(&current);
  auto* group = new QActionGroup(aspect);
  const std::pair<const char*, int32_t> shapes[] = {
      {"&Auto", MDAR_AUTO}, {"&4:3", MDAR_4_3}, {"&16:9", MDAR_16_9}, {"&2.35:1", MDAR_235_1}};
  for (const auto& [label, value] : shapes) {
    QAction* a = aspect->addAction(QString::fromLatin1(label));
    a->setCheckable(true);
    // If the player reports a value outside these four, no aspect entry is checked.
    a->setChecked(value == current);
    group->addAction(a);
    const int32_t v = value;
    connect(a, &QAction::triggered, this, [this, v] {
      const HRESULT hr = FTracks->SetAspect(v);
      FLog(QStringLiteral("aspect %1 0x%2").arg(v).arg(static_cast<uint32_t>(hr), 0, 16));
    });
  }
  QAction* zoom = FVideo->addAction(QStringLiteral("&Zoom to Fill"));
  zoom->setCheckable(true);
  BOOL32 fill = MD_FALSE;
  FTracks->GetZoomToFill(&fill);
  // FZoom holds the value read here, which ZoomToFill returns.
  FZoom = fill != MD_FALSE;
  zoom->setChecked(FZoom);
  connect(zoom, &QAction::toggled, this, [this](bool on) { FTracks->SetZoomToFill(on ? MD_TRUE : MD_FALSE); });
  FVideo->addSeparator();
  FVideo->addAction(QStringLiteral("&Frame Step"), this, [this] { FTracks->FrameStep(); });
  FVideo->addAction(QStringLiteral("&Screenshot"), this, [this] {
    // The screenshot goes through the player's message handler as an action, not through
    // IMDTracks.
    TMDMessage msg{};
    msg.Msg = MDM_ACTION;
    msg.Param1 = MDA_SCREENSHOT;
    FPlayer->HandleMessage(&msg);
  });
  FVideo->addSeparator();
  FVideo->addAction(QStringLiteral("Media &Information..."), this, [this] { ShowInfo(); });
  FVideo->setEnabled(true);
}

void TTracksMenus::FillChapters() {
  FChaptersMenu->clear();
  std::vector<double> marks;
  int32_t count = 0;
  double duration = 0.0;
  // With an unknown or zero duration, the menu is still filled but no marks are made.
  FPlayer->GetDuration(&duration);
  if (FChapters) FChapters->GetChapterCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    double start = 0.0;
    char16_t title[128] = {};
    // A chapter that cannot be read is skipped. Its number is kept for later chapters.
    if (FChapters->GetChapter(i, &start, title, 128) != S_OK) continue;
    QString name = QString::fromUtf16(title);
    if (name.isEmpty()) name = QStringLiteral("Chapter %1").arg(i + 1);
    // The start is cut to whole seconds for the label. For example, 125.7 shows as "2:05".
    const qint64 s = static_cast<qint64>(start);
    FChaptersMenu->addAction(QStringLiteral("&%1  %2  (%3:%4)").arg(i + 1).arg(name).arg(s / 60)
                                 .arg(s % 60, 2, 10, QLatin1Char('0')),
                             this, [this, i] {
                               const HRESULT hr = FChapters->GoToChapter(i);
                               FLog(QStringLiteral("chapter %1 0x%2").arg(i).arg(static_cast<uint32_t>(hr), 0, 16));
                             });
    // Each mark is the start as a fraction of the duration. For example, 30 s into 120 s gives
    // 0.25.
    if (duration > 0.0) marks.push_back(start / duration);
  }
  FChaptersMenu->setEnabled(count > 0);
  FMarks->SetMarks(std::move(marks));
}

void TTracksMenus::ShowInfo() {
  // The zero-filled buffer makes the text end at its first zero character. Its size is passed
  // along so the call knows the limit.
  std::vector<char16_t> text(8192);
  FTracks->GetMediaInfo(text.data(), static_cast<int32_t>(text.size()));
  TMediaInfoDialog dialog(FWindow, QString::fromUtf16(text.data()));
  dialog.exec();
}

bool TTracksMenus::IsSubtitleFile(const QString& path) {
  // Only the last suffix counts, in any case. "a.SRT" matches, while "a.srt.bak" does not. The
  // five extensions are the same as in the file dialog's filter.
  const QString ext = QFileInfo(path).suffix().toLower();
  return ext == QLatin1String("srt") || ext == QLatin1String("ass") || ext == QLatin1String("ssa") ||
         ext == QLatin1String("vtt") || ext == QLatin1String("sub");
}

bool TTracksMenus::AddSubtitle(const QString& path) {
  if (!FTracks || !IsSubtitleFile(path)) return false;
  const HRESULT hr = FTracks->AddSubtitleFile(path.toStdU16String().c_str());
  FLog(QStringLiteral("add subtitles 0x%1").arg(static_cast<uint32_t>(hr), 0, 16));
  // S_FALSE means these media cannot take subtitles added while open. Any other failure means the
  // file could not be read. Both messages show for 8 seconds.
  if (hr != S_OK)
    FWindow->statusBar()->showMessage(hr == S_FALSE
        ? QStringLiteral("These media cannot show subtitles added now: put %1 beside them under their name and open them again").arg(QFileInfo(path).fileName())
        : QStringLiteral("%1 cannot be read as subtitles").arg(QFileInfo(path).fileName()), 8000);
  // True means the path was taken as a subtitle file, whether or not the player accepted it.
  return true;
}
