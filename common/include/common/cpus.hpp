// How many CPUs this process may use, for sizing its pools of threads and
// connections. Safe from any thread; reads the process's affinity and its
// control group's files on each call.
#pragma once

#include <cstddef>

namespace common {

// The CPUs this process may run on: its CPU affinity mask, lowered to a
// control-group CPU quota when one is set (v2 cpu.max or v1 CFS quota, the
// tightest along the group's path), at least 1. Not the machine's count: a
// process pinned to two of fifteen cores that ran fifteen threads would have
// them take turns on two.
std::size_t available_cpus();

}  // namespace common
