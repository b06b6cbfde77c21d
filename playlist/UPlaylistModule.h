// UPlaylistModule.h - the "Playlist" module: holds the list, answers IMDPlaylist, plays entries
// one after another and keeps the list in the settings folder.
//
// Threads
//   - Construction, SetState and destruction: the host's main thread.
//   - HandleMessage: the dispatch thread (notifications and the playlist's actions).
//   - IMDPlaylist: any thread. What may take long runs on the module's own worker (FWorker), in
//     the order it was asked for: expanding added items (folders, list files), reading a list
//     file, and every open (the player's OpenFile/OpenStream may wait seconds for a stream to
//     connect, the opener's call). So the window's thread and the kernel's dispatch thread only
//     queue; the methods that add return once the work is queued.
//   - FLock guards FModel, FPending, FPlaying, FWanted, FFailRun and FOpener. One open is
//     pending at a time (the player takes one): an entry asked for meanwhile waits in FWanted. It is never held while the
//     module calls out (the player, the opener, the file system for the session file).
//   - FSaveLock orders session writes; FSaved (guarded by it) is the newest version on disk.
#pragma once

#include <QString>
#include <atomic>
#include <mutex>

#include "UMDPlaylist.h"
#include "UMDPlugin.h"
#include "UPlaylistModel.h"
#include "UPlaylistWorker.h"

extern const TMDModuleInfo kPlaylistModule;

class TPlaylistModule final : public TMDComImpl<TMDModuleBase, IMDPlaylist> {
 public:
  explicit TPlaylistModule(IMDKernel* kernel);
  ~TPlaylistModule() override;

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override;
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override;
  HRESULT MDCALL SetState(int32_t state) override;

  // IMDPlaylist
  HRESULT MDCALL AddItems(const char16_t* const* items, int32_t count, int32_t at) override;
  HRESULT MDCALL EnqueueItems(const char16_t* const* items, int32_t count, BOOL32 playFirst) override;
  HRESULT MDCALL RemoveItem(int32_t index) override;
  HRESULT MDCALL MoveItem(int32_t from, int32_t to) override;
  HRESULT MDCALL Clear() override;
  int32_t MDCALL GetCount() override;
  HRESULT MDCALL GetItemText(int32_t index, int32_t field, char16_t* buffer, int32_t capacity,
                             int32_t* length) override;
  HRESULT MDCALL GetItemState(int32_t index, int32_t* state) override;
  HRESULT MDCALL GetCurrent(int32_t* index) override;
  HRESULT MDCALL PlayIndex(int32_t index) override;
  HRESULT MDCALL Next() override;
  HRESULT MDCALL Previous() override;
  HRESULT MDCALL GetShuffle(BOOL32* on) override;
  HRESULT MDCALL SetShuffle(BOOL32 on) override;
  HRESULT MDCALL GetRepeat(int32_t* mode) override;
  HRESULT MDCALL SetRepeat(int32_t mode) override;
  HRESULT MDCALL LoadList(const char16_t* path, BOOL32 replace) override;
  HRESULT MDCALL SaveList(const char16_t* path) override;
  uint32_t MDCALL GetChangeCount() override { return FChanges.load(); }
  HRESULT MDCALL SetOpener(IMDMessageSink* opener) override;
  HRESULT MDCALL ReportOpenFailed(int32_t index, const char16_t* reason) override;

 private:
  // Copies the items for the worker.
  static std::vector<QString> Copy(const char16_t* const* items, int32_t count);
  static std::vector<TPlaylistEntry> Expand(const std::vector<QString>& items, const QString& base);
  // Makes entry `index` current and the one pending, and has the worker open it (through the
  // opener, else the player); an entry asked for while another is pending waits in FWanted.
  // No lock held.
  HRESULT Open(int index);
  // The worker's half of Open: asks the opener or the player, unless entry `id` is no longer
  // the pending one. No lock held.
  void StartOpen(uint64_t id, int index, const QString& location);
  // Moves on after the current entry ended (automatic) or failed; no lock held.
  void Advance();
  // Opens the entry that waited for a pending open to end; false when none waited. No lock held.
  bool OpenWanted();
  void EnqueueCommandLine(int32_t batch);  // dispatch thread
  void MarkFailed_unlocked(uint64_t id, const QString& reason);
  // Counts a change and saves the session; call with no lock held.
  void Changed();
  // Writes the session unless the newest version is on disk already; no lock held.
  void Save();
  void LoadSession();

  IMDKernel* FKernel;  // outlives its modules
  QString FSessionPath;
  std::mutex FLock;
  TPlaylistModel FModel;         // guarded by FLock
  uint64_t FPending = 0;         // entry being opened; guarded by FLock
  uint64_t FPlaying = 0;         // entry we opened and that plays; guarded by FLock
  uint64_t FWanted = 0;          // asked for while another open was pending; guarded by FLock
  int FFailRun = 0;              // failures in a row while advancing; guarded by FLock
  TComPtr<IMDMessageSink> FOpener;  // guarded by FLock
  std::atomic<uint32_t> FChanges{1};
  std::mutex FSaveLock;
  uint32_t FSaved = 1;  // guarded by FSaveLock; the loaded list (version 1) needs no write
  // Last: its jobs use everything above, and the destructor stops it before anything goes.
  TPlaylistWorker FWorker;
};
