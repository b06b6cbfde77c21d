// UMprisModule.h - the "Media Controls" module: the player as the desktop's media controls see
// it, and the "Media Keys" input source its bus methods report to.
//
// The module finds the playback module ("Simple Playback": IMDPlayer, IMDPlayer2, IMDTags) and,
// when it runs, the "Playlist" (IMDPlaylist) once every module exists, follows the player's
// notifications and serves the bus thread (TMprisThread) as its backend. The desktop's Play,
// Next, ... are reported as inputs of the "Media Keys" source, so the user's bindings on the
// Controls page decide what they do; what no action does (a position, a volume, a rate, an URI)
// goes to the player directly.
//
// Threads
//   - Construction, SetState, Stop, QueryStopped, destruction: the host's main thread. The
//     bus thread starts at KS_RUNNING and Stop ends it (and waits for it).
//   - HandleMessage: the dispatch thread; it only notes what happened.
//   - The backend methods: the bus thread.
// Locks
//   - FLock guards the found modules (FPlayer, FPlayer2, FTags, FPlaylist); callers copy the
//     counted pointers out and call without it.
//   - FStatus and FTrack are atomics written on the dispatch thread; FOpened is its own. Each
//     opened media get a new track number, so a position meant for earlier media is refused.
//   - FCover*, FVolume: the bus thread only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "UMDPlaylist.h"
#include "UMDPlugin.h"
#include "UMDTags.h"
#include "UMprisBus.h"

#include <QTemporaryDir>

// The "Media Keys" source and its inputs.
inline constexpr char16_t kMediaKeysSource[] = u"Media Keys";
// The library's own action: plays when paused or stopped, pauses when playing.
inline constexpr int32_t kActionPlayPause = 0x7B01;

extern const TMDModuleInfo kMprisModule;

// Binds the source's inputs to their usual actions when the settings hold no section for the
// source at all (the first run with this library); a section the user emptied stays empty.
void MprisWriteDefaultBindings(IMDKernel* kernel);

class TMprisModule final : public TMDModuleBase, public TMprisBackend {
 public:
  explicit TMprisModule(IMDKernel* kernel);
  ~TMprisModule() override;

  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override;
  HRESULT MDCALL SetState(int32_t state) override;
  HRESULT MDCALL Stop() override;
  HRESULT MDCALL QueryStopped() override { return S_OK; }

 private:
  enum TStatus { kStopped, kPlaying, kPaused };

  // TMprisBackend (bus thread)
  TMprisState State() override;
  qlonglong PositionUs() override;
  void Report(const char16_t* input) override;
  void SetPositionUs(qlonglong position) override;
  void OpenUri(const QString& uri) override;
  void SetVolume(double volume) override;
  void SetRate(double rate) override;
  void Quit() override;

  void FindModules();
  void PostAction(int32_t code);
  QString CoverUrl(IMDTags* tags);

  IMDKernel* FKernel;  // outlives its modules
  std::mutex FLock;
  TComPtr<IMDPlayer> FPlayer;
  TComPtr<IMDPlayer2> FPlayer2;
  TComPtr<IMDTags> FTags;
  TComPtr<IMDPlaylist> FPlaylist;
  std::atomic<int> FStatus{kStopped};
  std::atomic<uint32_t> FTrack{0};  // the open media's number; 0: nothing open
  uint32_t FOpened = 0;             // dispatch thread only: media opened so far
  std::unique_ptr<TMprisThread> FThread;
  // Bus thread only.
  uint32_t FCoverKey = 0;
  uint32_t FCoverTrack = 0;
  QString FCoverUrl;
  std::unique_ptr<QTemporaryDir> FCoverDir;  // removed with the module
  double FVolume = 1.0;
};
