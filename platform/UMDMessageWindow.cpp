// UMDMessageWindow.cpp - hidden message windows over GLib main contexts.
//
// A window is a record in a process-wide table keyed by its handle, with a queue of posted
// messages. Posting appends to the queue and, when the queue was idle, attaches an idle source
// to the window's main context that carries only the handle; when the context dispatches it, the
// handle is looked up again and the queued messages are handed to the procedure in posting
// order, so a destroyed window's messages fall on the floor. Destroying a window also destroys
// its pending idle source: the source's callback is code of this library, which may be unloaded
// before the context runs again.
//
// A window may be destroyed on any thread, also while its procedure runs on the window's own
// thread (an owner destroyed by another thread while its events are handled): destroying waits
// until no procedure of the window runs on another thread, and no procedure starts after that.
// A procedure that destroys its own window (or a thread that destroys it from inside a procedure
// it is running) does not wait for itself.
//
// Threads: the table is guarded by WindowsMutex, each queue by its window's QueueLock; neither
// is held while a procedure runs. A window's procedure runs on the thread iterating its context
// (MDSendMessage: on the caller's).
#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "UMDPlatform.h"

namespace {

struct TPosted {
  uint32_t Msg;
  uintptr_t WParam;
  intptr_t LParam;
};

struct TWindow {
  TMDWindowProc Proc;
  GMainContext* Context;  // one reference
  std::mutex QueueLock;
  std::deque<TPosted> Queue;  // guarded by QueueLock
  bool Scheduled = false;     // an idle source is attached; guarded by QueueLock
  GSource* Pending = nullptr;  // that source (one reference); guarded by QueueLock
  bool Dead = false;           // deallocated: nothing is scheduled any more; guarded by QueueLock
  std::vector<std::thread::id> Running;  // threads inside the procedure now; guarded by QueueLock
  std::condition_variable Idle;          // signalled when a procedure returns
  ~TWindow() {
    if (Pending) g_source_unref(Pending);
    g_main_context_unref(Context);
  }
};

std::mutex WindowsMutex;
std::map<MDHANDLE, std::shared_ptr<TWindow>> Windows;  // guarded by WindowsMutex
MDHANDLE NextHandle = 0x10000;                         // guarded by WindowsMutex

std::shared_ptr<TWindow> FindWindow(MDHANDLE handle) {
  std::lock_guard<std::mutex> g(WindowsMutex);
  auto it = Windows.find(handle);
  return it == Windows.end() ? nullptr : it->second;
}

// Runs the procedure unless the window is dead, counting the call as in progress meanwhile.
intptr_t CallProc(TWindow& w, const TPosted& p) {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> g(w.QueueLock);
    if (w.Dead) return 0;
    w.Running.push_back(self);
  }
  struct TDone {
    TWindow& W;
    std::thread::id Self;
    ~TDone() {
      std::lock_guard<std::mutex> g(W.QueueLock);
      W.Running.erase(std::find(W.Running.begin(), W.Running.end(), Self));
      W.Idle.notify_all();
    }
  } done{w, self};
  return w.Proc(p.Msg, p.WParam, p.LParam);
}

gboolean DispatchPosted(gpointer data) {
  auto w = FindWindow(reinterpret_cast<MDHANDLE>(data));
  if (!w) return G_SOURCE_REMOVE;
  std::deque<TPosted> batch;
  {
    std::lock_guard<std::mutex> g(w->QueueLock);
    batch.swap(w->Queue);
    w->Scheduled = false;
    if (w->Pending) g_source_unref(w->Pending);
    w->Pending = nullptr;
  }
  for (const TPosted& p : batch) {
    try {
      CallProc(*w, p);
    } catch (...) {
      // A window procedure has nobody to report to; the message is done with.
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

MDHANDLE MDAllocateHWnd(TMDWindowProc proc) {
  auto w = std::make_shared<TWindow>();
  w->Proc = std::move(proc);
  w->Context = g_main_context_ref_thread_default();
  std::lock_guard<std::mutex> g(WindowsMutex);
  MDHANDLE h = NextHandle++;
  Windows.emplace(h, std::move(w));
  return h;
}

void MDDeallocateHWnd(MDHANDLE window) {
  std::shared_ptr<TWindow> dead;  // released outside the lock
  {
    std::lock_guard<std::mutex> g(WindowsMutex);
    auto it = Windows.find(window);
    if (it == Windows.end()) return;
    dead = std::move(it->second);
    Windows.erase(it);
  }
  std::unique_lock<std::mutex> g(dead->QueueLock);
  dead->Dead = true;
  dead->Queue.clear();
  if (dead->Pending) {
    g_source_destroy(dead->Pending);
    g_source_unref(dead->Pending);
    dead->Pending = nullptr;
  }
  // What the procedure uses may go once this returns: wait for calls on other threads.
  const std::thread::id self = std::this_thread::get_id();
  dead->Idle.wait(g, [&] {
    return std::all_of(dead->Running.begin(), dead->Running.end(), [&](std::thread::id t) { return t == self; });
  });
}

bool MDPostMessage(MDHANDLE window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  auto w = FindWindow(window);
  if (!w) return false;
  std::lock_guard<std::mutex> g(w->QueueLock);
  if (w->Dead) return false;
  w->Queue.push_back({msg, wParam, lParam});
  if (w->Scheduled) return true;
  w->Scheduled = true;
  // Attached under the queue lock, so a deallocation on the window's thread either sees the
  // source and destroys it or comes before it and stops it from being made.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, DispatchPosted, reinterpret_cast<gpointer>(window), nullptr);
  g_source_attach(src, w->Context);  // wakes the context
  w->Pending = src;                  // keeps the reference
  return true;
}

intptr_t MDSendMessage(MDHANDLE window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  auto w = FindWindow(window);
  return w ? CallProc(*w, {msg, wParam, lParam}) : 0;
}
