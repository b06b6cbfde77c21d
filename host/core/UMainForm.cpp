/*
 * Wraps Qt's application so that an exception escaping any event handler is caught in notify and
 * shown on the main thread, and checks that the event loop runs on GLib. The invisible main form
 * builds the host options, starts the host and stops it when it closes. Calls that arrive from
 * other threads are posted back to the form as queued calls: kernel wakeups serve the request
 * queue, a shutdown arms ShutTimer, and a show or hide code arms CPTimer. Each timer is
 * single-shot with a 1 ms interval, so its work runs on a later turn of the event loop.
 */
#include "core/UMainForm.h"

#include <QAbstractEventDispatcher>
#include <QCloseEvent>
#include <QThread>

#include "controlpanel/UCPForm.h"
#include "controlpanel/UMDBuiltinPages.h"
#include "core/UExceptionForm.h"
#include "core/UMDHost.h"

// ---------------------------------------------------------------------------------------------
// TMDApplication
// ---------------------------------------------------------------------------------------------

TMDApplication::TMDApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("Midavo"));
  setApplicationVersion(QStringLiteral("4.0"));
  setApplicationDisplayName(QStringLiteral("Midavo 4.0"));
  // The main form is never shown and the control panel comes and goes: the application ends
  // when the main form closes, not when the last window does.
  setQuitOnLastWindowClosed(false);
}

bool TMDApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    HandleException(std::current_exception());
    // Returning false reports the event as not handled; the loop goes on.
    return false;
  }
}

void TMDApplication::HandleException(const std::exception_ptr& exception) {
  // From another thread the call is posted to the application's thread; the captured exception_ptr
  // keeps the exception alive until then.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, [this, exception] { HandleException(exception); }, Qt::QueuedConnection);
    return;
  }
  try {
    if (FOnException)
      FOnException(exception);
    else
      ShowException(exception);
  } catch (...) {
    // Nothing may leave the handler: the event loop goes on.
  }
}

void TMDApplication::ShowException(const std::exception_ptr& exception) {
  TExceptionForm form;
  form.SetException(exception);
  form.exec();
}

bool MDEventLoopServesGLib(QString* why) {
  // Uses the application's thread, or the current thread when no application object exists yet.
  QAbstractEventDispatcher* dispatcher =
      QAbstractEventDispatcher::instance(QCoreApplication::instance()
                                             ? QCoreApplication::instance()->thread()
                                             : QThread::currentThread());
  if (dispatcher && dispatcher->inherits("QEventDispatcherGlib")) return true;
  if (why)
    *why = QStringLiteral(
        "Midavo needs Qt's GLib event loop, which serves the windows of its plug-ins, but Qt "
        "runs without it (%1). Unset QT_NO_GLIB and start Midavo again.")
               .arg(dispatcher ? QString::fromLatin1(dispatcher->metaObject()->className())
                               : QStringLiteral("no event dispatcher"));
  return false;
}

// ---------------------------------------------------------------------------------------------
// TMainForm
// ---------------------------------------------------------------------------------------------

TMainForm::TMainForm(QWidget* parent) : TMainForm(TMDShellOptions{}, parent) {}

TMainForm::TMainForm(TMDShellOptions options, QWidget* parent)
    : QWidget(parent),
      ShutTimer(new QTimer(this)),
      CPTimer(new QTimer(this)),
      FShellOptions(std::move(options)) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QStringLiteral("Midavo 4.0"));
  ShutTimer->setObjectName(QStringLiteral("ShutTimer"));
  // Single-shot with a 1 ms interval: the timeout runs on a later turn of the event loop.
  ShutTimer->setInterval(1);
  ShutTimer->setSingleShot(true);
  connect(ShutTimer, &QTimer::timeout, this, &TMainForm::ShutTimerTimer);
  CPTimer->setObjectName(QStringLiteral("CPTimer"));
  CPTimer->setInterval(1);
  CPTimer->setSingleShot(true);
  connect(CPTimer, &QTimer::timeout, this, &TMainForm::CPTimerTimer);
  // A start-up failure is shown rather than thrown out of the constructor; the form still exists
  // without a working host.
  try {
    FormCreate();
  } catch (...) {
    if (auto* app = qobject_cast<TMDApplication*>(QCoreApplication::instance()))
      app->HandleException(std::current_exception());
    else
      TMDApplication::ShowException(std::current_exception());
  }
}

TMainForm::~TMainForm() { FormClose(); }

void TMainForm::FormCreate() {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  // A frameless window of zero size stays invisible even though it has a native handle.
  setGeometry(0, 0, 0, 0);
  if (auto* app = qobject_cast<TMDApplication*>(QCoreApplication::instance()))
    app->SetOnException([](const std::exception_ptr& e) { TMDApplication::ShowException(e); });

  TMDHostOptions options;
  // winId creates the native window if it does not exist yet.
  options.MainWindow = static_cast<MDHANDLE>(winId());
  options.OnShutdown = TMDMethod{&TMainForm::OnShutdown, this};
  options.Application = QCoreApplication::instance();
  options.BuiltinPages = MDBuiltinPages();
  options.ShowRequest = &TMainForm::OnShowRequest;
  options.ShowRequestContext = this;
  options.SettingsDir = FShellOptions.SettingsDir;
  options.CommandLine = FShellOptions.CommandLine;
  options.CatchCrashes = FShellOptions.CatchCrashes;

  // Synchronize requests from other threads wake the main loop, which serves them.
  options.MainThreadWakeup = [this] {
    // Each wakeup posts one call; because ServeRequests takes the whole queue, extra posted calls
    // find it empty and do nothing.
    QMetaObject::invokeMethod(this, [this] { ServeKernelRequests(); }, Qt::QueuedConnection);
  };
  MDStartHost(FKernel, options);
}

void TMainForm::FormClose() {
  if (!FKernel) return;
  // The window loses its kernel reference before the host stops.
  if (FCPForm) FCPForm->SetKernel(nullptr);
  MDStopHost(FKernel);
  FCPForm = nullptr;
}

void TMainForm::CloseForm() {
  FormClose();
  // Queued, so the loop ends only after the current event, such as closeEvent, has returned.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  CloseForm();
  event->accept();
}

void TMainForm::AttachControlPanel(TCPWindow* form) {
  // Without a kernel or control panel nothing is attached and FCPForm keeps its value.
  if (!FKernel || !FKernel->ControlPanel()) return;
  FCPForm = form;
  FKernel->ControlPanel()->SetForm(form);
  if (form) form->SetKernel(FKernel.get());
}

void TMainForm::ServeKernelRequests() {
  if (FKernel) FKernel->ServeRequests();
}

void TMainForm::ShutTimerTimer() {
  ShutTimer->stop();
  CloseForm();
}

void TMainForm::CPTimerTimer() {
  CPTimer->stop();
  TMDControlPanel* panel = FKernel ? FKernel->ControlPanel() : nullptr;
  if (!panel) return;
  // The acquire load pairs with the release store in OnShowRequest; codes other than show and hide
  // are ignored.
  switch (FCPTag.load(std::memory_order_acquire)) {
    case MDA_SHOW_CONTROL_PANEL:
      panel->Show();
      break;
    case MDA_HIDE_CONTROL_PANEL:
      panel->Hide();
      break;
    default:
      break;
  }
}

void MDCALL TMainForm::OnShutdown(void* data, void* /*sender*/) {
  auto* form = static_cast<TMainForm*>(data);
  // Started through a queued call because the timer belongs to the form's thread.
  QMetaObject::invokeMethod(form, [form] { form->ShutTimer->start(); }, Qt::QueuedConnection);
}

void TMainForm::OnShowRequest(void* context, TMDControlPanel* /*panel*/, int32_t code) {
  auto* form = static_cast<TMainForm*>(context);
  // Stored before the post, so the timer reads the latest code; a second request before the timer
  // fires restarts it with the newer code.
  form->FCPTag.store(code, std::memory_order_release);
  QMetaObject::invokeMethod(form, [form] { form->CPTimer->start(); }, Qt::QueuedConnection);
}
