// UOpenerThread.h - the player window's opener thread: one thread, made with the window, that
// runs the window's blocking open calls (OpenFile, OpenStream) one after the other.
//
// One thread for the window's life rather than one per open: making a thread sets up its
// thread-local storage under a lock of the dynamic loader, and the media framework holds that
// lock for the whole load of its decoders (40-70 ms), which it starts when the window is up. A
// thread made at the first open made the window stand still until that load had ended.
//
// Threads: Run and Wait are called on the GUI thread, the jobs run on the opener thread. The
// destructor waits for the jobs handed in and ends the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TOpenerThread {
 public:
  TOpenerThread();
  ~TOpenerThread();
  TOpenerThread(const TOpenerThread&) = delete;
  TOpenerThread& operator=(const TOpenerThread&) = delete;

  // Runs `job` on the opener thread, after the jobs handed in before it.
  void Run(std::function<void()> job);
  // Returns once every job handed in has run.
  void Wait();

 private:
  void Loop();

  std::mutex FLock;  // guards the three fields below, with FCv
  std::condition_variable FCv;
  std::deque<std::function<void()>> FJobs;
  bool FBusy = false;  // a job is running
  bool FStop = false;
  std::thread FThread;  // last: started once the fields above exist
};
