/*
 * Implements the property page registry. AddPage appends pages under the lock and sets them ready.
 * HandleMessage passes show and hide actions to the show request callback and relays every message
 * to a snapshot of the pages. RemovePage and RemoveAllPages run on the main thread: they close the
 * forms, poll until none is left, drop the entries and bump FRemovals. Show asks the window for
 * one tab per page the settings allow; Hide hides the window and clears its tabs. SetState with
 * KS_STOPPING does both Hide and RemoveAllPages.
 */
#include "controlpanel/UMDControlPanel.h"

#include <algorithm>
#include <mutex>

namespace {
const TMDActionItem kActions[] = {
    {u"Show Control Panel", MDA_SHOW_CONTROL_PANEL, MDA_SHOW_CONTROL_PANEL},
    {u"Hide Control Panel", MDA_HIDE_CONTROL_PANEL, MDA_HIDE_CONTROL_PANEL},
};

// Poll interval in milliseconds while waiting for pages to report their forms gone.
constexpr int kClosePollMs = 10;
}  // namespace

TMDControlPanel::TMDControlPanel(IMDKernel* kernel, TMDMainThread* mainThread,
                                 TShowRequest onShowRequest, void* context)
    : FKernel(kernel),
      FMainThread(mainThread),
      FSettings(TComPtr<IMDSettings>::Query(kernel)),
      FOnShowRequest(onShowRequest),
      FContext(context) {
  // If the kernel offers no IMDActionList, no actions are registered.
  if (auto actions = TComPtr<IMDActionList>::Query(kernel))
    for (const TMDActionItem& item : kActions) actions->AddAction(&item);
}

TMDControlPanel::~TMDControlPanel() {
  FSettings = nullptr;
  FKernel = nullptr;
  FForm = nullptr;
  // released is declared before guard, so it is destroyed after the lock is freed; the pages' last
  // releases happen without the panel lock.
  std::vector<TEntry> released;
  std::lock_guard<TLock> guard(FLock);
  released.swap(FPages);
}

HRESULT MDCALL TMDControlPanel::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    // Both interfaces are handed out as the IMDControlPanel pointer.
    if (iid == IID_IMDControlPanel || iid == IID_IMDMessageSink)
      return MDHandOut<IMDControlPanel>(this, obj);
    return TBaseObject::QueryInterface(iid, obj);
  });
}

HRESULT MDCALL TMDControlPanel::HandleMessage(const TMDMessage* msg) {
  if (!msg) return S_OK;
  // Show and hide actions go to the callback and are still relayed to the pages below.
  if (msg->Msg == MDM_ACTION &&
      (msg->Param1 == MDA_SHOW_CONTROL_PANEL || msg->Param1 == MDA_HIDE_CONTROL_PANEL) &&
      FOnShowRequest)
    FOnShowRequest(FContext, this, msg->Param1);
  std::vector<TComPtr<IMDPropertyPage>> pages;
  uint32_t removals = 0;
  {
    auto guard = Lock();
    // The counter read with the snapshot tells the relay whether any removal happened since. While
    // it is unchanged, no page is looked up again. For example, if page A's HandleMessage removes
    // page B, the counter moves, B is looked up, is not found, and is skipped.
    removals = FRemovals.load(std::memory_order_acquire);
    pages.reserve(FPages.size());
    for (const TEntry& entry : FPages) pages.push_back(entry.Page);
  }
  for (const TComPtr<IMDPropertyPage>& page : pages) {
    if (FRemovals.load(std::memory_order_acquire) != removals && !IsRegistered(page.Get()))
      continue;
    page->HandleMessage(msg);
  }
  // A page removed meanwhile may be held by this copy alone: its last release, which may free
  // its form, belongs on the main thread.
  if (FRemovals.load(std::memory_order_acquire) != removals && !FMainThread->IsMainThread())
    FMainThread->RunOnMainThread([&] { pages.clear(); });
  return S_OK;
}

bool TMDControlPanel::IsRegistered(IMDPropertyPage* page) {
  auto guard = Lock();
  for (const TEntry& entry : FPages)
    if (entry.Page.Get() == page) return true;
  return false;
}

HRESULT MDCALL TMDControlPanel::SetState(int32_t state) {
  FState = state;
  if (state == KS_STOPPING) {
    Hide();
    RemoveAllPages();
  }
  return S_OK;
}

HRESULT MDCALL TMDControlPanel::AddPage(IMDPropertyPage* page, BOOL32 optional) {
  if (!page) return E_POINTER;
  auto guard = Lock();
  const size_t before = FPages.size();
  try {
    FPages.push_back({TComPtr<IMDPropertyPage>(page), optional != 0});
    // SetState runs under the panel lock. Duplicate pages are not rejected.
    page->SetState(KS_READY);
    return S_OK;
  } catch (...) {
    // Pages added meanwhile by the same thread stay; this one goes.
    for (size_t i = FPages.size(); i-- > before;)
      if (FPages[i].Page.Get() == page) {
        FPages.erase(FPages.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    return E_FAIL;
  }
}

void TMDControlPanel::SetPagesOutsideModuleSet(const std::vector<IMDPropertyPage*>& pages) {
  auto guard = Lock();
  for (TEntry& entry : FPages)
    entry.OutsideModuleSet =
        std::find(pages.begin(), pages.end(), entry.Page.Get()) != pages.end();
}

HRESULT MDCALL TMDControlPanel::RemovePage(IMDPropertyPage* page) {
  if (!page) return E_POINTER;
  // Stays E_UNEXPECTED if the lambda never runs.
  HRESULT result = E_UNEXPECTED;
  try {
    FMainThread->RunOnMainThread([&] { result = RemovePageHere(page); });
  } catch (...) {
    return E_UNEXPECTED;
  }
  return result;
}

HRESULT TMDControlPanel::RemovePageHere(IMDPropertyPage* page) {
  // Declared before the guard, so the reference is released after the lock is freed.
  TComPtr<IMDPropertyPage> released;  // let go after the lock
  auto guard = Lock();
  try {
    auto registered = [&] {
      return std::find_if(FPages.begin(), FPages.end(),
                          [&](const TEntry& entry) { return entry.Page.Get() == page; });
    };
    // A page that is not listed gives S_FALSE, and its ClosePage is not called.
    if (registered() == FPages.end()) return S_FALSE;
    page->ClosePage();
    while (page->IsPageCreated() != 0) FMainThread->Pause(kClosePollMs);
    // Requests served while waiting may have changed the list: look for the page again.
    const auto it = registered();
    // Already removed during the wait: S_OK, and the counter is not bumped again.
    if (it == FPages.end()) return S_OK;
    released = std::move(it->Page);
    FPages.erase(it);
    FRemovals.fetch_add(1, std::memory_order_acq_rel);
    return S_OK;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT MDCALL TMDControlPanel::RemoveAllPages() {
  HRESULT result = E_FAIL;
  try {
    FMainThread->RunOnMainThread([&] { result = RemoveAllPagesHere(); });
  } catch (...) {
    return E_FAIL;
  }
  return result;
}

HRESULT TMDControlPanel::RemoveAllPagesHere() {
  std::vector<TComPtr<IMDPropertyPage>> released;  // let go after the lock
  auto guard = Lock();
  // S_FALSE when there is nothing to remove.
  if (FPages.empty()) return S_FALSE;
  try {
    // Requests served while waiting may add pages: go on until none is left.
    while (!FPages.empty()) {
      std::vector<TComPtr<IMDPropertyPage>> closing;
      for (const TEntry& entry : FPages) closing.push_back(entry.Page);
      for (const TComPtr<IMDPropertyPage>& page : closing) page->ClosePage();
      for (;;) {
        bool anyOpen = false;
        for (const TComPtr<IMDPropertyPage>& page : closing)
          if (page->IsPageCreated() != 0) anyOpen = true;
        if (!anyOpen) break;
        FMainThread->Pause(kClosePollMs);
      }
      for (const TComPtr<IMDPropertyPage>& page : closing) {
        const auto it = std::find_if(FPages.begin(), FPages.end(),
                                     [&](const TEntry& entry) { return entry.Page.Get() == page.Get(); });
        if (it == FPages.end()) continue;
        released.push_back(std::move(it->Page));
        FPages.erase(it);
      }
      // One bump per round, so relays look again after each batch.
      FRemovals.fetch_add(1, std::memory_order_acq_rel);
    }
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

int32_t TMDControlPanel::PageCount() {
  auto guard = Lock();
  return static_cast<int32_t>(FPages.size());
}

void TMDControlPanel::Show() {
  if (!FForm) return;
  if (FForm->IsWindowVisible()) {
    FForm->BringToFront();
    return;
  }
  {
    auto guard = Lock();
    BOOL32 setPagesOnly = MD_FALSE;
    // With no settings, the setting counts as off.
    if (FSettings)
      FSettings->ReadBool(kModuleSetPagesSection, kModuleSetPagesKey, MD_FALSE, &setPagesOnly);
    // A copy: a page may add or remove pages while it shows itself.
    const std::vector<TEntry> pages = FPages;
    for (const TEntry& entry : pages) {
      bool shown = true;
      // Required pages always get a tab. Optional ones are left out if they lie outside the module
      // set while the setting is on, or if their entry under ControlPanel.PropertyPages, keyed by
      // the page name after StripSpaces, is false; the default is true.
      if (entry.Optional && entry.OutsideModuleSet && setPagesOnly) {
        shown = false;
      } else if (entry.Optional) {
        // The return of GetPageInfo is unchecked; the zeroed info makes a null Name an empty key.
        TMDPageInfo info{};
        entry.Page->GetPageInfo(&info);
        std::u16string key = info.Name ? info.Name : u"";
        StripSpaces(key);
        BOOL32 visible = MD_TRUE;
        if (FSettings)
          FSettings->ReadBool(u"ControlPanel.PropertyPages", key.c_str(), MD_TRUE, &visible);
        shown = visible != 0;
      }
      if (shown) FForm->AddTab(entry.Page.Get());
    }
  }
  // The window is shown after the lock is released, with all the tabs built.
  FForm->ShowWindow();
}

void TMDControlPanel::Hide() {
  if (!FForm) return;
  FForm->HideWindow();
  // Every Show rebuilds the tabs, so Hide drops them, and ClearTabs lets the pages free their
  // forms.
  FForm->ClearTabs();
}
