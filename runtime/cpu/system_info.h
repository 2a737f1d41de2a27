// What the operating system tells about the process: how many processors it may run on, and which
// process it is. The only place that knows Linux, macOS and Windows apart.
#pragma once

namespace quarlen::cpu {

// The default number of workers: the processors the process may run on, at least 1. On Linux the
// CPUs of the affinity mask (so that `taskset -c 0` gives one), on Windows those of the process's
// affinity mask (all processor groups when the mask is not narrowed), elsewhere every processor
// online.
unsigned defaultWorkerCount();

// The process's id, to tell a forked child from its parent.
unsigned long processId();

}  // namespace quarlen::cpu
