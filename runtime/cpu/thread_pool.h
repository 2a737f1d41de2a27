// Pools of workers. run() hands one job to a number of workers at once, the calling thread being
// worker 0, and returns when all of them have finished it.
//
// The process has one shared pool (sharedPool()), used by the fused CPU schedule: it starts with no
// helper threads, grows when a call asks for more workers than it has, and is re-created in a
// forked child, whose copy of the pool has no threads behind it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/cpu/system_info.h"  // defaultWorkerCount

namespace quarlen::cpu {

class ThreadPool {
 public:
  explicit ThreadPool(unsigned workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned size() const;
  // Runs job(0) .. job(size() - 1) at once.
  void run(const std::function<void(unsigned worker)>& job);
  // Runs job(0) .. job(workers - 1) at once, first growing the pool to `workers` when it is smaller.
  void run(const std::function<void(unsigned worker)>& job, unsigned workers);

 private:
  void grow(unsigned workers);
  void workerLoop(unsigned worker, std::uint64_t seen);

  std::mutex runMutex_;  // one job at a time, whatever thread submits it
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(unsigned)>* job_ = nullptr;
  std::uint64_t generation_ = 0;
  unsigned active_ = 0;   // workers of the current job, the caller included
  unsigned pending_ = 0;  // helpers of the current job still working on it
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's shared pool. In a forked child the parent's pool is left behind (its threads do not
// exist there) and a new one is made.
ThreadPool& sharedPool();

// Stops the shared pool and joins its threads now; a later sharedPool() makes a new one. For a host
// that unloads the library (the MEX file's exit handler): on Windows the static destructor would
// join them under the loader lock, while the threads wait for that lock to exit, and never return.
void stopSharedPool();

}  // namespace quarlen::cpu
