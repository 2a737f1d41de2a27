#include "runtime/cpu/system_info.h"

#include <bit>
#include <cstdint>
#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#endif
#endif

namespace quarlen::cpu {
namespace {

unsigned processorsOnline() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

unsigned defaultWorkerCount() {
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Fails on machines with more CPUs than a cpu_set_t holds (1024): then every processor counts.
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<unsigned>(count);
  }
#elif defined(_WIN32)
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  // The masks cover one processor group; a process whose mask equals the system's is not narrowed
  // and may use every group (Windows 11 spreads its threads over all of them).
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
    if (processMask != systemMask) return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(processMask)));
    const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (all > 0) return static_cast<unsigned>(all);
  }
#endif
  return processorsOnline();
}

unsigned long processId() {
#if defined(_WIN32)
  return static_cast<unsigned long>(GetCurrentProcessId());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

int currentProcessor() {
#if defined(__linux__)
  return sched_getcpu();
#else
  return -1;
#endif
}

void keepOffProcessor(std::span<std::thread> threads, int processor) {
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (processor < 0 || processor >= CPU_SETSIZE || sched_getaffinity(0, sizeof mask, &mask) != 0) return;
  CPU_CLR(processor, &mask);
  if (CPU_COUNT(&mask) == 0) return;
  // A helper that cannot take the mask (a processor set narrowed meanwhile) keeps its own.
  for (std::thread& thread : threads) pthread_setaffinity_np(thread.native_handle(), sizeof mask, &mask);
#else
  (void)threads;
  (void)processor;
#endif
}

void preferOrdinaryPages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
  const long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) return;
  const auto page = static_cast<std::uintptr_t>(size);
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_NOHUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace quarlen::cpu
