// UPlaylistModel.cpp - the list, its order and its session file.
#include "UPlaylistModel.h"

#include <QStringList>
#include <algorithm>

namespace {
// Tags for the session file's own lines. Each is followed by a number (STATE also by a comma and
// the reason), and LoadSession finds them by prefix.
const QByteArray kCurrentTag = "#X-MIDAVO-CURRENT:";
const QByteArray kShuffleTag = "#X-MIDAVO-SHUFFLE:";
const QByteArray kRepeatTag = "#X-MIDAVO-REPEAT:";
const QByteArray kStateTag = "#X-MIDAVO-STATE:";

// Only these are passed over on an automatic advance. Failed and Unknown entries are still tried.
bool Skippable(const TPlaylistEntry& e) {
  return e.State == TEntryState::Missing || e.State == TEntryState::Invalid;
}
}  // namespace

// Each entry gets a fresh id from FNextId, which the model and the module use to follow it across
// moves. With shuffle on, each new id goes into FOrder at a random slot from pos+1 to the end. For
// example, with the current entry at order position 2 of 5, the slots are 3 to 5. With no current
// entry, OrderPos gives -1, so any slot from 0 qualifies.
int TPlaylistModel::Insert(std::vector<TPlaylistEntry> entries, int at) {
  if (at < 0 || at > Count()) at = Count();
  std::vector<TItem> items;
  items.reserve(entries.size());
  for (auto& e : entries) items.push_back({std::move(e), FNextId++});
  if (FShuffle) {
    // New entries go to random places after the current one, so they all still play.
    const int pos = OrderPos(Current());
    for (const auto& item : items) {
      std::uniform_int_distribution<size_t> where(pos + 1, FOrder.size());
      FOrder.insert(FOrder.begin() + where(FRandom), item.Id);
    }
  }
  // FOrder holds ids, not indices, so this insertion does not disturb the shuffle order built
  // above.
  FItems.insert(FItems.begin() + at, std::make_move_iterator(items.begin()),
                std::make_move_iterator(items.end()));
  return at;
}

bool TPlaylistModel::Remove(int index) {
  if (!Valid(index)) return false;
  const uint64_t id = FItems[index].Id;
  std::erase(FOrder, id);
  if (FCurrent == id) {
    // The entry before it becomes current (none for the first), so Next plays the one that
    // followed the removed entry.
    FCurrent = index > 0 ? FItems[index - 1].Id : 0;
  }
  // The previous entry's id is read before the erase, while index - 1 still names it.
  FItems.erase(FItems.begin() + index);
  return true;
}

// Only FItems changes, so the play order and the current entry follow their ids untouched. `to` is
// the index after the removal: Move(0, 2) on [a, b, c] gives [b, c, a].
bool TPlaylistModel::Move(int from, int to) {
  if (!Valid(from) || !Valid(to)) return false;
  TItem item = std::move(FItems[from]);
  FItems.erase(FItems.begin() + from);
  FItems.insert(FItems.begin() + to, std::move(item));
  return true;
}

void TPlaylistModel::Clear() {
  FItems.clear();
  FOrder.clear();
  FCurrent = 0;
}

int TPlaylistModel::IndexOfId(uint64_t id) const {
  if (id == 0) return -1;
  for (int i = 0; i < Count(); ++i)
    if (FItems[i].Id == id) return i;
  return -1;
}

std::vector<TPlaylistEntry> TPlaylistModel::Entries() const {
  std::vector<TPlaylistEntry> out;
  out.reserve(FItems.size());
  for (const auto& item : FItems) out.push_back(item.Entry);
  return out;
}

void TPlaylistModel::SetShuffle(bool on) {
  FShuffle = on;
  FOrder.clear();
  if (on) Reshuffle();
}

// The current entry is kept out of the shuffle so it comes only once, at the front. Current() >= 0
// checks that its id still names an entry.
void TPlaylistModel::Reshuffle() {
  FOrder.clear();
  for (const auto& item : FItems)
    if (item.Id != FCurrent) FOrder.push_back(item.Id);
  std::shuffle(FOrder.begin(), FOrder.end(), FRandom);
  if (FCurrent != 0 && Current() >= 0) FOrder.insert(FOrder.begin(), FCurrent);  // played first
}

// Gives the index itself when not shuffling. Otherwise it gives where the entry's id sits in
// FOrder, or -1 when the index is invalid or the id is absent.
int TPlaylistModel::OrderPos(int index) const {
  if (!FShuffle) return index;
  const uint64_t id = IdAt(index);
  const auto it = std::find(FOrder.begin(), FOrder.end(), id);
  return it == FOrder.end() ? -1 : static_cast<int>(it - FOrder.begin());
}

// A negative `from` starts just outside the list, so the first step lands on an end. With n = 4
// and wrap on, stepping forward from position 3 gives 4, which becomes 0. Stepping back from 0
// gives -1, which becomes 3.
int TPlaylistModel::Step(int from, int direction, bool wrap) const {
  const int n = Count();
  if (n == 0) return -1;
  int pos = from < 0 ? (direction > 0 ? -1 : n) : OrderPos(from);
  pos += direction;
  if (pos < 0 || pos >= n) {
    if (!wrap) return -1;
    pos = (pos + n) % n;
  }
  return FShuffle ? IndexOfId(FOrder[pos]) : pos;
}

// Repeat 2 replays the current entry; repeat 0 stops at the end. The loop is bounded by Count, so
// a list of only skippable entries gives -1 instead of looping. A manual step returns the first
// entry found even if it is missing.
int TPlaylistModel::NextIndex(bool automatic) {
  const int current = Current();
  if (automatic && FRepeat == 2 && current >= 0 && !Skippable(At(current))) return current;
  const bool wrap = FRepeat != 0;
  int index = current;
  for (int tries = 0; tries < Count(); ++tries) {
    index = Step(index, +1, wrap);
    if (index < 0) return -1;
    if (!automatic || !Skippable(At(index))) return index;
  }
  return -1;
}

// Unlike NextIndex, neither skips missing entries nor replays under repeat-one.
int TPlaylistModel::PreviousIndex() { return Step(Current(), -1, FRepeat != 0); }

QByteArray TPlaylistModel::SaveSession() const {
  // Entries that failed to open keep their mark across restarts: a line before the entry.
  const std::vector<TPlaylistEntry> entries = Entries();
  QByteArray out = "#EXTM3U\n";
  for (const auto& e : entries) {
    if (e.Location.isEmpty()) continue;
    if (e.State == TEntryState::Failed)
      out += kStateTag + QByteArray::number(static_cast<int>(e.State)) + "," + e.Reason.simplified().toUtf8() + "\n";
    // 8 is the length of "#EXTM3U\n".
    out += WriteList({e}, QString(), TListFormat::M3U).mid(8);  // without its #EXTM3U line
  }
  // The writer leaves out entries that name nothing: count the current one's place without them.
  int current = -1;
  // Example: for [a, (empty), c] with c current, `written` is 1 when c is reached, so CURRENT is
  // 1.
  for (int i = 0, written = 0; i < Count(); ++i) {
    if (i == Current()) current = At(i).Location.isEmpty() ? -1 : written;
    if (!At(i).Location.isEmpty()) ++written;
  }
  out += kCurrentTag + QByteArray::number(current) + "\n";
  out += kShuffleTag + QByteArray::number(FShuffle ? 1 : 0) + "\n";
  out += kRepeatTag + QByteArray::number(FRepeat) + "\n";
  return out;
}

// Depends on each entry being one non-'#' line, as SaveSession writes it, so that `entry` matches
// the parsed index.
void TPlaylistModel::LoadSession(const QByteArray& data) {
  Clear();
  Insert(ParseList(data, QString(), TListFormat::M3U));
  int current = -1, shuffle = 0, repeat = 0, entry = 0;
  QByteArray mark;
  for (const QByteArray& line : data.split('\n')) {
    const QByteArray l = line.trimmed();
    if (!l.isEmpty() && !l.startsWith('#')) {
      // An entry line: a mark just before it belongs to it.
      if (!mark.isEmpty() && Valid(entry) && At(entry).State == TEntryState::Unknown) {
        At(entry).State = TEntryState::Failed;
        // Without a comma, indexOf gives -1 and mid(0) keeps the whole mark.
        At(entry).Reason = QString::fromUtf8(mark.mid(mark.indexOf(',') + 1));
      }
      mark.clear();
      ++entry;
    }
    if (l.startsWith(kStateTag)) mark = l.mid(kStateTag.size());
    if (l.startsWith(kCurrentTag)) current = l.mid(kCurrentTag.size()).toInt();
    else if (l.startsWith(kShuffleTag)) shuffle = l.mid(kShuffleTag.size()).toInt();
    else if (l.startsWith(kRepeatTag)) repeat = l.mid(kRepeatTag.size()).toInt();
  }
  // SetCurrent must come before SetShuffle: Reshuffle puts FCurrent first only when it is already
  // set.
  SetCurrent(current);
  SetRepeat(repeat);
  SetShuffle(shuffle != 0);
}
