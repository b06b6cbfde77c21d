/*
 * Shows each action of the kernel's action list with the input bound to it for one chosen source,
 * and lets the user perform, assign or erase a binding. FormShow runs on every show and every
 * source change: it refreshes the source chooser through FillSources, then rebuilds the list with
 * one row per action index. MarkConflicts reruns over all rows whenever any row's input changes.
 * The handlers map the selected row back to an action by that index, query the action list and
 * binder from the page's kernel each time, and write the binder's answer back through
 * SetInputCell. FSource is the shown source and is passed to every binder call.
 */
#include "input/ctrls_form.h"

#include <QBrush>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>
#include <memory>
#include <vector>

#include "input/UMDActionInput.h"

#include "input/ctrls_popupform.h"
#include "ui_ctrls_form.h"

TControlsForm::TControlsForm(TMDBasePropertyPage* page)
    : TMDPropertyForm(page), ui(new Ui::TControlsForm) {
  ui->setupUi(this);
  QTreeWidget* list = ui->KeyListView;
  list->setColumnCount(3);
  list->headerItem()->setText(2, QStringLiteral("Conflict"));
  list->header()->resizeSection(0, 150);
  list->header()->resizeSection(1, 150);
  list->header()->setStretchLastSection(true);
  // The source chooser above the list.
  if (auto* sheet = qobject_cast<QVBoxLayout*>(ui->TabSheet1->layout())) {
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("Source:"), ui->TabSheet1);
    FSourceBox = new QComboBox(ui->TabSheet1);
    FSourceBox->setObjectName(QStringLiteral("CBSource"));
    label->setBuddy(FSourceBox);
    row->addWidget(label);
    row->addWidget(FSourceBox, 1);
    sheet->insertLayout(0, row);
    connect(FSourceBox, &QComboBox::currentIndexChanged, this, [this](int index) {
      // The box reports -1 when it has no current item; the previous source is kept then.
      if (index < 0) return;
      FSource = FSourceBox->itemText(index).toStdU16String();
      // No re-entry here: FillSources either returns before touching the box or changes it under a
      // QSignalBlocker.
      FormShow();
    });
  }
  // Grid lines, and a selection that stays visible while the list has no focus, come from the
  // list's style sheet (ctrls_form.ui).

  connect(ui->Button2, &QPushButton::clicked, this, &TControlsForm::Button2Click);
  // Assign runs a modal wait during which the page may free this form. Queued, the handler is
  // called from the event loop itself, so nothing of the button's click handling is left on the
  // stack to return into a freed form.
  connect(ui->BAssign, &QPushButton::clicked, this, &TControlsForm::BAssignClick,
          Qt::QueuedConnection);
  connect(ui->BErase, &QPushButton::clicked, this, &TControlsForm::BEraseClick);
}

TControlsForm::~TControlsForm() { delete ui; }

QTreeWidget* TControlsForm::KeyListView() const { return ui->KeyListView; }

// nullptr once the form has no page.
IMDKernel* TControlsForm::Kernel() const { return Page() ? Page()->Kernel() : nullptr; }

// Row index equals action index because FormShow adds rows in action-list order; -1 means nothing
// is selected.
int TControlsForm::SelectedIndex() const {
  const QList<QTreeWidgetItem*> selected = ui->KeyListView->selectedItems();
  if (selected.isEmpty()) return -1;
  return ui->KeyListView->indexOfTopLevelItem(selected.first());
}

// The whole list is re-marked because one changed input can start or end a conflict on other rows.
void TControlsForm::SetInputCell(int row, const char16_t* text) {
  if (QTreeWidgetItem* item = ui->KeyListView->topLevelItem(row))
    item->setText(1, QString::fromUtf16(text ? text : u""));
  MarkConflicts();
}

void TControlsForm::FillSources() {
  if (!FSourceBox) return;
  auto binder = TComPtr<IMDActionInput>::Query(Kernel());
  // SourceNames lives on the concrete binder class; any other binder yields no names, and the list
  // falls back to kSource alone.
  auto* host = dynamic_cast<TMDActionInput*>(binder.Get());
  std::vector<std::u16string> names = host ? host->SourceNames() : std::vector<std::u16string>{};
  if (names.empty()) names.push_back(kSource);
  QStringList texts;
  for (const std::u16string& name : names)
    texts << QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size()));
  const QString current = QString::fromUtf16(FSource.data(), static_cast<qsizetype>(FSource.size()));
  QStringList shown;
  for (int i = 0; i < FSourceBox->count(); ++i) shown << FSourceBox->itemText(i);
  // An unchanged list leaves the box untouched, so the user's choice and FSource stay as they are.
  if (shown == texts) return;
  // Keeps clear, addItems and setCurrentIndex from firing the chooser's handler, which would call
  // FormShow from inside FormShow.
  const QSignalBlocker block(FSourceBox);
  FSourceBox->clear();
  FSourceBox->addItems(texts);
  // The current source is kept if it is still offered, else the first one is chosen. Example:
  // FSource "Pad", new list ["Keyboard"]: indexOf gives -1, index 0 is chosen, FSource becomes
  // "Keyboard".
  const int at = texts.indexOf(current);
  FSourceBox->setCurrentIndex(at < 0 ? 0 : at);
  FSource = FSourceBox->currentText().toStdU16String();
}

void TControlsForm::MarkConflicts() {
  QTreeWidget* list = ui->KeyListView;
  // Inputs are matched by exact text; empty inputs are skipped, so unbound rows never conflict.
  std::map<QString, std::vector<int>> rowsOf;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    const QString input = list->topLevelItem(i)->text(1);
    if (!input.isEmpty()) rowsOf[input].push_back(i);
  }
  // Clears every mark first, so rows that no longer share an input lose theirs.
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list->topLevelItem(i);
    item->setText(2, QString());
    item->setForeground(1, QBrush());
    item->setToolTip(1, QString());
  }
  for (const auto& [input, rows] : rowsOf) {
    if (rows.size() < 2) continue;
    // The binder performs the first row bound to the input.
    const QString performed = list->topLevelItem(rows.front())->text(0);
    QStringList others;
    for (size_t k = 1; k < rows.size(); ++k) others << list->topLevelItem(rows[k])->text(0);
    for (size_t k = 0; k < rows.size(); ++k) {
      QTreeWidgetItem* item = list->topLevelItem(rows[k]);
      // Example: rows "Jump" then "Fire" both on "Space": Jump gets "Performed; also bound to
      // Fire", Fire gets "Not performed: "Jump" is".
      const QString note = k == 0 ? QStringLiteral("Performed; also bound to %1").arg(others.join(QStringLiteral(", ")))
                                  : QStringLiteral("Not performed: \"%1\" is").arg(performed);
      item->setText(2, note);
      item->setForeground(1, QBrush(Qt::red));
      item->setToolTip(1, QStringLiteral("%1 is bound to more than one action. %2.").arg(input, note));
    }
  }
}

void TControlsForm::showEvent(QShowEvent* event) {
  TMDPropertyForm::showEvent(event);
  FormShow();
}

void TControlsForm::FormShow() {
  FillSources();
  QTreeWidget* list = ui->KeyListView;
  // Avoids a repaint per row during clear and refill; re-enabled below on both branches.
  list->setUpdatesEnabled(false);
  list->clear();
  auto actions = TComPtr<IMDActionList>::Query(Kernel());
  auto binder = TComPtr<IMDActionInput>::Query(Kernel());
  // Without either interface the list stays empty.
  if (actions && binder) {
    QList<QTreeWidgetItem*> rows;
    const int32_t count = actions->GetActionCount();
    for (int32_t i = 0; i < count; ++i) {
      TMDActionItem item{};
      actions->GetAction(static_cast<uint32_t>(i), &item);
      const char16_t* input = nullptr;
      // Bindings are keyed by the low 16 bits of the action code; a null answer shows as an empty
      // cell.
      binder->GetBinding(FSource.c_str(), item.Code & 0xFFFF, &input);
      rows << new QTreeWidgetItem(QStringList{QString::fromUtf16(item.Name ? item.Name : u""),
                                              QString::fromUtf16(input ? input : u"")});
    }
    list->addTopLevelItems(rows);
    MarkConflicts();
  }
  list->setUpdatesEnabled(true);
}

void TControlsForm::Button2Click() {
  const int row = SelectedIndex();
  if (row < 0) return;
  IMDKernel* kernel = Kernel();
  auto actions = TComPtr<IMDActionList>::Query(kernel);
  if (!actions) return;
  TMDActionItem item{};
  actions->GetAction(static_cast<uint32_t>(row), &item);
  TMDMessage msg{};
  msg.Msg = MDM_ACTION;
  // Unlike the binding calls, the message carries the full action code.
  msg.Param1 = item.Code;
  kernel->HandleMessage(&msg);
}

void TControlsForm::BAssignClick() {
  const int row = SelectedIndex();
  // A non-null ControlsPopUpForm means an assignment is already waiting, so a second one is
  // refused.
  if (row < 0 || ControlsPopUpForm) return;
  IMDKernel* kernel = Kernel();
  int32_t code = 0;
  {
    // Scoped so both references are released here and none is held across exec().
    auto actions = TComPtr<IMDActionList>::Query(kernel);
    auto binder = TComPtr<IMDActionInput>::Query(kernel);
    if (!actions || !binder) return;
    TMDActionItem item{};
    actions->GetAction(static_cast<uint32_t>(row), &item);
    code = item.Code & 0xFFFF;
    // The binder now waits for the next input of FSource for this code.
    binder->BeginAssign(FSource.c_str(), code);
  }

  // unique_ptr destroys the pop-up on every return path.
  std::unique_ptr<TControlsPopUpForm> popup(new TControlsPopUpForm());
  TControlsAssignment assignment;
  assignment.PopUp = popup.get();
  popup->SetKernel(kernel);
  // Registers the local record so that a page freeing the form during the wait can mark it
  // abandoned.
  MDSetControlsAssignment(&assignment);
  // Becomes null if the form is deleted during exec().
  const QPointer<TControlsForm> self(this);
  popup->exec();

  popup->SetKernel(nullptr);
  MDSetControlsAssignment(nullptr);
  // `assignment` and `code` live on this stack frame, so they stay readable after the form is
  // gone.
  popup.reset();
  // The page let go of this form meanwhile and cancelled the assignment: `this` is gone, and
  // the kernel may be too (the host may be shutting down).
  if (assignment.Abandoned) return;

  auto binder = TComPtr<IMDActionInput>::Query(kernel);
  if (!binder) return;
  binder->BeginAssign(u"", 0);  // cancels an assignment that "Close" left pending
  if (!self) return;            // freed by its window, not by its page
  const char16_t* input = nullptr;
  // FSource is read only after `self` was checked.
  binder->GetBinding(FSource.c_str(), code, &input);
  SetInputCell(row, input);
}

void TControlsForm::BEraseClick() {
  const int row = SelectedIndex();
  if (row < 0 || ControlsPopUpForm) return;
  auto actions = TComPtr<IMDActionList>::Query(Kernel());
  auto binder = TComPtr<IMDActionInput>::Query(Kernel());
  if (!actions || !binder) return;
  TMDActionItem item{};
  actions->GetAction(static_cast<uint32_t>(row), &item);
  // An empty text erases the binding; the value read back is what the binder actually holds.
  binder->SetBinding(FSource.c_str(), item.Code & 0xFFFF, u"");
  const char16_t* input = nullptr;
  binder->GetBinding(FSource.c_str(), item.Code & 0xFFFF, &input);
  SetInputCell(row, input);
}
