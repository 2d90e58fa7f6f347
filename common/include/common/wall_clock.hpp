// The offset by which common::utc_now departs from the system clock: zero
// unless set. It plays a clock out of step with the world in one process,
// as a board that booted ahead and was put right later has it: what that
// clock wrote stays behind once the offset is set back. Every utc_now after
// a change reads the new offset; the steady clock is not moved.
//
// Thread-safe; a process-wide value, held by common/src/time.cpp.
#pragma once

#include <chrono>

namespace common {

void set_wall_clock_offset(std::chrono::nanoseconds offset) noexcept;
std::chrono::nanoseconds wall_clock_offset() noexcept;

}  // namespace common
