/*
 * Runs the runtime API's kernels on the CPU. Memory is a table of allocations addressed by their
 * 1-based position, and freed blocks are kept as spares, up to SPARE_LIMIT_BYTES, for reuse by a
 * later malloc of the same size. Large copies, clears and compares are split among the shared
 * pool's workers. A launch takes three steps in order: configureCall, then setupArgument for each
 * argument, then launch. The kernel must have been registered by registerFunction. mutex_ guards
 * all state, and every step can be written to a log.
 */
#include "runtime/cpu/executor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <random>
#include <sstream>
#include <utility>

#include "runtime/cpu/cpu_kernels.h"

namespace quarlen::cpu {
namespace {

// Every allocation uses this alignment; releaseMemory must pass the same value to the matching
// delete.
constexpr std::align_val_t ALLOCATION_ALIGNMENT{256};

// Address 3, for example, is written "@3".
std::string addressText(DeviceAddress address) { return "@" + std::to_string(address); }

std::string dimText(Dim3 d) { return std::to_string(d.x) + "x" + std::to_string(d.y) + "x" + std::to_string(d.z); }

}  // namespace

// Zero workers asks for the default count; the thread permutation starts as 0..255 and is reversed
// or shuffled from the seed, so one seed always gives the same order.
CpuExecutor::CpuExecutor(CpuExecutorOptions options)
    : options_(options), workers_(options.workers == 0 ? defaultWorkerCount() : options.workers) {
  std::iota(permutation_.begin(), permutation_.end(), std::uint8_t{0});
  if (options_.order == ThreadOrder::reversed) {
    std::reverse(permutation_.begin(), permutation_.end());
  } else if (options_.order == ThreadOrder::shuffled) {
    std::mt19937 random(options_.shuffleSeed);
    std::shuffle(permutation_.begin(), permutation_.end(), random);
  }
}

// Frees the live allocations first and then every spare.
CpuExecutor::~CpuExecutor() {
  for (Allocation& allocation : allocations_) releaseMemory(allocation.data);
  dropSpares(0);
}

void CpuExecutor::releaseMemory(std::byte* data) {
  if (data != nullptr) ::operator delete[](data, ALLOCATION_ALIGNMENT);
}

// Spares are removed from the front, so the oldest go first, until their total is at most
// keepBytes; a keepBytes of 0 empties the list.
void CpuExecutor::dropSpares(std::size_t keepBytes) {
  while (!spares_.empty() && spareBytes_ > keepBytes) {  // the oldest spares go first
    spareBytes_ -= spares_.front().bytes;
    releaseMemory(spares_.front().data);
    spares_.erase(spares_.begin());
  }
}

// Only a spare of exactly the same size is reused; otherwise new memory is allocated.
std::byte* CpuExecutor::takeMemory(std::size_t bytes) {
  // A spare of the same size first: its pages are mapped already, so a call that comes again with
  // the same image size pays no page faults.
  auto spare = std::find_if(spares_.begin(), spares_.end(), [&](const Allocation& a) { return a.bytes == bytes; });
  if (spare != spares_.end()) {
    std::byte* data = spare->data;
    spareBytes_ -= spare->bytes;
    spares_.erase(spare);
    return data;
  }
  // A zero-byte request still gets one byte, so the allocation has a non-null pointer and its slot
  // counts as live.
  const std::size_t size = std::max<std::size_t>(bytes, 1);
  auto* data = static_cast<std::byte*>(::operator new[](size, ALLOCATION_ALIGNMENT, std::nothrow));
  if (data == nullptr && !spares_.empty()) {  // memory is short: give the spares back and try once more
    dropSpares(0);
    data = static_cast<std::byte*>(::operator new[](size, ALLOCATION_ALIGNMENT, std::nothrow));
  }
  return data;
}

// After the push, the total is trimmed back to the limit. If the limit is L and the spares hold L
// - 10 bytes, a 20-byte spare makes L + 10, and the oldest spares go until at most L remain.
void CpuExecutor::keepSpare(Allocation allocation) {
  // Larger than the limit: it would push out every other spare. Empty: it would count for nothing
  // against the limit, and so never be trimmed.
  if (allocation.bytes > SPARE_LIMIT_BYTES || allocation.bytes == 0) {
    releaseMemory(allocation.data);
    return;
  }
  spares_.push_back(allocation);
  spareBytes_ += allocation.bytes;
  dropSpares(SPARE_LIMIT_BYTES);
}

void CpuExecutor::inParallel(std::size_t bytes, const std::function<void(std::size_t, std::size_t)>& part) {
  // Large copies and clears are shared among the workers: one core alone does not reach the
  // memory's bandwidth. Small ones are not worth waking them for.
  constexpr std::size_t PARALLEL_BYTES = std::size_t{1} << 20;
  const std::size_t workers = workers_;
  if (bytes < PARALLEL_BYTES || workers == 1) {
    if (bytes != 0) part(0, bytes);
    return;
  }
  // Each worker's share is rounded up to a multiple of 64 bytes. For 2097152 bytes and 3 workers:
  // (699050 + 63) / 64 * 64 = 699072, and the last worker's end is clamped from 2097216 to
  // 2097152.
  const std::size_t share = (bytes / workers + 63) / 64 * 64;
  sharedPool().run(
      [&](unsigned worker) {
        // Clamping gives workers past the end an empty range, which they skip.
        const std::size_t begin = std::min(bytes, share * worker);
        const std::size_t end = std::min(bytes, begin + share);
        if (begin < end) part(begin, end);
      },
      static_cast<unsigned>(workers));
}

// Callers already hold mutex_; the line is dropped unless keepLog is set.
void CpuExecutor::record(std::string line) {
  if (options_.keepLog) log_.push_back(std::move(line));
}

std::vector<std::string> CpuExecutor::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void CpuExecutor::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Address 0 is never issued, and the slot of a freed address has null data, so both are rejected.
CpuExecutor::Allocation* CpuExecutor::find(DeviceAddress address) {
  if (address == 0 || address > allocations_.size()) return nullptr;
  Allocation& allocation = allocations_[address - 1];
  return allocation.data != nullptr ? &allocation : nullptr;
}

const CpuExecutor::Allocation* CpuExecutor::find(DeviceAddress address) const {
  // The non-const overload changes nothing, so casting away const here is only for sharing its
  // code.
  return const_cast<CpuExecutor*>(this)->find(address);
}

void* CpuExecutor::resolve(DeviceAddress address) const {
  std::lock_guard lock(mutex_);
  const Allocation* allocation = find(address);
  return allocation != nullptr ? allocation->data : nullptr;
}

std::size_t CpuExecutor::allocationBytes(DeviceAddress address) const {
  std::lock_guard lock(mutex_);
  const Allocation* allocation = find(address);
  return allocation != nullptr ? allocation->bytes : 0;
}

std::size_t CpuExecutor::liveAllocations() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(allocations_.begin(), allocations_.end(), [](const Allocation& a) { return a.data != nullptr; }));
}

std::size_t CpuExecutor::spareBytes() const {
  std::lock_guard lock(mutex_);
  return spareBytes_;
}

void CpuExecutor::releaseSpares() {
  std::lock_guard lock(mutex_);
  dropSpares(0);
}

int CpuExecutor::setDevice(int device) {
  std::lock_guard lock(mutex_);
  record("device " + std::to_string(device));
  // Only device 0 and CALLERS_DEVICE are accepted; the request is logged either way.
  return device == 0 || device == CALLERS_DEVICE ? runtimeSuccess : runtimeInvalidValue;
}

int CpuExecutor::malloc(DeviceAddress* slot, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (slot == nullptr) return runtimeInvalidValue;
  *slot = 0;
  // liveBytes_ only grows after this check passes, so it never exceeds capacityBytes and the
  // subtraction cannot wrap.
  if (bytes > options_.capacityBytes - liveBytes_) {
    record("malloc refused " + std::to_string(bytes));
    return runtimeMemoryAllocation;
  }
  std::byte* data = takeMemory(bytes);
  if (data == nullptr) {
    record("malloc refused " + std::to_string(bytes));
    return runtimeMemoryAllocation;
  }
  // The lowest free address, so that a call's buffers get the same addresses every time.
  auto freeSlot =
      std::find_if(allocations_.begin(), allocations_.end(), [](const Allocation& a) { return a.data == nullptr; });
  if (freeSlot == allocations_.end()) freeSlot = allocations_.insert(allocations_.end(), Allocation{});
  *freeSlot = Allocation{data, bytes};
  liveBytes_ += bytes;
  *slot = static_cast<DeviceAddress>(freeSlot - allocations_.begin() + 1);
  record("malloc " + addressText(*slot) + " " + std::to_string(bytes));
  return runtimeSuccess;
}

// The block goes to the spares, or is released, and the slot is emptied, so freeing the same
// address again finds nothing and returns runtimeInvalidValue; the next malloc may hand the
// address out again.
int CpuExecutor::free(DeviceAddress address) {
  std::lock_guard lock(mutex_);
  Allocation* allocation = find(address);
  if (allocation == nullptr) return runtimeInvalidValue;
  keepSpare(*allocation);
  liveBytes_ -= allocation->bytes;
  *allocation = Allocation{};
  record("free " + addressText(address));
  return runtimeSuccess;
}

// Clears only the first bytes of the allocation, which may be fewer than its size.
int CpuExecutor::clear(DeviceAddress address, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  Allocation* allocation = find(address);
  if (allocation == nullptr || bytes > allocation->bytes) return runtimeInvalidValue;
  inParallel(bytes, [&](std::size_t begin, std::size_t end) { std::memset(allocation->data + begin, 0, end - begin); });
  record("clear " + addressText(address) + " " + std::to_string(bytes));
  return runtimeSuccess;
}

int CpuExecutor::copyHostToDevice(DeviceAddress destination, const void* source, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  Allocation* to = find(destination);
  // A null host pointer is accepted only when no bytes are copied.
  if (to == nullptr || bytes > to->bytes || (source == nullptr && bytes != 0)) return runtimeInvalidValue;
  inParallel(bytes, [&](std::size_t begin, std::size_t end) {
    std::memcpy(to->data + begin, static_cast<const std::byte*>(source) + begin, end - begin);
  });
  record("copy host->" + addressText(destination) + " " + std::to_string(bytes));
  return runtimeSuccess;
}

int CpuExecutor::copyDeviceToHost(void* destination, DeviceAddress source, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const Allocation* from = find(source);
  if (from == nullptr || bytes > from->bytes || (destination == nullptr && bytes != 0)) return runtimeInvalidValue;
  inParallel(bytes, [&](std::size_t begin, std::size_t end) {
    std::memcpy(static_cast<std::byte*>(destination) + begin, from->data + begin, end - begin);
  });
  record("copy " + addressText(source) + "->host " + std::to_string(bytes));
  return runtimeSuccess;
}

int CpuExecutor::copyDeviceToDevice(DeviceAddress destination, DeviceAddress source, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  Allocation* to = find(destination);
  const Allocation* from = find(source);
  if (to == nullptr || from == nullptr || bytes > to->bytes || bytes > from->bytes) return runtimeInvalidValue;
  if (to != from)  // a copy onto itself changes nothing
    inParallel(bytes, [&](std::size_t begin, std::size_t end) {
      std::memcpy(to->data + begin, from->data + begin, end - begin);
    });
  record("copy " + addressText(source) + "->" + addressText(destination) + " " + std::to_string(bytes));
  return runtimeSuccess;
}

// Zero bytes compare equal. Once any part has seen a difference, the other parts skip their
// memcmp.
int CpuExecutor::compareDeviceBytes(DeviceAddress a, DeviceAddress b, std::size_t bytes, bool* equal) {
  std::lock_guard lock(mutex_);
  const Allocation* left = find(a);
  const Allocation* right = find(b);
  if (equal == nullptr || left == nullptr || right == nullptr || bytes > left->bytes || bytes > right->bytes)
    return runtimeInvalidValue;
  std::atomic<bool> differ{false};
  inParallel(bytes, [&](std::size_t begin, std::size_t end) {
    if (!differ.load(std::memory_order_relaxed) &&
        std::memcmp(left->data + begin, right->data + begin, end - begin) != 0)
      differ.store(true, std::memory_order_relaxed);
  });
  *equal = !differ.load();
  record("compare " + addressText(a) + " " + addressText(b) + " " + std::to_string(bytes) +
         (*equal ? " equal" : " differ"));
  return runtimeSuccess;
}

// A refused configuration clears any pending launch, so a later setupArgument or launch is refused
// as well. A successful one starts a fresh launch and discards any earlier pending one.
int CpuExecutor::configureCall(Dim3 grid, Dim3 block, std::size_t sharedBytes, int stream) {
  std::lock_guard lock(mutex_);
  // The executor runs 16 x 16 blocks on the default stream, with the kernels' fixed block-shared
  // arrays only; and a grid without blocks is no launch at all.
  const bool runnable = grid.x != 0 && grid.y != 0 && grid.z == 1 && block == Dim3{TILE_SIZE, TILE_SIZE, 1} &&
                        sharedBytes == 0 && stream == 0;
  if (!runnable) {
    pending_.reset();
    record("configure refused grid " + dimText(grid) + " block " + dimText(block));
    return runtimeInvalidConfiguration;
  }
  pending_.emplace();
  pending_->grid = grid;
  return runtimeSuccess;
}

int CpuExecutor::setupArgument(const void* argument, std::size_t size, std::size_t offset) {
  std::lock_guard lock(mutex_);
  if (!pending_) return runtimeInvalidConfiguration;
  // offset is checked before PARAMETER_BLOCK_BYTES - offset is computed, so the subtraction cannot
  // wrap; a bad argument marks the whole launch as refused but keeps it pending.
  if (argument == nullptr || offset > PARAMETER_BLOCK_BYTES || size > PARAMETER_BLOCK_BYTES - offset) {
    pending_->argumentsOk = false;
    return runtimeInvalidValue;
  }
  std::memcpy(pending_->params.data() + offset, argument, size);
  return runtimeSuccess;
}

int CpuExecutor::launch(KernelId key) {
  std::unique_lock lock(mutex_);
  // Taking pending_ out means each configureCall serves at most one launch, whether it runs or is
  // refused.
  std::optional<PendingLaunch> pending = std::exchange(pending_, std::nullopt);
  const auto index = static_cast<std::size_t>(key);
  const std::string name(kernelName(key));
  if (!pending || !pending->argumentsOk || index >= KERNEL_COUNT || !registry_[index]) {
    record("launch refused " + name);
    // With nothing configured the result is runtimeInvalidConfiguration; bad arguments or an
    // unregistered kernel give runtimeInvalidDeviceFunction.
    return pending ? runtimeInvalidDeviceFunction : runtimeInvalidConfiguration;
  }
  const CpuKernelEntry& kernel = cpuKernel(key);
  record("launch " + name + " grid " + std::to_string(pending->grid.x) + "x" + std::to_string(pending->grid.y) + " (" +
         kernel.format(pending->params.data()) + ")");
  // kernel.run receives the executor itself, whose methods lock mutex_, so the lock is released
  // before the kernel runs.
  lock.unlock();
  if (!kernel.run(*this, pending->grid, pending->params.data())) {
    lock.lock();
    record("launch refused " + name + ": an argument names no device memory");
    return runtimeInvalidValue;
  }
  return runtimeSuccess;
}

// launch returns only after kernel.run has returned, so there is nothing to wait for here and the
// call only logs.
int CpuExecutor::synchronize() {
  std::lock_guard lock(mutex_);
  record("sync");
  return runtimeSuccess;
}

// Names are never removed, so each handle is the count so far, 1-based and never reused; 0 is
// never issued.
ModuleHandle CpuExecutor::registerModule(const char* moduleName) {
  std::lock_guard lock(mutex_);
  moduleNames_.emplace_back(moduleName);
  return static_cast<ModuleHandle>(moduleNames_.size());
}

// Registering a key again replaces its entry and moves the key to the end of the registration
// order.
int CpuExecutor::registerFunction(ModuleHandle module, KernelId key, const char* kernelName) {
  std::lock_guard lock(mutex_);
  const auto index = static_cast<std::size_t>(key);
  if (module == 0 || module > moduleNames_.size() || index >= KERNEL_COUNT) return runtimeInvalidValue;
  registry_[index] = Registration{module, kernelName};
  std::erase(registrationOrder_, key);
  registrationOrder_.push_back(key);
  return runtimeSuccess;
}

// Only the kernels of this module are dropped; its name stays in moduleNames_, so the handle is
// never handed out again.
void CpuExecutor::unregisterModule(ModuleHandle module) {
  std::lock_guard lock(mutex_);
  for (auto& registration : registry_)
    if (registration && registration->module == module) registration.reset();
  std::erase_if(registrationOrder_, [&](KernelId key) { return !registry_[static_cast<std::size_t>(key)]; });
}

// Lists the kernel names in the order they were last registered.
std::vector<std::string> CpuExecutor::registeredKernels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (KernelId key : registrationOrder_) names.push_back(registry_[static_cast<std::size_t>(key)]->name);
  return names;
}

}  // namespace quarlen::cpu
