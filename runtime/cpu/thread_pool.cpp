#include "runtime/cpu/thread_pool.h"

#include "runtime/cpu/system_info.h"

namespace quarlen::cpu {

ThreadPool::ThreadPool(unsigned workers) { grow(workers); }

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

// Called with runMutex_ held (or from the constructor): no job is running.
void ThreadPool::grow(unsigned workers) {
  std::lock_guard lock(mutex_);
  const unsigned helpers = workers > 1 ? workers - 1 : 0;
  threads_.reserve(helpers);
  while (threads_.size() < helpers) {
    const auto worker = static_cast<unsigned>(threads_.size()) + 1;
    threads_.emplace_back([this, worker, seen = generation_] { workerLoop(worker, seen); });
  }
}

void ThreadPool::run(const std::function<void(unsigned)>& job) { run(job, size()); }

void ThreadPool::run(const std::function<void(unsigned)>& job, unsigned workers) {
  std::lock_guard serial(runMutex_);
  if (workers <= 1) {
    job(0);
    return;
  }
  grow(workers);
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    active_ = workers;
    pending_ = workers - 1;
    ++generation_;
  }
  wake_.notify_all();
  job(0);
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return pending_ == 0; });
  job_ = nullptr;
}

void ThreadPool::workerLoop(unsigned worker, std::uint64_t seen) {
  for (;;) {
    const std::function<void(unsigned)>* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      if (worker >= active_) continue;  // not needed for this job
      job = job_;
    }
    (*job)(worker);
    {
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) finished_.notify_one();
    }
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
