// UMDMainThread.h - what the host's services need of the main thread's request queue.
//
// The kernel's dispatch thread may wait for the main thread (a receiver calls Synchronize) while
// it holds a lock. A main thread that then blocks on that lock without serving requests would
// never wake again, so every main-thread wait for such a lock goes through Lock or Pause here.
// The locks, their order and who may hold them while waiting are written down in
// docs/threads.md.
#pragma once

#include <functional>
#include <mutex>

#include "UMDBase.h"

class TMDMainThread {
 public:
  virtual bool IsMainThread() const = 0;
  // Takes `lock`. On the main thread it serves Synchronize requests while another thread
  // holds it; elsewhere it simply blocks.
  virtual std::unique_lock<TLock> Lock(TLock& lock) = 0;
  // Waits `ms`; the main thread serves Synchronize requests meanwhile.
  virtual void Pause(int ms) = 0;
  // Runs `work` on the main thread and returns once it ran: at once when called there,
  // through a Synchronize request otherwise. An exception of `work` reaches the caller.
  virtual void RunOnMainThread(const std::function<void()>& work) = 0;

 protected:
  ~TMDMainThread() = default;
};
