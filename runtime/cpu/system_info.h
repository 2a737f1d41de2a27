// What the operating system tells about the process: how many processors it may run on, and which
// process it is. The only place that knows Linux, macOS and Windows apart.
#pragma once

#include <cstddef>
#include <span>
#include <thread>

namespace quarlen::cpu {

// The default number of workers: the processors the process may run on, at least 1. On Linux the
// CPUs of the affinity mask (so that `taskset -c 0` gives one), on Windows those of the process's
// affinity mask (all processor groups when the mask is not narrowed), elsewhere every processor
// online.
unsigned defaultWorkerCount();

// The process's id, to tell a forked child from its parent.
unsigned long processId();

// The processor the calling thread runs on now, or -1 where the system does not tell (Linux tells).
int currentProcessor();

// Lets `threads` run on the processors the calling thread may run on except `processor` (Linux; elsewhere
// nothing, and nothing when that would leave none). For a pool's helpers, which a wake-up may
// otherwise put on the processor of the thread that woke them, where the two then share one
// processor while another stays idle.
void keepOffProcessor(std::span<std::thread> threads, int processor);

// Advises the system to back the untouched memory [data, data + bytes) with ordinary pages rather
// than huge ones (Linux; elsewhere nothing). For a large result written once by all workers at
// once: on a machine whose memory is fragmented, every first write to a huge page waits while the
// kernel compacts memory. Only an advice: nothing else changes.
void preferOrdinaryPages(void* data, std::size_t bytes);

}  // namespace quarlen::cpu
