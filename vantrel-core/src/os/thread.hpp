// Thread and process services: naming the calling thread, yielding the
// processor, sleeping, the monotonic clock, the process id, the processors
// this process may run on, and random bytes from the kernel. Safe to call
// from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "../error.hpp"

namespace vantrel::os {

// Names the calling thread (at most 15 bytes are kept); failures are ignored.
void name_current_thread(const char* name) noexcept;
// sched_yield.
void yield_processor() noexcept;
pid_t current_process_id() noexcept;

// Sleeps for at least `duration` (clock_nanosleep, resumed after a signal).
void sleep_for(std::chrono::nanoseconds duration) noexcept;
// The monotonic clock (CLOCK_MONOTONIC): only differences mean anything.
std::chrono::nanoseconds monotonic_now() noexcept;

// The processors this process may run on (sched_getaffinity); 0 when the
// kernel does not say.
std::size_t available_processors() noexcept;

// Fills `bytes` from the kernel's random source (getrandom, retried on EINTR
// and short reads).
Status random_bytes(std::span<std::byte> bytes);

}  // namespace vantrel::os
