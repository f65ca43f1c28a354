// Private to the OS layer: asks the fault seam whether the next call of a kind
// is to fail. In the shipped build this is a constant 0 and folds away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fault_seam.hpp"

namespace vantrel::os::detail {

#ifdef VANTREL_FAULT_SEAM
// Returns the errno the call is to fail with, or 0 to let it happen; exits the
// process when a crash is planned at this call.
int injected_fault(Syscall call) noexcept;

// Reports to the durability observer, if one is installed.
void note_before_sync() noexcept;
void note_file_synced(int descriptor) noexcept;
void note_range_synced(int descriptor, std::uint64_t offset, std::uint64_t length) noexcept;
// Whether an open of `path` with `flags` is about to create it.
bool note_will_create(const std::string& path, int flags) noexcept;
void note_opened(const std::string& path, bool created, int descriptor) noexcept;
void note_unlinking(const std::string& path) noexcept;
void note_renaming(const std::string& from, const std::string& to) noexcept;
// Records the range of a read-ahead ask.
void note_asked_to_read(const std::byte* address, std::size_t length) noexcept;
#else
constexpr int injected_fault(Syscall) noexcept { return 0; }
constexpr void note_before_sync() noexcept {}
constexpr void note_file_synced(int) noexcept {}
constexpr void note_range_synced(int, std::uint64_t, std::uint64_t) noexcept {}
constexpr bool note_will_create(const std::string&, int) noexcept { return false; }
constexpr void note_opened(const std::string&, bool, int) noexcept {}
constexpr void note_unlinking(const std::string&) noexcept {}
constexpr void note_renaming(const std::string&, const std::string&) noexcept {}
constexpr void note_asked_to_read(const std::byte*, std::size_t) noexcept {}
#endif

}  // namespace vantrel::os::detail
