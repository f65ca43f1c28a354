// The concrete handle type that the C interface hands out.
//
// The writer and reader indexes take their places here as they are built;
// each gives a `release()` that stops and joins its threads and may fail,
// which vantrel_free runs under the fault barrier before destroying the
// handle (see free_handle). Until then no open call exists, so no handle is
// ever made and vantrel_free only ever receives NULL.
#pragma once

#include "handle.hpp"
#include "vantrel.h"

namespace vantrel::ffi {
struct IndexNotBuiltYet {};
}  // namespace vantrel::ffi

struct vantrel_index final : vantrel::ffi::BasicHandle<vantrel::ffi::IndexNotBuiltYet, vantrel::ffi::IndexNotBuiltYet> {
  using BasicHandle::BasicHandle;
};
