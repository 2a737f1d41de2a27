#include "runtime/cpu/thread_pool.h"

#include <chrono>

#include "base/platform.h"  // spinPause
#include "runtime/cpu/system_info.h"

namespace quarlen::cpu {

namespace {

// How long a thread that may soon be needed polls before it sleeps. A sleeping thread took up to
// about 110 us to run again on the virtual machines we measured (its processor halts, and waking it
// goes through the host), while a fused call hands the pool two jobs, the second within a few tens
// of microseconds of the first, and its caller waits for the helper's last part at the end of each.
// Polling on a processor that no other thread computes or polls on costs nothing else: 2 to 4 % of
// a 2-worker call at 1080p, measured against sleeping at once in the same process.
constexpr auto POLL_BEFORE_SLEEP = std::chrono::microseconds(200);

// Polls, with `lock` (the pool's) let go and counted among the `polling` threads, until done() or
// POLL_BEFORE_SLEEP has passed.
template <class Done>
void pollAWhile(std::unique_lock<std::mutex>& lock, unsigned& polling, Done&& done) {
  ++polling;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + POLL_BEFORE_SLEEP;
  while (!done() && std::chrono::steady_clock::now() < until) spinPause();
  lock.lock();
  --polling;
}

}  // namespace

ThreadPool::ThreadPool(unsigned workers, unsigned cpuBudget)
    : cpuBudget_(cpuBudget == 0 ? defaultWorkerCount() : cpuBudget) {
  grow(workers);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

unsigned ThreadPool::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(threads_.size()) + 1;
}

void ThreadPool::grow(unsigned workers) {
  std::lock_guard lock(mutex_);
  const unsigned helpers = workers > 1 ? workers - 1 : 0;
  if (threads_.size() >= helpers) return;
  threads_.reserve(helpers);
  while (threads_.size() < helpers) threads_.emplace_back([this] { workerLoop(); });
  helpersKeepOff_ = -1;  // the new helpers may run anywhere yet
}

void ThreadPool::keepHelpersOff(int processor) {
  if (processor < 0 || processor == helpersKeepOff_) return;
  keepOffProcessor(threads_, processor);
  helpersKeepOff_ = processor;
}

bool ThreadPool::take(Job& job, unsigned& part) {
  if (job.next >= job.parts) return false;
  part = job.next++;
  if (job.next == job.parts) std::erase(queue_, &job);  // fully handed out: no longer offered
  return true;
}

void ThreadPool::runPart(Job& job, unsigned part, bool helper) {
  std::exception_ptr failure;
  try {
    (*job.body)(part);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    if (helper) --computing_;
    if (failure && !job.failure) job.failure = failure;
    --job.unfinished;
  }
  // The job's caller may be waiting for this part, and a helper for the CPU it leaves.
  finished_.notify_all();
  wake_.notify_one();
}

bool ThreadPool::helperMayTake() const { return !queue_.empty() && computing_ < cpuBudget_; }

bool ThreadPool::mayPoll() const { return computing_ + polling_ < cpuBudget_; }

void ThreadPool::run(const std::function<void(unsigned)>& job) { run(job, size()); }

void ThreadPool::run(const std::function<void(unsigned)>& job, unsigned parts) {
  if (parts <= 1) {
    job(0);
    return;
  }
  grow(parts);
  Job j;
  j.body = &job;
  j.parts = parts;
  j.unfinished = parts - 1;
  const int processor = currentProcessor();
  {
    std::lock_guard lock(mutex_);
    keepHelpersOff(processor);
    queue_.push_back(&j);
    jobsQueued_.fetch_add(1, std::memory_order_relaxed);
    ++computing_;  // this thread, on part 0
  }
  for (unsigned i = 1; i < parts; ++i) wake_.notify_one();

  std::exception_ptr failure;
  try {
    job(0);
  } catch (...) {
    failure = std::current_exception();
  }
  // The parts no helper has taken yet are this thread's own work. It keeps counting as computing
  // until it has none left, so that no helper takes its CPU between two of its parts.
  std::unique_lock lock(mutex_);
  unsigned part = 0;
  while (take(j, part)) {
    lock.unlock();
    runPart(j, part, false);
    lock.lock();
  }
  --computing_;
  if (j.unfinished != 0 && mayPoll())  // a helper runs its last part
    pollAWhile(lock, polling_, [&] { return j.unfinished.load(std::memory_order_relaxed) == 0; });
  finished_.wait(lock, [&] { return j.unfinished == 0; });
  if (!failure) failure = j.failure;
  lock.unlock();
  wake_.notify_one();  // this thread stops computing: a helper may use its CPU for another job
  if (failure) std::rethrow_exception(failure);
}

void ThreadPool::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Nothing to take now, after a part or on starting: the next job may be a moment away.
    if (!stopping_ && !helperMayTake() && mayPoll()) {
      const unsigned queued = jobsQueued_.load(std::memory_order_relaxed);
      pollAWhile(lock, polling_, [&] { return jobsQueued_.load(std::memory_order_relaxed) != queued; });
    }
    wake_.wait(lock, [this] { return stopping_ || helperMayTake(); });
    if (stopping_) return;
    Job& job = *queue_.front();
    unsigned part = 0;
    if (!take(job, part)) continue;
    ++computing_;
    lock.unlock();
    runPart(job, part, true);
    lock.lock();
  }
}

namespace {

// The shared pool and the process that made it. Destroyed when the library is unloaded (its
// threads run the library's code), except in a forked child, where its threads never existed and
// joining them would hang: there the old pool is left as it is.
struct SharedPool {
  std::mutex mutex;
  ThreadPool* pool = nullptr;
  unsigned long owner = 0;
  SharedPool() = default;
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;
  ~SharedPool() {
    if (pool != nullptr && owner == processId()) delete pool;
  }
};

SharedPool shared;

}  // namespace

ThreadPool& sharedPool() {
  std::lock_guard lock(shared.mutex);
  const unsigned long self = processId();
  if (shared.pool == nullptr || shared.owner != self) {
    shared.pool = new ThreadPool(1);  // a forked child's old pool stays behind, unused
    shared.owner = self;
  }
  return *shared.pool;
}

void stopSharedPool() {
  std::lock_guard lock(shared.mutex);
  if (shared.pool != nullptr && shared.owner == processId()) delete shared.pool;
  shared.pool = nullptr;
}

}  // namespace quarlen::cpu
