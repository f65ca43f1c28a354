#include "thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace vantrel::os {

void name_current_thread(const char* name) noexcept { (void)::pthread_setname_np(::pthread_self(), name); }

void yield_processor() noexcept { (void)::sched_yield(); }

pid_t current_process_id() noexcept { return ::getpid(); }

}  // namespace vantrel::os
