// Pools of workers. run() hands one job of a number of parts to the pool, the calling thread running
// part 0, and returns when every part has finished.
//
// Any number of threads may call run() at once, and their jobs go side by side: a caller starts on
// its own part 0 at once, whatever else the pool is doing, and after it takes its job's remaining
// parts itself whenever no helper thread has taken them yet. So a call never waits for another
// call's job, and a job nested inside a part cannot deadlock.
//
// How the CPUs are shared: a helper takes a part only while fewer threads compute parts (the
// callers inside run() and the busy helpers) than the pool's CPU budget, the CPUs of the process's
// affinity mask when the pool was made. A lone call with the default worker count so keeps every CPU
// busy; calls from several threads at once run on their own threads first and get helpers only for
// the CPUs left over; a call that asks for more workers than the budget runs the extra parts in
// turn. Helpers never take the count above the budget: with c callers at once, at most
// max(budget, c + budget - 1) threads compute, and as soon as the callers outnumber the CPUs no
// helper starts another part.
//
// Where the helpers run: off the processor of the thread that last called run(). Woken by a caller
// that had been idle a while, a helper is otherwise often put on the caller's own processor (Linux
// places a woken thread near the thread that woke it), and the two then take turns on one processor
// for the whole job while another stays idle; on a 2-core machine, a call with pauses between calls
// then took one worker's time about every other call.
//
// Waiting: a helper with nothing to take, and a caller waiting for a helper's last part, poll for
// up to 200 us before they sleep, but only while fewer threads compute or poll than the budget
// allows, so that the polling never takes a processor from a thread with work. A thread that slept
// takes tens of microseconds to run again, and a call often hands the pool its next job sooner.
//
// The process has one shared pool (sharedPool()), used by both CPU paths: it starts with no helper
// threads, grows when a call asks for more workers than it has, and is re-created in a forked
// child, whose copy of the pool has no threads behind it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/cpu/system_info.h"  // defaultWorkerCount

namespace quarlen::cpu {

class ThreadPool {
 public:
  // `workers`: the pool starts with workers - 1 helpers. `cpuBudget`: how many threads may compute
  // parts at once before helpers hold back (0: defaultWorkerCount()).
  explicit ThreadPool(unsigned workers, unsigned cpuBudget = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned size() const;
  // Runs job(0) .. job(size() - 1).
  void run(const std::function<void(unsigned part)>& job);
  // Runs job(0) .. job(parts - 1), each exactly once, first growing the pool to `parts` workers when
  // it is smaller. Parts may run at the same time on different threads or one after another on the
  // same thread, in any order; part 0 always runs on the calling thread, first. An exception thrown
  // by a part is rethrown here (the first one) once every part has finished.
  void run(const std::function<void(unsigned part)>& job, unsigned parts);

 private:
  struct Job {
    const std::function<void(unsigned)>* body = nullptr;
    unsigned parts = 0;
    unsigned next = 1;        // the next part not yet taken
    // Parts 1 .. parts - 1 not yet finished: changed under mutex_, read without it while polling.
    std::atomic<unsigned> unfinished = 0;
    std::exception_ptr failure;
  };

  void grow(unsigned workers);
  void workerLoop();
  // Takes the next part of `job` (under mutex_), or returns false when every part is taken.
  bool take(Job& job, unsigned& part);
  // Runs a taken part (outside mutex_); a helper's part stops counting as computing when it ends.
  void runPart(Job& job, unsigned part, bool helper);
  bool helperMayTake() const;             // under mutex_
  bool mayPoll() const;                   // under mutex_: a CPU that no thread computes or polls on
  // Lets the helpers run anywhere the caller may except on `processor` (under mutex_; a system call
  // only when the processor changed since the last job).
  void keepHelpersOff(int processor);

  const unsigned cpuBudget_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // helpers: a part is queued, or the budget freed up
  std::condition_variable finished_;  // callers: a part of some job finished
  std::deque<Job*> queue_;            // jobs with parts not yet taken, oldest first
  unsigned computing_ = 0;            // threads running a part now, callers and helpers
  unsigned polling_ = 0;              // threads polling before they sleep
  bool stopping_ = false;
  std::atomic<unsigned> jobsQueued_ = 0;  // jobs ever queued (changed under mutex_), for polling helpers
  int helpersKeepOff_ = -1;  // the processor the helpers were last kept off, or -1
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
