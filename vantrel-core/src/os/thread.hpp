// Thread and process services: naming the calling thread, yielding the
// processor, the process id. Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace vantrel::os {

// Names the calling thread (at most 15 bytes are kept); failures are ignored.
void name_current_thread(const char* name) noexcept;
// sched_yield.
void yield_processor() noexcept;
pid_t current_process_id() noexcept;

}  // namespace vantrel::os
