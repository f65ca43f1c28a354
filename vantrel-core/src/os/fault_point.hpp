// Private to the OS layer: asks the fault seam whether the next call of a kind
// is to fail. In the shipped build this is a constant 0 and folds away.
#pragma once

#include "fault_seam.hpp"

namespace vantrel::os::detail {

#ifdef VANTREL_FAULT_SEAM
// Returns the errno the call is to fail with, or 0 to let it happen; exits the
// process when a crash is planned at this call.
int injected_fault(Syscall call) noexcept;
#else
constexpr int injected_fault(Syscall) noexcept { return 0; }
#endif

}  // namespace vantrel::os::detail
