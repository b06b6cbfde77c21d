/*
 * Publishes the player on the session bus from a thread of its own. TMprisThread::run connects
 * under a name unique to the thread object and creates a TMprisObject, whose constructor attaches
 * both adaptors and starts a 200 ms timer; it then serves the object in exec() until quit().
 * Adaptor getters read the state published last through Current(), except Position, which asks the
 * backend on each read. Setters and methods forward to the backend, and the two setters refresh at
 * once. Refresh alone sends PropertiesChanged and emits Seeked for unexplained jumps; SetPosition
 * emits Seeked itself and notes the target, so the next Refresh does not count the same jump
 * again.
 */
#include "UMprisBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusError>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <algorithm>
#include <cmath>

namespace {

// Object path, bus name and player interface, shared by the registration in run and the signal
// that Refresh builds.
const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kService = QStringLiteral("org.mpris.MediaPlayer2.midavo");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

}  // namespace

// ---------------------------------------------------------------------------------------------
// org.mpris.MediaPlayer2
// ---------------------------------------------------------------------------------------------

TMprisRootAdaptor::TMprisRootAdaptor(TMprisObject* owner) : QDBusAbstractAdaptor(owner), FOwner(owner) {}

// These are constant lists; OpenUri passes any URI on to the backend without checking it against
// them.
QStringList TMprisRootAdaptor::SupportedUriSchemes() const {
  return {QStringLiteral("file"), QStringLiteral("http"), QStringLiteral("https")};
}

QStringList TMprisRootAdaptor::SupportedMimeTypes() const {
  return {QStringLiteral("audio/mpeg"), QStringLiteral("audio/ogg"), QStringLiteral("audio/x-wav"),
          QStringLiteral("audio/flac"), QStringLiteral("video/x-msvideo"), QStringLiteral("video/mp4"),
          QStringLiteral("video/x-matroska"), QStringLiteral("video/ogg")};
}

// Raise is reported as an input rather than carried out here, so its effect is whatever the Media
// Keys binding for "Raise" does; Quit goes to the backend directly.
void TMprisRootAdaptor::Raise() { FOwner->Backend().Report(u"Raise"); }
void TMprisRootAdaptor::Quit() { FOwner->Backend().Quit(); }

// ---------------------------------------------------------------------------------------------
// org.mpris.MediaPlayer2.Player
// ---------------------------------------------------------------------------------------------

TMprisPlayerAdaptor::TMprisPlayerAdaptor(TMprisObject* owner)
    : QDBusAbstractAdaptor(owner), FOwner(owner) {}

QString TMprisPlayerAdaptor::PlaybackStatus() const { return FOwner->Current().Status; }
double TMprisPlayerAdaptor::Rate() const { return FOwner->Current().Rate; }
void TMprisPlayerAdaptor::SetRate(double rate) {
  // A rate of 0 means "pause" to the desktop; outside the range it is brought in.
  if (!std::isfinite(rate)) return;
  if (rate <= 0) {
    Pause();
    return;
  }
  // Worked: 8 is sent as 4 and 0.1 as 0.25. Refresh right after publishes the new Rate at once
  // instead of on the next timer tick.
  FOwner->Backend().SetRate(std::clamp(rate, MinimumRate(), MaximumRate()));
  FOwner->Refresh();
}
QVariantMap TMprisPlayerAdaptor::Metadata() const { return FOwner->Current().Metadata; }
double TMprisPlayerAdaptor::Volume() const { return FOwner->Current().Volume; }
void TMprisPlayerAdaptor::SetVolume(double volume) {
  if (!std::isfinite(volume)) return;
  // 1.5 is sent as 1.0 and -0.2 as 0.0; NaN and infinities are dropped, and Refresh publishes the
  // result at once.
  FOwner->Backend().SetVolume(std::clamp(volume, 0.0, 1.0));
  FOwner->Refresh();
}
// Position is not part of the published state: each read asks the backend, so it can move between
// ticks without any signal.
qlonglong TMprisPlayerAdaptor::Position() const { return FOwner->Backend().PositionUs(); }
bool TMprisPlayerAdaptor::CanGoNext() const { return FOwner->Current().CanGoNext; }
bool TMprisPlayerAdaptor::CanGoPrevious() const { return FOwner->Current().CanGoPrevious; }
// CanPlay and CanPause both follow HasMedia, which is why Refresh sends both names when HasMedia
// changes.
bool TMprisPlayerAdaptor::CanPlay() const { return FOwner->Current().HasMedia; }
bool TMprisPlayerAdaptor::CanPause() const { return FOwner->Current().HasMedia; }
bool TMprisPlayerAdaptor::CanSeek() const { return FOwner->Current().CanSeek; }

void TMprisPlayerAdaptor::Next() { FOwner->Backend().Report(u"Next"); }
void TMprisPlayerAdaptor::Previous() { FOwner->Backend().Report(u"Previous"); }
void TMprisPlayerAdaptor::Pause() { FOwner->Backend().Report(u"Pause"); }
void TMprisPlayerAdaptor::PlayPause() { FOwner->Backend().Report(u"Play/Pause"); }
void TMprisPlayerAdaptor::Stop() { FOwner->Backend().Report(u"Stop"); }
void TMprisPlayerAdaptor::Play() { FOwner->Backend().Report(u"Play"); }

// The offset's sign picks the input: the step is the one of the action the user bound.
void TMprisPlayerAdaptor::Seek(qlonglong offset) {
  // A zero offset reports nothing, and the offset's size is not used.
  if (offset > 0) FOwner->Backend().Report(u"Seek Forward");
  else if (offset < 0) FOwner->Backend().Report(u"Seek Backward");
}

void TMprisPlayerAdaptor::SetPosition(const QDBusObjectPath& track, qlonglong position) {
  const TMprisState& state = FOwner->Current();
  // A request for another track than the one open is stale: ignored, as the desktop expects.
  if (state.TrackId.isEmpty() || track.path() != state.TrackId || position < 0) return;
  const qlonglong length = state.Metadata.value(QStringLiteral("mpris:length")).toLongLong();
  // A position beyond the length is ignored; with no positive length (a stream, or an unknown
  // duration) any non-negative position is passed on.
  if (length > 0 && position > length) return;
  FOwner->Backend().SetPositionUs(position);
  // NoteSeek moves the baseline that Refresh predicts from to the new position, so the next tick
  // sees no unexplained jump and does not emit Seeked a second time for this call.
  FOwner->NoteSeek(position);
  Q_EMIT Seeked(position);
}

void TMprisPlayerAdaptor::OpenUri(const QString& uri) { FOwner->Backend().OpenUri(uri); }

// ---------------------------------------------------------------------------------------------
// The published object
// ---------------------------------------------------------------------------------------------

TMprisObject::TMprisObject(TMprisBackend& backend, QString connection)
    : FBackend(backend), FConnection(std::move(connection)) {
  // Both adaptors are children of this object and are deleted with it; only the player adaptor is
  // kept, so Refresh can emit Seeked on it.
  new TMprisRootAdaptor(this);
  FPlayer = new TMprisPlayerAdaptor(this);
  // The clock starts before the timer, so every timestamp Refresh takes is in ms since
  // construction.
  FClock.start();
  FTimer.setInterval(200);
  QObject::connect(&FTimer, &QTimer::timeout, this, &TMprisObject::Refresh);
  FTimer.start();
}

const TMprisState& TMprisObject::Current() {
  // A property read before the first tick would otherwise see a default-constructed state, so the
  // first read takes the baseline itself.
  if (!FHaveLast) Refresh();
  return FLast;
}

void TMprisObject::NoteSeek(qlonglong position) {
  FLastPosition = position;
  FLastPositionAt = FClock.elapsed();
}

void TMprisObject::Refresh() {
  TMprisState now = FBackend.State();
  const qlonglong position = FBackend.PositionUs();
  const qint64 at = FClock.elapsed();
  // The first call publishes nothing: it stores the state, position and time as the baseline that
  // all later comparisons use.
  if (!FHaveLast) {
    FLast = std::move(now);
    FHaveLast = true;
    FLastPosition = position;
    FLastPositionAt = at;
    return;
  }
  QVariantMap changed;
  // Only fields that differ from the last published state go into the signal; TrackId has no entry
  // of its own, and a new track shows up through Metadata, which holds mpris:trackid.
  if (now.Status != FLast.Status) changed.insert(QStringLiteral("PlaybackStatus"), now.Status);
  if (now.Metadata != FLast.Metadata) changed.insert(QStringLiteral("Metadata"), now.Metadata);
  if (now.Volume != FLast.Volume) changed.insert(QStringLiteral("Volume"), now.Volume);
  if (now.Rate != FLast.Rate) changed.insert(QStringLiteral("Rate"), now.Rate);
  if (now.CanGoNext != FLast.CanGoNext) changed.insert(QStringLiteral("CanGoNext"), now.CanGoNext);
  if (now.CanGoPrevious != FLast.CanGoPrevious)
    changed.insert(QStringLiteral("CanGoPrevious"), now.CanGoPrevious);
  if (now.HasMedia != FLast.HasMedia) {
    changed.insert(QStringLiteral("CanPlay"), now.HasMedia);
    changed.insert(QStringLiteral("CanPause"), now.HasMedia);
  }
  if (now.CanSeek != FLast.CanSeek) changed.insert(QStringLiteral("CanSeek"), now.CanSeek);
  // A jump the clock does not explain is a seek, whoever made it (the window, a key, a list).
  const bool sameTrack = now.TrackId == FLast.TrackId;
  const double rate = FLast.Status == QLatin1String("Playing") ? FLast.Rate : 0.0;
  // Predicted from the last sample: elapsed ms × 1000 × rate gives µs, and the rate counts as 0
  // unless the last state was Playing. Worked: 10,000,000 µs at 5,000 ms, now 5,200 ms, Playing at
  // rate 1, gives an expected 10,200,000; a reading of 30,000,000 is off by more than the
  // 1,000,000 µs (one second) tolerance and counts as a seek.
  const double expected = FLastPosition + (at - FLastPositionAt) * 1000.0 * rate;
  // Counted only within one open track, so a change of track, or closing the media, is never
  // reported as a seek.
  const bool jumped = sameTrack && !now.TrackId.isEmpty() && std::abs(position - expected) > 1.0e6;
  FLast = std::move(now);
  FLastPosition = position;
  FLastPositionAt = at;
  if (!changed.isEmpty()) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // PropertiesChanged carries the interface name, the changed values and an empty list of
    // invalidated names.
    signal << kPlayerInterface << changed << QStringList();
    // The signal is sent on the named connection made in run; the object holds only that name.
    QDBusConnection(FConnection).send(signal);
  }
  // Seeked follows PropertiesChanged and carries the position the backend reported.
  if (jumped) Q_EMIT FPlayer->Seeked(position);
}

// ---------------------------------------------------------------------------------------------
// The bus thread
// ---------------------------------------------------------------------------------------------

TMprisThread::TMprisThread(TMprisBackend& backend, std::function<void(const QString&)> log)
    : FBackend(backend), FLog(std::move(log)) {}

void TMprisThread::run() {
  // Without an address and without the user's bus socket there is no session bus: do not let
  // the bus library try to start one.
  const auto env = QProcessEnvironment::systemEnvironment();
  const QString runtime = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
  if (env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).isEmpty() &&
      (runtime.isEmpty() || !QFileInfo::exists(runtime + QStringLiteral("/bus")))) {
    FLog(QStringLiteral("no session bus: the desktop's media controls are off"));
    return;
  }
  // The name is the thread object's address in hex, so this thread gets a connection of its own
  // and disconnectFromBus below closes only that one.
  const QString name = QStringLiteral("midavo-mpris-%1").arg(reinterpret_cast<quintptr>(this), 0, 16);
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    if (!bus.isConnected()) {
      FLog(QStringLiteral("no session bus (%1): the desktop's media controls are off")
               .arg(bus.lastError().message()));
    } else {
      // Created here on the bus thread, so its timer fires on this thread's event loop; it lives
      // until the end of this block, after unregisterObject.
      TMprisObject object(FBackend, name);
      if (!bus.registerObject(kPath, &object, QDBusConnection::ExportAdaptors) ||
          !bus.registerService(kService)) {
        FLog(QStringLiteral("cannot publish %1 on the session bus (%2): the desktop's media controls are off")
                 .arg(kService, bus.lastError().message()));
      } else {
        // Serves calls and timer ticks until quit(); the service name is released before the
        // object is unregistered and destroyed.
        exec();
        bus.unregisterService(kService);
      }
      bus.unregisterObject(kPath);
    }
  }
  // The inner scope has already ended, so the local connection handle and the object are gone
  // before the named connection is closed.
  QDBusConnection::disconnectFromBus(name);
}
