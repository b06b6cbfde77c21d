// UPlaylistWorker.h - the playlist module's own thread: runs the jobs it is given one at a time,
// in the order they were posted.
//
// The module hands it whatever may take long or block (reading a list file, expanding a folder,
// asking the player to open a stream that may take seconds to connect), so neither the window's
// thread nor the kernel's dispatch thread waits for it.
//
// Threads
//   - Post: any thread, also a job on the worker itself. It never waits for a job.
//   - Stop and the destructor: the owner's thread, never a job. Stop lets the running job end,
//     drops the jobs not started and joins the thread; Post then drops what it is given.
//   - A job must not throw; one that does is cut short there and the worker goes on.
//   - FLock guards FJobs and FStopping.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TPlaylistWorker {
 public:
  using TJob = std::function<void()>;
  TPlaylistWorker();
  ~TPlaylistWorker();
  TPlaylistWorker(const TPlaylistWorker&) = delete;
  TPlaylistWorker& operator=(const TPlaylistWorker&) = delete;

  void Post(TJob job);
  void Stop();

 private:
  void Run();

  std::mutex FLock;
  std::condition_variable FWake;  // a job arrived or the worker stops
  std::deque<TJob> FJobs;
  bool FStopping = false;
  std::thread FThread;  // started last: Run reads the fields above
};
