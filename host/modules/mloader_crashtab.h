// mloader_crashtab.h - the "Crashes" tab of the Modules page.
//
// It tells how the last run ended: in order, or on a signal in a plug-in library (the report the
// loader read at start, UMDCrashReport.h), and offers "Disable" for that library. "Disabled
// libraries" lists the libraries renamed out of the loader's way, with "Enable" to put the
// selected one back. Both rename the file at once and take effect at the next start, which the
// tab says. A form that opens while a crash is reported shows this tab first.
//
// Threads: main thread only (built with the form, filled by SetLoader, clicked by the user).
#pragma once

#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;
class TMDModuleLoader;

class TMLoaderCrashTab final : public QWidget {
  Q_OBJECT
 public:
  explicit TMLoaderCrashTab(QWidget* parent = nullptr);

  void SetLoader(TMDModuleLoader* loader);
  // Whether the last run ended on a crash (the tab should be shown first).
  bool HasCrash() const;
  void DisableCrashed();  // BDisable
  void EnableSelected();  // BEnable

 private:
  void Fill();

  TMDModuleLoader* FLoader = nullptr;
  QLabel* LCrash;
  QPushButton* BDisable;
  QListWidget* LBDisabled;
  QPushButton* BEnable;
  QLabel* LStatus;
};
