// The exported functions of the C interface. Each one runs under the fault
// barrier and records its outcome in the calling thread's last error.
#include "fault_barrier.hpp"
#include "index_handle.hpp"
#include "last_error.hpp"
#include "vantrel.h"

using namespace vantrel::ffi;

extern "C" {

const char* vantrel_version(void) { return VANTREL_VERSION; }

int32_t vantrel_last_error_code(void) { return last_error_code(); }

const char* vantrel_last_error_message(void) { return last_error_message(); }

void vantrel_free(vantrel_index* index) { free_handle(index); }

}  // extern "C"
