// soakprobe.cpp - a library that lets bench_soak drive the playback module of a running host and
// see its notifications. Like the responsiveness probe it is a page without a form (the host
// creates a page of every library and relays every broadcast to the pages). From its creation
// to its release:
//   - every MDM_NOTIFY it hears is logged as "n <code> <param2>" (hexadecimal code, decimal
//     reason), in the order the dispatch thread delivers them;
//   - commands, one a line, come through the FIFO named by MIDAVO_SOAKPROBE_CTL and run on the
//     host's main thread, where the player window calls the player too:
//       open <path>    IMDPlayer::OpenFile      stream <url>   IMDPlayer::OpenStream
//       play           IMDPlayer::Play          close          IMDPlayer::CloseMedia
//       trim           malloc_trim(0): the allocator gives its free memory back to the system,
//                      so that what stays resident is what is in use
//     each logged, once it ran, as "c <command> <status>".
// The log (MIDAVO_SOAKPROBE_LOG) is written line by line, unbuffered, so the benchmark reads it
// while the program runs.
//
// Threads: creation and release on the main thread; HandleMessage on the dispatch thread; the
// reader thread waits on the FIFO and queues each command to the main thread. Log lines are
// written under FLock.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "UMDPlugin.h"

namespace {

class TProbe;

const TMDPageInfo kPage{u"Soak Probe", u"Drives the player for the soak benchmark",
                        u"https://midavo.example.org/bench", MDMakeVersion(1, 0, 0, 0), 0, 0,
                        &MDCreate<TProbe>, nullptr};

std::u16string Utf16(const std::string& text) { return QString::fromUtf8(text.c_str()).toStdU16String(); }

class TProbe final : public TMDComImpl<TMDComObject, IMDPropertyPage> {
 public:
  explicit TProbe(IMDKernel* kernel) : FKernel(kernel) { Start(); }
  ~TProbe() override { Halt(); }

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDPropertyPage || iid == IID_IMDMessageSink)
        return MDHandOut<IMDPropertyPage>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    if (msg && msg->Msg == MDM_NOTIFY) {
      char line[64];
      std::snprintf(line, sizeof line, "n %X %d", static_cast<unsigned>(msg->Param1),
                    static_cast<int>(msg->Param2));
      Write(line);
    }
    return S_OK;
  }
  HRESULT MDCALL GetPageInfo(TMDPageInfo* info) override {
    if (!info) return E_POINTER;
    *info = kPage;
    return S_OK;
  }
  HRESULT MDCALL SetState(int32_t) override { return S_OK; }
  HRESULT MDCALL ShowPage(MDHANDLE, const TMDRect*) override { return E_FAIL; }  // no form
  HRESULT MDCALL GetPageTitle(const char16_t** title) override {
    if (!title) return E_POINTER;
    *title = kPage.Name;
    return S_OK;
  }
  HRESULT MDCALL ClosePage() override { return S_OK; }
  int32_t MDCALL IsPageCreated() override { return 0; }

 private:
  // Main thread.
  void Start() {
    const char* log = std::getenv("MIDAVO_SOAKPROBE_LOG");
    const char* ctl = std::getenv("MIDAVO_SOAKPROBE_CTL");
    if (!log || !*log || !ctl || !*ctl) return;
    FLog = std::fopen(log, "a");
    if (!FLog) return;
    std::setvbuf(FLog, nullptr, _IOLBF, 0);
    FControl = ::open(ctl, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    FHome = std::make_unique<QObject>();  // lives on the main thread: commands are queued to it
    FRun = true;
    FReader = std::thread([this] { Reader(); });
    Write("# probe running");
  }
  // Main thread. The reader ends within 50 ms.
  void Halt() {
    if (!FReader.joinable()) return;
    FRun = false;
    FReader.join();
    FHome.reset();
    if (FControl >= 0) ::close(FControl);
    std::fclose(FLog);
    FLog = nullptr;
  }

  void Write(const std::string& line) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FLog) std::fprintf(FLog, "%s\n", line.c_str());
  }

  void Reader() {
    std::string pending;
    while (FRun) {
      pollfd p{FControl, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(FControl, buf, sizeof buf);
      if (n > 0) pending.append(buf, static_cast<size_t>(n));
      for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        QMetaObject::invokeMethod(FHome.get(), [this, line] { Command(line); }, Qt::QueuedConnection);
      }
    }
  }

  // Main thread.
  void Command(const std::string& line) {
    if (line == "trim") {
      Write("c trim " + std::to_string(::malloc_trim(0)));
      return;
    }
    auto player = MDFindModule<IMDPlayer>(FKernel, u"Simple Playback");
    HRESULT hr = E_NOINTERFACE;
    if (player) {
      if (line.rfind("open ", 0) == 0)
        hr = player->OpenFile(Utf16(line.substr(5)).c_str());
      else if (line.rfind("stream ", 0) == 0)
        hr = player->OpenStream(Utf16(line.substr(7)).c_str());
      else if (line == "play")
        hr = player->Play();
      else if (line == "close")
        hr = player->CloseMedia();
      else
        hr = E_FAIL;
    }
    char status[16];
    std::snprintf(status, sizeof status, "%08X", static_cast<unsigned>(hr));
    Write("c " + line + " " + status);
  }

  IMDKernel* FKernel;  // the host's kernel outlives its pages
  std::FILE* FLog = nullptr;
  int FControl = -1;
  std::unique_ptr<QObject> FHome;
  std::atomic<bool> FRun{false};
  std::thread FReader;
  std::mutex FLock;
};

}  // namespace

MD_EXPORT_PAGES(kPage)
