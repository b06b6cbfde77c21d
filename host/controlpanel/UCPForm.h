// UCPForm.h - the control panel window: one tab per shown property page and the buttons "Ok",
// "Cancel" and "Apply", which post their messages to the kernel.
//
// The host makes it the first time the panel is shown (TCPFormOnDemand); it then lives, hidden
// between showings, until the program ends. The control panel service (TMDControlPanel) drives
// it through TMDControlPanelWindow.
// Each tab sheet is a native window whose handle (winId) is given to the page's ShowPage, so a
// page places its form there by handle alone, whether it comes from the host or a library.
//
// Threads: main thread only. Locks: FLock guards the tab list (AddTab, ClearTabs); it is taken
// after the panel's lock and before a page's (inside ShowPage); see docs/threads.md.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTabWidget>
#include <memory>
#include <vector>

#include "UMDBase.h"
#include "controlpanel/UMDControlPanel.h"

namespace Ui {
class TCPForm;
}

// The page control of the window. It knows the client rectangle of its tab sheets also while
// the window is hidden (QTabWidget lays its sheets out only when it is shown).
class TMDPageControl : public QTabWidget {
  Q_OBJECT
 public:
  using QTabWidget::QTabWidget;
  // The sheets' area in the page control's coordinates.
  QRect SheetRect() const;
};

// The control panel's window as the main form holds it: the panel's window, told which kernel
// its buttons post to.
class TCPWindow : public TMDControlPanelWindow {
 public:
  // Where the buttons post; nil posts nothing.
  virtual void SetKernel(IMDKernel* kernel) = 0;

 protected:
  ~TCPWindow() = default;
};

class TCPForm final : public QDialog, public TCPWindow {
  Q_OBJECT
 public:
  explicit TCPForm(QWidget* parent = nullptr);  // FormCreate
  ~TCPForm() override;                          // FormDestroy

  void SetKernel(IMDKernel* kernel) override;

  // TMDControlPanelWindow
  bool IsWindowVisible() const override;
  void BringToFront() override;
  void ShowWindow() override;
  void HideWindow() override;
  void AddTab(IMDPropertyPage* page) override;
  void ClearTabs() override;

  TMDPageControl* PageControl() const;
  int TabEntryCount() const { return static_cast<int>(FTabs.size()); }

 protected:
  void hideEvent(QHideEvent* event) override;  // FormHide

 private:
  void BOkClick();
  void BCancelClick();
  void BApplyClick();
  void Post(uint32_t msg, int32_t param1 = 0);

  struct TTab {
    QPointer<QWidget> Sheet;  // nil when the page could not show itself
    TComPtr<IMDPropertyPage> Page;
  };

  Ui::TCPForm* ui;
  TComPtr<IMDKernel> FKernel;
  TLock FLock;
  std::vector<TTab> FTabs;  // guarded by FLock
};

// The control panel's window, made when it is first needed: a dialog with its page control
// costs a megabyte and more of memory, and a millisecond at start-up, that most runs never use.
// Until then it is hidden and holds no tabs. Main thread only.
class TCPFormOnDemand final : public TCPWindow {
 public:
  void SetKernel(IMDKernel* kernel) override;
  bool IsWindowVisible() const override;
  void BringToFront() override;
  void ShowWindow() override;
  void HideWindow() override;
  void AddTab(IMDPropertyPage* page) override;
  void ClearTabs() override;

  TCPForm* Form() const { return FForm.get(); }  // nil until made

 private:
  TCPForm& Made();

  TComPtr<IMDKernel> FKernel;
  std::unique_ptr<TCPForm> FForm;
};
