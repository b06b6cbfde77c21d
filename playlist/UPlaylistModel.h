// UPlaylistModel.h - the list itself: entries, the current one, shuffle and repeat, and what
// comes next. A plain value without locks: its owner (the playlist module) guards it.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "UPlaylistFormats.h"

class TPlaylistModel {
 public:
  // Inserts before `at` (out of range: at the end); returns the index of the first.
  int Insert(std::vector<TPlaylistEntry> entries, int at = -1);
  bool Remove(int index);
  bool Move(int from, int to);
  void Clear();

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Valid(int index) const { return index >= 0 && index < Count(); }
  const TPlaylistEntry& At(int index) const { return FItems[index].Entry; }
  TPlaylistEntry& At(int index) { return FItems[index].Entry; }
  // A number that stays with an entry while it moves; 0 is never used.
  uint64_t IdAt(int index) const { return Valid(index) ? FItems[index].Id : 0; }
  int IndexOfId(uint64_t id) const;
  std::vector<TPlaylistEntry> Entries() const;

  int Current() const { return IndexOfId(FCurrent); }
  void SetCurrent(int index) { FCurrent = IdAt(index); }

  bool Shuffle() const { return FShuffle; }
  void SetShuffle(bool on);
  int Repeat() const { return FRepeat; }
  void SetRepeat(int mode) { FRepeat = mode >= 0 && mode <= 2 ? mode : 0; }

  // What plays after the current entry: `automatic` when the current one ended or failed
  // (repeat-one replays it; entries known to be missing or invalid are passed over), otherwise
  // the user asked for the next one. -1: nothing (the end without repeat, or nothing playable).
  int NextIndex(bool automatic);
  int PreviousIndex();

  // The list as the session file keeps it (M3U with the current entry and the modes) and back.
  QByteArray SaveSession() const;
  void LoadSession(const QByteArray& data);

 private:
  struct TItem {
    TPlaylistEntry Entry;
    uint64_t Id;
  };
  int Step(int from, int direction, bool wrap) const;  // in play order
  int OrderPos(int index) const;
  void Reshuffle();

  std::vector<TItem> FItems;
  std::vector<uint64_t> FOrder;  // play order by id while shuffling
  uint64_t FNextId = 1;
  uint64_t FCurrent = 0;
  bool FShuffle = false;
  int FRepeat = 0;
  std::mt19937 FRandom{std::random_device{}()};
};
