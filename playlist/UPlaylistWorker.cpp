// UPlaylistWorker.cpp - the playlist module's own thread.
#include "UPlaylistWorker.h"

TPlaylistWorker::TPlaylistWorker() : FThread([this] { Run(); }) {}

TPlaylistWorker::~TPlaylistWorker() { Stop(); }

void TPlaylistWorker::Post(TJob job) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FStopping) return;
    FJobs.push_back(std::move(job));
  }
  FWake.notify_one();
}

void TPlaylistWorker::Stop() {
  std::deque<TJob> dropped;  // released outside the lock, after the thread ended
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = true;
    dropped.swap(FJobs);
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TPlaylistWorker::Run() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    FWake.wait(lock, [&] { return FStopping || !FJobs.empty(); });
    if (FStopping) return;
    TJob job = std::move(FJobs.front());
    FJobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // what the job holds goes outside the lock
    lock.lock();
  }
}
