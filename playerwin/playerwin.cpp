// playerwin.cpp - the "Player Window" library: one module that gives the host a player window,
// and one optional control panel page with the window's options.
//
// The library uses the public contract and Qt alone. It runs inside the host process and shares
// the host's application object; without one (a host that runs no Qt application) the module
// stays idle.
//
// Threads
//   - Module and page construction, SetState, Stop, ShowPage and destruction run on the host's
//     main thread, which also owns the window.
//   - HandleMessage runs on the kernel's dispatch thread; it hands notifications and actions to
//     the window with queued calls. FWindowLock guards FWindow between the dispatch thread
//     (which only posts to it) and the main thread (which creates and destroys it); a call
//     still queued when the window goes is dropped by Qt with the window.
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <memory>
#include <mutex>

#include "UMDFormPage.h"
#include "UMDPlugin.h"
#include "UPlayerCommandLine.h"
#include "UPlayerWindow.h"

namespace {

class TPlayerModule;
class TPlayerPage;

// The window's own actions; the action list keeps the name pointers.
const TMDActionItem kWindowActions[] = {
    {u"Raise Window", MDA_RAISE_WINDOW, MDA_RAISE_WINDOW},
};

HRESULT MDCALL RegisterWindowActions(IMDActionList* actions) {
  if (actions)
    for (const auto& action : kWindowActions) actions->AddAction(&action);
  return S_OK;
}

const TMDModuleInfo kModule{u"Player Window", u"The player's main window: video, transport, memory",
                            u"https://midavo.example.org/playerwin", MDMakeVersion(1, 0, 0, 0), 0, 0,
                            &MDCreate<TPlayerModule>, nullptr, &RegisterWindowActions};
const TMDPageInfo kPage{u"Player Window", u"Options of the player window",
                        u"https://midavo.example.org/playerwin", MDMakeVersion(1, 0, 0, 0), 0, 0,
                        &MDCreate<TPlayerPage>, nullptr};

class TPlayerModule final : public TMDModuleBase {
 public:
  explicit TPlayerModule(IMDKernel* kernel) : TMDModuleBase(kModule), FKernel(kernel) {}
  ~TPlayerModule() override { CloseWindow(); }

  // Dispatch thread.
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    return MDGuard([&]() -> HRESULT {
      if (!msg || (msg->Msg != MDM_NOTIFY && msg->Msg != MDM_ACTION)) return S_OK;
      const bool notify = msg->Msg == MDM_NOTIFY;
      const int32_t code = msg->Param1;
      if (notify && code == MDN_COMMANDLINE) OpenFromCommandLine(msg->Param2);
      std::lock_guard<std::mutex> guard(FWindowLock);
      if (TPlayerWindow* window = FWindow) {
        QMetaObject::invokeMethod(
            window, [window, notify, code] { notify ? window->Notify(code) : window->Action(code); },
            Qt::QueuedConnection);
      }
      return S_OK;
    });
  }

  // Main thread.
  HRESULT MDCALL SetState(int32_t state) override {
    return MDGuard([&]() -> HRESULT {
      if (state == KS_RUNNING) OpenWindow();
      else if (state == KS_STOPPING || state == KS_READY) CloseWindow();
      return S_OK;
    });
  }

 private:
  void OpenWindow() {
    if (FWindow || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    auto player = MDFindModule<IMDPlayer>(FKernel, u"Simple Playback");
    auto video = MDFindModule<IMDVideo>(FKernel, u"Simple Playback");
    MDPlayerPreferCommandLine(FKernel);
    auto* window = new TPlayerWindow(FKernel, player.Get(), video.Get());
    std::lock_guard<std::mutex> guard(FWindowLock);
    FWindow = window;
  }

  // Dispatch thread: a batch of the command line arrived; the window opens its first item.
  void OpenFromCommandLine(int32_t batch) {
    const QString item = MDPlayerCommandLineItem(FKernel, batch);
    if (item.isEmpty()) return;
    std::lock_guard<std::mutex> guard(FWindowLock);
    if (TPlayerWindow* window = FWindow)
      QMetaObject::invokeMethod(window, [window, item] { window->OpenMedia(item); },
                                Qt::QueuedConnection);
  }

  void CloseWindow() {
    TPlayerWindow* window = nullptr;
    {
      std::lock_guard<std::mutex> guard(FWindowLock);
      window = std::exchange(FWindow, nullptr);
    }
    if (!window) return;
    window->Shutdown();
    delete window;
  }

  IMDKernel* FKernel;  // outlives its modules
  std::mutex FWindowLock;
  TPlayerWindow* FWindow = nullptr;  // guarded by FWindowLock; created and destroyed on the main thread
};

// The page: whether the window offers to resume a file where it was left.
// Main thread but HandleMessage (dispatch thread), which reads the atomic FOfferResume only.
class TPlayerPage final : public TMDFormPage {
 public:
  explicit TPlayerPage(IMDKernel* kernel) : TMDFormPage(kPage), FSettings(TComPtr<IMDSettings>::Query(kernel)) {
    int32_t offer = 1;
    if (FSettings) FSettings->ReadInteger(u"PlayerWindow", u"OfferResume", 1, &offer);
    FOfferResume = offer != 0;
  }

 private:
  void Apply() override {
    if (FSettings) FSettings->WriteInteger(u"PlayerWindow", u"OfferResume", FOfferResume.load() ? 1 : 0);
  }
  QWidget* MakeForm() override {
    auto form = std::make_unique<QWidget>();
    form->setObjectName(QStringLiteral("PlayerWindowForm"));
    auto* layout = new QVBoxLayout(form.get());
    auto* box = new QGroupBox(QStringLiteral("Player window"), form.get());
    auto* inner = new QVBoxLayout(box);
    auto* about = new QLabel(QStringLiteral("The window remembers your recent files, its size, the volume "
                                            "and where you stopped in the last file."), box);
    about->setWordWrap(true);
    auto* offer = new QCheckBox(QStringLiteral("Offer to resume a file where I left it"), box);
    offer->setObjectName(QStringLiteral("CBOfferResume"));
    offer->setChecked(FOfferResume.load());
    QObject::connect(offer, &QCheckBox::toggled, [this](bool on) { FOfferResume = on; });
    inner->addWidget(about);
    inner->addWidget(offer);
    layout->addWidget(box);
    layout->addStretch(1);
    return form.release();
  }

  TComPtr<IMDSettings> FSettings;
  std::atomic<bool> FOfferResume{true};
};

}  // namespace

MD_EXPORT_MODULES(kModule)
MD_EXPORT_PAGES(kPage)
