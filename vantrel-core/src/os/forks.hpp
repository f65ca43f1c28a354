// What the child of a fork gets of the library's resources. The child of a
// fork inherits every descriptor and mapping of its parent, and with them the
// writer's file lock: an flock belongs to the open file description, which
// lives as long as any descriptor or mapping made from it, so a child that
// merely held on to its copies would keep the parent from opening its index
// again for as long as the child lives. So the OS layer tracks the
// descriptors it opens and the mappings it makes, and a fork handler lets go
// of the child's copies at once: each descriptor becomes a descriptor of the
// root directory opened for its path alone (O_PATH, which reads and writes
// nothing), each mapping inaccessible anonymous memory. The parent's lock,
// descriptors and mappings are untouched (unlocking in the child would unlock
// the parent). The child's handles stay valid objects that refuse every call
// (see `fork_generation`) and free themselves without touching the file.
//
// A child made without the fork handlers (`_Fork`, a raw `clone`, `vfork`
// followed by anything but exec) gets none of this: it keeps the lock and the
// file's pages mapped until it execs (every descriptor is close-on-exec) or
// exits, and its handles, seeing no fork, do not refuse its calls. Such a
// child must not use them.
//
// Any thread may call these; the handlers are registered by the first call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::os {

// A number that stays the same within a process and changes in the child of
// every fork (a fork handler raises it), so that a handle can tell, with one
// load and no system call, whether it is still used by the process that made
// it. The first call registers the handler, so it has to come before the
// fork it is to notice: make it when a handle is opened.
std::uint64_t fork_generation() noexcept;

// The OS layer's own bookkeeping: a descriptor it opened or a mapping it
// made, from creation until close or unmap. A resource the tracking has no
// memory for is simply left to the child, as without the handler.
void track_descriptor(int descriptor) noexcept;
void untrack_descriptor(int descriptor) noexcept;
void track_mapping(void* address, std::size_t length) noexcept;
void untrack_mapping(void* address) noexcept;

}  // namespace vantrel::os
