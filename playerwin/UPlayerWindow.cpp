/*
 * Builds and runs the main player window: a video area holding an idle label, a cover view and a
 * video view, a control row, menus, a status bar with a resume prompt, and docks for stream
 * details and an optional playlist. OpenMedia checks a target, marks the window as opening and
 * runs the player's blocking open on the opener thread. OpenDone then takes the call's result on
 * the GUI thread, while Notify takes the player's notifications, including the MDN_OPENED or
 * MDN_OPEN_FAILED outcome. The flags FOpening, FConnecting, FOpen and FFailed are shared by these
 * paths and decide which results and notifications still count. A 250 ms timer polls position,
 * duration, rate and stream state and saves a resume point through the kernel's settings, and key
 * presses in the window go to the kernel's input sink.
 */
#include "UPlayerWindow.h"
#include "UPlayerLook.h"
#include "UPlaylistDock.h"
#include "UCoverView.h"
#include "UTracksMenus.h"
#include "UStreamInfo.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTextStream>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>

#include "../host/input/UMDQtKeys.h"
#include "UMDDShow.h"

namespace {

// Settings section under which every key this window reads or writes is stored.
constexpr const char16_t* kSection = u"PlayerWindow";
// Upper bound of the recent-files list; its keys run from Recent1 to Recent10.
constexpr int kRecentMax = 10;
// Minimum gap between the unforced resume-point saves that Tick asks for.
constexpr int kSaveEveryMs = 3000;

// The scheme of an address, lower-cased, or "" for anything else. Read by hand (MDUrlScheme):
// the first match of a regular expression compiles it to machine code, and that compile waited
// for the decoders' libraries, which load while the first file opens (45-60 ms of a frozen
// window at start-up).
QString SchemeOf(const QString& what) {
  // The QString's UTF-16 buffer is viewed in place as char16_t, without a copy, for the length the
  // string reports.
  const std::u16string_view scheme = MDUrlScheme(std::u16string_view(reinterpret_cast<const char16_t*>(what.utf16()),
                                                                      static_cast<size_t>(what.size())));
  // Lower-casing lets OpenMedia compare "HTTP" and "http" alike.
  return QString::fromUtf16(scheme.data(), static_cast<qsizetype>(scheme.size())).toLower();
}

}  // namespace

// BuildUi must run first, because the recent list, the volume and the playlist dock below use the
// widgets and menus it creates; player may be null, and the interfaces queried from it and the
// kernel are checked for emptiness wherever they are used.
TPlayerWindow::TPlayerWindow(IMDKernel* kernel, IMDPlayer* player, IMDVideo* video)
    : FKernel(kernel), FPlayer(player), FVideo(video) {
  if (player) FPlayer2 = TComPtr<IMDPlayer2>::Query(player);
  FSettings = TComPtr<IMDSettings>::Query(kernel);
  FInput = TComPtr<IMDInputSink>::Query(kernel);
  // Both variables are optional: an empty log path turns Log off, and an empty shot path turns off
  // the screenshot sequence in Notify.
  FLogPath = qEnvironmentVariable("MIDAVO_PLAYERWIN_LOG");
  FShotPath = qEnvironmentVariable("MIDAVO_PLAYERWIN_SHOT");
  setObjectName(QStringLiteral("PlayerWindow"));
  setWindowTitle(QStringLiteral("Midavo"));
  setAcceptDrops(true);
  setStyleSheet(QString::fromLatin1(MDPlayerStyleSheet()));
  BuildUi();
  BuildMenus();
  // The list of the Playlist module, when it runs: it opens its entries through the window.
  FPlaylistDock = TPlaylistDock::Create(this, kernel, [this](const QString& what) {
    using R = TPlaylistDock::TOpenResult;
    // The callback reports Busy while an open is pending, Started when OpenMedia got as far as
    // starting one, and Refused when OpenMedia returned early (closing, no player, unsupported
    // scheme, missing file or a call still connecting).
    if (FOpening) return R::Busy;
    OpenMedia(what);
    return FOpening ? R::Started : R::Refused;
  });
  FStreamInfo = new TStreamInfo(this);
  addDockWidget(Qt::BottomDockWidgetArea, FStreamInfo);
  if (FPlaylistDock) {
    addDockWidget(Qt::RightDockWidgetArea, FPlaylistDock);
    // The View menu is found by the object name BuildMenus gives it, so the two names must stay in
    // step.
    if (QMenu* view = menuBar()->findChild<QMenu*>(QStringLiteral("ViewMenu"))) view->addAction(FPlaylistDock->toggleViewAction());
  }

  // Entries are read from Recent1 upwards; empty keys are skipped and duplicates dropped, so gaps
  // in the stored list close up.
  for (int i = 1; i <= kRecentMax; ++i) {
    const QString item = ReadSetting(QStringLiteral("Recent%1").arg(i).toStdU16String().c_str());
    if (!item.isEmpty() && !FRecent.contains(item)) FRecent << item;
  }
  RebuildRecentMenu();
  // A stored volume outside 0..100 is clamped, and 80 is used when none is stored; setting the
  // value runs the valueChanged handler from BuildUi, which may schedule a write of the volume
  // back.
  FVolume->setValue(std::clamp(ReadInt(u"Volume", 80), 0, 100));

  // The geometry is stored as Base64 text; an empty or unreadable value falls back to 960x600.
  const QByteArray geometry = QByteArray::fromBase64(ReadSetting(u"Geometry").toLatin1());
  if (geometry.isEmpty() || !restoreGeometry(geometry)) resize(960, 600);

  connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
  // Tick runs every 250 ms until Shutdown stops the timer.
  FTimer.start(250);
  FResumeTimer.setSingleShot(true);
  // The resume prompt hides itself when this timer fires, 20 s after OfferResume starts it.
  connect(&FResumeTimer, &QTimer::timeout, this, [this] { FResumeBox->hide(); });

  // Installed on the application rather than on the window, so key presses reach eventFilter
  // whichever child widget has the focus.
  qApp->installEventFilter(this);
  show();
  activateWindow();
  Log(QStringLiteral("window 0x%1").arg(winId(), 0, 16));
  SetStatus(QStringLiteral("Ready. Open a file or drop one here."));

  // OpenAtStart is cleared before its open starts, so it is used for one start only; the zero
  // timer defers the open until the event loop runs, after construction has finished.
  const QString atStart = ReadSetting(u"OpenAtStart");
  if (!atStart.isEmpty()) {
    WriteSetting(u"OpenAtStart", QString());
    QTimer::singleShot(0, this, [this, atStart] { OpenMedia(atStart); });
  }
}

// Waiting for the opener after closing the media means its thread no longer runs an open once the
// window is gone; a result it already posted is dropped by the QPointer check in that posted call.
TPlayerWindow::~TPlayerWindow() {
  if (FPlayer) FPlayer->CloseMedia();  // cuts a pending connect off
  FOpener.Wait();
  qApp->removeEventFilter(this);
  Log(QStringLiteral("destroyed"));
}

// FVideoArea has no layout: the idle label, the cover and the video view are stacked in it and
// sized by PlaceVideo. Below it FControls carries a seek row and a button row, and the status bar
// carries FStatus and the hidden resume prompt.
void TPlayerWindow::BuildUi() {
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  FVideoArea = new QWidget(central);
  FVideoArea->setObjectName(QStringLiteral("Backdrop"));
  FVideoArea->setAttribute(Qt::WA_StyledBackground);
  FVideoArea->setMinimumSize(320, 180);
  FVideoArea->installEventFilter(this);
  FIdleLabel = new QLabel(QStringLiteral("Drop a file here, or open one from the File menu"), FVideoArea);
  FIdleLabel->setObjectName(QStringLiteral("Idle"));
  FIdleLabel->setAlignment(Qt::AlignCenter);
  FCover = new TCoverView(FVideoArea);
  FVideoView = new TVideoView(FVideoArea);
  FVideoView->hide();
  column->addWidget(FVideoArea, 1);

  FControls = new QWidget(central);
  FControls->setObjectName(QStringLiteral("Controls"));
  FControls->setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(FControls);
  outer->setContentsMargins(10, 6, 10, 6);
  outer->setSpacing(4);

  auto* seekRow = new QHBoxLayout;
  FPosition = new TSeekSlider(Qt::Horizontal, FControls);
  FPosition->setObjectName(QStringLiteral("Position"));
  // Positions are in thousandths of the duration, so 1000 is the end; the slider stays disabled
  // until MDN_OPENED.
  FPosition->setRange(0, 1000);
  FPosition->setEnabled(false);
  FTime = new QLabel(QStringLiteral("0:00 / 0:00"), FControls);
  FTime->setObjectName(QStringLiteral("Time"));
  seekRow->addWidget(FPosition, 1);
  seekRow->addWidget(FTime);
  outer->addLayout(seekRow);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(2);
  // Each button gets its glyph, tooltip and click handler, takes no keyboard focus, and is
  // appended to the button row in call order.
  auto button = [&](TGlyph icon, const QString& tip, auto onClick) {
    auto* b = new QToolButton(FControls);
    b->setIcon(MDPlayerGlyph(icon));
    b->setIconSize(QSize(22, 22));
    b->setToolTip(tip);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(true);
    connect(b, &QToolButton::clicked, this, onClick);
    buttons->addWidget(b);
    return b;
  };
  FPlayButton = button(TGlyph::Play, QStringLiteral("Play / Pause"),
                       [this] { Perform(FPlaying ? MDA_PAUSE : MDA_PLAY); });
  FPlayButton->setObjectName(QStringLiteral("PlayPause"));
  button(TGlyph::Stop, QStringLiteral("Stop"), [this] { Perform(MDA_STOP); });
  button(TGlyph::Back, QStringLiteral("Seek backward"),
         [this] { Perform(MDA_SEEK_BACKWARD); });
  button(TGlyph::Forward, QStringLiteral("Seek forward"),
         [this] { Perform(MDA_SEEK_FORWARD); });
  buttons->addSpacing(10);
  button(TGlyph::Open, QStringLiteral("Open file (Ctrl+O)"), [this] { PickFile(); });
  buttons->addStretch(1);
  FMuteButton = button(TGlyph::Volume, QStringLiteral("Mute"), [this] {
    // Muting leaves the slider's value alone, so unmuting brings back the same level; ApplyVolume
    // reads FMuted.
    FMuted = !FMuted;
    FMuteButton->setIcon(MDPlayerGlyph(FMuted ? TGlyph::Muted : TGlyph::Volume));
    ApplyVolume();
  });
  FVolume = new QSlider(Qt::Horizontal, FControls);
  FVolume->setObjectName(QStringLiteral("Volume"));
  FVolume->setRange(0, 100);
  FVolume->setFixedWidth(110);
  FVolume->setFocusPolicy(Qt::NoFocus);
  FVolume->setToolTip(QStringLiteral("Volume"));
  buttons->addWidget(FVolume);
  button(TGlyph::FullScreen, QStringLiteral("Full screen (F11)"), [this] { ToggleFullScreen(); });
  outer->addLayout(buttons);
  column->addWidget(FControls);
  setCentralWidget(central);

  FPosition->setFocusPolicy(Qt::NoFocus);
  // While dragging: key-frame seeks that do not wait; the player runs one at a time and keeps
  // only the latest. On release: the exact place.
  connect(FPosition, &QSlider::sliderMoved, this, [this](int value) { SeekTo(value, false); });
  connect(FPosition, &QSlider::sliderReleased, this, [this] { SeekTo(FPosition->value(), true); });
  connect(FVolume, &QSlider::valueChanged, this, [this](int value) {
    // Any move of the slider unmutes; the icon shows muted only at value 0.
    FMuted = false;
    FMuteButton->setIcon(MDPlayerGlyph(value == 0 ? TGlyph::Muted : TGlyph::Volume));
    ApplyVolume();
    FVolumeSave.start(500);  // once the slider rests, not at every step of a drag
  });
  FVolumeSave.setSingleShot(true);
  // Shutdown writes the volume itself when this save is still waiting on its timer.
  connect(&FVolumeSave, &QTimer::timeout, this, [this] { WriteInt(u"Volume", FVolume->value()); });

  FStatus = new QLabel(this);
  FStatus->setObjectName(QStringLiteral("Status"));
  statusBar()->addWidget(FStatus, 1);
  // FResumeBox sits at the right of the status bar and stays hidden until OfferResume shows it.
  FResumeBox = new QWidget(this);
  auto* resumeRow = new QHBoxLayout(FResumeBox);
  resumeRow->setContentsMargins(0, 0, 0, 0);
  FResumeText = new QLabel(FResumeBox);
  auto* yes = new QPushButton(QStringLiteral("Resume"), FResumeBox);
  yes->setObjectName(QStringLiteral("ResumeYes"));
  auto* no = new QPushButton(QStringLiteral("Start over"), FResumeBox);
  no->setObjectName(QStringLiteral("ResumeNo"));
  for (QPushButton* b : {yes, no}) b->setFocusPolicy(Qt::NoFocus);
  resumeRow->addWidget(FResumeText);
  resumeRow->addWidget(yes);
  resumeRow->addWidget(no);
  statusBar()->addPermanentWidget(FResumeBox);
  FResumeBox->hide();
  connect(yes, &QPushButton::clicked, this, [this] {
    FResumeBox->hide();
    // Comparing with FPendingResume drops the resume when another file has been opened since the
    // offer; MD_TRUE asks IMDPlayer2 for an exact seek, and a player without it gets SetPosition.
    if (FPlayer && FOpen && FCurrent == FPendingResume) {
      if (FPlayer2) FPlayer2->RequestPosition(FResumeAt, MD_TRUE);
      else FPlayer->SetPosition(FResumeAt);
      SetStatus(QStringLiteral("Resumed at %1").arg(FormatTime(FResumeAt)));
    }
  });
  connect(no, &QPushButton::clicked, this, [this] { FResumeBox->hide(); });
}

// Menu actions mostly go through Perform to the kernel; Close and the open actions act on the
// window directly.
void TPlayerWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* open = file->addAction(QStringLiteral("&Open File..."), this, [this] { PickFile(); });
  open->setShortcut(QKeySequence::Open);
  file->addAction(QStringLiteral("Open &URL..."), this, [this] {
    bool ok = false;
    QPointer<TPlayerWindow> alive(this);
    const QString url = QInputDialog::getText(this, QStringLiteral("Open URL"),
        QStringLiteral("Stream address (http(s)://host:port/path, a .pls/.m3u link, or mdsf://host:port):"),
        QLineEdit::Normal, QStringLiteral("http://"), &ok);
    // The host may have stopped (and taken the window) while the dialog ran.
    if (alive && ok && !url.trimmed().isEmpty()) OpenMedia(url.trimmed());
  });
  FRecentMenu = file->addMenu(QStringLiteral("Open &Recent"));
  file->addAction(QStringLiteral("&Close"), this, [this] {
    if (!FPlayer) return;
    // Also ends an open still connecting or waiting for its server.
    FPlayer->CloseMedia();
    Log(QStringLiteral("close media"));
    // While FConnecting the open call is still running, and OpenDone will see MD_E_ABORTED and
    // reset the state; once the call has returned but no outcome has arrived, the state is reset
    // here instead.
    if (FOpening && !FConnecting) {
      FOpening = false;
      FCurrent.clear();
      SetStatus(QStringLiteral("Closed"));
    }
  });
  file->addSeparator();
  file->addAction(QStringLiteral("&Quit"), this, [this] { Perform(MDA_SHUTDOWN); });

  QMenu* play = menuBar()->addMenu(QStringLiteral("&Playback"));
  play->addAction(QStringLiteral("Play / Pause"), this, [this] { Perform(FPlaying ? MDA_PAUSE : MDA_PLAY); });
  play->addAction(QStringLiteral("Stop"), this, [this] { Perform(MDA_STOP); });
  play->addAction(QStringLiteral("Seek Forward"), this, [this] { Perform(MDA_SEEK_FORWARD); });
  play->addAction(QStringLiteral("Seek Backward"), this, [this] { Perform(MDA_SEEK_BACKWARD); });
  play->addSeparator();
  play->addAction(QStringLiteral("Faster"), this, [this] { Perform(MDA_FASTER); });
  play->addAction(QStringLiteral("Slower"), this, [this] { Perform(MDA_SLOWER); });
  play->addAction(QStringLiteral("Normal Speed"), this, [this] { Perform(MDA_NORMAL_SPEED); });

  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  // Named so the constructor can find this menu and add the playlist dock's toggle to it.
  view->setObjectName(QStringLiteral("ViewMenu"));
  view->addAction(QStringLiteral("&Full Screen\tF11"), this, [this] { ToggleFullScreen(); });
  view->addAction(QStringLiteral("&Control Panel"), this, [this] { Perform(MDA_SHOW_CONTROL_PANEL); });
  // The tracks menus exist only with a player; every other use checks FTracksMenus first.
  if (FPlayer) FTracksMenus = new TTracksMenus(this, FPlayer.Get(), FPosition, [this](const QString& l) { Log(l); });
}

// The QPointer tells whether the window still exists once the modal dialog returns.
void TPlayerWindow::PickFile() {
  QPointer<TPlayerWindow> alive(this);
  const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Open media"), QString(),
      QStringLiteral("Media (*.avi *.mp3 *.mp4 *.mkv *.webm *.ogg *.ogv *.oga *.wav *.flac *.mov *.m4a *.opus);;All files (*)"));
  // The host may have stopped (and taken the window) while the dialog ran.
  if (alive && !file.isEmpty()) OpenMedia(file);
}

// Actions are sent to the kernel as MDM_ACTION messages with the code in Param1 rather than
// carried out here; play, pause, seek, speed and shutdown all take this path.
void TPlayerWindow::Perform(int32_t code) {
  TMDMessage msg{};
  msg.Msg = MDM_ACTION;
  msg.Param1 = code;
  FKernel->HandleMessage(&msg);
}

// Checks come first and leave the window's state untouched when they fail; only a target that
// passes them replaces the current media and starts the open on the opener thread.
void TPlayerWindow::OpenMedia(const QString& what) {
  if (FClosing) return;
  if (!FPlayer) {
    SetStatus(QStringLiteral("Cannot open \"%1\": no playback module is loaded (Modules/vidcore.so).").arg(ShortName(what)));
    return;
  }
  // The current file's place is saved before its state is replaced below.
  SavePosition(true);
  FResumeBox->hide();
  // An address: a stream of a scheme we play, a file:// URL, or a scheme we cannot open (no
  // file of that name is what the user meant).
  const QString schemeName = SchemeOf(what);
  const bool stream = schemeName == QStringLiteral("http") || schemeName == QStringLiteral("https") ||
                      schemeName == QStringLiteral("mdsf");
  if (!schemeName.isEmpty() && !stream && schemeName != QStringLiteral("file")) {
    SetStatus(QStringLiteral("Cannot open \"%1\": %2:// addresses are not supported; streams open from http://, https:// and mdsf:// addresses.")
                  .arg(what, schemeName));
    return;
  }
  const QString local = schemeName == QStringLiteral("file") ? QUrl(what).toLocalFile() : what;
  const QString target = stream ? what : QFileInfo(local).absoluteFilePath();
  if (!stream && !QFileInfo(target).isFile()) {
    SetStatus(QStringLiteral("Cannot open \"%1\": there is no such file.").arg(target));
    return;
  }
  // Checked after the target is validated, so a bad target is reported even while another open is
  // pending.
  if (FOpening || FConnecting) {
    SetStatus(QStringLiteral("Still opening %1; try again in a moment.").arg(ShortName(FCurrent)));
    return;
  }
  // Refused (the player may be busy with an open someone else started), what was open stays
  // as it was; a failure after the old media were closed is followed by their "closed".
  FPrevious = FCurrent;
  FWasOpen = FOpen;
  FOpen = false;
  // FCurrent names the new target from here on, for notifications and the recent list; FPrevious
  // and FWasOpen let OpenDone bring the old state back when the call fails.
  FCurrent = target;
  FDuration = 0;
  FLastSaved = -1;
  // FOpening makes Notify ignore everything but the new open's outcome; FConnecting marks the call
  // as still running on the opener thread.
  FOpening = true;
  FConnecting = true;
  FFailed = false;
  FErrored = false;
  SetStatus(stream ? QStringLiteral("Connecting to host\u2026") : QStringLiteral("Opening %1...").arg(ShortName(target)));
  // The call may wait for a server for seconds: it runs on the opener thread, which hands its
  // result back to this thread.
  FOpener.Wait();
  // The player and the target are captured by value; the window is reached only through the
  // QPointer, which is checked on the GUI thread before OpenDone runs.
  TComPtr<IMDPlayer> player = FPlayer;
  QPointer<TPlayerWindow> self(this);
  FOpener.Run([player, self, target, stream] {
    const std::u16string text = target.toStdU16String();
    const HRESULT hr = stream ? player->OpenStream(text.c_str()) : player->OpenFile(text.c_str());
    // A queued call on qApp runs the result on the GUI thread, where the window's state may be
    // touched.
    QMetaObject::invokeMethod(
        qApp, [self, target, stream, hr] { if (self) self->OpenDone(target, stream, hr); }, Qt::QueuedConnection);
  });
}

// Handles the open call's own result; the player's outcome notification is handled by Notify and
// may arrive before or after this.
void TPlayerWindow::OpenDone(const QString& target, bool stream, HRESULT hr) {
  Log(QStringLiteral("open %1 0x%2").arg(target).arg(static_cast<uint32_t>(hr), 0, 16));
  FConnecting = false;
  // Waiting here clears the finished job before anything can start another.
  FOpener.Wait();
  if (FClosing) return;
  if (hr == MD_E_ABORTED) {
    // Closed (or replaced) while it connected: what the user asked for.
    FOpening = false;
    FCurrent.clear();
    FOpen = false;
    SetStatus(QStringLiteral("Closed"));
    return;
  }
  // On failure the previous name and open state come back from FPrevious and FWasOpen, and the
  // player's own error text is preferred to the generic one.
  if (MD_FAILED(hr)) {
    FOpening = false;
    FFailed = true;
    FCurrent = FPrevious;
    FOpen = FWasOpen;
    QString why = LastErrorText();
    if (why.isEmpty()) why = QStringLiteral("it cannot be played (not a media file we can decode, or not reachable).");
    SetStatus(QStringLiteral("Could not open \"%1\": %2").arg(ShortName(target), why));
    return;
  }
  // The outcome may have come first; then there is nothing more to say.
  if (FOpening) SetStatus(QStringLiteral("Opening %1...").arg(ShortName(target)));
  (void)stream;
}

// Returns empty when there is no IMDPlayer2, the call fails or the code is 0; otherwise the text,
// within the 512-character buffer, with the code in *reason when asked.
QString TPlayerWindow::LastErrorText(int32_t* reason) {
  int32_t code = 0;
  char16_t text[512] = {};
  if (!FPlayer2 || MD_FAILED(FPlayer2->GetLastError(&code, text, 512)) || code == 0) return {};
  if (reason) *reason = code;
  return QString::fromStdU16String(text);
}

// Example: a duration of 200 s and a slider value of 250 give a target of 50 s. Without IMDPlayer2
// only the accurate seek on release reaches the player, so a drag moves just the label.
void TPlayerWindow::SeekTo(int sliderValue, bool accurate) {
  if (!FPlayer || !FOpen || FDuration <= 0) return;
  const double target = FDuration * sliderValue / 1000.0;
  // The label follows the slider at once; the picture follows as the seeks land.
  FTime->setText(FormatTime(target) + QStringLiteral(" / ") + FormatTime(FDuration));
  // FPosSeconds takes the target at once, so a pause message or a resume save uses the new place
  // before Tick reads it back from the player.
  FPosSeconds = target;
  if (FPlayer2) FPlayer2->RequestPosition(target, accurate ? MD_TRUE : MD_FALSE);
  else if (accurate) FPlayer->SetPosition(target);
}

// Turns the player's notifications into window state, status text and settings; the filter and the
// failed-open case below run before the switch.
void TPlayerWindow::Notify(int32_t code) {
  Log(QStringLiteral("notify 0x") + QString::number(static_cast<uint32_t>(code), 16).toUpper());
  const QString name = ShortName(FCurrent);
  // While an open is pending only its outcome is news: the player closed the old media before
  // the open started, so their "closed" (and anything else they reported) arrives now, and must
  // neither end the pending open nor speak for the new media.
  if (FOpening && code != MDN_OPENED && code != MDN_OPEN_FAILED) return;
  // An error after a failed open says why it failed.
  if (code == MDN_ERROR && !FOpen && FFailed) {
    const QString why = LastErrorText();
    if (!why.isEmpty())
      SetStatus(QStringLiteral("Could not open \"%1\": %2").arg(ShortName(FFailedName), why));
    return;
  }
  switch (code) {
    case MDN_OPENED: {
      FOpening = false;
      FOpen = true;
      setWindowTitle(QStringLiteral("%1 - Midavo").arg(name));
      // Without an IMDVideo the media is treated as sound only; only S_OK counts as having video.
      const HRESULT hasVideo = FVideo ? FVideo->HasVideo() : E_FAIL;
      FHasVideo = hasVideo == S_OK;
      if (FHasVideo) {
        // The native handle of the video view becomes the owner of the player's video window.
        const HRESULT owned = FVideo->SetVideoOwner(static_cast<MDHANDLE>(FVideoView->winId()));
        // Placed before it is shown, the first picture is drawn once and at its place (shown
        // first, the window keeps the picture's own size until it is placed, and is drawn at it).
        PlaceVideo();
        // An owned video window does not show itself.
        const HRESULT shown = FVideo->SetVideoVisible(MD_TRUE);
        Log(QStringLiteral("video owner 0x%1 0x%2 0x%3").arg(FVideoView->winId(), 0, 16)
                .arg(static_cast<uint32_t>(owned), 0, 16).arg(static_cast<uint32_t>(shown), 0, 16));
        FVideoView->show();
        FIdleLabel->hide();
      } else {
        FVideoView->hide();
        FIdleLabel->setText(QStringLiteral("\u266A  %1").arg(name));
        FIdleLabel->show();
      }
      Log(QStringLiteral("has video 0x%1").arg(static_cast<uint32_t>(hasVideo), 0, 16));
      if (FTracksMenus) FTracksMenus->Refresh();
      // Placed again after the video-or-label choice, so the label, the cover and the video all
      // get the area's current size.
      PlaceVideo();
      ShowTags();
      ApplyVolume();
      FPosition->setEnabled(true);
      SetStatus(QStringLiteral("Opened %1").arg(name));
      // The prompt appears only for the file last saved as ResumeFile and while OfferResume is not
      // 0; positions are stored in tenths of a second, so 753 becomes 75.3 s.
      if (!FCurrent.isEmpty() && ReadSetting(u"ResumeFile") == FCurrent && ReadInt(u"OfferResume", 1) != 0)
        OfferResume(ReadInt(u"ResumePosition", 0) / 10.0);
      Perform(MDA_PLAY);
      // Last: storing the list may rewrite the settings file several times, and the picture
      // and the sound need not wait for that.
      AddRecent(FCurrent);
      break;
    }
    case MDN_OPEN_FAILED:
      // FFailedName keeps the name for a later MDN_ERROR message, as FCurrent is cleared below;
      // FFailed also stops MDN_CLOSED from replacing this message.
      FFailed = true;
      FFailedName = FCurrent;
      FOpening = false;
      FOpen = false;
      SetStatus(QStringLiteral("Could not open \"%1\": it cannot be played (not a media file we can decode, or not reachable).")
                    .arg(name));
      FCurrent.clear();
      SetPlayingLook(false);
      break;
    case MDN_PLAYING:
      FErrored = false;
      SetPlayingLook(true);
      SetStatus(QStringLiteral("Playing %1").arg(name));
      // Runs once per start, since the path is cleared: a shot of this window at 3 s, the control
      // panel placed beside it at 4.5 s, a shot of the whole screen through grabWindow(0) at 6 s,
      // then shutdown.
      if (!FShotPath.isEmpty()) {
        const QString dir = FShotPath;
        FShotPath.clear();
        QTimer::singleShot(3000, this, [this, dir] {
          if (QScreen* screen = QGuiApplication::primaryScreen())
            screen->grabWindow(winId()).save(dir + QStringLiteral("/player.png"));
          Perform(MDA_SHOW_CONTROL_PANEL);
        });
        QTimer::singleShot(4500, this, [this] {
          // Side by side: the player on the left, the control panel beside it.
          move(16, 16);
          for (QWidget* other : QApplication::topLevelWidgets())
            if (other != this && other->isVisible() && other->isWindow()) {
              other->move(frameGeometry().right() + 16, 16);
              // Show the bindings the player's keys follow.
              for (QTabWidget* tabs : other->findChildren<QTabWidget*>())
                for (int i = 0; i < tabs->count(); ++i)
                  if (tabs->tabText(i).remove(QLatin1Char('&')) == QStringLiteral("Controls")) tabs->setCurrentIndex(i);
            }
        });
        QTimer::singleShot(6000, this, [this, dir] {
          if (QScreen* screen = QGuiApplication::primaryScreen())
            screen->grabWindow(0).save(dir + QStringLiteral("/player-control-panel.png"));
          Log(QStringLiteral("shot ") + dir);
          Perform(MDA_SHUTDOWN);
        });
      }
      break;
    case MDN_PAUSED:
      SetPlayingLook(false);
      SetStatus(QStringLiteral("Paused at %1").arg(FormatTime(FPosSeconds)));
      // Pausing forces a resume save, past Tick's throttle.
      SavePosition(true);
      break;
    case MDN_STOPPED:
      SetPlayingLook(false);
      SetStatus(QStringLiteral("Stopped"));
      break;
    case MDN_ERROR: {
      int32_t reason = 0;
      QString why = LastErrorText(&reason);
      if (why.isEmpty()) why = QStringLiteral("playback stopped.");
      // Reason codes 0 to 4 index this table; any other code reads as "error".
      static const char* const kReasons[] = {"error", "decoding error", "output device error", "network error",
                                             "error"};
      const char* kind = reason >= 0 && reason <= 4 ? kReasons[reason] : "error";
      // FErrored stops a following MDN_COMPLETE from replacing this message.
      FErrored = true;
      SetPlayingLook(false);
      SetStatus(QStringLiteral("Playback of %1 stopped (%2): %3").arg(name, QLatin1String(kind), why));
      break;
    }
    case MDN_COMPLETE:
      SetPlayingLook(false);
      // After an error the media did not really end: the error stays what the user reads.
      if (!FErrored) SetStatus(QStringLiteral("Finished %1").arg(name));
      // A finished file resumes from the start; FLastSaved of 0 makes the next save skip positions
      // within 0.05 s of 0.
      if (FCurrent == ReadSetting(u"ResumeFile")) WriteInt(u"ResumePosition", 0);
      FLastSaved = 0;
      break;
    case MDN_TAGS:
      ShowTags();
      break;
    case MDN_TRACKS:
      if (FTracksMenus) FTracksMenus->Refresh();
      PlaceVideo();  // the picture's shape may have changed
      break;
    // Resets the whole view to its idle state; because of the filter at the top, this runs only
    // when no open is pending.
    case MDN_CLOSED:
      if (FTracksMenus) FTracksMenus->Clear();
      FOpening = false;
      FOpen = false;
      FHasVideo = false;
      SetPlayingLook(false);
      FVideoView->hide();
      FIdleLabel->setText(QStringLiteral("Drop a file here, or open one from the File menu"));
      FIdleLabel->show();
      FCover->Clear();
      FPosition->setValue(0);
      FPosition->setEnabled(false);
      FTime->setText(QStringLiteral("0:00 / 0:00"));
      setWindowTitle(QStringLiteral("Midavo"));
      FStreamInfo->Reset();
      // A failed open is closed right after: its message is what the user needs to read.
      if (!FFailed) SetStatus(QStringLiteral("Closed"));
      break;
    default:
      break;
  }
}

// The heading, when the tags give one, replaces the file name in the title; cover art is shown
// only for media without video and only when Load succeeds, which also hides the idle label.
void TPlayerWindow::ShowTags() {
  if (!FOpen) return;
  auto tags = TComPtr<IMDTags>::Query(FPlayer.Get());
  const QString heading = TCoverView::Heading(tags.Get());
  if (!heading.isEmpty()) {
    setWindowTitle(QStringLiteral("%1 - Midavo").arg(heading));
    Log(QStringLiteral("title ") + heading);
  }
  if (!FHasVideo && FCover->Load(tags.Get())) {
    FIdleLabel->hide();
    FCover->show();
    Log(QStringLiteral("cover %1x%2").arg(FCover->CoverSize().width()).arg(FCover->CoverSize().height()));
  }
}

// Only MDA_RAISE_WINDOW is acted on; every code is logged.
void TPlayerWindow::Action(int32_t code) {
  Log(QStringLiteral("action 0x") + QString::number(static_cast<uint32_t>(code), 16).toUpper());
  if (code == MDA_RAISE_WINDOW) {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
  }
}

// FPlaying decides what the Play/Pause button and menu item send next.
void TPlayerWindow::SetPlayingLook(bool playing) {
  FPlaying = playing;
  FPlayButton->setIcon(MDPlayerGlyph(playing ? TGlyph::Pause : TGlyph::Play));
}

void TPlayerWindow::SetStatus(const QString& text) {
  FStatus->setText(text);
  Log(QStringLiteral("status ") + text);
}

// Polls the player for stream details, position, duration and rate, updates the slider and the
// time label, and asks for an unforced resume save; nothing runs without open media.
void TPlayerWindow::Tick() {
  if (!FPlayer || !FOpen) return;
  TStreamInfo::TView view;
  // Any target containing "://" is polled for stream details; a true result from Poll sets the
  // title from view.
  if (FCurrent.contains(QStringLiteral("://")) && FStreamInfo->Poll(FPlayer.Get(), ShortName(FCurrent), view)) {
    setWindowTitle(view.WindowTitle);
    Log(QStringLiteral("title ") + view.WindowTitle);
  }
  // The stream status is shown only while playing or reconnecting, and only when it differs, so
  // the same line is not set and logged four times a second.
  if (!view.Status.isEmpty() && (FPlaying || view.Reconnecting) && FStatus->text() != view.Status) SetStatus(view.Status);
  double position = 0, duration = 0;
  // If the position cannot be read nothing below runs, so slider, label and save all wait; a
  // duration that cannot be read counts as 0.
  if (MD_FAILED(FPlayer->GetPosition(&position))) return;
  if (MD_FAILED(FPlayer->GetDuration(&duration))) duration = 0;
  FPosSeconds = position;
  FDuration = duration;
  // For files the slider follows the player only while the user is not holding it: 30 s of 120 s
  // gives lround(250.0) = 250.
  if (FCurrent.contains(QStringLiteral("://"))) {
    // A stream has no length and cannot be sought.
    FPosition->setEnabled(false);
    FPosition->setValue(0);
    FTime->setText(QStringLiteral("live"));
  } else if (!FPosition->isSliderDown())
    FPosition->setValue(duration > 0 ? static_cast<int>(std::lround(1000.0 * position / duration)) : 0);
  // The speed is shown while it is not the normal one.
  double rate = 1.0;
  // The rate is shown only when it differs from 1 by more than 1e-6, with up to 3 significant
  // digits: 1.5 gives "  (1.5×)".
  const QString speed = FPlayer->GetRate(&rate) == S_OK && std::abs(rate - 1.0) > 1e-6
                            ? QStringLiteral("  (%1\u00D7)").arg(rate, 0, 'g', 3)
                            : QString();
  if (!FCurrent.contains(QStringLiteral("://")) && !FPosition->isSliderDown())
    FTime->setText((duration > 0 ? FormatTime(position) + QStringLiteral(" / ") + FormatTime(duration)
                                 : FormatTime(position)) + speed);
  // Unforced, so SavePosition writes at most once per kSaveEveryMs.
  SavePosition(false);
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Tick lines are logged at most once a second.
  if (!FLogPath.isEmpty() && now - FLastLogMs >= 1000) {
    FLastLogMs = now;
    Log(QStringLiteral("tick %1 %2 slider=%3 time=%4")
            .arg(position, 0, 'f', 1).arg(duration, 0, 'f', 1).arg(FPosition->value()).arg(FTime->text()));
  }
}

// Stores the current file as ResumeFile and its place in tenths of a second; forced calls skip the
// time throttle but not the check for movement.
void TPlayerWindow::SavePosition(bool force) {
  // A stream has no place to come back to.
  if (!FOpen || FCurrent.isEmpty() || FCurrent.contains(QStringLiteral("://")) || !FSettings) return;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // FLastSaveMs moves on even when the position turns out too close to the last write to store.
  if (!force && now - FLastSaveMs < kSaveEveryMs) return;
  FLastSaveMs = now;
  // Less than 0.05 s of movement since the last write, as while paused, writes nothing; FLastSaved
  // of -1 after an open lets the first save through.
  if (std::abs(FPosSeconds - FLastSaved) < 0.05) return;
  FLastSaved = FPosSeconds;
  // Near the end there is nothing to resume.
  const bool atEnd = FDuration > 0 && FPosSeconds > FDuration - 2;
  WriteSetting(u"ResumeFile", FCurrent);
  WriteInt(u"ResumePosition", atEnd ? 0 : static_cast<int>(FPosSeconds * 10));
}

// Places under 3 s are not offered; FPendingResume ties the offer to this file for the Resume
// button.
void TPlayerWindow::OfferResume(double seconds) {
  if (seconds < 3) return;
  FPendingResume = FCurrent;
  FResumeAt = seconds;
  FResumeText->setText(QStringLiteral("Resume from %1?").arg(FormatTime(seconds)));
  FResumeBox->show();
  FResumeTimer.start(20000);
  Log(QStringLiteral("offer resume %1").arg(seconds, 0, 'f', 1));
}

// Reaches the audio through the player's graph as IBasicAudio; without open media or that
// interface nothing is set, and MDN_OPENED applies the level again.
void TPlayerWindow::ApplyVolume() {
  if (!FPlayer || !FOpen) return;
  TComPtr<IBasicAudio> audio;
  if (MD_FAILED(FPlayer->QueryGraphInterface(&IID_IBasicAudio, audio.PutVoid())) || !audio) return;
  const int value = FMuted ? 0 : FVolume->value();
  // Hundredths of a decibel: the slider is a loudness scale, 0 is silence.
  const int32_t level = value <= 0 ? -10000
                                   : std::max(-10000, static_cast<int32_t>(std::lround(2000.0 * std::log10(value / 100.0))));
  const HRESULT hr = audio->put_Volume(level);
  Log(QStringLiteral("volume %1 0x%2").arg(level).arg(static_cast<uint32_t>(hr), 0, 16));
}

// The label and the cover always fill the area; the video view is sized to the picture's aspect
// ratio and centred, or to the whole area when the picture size is unknown.
void TPlayerWindow::PlaceVideo() {
  const QSize area = FVideoArea->size();
  FIdleLabel->setGeometry(0, 0, area.width(), area.height());
  FCover->setGeometry(0, 0, area.width(), area.height());
  if (!FHasVideo || !FVideo) return;
  int32_t vw = 0, vh = 0;
  QRect target(QPoint(0, 0), area);
  if (MD_SUCCEEDED(FVideo->GetVideoSize(&vw, &vh)) && vw > 0 && vh > 0) {
    // Zoomed to fill, the picture overflows the area, which cuts it.
    const bool fill = FTracksMenus && FTracksMenus->ZoomToFill();
    // Example: 1920x1080 in an 800x600 area gives 800x450 at y 75; zoomed to fill it gives
    // 1066x600 at x -133, spilling over both sides.
    QSize fit = QSize(vw, vh).scaled(area, fill ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    target = QRect(QPoint((area.width() - fit.width()) / 2, (area.height() - fit.height()) / 2), fit);
  }
  FVideoView->setGeometry(target);
  // The picture is placed at the view's own origin, because the view itself has been moved to
  // target.
  const HRESULT placed = FVideo->SetVideoPosition(0, 0, target.width(), target.height());
  Log(QStringLiteral("video at %1,%2 %3x%4 0x%5").arg(target.x()).arg(target.y()).arg(target.width())
          .arg(target.height()).arg(static_cast<uint32_t>(placed), 0, 16));
}

void TPlayerWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Deferred to the event loop so the layout has given FVideoArea its new size first; eventFilter
  // also places the video on the area's own Resize.
  QTimer::singleShot(0, this, [this] { PlaceVideo(); });
}

// The normal geometry is stored on entry and restored after showNormal on exit; the menu and
// status bars are hidden while in full screen.
void TPlayerWindow::ToggleFullScreen() {
  if (FFullScreen) {
    FFullScreen = false;
    showNormal();
    if (FNormalGeometry.isValid()) setGeometry(FNormalGeometry);
    menuBar()->show();
    statusBar()->show();
  } else {
    FFullScreen = true;
    FNormalGeometry = geometry();
    menuBar()->hide();
    statusBar()->hide();
    showFullScreen();
    // Without a window manager that honours the full screen state nothing resizes the window:
    // then it takes the screen itself.
    QTimer::singleShot(200, this, [this] {
      QScreen* where = screen();
      if (FFullScreen && where && geometry() != where->geometry()) setGeometry(where->geometry());
    });
  }
  QTimer::singleShot(400, this, [this] {
    Log(QStringLiteral("full screen %1 %2x%3").arg(FFullScreen ? QStringLiteral("on") : QStringLiteral("off"))
            .arg(width()).arg(height()));
  });
}

// Places the video on area resizes, turns double clicks on the area into full screen, and takes
// every key press of this window; everything else passes on.
bool TPlayerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FVideoArea && event->type() == QEvent::Resize) {
    PlaceVideo();
    return false;
  }
  if (watched == FVideoArea && event->type() == QEvent::MouseButtonDblClick) {
    ToggleFullScreen();
    return true;
  }
  // Key presses of this window's widgets are all consumed (true), so no child receives them
  // directly; those of other windows pass.
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != this) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  // F11 toggles full screen and Escape only leaves it; the key is still passed to the kernel
  // below.
  if (key->key() == Qt::Key_F11 || (key->key() == Qt::Key_Escape && FFullScreen)) ToggleFullScreen();
  TMDKeyDown down;
  // Only key-down translations reach the kernel's input sink, as a virtual key with its flags.
  if (MDTranslateKeyPress(key, &down) && down.Message == MD_WM_KEYDOWN && FInput) {
    Log(QStringLiteral("key %1").arg(down.VirtualKey));
    FInput->HandleInput(down.VirtualKey, down.Flags);
  }
  return true;
}

void TPlayerWindow::closeEvent(QCloseEvent* event) {
  // The window is the player: closing it ends the program, in order, through the kernel.
  event->ignore();
  // A second close while shutting down is ignored; the position and geometry are saved here as
  // well as in Shutdown.
  if (FClosing) return;
  FClosing = true;
  SavePosition(true);
  WriteSetting(u"Geometry", QString::fromLatin1(saveGeometry().toBase64()));
  Log(QStringLiteral("close"));
  Perform(MDA_SHUTDOWN);
}

// After FClosing is set, OpenMedia and OpenDone do nothing. The interfaces are released only after
// the opener is waited for, and later calls find FPlayer empty and return early.
void TPlayerWindow::Shutdown() {
  FClosing = true;
  FTimer.stop();
  if (FVolumeSave.isActive()) {
    FVolumeSave.stop();
    WriteInt(u"Volume", FVolume->value());
  }
  SavePosition(true);
  WriteSetting(u"Geometry", QString::fromLatin1(saveGeometry().toBase64()));
  if (FPlayer) FPlayer->CloseMedia();  // also cuts a pending connect off
  FOpener.Wait();
  FPlayer2.Reset();
  FPlayer.Reset();
  FVideo.Reset();
}

void TPlayerWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Any URL or text is accepted while dragging; dropEvent decides what it is.
  if (event->mimeData()->hasUrls() || event->mimeData()->hasText()) event->acceptProposedAction();
}

void TPlayerWindow::dropEvent(QDropEvent* event) {
  const QMimeData* data = event->mimeData();
  QString what;
  // Only the first URL of a drop is used; a remote URL is passed as text so OpenMedia can check
  // its scheme.
  if (data->hasUrls() && !data->urls().isEmpty()) {
    const QUrl url = data->urls().first();
    what = url.isLocalFile() ? url.toLocalFile() : url.toString();
  } else if (data->hasText()) {
    what = data->text().trimmed();
  }
  if (what.isEmpty()) return;
  event->acceptProposedAction();
  // A subtitle file dropped on playing media joins them.
  if (FOpen && FTracksMenus && FTracksMenus->AddSubtitle(what)) return;
  OpenMedia(what);
}

// Moves the entry to the front and keeps at most kRecentMax: opening b with [a, b, c] gives [b, a,
// c], which writes Recent1 and Recent2 and leaves Recent3.
void TPlayerWindow::AddRecent(const QString& what) {
  if (what.isEmpty()) return;
  FRecent.removeAll(what);
  FRecent.prepend(what);
  while (FRecent.size() > kRecentMax) FRecent.removeLast();
  for (int i = 0; i < FRecent.size(); ++i) {
    const std::u16string key = QStringLiteral("Recent%1").arg(i + 1).toStdU16String();
    // Only keys whose stored value differs are written, since each write may rewrite the settings
    // file.
    if (ReadSetting(key.c_str()) != FRecent[i]) WriteSetting(key.c_str(), FRecent[i]);
  }
  RebuildRecentMenu();
}

// Each entry shows its short name, opens its full path and has it as tooltip; an empty list shows
// a disabled "(none)".
void TPlayerWindow::RebuildRecentMenu() {
  FRecentMenu->clear();
  for (const QString& item : FRecent)
    FRecentMenu->addAction(ShortName(item), this, [this, item] { OpenMedia(item); })->setToolTip(item);
  if (FRecent.isEmpty()) FRecentMenu->addAction(QStringLiteral("(none)"))->setEnabled(false);
  else {
    FRecentMenu->addSeparator();
    FRecentMenu->addAction(QStringLiteral("Clear list"), this, [this] {
      FRecent.clear();
      // All ten keys holding a value are emptied, not only those still in FRecent.
      for (int i = 0; i < kRecentMax; ++i) {
        const std::u16string key = QStringLiteral("Recent%1").arg(i + 1).toStdU16String();
        if (!ReadSetting(key.c_str()).isEmpty()) WriteSetting(key.c_str(), QString());
      }
      RebuildRecentMenu();
    });
  }
}

// Without settings, or when ReadString leaves value null, def is returned.
QString TPlayerWindow::ReadSetting(const char16_t* key, const QString& def) {
  if (!FSettings) return def;
  const std::u16string d = def.toStdU16String();
  const char16_t* value = nullptr;
  FSettings->ReadString(kSection, key, d.c_str(), &value);
  return value ? QString::fromStdU16String(value) : def;
}

void TPlayerWindow::WriteSetting(const char16_t* key, const QString& value) {
  if (FSettings) FSettings->WriteString(kSection, key, value.toStdU16String().c_str());
}

int TPlayerWindow::ReadInt(const char16_t* key, int def) {
  // value starts at def, so a missing settings interface yields def.
  int32_t value = def;
  if (FSettings) FSettings->ReadInteger(kSection, key, def, &value);
  return value;
}

void TPlayerWindow::WriteInt(const char16_t* key, int value) {
  if (FSettings) FSettings->WriteInteger(kSection, key, value);
}

// Negative times show as 0:00; 65 gives "1:05" and 3725 gives "1:02:05", with minutes and seconds
// zero-padded.
QString TPlayerWindow::FormatTime(double seconds) {
  const qint64 s = std::max<qint64>(0, static_cast<qint64>(seconds));
  if (s >= 3600)
    return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Addresses are shown whole; paths are cut to the file name, so "/music/a.mp3" shows as "a.mp3".
QString TPlayerWindow::ShortName(const QString& what) {
  if (what.contains(QStringLiteral("://"))) return what;
  return QFileInfo(what).fileName();
}

// The file is opened and closed for each line, appending, so each line reaches the file as it is
// logged; a file that cannot be opened drops the line.
void TPlayerWindow::Log(const QString& line) {
  if (FLogPath.isEmpty()) return;
  QFile file(FLogPath);
  if (!file.open(QIODevice::Append | QIODevice::Text)) return;
  QTextStream(&file) << line << '\n';
}
