// UTracksMenus.h - the player window's Audio, Subtitles, Video and Chapters menus, and the
// chapter marks on the position slider, over the playback module's IMDTracks and IMDChapters.
//
// Threads: main thread only. Refresh after MDN_OPENED and MDN_TRACKS, Clear after MDN_CLOSED.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

#include "UMDBase.h"
#include "UMDTracks.h"

class QMainWindow;
class QMenu;
class QSlider;
class TChapterMarks;

class TTracksMenus final : public QObject {
 public:
  // `log` receives one line per change the user made (the window's test log).
  TTracksMenus(QMainWindow* window, IMDPlayer* player, QSlider* position,
               std::function<void(const QString&)> log);
  ~TTracksMenus() override;

  void Refresh();
  void Clear();
  // Adds `path` as subtitles when its name says it is a subtitle file; false otherwise.
  bool AddSubtitle(const QString& path);
  bool ZoomToFill() const { return FZoom; }
  static bool IsSubtitleFile(const QString& path);

 private:
  void FillTracks(QMenu* menu, int32_t kind);
  void FillVideo();
  void FillChapters();
  void ShowInfo();

  QMainWindow* FWindow;
  TComPtr<IMDTracks> FTracks;
  TComPtr<IMDChapters> FChapters;
  IMDPlayer* FPlayer;  // the window's; outlives this
  std::function<void(const QString&)> FLog;
  QMenu* FAudio;
  QMenu* FSubtitles;
  QMenu* FVideo;
  QMenu* FChaptersMenu;
  TChapterMarks* FMarks;
  bool FZoom = false;
};
