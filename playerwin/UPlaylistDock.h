// UPlaylistDock.h - the player window's dockable list: shows the "Playlist" module's entries
// (found through IMDEnumModules), lets the user add, remove, reorder (drag) and play them, and
// opens the entries the module asks for through the window, so the window shows what plays.
//
// Threads
//   - The dock lives on the main thread; its view reads the module (IMDPlaylist, any thread) through
//     a list model (TPlaylistListModel) that fetches only the rows shown, and takes in changes when
//     the module's change count moves (polled by a timer). So a long list costs the window what a
//     screenful costs, and loading one (on the module's thread) never stalls it.
//   - The module asks for opens through TDockOpener::HandleMessage on its own thread. The opener
//     copies the request and hands it to the dock with a queued call; its FLock guards FDock,
//     which the dock clears when it goes.
#pragma once

#include <QDockWidget>
#include <QTimer>
#include <functional>

#include "UMDPlaylist.h"
#include "UMDBase.h"

class QListView;
class TPlaylistListModel;
class QToolButton;
class TDockOpener;

class TPlaylistDock final : public QDockWidget {
 public:
  // Opens a location in the window: Started, Busy (the window is opening something else: the
  // dock tries again shortly) or Refused (the entry is marked and the list moves on).
  enum class TOpenResult { Started, Busy, Refused };
  using TOpenFunc = std::function<TOpenResult(const QString&)>;

  // A dock for the running "Playlist" module, or nil when it does not run.
  static TPlaylistDock* Create(QWidget* window, IMDKernel* kernel, TOpenFunc open);
  // A dock for the given list (benchmarks and tools that hold the list already).
  static TPlaylistDock* Create(QWidget* window, IMDPlaylist* list, TOpenFunc open);
  ~TPlaylistDock() override;

  // Adds dropped or picked items (files, folders, list files, URLs) at the end.
  void Add(const QStringList& items);

 private:
  TPlaylistDock(QWidget* window, TComPtr<IMDPlaylist> list, TOpenFunc open);
  void Refresh(bool force);
  void OpenEntry(int index, const QString& location);
  void UpdateModes();
  void PickFiles();
  void PickFolder();
  void PickUrl();
  void RemoveSelected();
  friend class TDockOpener;

  TComPtr<IMDPlaylist> FList;
  TOpenFunc FOpen;
  TComPtr<TDockOpener> FOpener;
  QListView* FView = nullptr;
  TPlaylistListModel* FModel = nullptr;  // child of the dock
  QToolButton* FShuffle = nullptr;
  QToolButton* FRepeat = nullptr;
  QTimer FPoll;
  QTimer FRetry;        // a request that met a busy window
  int FRetryIndex = -1;
  QString FRetryLocation;
  int FRetries = 0;
  uint32_t FShown = 0;  // the change count the view shows
};
