// UMDFormPage.h - a control panel page whose form is a Qt widget (header only; the library
// links Qt Widgets itself).
//
// Override MakeForm (build the form; ownership passes to the page) and, to store settings,
// Apply. The page places the form into the window whose native handle ShowPage receives,
// frees it on ShowPage(0) and ClosePage, and reports whether it exists through IsPageCreated
// (a flag, 1 or 0, not a status).
//
// Threads
//   - ShowPage, ClosePage, MakeForm and destruction run on the host's main thread (Qt's GUI
//     thread), which alone touches the form.
//   - HandleMessage runs on the dispatch thread and calls Apply on MDM_APPLY: Apply must not
//     touch widgets; keep what the form edits in atomics or under a lock of your own.
//   - IsPageCreated may be asked from any thread (an atomic flag).
#pragma once

#include <QWidget>
#include <atomic>

#include "UMDBase.h"

class TMDFormPage : public TMDComImpl<TMDComObject, IMDPropertyPage> {
 public:
  explicit TMDFormPage(const TMDPageInfo& info) : FInfo(info) {}
  ~TMDFormPage() override { FreeForm(); }

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDPropertyPage || iid == IID_IMDMessageSink)
        return MDHandOut<IMDPropertyPage>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    return MDGuard([&]() -> HRESULT {
      if (msg && msg->Msg == MDM_APPLY) Apply();
      return S_OK;
    }, S_OK);
  }
  HRESULT MDCALL GetPageInfo(TMDPageInfo* info) override {
    if (!info) return E_POINTER;
    *info = FInfo;
    return S_OK;
  }
  HRESULT MDCALL SetState(int32_t) override { return S_OK; }
  // parent 0 frees the form (and answers E_FAIL); otherwise the form is made on first use and
  // placed into the native window `parent`, filling `rect` when given.
  HRESULT MDCALL ShowPage(MDHANDLE parent, const TMDRect* rect) override {
    return MDGuard([&]() -> HRESULT {
      if (parent == 0) return FreeForm(), E_FAIL;
      QWidget* host = QWidget::find(static_cast<WId>(parent));
      if (!host) return E_FAIL;
      if (!FForm) {
        FForm = MakeForm();
        if (!FForm) return E_FAIL;
        FCreated = true;
      }
      FForm->setParent(host);
      if (rect) FForm->setGeometry(rect->Left, rect->Top, rect->Right - rect->Left, rect->Bottom - rect->Top);
      FForm->show();
      return S_OK;
    }, E_FAIL);
  }
  HRESULT MDCALL GetPageTitle(const char16_t** title) override {
    if (!title) return E_POINTER;
    *title = FInfo.Name;  // static text: stays readable
    return S_OK;
  }
  HRESULT MDCALL ClosePage() override {
    FreeForm();
    return S_OK;
  }
  int32_t MDCALL IsPageCreated() override { return FCreated ? 1 : 0; }

 protected:
  // Main thread. A new parentless widget; the page owns and frees it.
  virtual QWidget* MakeForm() = 0;
  // Dispatch thread, on MDM_APPLY. No widget may be touched here.
  virtual void Apply() {}
  QWidget* Form() const { return FForm; }

 private:
  void FreeForm() {
    FCreated = false;
    delete FForm;
    FForm = nullptr;
  }

  const TMDPageInfo& FInfo;
  QWidget* FForm = nullptr;  // main thread only
  std::atomic<bool> FCreated{false};
};
