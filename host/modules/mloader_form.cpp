/*
 * Implements the Modules page form. SetLoader fills the property-page list, the module list and
 * the stored set list from the loader and the page's settings, then hands the loader to the
 * Crashes tab. The page visibility flags live in FVisible and FSetPagesOnly under FFlagsMutex. The
 * checkbox and radio button change them, and only ApplyChanges writes them to the settings. The
 * set editor keeps FSets as last read. Each save, delete or activation edits FSets, writes the
 * whole list through StoreSets, then rereads it with FillSetList. List items keep the bare name
 * under kNameRole, because their visible text may carry a note.
 */
#include "modules/mloader_form.h"

#include <QLabel>
#include <QShowEvent>
#include <QStyle>

#include "controlpanel/UMDControlPanel.h"
#include "core/UMainForm.h"
#include "modules/UMDModuleLoader.h"
#include "modules/mloader_crashtab.h"
#include "ui_mloader_form.h"

namespace {
// Per-page visibility flags live in this section, one boolean per PageKey.
constexpr char16_t kPagesSection[] = u"ControlPanel.PropertyPages";

// A null pointer gives an empty QString.
QString Text(const char16_t* text) {
  return text ? QString::fromUtf16(text) : QString();
}
QString Text(const std::u16string& text) { return QString::fromStdU16String(text); }

// The name a list item stands for (its text may carry a note).
constexpr int kNameRole = Qt::UserRole;
// A null item gives an empty name.
std::u16string NameOf(const QListWidgetItem* item) {
  return item ? item->data(kNameRole).toString().toStdU16String() : std::u16string();
}

// The information labels have a fixed width: a longer text is shortened with an ellipsis and
// shown whole in the label's tool tip.
void SetFitted(QLabel* label, const QString& text, Qt::TextElideMode mode) {
  // The text is cut to the label's current width. The tool tip is set only when something was cut
  // and cleared otherwise.
  const QString fitted = label->fontMetrics().elidedText(text, mode, label->width());
  label->setText(fitted);
  label->setToolTip(fitted == text ? QString() : text);
}
}  // namespace

QString FormatVersion(uint32_t version) {
  return QStringLiteral("%1.%2.%3.%4")
      .arg(version >> 24 & 0xFF)
      .arg(version >> 16 & 0xFF)
      .arg(version >> 8 & 0xFF)
      .arg(version & 0xFF);
}

TMLoaderPage::TMLoaderPage(TMDBasePropertyPage* page)
    : TMDPropertyForm(page), ui(new Ui::TMLoaderPage) {
  ui->setupUi(this);
  // The Crashes tab is added as an extra tab after the designer's tabs.
  FCrashTab = new TMLoaderCrashTab(ui->PageControl1);
  ui->PageControl1->addTab(FCrashTab, QStringLiteral("Crashes"));
  ui->SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_FileIcon));
  ui->SpeedButton2->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  ui->SpeedButton3->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
  connect(ui->CBCategory, &QComboBox::currentIndexChanged, this, &TMLoaderPage::CBCategoryChange);
  connect(ui->LBProperties, &QListWidget::currentRowChanged, this,
          [this](int) { LBPropertiesClick(); });
  connect(ui->CBVisible, &QCheckBox::clicked, this, &TMLoaderPage::CBVisibleClick);
  connect(ui->RadioButton2, &QRadioButton::toggled, this, [this](bool on) {
    // This lock is needed because ApplyChanges reads FSetPagesOnly from the dispatch thread.
    std::lock_guard<std::mutex> guard(FFlagsMutex);
    FSetPagesOnly = on ? MD_TRUE : MD_FALSE;
  });

  ui->EName->setPlaceholderText(QStringLiteral("Name of the set"));
  connect(ui->SpeedButton1, &QToolButton::clicked, this, &TMLoaderPage::NewSet);
  connect(ui->SpeedButton2, &QToolButton::clicked, this, &TMLoaderPage::SaveSet);
  connect(ui->SpeedButton3, &QToolButton::clicked, this, &TMLoaderPage::DeleteSet);
  connect(ui->BActivate, &QPushButton::clicked, this, &TMLoaderPage::UseAsActive);
  connect(ui->BAdd, &QPushButton::clicked, this, &TMLoaderPage::AddModule);
  connect(ui->LBModuleList, &QListWidget::itemDoubleClicked, this, [this] { AddModule(); });
  connect(ui->BRemove, &QToolButton::clicked, this, &TMLoaderPage::RemoveModule);
  connect(ui->BMoveUp, &QToolButton::clicked, this, [this] { MoveModule(-1); });
  connect(ui->BMoveDown, &QToolButton::clicked, this, [this] { MoveModule(1); });
  connect(ui->BRestart, &QPushButton::clicked, this, &TMLoaderPage::RestartNow);
  connect(ui->ListBox1, &QListWidget::currentRowChanged, this, [this](int) { ListBox1Click(); });
  // Only the Midavo program can start itself again.
  ui->BRestart->setEnabled(qobject_cast<TMDApplication*>(QCoreApplication::instance()) != nullptr);
  // No loader or sets exist yet, so this shows "none" until FillSetList runs.
  ShowActive();
}

TMLoaderPage::~TMLoaderPage() { delete ui; }

void TMLoaderPage::SetLoader(TMDModuleLoader* loader) {
  FLoader = loader;
  FillPageList();
  FillModuleList();
  FillSetList();
  FCrashTab->SetLoader(loader);
  // The Crashes tab is brought forward only when the last run crashed. Otherwise the current tab
  // stays.
  if (FCrashTab->HasCrash()) ui->PageControl1->setCurrentWidget(FCrashTab);
}

std::u16string TMLoaderPage::PageKey(int32_t index) const {
  TMDPageInfo info{};
  FLoader->GetPageInfoAt(index, &info);
  // A page without a name falls back to an empty string before StripSpaces.
  std::u16string key = info.Name ? info.Name : u"";
  StripSpaces(key);
  return key;
}

void TMLoaderPage::FillPageList() {
  ui->LBProperties->clear();
  if (!FLoader) return;
  const int32_t count = FLoader->PagePoolCount();
  IMDSettings* settings = Page() ? Page()->Settings() : nullptr;
  // Every page starts visible. Without settings the flags stay true, and a missing key also reads
  // as true.
  std::vector<BOOL32> flags(static_cast<size_t>(count), MD_TRUE);
  for (int32_t i = 0; i < count; ++i) {
    TMDPageInfo info{};
    FLoader->GetPageInfoAt(i, &info);
    if (settings) {
      BOOL32 visible = MD_TRUE;
      settings->ReadBool(kPagesSection, PageKey(i).c_str(), MD_TRUE, &visible);
      flags[i] = visible;
    }
    ui->LBProperties->addItem(Text(info.Name));
  }
  BOOL32 setPagesOnly = MD_FALSE;
  if (settings)
    settings->ReadBool(TMDControlPanel::kModuleSetPagesSection, TMDControlPanel::kModuleSetPagesKey,
                       MD_FALSE, &setPagesOnly);
  (setPagesOnly ? ui->RadioButton2 : ui->RadioButton1)->setChecked(true);
  {
    std::lock_guard<std::mutex> guard(FFlagsMutex);
    FVisible = std::move(flags);
    FSetPagesOnly = setPagesOnly ? MD_TRUE : MD_FALSE;
  }
  if (count > 0) ui->LBProperties->setCurrentRow(0);
  // This also runs for an empty pool, where row -1 makes it return without changing the details.
  LBPropertiesClick();
}

void TMLoaderPage::FillModuleList() {
  ui->LBModuleList->clear();
  if (!FLoader) return;
  // Before any set ran (no activation yet) nothing is marked.
  const bool marked = FLoader->RunningModuleSet() >= 0;
  for (int32_t i = 0; i < FLoader->ModulePoolCount(); ++i) {
    TMDModuleInfo info{};
    FLoader->GetModuleInfoAt(i, &info);
    auto* item = new QListWidgetItem(Text(info.Name));
    item->setData(kNameRole, Text(info.Name));
    if (marked && !FLoader->IsModuleRunning(i)) {
      item->setText(item->text() + QStringLiteral(" (not running)"));
      item->setForeground(palette().brush(QPalette::Disabled, QPalette::Text));
    }
    ui->LBModuleList->addItem(item);
  }
  if (ui->LBModuleList->count() > 0) ui->LBModuleList->setCurrentRow(0);
}

void TMLoaderPage::LBPropertiesClick() {
  const int i = ui->LBProperties->currentRow();
  if (!FLoader || i < 0 || i >= FLoader->PagePoolCount()) return;
  TMDPageInfo info{};
  FLoader->GetPageInfoAt(i, &info);
  SetFitted(ui->LDescription, Text(info.Description), Qt::ElideRight);
  SetFitted(ui->LUrl, Text(info.Url), Qt::ElideMiddle);
  ui->LVersion->setText(FormatVersion(info.Version));
  bool visible = true;
  {
    std::lock_guard<std::mutex> guard(FFlagsMutex);
    // FVisible can be shorter than the pool, for example before FillPageList ran. Those rows show
    // as visible.
    if (static_cast<size_t>(i) < FVisible.size()) visible = FVisible[i] != 0;
  }
  ui->CBVisible->setChecked(visible);
}

void TMLoaderPage::CBVisibleClick(bool checked) {
  const int i = ui->LBProperties->currentRow();
  if (!FLoader || i < 0 || i >= FLoader->PagePoolCount()) return;
  // Pages whose names differ only in blanks share one setting: they change together, so the
  // flag written last cannot undo the user's choice.
  const std::u16string key = PageKey(i);
  std::lock_guard<std::mutex> guard(FFlagsMutex);
  for (int32_t j = 0; j < static_cast<int32_t>(FVisible.size()); ++j)
    if (j == i || PageKey(j) == key) FVisible[j] = checked ? MD_TRUE : MD_FALSE;
}

void TMLoaderPage::CBCategoryChange(int) {
  // Module categories have no effect yet.
}

void TMLoaderPage::showEvent(QShowEvent* event) {
  TMDPropertyForm::showEvent(event);
  // A programmatic show resets the category to the first entry. A spontaneous show from the window
  // system keeps the current choice.
  if (!event->spontaneous()) ui->CBCategory->setCurrentIndex(0);
}

void TMLoaderPage::ApplyChanges() {
  IMDSettings* settings = Page() ? Page()->Settings() : nullptr;
  if (!FLoader || !settings) return;
  std::vector<BOOL32> flags;
  BOOL32 setPagesOnly = MD_FALSE;
  {
    std::lock_guard<std::mutex> guard(FFlagsMutex);
    // The flags are copied under the lock, so the settings writes below run without holding
    // FFlagsMutex.
    flags = FVisible;
    setPagesOnly = FSetPagesOnly;
  }
  // This bounds writes by both the pool and the flag vector, so a missing flag is never indexed.
  const int32_t count = std::min<int32_t>(FLoader->PagePoolCount(), flags.size());
  for (int32_t i = 0; i < count; ++i)
    settings->WriteBool(kPagesSection, PageKey(i).c_str(), flags[i]);
  settings->WriteBool(TMDControlPanel::kModuleSetPagesSection, TMDControlPanel::kModuleSetPagesKey,
                      setPagesOnly);
}

// ---------------------------------------------------------------------------------------------
// The set editor
// ---------------------------------------------------------------------------------------------

bool TMLoaderPage::InPool(const std::u16string& name) const {
  // With no loader, the condition fails at once and nothing counts as in the pool.
  for (int32_t i = 0; FLoader && i < FLoader->ModulePoolCount(); ++i) {
    TMDModuleInfo info{};
    FLoader->GetModuleInfoAt(i, &info);
    if (info.Name && name == info.Name) return true;
  }
  return false;
}

void TMLoaderPage::FillSetList() {
  // The current selection is taken by name, because rereading rebuilds the rows.
  const std::u16string selected = NameOf(ui->ListBox1->currentItem());
  FillSetList(selected);
}

void TMLoaderPage::FillSetList(const std::u16string& select) {
  IMDSettings* settings = Page() ? Page()->Settings() : nullptr;
  FSets = MDReadModuleSets(settings);
  FStoredCount = 0;
  // The raw Count is read separately because MDReadModuleSets drops empty-named and duplicate
  // sets. The settings can therefore hold more entries than FSets. This value lets the next write
  // blank all of them.
  if (settings) settings->ReadInteger(kModuleSetsSection, u"Count", 0, &FStoredCount);
  {
    // Blocking signals keeps currentRowChanged from running ListBox1Click while the rows and FSets
    // disagree during the rebuild.
    const QSignalBlocker quiet(ui->ListBox1);
    ui->ListBox1->clear();
    for (const TMDStoredModuleSet& set : FSets.Sets) {
      auto* item = new QListWidgetItem(Text(set.Name));
      item->setData(kNameRole, Text(set.Name));
      if (set.Name == FSets.Active) {
        item->setText(item->text() + QStringLiteral(" (active)"));
        QFont bold = item->font();
        bold.setBold(true);
        item->setFont(bold);
      }
      ui->ListBox1->addItem(item);
    }
  }
  int32_t row = FSets.Find(select);
  if (row < 0) row = FSets.Find(FSets.Active);
  // Selection falls back in order: the requested name, then the active set, then row 0. With no
  // sets at all, row stays -1.
  if (row < 0 && !FSets.Sets.empty()) row = 0;
  ui->ListBox1->setCurrentRow(row);
  if (row < 0) NewSet();
  // setCurrentRow only signals when the row changes, so the editor is filled explicitly here.
  ListBox1Click();
  ShowActive();
}

void TMLoaderPage::ListBox1Click() {
  const int row = ui->ListBox1->currentRow();
  // When no set is selected, such as after NewSet, the editor is left as it is.
  if (row < 0 || row >= static_cast<int>(FSets.Sets.size())) return;
  ui->EName->setText(Text(FSets.Sets[row].Name));
  ShowSetModules(FSets.Sets[row].Modules);
}

void TMLoaderPage::ShowSetModules(const std::vector<std::u16string>& modules) {
  ui->LBCurrentMode->clear();
  for (const std::u16string& name : modules) {
    auto* item = new QListWidgetItem(Text(name));
    item->setData(kNameRole, Text(name));
    // Names are marked missing only when a loader exists to check them against.
    if (FLoader && !InPool(name)) {
      item->setText(item->text() + QStringLiteral(" (missing)"));
      item->setForeground(palette().brush(QPalette::Disabled, QPalette::Text));
    }
    ui->LBCurrentMode->addItem(item);
  }
}

std::vector<std::u16string> TMLoaderPage::EditedModules() const {
  std::vector<std::u16string> modules;
  for (int i = 0; i < ui->LBCurrentMode->count(); ++i)
    modules.push_back(NameOf(ui->LBCurrentMode->item(i)));
  return modules;
}

void TMLoaderPage::ShowActive(const QString& problem) {
  // An active name that matches no stored set is reported as none.
  QString active = FSets.Find(FSets.Active) >= 0
                       ? QStringLiteral("Active set: %1").arg(Text(FSets.Active))
                       : QStringLiteral("Active set: none (the first two modules run)");
  if (FLoader && FLoader->RunningModuleSet() >= 0) {
    const TMDModuleSet* running = FLoader->ModuleSetAt(FLoader->RunningModuleSet());
    if (running && running->Name != FSets.Active)
      active += running->Index == 0 ? QStringLiteral(", now the first two modules run")
                                    : QStringLiteral(", now %1 runs").arg(Text(running->Name));
  }
  const QString text =
      active + QLatin1Char('\n') +
      (problem.isEmpty() ? QStringLiteral("A change takes effect at the next start.") : problem);
  ui->Label1->setText(text);
  ui->Label1->setToolTip(text);
}

bool TMLoaderPage::StoreSets() {
  IMDSettings* settings = Page() ? Page()->Settings() : nullptr;
  // FStoredCount is the number of entries the settings held before this write, so
  // MDWriteModuleSets blanks the slots past the new size. After a failure it stays unchanged, and
  // the next attempt blanks the same range again.
  if (!MDWriteModuleSets(settings, FSets, FStoredCount)) {
    ShowActive(QStringLiteral("The sets could not be stored."));
    return false;
  }
  FStoredCount = static_cast<int32_t>(FSets.Sets.size());
  return true;
}

void TMLoaderPage::NewSet() {
  // Row -1 makes the next SaveSet append a new set instead of overwriting one.
  ui->ListBox1->setCurrentRow(-1);
  ui->EName->clear();
  ui->LBCurrentMode->clear();
  ui->EName->setFocus();
}

void TMLoaderPage::SaveSet() {
  const std::u16string name = ui->EName->text().trimmed().toStdU16String();
  if (name.empty()) {
    ShowActive(QStringLiteral("Give the set a name first."));
    return;
  }
  const int32_t selected = ui->ListBox1->currentRow();
  const int32_t same = FSets.Find(name);
  // Keeping the same name on the selected set is allowed. For example, with "A" at row 2 selected,
  // saving it as "A" works, but saving it as "B" while "B" is at row 0 is refused.
  if (same >= 0 && same != selected) {
    ShowActive(QStringLiteral("A set of that name exists."));
    return;
  }
  if (selected >= 0 && selected < static_cast<int32_t>(FSets.Sets.size())) {
    TMDStoredModuleSet& set = FSets.Sets[selected];
    if (FSets.Active == set.Name) FSets.Active = name;  // a renamed active set stays active
    set = {name, EditedModules()};
  } else {
    FSets.Sets.push_back({name, EditedModules()});
  }
  // The list is reread and the saved set reselected by name, because its row may be new.
  if (StoreSets()) FillSetList(name);
}

void TMLoaderPage::DeleteSet() {
  const int32_t selected = ui->ListBox1->currentRow();
  if (selected < 0 || selected >= static_cast<int32_t>(FSets.Sets.size())) return;
  // Without an active set the next start runs the first two modules.
  if (FSets.Sets[selected].Name == FSets.Active) FSets.Active.clear();
  FSets.Sets.erase(FSets.Sets.begin() + selected);
  // An empty selection falls back to the active set or the first one.
  if (StoreSets()) FillSetList(std::u16string());
}

void TMLoaderPage::UseAsActive() {
  const int32_t selected = ui->ListBox1->currentRow();
  // A new set that was never saved has no row and cannot be made active.
  if (selected < 0 || selected >= static_cast<int32_t>(FSets.Sets.size())) {
    ShowActive(QStringLiteral("Save the set first."));
    return;
  }
  const std::u16string name = FSets.Sets[selected].Name;
  FSets.Active = name;
  if (StoreSets()) FillSetList(name);
}

void TMLoaderPage::AddModule() {
  QListWidgetItem* module = ui->LBModuleList->currentItem();
  if (!module) return;
  const std::u16string name = NameOf(module);
  auto* item = new QListWidgetItem(Text(name));
  item->setData(kNameRole, Text(name));
  // The same module may be added more than once. FillByNames maps the k-th occurrence of a name to
  // the k-th pool record of that name.
  ui->LBCurrentMode->addItem(item);
  ui->LBCurrentMode->setCurrentItem(item);
}

void TMLoaderPage::RemoveModule() {
  const int row = ui->LBCurrentMode->currentRow();
  // takeItem only detaches the item from the list, so it is deleted here.
  if (row >= 0) delete ui->LBCurrentMode->takeItem(row);
}

void TMLoaderPage::MoveModule(int by) {
  const int row = ui->LBCurrentMode->currentRow();
  const int to = row + by;
  // A move past either end does nothing. For example, row 0 with by -1 gives to -1.
  if (row < 0 || to < 0 || to >= ui->LBCurrentMode->count()) return;
  QListWidgetItem* item = ui->LBCurrentMode->takeItem(row);
  // The item is taken out and reinserted, then reselected so repeated clicks keep moving it.
  ui->LBCurrentMode->insertItem(to, item);
  ui->LBCurrentMode->setCurrentRow(to);
}

void TMLoaderPage::RestartNow() {
  auto* app = qobject_cast<TMDApplication*>(QCoreApplication::instance());
  IMDKernel* kernel = Page() ? Page()->Kernel() : nullptr;
  if (!app || !kernel) return;
  // The program starts again once the host stopped in order ("Shutdown Application").
  app->RequestRestart();
  // A shutdown action is sent straight to the kernel, as the control panel's "Shutdown
  // Application" does.
  TMDMessage msg{};
  msg.Msg = MDM_ACTION;
  msg.Param1 = MDA_SHUTDOWN;
  kernel->HandleMessage(&msg);
}
