// UPlaylistModule.cpp - the "Playlist" module.
#include "UPlaylistModule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

namespace {

// Gives an empty string for a null pointer.
QString FromU16(const char16_t* text) {
  return text ? QString::fromUtf16(text) : QString();
}

// Writes `data` to `path` through a temporary file in the same folder and a rename, so a crash
// leaves the old file or the new one, never half of one.
bool WriteAtomically(const QString& path, const QByteArray& data) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(data);
  return file.commit();
}

int32_t StateCode(TEntryState state) { return static_cast<int32_t>(state); }

}  // namespace

// The session path is set only when the kernel gives a non-empty application folder. Without it,
// LoadSession and Save do nothing.
TPlaylistModule::TPlaylistModule(IMDKernel* kernel) : TMDComImpl(kPlaylistModule), FKernel(kernel) {
  const char16_t* dir = nullptr;
  if (FKernel && MD_SUCCEEDED(FKernel->GetApplicationDir(&dir)) && dir && *dir)
    FSessionPath = QDir(FromU16(dir)).filePath(QStringLiteral("playlist.m3u8"));
  LoadSession();
}

TPlaylistModule::~TPlaylistModule() { FWorker.Stop(); }

HRESULT MDCALL TPlaylistModule::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    if (iid == IID_IMDPlaylist) return MDHandOut<IMDPlaylist>(this, obj);
    return TMDModuleBase::QueryInterface(iid, obj);
  });
}

// The file is read before the lock is taken; only the model update runs under FLock.
void TPlaylistModule::LoadSession() {
  if (FSessionPath.isEmpty()) return;
  QFile file(FSessionPath);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray data = file.readAll();
  std::lock_guard<std::mutex> guard(FLock);
  FModel.LoadSession(data);
}

// FChanges is also what GetChangeCount reports, so callers can notice changes.
void TPlaylistModule::Changed() {
  ++FChanges;
  Save();
}

void TPlaylistModule::Save() {
  // The version is read before the snapshot. A change made meanwhile has a higher version and
  // saves itself. If saves of version 5 and version 6 race and 6 is written first, FSaved becomes
  // 6 and the save of 5 is skipped, so an older list never replaces a newer one.
  const uint32_t version = FChanges.load();
  if (FSessionPath.isEmpty()) return;
  QByteArray data;
  {
    std::lock_guard<std::mutex> guard(FLock);
    data = FModel.SaveSession();
  }
  std::lock_guard<std::mutex> save(FSaveLock);
  if (FSaved >= version) return;  // a later version is on disk already
  if (WriteAtomically(FSessionPath, data)) FSaved = version;
}

// FChanges and FSaved both start at 1, so Save finds nothing newer unless Changed ran.
HRESULT MDCALL TPlaylistModule::SetState(int32_t state) {
  return MDGuard([&]() -> HRESULT {
    if (state == KS_STOPPING) Save();  // a list never changed is not written
    return S_OK;
  }, S_OK);
}

HRESULT MDCALL TPlaylistModule::HandleMessage(const TMDMessage* msg) {
  return MDGuard([&]() -> HRESULT {
    if (!msg) return S_OK;
    if (msg->Msg == MDM_ACTION) {
      switch (msg->Param1) {
        case MDPL_ACTION_NEXT: Next(); break;
        case MDPL_ACTION_PREVIOUS: Previous(); break;
        case MDPL_ACTION_SHUFFLE: {
          BOOL32 on = 0;
          GetShuffle(&on);
          SetShuffle(on ? 0 : MD_TRUE);
          break;
        }
        case MDPL_ACTION_REPEAT: {
          int32_t mode = 0;
          GetRepeat(&mode);
          // Cycles the repeat mode 0, 1, 2, then back to 0.
          SetRepeat((mode + 1) % 3);
          break;
        }
        default: break;
      }
      return S_OK;
    }
    if (msg->Msg != MDM_NOTIFY) return S_OK;
    if (msg->Param1 == MDN_COMMANDLINE) {
      // Param2 carries the command line's batch number.
      EnqueueCommandLine(msg->Param2);
      return S_OK;
    }
    bool play = false, advance = false, changed = false;
    {
      std::lock_guard<std::mutex> guard(FLock);
      switch (msg->Param1) {
        case MDN_OPENED: {
          // An open counts only when it is the entry this module asked for.
          const int index = FModel.IndexOfId(FPending);
          if (FPending != 0 && index >= 0) {
            FModel.At(index).State = TEntryState::Playable;
            FModel.At(index).Reason.clear();
            FPlaying = FPending;
            FFailRun = 0;
            play = !FOpener;  // the window plays what it opened itself
            changed = true;
          } else {
            FPlaying = 0;  // someone else opened these media: they are not the list's
          }
          FPending = 0;
          break;
        }
        case MDN_OPEN_FAILED:
          if (FPending != 0) {
            // std::exchange clears FPending and hands its id to the failure mark.
            MarkFailed_unlocked(std::exchange(FPending, 0), QStringLiteral("could not be opened"));
            advance = changed = true;
          }
          break;
        case MDN_COMPLETE:
          // Only playback this module started ends the entry, and only while no newer open is
          // pending.
          if (FPlaying != 0 && FPending == 0) {
            FPlaying = 0;
            FFailRun = 0;
            advance = true;
          }
          break;
        default: break;
      }
    }
    if (changed) Changed();
    // When an entry waited in FWanted, it is opened now. The outcome just handled then neither
    // starts playback nor advances.
    if ((msg->Param1 == MDN_OPENED || msg->Param1 == MDN_OPEN_FAILED) && OpenWanted()) return S_OK;
    if (play) {
      if (auto player = MDFindModule<IMDPlayer>(FKernel, u"Simple Playback")) player->Play();
    }
    if (advance) Advance();
    return S_OK;
  }, S_OK);
}

// The caller holds FLock. Each failure lengthens the run that Advance checks.
void TPlaylistModule::MarkFailed_unlocked(uint64_t id, const QString& reason) {
  const int index = FModel.IndexOfId(id);
  if (index < 0) return;
  FModel.At(index).State = TEntryState::Failed;
  FModel.At(index).Reason = reason;
  ++FFailRun;
}

bool TPlaylistModule::OpenWanted() {
  int index = -1;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FWanted == 0 || FPending != 0) return false;
    // FWanted is cleared here, so a waiting entry is opened once.
    index = FModel.IndexOfId(std::exchange(FWanted, 0));
  }
  if (index < 0) return false;
  Open(index);
  return true;
}

void TPlaylistModule::Advance() {
  int next = -1;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Every entry failed in a row: stop instead of going round for ever.
    if (FFailRun >= std::max(1, FModel.Count())) {
      FFailRun = 0;
      return;
    }
    next = FModel.NextIndex(true);
  }
  if (next >= 0) Open(next);
}

HRESULT TPlaylistModule::Open(int index) {
  QString location;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FModel.Valid(index)) return MDPL_E_RANGE;
    // The entry becomes current at once, even when its open has to wait.
    FModel.SetCurrent(index);
    id = FModel.IdAt(index);
    location = FModel.At(index).Location;
    if (FPending != 0) {
      // The player takes one open at a time: this one follows once the pending one has its
      // outcome (the same entry asked for again is already on its way).
      FWanted = FPending == id ? 0 : id;
      return S_OK;
    }
    FPending = id;
  }
  Changed();
  // The worker gets the id, index and location as they were under the lock. StartOpen drops the
  // job when the id is no longer FPending.
  FWorker.Post([this, id, index, location] { StartOpen(id, index, location); });
  return S_OK;
}

void TPlaylistModule::StartOpen(uint64_t id, int index, const QString& location) {
  TComPtr<IMDMessageSink> opener;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FPending != id) return;  // the list was cleared or replaced meanwhile
    opener = FOpener;
  }
  // `text` lives until after the calls below, which get pointers into it.
  const std::u16string text = location.toStdU16String();
  HRESULT hr = E_FAIL;
  if (opener) {
    TMDMessage msg{};
    msg.Msg = MDPL_OPEN;
    msg.Param1 = index;
    // Param4 passes the location as a pointer to UTF-16 text that is valid during the call.
    msg.Param4 = reinterpret_cast<uintptr_t>(text.c_str());
    hr = opener->HandleMessage(&msg);
  } else if (auto player = MDFindModule<IMDPlayer>(FKernel, u"Simple Playback")) {
    hr = IsUrl(location) ? player->OpenStream(text.c_str()) : player->OpenFile(text.c_str());
  }
  // On success FPending stays set until a notification or ReportOpenFailed settles it.
  if (MD_SUCCEEDED(hr)) return;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FPending != id) return;  // already answered by a notification
    FPending = 0;
    MarkFailed_unlocked(id, opener ? QStringLiteral("the window could not open it")
                                   : QStringLiteral("the player refused to open it"));
  }
  Changed();
  // The same follow-up as a failure notification: a waiting entry first, else the next entry.
  if (!OpenWanted()) Advance();
}

// Null pointers in the array are skipped; `count` bounds the reading.
std::vector<QString> TPlaylistModule::Copy(const char16_t* const* items, int32_t count) {
  std::vector<QString> copies;
  for (int32_t i = 0; i < count; ++i)
    if (items[i]) copies.push_back(FromU16(items[i]));
  return copies;
}

std::vector<TPlaylistEntry> TPlaylistModule::Expand(const std::vector<QString>& items, const QString& base) {
  std::vector<TPlaylistEntry> entries;
  for (const QString& item : items) {
    auto more = ExpandItem(item, base);
    std::move(more.begin(), more.end(), std::back_inserter(entries));
  }
  return entries;
}

HRESULT MDCALL TPlaylistModule::AddItems(const char16_t* const* items, int32_t count, int32_t at) {
  if (!items && count > 0) return E_POINTER;
  if (count < 0) return MDPL_E_RANGE;
  return MDGuard([&]() -> HRESULT {
    // Relative names start from where the caller is now, not where it is when the worker runs.
    FWorker.Post([this, copies = Copy(items, count), base = QDir::currentPath(), at] {
      MDGuard([&]() -> HRESULT {
        auto entries = Expand(copies, base);
        {
          std::lock_guard<std::mutex> guard(FLock);
          // `at` is checked against the list as it is when the job runs; out of range means the
          // end.
          FModel.Insert(std::move(entries), at);
        }
        Changed();
        return S_OK;
      }, E_OUTOFMEMORY);
    });
    return S_OK;
  }, E_OUTOFMEMORY);
}

// A batch of the command line: its items join the list in order; unless the batch asks only to
// be queued, the first of them plays.
void TPlaylistModule::EnqueueCommandLine(int32_t batch) {
  auto line = TComPtr<IMDCommandLine>::Query(FKernel);
  if (!line) return;
  int32_t count = 0;
  BOOL32 enqueue = 0;
  // A failing query or an empty batch adds nothing.
  if (MD_FAILED(line->GetBatchInfo(batch, &count, &enqueue)) || count <= 0) return;
  std::vector<std::u16string> items;
  for (int32_t i = 0; i < count; ++i) {
    std::u16string item = MDCommandLineItem(line.Get(), batch, i);
    if (!item.empty()) items.push_back(std::move(item));
  }
  std::vector<const char16_t*> texts;
  for (const std::u16string& item : items) texts.push_back(item.c_str());
  // `items` owns the strings while EnqueueItems copies them before returning. playFirst is the
  // inverse of the batch's queue-only flag.
  EnqueueItems(texts.data(), static_cast<int32_t>(texts.size()), enqueue ? 0 : MD_TRUE);
}

HRESULT MDCALL TPlaylistModule::EnqueueItems(const char16_t* const* items, int32_t count, BOOL32 playFirst) {
  if (!items && count > 0) return E_POINTER;
  if (count < 0) return MDPL_E_RANGE;
  return MDGuard([&]() -> HRESULT {
    FWorker.Post([this, copies = Copy(items, count), base = QDir::currentPath(), play = playFirst != 0] {
      MDGuard([&]() -> HRESULT {
        auto entries = Expand(copies, base);
        const bool any = !entries.empty();
        int first = -1;
        {
          std::lock_guard<std::mutex> guard(FLock);
          // Appending returns the old count as the first new index: with 4 entries, the first
          // added one is 4.
          first = FModel.Insert(std::move(entries), -1);
          // A fresh batch gets a full round of tries before the failure stop.
          FFailRun = 0;
        }
        Changed();
        // The first entry is opened only when expanding produced any entries.
        if (play && any) Open(first);
        return S_OK;
      }, E_OUTOFMEMORY);
    });
    return S_OK;
  }, E_OUTOFMEMORY);
}

HRESULT MDCALL TPlaylistModule::RemoveItem(int32_t index) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Remove refuses an invalid index.
    if (!FModel.Remove(index)) return MDPL_E_RANGE;
  }
  Changed();
  return S_OK;
}

HRESULT MDCALL TPlaylistModule::MoveItem(int32_t from, int32_t to) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FModel.Move(from, to)) return MDPL_E_RANGE;
  }
  Changed();
  return S_OK;
}

HRESULT MDCALL TPlaylistModule::Clear() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FModel.Clear();
    // With these ids cleared, late notifications and queued opens for the old entries find nothing
    // pending and are ignored.
    FPending = FPlaying = FWanted = 0;
  }
  Changed();
  return S_OK;
}

int32_t MDCALL TPlaylistModule::GetCount() {
  std::lock_guard<std::mutex> guard(FLock);
  return FModel.Count();
}

HRESULT MDCALL TPlaylistModule::GetItemText(int32_t index, int32_t field, char16_t* buffer,
                                            int32_t capacity, int32_t* length) {
  return MDGuard([&]() -> HRESULT {
    QString text;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (!FModel.Valid(index)) return MDPL_E_RANGE;
      const TPlaylistEntry& e = FModel.At(index);
      if (field == MDPL_LOCATION) text = e.Location;
      else if (field == MDPL_TITLE) text = DisplayText(e);
      else if (field == MDPL_REASON) text = e.Reason;
      else return MDPL_E_RANGE;
    }
    // `length` is the full text size even when the buffer is short, so a null buffer can be used
    // to learn it.
    if (length) *length = static_cast<int32_t>(text.size());
    if (!buffer || capacity <= 0) return S_FALSE;
    // One slot is kept for the terminator. With capacity 4 and "abcdef", n is 3, the buffer gets
    // "abc" and a 0, and the result is S_FALSE.
    const int32_t n = std::min<int32_t>(capacity - 1, static_cast<int32_t>(text.size()));
    std::copy_n(reinterpret_cast<const char16_t*>(text.utf16()), n, buffer);
    buffer[n] = 0;
    return n < text.size() ? S_FALSE : S_OK;
  }, E_OUTOFMEMORY);
}

HRESULT MDCALL TPlaylistModule::GetItemState(int32_t index, int32_t* state) {
  if (!state) return E_POINTER;
  std::lock_guard<std::mutex> guard(FLock);
  if (!FModel.Valid(index)) return MDPL_E_RANGE;
  *state = StateCode(FModel.At(index).State);
  return S_OK;
}

HRESULT MDCALL TPlaylistModule::GetCurrent(int32_t* index) {
  if (!index) return E_POINTER;
  std::lock_guard<std::mutex> guard(FLock);
  *index = FModel.Current();
  return S_OK;
}

HRESULT MDCALL TPlaylistModule::PlayIndex(int32_t index) {
  return MDGuard([&]() -> HRESULT {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (!FModel.Valid(index)) return MDPL_E_RANGE;
      // A user's choice starts a new failure run.
      FFailRun = 0;
    }
    Open(index);
    return S_OK;
  });
}

HRESULT MDCALL TPlaylistModule::Next() {
  return MDGuard([&]() -> HRESULT {
    int next = -1;
    {
      std::lock_guard<std::mutex> guard(FLock);
      next = FModel.NextIndex(false);
      FFailRun = 0;
    }
    // S_FALSE when NextIndex finds nothing, such as at the end with repeat off.
    if (next < 0) return S_FALSE;
    Open(next);
    return S_OK;
  });
}

HRESULT MDCALL TPlaylistModule::Previous() {
  return MDGuard([&]() -> HRESULT {
    int previous = -1;
    {
      std::lock_guard<std::mutex> guard(FLock);
      previous = FModel.PreviousIndex();
      FFailRun = 0;
    }
    if (previous < 0) return S_FALSE;
    Open(previous);
    return S_OK;
  });
}

HRESULT MDCALL TPlaylistModule::GetShuffle(BOOL32* on) {
  if (!on) return E_POINTER;
  std::lock_guard<std::mutex> guard(FLock);
  *on = FModel.Shuffle() ? MD_TRUE : 0;
  return S_OK;
}

HRESULT MDCALL TPlaylistModule::SetShuffle(BOOL32 on) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FModel.SetShuffle(on != 0);
  }
  Changed();
  return S_OK;
}

HRESULT MDCALL TPlaylistModule::GetRepeat(int32_t* mode) {
  if (!mode) return E_POINTER;
  std::lock_guard<std::mutex> guard(FLock);
  *mode = FModel.Repeat();
  return S_OK;
}

HRESULT MDCALL TPlaylistModule::SetRepeat(int32_t mode) {
  // Rejects out-of-range modes here instead of letting the model quietly turn them into 0.
  if (mode < MDPL_REPEAT_OFF || mode > MDPL_REPEAT_ONE) return MDPL_E_RANGE;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FModel.SetRepeat(mode);
  }
  Changed();
  return S_OK;
}

HRESULT MDCALL TPlaylistModule::LoadList(const char16_t* path, BOOL32 replace) {
  if (!path) return E_POINTER;
  return MDGuard([&]() -> HRESULT {
    // Made absolute now, on the caller's thread, so the worker reads the file the caller meant.
    const QString name = QFileInfo(FromU16(path)).absoluteFilePath();
    // A file that cannot be read is refused at once; reading and parsing it is the worker's.
    if (!QFile(name).open(QIODevice::ReadOnly)) return E_FAIL;
    FWorker.Post([this, name, replace = replace != 0] {
      MDGuard([&]() -> HRESULT {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) return E_FAIL;
        // Reads at most 64 MiB (64 << 20 bytes). Relative entries are taken against the list's
        // folder, and the extension picks the format unless ParseList tells it from the content.
        auto entries = ParseList(file.read(64 << 20), QFileInfo(name).absolutePath(), FormatOfFile(name));
        {
          std::lock_guard<std::mutex> guard(FLock);
          if (replace) {
            FModel.Clear();
            // Replacing forgets the pending, playing and waiting entries, as Clear does.
            FPending = FPlaying = FWanted = 0;
          }
          // New entries are appended without changing the current one.
          FModel.Insert(std::move(entries), -1);
        }
        Changed();
        return S_OK;
      }, E_OUTOFMEMORY);
    });
    return S_OK;
  }, E_OUTOFMEMORY);
}

HRESULT MDCALL TPlaylistModule::SaveList(const char16_t* path) {
  if (!path) return E_POINTER;
  return MDGuard([&]() -> HRESULT {
    const QString name = QFileInfo(FromU16(path)).absoluteFilePath();
    QByteArray data;
    {
      std::lock_guard<std::mutex> guard(FLock);
      // Entries are written relative to the target file's folder. The file itself is written after
      // the lock is released.
      data = WriteList(FModel.Entries(), QFileInfo(name).absolutePath(), FormatOfFile(name));
    }
    return WriteAtomically(name, data) ? S_OK : E_FAIL;
  }, E_OUTOFMEMORY);
}

HRESULT MDCALL TPlaylistModule::SetOpener(IMDMessageSink* opener) {
  TComPtr<IMDMessageSink> old;
  {
    std::lock_guard<std::mutex> guard(FLock);
    old = std::exchange(FOpener, TComPtr<IMDMessageSink>(opener));
  }
  return S_OK;  // `old` is released here, outside the lock
}

HRESULT MDCALL TPlaylistModule::ReportOpenFailed(int32_t index, const char16_t* reason) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    const uint64_t id = FModel.IdAt(index);
    // Only the pending entry can be reported. IdAt gives 0 for an invalid index, and any other
    // entry gets S_FALSE.
    if (id == 0 || id != FPending) return S_FALSE;
    FPending = 0;
    MarkFailed_unlocked(id, reason && *reason ? FromU16(reason) : QStringLiteral("could not be opened"));
  }
  Changed();
  // The same follow-up as StartOpen's own failure.
  if (!OpenWanted()) Advance();
  return S_OK;
}
