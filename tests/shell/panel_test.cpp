// The control panel window with the host's pages and a library's Qt pages, driven the way a user
// and the plug-ins drive it: actions posted to the kernel, buttons clicked.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "ShellTest.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define MIDAVO_LSAN_DISABLE() __lsan_disable()
#define MIDAVO_LSAN_ENABLE() __lsan_enable()
#else
#define MIDAVO_LSAN_DISABLE()
#define MIDAVO_LSAN_ENABLE()
#endif

namespace {

using namespace shelltest;

// Counts the times a widget is shown.
class TShowCounter : public QObject {
 public:
  explicit TShowCounter(QWidget* watched) { watched->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) ++Shows;
    return false;
  }
  int Shows = 0;
};

const std::vector<std::string> kLibraryPages{"qtpages"};

TEST_F(THostTest, ShowThenHideAtOnceLeavesThePanelHidden) {
  StartHost(kLibraryPages);
  TShowCounter shows(Panel());
  int fired = 0;
  QObject::connect(FMain->CPTimer, &QTimer::timeout, [&] { ++fired; });

  Perform(MDA_SHOW_CONTROL_PANEL);
  Perform(MDA_HIDE_CONTROL_PANEL);
  // Both requests have reached the main form once the pages saw the hide action (the panel
  // relays an action to its pages after handing it to the main form); the main loop has not
  // run in between.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (LogText().find("P0 action 0xFE03") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(LogText().find("P0 action 0xFE03"), std::string::npos);
  EXPECT_EQ(FMain->CPTag(), MDA_HIDE_CONTROL_PANEL);

  ASSERT_TRUE(WaitFor([&] { return fired > 0; }));
  QTest::qWait(20);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(Panel()->isVisible());
  EXPECT_EQ(shows.Shows, 0);
  EXPECT_EQ(LogText().find(" shown"), std::string::npos);
}

// The program makes the panel's window only when it is first shown; made then, it has every
// page and its buttons post to the kernel.
TEST_F(THostTest, PanelWindowMadeOnDemandIsMadeAtTheFirstShowing) {
  StartHost(kLibraryPages);
  TCPFormOnDemand lazy;
  FMain->AttachControlPanel(&lazy);
  Perform(MDA_HIDE_CONTROL_PANEL);
  QTest::qWait(50);
  EXPECT_EQ(lazy.Form(), nullptr) << "hiding a panel never shown makes no window";
  EXPECT_FALSE(lazy.IsWindowVisible());

  Perform(MDA_SHOW_CONTROL_PANEL);
  ASSERT_TRUE(WaitFor([&] { return lazy.Form() && lazy.Form()->isVisible(); }));
  TMDPageControl* tabs = lazy.Form()->PageControl();
  ASSERT_EQ(tabs->count(), 5);
  QTest::mouseClick(Find<QPushButton>(lazy.Form(), "BOk"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !lazy.Form()->isVisible() && lazy.Form()->TabEntryCount() == 0; }));
  ASSERT_TRUE(WaitForLog("P1 form freed"));
  FMain->AttachControlPanel(Panel());  // `lazy` goes first
}

TEST_F(THostTest, OkAppliesEveryPageThenHides) {
  StartHost(kLibraryPages);
  ShowPanel();
  ASSERT_EQ(TabTitles(),
            (QStringList{"General", "Modules", "Controls", "Sample Page", "SamplePage"}));

  QTest::mouseClick(Find<QPushButton>(Panel(), "BOk"), Qt::LeftButton);
  ASSERT_TRUE(WaitHiddenAndCleared());
  ASSERT_TRUE(WaitForLog("P1 form freed"));

  const auto lines = Lines(LogText());
  for (const char* page : {"P0", "P1"}) {
    SCOPED_TRACE(page);
    const int apply = LineOf(lines, std::string(page) + " apply form=1");
    const int hide = LineOf(lines, std::string(page) + " action 0xFE03");
    const int freed = LineOf(lines, std::string(page) + " form freed");
    ASSERT_GE(apply, 0);  // applied while its form still existed
    EXPECT_LT(apply, hide);
    EXPECT_LT(hide, freed);
  }
  // The Modules page applied too: it stores every library page's flag.
  EXPECT_NE(SettingsText().find("[ControlPanel.PropertyPages]"), std::string::npos);
  EXPECT_NE(SettingsText().find("SamplePage="), std::string::npos);
}

TEST_F(THostTest, CancelEscapeAndFrameCloseApplyNothing) {
  struct TCase {
    const char* How;
    std::function<void(TCPForm*)> Close;
  };
  const TCase cases[] = {
      {"Cancel", [](TCPForm* p) { QTest::mouseClick(p->findChild<QPushButton*>("BCancel"), Qt::LeftButton); }},
      {"frame", [](TCPForm* p) { p->close(); }},
      {"Escape", [](TCPForm* p) { QTest::keyClick(p, Qt::Key_Escape); }},
  };
  StartHost(kLibraryPages);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.How);
    ShowPanel();
    // A change the Modules page would store if it applied.
    QWidget* modules = OpenPropertyPagesTab();
    auto* list = Find<QListWidget>(modules, "LBProperties");
    ASSERT_NE(list, nullptr);
    list->setCurrentRow(0);
    ClickCheckBox(Find<QCheckBox>(modules, "CBVisible"));
    ASSERT_FALSE(Find<QCheckBox>(modules, "CBVisible")->isChecked());

    c.Close(Panel());
    ASSERT_TRUE(WaitHiddenAndCleared());
    EXPECT_EQ(LogText().find("apply"), std::string::npos);
    EXPECT_EQ(SettingsText().find("ControlPanel.PropertyPages"), std::string::npos);
  }
}

TEST_F(THostTest, GeneralComesFirstAndLibraryPagesObeyTheirSharedKey) {
  // "Sample Page" and "SamplePage" share the key SamplePage; General is shown whatever it says.
  StartHost(kLibraryPages, "[ControlPanel.PropertyPages]\nSamplePage=0\nGeneral=0\n");
  ShowPanel();
  EXPECT_EQ(TabTitles(), (QStringList{"General", "Modules", "Controls"}));
  EXPECT_EQ(Panel()->PageControl()->currentIndex(), 0);

  QWidget* modules = OpenPropertyPagesTab();
  auto* list = Find<QListWidget>(modules, "LBProperties");
  auto* visible = Find<QCheckBox>(modules, "CBVisible");
  ASSERT_TRUE(list && visible);
  EXPECT_EQ(Items(list), (QStringList{"Sample Page", "SamplePage", "Broken Page"}));
  list->setCurrentRow(0);
  EXPECT_FALSE(visible->isChecked());
  ClickCheckBox(visible);
  EXPECT_TRUE(visible->isChecked());
  list->setCurrentRow(1);
  EXPECT_TRUE(visible->isChecked()) << "the twin shares the key, so it changed along";
  list->setCurrentRow(2);
  EXPECT_TRUE(visible->isChecked());

  QTest::mouseClick(Find<QPushButton>(Panel(), "BApply"), Qt::LeftButton);
  ASSERT_TRUE(WaitForLog("P0 apply"));
  ASSERT_TRUE(WaitFor([&] { return SettingsText().find("SamplePage=1") != std::string::npos; }));
  EXPECT_EQ(TabTitles(), (QStringList{"General", "Modules", "Controls"}))
      << "not before the panel reopens";

  QTest::mouseClick(Find<QPushButton>(Panel(), "BCancel"), Qt::LeftButton);
  ASSERT_TRUE(WaitHiddenAndCleared());
  ShowPanel();
  EXPECT_EQ(TabTitles(),
            (QStringList{"General", "Modules", "Controls", "Sample Page", "SamplePage"}));
  EXPECT_EQ(Panel()->PageControl()->currentIndex(), 0);
}

TEST_F(THostTest, PageThatCannotMakeItsFormGetsNoTab) {
  StartHost(kLibraryPages);
  ShowPanel();
  EXPECT_TRUE(LogText().find("P2 ShowPage failed") != std::string::npos);
  EXPECT_FALSE(TabTitles().contains("Broken Page"));
  EXPECT_EQ(TabTitles().size(), 5);
  EXPECT_EQ(Panel()->TabEntryCount(), 6);  // the failed page keeps its entry until the tabs go
  EXPECT_TRUE(Panel()->isVisible());
}

TEST_F(THostTest, ModulesPageListsWhatTheLibrariesDescribe) {
  StartHost({"qtpages", "idlebot"});
  ShowPanel();
  QWidget* modules = OpenTab("Modules");
  EXPECT_EQ(Items(Find<QListWidget>(modules, "LBModuleList")), QStringList{"Shell Bot"});
  auto* list = Find<QListWidget>(modules, "LBProperties");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(Find<QLabel>(modules, "LDescription")->text(), "A page of a library");
  EXPECT_EQ(Find<QLabel>(modules, "LVersion")->text(), "10.11.12.13");
  auto* url = Find<QLabel>(modules, "LUrl");  // shortened to fit, whole in its tool tip
  EXPECT_EQ(url->toolTip().isEmpty() ? url->text() : url->toolTip(),
            "https://midavo.example.org/sample");
  EXPECT_TRUE(Find<QCheckBox>(modules, "CBVisible")->isChecked());
  list->setCurrentRow(1);
  EXPECT_EQ(Find<QLabel>(modules, "LVersion")->text(), "2.0.0.1");
  EXPECT_EQ(Find<QComboBox>(modules, "CBCategory")->currentText(), "Media");
}

TEST_F(THostTest, WithoutLibrariesTheHostRunsWithItsOwnPages) {
  StartHost({});
  EXPECT_EQ(Kernel()->State(), KS_RUNNING);
  ShowPanel();
  EXPECT_EQ(TabTitles(), (QStringList{"General", "Modules", "Controls"}));
  QWidget* modules = OpenTab("Modules");
  EXPECT_TRUE(Items(Find<QListWidget>(modules, "LBProperties")).isEmpty());
  EXPECT_TRUE(Items(Find<QListWidget>(modules, "LBModuleList")).isEmpty());
  EXPECT_EQ(Find<QLabel>(modules, "LDescription")->text(), "Page Not Loaded");
  EXPECT_EQ(Find<QLabel>(modules, "LVersion")->text(), "Version : 0.0.0.0");
  QWidget* general = OpenTab("General");
  EXPECT_EQ(Find<QLabel>(general, "Label1")->text(), "Not Implemented Yet");
}

TEST_F(THostTest, ExceptionInAPageFormShowsTheExceptionWindow) {
  StartHost(kLibraryPages);
  ShowPanel();
  QWidget* sample = OpenTab("Sample Page");
  auto* raise = Find<QPushButton>(sample, "BRaise");
  ASSERT_NE(raise, nullptr);

  // The window is modal: look at it and close it from the event loop it runs.
  QString shown;
  QString title;
  QTimer closer;
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal->objectName() != "TExceptionForm") return;
    title = modal->windowTitle();
    shown = modal->findChild<QPlainTextEdit*>("MMessage")->toPlainText();
    QTest::mouseClick(modal->findChild<QPushButton*>("BClose"), Qt::LeftButton);
    closer.stop();
  });
  closer.start();
  // Qt's own frames run no cleanup while an exception passes through them: the mouse event's
  // data stays behind. That is Qt's, not the host's, so it is not counted as our leak.
  MIDAVO_LSAN_DISABLE();
  QTest::mouseClick(raise, Qt::LeftButton);  // returns once the window was closed
  MIDAVO_LSAN_ENABLE();
  closer.stop();
  EXPECT_EQ(title, "Exception");
  EXPECT_EQ(shown, "Sample page failure");

  // Back to normal: the panel is up and its buttons work.
  EXPECT_TRUE(Panel()->isVisible());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  QTest::mouseClick(Find<QPushButton>(Panel(), "BCancel"), Qt::LeftButton);
  EXPECT_TRUE(WaitHiddenAndCleared());
}

}  // namespace
