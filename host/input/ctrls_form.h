// ctrls_form.h - the form of the "Controls" page: the actions with their bindings of one input
// source (KeyListView: "Action", "Input", "Conflict"), the source to show (CBSource: the
// keyboard and every input library's source), and "Perform", "Assign", "Erase" ("Properties"
// is disabled).
//
// Rows are in action-list order, so a row's index is its action's index. An input bound to more
// than one action of the source is marked on each of its rows, and the "Conflict" column says
// which of them a press performs: the binder takes the first row bound to an input, which is the
// first such row of the list. Each handler asks the
// page's kernel for the action list and the binder and lets them go before it returns; the
// Assign handler lets them go before its modal wait as well, and when the wait ends because the
// page let go of the form, it touches neither the form nor anything of the kernel again.
//
// Threads: main thread only.
#pragma once

#include "controlpanel/UMDPropertyPage.h"

#include <string>

class QComboBox;
class QTreeWidget;

namespace Ui {
class TControlsForm;
}

class TControlsForm final : public TMDPropertyForm {
  Q_OBJECT
 public:
  static constexpr const char16_t* kSource = u"Keyboard";

  explicit TControlsForm(TMDBasePropertyPage* page);
  ~TControlsForm() override;

  QTreeWidget* KeyListView() const;
  QComboBox* SourceBox() const { return FSourceBox; }
  // The source whose bindings are shown.
  const std::u16string& Source() const { return FSource; }

  void FormShow();     // refills the list
  void Button2Click();  // "Perform"
  void BAssignClick();
  void BEraseClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  IMDKernel* Kernel() const;
  int SelectedIndex() const;
  void SetInputCell(int row, const char16_t* text);
  void FillSources();
  // Marks the rows whose input is bound to another action of the source too.
  void MarkConflicts();

  Ui::TControlsForm* ui;
  QComboBox* FSourceBox = nullptr;
  std::u16string FSource = kSource;
};
