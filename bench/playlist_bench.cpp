// bench_playlist: a 10,000-entry M3U loaded and shown, against the same list shown in a plain
// QListWidget in the same run.
//
//   dock:     IMDPlaylist::LoadList on the playlist module, then the player window's list
//             (TPlaylistDock) fills itself from the module and is shown and painted.
//   baseline: the file read line by line into a QListWidget, shown and painted.
//
// Both read the same file from a warm cache; the entries exist (each is a file), so the module's
// check for missing files is part of what is measured.
#include <benchmark/benchmark.h>

#include <QApplication>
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

void Show(QWidget& window) {
  window.resize(800, 600);
  window.show();
  QApplication::processEvents();
  window.repaint();
}

void BM_Dock(benchmark::State& state) {
  const std::u16string path = Fixture().List.toStdU16String();
  for (auto _ : state) {
    QMainWindow window;
    // The module without a kernel: no session file, nothing to play through.
    auto list = TComPtr<IMDPlaylist>::Query(static_cast<IMDModule*>(new TPlaylistModule(nullptr)));
    list->LoadList(path.c_str(), MD_TRUE);
    TPlaylistDock* dock = TPlaylistDock::Create(&window, list.Get(), nullptr);
    window.addDockWidget(Qt::RightDockWidgetArea, dock);
    Show(window);
    if (list->GetCount() != kEntries) state.SkipWithError("not every entry arrived");
    delete dock;  // lets go of the module before the list's last reference does
  }
}

void BM_PlainListWidget(benchmark::State& state) {
  for (auto _ : state) {
    QMainWindow window;
    auto* view = new QListWidget(&window);
    QFile in(Fixture().List);
    in.open(QIODevice::ReadOnly);
    QTextStream text(&in);
    QStringList items;
    while (!text.atEnd()) {
      const QString line = text.readLine();
      if (!line.isEmpty() && !line.startsWith(u'#')) items << line;
    }
    view->addItems(items);
    window.setCentralWidget(view);
    Show(window);
    if (view->count() != kEntries) state.SkipWithError("not every entry arrived");
  }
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
