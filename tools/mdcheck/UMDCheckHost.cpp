// UMDCheckHost.cpp - mdcheck --host: the plug-in in a real host, beside the shipped plug-ins.
#include "UMDCheckHost.h"

#include <QApplication>
#include <QWidget>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "UMDPlugin.h"
#include "core/UMDHost.h"

namespace {

namespace fs = std::filesystem;

// A message no module acts upon: the sentinel module, registered last, sees it after everyone.
constexpr uint32_t kMarker = 0x7F5Au;

const TMDModuleInfo kSentinelInfo{u"mdcheck sentinel", u"Notes the checker's marker message", u"",
                                  0, 0, 0, nullptr, nullptr, nullptr};

class TSentinel final : public TMDModuleBase {
 public:
  TSentinel() : TMDModuleBase(kSentinelInfo) {}
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    if (msg && msg->Msg == kMarker) FSeen.store(msg->Param1);
    return S_OK;
  }
  int32_t Seen() const { return FSeen.load(); }

 private:
  std::atomic<int32_t> FSeen{0};
};

// --- the child ----------------------------------------------------------------------------------

class THostChild {
 public:
  THostChild(int out, std::string library) : FOut(out), FLibrary(std::move(library)) {}

  void Run() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "mdcheck";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QWidget mainForm;  // the window handle the host hands out; never shown
    // A step that failed leaves the host in no state to go on from.
    if (!Step("host.start", [&] { return Start(app, mainForm); })) ::_exit(0);
    if (!Step("host.broadcasts", [&] { return Broadcasts(); })) ::_exit(0);
    if (!ShowPages()) ::_exit(0);
    Step("host.stop", [&] {
      FSentinel.Reset();
      MDStopHost(FKernel);
      return std::string("shut down");
    });
    ::_exit(0);  // the parent has what it needs; leave Qt and the libraries as they are
  }

 private:
  void Write(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(FOut, text.data(), text.size());
  }
  // "B name" when a step begins, "E name P|F detail" when it ends.
  template <class F>
  bool Step(const std::string& name, F body) {
    Write("B " + name);
    std::string detail;
    bool passed = true;
    try {
      detail = body();
    } catch (const std::exception& e) {
      passed = false;
      detail = e.what();
    } catch (...) {
      passed = false;
      detail = "an exception left the host";
    }
    for (char& c : detail)
      if (c == '\n') c = ' ';
    Write("E " + name + (passed ? " P " : " F ") + detail);
    return passed;
  }

  // Serves the kernel's requests and Qt's events until `done` holds (the parent's watchdog ends
  // a wait that never does).
  void Pump(const std::function<bool()>& done) {
    for (;;) {
      FKernel->ServeRequests();
      QApplication::processEvents();
      if (done()) return;
      FKernel->WaitAndServeRequests(5);
    }
  }
  void PumpFor(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Pump([&] { return std::chrono::steady_clock::now() >= until; });
  }
  IMDKernel* Kernel() { return static_cast<IMDKernel*>(FKernel.get()); }

  std::string Start(QApplication& app, QWidget& mainForm) {
    TMDHostOptions options;
    options.MainWindow = static_cast<MDHANDLE>(mainForm.winId());
    options.Application = &app;
    options.Log = [this](const std::string& line) { FLog += line + "; "; };
    // The sentinel runs after every module of the set: it sees a broadcast after all of them.
    FSentinel = TComPtr<TSentinel>(new TSentinel);
    options.OnReady = [this](TMDKernel& kernel) { kernel.RegisterModule(FSentinel.Get()); };
    MDStartHost(FKernel, options);
    PumpFor(300);  // what the modules do once the kernel runs (the window appears, ...)
    std::string names;
    int count = 0;
    if (auto walker = TComPtr<IMDEnumModules>::Query(Kernel())) {
      TComPtr<IMDModule> module;
      while (walker->Next(module.Put()) == S_OK && module) {
        TMDModuleInfo info{};
        if (MD_SUCCEEDED(module->GetModuleInfo(&info)) && info.Name && module.Get() != FSentinel.Get())
          names += (count++ ? ", " : "") + MDToUtf8(info.Name);
      }
    }
    if (FKernel->State() != KS_RUNNING) throw std::runtime_error("the kernel did not reach KS_RUNNING: " + FLog);
    return std::to_string(count) + " module(s) running: " + (count ? names : "none (" + FLog + ")");
  }

  std::string Broadcasts() {
    const struct {
      uint32_t Msg;
      int32_t Param1;
    } messages[] = {{MDM_NOTIFY, MDN_STOPPED}, {MDM_NOTIFY, MDN_CLOSED}, {MDM_ACTION, 0x7FEE},
                    {MDM_UPDATE, 0},          {MDM_PAGE_NOTIFY, 0},     {0x7ABC, 0}};
    for (const auto& m : messages) {
      TMDMessage msg{};
      msg.Msg = m.Msg;
      msg.Param1 = m.Param1;
      FKernel->HandleMessage(&msg);
    }
    TMDMessage marker{};
    marker.Msg = kMarker;
    marker.Param1 = 1;
    FKernel->HandleMessage(&marker);
    Pump([&] { return FSentinel->Seen() == 1; });
    return std::to_string(std::size(messages)) + " messages delivered to every module";
  }

  // Each page of the library under test, made as the control panel makes it (the kernel as
  // owner), shown in a window of the host's, then closed and released.
  bool ShowPages() {
    void* handle = ::dlopen(("Modules/" + FLibrary).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return true;
    auto countOf = reinterpret_cast<TMDGetCountFunc>(::dlsym(handle, "DLLGetPropertyCount"));
    auto pageOf = reinterpret_cast<TMDGetPageInfoFunc>(::dlsym(handle, "DLLGetPropertyPage"));
    ::dlclose(handle);  // the host keeps it loaded
    int32_t count = 0;
    if (!countOf || !pageOf || MD_FAILED(countOf(&count))) return true;
    for (int32_t i = 0; i < count; ++i) {
      TMDPageInfo info{};
      if (MD_FAILED(pageOf(i, &info)) || !info.CreatePage) continue;
      if (!Step("host.page[" + std::to_string(i) + "].show", [&] { return ShowPage(info); })) return false;
    }
    return true;
  }

  std::string ShowPage(const TMDPageInfo& info) {
    void* obj = nullptr;
    const HRESULT hr = info.CreatePage(Kernel(), &IID_IMDPropertyPage, &obj);
    if (MD_FAILED(hr) || !obj) throw std::runtime_error("the factory failed with the kernel as owner");
    TComPtr<IMDPropertyPage> page = TComPtr<IMDPropertyPage>::Adopt(static_cast<IMDPropertyPage*>(obj));
    QWidget host;
    host.resize(480, 360);
    host.show();
    TMDRect rect{0, 0, 480, 360};
    const HRESULT shown = page->ShowPage(static_cast<MDHANDLE>(host.winId()), &rect);
    PumpFor(100);
    // A broadcast while the page is up: the page may react to it on the dispatch thread.
    TMDMessage update{};
    update.Msg = MDM_UPDATE;
    FKernel->HandleMessage(&update);
    PumpFor(100);
    page->ClosePage();
    PumpFor(50);
    page.Reset();  // released while the application exists, as the control panel does
    return std::string(MD_SUCCEEDED(shown) ? "shown and closed" : "ShowPage failed: no form") + " in the running host";
  }

  int FOut;
  std::string FLibrary;  // its file name in Modules
  std::unique_ptr<TMDKernel> FKernel;
  TComPtr<TSentinel> FSentinel;
  std::string FLog;
};

// --- the parent ---------------------------------------------------------------------------------

// Makes the run folder; its Modules folder holds the shipped libraries and the one under test.
std::string MakeRunFolder(const std::string& library, const std::string& shipped, std::string* libName,
                          std::string* error) {
  char pattern[] = "/tmp/mdcheck-host-XXXXXX";
  if (!::mkdtemp(pattern)) return *error = "could not make a run folder", "";
  const fs::path run = pattern;
  std::error_code ec;
  fs::create_directory(run / "Modules", ec);
  *libName = fs::path(library).filename().string();
  if (!shipped.empty())
    for (const char* name : {"vidcore.so", "playerwin.so", "playlist.so"})
      if (name != *libName && fs::exists(fs::path(shipped) / name))
        fs::copy_file(fs::path(shipped) / name, run / "Modules" / name, ec);
  fs::copy_file(library, run / "Modules" / *libName, ec);
  if (ec) return *error = "could not copy the library: " + ec.message(), "";
  return run.string();
}

}  // namespace

std::string MDShippedModulesDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  for (const fs::path& dir : {self.parent_path() / "Modules", self.parent_path() / ".." / "lib" / "midavo" / "Modules"})
    if (fs::is_directory(dir, ec)) return fs::weakly_canonical(dir, ec).string();
  return "";
}

void MDCheckInHost(const std::string& library, const std::string& shipped, int stepTimeoutMs,
                   const std::function<void(const TMDHostStepResult&)>& report) {
  std::string libName, error;
  const std::string run = MakeRunFolder(library, shipped, &libName, &error);
  if (run.empty()) return report({"host.start", false, error});
  int fds[2];
  if (::pipe(fds) != 0) return report({"host.start", false, "pipe failed"});
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(2, 1);  // whatever the host and the plug-ins print goes to stderr
    if (::chdir(run.c_str()) != 0) ::_exit(3);
    THostChild(fds[1], libName).Run();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string buffer, current = "host.start";
  bool open = false;  // a step began and has not ended
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepTimeoutMs);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      const std::string line = buffer.substr(0, end);
      const size_t space = line.find(' ', 2);
      const std::string name = line.substr(2, space == std::string::npos ? std::string::npos : space - 2);
      if (line.rfind("B ", 0) == 0) {
        current = name;
        open = true;
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepTimeoutMs);
      } else if (line.rfind("E ", 0) == 0 && space != std::string::npos && line.size() >= space + 2) {
        open = false;
        report({name, line[space + 1] == 'P', line.size() > space + 3 ? line.substr(space + 3) : ""});
      }
    }
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timedOut && open) {
    report({current, false, "timed out after " + std::to_string(stepTimeoutMs / 1000) +
                                " s: the host hung in this step (a HandleMessage that never returns, "
                                "or a deadlock through Synchronize?)"});
  } else if (open) {
    report({current, false, WIFSIGNALED(status) ? std::string("the host crashed in this step: ") + strsignal(WTERMSIG(status))
                                                : "the host ended in this step (exit status " +
                                                      std::to_string(WEXITSTATUS(status)) + ")"});
  } else if (timedOut) {
    report({current, false, "timed out after " + std::to_string(stepTimeoutMs / 1000) + " s between steps"});
  }
  std::error_code ec;
  fs::remove_all(run, ec);
}
