// main.cpp - the Midavo program.
//
//   Midavo [OPTIONS] [FILE|URL]...   (MDUsageText in UMDCommandLine.h says it all)
//
// The command line is read before anything else: --help, --version and a bad option answer
// without a display and without touching any settings. A start with files looks for a Midavo
// that serves the same settings folder (UMDHandOver.h) and hands them over to it; otherwise this
// one serves that folder's endpoint (on the server's own thread) for as long as it runs. Qt sees
// no argument but the program's name, so no file name is ever taken for a Qt option.
//
// Start-up: the application object ("Midavo 4.0"), the main form (which starts the host), the
// control panel window, attached to the kernel's control panel; then the event loop runs until
// the main form closes ("Shutdown Application"). SIGTERM, SIGINT and SIGHUP close the main form
// the same way, so the host also stops in order when the system or a terminal ends it.
//
// Restart (the Modules page's "Restart now"): once the host has stopped in order and every
// window and the application object are gone, the program replaces itself with a fresh copy of
// the same executable (/proc/self/exe), with the arguments and environment it was started with.
//
// COM initialisation of the original platform has no counterpart here: nothing to do.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImageReader>
#include <QSocketNotifier>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controlpanel/UCPForm.h"
#include "core/UMDCommandLine.h"
#include "core/UMDDisplay.h"
#include "core/UMDHandOver.h"
#include "core/UMainForm.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
}

void CatchTerminationSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// The program until its event loop ends; *restart tells whether it asked to start again.
// Qt asks every image-format plug-in before its own readers, so the first image a window reads
// (the menu bar's extension button, at the window's construction) loads all of them, and the
// libraries under them, on the main thread before the first window can be shown (2-4 ms here,
// with a warm disk cache; more from a cold disk). This thread asks them once while the host
// makes its modules; the window then finds them loaded.
// Made after the application object, joined before it goes.
class TImagePluginWarmUp {
 public:
  TImagePluginWarmUp()
      : FThread([] {
          QBuffer nothing;
          nothing.open(QIODevice::ReadOnly);
          QImageReader(&nothing, "png").canRead();
        }) {}
  ~TImagePluginWarmUp() { FThread.join(); }
  TImagePluginWarmUp(const TImagePluginWarmUp&) = delete;
  TImagePluginWarmUp& operator=(const TImagePluginWarmUp&) = delete;

 private:
  std::thread FThread;
};

int Run(char* program, TMDShellOptions options, bool* restart) {
  // The user's locale (the kernel writes its times in the locale's format); numbers stay in the
  // C format for everything that parses them.
  std::setlocale(LC_ALL, "");
  int argc = 1;
  char* argv[] = {program, nullptr};
  TMDApplication app(argc, argv);
  TImagePluginWarmUp imagePlugins;
  std::setlocale(LC_NUMERIC, "C");

  QString why;
  if (!MDEventLoopServesGLib(&why)) {
    std::fprintf(stderr, "Midavo: %s\n", why.toLocal8Bit().constData());
    return 1;
  }

  CatchTerminationSignals();
  TMainForm mainForm(std::move(options));
  TCPFormOnDemand cpForm;  // the control panel's window, made when first shown
  mainForm.AttachControlPanel(&cpForm);

  std::unique_ptr<QSocketNotifier> stopNotifier;
  if (gSignalPipe[0] >= 0) {
    stopNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &mainForm, [&] {
      char byte;
      [[maybe_unused]] const ssize_t got = ::read(gSignalPipe[0], &byte, 1);
      mainForm.CloseForm();
    });
  }

  const int code = app.exec();
  // The host is down once the main form closed; this only matters when the loop ended otherwise.
  mainForm.FormClose();
  *restart = app.RestartRequested();
  return code;
}

// Starts the program again in this process; returns only when that failed.
void Restart(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::perror("Midavo: could not start again");
}

// Hands the files over to the Midavo serving the settings folder, or takes its endpoint.
// Returns an exit code when this process is done (the files were handed over, or refused);
// otherwise -1, with *server serving the endpoint when nobody else does.
int HandOverOrServe(const TMDCommandLineArgs& args, const std::string& settingsDir,
                    const std::shared_ptr<TMDCommandLine>& commandLine,
                    std::unique_ptr<TMDHandOverServer>* server) {
  std::string why;
  const std::string folder = MDHandOverFolder(&why);
  if (folder.empty()) {
    std::fprintf(stderr, "Midavo: files cannot be handed over to this Midavo: %s\n", why.c_str());
    return -1;
  }
  const std::string path = MDHandOverPath(folder, settingsDir);
  const TMDHandOverLock lock(path);
  if (!args.Items.empty() && !args.NewInstance) {
    std::string message;
    switch (MDHandOver(path, args.Items, args.Enqueue, &message)) {
      case TMDHandOverResult::Delivered:
        return kMDExitOk;
      case TMDHandOverResult::Refused:
        std::fprintf(stderr, "Midavo: the files were refused: %s\n", message.c_str());
        return kMDExitFailure;
      case TMDHandOverResult::Failed:
        std::fprintf(stderr, "Midavo: %s; starting a Midavo of its own\n", message.c_str());
        return -1;
      case TMDHandOverResult::NoInstance:
        break;
    }
  }
  auto candidate = std::make_unique<TMDHandOverServer>(
      path, [commandLine](const std::vector<std::string>& items, bool enqueue) {
        return commandLine->AddBatch(items, enqueue);
      });
  switch (candidate->Listen(&why)) {
    case TMDHandOverServer::TListen::Listening:
      *server = std::move(candidate);
      break;
    case TMDHandOverServer::TListen::Taken:
      break;  // another Midavo serves this folder; this one runs beside it
    case TMDHandOverServer::TListen::Failed:
      std::fprintf(stderr, "Midavo: files cannot be handed over to this Midavo: %s\n", why.c_str());
      break;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as given, for a restart.
  const std::vector<std::string> arguments(argv, argv + argc);
  const TMDCommandLineArgs args =
      MDParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), MDCallerDirectory());
  if (!args.Error.empty()) {
    std::fprintf(stderr, "Midavo: %s\nTry 'Midavo --help' for more.\n", args.Error.c_str());
    return kMDExitUsage;
  }
  if (args.Help) {
    std::fputs(MDUsageText().c_str(), stdout);
    return kMDExitOk;
  }
  if (args.Version) {
    std::fputs(MDVersionText().c_str(), stdout);
    return kMDExitOk;
  }
  struct stat info {};
  if (!args.SettingsDir.empty() &&
      (::stat(args.SettingsDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
    std::fprintf(stderr, "Midavo: the settings folder %s does not exist\n",
                 args.SettingsDir.c_str());
    return kMDExitUsage;
  }

  // The command line of this Midavo; the hand-over server adds what later starts bring.
  auto commandLine = std::make_shared<TMDCommandLine>();
  commandLine->SetFirstBatch(args.Items);
  std::unique_ptr<TMDHandOverServer> server;
  const std::string settingsDir = args.SettingsDir.empty() ? "." : args.SettingsDir;
  if (const int code = HandOverOrServe(args, settingsDir, commandLine, &server); code >= 0)
    return code;

  // The windows are X11 windows: a Wayland session gives them XWayland; no display at all ends
  // here with one line rather than in the toolkit's abort.
  const TMDDisplayChoice display =
      MDChooseDisplay(std::getenv("QT_QPA_PLATFORM"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
  if (!display.Error.empty()) {
    std::fprintf(stderr, "Midavo: %s\n", display.Error.c_str());
    return kMDExitFailure;
  }
  if (!display.Platform.empty()) setenv("QT_QPA_PLATFORM", display.Platform.c_str(), 1);

  TMDShellOptions options;
  options.SettingsDir = MDToUtf16(args.SettingsDir);
  options.CommandLine = commandLine;
  options.CatchCrashes = true;
  bool restart = false;
  const int code = Run(argv[0], std::move(options), &restart);
  server.reset();  // a restarted program serves the endpoint again
  if (restart) Restart(arguments);
  return code;
}
