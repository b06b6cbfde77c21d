// hello_page.cpp - a property page library: one page, "Hello Page", on the control panel.
//
// The control panel hands the page the native handle of the window to fill (ShowPage).
// TMDFormPage makes our Qt form on first use, places it there, and frees it when told to
// (parent 0 or ClosePage). Everything but HandleMessage (and so Apply) runs on the host's main
// thread, Qt's GUI thread.
#include <QCheckBox>
#include <QVBoxLayout>
#include <atomic>

#include "UMDFormPage.h"
#include "UMDPlugin.h"

namespace {

class THelloPage;
const TMDPageInfo kInfo = {u"Hello Page", u"A page from a plug-in", u"https://example.org/hello",
                           MDMakeVersion(1, 0, 0, 0), 0, 0, &MDCreate<THelloPage>, nullptr};

class THelloPage final : public TMDFormPage {
 public:
  THelloPage() : TMDFormPage(kInfo) {}

 private:
  QWidget* MakeForm() override {
    auto* form = new QWidget;
    auto* box = new QCheckBox(QStringLiteral("Say hello at start"), form);
    box->setChecked(FHello);
    QObject::connect(box, &QCheckBox::toggled, [this](bool on) { FHello = on; });
    (new QVBoxLayout(form))->addWidget(box);
    return form;
  }
  // Dispatch thread, on MDM_APPLY: store the settings; no widget may be touched here.
  void Apply() override {}

  std::atomic<bool> FHello{false};  // edited on the main thread, read by Apply
};

}  // namespace

// A page library exports the page pair instead of (or as well as) the module pair.
MD_EXPORT_PAGES(kInfo)
