// mloader_form.h - the form of the "Modules" page.
//
// The "Modules" tab lists the module records of every loaded library (those the running module
// set did not make are greyed, "(not running)") and edits the module sets kept in the settings
// (UMDModuleSetStore.h): the set list (ListBox1), the name (EName), new / save / delete (the
// three glyph buttons), the selected set's modules (LBCurrentMode) with add from the module
// list, remove, move up and down, and "Use as active". Set changes are stored at once (save,
// delete, use as active) and take effect at the next start, which Label1 says; "Restart now"
// stops the host in order and starts the program again with the same arguments.
//
// The "Crashes" tab (mloader_crashtab.h) names the library that crashed the last run, with
// "Disable", and the disabled libraries, with "Enable"; it comes first when there was a crash.
//
// The "Property Pages" tab lists the page records of the libraries with their description,
// version and address, and a "Visible" flag per page that the control panel obeys the next time
// it opens; "Display Moduleset Related Pages Only" hides, besides that, the pages of libraries
// without a module in the active set. Flags are read from the settings when the loader is given
// and stored only when the control panel applies.
//
// Threads
//   - Construction, SetLoader, the fill steps and the events run on the main thread.
//   - ApplyChanges runs on the kernel's dispatch thread (under the page's lock): it reads the
//     loader's page pool, which does not change after start-up, and the flags.
//   - The set editor runs on the main thread and writes through the page's settings store.
// Locks: FFlagsMutex guards FVisible and FSetPagesOnly, which the main thread changes while the
// user clicks.
#pragma once

#include <mutex>
#include <vector>

#include "controlpanel/UMDPropertyPage.h"
#include "modules/UMDModuleSetStore.h"

namespace Ui {
class TMLoaderPage;
}
class TMDModuleLoader;
class TMLoaderCrashTab;

// The four bytes of a packed version, most significant first, in decimal, joined by full stops.
QString FormatVersion(uint32_t version);

class TMLoaderPage final : public TMDPropertyForm {
  Q_OBJECT
 public:
  explicit TMLoaderPage(TMDBasePropertyPage* page);
  ~TMLoaderPage() override;

  void SetLoader(TMDModuleLoader* loader);
  void FillPageList();
  void FillModuleList();
  // Reads the stored sets and selects `select` (else the active set, else the first).
  void FillSetList(const std::u16string& select);
  void FillSetList();
  void ApplyChanges() override;

  // The set editor's actions, as the buttons run them.
  void NewSet();      // SpeedButton1
  void SaveSet();     // SpeedButton2
  void DeleteSet();   // SpeedButton3
  void UseAsActive();
  void AddModule();
  void RemoveModule();
  void MoveModule(int by);
  void RestartNow();

 protected:
  void showEvent(QShowEvent* event) override;  // FormShow

 private:
  void CBCategoryChange(int index);
  void LBPropertiesClick();
  void CBVisibleClick(bool checked);
  std::u16string PageKey(int32_t index) const;
  void ListBox1Click();
  void ShowSetModules(const std::vector<std::u16string>& modules);
  std::vector<std::u16string> EditedModules() const;
  // Stores FSets; on failure the label says so.
  bool StoreSets();
  void ShowActive(const QString& problem = QString());
  bool InPool(const std::u16string& name) const;

  Ui::TMLoaderPage* ui;
  TMLoaderCrashTab* FCrashTab;  // the "Crashes" tab (mloader_crashtab.h), a child of PageControl1
  TMDModuleLoader* FLoader = nullptr;
  std::mutex FFlagsMutex;
  std::vector<BOOL32> FVisible;  // one per record of the loader's page pool
  BOOL32 FSetPagesOnly = MD_FALSE;
  TMDModuleSetList FSets;     // as stored
  int32_t FStoredCount = 0;   // how many sets the settings hold entries for
};
