// UPlaylistListModel.h - the playlist dock's rows: a list model over the "Playlist" module's
// IMDPlaylist that reads an entry only when a view asks for it, so a list of many thousand
// entries costs the window the rows it shows, not the rows it has.
//
// Threads
//   - Main thread only. Sync() takes in a change of the list (the dock calls it when the module's
//     change count moved); between two syncs the rows a view has read stay in FRows.
//   - The module may change the list on another thread at any time: a row read past its end
//     comes back empty until the next Sync() tells the view.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <unordered_map>

#include "UMDBase.h"
#include "UMDPlaylist.h"

class TPlaylistListModel final : public QAbstractListModel {
 public:
  explicit TPlaylistListModel(TComPtr<IMDPlaylist> list, QObject* parent = nullptr);

  // Takes in the module's count, current entry and texts; rows added or dropped at the end are
  // announced as such, every other row as changed.
  void Sync();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
  Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
  // One row dragged to a new place: the module's order follows.
  bool moveRows(const QModelIndex& sourceParent, int sourceRow, int count,
                const QModelIndex& destinationParent, int destinationChild) override;

 private:
  struct TRow {
    QString Text;  // the title, and the reason when the entry does not play
    int32_t State = MDPL_UNKNOWN;
  };
  const TRow& Row(int index) const;

  TComPtr<IMDPlaylist> FList;
  int FCount = 0;
  int FCurrent = -1;
  mutable std::unordered_map<int, TRow> FRows;  // rows read since the last Sync
};
