/*
 * Serves the bus thread as its TMprisBackend and turns what the desktop asks for into inputs and
 * player calls. HandleMessage keeps FStatus and FTrack up to date from notifications: each opened
 * media gets a new track number, and closing it sets the number back to 0. MDM_STARTED looks up
 * the playback and playlist modules and stores them under FLock; the bus-thread calls copy those
 * references under the lock and call them outside it. Stop joins the thread before it clears them.
 * Transport requests are reported as Media Keys inputs, whose default bindings are written at
 * construction when none are stored.
 */
#include "UMprisModule.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>
#include <cmath>
#include <cstdio>
#include <vector>

#include "UMDDShow.h"

namespace {

// Pairs an action code with the input name the adaptors report, so a default binding makes each
// reported input run its matching action.
struct TDefaultBinding {
  int32_t Code;
  const char16_t* Input;
};

const TDefaultBinding kDefaults[] = {
    {MDA_PLAY, u"Play"},
    {MDA_PAUSE, u"Pause"},
    {kActionPlayPause, u"Play/Pause"},
    {MDA_STOP, u"Stop"},
    {MDPL_ACTION_NEXT, u"Next"},
    {MDPL_ACTION_PREVIOUS, u"Previous"},
    {MDA_SEEK_FORWARD, u"Seek Forward"},
    {MDA_SEEK_BACKWARD, u"Seek Backward"},
    {MDA_RAISE_WINDOW, u"Raise"},
};

QString FromText(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// A text field of the tags, whole.
QString Tag(IMDTags* tags, int32_t field) {
  if (!tags) return {};
  int32_t length = 0;
  if (MD_FAILED(tags->GetTag(field, nullptr, 0, &length)) || length <= 0) return {};
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  if (MD_FAILED(tags->GetTag(field, text.data(), length + 1, &length))) return {};
  text.resize(std::min<size_t>(static_cast<size_t>(length), text.size() - 1));
  return FromText(text);
}

QString OpenMedia(IMDPlayer2* player, bool* stream) {
  *stream = false;
  if (!player) return {};
  std::u16string name(4096, u'\0');
  BOOL32 isStream = 0;
  // The buffer holds 4096 units, and any result other than S_OK gives an empty name; the text is
  // cut at its first null.
  if (player->GetOpenMedia(name.data(), static_cast<int32_t>(name.size()), &isStream) != S_OK) return {};
  name.resize(std::char_traits<char16_t>::length(name.c_str()));
  *stream = isStream != 0;
  return FromText(name);
}

// The Windows volume scale (hundredths of a decibel) and the desktop's (0 silent, 1 full).
double LinearVolume(int32_t level) {
  // Worked: a level of -2000 gives 10^-1 = 0.1 and 0 gives 1; -10000 or below gives 0 rather than
  // 10^-5, and positive levels clamp to 1.
  return level <= -10000 ? 0.0 : std::clamp(std::pow(10.0, level / 2000.0), 0.0, 1.0);
}
int32_t VolumeLevel(double volume) {
  // The inverse of LinearVolume: 0.5 gives round(2000 × log10 0.5) = -602 and 0.1 gives -2000; 0
  // or less, or anything that would fall below -10000, gives -10000.
  return volume <= 0.0 ? -10000 : std::max(-10000, static_cast<int32_t>(std::lround(2000.0 * std::log10(volume))));
}

}  // namespace

// Binds the defaults only when none of their keys is stored: the first key found, bound or not,
// ends the function before any write, so an existing table is never overwritten in part. Without
// the settings store or the action binder from the kernel it does nothing.
void MprisWriteDefaultBindings(IMDKernel* kernel) {
  auto settings = TComPtr<IMDSettings>::Query(kernel);
  auto binder = TComPtr<IMDActionInput>::Query(kernel);
  if (!settings || !binder) return;
  const std::u16string section = std::u16string(u"Input.") + kMediaKeysSource;
  // The binder writes every row of a table it saves, so a section that exists holds the keys of
  // these actions, bound or not. A missing key reads back as the (impossible) default.
  const char16_t* absent = u"\x1F<absent>";
  for (const TDefaultBinding& binding : kDefaults) {
    const std::u16string key = QString::number(binding.Code).toStdU16String();
    const char16_t* value = nullptr;
    settings->ReadString(section.c_str(), key.c_str(), absent, &value);
    // A null answer is treated like a stored key and also stops the function.
    if (!value || std::u16string_view(value) != std::u16string_view(absent)) return;
  }
  for (const TDefaultBinding& binding : kDefaults)
    binder->SetBinding(kMediaKeysSource, binding.Code, binding.Input);
}

TMprisModule::TMprisModule(IMDKernel* kernel) : TMDModuleBase(kMprisModule), FKernel(kernel) {
  MprisWriteDefaultBindings(kernel);
}

TMprisModule::~TMprisModule() { Stop(); }

HRESULT MDCALL TMprisModule::SetState(int32_t state) {
  return MDGuard([&]() -> HRESULT {
    // QtDBus needs the application object; a host without one gets no bus.
    if (state != KS_RUNNING || FThread || !QCoreApplication::instance()) return S_OK;
    FThread = std::make_unique<TMprisThread>(*this, [](const QString& line) {
      // Bus-thread log lines go to stderr with a fixed prefix.
      std::fprintf(stderr, "Midavo: mpris: %s\n", line.toLocal8Bit().constData());
    });
    FThread->start();
    return S_OK;
  });
}

HRESULT MDCALL TMprisModule::Stop() {
  return MDGuard([&]() -> HRESULT {
    if (FThread) {
      // quit ends the thread's exec and wait joins it before it is destroyed, so no backend call
      // is running while the references below are cleared; resetting FCoverDir removes the
      // temporary folder of cover pictures.
      FThread->quit();
      FThread->wait();
      FThread.reset();
    }
    FCoverDir.reset();
    std::lock_guard lock(FLock);
    FPlayer = nullptr;
    FPlayer2 = nullptr;
    FTags = nullptr;
    FPlaylist = nullptr;
    return S_OK;
  });
}

void TMprisModule::FindModules() {
  auto player = MDFindModule<IMDPlayer>(FKernel, u"Simple Playback");
  // The lookups and queries run outside the lock and the results are only swapped in under it, so
  // bus-thread readers hold FLock briefly; IMDPlayer2 and IMDTags are asked of the playback module
  // itself.
  auto player2 = player ? TComPtr<IMDPlayer2>::Query(player.Get()) : TComPtr<IMDPlayer2>();
  auto tags = player ? TComPtr<IMDTags>::Query(player.Get()) : TComPtr<IMDTags>();
  auto playlist = MDFindModule<IMDPlaylist>(FKernel, u"Playlist");
  std::lock_guard lock(FLock);
  FPlayer = std::move(player);
  FPlayer2 = std::move(player2);
  FTags = std::move(tags);
  FPlaylist = std::move(playlist);
}

void TMprisModule::PostAction(int32_t code) {
  TMDMessage msg{};
  msg.Msg = MDM_ACTION;
  msg.Param1 = code;
  FKernel->HandleMessage(&msg);
}

HRESULT MDCALL TMprisModule::HandleMessage(const TMDMessage* msg) {
  return MDGuard(
      [&]() -> HRESULT {
        if (!msg) return S_OK;
        if (msg->Msg == MDM_STARTED) {
          FindModules();
        } else if (msg->Msg == MDM_ACTION && msg->Param1 == kActionPlayPause) {
          // Play/Pause is resolved here from the last notified status: Playing becomes Pause,
          // while Paused or Stopped becomes Play.
          PostAction(FStatus == kPlaying ? MDA_PAUSE : MDA_PLAY);
        } else if (msg->Msg == MDM_NOTIFY) {
          switch (msg->Param1) {
            // ++FOpened gives each opened media a fresh non-zero number, so reopening the same
            // file still yields a new TrackId; the status stays Stopped until playing is notified.
            case MDN_OPENED: FTrack = ++FOpened; FStatus = kStopped; break;
            case MDN_CLOSED:
            // Track 0 means nothing is open: State then reports HasMedia false and no metadata.
            case MDN_OPEN_FAILED: FTrack = 0; FStatus = kStopped; break;
            case MDN_PLAYING: FStatus = kPlaying; break;
            case MDN_PAUSED: FStatus = kPaused; break;
            case MDN_STOPPED:
            case MDN_COMPLETE: FStatus = kStopped; break;
            default: break;
          }
        }
        return S_OK;
      },
      S_OK);
}

// ---------------------------------------------------------------------------------------------
// The backend (bus thread)
// ---------------------------------------------------------------------------------------------

QString TMprisModule::CoverUrl(IMDTags* tags) {
  const uint32_t key = tags ? tags->GetTagsChangeCount() : 0;
  const uint32_t track = FTrack;
  // The cached URL is reused while both the tags' change count and the track number stay the same.
  // A failure also records the key with an empty URL, so it is not retried until one of them
  // changes.
  if (key == FCoverKey && track == FCoverTrack) return FCoverUrl;
  FCoverKey = key;
  FCoverTrack = track;
  FCoverUrl.clear();
  int32_t size = 0;
  char16_t mime[64] = {};
  // The first call, with no buffer, asks for the size and the type; S_FALSE or a size of 0 means
  // there is no picture.
  if (!tags || tags->GetCover(nullptr, 0, &size, mime, 64) == S_FALSE || size <= 0) return {};
  QByteArray bytes(size, '\0');
  if (tags->GetCover(reinterpret_cast<uint8_t*>(bytes.data()), size, &size, mime, 64) != S_OK) return {};
  bytes.resize(size);
  const QString type = QString::fromUtf16(mime);
  // The ending of the type picks the extension; any other type, including an empty one, is saved
  // as jpg.
  const QString ext = type.endsWith(QLatin1String("png")) ? QStringLiteral("png")
                      : type.endsWith(QLatin1String("gif")) ? QStringLiteral("gif")
                                                             : QStringLiteral("jpg");
  // Made on first use and kept for later pictures; Stop deletes it together with the files.
  if (!FCoverDir) FCoverDir = std::make_unique<QTemporaryDir>();
  if (!FCoverDir->isValid()) return {};
  // A new name for each picture: the desktop caches pictures by their URL.
  const QString path = FCoverDir->filePath(QStringLiteral("cover-%1-%2.%3").arg(track).arg(key).arg(ext));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
  file.close();
  FCoverUrl = QUrl::fromLocalFile(path).toString();
  return FCoverUrl;
}

TMprisState TMprisModule::State() {
  TComPtr<IMDPlayer> player;
  TComPtr<IMDPlayer2> player2;
  TComPtr<IMDTags> tags;
  TComPtr<IMDPlaylist> playlist;
  {
    // The references are copied under the lock and used without it, so a slow player call never
    // holds FLock.
    std::lock_guard lock(FLock);
    player = FPlayer;
    player2 = FPlayer2;
    tags = FTags;
    playlist = FPlaylist;
  }
  TMprisState state;
  const uint32_t track = FTrack;
  const int status = FStatus;
  state.Status = status == kPlaying  ? QStringLiteral("Playing")
                 : status == kPaused ? QStringLiteral("Paused")
                                     : QStringLiteral("Stopped");
  state.HasMedia = track != 0 && player;
  if (playlist) {
    const int32_t count = playlist->GetCount();
    int32_t current = -1, repeat = MDPL_REPEAT_OFF;
    BOOL32 shuffle = 0;
    playlist->GetCurrent(&current);
    playlist->GetRepeat(&repeat);
    playlist->GetShuffle(&shuffle);
    const bool wraps = repeat != MDPL_REPEAT_OFF || shuffle;
    // Repeat or shuffle makes both directions available whenever the list is not empty; otherwise
    // the position decides. Worked: 5 items, current 4 and no repeat give CanGoNext false and
    // CanGoPrevious true.
    state.CanGoNext = count > 0 && (wraps || current < count - 1);
    state.CanGoPrevious = count > 0 && (wraps || current > 0);
  }
  if (player) {
    double rate = 1.0;
    // A rate that cannot be read, or is not positive, leaves the default 1.0.
    if (MD_SUCCEEDED(player->GetRate(&rate)) && rate > 0) state.Rate = rate;
    TComPtr<IBasicAudio> audio;
    int32_t level = 0;
    if (MD_SUCCEEDED(player->QueryGraphInterface(&IID_IBasicAudio, audio.PutVoid())) && audio &&
        MD_SUCCEEDED(audio->get_Volume(&level)))
      FVolume = LinearVolume(level);
  }
  // FVolume keeps the last level read or set, so with no player or no audio interface the last
  // known volume is still reported.
  state.Volume = FVolume;
  // Without media the state carries no TrackId, no metadata and CanSeek false.
  if (!state.HasMedia) return state;
  bool stream = false;
  const QString media = OpenMedia(player2.Get(), &stream);
  // Streams are reported as not seekable and get no mpris:length.
  state.CanSeek = !stream;
  state.TrackId = QStringLiteral("/org/mpris/MediaPlayer2/track/%1").arg(track);
  QVariantMap& meta = state.Metadata;
  meta.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(state.TrackId)));
  QString title = Tag(tags.Get(), MDTAG_TITLE);
  const QString streamTitle = Tag(tags.Get(), MDTAG_STREAM_TITLE);
  if (title.isEmpty()) title = streamTitle;
  // The title falls back to the stream title, then to the stream's address or the file's last path
  // segment: /music/a/song.mp3 gives song.mp3.
  if (title.isEmpty() && !media.isEmpty()) title = stream ? media : media.section(QLatin1Char('/'), -1);
  if (!title.isEmpty()) meta.insert(QStringLiteral("xesam:title"), title);
  const QString artist = Tag(tags.Get(), MDTAG_ARTIST);
  // The artist is sent as a list, since xesam:artist holds a list of strings.
  if (!artist.isEmpty()) meta.insert(QStringLiteral("xesam:artist"), QStringList{artist});
  const QString album = Tag(tags.Get(), MDTAG_ALBUM);
  if (!album.isEmpty()) meta.insert(QStringLiteral("xesam:album"), album);
  bool numbered = false;
  const int number = Tag(tags.Get(), MDTAG_TRACK).toInt(&numbered);
  if (numbered) meta.insert(QStringLiteral("xesam:trackNumber"), number);
  if (!media.isEmpty())
    meta.insert(QStringLiteral("xesam:url"),
                stream ? media : QUrl::fromLocalFile(media).toString());
  double seconds = 0;
  if (!stream && player && MD_SUCCEEDED(player->GetDuration(&seconds)) && seconds > 0)
    meta.insert(QStringLiteral("mpris:length"), static_cast<qlonglong>(std::llround(seconds * 1e6)));
  const QString art = CoverUrl(tags.Get());
  if (!art.isEmpty()) meta.insert(QStringLiteral("mpris:artUrl"), art);
  return state;
}

qlonglong TMprisModule::PositionUs() {
  TComPtr<IMDPlayer> player;
  {
    std::lock_guard lock(FLock);
    player = FPlayer;
  }
  double seconds = 0;
  // No player, no open track, a failed call, or a position that is zero, negative or NaN all give
  // 0.
  if (!player || FTrack == 0 || MD_FAILED(player->GetPosition(&seconds)) || !(seconds > 0)) return 0;
  return static_cast<qlonglong>(std::llround(seconds * 1e6));
}

void TMprisModule::Report(const char16_t* input) {
  if (auto binder = TComPtr<IMDActionInput>::Query(FKernel)) binder->ReportInput(kMediaKeysSource, input);
}

void TMprisModule::SetPositionUs(qlonglong position) {
  TComPtr<IMDPlayer> player;
  TComPtr<IMDPlayer2> player2;
  {
    std::lock_guard lock(FLock);
    player = FPlayer;
    player2 = FPlayer2;
  }
  const double seconds = position / 1e6;
  // Without waiting: the bus thread keeps answering while the player seeks.
  if (player2 && MD_SUCCEEDED(player2->RequestPosition(seconds, MD_TRUE))) return;
  // When the request that does not wait is missing or fails, the player's own SetPosition is used
  // instead.
  if (player) player->SetPosition(seconds);
}

void TMprisModule::OpenUri(const QString& uri) {
  const QUrl url(uri);
  // A text without a scheme, such as a bare path, is refused; file URLs become local paths, and
  // other URLs pass on as given.
  if (!url.isValid() || url.scheme().isEmpty()) return;
  const QString item = url.isLocalFile() ? url.toLocalFile() : uri;
  const std::u16string text = item.toStdU16String();
  TComPtr<IMDPlayer> player;
  TComPtr<IMDPlaylist> playlist;
  {
    std::lock_guard lock(FLock);
    player = FPlayer;
    playlist = FPlaylist;
  }
  // With a list the item joins it and plays, as one given on the command line.
  if (playlist) {
    const char16_t* items[] = {text.c_str()};
    playlist->EnqueueItems(items, 1, MD_TRUE);
    return;
  }
  if (!player) return;
  // Without a list, file URLs open as files and anything else as a stream, and playback starts
  // only when opening succeeded.
  const HRESULT hr = url.isLocalFile() ? player->OpenFile(text.c_str()) : player->OpenStream(text.c_str());
  if (MD_SUCCEEDED(hr)) player->Play();
}

void TMprisModule::SetVolume(double volume) {
  TComPtr<IMDPlayer> player;
  {
    std::lock_guard lock(FLock);
    player = FPlayer;
  }
  TComPtr<IBasicAudio> audio;
  // FVolume changes only when the level was accepted, so the next State reports the volume that
  // was actually set.
  if (player && MD_SUCCEEDED(player->QueryGraphInterface(&IID_IBasicAudio, audio.PutVoid())) && audio &&
      MD_SUCCEEDED(audio->put_Volume(VolumeLevel(volume))))
    FVolume = volume;
}

void TMprisModule::SetRate(double rate) {
  TComPtr<IMDPlayer> player;
  {
    std::lock_guard lock(FLock);
    player = FPlayer;
  }
  if (player) player->SetRate(rate);
}

// Quit goes through the kernel as a shutdown action rather than stopping anything here.
void TMprisModule::Quit() { PostAction(MDA_SHUTDOWN); }
