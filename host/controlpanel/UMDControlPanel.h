// UMDControlPanel.h - the control panel service: the registry of property pages, the two
// control panel actions, and the relay of every dispatched message to the pages.
//
// The window (TCPForm, Qt) is attached through the TMDControlPanelWindow interface, so the
// service itself stays free of Qt.
//
// Threads
//   - HandleMessage runs on the kernel's dispatch thread. For the show and hide actions it only
//     calls OnShowRequest, whose handler (the main form) hands the work to the main thread. It
//     relays the message over a copy of the page list (counted references) taken under the
//     lock and called without it, so a page may add or remove pages (itself included) from its
//     HandleMessage; a page removed meanwhile gets nothing more.
//   - Show, Hide, SetForm and SetState run on the main thread. AddPage may be called from any
//     thread. RemovePage and RemoveAllPages close pages' forms, which live on the main thread:
//     called elsewhere they run there (TMDMainThread::RunOnMainThread), the caller waiting.
// Locks: FLock guards the page list. Order: panel lock, then the window's lock, then a page's
// lock (taken inside ShowPage); the whole order is in docs/threads.md. Show holds the panel lock
// while it builds the tabs, so a page added meanwhile waits. Another thread may hold the panel
// lock while it waits for the main thread (a page's SetState in AddPage may Synchronize), so the
// main thread takes it through TMDMainThread::Lock and waits through TMDMainThread::Pause, which
// serve requests meanwhile.
#pragma once

#include <atomic>
#include <vector>

#include "UMDBase.h"
#include "core/UMDMainThread.h"

// What the service needs of its window. Main thread only.
class TMDControlPanelWindow {
 public:
  virtual bool IsWindowVisible() const = 0;
  virtual void BringToFront() = 0;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  // Creates a tab for the page and lets it show its form there; a failing page gets no tab.
  virtual void AddTab(IMDPropertyPage* page) = 0;
  // Closes every page's form and drops the tabs.
  virtual void ClearTabs() = 0;

 protected:
  ~TMDControlPanelWindow() = default;
};

class TMDControlPanel final : public TMDComImpl<TBaseObject, IMDControlPanel> {
 public:
  // Called as (panel, action code) on the dispatch thread for a show or hide action.
  using TShowRequest = void (*)(void* context, TMDControlPanel* panel, int32_t code);

  // mainThread: the kernel's request queue, which the panel's waits serve.
  TMDControlPanel(IMDKernel* kernel, TMDMainThread* mainThread, TShowRequest onShowRequest,
                  void* context);
  ~TMDControlPanel() override;

  // Where the Modules page keeps the choice to show only the pages of the active module set:
  // section "ControlPanel", boolean key "ModuleSetPagesOnly" (default false).
  static constexpr char16_t kModuleSetPagesSection[] = u"ControlPanel";
  static constexpr char16_t kModuleSetPagesKey[] = u"ModuleSetPagesOnly";

  void SetForm(TMDControlPanelWindow* form) { FForm = form; }
  // Marks optional pages whose library has no module in the active module set: while the
  // "ModuleSetPagesOnly" setting is on, they get no tab. Main thread, after the pages were added.
  void SetPagesOutsideModuleSet(const std::vector<IMDPropertyPage*>& pages);
  TMDControlPanelWindow* Form() const { return FForm; }
  // Main thread.
  void Show();
  void Hide();
  int32_t PageCount();

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override;
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override;
  HRESULT MDCALL SetState(int32_t state) override;
  HRESULT MDCALL AddPage(IMDPropertyPage* page, BOOL32 optional) override;
  HRESULT MDCALL RemovePage(IMDPropertyPage* page) override;
  HRESULT MDCALL RemoveAllPages() override;

 private:
  struct TEntry {
    TComPtr<IMDPropertyPage> Page;
    bool Optional;
    bool OutsideModuleSet = false;
  };

  std::unique_lock<TLock> Lock() { return FMainThread->Lock(FLock); }
  bool IsRegistered(IMDPropertyPage* page);
  HRESULT RemovePageHere(IMDPropertyPage* page);
  HRESULT RemoveAllPagesHere();

  TComPtr<IMDKernel> FKernel;
  TMDMainThread* FMainThread;  // not owned: the kernel outlives its panel
  TComPtr<IMDSettings> FSettings;
  TMDControlPanelWindow* FForm = nullptr;  // not owned
  TLock FLock;
  int32_t FState = 0;
  std::vector<TEntry> FPages;  // guarded by FLock
  std::atomic<uint32_t> FRemovals{0};  // counts removals, so a relay knows when to look again
  TShowRequest FOnShowRequest;
  void* FContext;
};
