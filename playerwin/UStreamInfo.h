// UStreamInfo.h - what the player window shows of a network stream: the station's name, the
// title now playing, the audio format ("AAC 128 kbit/s"), buffering ("Buffering 40 %") and a
// dropped connection ("Reconnecting in 4 s…"); and the titles heard, in a small dock (the last
// 20, newest first, copied with Ctrl+C or the dock's context menu).
//
// The window calls Poll on its timer while a stream is open; Poll asks the stream's source
// through IMDPlayer::QueryGraphInterface (IMDShoutcastSource, or IMDNetSource for mdsf) and says
// what the status line and the window title should now read.
//
// Threads: the main thread only.
#pragma once

#include <QDockWidget>
#include <QString>
#include <QStringList>

#include "UMDTypes.h"

class QListWidget;

class TStreamInfo final : public QDockWidget {
 public:
  static constexpr int kHistory = 20;

  explicit TStreamInfo(QWidget* window);

  struct TView {
    QString Status;       // for the status line
    QString WindowTitle;  // "Title — Station - Midavo"
    bool Reconnecting = false;
  };
  // Reads the source into `view` (left empty when there is no stream source); true when the
  // window title changed. `station` names the stream when the server gives no name.
  bool Poll(IMDPlayer* player, const QString& station, TView& view);
  // The stream closed: the next one starts afresh (the heard titles stay).
  void Reset();

  // Takes note of a title heard (ignored when empty or the same as the last).
  void AddTitle(const QString& title);
  QStringList History() const;
  // The selected titles (all when none is selected), one a line, onto the clipboard.
  void CopyTitles();

  // The status line's text for a state (MDSS_*) and its value.
  static QString StateText(int32_t state, int32_t value, const QString& playing);

 private:
  QListWidget* FList;
  QString FLastTitle;
  TView FLast;
};
