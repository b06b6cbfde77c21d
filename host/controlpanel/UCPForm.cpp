/*
 * Implements the control panel dialog and the holder that makes it on first use. TCPForm turns its
 * three buttons into kernel messages through Post. AddTab builds one native tab sheet per page and
 * hands the sheet's handle and size to the page's ShowPage. ClearTabs asks each page to free its
 * form, then frees the sheets. TCPFormOnDemand makes the dialog only on the first ShowWindow or
 * AddTab, keeping the kernel so the new dialog gets it; the query, hide and clear calls do nothing
 * until then.
 */
#include "controlpanel/UCPForm.h"

#include <QHideEvent>
#include <QLayout>
#include <QStyleOptionTabWidgetFrame>
#include <mutex>

#include "ui_UCPForm.h"

namespace {
// Frees a tab sheet. A page that kept its form there gets it back unparented rather than having
// it freed under it.
void FreeSheet(QTabWidget* pages, QWidget* sheet) {
  // The tab is removed before the sheet is deleted. Direct children are hidden and unparented
  // first, so the delete does not destroy a form a page placed there.
  pages->removeTab(pages->indexOf(sheet));
  for (QWidget* child : sheet->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->hide();
    child->setParent(nullptr);
  }
  delete sheet;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// TMDPageControl
// ---------------------------------------------------------------------------------------------

QRect TMDPageControl::SheetRect() const {
  // The style computes the contents rectangle from an option filled from the widget's current
  // state, so it does not depend on a layout pass made at show time.
  QStyleOptionTabWidgetFrame option;
  initStyleOption(&option);
  return style()->subElementRect(QStyle::SE_TabWidgetTabContents, &option, this);
}

// ---------------------------------------------------------------------------------------------
// TCPForm
// ---------------------------------------------------------------------------------------------

TCPForm::TCPForm(QWidget* parent) : QDialog(parent), ui(new Ui::TCPForm) {
  ui->setupUi(this);
  // A dialog frame: a title and a close button, no resizing.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(449, 434);
  // Lay the window out now: tabs are added (and their rectangles taken) before it is shown.
  if (layout()) layout()->activate();
  // As the default button, Ok is the one Enter presses.
  ui->BOk->setDefault(true);
  ui->BOk->setFocus();
  connect(ui->BOk, &QPushButton::clicked, this, &TCPForm::BOkClick);
  connect(ui->BCancel, &QPushButton::clicked, this, &TCPForm::BCancelClick);
  connect(ui->BApply, &QPushButton::clicked, this, &TCPForm::BApplyClick);
}

TCPForm::~TCPForm() {
  ClearTabs();
  // ClearTabs still uses ui->PageControl, so ui is deleted after it.
  FKernel = nullptr;
  delete ui;
}

TMDPageControl* TCPForm::PageControl() const { return ui->PageControl; }

void TCPForm::SetKernel(IMDKernel* kernel) { FKernel = TComPtr<IMDKernel>(kernel); }

void TCPForm::Post(uint32_t msg, int32_t param1) {
  // With no kernel (SetKernel never called, or given null), the buttons post nothing; the other
  // message fields stay zero.
  if (!FKernel) return;
  TMDMessage message{};
  message.Msg = msg;
  message.Param1 = param1;
  FKernel->HandleMessage(&message);
}

void TCPForm::BApplyClick() { Post(MDM_APPLY); }

void TCPForm::BOkClick() {
  // Ok applies first, then asks for the panel to be hidden.
  Post(MDM_APPLY);
  Post(MDM_ACTION, MDA_HIDE_CONTROL_PANEL);
}

void TCPForm::BCancelClick() { Post(MDM_ACTION, MDA_HIDE_CONTROL_PANEL); }

void TCPForm::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // Minimising is no hide request; closing by the frame (or Esc) is, and applies nothing.
  if (!event->spontaneous()) Post(MDM_ACTION, MDA_HIDE_CONTROL_PANEL);
}

bool TCPForm::IsWindowVisible() const { return isVisible(); }

void TCPForm::BringToFront() {
  raise();
  activateWindow();
}

void TCPForm::ShowWindow() {
  show();
  raise();
  activateWindow();
  ui->BOk->setFocus();
}

void TCPForm::HideWindow() { hide(); }

void TCPForm::AddTab(IMDPropertyPage* page) {
  if (!page) return;
  std::lock_guard<TLock> guard(FLock);
  // The entry is stored before ShowPage, so a page that fails still gets its ShowPage(0) call in
  // ClearTabs.
  FTabs.push_back({nullptr, TComPtr<IMDPropertyPage>(page)});
  TTab& tab = FTabs.back();
  auto* sheet = new QWidget;
  ui->PageControl->addTab(sheet, QString());
  // Sheet is a QPointer: when FreeSheet deletes the sheet, the entry's pointer becomes null, and
  // ClearTabs skips it.
  tab.Sheet = sheet;
  const QRect area = ui->PageControl->SheetRect();
  sheet->resize(area.size());
  // The rectangle is in the sheet's own coordinates, so its origin is 0,0.
  const TMDRect rect{0, 0, area.width(), area.height()};

  HRESULT hr = E_FAIL;
  try {
    // winId makes the sheet a native window. A throwing page counts as failed and gets no tab.
    hr = page->ShowPage(static_cast<MDHANDLE>(sheet->winId()), &rect);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (MD_FAILED(hr)) {
    FreeSheet(ui->PageControl, sheet);  // the entry keeps its page until ClearTabs
    return;
  }
  const char16_t* title = nullptr;
  // The title is set only when GetPageTitle succeeds with a non-null string; otherwise the tab
  // stays untitled.
  if (MD_SUCCEEDED(page->GetPageTitle(&title)) && title)
    ui->PageControl->setTabText(ui->PageControl->indexOf(sheet), QString::fromUtf16(title));
}

void TCPForm::ClearTabs() {
  std::lock_guard<TLock> guard(FLock);
  const TMDRect none{0, 0, 0, 0};
  for (TTab& tab : FTabs) {
    try {
      // Exceptions are swallowed so every entry is processed. The page frees its form before its
      // sheet is freed.
      tab.Page->ShowPage(0, &none);  // frees the page's form; always "fails"
    } catch (...) {
    }
    tab.Page = nullptr;
    if (QWidget* sheet = tab.Sheet.data()) FreeSheet(ui->PageControl, sheet);
  }
  FTabs.clear();
}

// ---------------------------------------------------------------------------------------------
// TCPFormOnDemand
// ---------------------------------------------------------------------------------------------

TCPForm& TCPFormOnDemand::Made() {
  if (!FForm) {
    // The dialog is made without a parent and then given the kernel stored so far.
    FForm = std::make_unique<TCPForm>();
    FForm->SetKernel(FKernel.Get());
  }
  return *FForm;
}

void TCPFormOnDemand::SetKernel(IMDKernel* kernel) {
  FKernel = TComPtr<IMDKernel>(kernel);
  if (FForm) FForm->SetKernel(kernel);
}

bool TCPFormOnDemand::IsWindowVisible() const { return FForm && FForm->IsWindowVisible(); }

void TCPFormOnDemand::BringToFront() {
  if (FForm) FForm->BringToFront();
}

void TCPFormOnDemand::ShowWindow() { Made().ShowWindow(); }

void TCPFormOnDemand::HideWindow() {
  if (FForm) FForm->HideWindow();
}

void TCPFormOnDemand::AddTab(IMDPropertyPage* page) { Made().AddTab(page); }

void TCPFormOnDemand::ClearTabs() {
  if (FForm) FForm->ClearTabs();
}
