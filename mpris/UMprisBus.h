// UMprisBus.h - the player on the session bus: org.mpris.MediaPlayer2 and
// org.mpris.MediaPlayer2.Player at /org/mpris/MediaPlayer2, as org.mpris.MediaPlayer2.midavo.
//
// The bus side knows nothing of the kit: it asks a TMprisBackend (the module) for what is
// playing and hands it what the desktop asks for.
//
// Threads
//   - Everything here lives on the bus thread (TMprisThread), a Qt thread with an event loop of
//     its own: the connection, the published object and its adaptors are made, called and
//     destroyed there. QtDBus delivers method calls and property reads on it.
//   - The backend is called on the bus thread only; it must answer without waiting for the
//     dispatch or the main thread.
//   - Nothing pushes changes in: a timer on the bus thread compares what the backend reports
//     with what was last published and sends PropertiesChanged and Seeked for the differences.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <functional>

// What the desktop sees of the player at one moment.
struct TMprisState {
  QString Status = QStringLiteral("Stopped");  // "Playing", "Paused", "Stopped"
  QVariantMap Metadata;
  double Volume = 1.0;
  double Rate = 1.0;
  bool CanGoNext = false;
  bool CanGoPrevious = false;
  bool HasMedia = false;
  bool CanSeek = false;
  QString TrackId;  // object path of the open media's track, "" when nothing is open
};

class TMprisBackend {
 public:
  virtual ~TMprisBackend() = default;
  virtual TMprisState State() = 0;
  virtual qlonglong PositionUs() = 0;
  // Reports an input of the "Media Keys" source ("Play", "Next", ...), so the user's bindings
  // decide what happens.
  virtual void Report(const char16_t* input) = 0;
  virtual void SetPositionUs(qlonglong position) = 0;
  virtual void OpenUri(const QString& uri) = 0;
  virtual void SetVolume(double volume) = 0;
  virtual void SetRate(double rate) = 0;
  virtual void Quit() = 0;
};

class TMprisObject;

class TMprisRootAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ CanQuit)
  Q_PROPERTY(bool CanRaise READ CanRaise)
  Q_PROPERTY(bool HasTrackList READ HasTrackList)
  Q_PROPERTY(QString Identity READ Identity)
  Q_PROPERTY(QString DesktopEntry READ DesktopEntry)
  Q_PROPERTY(QStringList SupportedUriSchemes READ SupportedUriSchemes)
  Q_PROPERTY(QStringList SupportedMimeTypes READ SupportedMimeTypes)

 public:
  explicit TMprisRootAdaptor(TMprisObject* owner);
  bool CanQuit() const { return true; }
  bool CanRaise() const { return true; }
  bool HasTrackList() const { return false; }
  QString Identity() const { return QStringLiteral("Midavo"); }
  QString DesktopEntry() const { return QStringLiteral("midavo"); }
  QStringList SupportedUriSchemes() const;
  QStringList SupportedMimeTypes() const;

 public Q_SLOTS:
  void Raise();
  void Quit();

 private:
  TMprisObject* FOwner;
};

class TMprisPlayerAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ PlaybackStatus)
  Q_PROPERTY(double Rate READ Rate WRITE SetRate)
  Q_PROPERTY(QVariantMap Metadata READ Metadata)
  Q_PROPERTY(double Volume READ Volume WRITE SetVolume)
  Q_PROPERTY(qlonglong Position READ Position)
  Q_PROPERTY(double MinimumRate READ MinimumRate)
  Q_PROPERTY(double MaximumRate READ MaximumRate)
  Q_PROPERTY(bool CanGoNext READ CanGoNext)
  Q_PROPERTY(bool CanGoPrevious READ CanGoPrevious)
  Q_PROPERTY(bool CanPlay READ CanPlay)
  Q_PROPERTY(bool CanPause READ CanPause)
  Q_PROPERTY(bool CanSeek READ CanSeek)
  Q_PROPERTY(bool CanControl READ CanControl)

 public:
  explicit TMprisPlayerAdaptor(TMprisObject* owner);
  QString PlaybackStatus() const;
  double Rate() const;
  void SetRate(double rate);
  QVariantMap Metadata() const;
  double Volume() const;
  void SetVolume(double volume);
  qlonglong Position() const;
  double MinimumRate() const { return 0.25; }
  double MaximumRate() const { return 4.0; }
  bool CanGoNext() const;
  bool CanGoPrevious() const;
  bool CanPlay() const;
  bool CanPause() const;
  bool CanSeek() const;
  bool CanControl() const { return true; }

 public Q_SLOTS:
  void Next();
  void Previous();
  void Pause();
  void PlayPause();
  void Stop();
  void Play();
  void Seek(qlonglong offset);
  void SetPosition(const QDBusObjectPath& track, qlonglong position);
  void OpenUri(const QString& uri);

 Q_SIGNALS:
  void Seeked(qlonglong position);

 private:
  TMprisObject* FOwner;
};

// The published object: owns the adaptors and the timer that sends the changes.
class TMprisObject final : public QObject {
  Q_OBJECT

 public:
  TMprisObject(TMprisBackend& backend, QString connection);
  TMprisBackend& Backend() { return FBackend; }
  // The state as published last (fresh when nothing was published yet).
  const TMprisState& Current();
  // Compares the backend's state with the one published and signals the differences.
  void Refresh();
  void NoteSeek(qlonglong position);

 private:
  TMprisBackend& FBackend;
  QString FConnection;
  TMprisPlayerAdaptor* FPlayer;
  QTimer FTimer;
  QElapsedTimer FClock;
  TMprisState FLast;
  bool FHaveLast = false;
  qlonglong FLastPosition = 0;
  qint64 FLastPositionAt = 0;  // ms of a monotonic clock
};

// The bus thread: connects to the session bus, publishes the object and serves it until
// quit() (Stop). When there is no session bus it says so once through `log` and ends.
class TMprisThread final : public QThread {
 public:
  TMprisThread(TMprisBackend& backend, std::function<void(const QString&)> log);

 protected:
  void run() override;

 private:
  TMprisBackend& FBackend;
  std::function<void(const QString&)> FLog;
};
