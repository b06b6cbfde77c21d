// UPlaylistListModel.cpp - the playlist dock's rows.
#include "UPlaylistListModel.h"

#include <QBrush>
#include <QFont>

namespace {
// Tries a 512-unit buffer first; S_OK means the text fit. S_FALSE with a positive length is taken
// as too short, and the call is repeated with length + 1 units. The result is cut to the buffer
// less its terminator in case the length grew. Any other failure gives an empty string.
QString ItemText(IMDPlaylist* list, int index, int32_t field) {
  char16_t buffer[512];
  int32_t length = 0;
  const HRESULT hr = list->GetItemText(index, field, buffer, 512, &length);
  if (hr == S_OK) return QString::fromUtf16(buffer, length);
  if (hr != S_FALSE || length <= 0) return {};
  std::u16string big(static_cast<size_t>(length) + 1, u'\0');
  if (MD_FAILED(list->GetItemText(index, field, big.data(), length + 1, &length))) return {};
  return QString::fromUtf16(big.data(), std::min<int32_t>(length, static_cast<int32_t>(big.size()) - 1));
}

// Entries in these states are shown grey, with their reason after the title.
bool Broken(int32_t state) { return state == MDPL_MISSING || state == MDPL_FAILED || state == MDPL_INVALID; }
}  // namespace

TPlaylistListModel::TPlaylistListModel(TComPtr<IMDPlaylist> list, QObject* parent)
    : QAbstractListModel(parent), FList(std::move(list)) {}

// Clears the row cache so every row is read again. Only the tail is announced as inserted or
// removed, e.g. FCount 10 → 12 inserts rows 10..11 and 10 → 8 removes rows 8..9; then every row is
// marked changed. A negative count counts as 0.
void TPlaylistListModel::Sync() {
  const int count = std::max(0, static_cast<int>(FList->GetCount()));
  int32_t current = -1;
  FList->GetCurrent(&current);
  FRows.clear();
  if (count > FCount) {
    beginInsertRows(QModelIndex(), FCount, count - 1);
    FCount = count;
    endInsertRows();
  } else if (count < FCount) {
    beginRemoveRows(QModelIndex(), count, FCount - 1);
    FCount = count;
    endRemoveRows();
  }
  FCurrent = current;
  if (FCount > 0) emit dataChanged(index(0), index(FCount - 1));
}

// Reads a row once per sync. The returned reference stays valid because unordered_map keeps its
// elements in place on emplace until the next clear.
const TPlaylistListModel::TRow& TPlaylistListModel::Row(int index) const {
  auto found = FRows.find(index);
  if (found != FRows.end()) return found->second;
  TRow row;
  row.Text = ItemText(FList.Get(), index, MDPL_TITLE);
  if (MD_FAILED(FList->GetItemState(index, &row.State))) row.State = MDPL_UNKNOWN;
  // A row whose state cannot be read counts as MDPL_UNKNOWN, not broken.
  if (Broken(row.State)) row.Text += QStringLiteral("  \u2014 ") + ItemText(FList.Get(), index, MDPL_REASON);
  return FRows.emplace(index, std::move(row)).first->second;
}

int TPlaylistListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : FCount; }

QVariant TPlaylistListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= FCount) return {};
  switch (role) {
    case Qt::DisplayRole: return Row(index.row()).Text;
    case Qt::FontRole: {
      if (index.row() != FCurrent) return {};
      QFont font;
      font.setBold(true);
      return font;
    }
    case Qt::ForegroundRole:
      return Broken(Row(index.row()).State) ? QVariant(QBrush(Qt::gray)) : QVariant();
    case Qt::UserRole: return Row(index.row()).State;
    default: return {};
  }
}

Qt::ItemFlags TPlaylistListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::ItemIsDropEnabled;  // drops land between rows, never on one
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

bool TPlaylistListModel::moveRows(const QModelIndex& sourceParent, int sourceRow, int count,
                                  const QModelIndex& destinationParent, int destinationChild) {
  if (sourceParent.isValid() || destinationParent.isValid() || count != 1) return false;
  if (sourceRow < 0 || sourceRow >= FCount || destinationChild < 0 || destinationChild > FCount) return false;
  // The row goes before `destinationChild` as counted before the move.
  const int to = destinationChild > sourceRow ? destinationChild - 1 : destinationChild;
  if (to == sourceRow) return false;
  if (!beginMoveRows(QModelIndex(), sourceRow, sourceRow, QModelIndex(), destinationChild)) return false;
  const bool moved = MD_SUCCEEDED(FList->MoveItem(sourceRow, to));
  FRows.clear();
  endMoveRows();
  // A failed move means the module's list differs from what is shown, so the view is rebuilt from
  // it.
  if (!moved) Sync();  // the list changed under us: show what it is now
  return moved;
}
