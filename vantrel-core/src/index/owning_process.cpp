/*
 * Remembers which process opened an index by keeping the fork generation and the process id from
 * that moment. Only the generation decides ownership; the stored id serves the error text, which
 * sets it beside the id of the calling process.
 */
#include "index/owning_process.hpp"

#include <string>

#include "os/forks.hpp"
#include "os/thread.hpp"

namespace vantrel {

OwningProcess::OwningProcess() noexcept
    : fork_generation_(os::fork_generation()), process_id_(os::current_process_id()) {}

bool OwningProcess::is_current() const noexcept { return os::fork_generation() == fork_generation_; }

Error OwningProcess::foreign_process_error() const {
  return raised(ErrorKind::InvalidArgument,
                "This index was opened by process " + std::to_string(process_id_) + ", and this is process " +
                    std::to_string(os::current_process_id()) +
                    ": a handle does not carry over to a child made by fork\nhelp: open the index again in this "
                    "process; a child opens its own reader, or the writer once the parent has closed it");
}

}  // namespace vantrel
