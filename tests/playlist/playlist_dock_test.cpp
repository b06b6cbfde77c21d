// The player window's list (TPlaylistDock) over a playlist module of its own (no host): the view
// shows what the module holds once the module's thread has read it, and a row moved in the view
// (what a drag does) moves the entry in the module.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <functional>

#include "UPlaylistDock.h"
#include "UPlaylistModule.h"

const TMDModuleInfo kPlaylistModule{u"Playlist", u"", u"", 0, 0, 0, nullptr, nullptr, nullptr};

namespace {

bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class PlaylistDock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    for (const char* name : {"one.mp3", "two.mp3", "three.mp3"}) QFile(FDir.filePath(name)).open(QIODevice::WriteOnly);
    QFile list(FDir.filePath(QStringLiteral("list.m3u")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("#EXTM3U\n#EXTINF:1,One\none.mp3\n#EXTINF:1,Two\ntwo.mp3\n#EXTINF:1,Three\nthree.mp3\n"
               "#EXTINF:1,Gone\ngone.mp3\n");
    list.close();
    FList = TComPtr<IMDPlaylist>::Query(static_cast<IMDModule*>(new TPlaylistModule(nullptr)));
    FDock = TPlaylistDock::Create(&FWindow, FList.Get(), nullptr);
    FWindow.addDockWidget(Qt::RightDockWidgetArea, FDock);
    FView = FDock->findChild<QAbstractItemView*>(QStringLiteral("PlaylistView"));
    ASSERT_TRUE(FView);
    const std::u16string path = FDir.filePath(QStringLiteral("list.m3u")).toStdU16String();
    ASSERT_EQ(FList->LoadList(path.c_str(), MD_TRUE), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return Rows() == QStringList{"One", "Two", "Three", "Gone  \u2014 file not found"}; }))
        << Rows().join(u'|').toStdString();
  }
  void TearDown() override {
    delete FDock;  // lets go of the module before the list's last reference does
  }

  QStringList Rows() const {
    QStringList rows;
    for (int i = 0; i < FView->model()->rowCount(); ++i) rows << FView->model()->index(i, 0).data().toString();
    return rows;
  }
  QStringList Titles() const {
    QStringList titles;
    for (int i = 0; i < FList->GetCount(); ++i) {
      char16_t text[64] = {};
      int32_t length = 0;
      FList->GetItemText(i, MDPL_TITLE, text, 64, &length);
      titles << QString::fromUtf16(text, length);
    }
    return titles;
  }

  QTemporaryDir FDir;
  QMainWindow FWindow;
  TComPtr<IMDPlaylist> FList;
  TPlaylistDock* FDock = nullptr;
  QAbstractItemView* FView = nullptr;
};

TEST_F(PlaylistDock, RowMovedInTheViewMovesTheEntryAndTheViewFollowsTheModule) {
  // A drop puts the row before `to`, counted before the move (past the last row: at the end).
  const struct {
    int From, To;
    QStringList Order;
  } moves[] = {
      {0, 2, {"Two", "One", "Three", "Gone"}},
      {3, 0, {"Gone", "Two", "One", "Three"}},
      {1, 4, {"Gone", "One", "Three", "Two"}},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(testing::Message() << m.From << " before " << m.To);
    EXPECT_TRUE(FView->model()->moveRow(QModelIndex(), m.From, QModelIndex(), m.To));
    EXPECT_EQ(Titles(), m.Order);
  }
  // A drop onto itself or just below itself moves nothing.
  EXPECT_FALSE(FView->model()->moveRow(QModelIndex(), 1, QModelIndex(), 2));
  EXPECT_EQ(Titles(), moves[2].Order);

  // A change made in the module reaches the view.
  ASSERT_EQ(FList->RemoveItem(0), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return Rows() == QStringList{"One", "Three", "Two"}; })) << Rows().join(u'|').toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
