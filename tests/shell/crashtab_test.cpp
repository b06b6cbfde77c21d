// The Modules page after a crash: the "Crashes" tab comes first, names the library the report
// names, and disables and enables it with one click each.
#include <QLabel>
#include <QPushButton>

#include "ShellTest.h"

namespace {

using namespace shelltest;

class CrashTab : public THostTest {
 protected:
  // The host started in a run folder whose last run crashed in `plugin` during `phase`.
  void StartAfterCrash(const std::string& plugin, const std::string& phase) {
    FOldDir = fs::current_path();
    FRun = std::make_unique<TRunFolder>();
    FRun->AddPlugins({plugin});
    FRun->WriteSettings("[Kernel.Init]\nLastStarted=10:00:00\n");
    Library = FRun->Path() / "Modules" / (plugin + ".so");
    std::ofstream(FRun->Path() / "crash.txt")
        << "signal: 11 SIGSEGV\nduring: " << phase << "\nplug-in: " << Library.string()
        << "\ncode address: 0x1234 " << Library.string() << "+0x1234\n";
    fs::current_path(FRun->Path());
    ::setenv("MIDAVO_TEST_LOG", FRun->Log().c_str(), 1);
    FMain = std::make_unique<TMainForm>();
    FPanel = std::make_unique<TCPForm>();
    FMain->AttachControlPanel(FPanel.get());
  }
  fs::path Library;
};

TEST_F(CrashTab, NamesTheCrashedLibraryAndDisablesAndEnablesIt) {
  StartAfterCrash("mod_rec2", "start-up");
  ShowPanel();
  QWidget* modules = OpenTab("Modules");
  auto* inner = Find<QTabWidget>(modules, "PageControl1");
  ASSERT_NE(inner, nullptr);
  QWidget* tab = inner->currentWidget();
  ASSERT_EQ(tab->objectName(), "TSCrashes") << "a crash puts its tab first";
  auto* text = Find<QLabel>(tab, "LCrash");
  auto* disable = Find<QPushButton>(tab, "BDisable");
  auto* disabled = Find<QListWidget>(tab, "LBDisabled");
  auto* enable = Find<QPushButton>(tab, "BEnable");
  ASSERT_TRUE(text && disable && disabled && enable);
  const QString shown = text->text();
  EXPECT_TRUE(shown.contains("signal 11 (SIGSEGV) during start-up")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QString::fromStdString(Library.string()))) << shown.toStdString();
  // It crashed the start-up, so this start made none of its modules.
  EXPECT_TRUE(shown.contains("not made this time")) << shown.toStdString();
  EXPECT_EQ(Kernel()->ModuleCount(), 0);

  ASSERT_TRUE(disable->isEnabled());
  QTest::mouseClick(disable, Qt::LeftButton);
  EXPECT_FALSE(fs::exists(Library));
  EXPECT_TRUE(fs::exists(Library.string() + ".disabled"));
  EXPECT_EQ(Items(disabled), QStringList{"mod_rec2.so.disabled"});
  EXPECT_FALSE(disable->isEnabled()) << "nothing left to disable";

  disabled->setCurrentRow(0);
  ASSERT_TRUE(enable->isEnabled());
  QTest::mouseClick(enable, Qt::LeftButton);
  EXPECT_TRUE(fs::exists(Library));
  EXPECT_TRUE(Items(disabled).isEmpty());
  EXPECT_TRUE(disable->isEnabled());
}

}  // namespace
