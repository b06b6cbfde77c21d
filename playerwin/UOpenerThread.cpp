// UOpenerThread.cpp - the player window's one opener thread.
#include "UOpenerThread.h"

TOpenerThread::TOpenerThread() : FThread([this] { Loop(); }) {}

TOpenerThread::~TOpenerThread() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  FCv.notify_all();
  FThread.join();
}

void TOpenerThread::Run(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FJobs.push_back(std::move(job));
  }
  FCv.notify_all();
}

void TOpenerThread::Wait() {
  std::unique_lock<std::mutex> g(FLock);
  FCv.wait(g, [this] { return FJobs.empty() && !FBusy; });
}

void TOpenerThread::Loop() {
  std::unique_lock<std::mutex> g(FLock);
  for (;;) {
    FCv.wait(g, [this] { return FStop || !FJobs.empty(); });
    if (FJobs.empty()) return;  // stopped, and nothing left to run
    std::function<void()> job = std::move(FJobs.front());
    FJobs.pop_front();
    FBusy = true;
    g.unlock();
    job();
    job = nullptr;  // what the job holds goes on this thread, before it counts as done
    g.lock();
    FBusy = false;
    FCv.notify_all();
  }
}
