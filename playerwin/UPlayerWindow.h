// UPlayerWindow.h - the player's main window.
//
// A video area, a control bar (play/pause, stop, seek back and forward, a position slider with
// elapsed and total time, volume) and a status line that says what the playback module
// reported. Every key press inside the window goes to the kernel's IMDInputSink as a Windows
// key-down message (UMDQtKeys.h), so the bindings of the Controls page work here; the buttons
// perform the same actions by posting MDM_ACTION. Opening calls IMDPlayer from a worker thread
// (a stream connects inside OpenStream for up to several seconds; the window says "Connecting
// to host…" meanwhile and File > Close cuts the connect off). Dragging the position slider asks
// the player for key-frame seeks that do not wait (IMDPlayer2::RequestPosition), and for an
// exact one on release; the time label follows the drag at once. An MDN_ERROR is shown with
// its reason; "Finished" only when the media really ended. For a network stream the window
// title and status line follow the station's name, title, format, buffering and reconnects, and
// a "Titles heard" dock keeps the last titles (TStreamInfo, polled on the timer).
//
// What the window remembers lives in the settings section "PlayerWindow": Recent1..Recent10,
// Geometry, Volume (0..100), ResumeFile and ResumePosition (tenths of a second, saved every few
// seconds while playing and when the window goes), OfferResume, and OpenAtStart (a file opened
// once at start and then cleared: the run folder's first start opens the demo clip with it).
//
// Test hook: MIDAVO_PLAYERWIN_LOG names a file the window appends what it shows to ("status
// ...", "notify 0xFA04", "tick <position> <duration> slider=<0..1000> time=<text>", ...).
// MIDAVO_PLAYERWIN_SHOT names a folder: a few seconds into playing the window saves itself there
// (player.png), shows the control panel beside it, saves the screen (player-control-panel.png)
// and shuts the host down.
//
// Threads: everything runs on the host's main thread; the module hands notifications over with
// queued calls (Notify, Action). The one exception is the opener thread (FOpener, made with the
// window): it makes each OpenFile/OpenStream call with its own player reference and hands the
// result back with a queued call (OpenDone); it is waited for before the window lets go of the
// player.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "UMDBase.h"
#include "UOpenerThread.h"

class TPlaylistDock;
class TCoverView;
class TTracksMenus;
class TStreamInfo;

class QLabel;
class QSlider;
class QToolButton;
class QPushButton;
class QMenu;
class QWidget;

class TPlayerWindow final : public QMainWindow {
 public:
  TPlayerWindow(IMDKernel* kernel, IMDPlayer* player, IMDVideo* video);
  ~TPlayerWindow() override;

  // A notification (MDN_*) or an action the kernel broadcast; main thread.
  void Notify(int32_t code);
  void Action(int32_t code);
  // The media's tags: the window's title and, without video, the cover.
  void ShowTags();
  // Opens a local file (a path or a file:// URL) or a stream URL (http://, https://, mdsf://); an address
  // of any other scheme is refused with a message saying so.
  void OpenMedia(const QString& what);
  // Saves what the window remembers and lets go of the playback module (the host stops).
  void Shutdown();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void BuildUi();
  void OpenDone(const QString& target, bool stream, HRESULT hr);
  QString LastErrorText(int32_t* reason = nullptr);
  void SeekTo(int sliderValue, bool accurate);
  void BuildMenus();
  void PickFile();
  void Perform(int32_t code);
  void SetStatus(const QString& text);
  void Tick();
  void PlaceVideo();
  void ApplyVolume();
  void SavePosition(bool force);
  void AddRecent(const QString& what);
  void RebuildRecentMenu();
  void OfferResume(double seconds);
  void ToggleFullScreen();
  void SetPlayingLook(bool playing);
  QString ReadSetting(const char16_t* key, const QString& def = {});
  void WriteSetting(const char16_t* key, const QString& value);
  int ReadInt(const char16_t* key, int def);
  void WriteInt(const char16_t* key, int value);
  static QString FormatTime(double seconds);
  static QString ShortName(const QString& what);
  void Log(const QString& line);

  IMDKernel* FKernel;
  TComPtr<IMDPlayer> FPlayer;
  TComPtr<IMDPlayer2> FPlayer2;  // nil with an older playback module
  TComPtr<IMDVideo> FVideo;
  TTracksMenus* FTracksMenus = nullptr;  // owned by the window (a child object)
  TComPtr<IMDSettings> FSettings;
  TComPtr<IMDInputSink> FInput;

  QWidget* FVideoArea = nullptr;   // black backdrop, drop target
  QWidget* FVideoView = nullptr;   // native child the picture is drawn into
  QLabel* FIdleLabel = nullptr;    // shown in the backdrop while there is no picture
  TCoverView* FCover = nullptr;    // the cover of audio-only media, over the backdrop
  QWidget* FControls = nullptr;
  QToolButton* FPlayButton = nullptr;
  QToolButton* FMuteButton = nullptr;
  QSlider* FPosition = nullptr;
  QSlider* FVolume = nullptr;
  QLabel* FTime = nullptr;
  QLabel* FStatus = nullptr;
  QWidget* FResumeBox = nullptr;
  QLabel* FResumeText = nullptr;
  QMenu* FRecentMenu = nullptr;
  QTimer FTimer;
  QTimer FResumeTimer;
  QTimer FVolumeSave;

  QRect FNormalGeometry;     // before full screen
  QString FCurrent;          // what is open (or opening), "" for nothing
  QString FPendingResume;    // the file the resume offer is about
  double FResumeAt = 0;
  QStringList FRecent;
  double FDuration = 0;
  double FPosSeconds = 0;
  double FLastSaved = -1;
  qint64 FLastSaveMs = 0;
  qint64 FLastLogMs = 0;
  bool FOpen = false;
  bool FOpening = false;
  bool FFailed = false;   // the last open failed
  bool FConnecting = false;  // the opener thread is inside OpenFile/OpenStream
  bool FErrored = false;     // an MDN_ERROR came for the media open now
  QString FPrevious;         // what was open before the pending open
  bool FWasOpen = false;
  QString FFailedName;       // the media whose open failed, for its reason
  TOpenerThread FOpener;
  bool FPlaying = false;
  bool FHasVideo = false;
  bool FClosing = false;
  bool FMuted = false;
  bool FFullScreen = false;
  TPlaylistDock* FPlaylistDock = nullptr;  // child; nil without the Playlist module
  TStreamInfo* FStreamInfo = nullptr;      // child: a stream's title, state and titles heard
  QString FShotPath;
  QString FLogPath;
};
