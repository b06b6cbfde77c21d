// The module set editor of the Modules page, driven as a user drives it, with the host started
// in this process: the sets it stores, what the page shows after the panel opens again, and
// what the next start runs.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include "ShellTest.h"

namespace {

using namespace shelltest;

class ModuleSetEditor : public THostTest {
 protected:
  void Click(const char* name) {
    QAbstractButton* button = Find<QAbstractButton>(FModules, name);
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
  }
  QListWidget* List(const char* name) { return Find<QListWidget>(FModules, name); }
  QString Label() { return Find<QLabel>(FModules, "Label1")->text(); }
  void Select(const char* list, const QString& text) {
    QListWidget* widget = List(list);
    const auto found = widget->findItems(text, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << text.toStdString();
    widget->setCurrentItem(found[0]);
  }
  void OpenModules() {
    ShowPanel();
    FModules = OpenTab("Modules");
    ASSERT_NE(FModules, nullptr);
  }
  void ReopenPanel() {
    Perform(MDA_HIDE_CONTROL_PANEL);
    ASSERT_TRUE(WaitHiddenAndCleared());
    OpenModules();
  }
  // Stops the host and starts it again in the same folder, as "Restart now" does.
  void RestartHost() {
    FMain->FormClose();
    FPanel.reset();
    FMain.reset();
    FMain = std::make_unique<TMainForm>();
    FPanel = std::make_unique<TCPForm>();
    FMain->AttachControlPanel(FPanel.get());
  }

  QWidget* FModules = nullptr;
};

TEST_F(ModuleSetEditor, CreateReorderSaveActivateReopenAndRunAtTheNextStart) {
  // A first start: the Default set holds every module in load order.
  StartHost({"idlebot", "mod_rec2", "qtpages"});
  OpenModules();
  EXPECT_EQ(Items(List("ListBox1")), QStringList{"Default (active)"});
  EXPECT_EQ(Items(List("LBCurrentMode")),
            (QStringList{"Shell Bot", "Recorder M0", "Recorder M1"}));
  EXPECT_EQ(Items(List("LBModuleList")),
            (QStringList{"Shell Bot", "Recorder M0", "Recorder M1"}));
  EXPECT_TRUE(Label().contains("Active set: Default")) << Label().toStdString();
  EXPECT_TRUE(Label().contains("next start")) << Label().toStdString();

  // A new set: two modules added, the second moved up, saved and made active.
  Click("SpeedButton1");
  EXPECT_TRUE(Items(List("LBCurrentMode")).isEmpty());
  QTest::keyClicks(Find<QLineEdit>(FModules, "EName"), "Mine");
  for (const char* module : {"Recorder M1", "Shell Bot"}) {
    Select("LBModuleList", module);
    Click("BAdd");
  }
  Click("BMoveUp");
  EXPECT_EQ(Items(List("LBCurrentMode")), (QStringList{"Shell Bot", "Recorder M1"}));
  Click("SpeedButton2");
  EXPECT_EQ(Items(List("ListBox1")), (QStringList{"Default (active)", "Mine"}));
  Click("BActivate");
  EXPECT_EQ(Items(List("ListBox1")), (QStringList{"Default", "Mine (active)"}));
  EXPECT_TRUE(Label().contains("Active set: Mine, now Default runs")) << Label().toStdString();
  const std::string settings = SettingsText();
  for (const char* line : {"Count=2", "Set2=Mine", "Modules2=Shell Bot|Recorder M1", "Active=Mine"})
    EXPECT_NE(settings.find(line), std::string::npos) << line << "\n" << settings;

  // Only the set's pages, applied; the panel shows the stored sets when it opens again.
  Find<QRadioButton>(FModules, "RadioButton2")->setChecked(true);
  QTest::mouseClick(Find<QPushButton>(Panel(), "BApply"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return SettingsText().find("ModuleSetPagesOnly=1") != std::string::npos; }));
  ReopenPanel();
  EXPECT_EQ(List("ListBox1")->currentItem()->text(), "Mine (active)");
  EXPECT_EQ(Find<QLineEdit>(FModules, "EName")->text(), "Mine");
  EXPECT_EQ(Items(List("LBCurrentMode")), (QStringList{"Shell Bot", "Recorder M1"}));
  EXPECT_TRUE(Find<QRadioButton>(FModules, "RadioButton2")->isChecked());
  // qtpages has pages but no module, so no set holds it.
  EXPECT_FALSE(TabTitles().contains("Sample Page"));
  EXPECT_TRUE(TabTitles().contains("Controls"));

  // The next start runs the set in its order; the page says what does not run.
  RestartHost();
  OpenModules();
  EXPECT_EQ(Items(List("LBModuleList")),
            (QStringList{"Shell Bot", "Recorder M0 (not running)", "Recorder M1"}));
  EXPECT_TRUE(Label().contains("Active set: Mine")) << Label().toStdString();
  EXPECT_FALSE(Label().contains("now")) << Label().toStdString();

  // Deleting the active set: the first two modules run from the next start.
  Select("ListBox1", "Mine (active)");
  Click("SpeedButton3");
  EXPECT_EQ(Items(List("ListBox1")), QStringList{"Default"});
  EXPECT_TRUE(Label().contains("none (the first two modules run)")) << Label().toStdString();
  EXPECT_NE(SettingsText().find("Active=\n"), std::string::npos) << SettingsText();
}

// Saving refuses what it cannot keep apart, and says so.
TEST_F(ModuleSetEditor, SaveWantsANameOfItsOwn) {
  StartHost({"mod_rec2"});
  OpenModules();
  auto* name = Find<QLineEdit>(FModules, "EName");
  struct Case {
    const char* name;
    const char* says;
  };
  const Case cases[] = {{"   ", "Give the set a name first."}, {"Default", "A set of that name exists."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Click("SpeedButton1");
    QTest::keyClicks(name, c.name);
    Click("SpeedButton2");
    EXPECT_TRUE(Label().contains(c.says)) << Label().toStdString();
    EXPECT_EQ(Items(List("ListBox1")), QStringList{"Default (active)"});
  }
}

}  // namespace
