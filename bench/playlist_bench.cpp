// bench_playlist: a 10,000-entry M3U loaded and shown, against the same list shown in a plain
// QListWidget in the same run.
//
//   dock:     IMDPlaylist::LoadList on the playlist module (which reads the file on its own
//             thread), and the player window's list (TPlaylistDock) shown; done when the list
//             shows every entry and has painted.
//   baseline: the file read line by line into a QListWidget, shown and painted.
//
// Both run in the window's event loop, timed from the first turn to the painted list, beside a
// 1 ms precise timer whose worst lateness is the longest the window stalled (worst_stall_ms, the
// worst of all iterations).
//
// Both read the same file from a warm cache; the entries exist (each is a file), so the module's
// check for missing files is part of what is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <QAbstractItemView>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTextStream>

#include "UPlaylistDock.h"
#include "UPlaylistModule.h"

const TMDModuleInfo kPlaylistModule{u"Playlist", u"", u"", 0, 0, 0, nullptr, nullptr, nullptr};

namespace {

constexpr int kEntries = 10000;

struct TFixture {
  QTemporaryDir Dir;
  QString List;
  TFixture() {
    QDir(Dir.path()).mkpath(QStringLiteral("music"));
    List = Dir.filePath(QStringLiteral("big.m3u"));
    QFile out(List);
    out.open(QIODevice::WriteOnly);
    QTextStream text(&out);
    text << "#EXTM3U\n";
    for (int i = 0; i < kEntries; ++i) {
      const QString rel = QStringLiteral("music/%1 - Track.mp3").arg(i, 5, 10, QLatin1Char('0'));
      QFile(Dir.filePath(rel)).open(QIODevice::WriteOnly);
      text << "#EXTINF:" << (180 + i % 60) << ",Artist " << i % 97 << " - Song " << i << "\n" << rel << "\n";
    }
  }
};

TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

// Runs the window's event loop from `start` until `done()` holds, with a 1 ms precise timer on
// the loop: the longest gap between two of its turns, less the 1 ms asked for, is the worst
// stall of the window's thread meanwhile (nothing is painted, no input answered, for that long).
// Returns false when `done()` did not hold within 30 s.
bool RunLoop(const std::function<void()>& start, const std::function<bool()>& done, double* worstStallMs) {
  using Clock = std::chrono::steady_clock;
  QEventLoop loop;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  Clock::time_point last = Clock::now();
  Clock::duration worst{};
  bool finished = false;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    worst = std::max(worst, now - last);
    last = now;
    if (!finished && done()) {
      finished = true;
      loop.quit();
    }
  });
  QTimer::singleShot(0, &loop, start);
  QTimer::singleShot(30000, &loop, [&] { loop.quit(); });
  tick.start();
  loop.exec();
  tick.stop();
  worst = std::max(worst, Clock::now() - last);
  *worstStallMs = std::max(*worstStallMs, std::chrono::duration<double, std::milli>(worst).count() - 1.0);
  return finished;
}

void Show(QWidget& window) {
  window.resize(800, 600);
  window.show();
}

// The view is usable once it has every row and has painted them.
bool Painted(QAbstractItemView* view) {
  if (!view || view->model()->rowCount() != kEntries) return false;
  view->viewport()->repaint();
  return true;
}

void BM_Dock(benchmark::State& state) {
  const std::u16string path = Fixture().List.toStdU16String();
  double worst = 0;
  for (auto _ : state) {
    QMainWindow window;
    // The module without a kernel: no session file, nothing to play through.
    auto list = TComPtr<IMDPlaylist>::Query(static_cast<IMDModule*>(new TPlaylistModule(nullptr)));
    TPlaylistDock* dock = nullptr;
    QAbstractItemView* view = nullptr;
    const bool ok = RunLoop(
        [&] {
          list->LoadList(path.c_str(), MD_TRUE);
          dock = TPlaylistDock::Create(&window, list.Get(), nullptr);
          window.addDockWidget(Qt::RightDockWidgetArea, dock);
          view = dock->findChild<QAbstractItemView*>(QStringLiteral("PlaylistView"));
          Show(window);
        },
        [&] { return Painted(view); }, &worst);
    if (!ok || list->GetCount() != kEntries) state.SkipWithError("not every entry arrived");
    delete dock;  // lets go of the module before the list's last reference does
  }
  state.counters["worst_stall_ms"] = worst;
}

void BM_PlainListWidget(benchmark::State& state) {
  double worst = 0;
  for (auto _ : state) {
    QMainWindow window;
    auto* view = new QListWidget(&window);
    window.setCentralWidget(view);
    const bool ok = RunLoop(
        [&] {
          QFile in(Fixture().List);
          in.open(QIODevice::ReadOnly);
          QTextStream text(&in);
          QStringList items;
          while (!text.atEnd()) {
            const QString line = text.readLine();
            if (!line.isEmpty() && !line.startsWith(u'#')) items << line;
          }
          view->addItems(items);
          Show(window);
        },
        [&] { return Painted(view); }, &worst);
    if (!ok) state.SkipWithError("not every entry arrived");
  }
  state.counters["worst_stall_ms"] = worst;
}

BENCHMARK(BM_PlainListWidget)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Dock)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Fixture();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
