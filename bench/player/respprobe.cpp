// respprobe.cpp - a library that measures how quickly a running host answers, for
// bench_responsiveness. It is loaded beside the player window and the playback module. The host
// creates the first two modules it finds and no more (here the window's and the playback
// module's), but a control panel page of every library, with the kernel as its owner, and relays
// every broadcast message to the pages on the dispatch thread: so the probe is a page (without a
// form). From its creation to its release it records two series:
//   main      a 1 ms timer on the host's main thread (the GUI event loop the kernel's
//             Synchronize and the windows are served by) records the time since its last turn:
//             beyond the 1 ms asked for, that is how late the loop was.
//   dispatch  a thread posts a stamped message (kProbeMessage, ignored by every module) every
//             1 ms; the probe's HandleMessage records the time from the post to its delivery on
//             the dispatch thread (posts before the kernel runs are refused and not counted).
// Each sample is written as "m <end_ns> <gap_ns>" or "d <end_ns> <wait_ns>" to the file named
// by MIDAVO_RESPPROBE_LOG (steady clock, comparable across processes on one machine), by a writer
// thread every 50 ms, so a stall of the program does not hold the figures back.
//
// Commands, one a line, come through the FIFO named by MIDAVO_RESPPROBE_CTL:
//   action <code>   post MDM_ACTION with that code, as another module or a remote would
//   slider          on the main thread, find the widest visible horizontal slider (the position
//                   slider) and log "slider <x> <y> <w> <h>" in screen coordinates
// Answers go to the same log as "# ..." lines.
//
// Threads: creation and release on the host's main thread; HandleMessage on the dispatch thread;
// the timer on the main thread and two worker threads (poster, writer) run from creation to
// release. The sample buffer is guarded by FLock; the rest is set on the main thread before the
// workers start and read-only while they run.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSlider>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UMDPlugin.h"

namespace {

// A message id of the probe's own: no other module knows it, so every other one passes it by.
constexpr uint32_t kProbeMessage = 0x4D42;
constexpr auto kPeriod = std::chrono::milliseconds(1);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TProbe;

const TMDPageInfo kPage{u"Responsiveness Probe", u"Measures how quickly the host answers",
                        u"https://midavo.example.org/bench", MDMakeVersion(1, 0, 0, 0), 0, 0,
                        &MDCreate<TProbe>, nullptr};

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
    if (msg && msg->Msg == kProbeMessage) {
      const int64_t now = NowNs();
      Record('d', now, now - static_cast<int64_t>(msg->Param4));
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
    if (!FThreads.empty()) return;
    const char* log = std::getenv("MIDAVO_RESPPROBE_LOG");
    if (!log || !*log) return;
    FLog = std::fopen(log, "a");
    if (!FLog) return;
    if (const char* ctl = std::getenv("MIDAVO_RESPPROBE_CTL"); ctl && *ctl)
      FControl = ::open(ctl, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    FRun = true;
    FTimer = std::make_unique<QTimer>();
    FTimer->setTimerType(Qt::PreciseTimer);
    FTimer->setInterval(kPeriod);
    FLastTurn = NowNs();
    QObject::connect(FTimer.get(), &QTimer::timeout, [this] {
      const int64_t now = NowNs();
      Record('m', now, now - FLastTurn);
      FLastTurn = now;
    });
    FTimer->start();
    FThreads.emplace_back([this] { DispatchProbe(); });
    FThreads.emplace_back([this] { Writer(); });
    Note("# probe running");
  }
  // Main thread. The workers end within 50 ms.
  void Halt() {
    if (FThreads.empty()) return;
    FRun = false;
    for (std::thread& t : FThreads) t.join();
    FThreads.clear();
    FTimer.reset();  // after the writer, which queues calls on it
    Flush();
    if (FControl >= 0) ::close(FControl);
    FControl = -1;
    std::fclose(FLog);
    FLog = nullptr;
  }

  void Record(char series, int64_t end, int64_t wait) {
    std::lock_guard<std::mutex> guard(FLock);
    FSamples.push_back({series, end, wait});
  }
  void Note(const std::string& line) {
    std::lock_guard<std::mutex> guard(FLock);
    FNotes.push_back(line);
  }
  void Flush() {
    std::vector<TSample> samples;
    std::vector<std::string> notes;
    {
      std::lock_guard<std::mutex> guard(FLock);
      samples.swap(FSamples);
      notes.swap(FNotes);
    }
    for (const TSample& s : samples)
      std::fprintf(FLog, "%c %lld %lld\n", s.Series, static_cast<long long>(s.End),
                   static_cast<long long>(s.Wait));
    for (const std::string& n : notes) std::fprintf(FLog, "%s\n", n.c_str());
    std::fflush(FLog);
  }

  void DispatchProbe() {
    TMDMessage msg{};
    msg.Msg = kProbeMessage;
    while (FRun) {
      std::this_thread::sleep_for(kPeriod);
      msg.Param4 = static_cast<uintptr_t>(NowNs());
      FKernel->HandleMessage(&msg);
    }
  }

  void Writer() {
    std::string pending;
    while (FRun) {
      if (FControl >= 0) {
        pollfd p{FControl, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          char buf[256];
          const ssize_t n = ::read(FControl, buf, sizeof buf);
          if (n > 0) pending.append(buf, static_cast<size_t>(n));
          for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            Command(pending.substr(0, eol));
            pending.erase(0, eol + 1);
          }
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      Flush();
    }
  }

  // Writer thread.
  void Command(const std::string& line) {
    if (line.rfind("action ", 0) == 0) {
      TMDMessage msg{};
      msg.Msg = MDM_ACTION;
      msg.Param1 = static_cast<int32_t>(std::strtol(line.c_str() + 7, nullptr, 0));
      const HRESULT hr = FKernel->HandleMessage(&msg);
      Note("# " + line + " posted " + std::to_string(hr));
    } else if (line == "slider") {
      // Not Synchronize: that would hold this thread, and with it the log, while the main
      // thread is stalled. A queued call runs whenever the main loop next turns (the timer is
      // the probe's object on that thread, so the call goes when the probe goes).
      QMetaObject::invokeMethod(FTimer.get(), [this] { Note("# " + FindSlider()); },
                                Qt::QueuedConnection);
    } else {
      Note("# unknown command " + line);
    }
  }

  // Main thread.
  static std::string FindSlider() {
    QSlider* best = nullptr;
    for (QWidget* w : QApplication::allWidgets()) {
      auto* slider = qobject_cast<QSlider*>(w);
      if (!slider || slider->orientation() != Qt::Horizontal || !slider->isVisible()) continue;
      if (!best || slider->width() > best->width()) best = slider;
    }
    if (!best) return "slider none";
    const QPoint at = best->mapToGlobal(QPoint(0, 0));
    return "slider " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " " +
           std::to_string(best->width()) + " " + std::to_string(best->height());
  }

  struct TSample {
    char Series;
    int64_t End;
    int64_t Wait;
  };

  IMDKernel* FKernel;  // the host's kernel outlives its modules
  std::FILE* FLog = nullptr;
  std::unique_ptr<QTimer> FTimer;  // main thread
  int64_t FLastTurn = 0;           // main thread
  int FControl = -1;
  std::atomic<bool> FRun{false};
  std::vector<std::thread> FThreads;
  std::mutex FLock;
  std::vector<TSample> FSamples;  // guarded by FLock
  std::vector<std::string> FNotes;  // guarded by FLock
};

}  // namespace

MD_EXPORT_PAGES(kPage)
