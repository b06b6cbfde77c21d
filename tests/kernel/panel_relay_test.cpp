// The control panel under the kernel's dispatch thread: pages that change the panel or call
// Synchronize from their HandleMessage, while the main thread works with the panel too.
#include "KernelTest.h"

namespace {

using namespace kerneltest;

// Where every page writes what reached it, in delivery order ("p1 0xFA00").
struct TDeliveryLog {
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(Mutex);
    Lines.push_back(line);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> guard(Mutex);
    return Lines;
  }
  std::mutex Mutex;
  std::vector<std::string> Lines;
};

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// A page with a form that only exists as a flag. Logs each message it receives; a hook may act
// on it (on the dispatch thread).
class TFakePage final : public TMDComImpl<TMDComObject, IMDPropertyPage> {
 public:
  TFakePage(std::string name, TDeliveryLog* log) : Name(std::move(name)), FLog(log) {}

  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDPropertyPage || iid == IID_IMDMessageSink)
        return MDHandOut<IMDPropertyPage>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    if (FLog) FLog->Add(Name + " " + Hex(msg->Msg));
    if (OnMessage) OnMessage(*msg);
    return S_OK;
  }
  HRESULT MDCALL GetPageInfo(TMDPageInfo* info) override {
    *info = TMDPageInfo{};
    info->Name = u"Fake Page";
    return S_OK;
  }
  HRESULT MDCALL SetState(int32_t state) override {
    States.push_back(state);
    if (OnSetState) OnSetState(state);
    return S_OK;
  }
  HRESULT MDCALL ShowPage(MDHANDLE parent, const TMDRect*) override {
    Created = parent != 0;
    return Created ? S_OK : E_FAIL;
  }
  HRESULT MDCALL GetPageTitle(const char16_t** title) override {
    *title = u"Fake Page";
    return S_OK;
  }
  HRESULT MDCALL ClosePage() override {
    ClosedOn = std::this_thread::get_id();
    Created = false;
    return S_OK;
  }
  int32_t MDCALL IsPageCreated() override { return Created ? 1 : 0; }

  const std::string Name;
  std::function<void(const TMDMessage&)> OnMessage;
  std::function<void(int32_t)> OnSetState;
  std::vector<int32_t> States;
  std::atomic<bool> Created{true};
  std::thread::id ClosedOn;

 private:
  TDeliveryLog* FLog;
};

// The window, as far as the panel uses it. Main thread.
class TFakeWindow final : public TMDControlPanelWindow {
 public:
  bool IsWindowVisible() const override { return Visible; }
  void BringToFront() override {}
  void ShowWindow() override { Visible = true; }
  void HideWindow() override { Visible = false; }
  void AddTab(IMDPropertyPage* page) override {
    const TMDRect rect{0, 0, 100, 100};
    if (MD_SUCCEEDED(page->ShowPage(1, &rect))) ++Tabs;
  }
  void ClearTabs() override { Tabs = 0; }

  bool Visible = false;
  int Tabs = 0;
};

class ControlPanel : public Kernel {
 public:
  TMDControlPanel& ReadyPanel(int pages) {
    MakeReady();
    for (int i = 0; i < pages; ++i) {
      Pages.push_back(TComPtr<TFakePage>(new TFakePage("p" + std::to_string(i), &Log)));
      EXPECT_EQ(K->ControlPanel()->AddPage(Pages.back().Get(), MD_FALSE), S_OK);
    }
    // The modules hear a message after the panel's pages: the sentinel tells that the pages
    // are through with it.
    Sentinel = NewModule();
    EXPECT_EQ(K->RegisterModule(Sentinel.Get()), S_OK);
    return *K->ControlPanel();
  }
  void Post(uint32_t id) {
    const TMDMessage m = Message(id);
    ASSERT_EQ(K->HandleMessage(&m), S_OK);
  }
  // Serves the main thread's requests until the sentinel has seen `count` messages.
  bool ServeUntilDelivered(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Sentinel->MessageIds().size() < count && std::chrono::steady_clock::now() < deadline)
      K->WaitAndServeRequests(5);
    return Sentinel->MessageIds().size() >= count;
  }

  TDeliveryLog Log;
  std::vector<TComPtr<TFakePage>> Pages;
  TComPtr<TRecordingModule> Sentinel;
};

constexpr HRESULT kNotCalled = static_cast<HRESULT>(0x8000000Au);

// p1 changes the panel from its HandleMessage on the first message; a second message shows
// who is registered afterwards. The relay goes on with the pages still registered, and every
// page the panel lets go was closed on the main thread.
TEST_F(ControlPanel, PagesChangeThePanelFromTheirHandleMessage) {
  const std::string n = Hex(MDM_NOTIFY), u = Hex(MDM_UPDATE);
  struct TCase {
    const char* What;
    std::function<HRESULT(ControlPanel&, TFakePage* added)> Act;
    std::vector<int> Closed;  // indexes into Pages
    std::vector<std::string> Want;
  };
  const TCase cases[] = {
      {"adds a page",
       [](ControlPanel& t, TFakePage* added) { return t.K->ControlPanel()->AddPage(added, MD_FALSE); },
       {},
       {"p0 " + n, "p1 " + n, "p2 " + n, "p3 " + n, "p0 " + u, "p1 " + u, "p2 " + u, "p3 " + u,
        "p4 " + u}},
      {"removes itself",
       [](ControlPanel& t, TFakePage*) { return t.K->ControlPanel()->RemovePage(t.Pages[1].Get()); },
       {1},
       {"p0 " + n, "p1 " + n, "p2 " + n, "p3 " + n, "p0 " + u, "p2 " + u, "p3 " + u}},
      {"removes a later page",
       [](ControlPanel& t, TFakePage*) { return t.K->ControlPanel()->RemovePage(t.Pages[2].Get()); },
       {2},
       {"p0 " + n, "p1 " + n, "p3 " + n, "p0 " + u, "p1 " + u, "p3 " + u}},
      {"removes an earlier page",
       [](ControlPanel& t, TFakePage*) { return t.K->ControlPanel()->RemovePage(t.Pages[0].Get()); },
       {0},
       {"p0 " + n, "p1 " + n, "p2 " + n, "p3 " + n, "p1 " + u, "p2 " + u, "p3 " + u}},
      {"removes every page",
       [](ControlPanel& t, TFakePage*) { return t.K->ControlPanel()->RemoveAllPages(); },
       {0, 1, 2, 3},
       {"p0 " + n, "p1 " + n}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Pages.clear();
    Log.Lines.clear();
    TWatchdog watchdog(std::string("a page that ") + c.What);
    ReadyPanel(4);  // a fifth page makes the list grow
    TComPtr<TFakePage> added(new TFakePage("p4", &Log));
    std::atomic<HRESULT> result{kNotCalled};
    Pages[1]->OnMessage = [&](const TMDMessage& m) {
      if (m.Msg == MDM_NOTIFY) result = c.Act(*this, added.Get());
    };
    Post(MDM_NOTIFY);
    Post(MDM_UPDATE);
    ASSERT_TRUE(ServeUntilDelivered(2));
    EXPECT_EQ(result.load(), S_OK);
    EXPECT_EQ(Log.Get(), c.Want);
    for (int i : c.Closed) {
      EXPECT_EQ(Pages[i]->ClosedOn, std::this_thread::get_id()) << "p" << i;
      EXPECT_EQ(Pages[i]->RefCount(), 1) << "p" << i << ": the panel let go";
    }
  }
}

// While the dispatch thread waits for the main thread (a page synchronizes from its
// HandleMessage, or a page added from there synchronizes in its SetState), the main thread
// shows the panel, adds a page or removes one: it must keep serving requests meanwhile.
TEST_F(ControlPanel, MainThreadWorksWithThePanelWhileAPageSynchronizes) {
  struct TDispatchSide {
    const char* What;
    std::function<void(ControlPanel&, TFakePage* late, TMDMethod sync)> Act;
  };
  const TDispatchSide dispatchSides[] = {
      {"a page synchronizes",
       [](ControlPanel& t, TFakePage*, TMDMethod sync) { t.K->Synchronize(sync); }},
      {"a page adds a page that synchronizes",
       [](ControlPanel& t, TFakePage* late, TMDMethod sync) {
         late->OnSetState = [&t, sync](int32_t) { t.K->Synchronize(sync); };
         t.K->ControlPanel()->AddPage(late, MD_TRUE);
       }},
  };
  struct TMainSide {
    const char* What;
    std::function<void(ControlPanel&, TMDControlPanel&)> Act;
  };
  const TMainSide mainSides[] = {
      {"Show", [](ControlPanel&, TMDControlPanel& panel) { panel.Show(); }},
      {"AddPage",
       [](ControlPanel&, TMDControlPanel& panel) {
         EXPECT_EQ(panel.AddPage(TComPtr<TFakePage>(new TFakePage("q", nullptr)).Get(), MD_FALSE),
                   S_OK);
       }},
      {"RemovePage",
       [](ControlPanel& t, TMDControlPanel& panel) {
         EXPECT_EQ(panel.RemovePage(t.Pages[2].Get()), S_OK);
       }},
  };
  for (const TDispatchSide& d : dispatchSides) {
    for (const TMainSide& m : mainSides) {
      SCOPED_TRACE(std::string(d.What) + " / " + m.What);
      Pages.clear();
      TWatchdog watchdog(std::string(m.What) + " while " + d.What);
      TMDControlPanel& panel = ReadyPanel(3);
      TFakeWindow window;
      panel.SetForm(&window);
      TSyncProbe probe;
      TComPtr<TFakePage> late(new TFakePage("late", nullptr));
      std::promise<void> entered;
      Pages[1]->OnMessage = [&](const TMDMessage& msg) {
        if (msg.Msg != MDM_NOTIFY) return;
        entered.set_value();
        std::this_thread::sleep_for(20ms);  // let the main thread get to the panel first
        d.Act(*this, late.Get(), probe.Method());
      };
      Post(MDM_NOTIFY);
      ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
      m.Act(*this, panel);
      ASSERT_TRUE(ServeUntilDelivered(1));
      EXPECT_EQ(probe.Runs, 1);
      EXPECT_EQ(probe.RanOn, std::this_thread::get_id());
      panel.SetForm(nullptr);
      TearDown();  // a fresh kernel for the next case
      SetUp();
    }
  }
}

}  // namespace
