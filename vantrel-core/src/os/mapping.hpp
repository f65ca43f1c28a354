// A shared memory mapping of part of a file, owned: unmapped when destroyed.
//
// The only place in the library that calls mmap/munmap/msync/madvise. Mappings
// are shared (MAP_SHARED), read-only or read-write, and nothing is populated
// or locked at map time. The bytes may be read and written by any thread; the
// object itself is moved or destroyed by its one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "../error.hpp"
#include "file.hpp"

namespace vantrel::os {

enum class Advice : std::uint8_t {
  PopulateRead,  // MADV_POPULATE_READ: fault the pages in now
  WillNeed,      // MADV_WILLNEED: read ahead in the background
  HugePage,      // MADV_HUGEPAGE
  Random,        // MADV_RANDOM: no read-around, and reclaim ignores which pages are used
};

class Mapping {
 public:
  static Result<Mapping> map(const File& file, std::uint64_t offset, std::size_t length, bool writable);

  Mapping() noexcept = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::uint64_t file_offset() const noexcept { return offset_; }
  bool writable() const noexcept { return writable_; }
  std::span<std::byte> bytes() const noexcept { return {data_, size_}; }

  // msync(MS_SYNC) of the whole mapping.
  Status sync() const;
  // madvise over [offset, offset + length) of the mapping, widened to whole
  // pages; the range must lie within the mapping.
  Status advise(Advice advice, std::size_t offset, std::size_t length) const;

  void unmap() noexcept;

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t offset_ = 0;
  bool writable_ = false;
  int descriptor_ = -1;  // of the file mapped, as it was at map time (tells the fault seam which file)
};

// The whole pages that hold [address, address + length): its start rounded
// down to a page, its length grown to match.
struct PageSpan {
  std::byte* start = nullptr;
  std::size_t length = 0;
};
PageSpan whole_pages(const std::byte* address, std::size_t length) noexcept;

// madvise over raw mapped memory, for callers that keep (address, length)
// ranges of live mappings (the warming thread); `address` is page-aligned.
Status advise_memory(std::byte* address, std::size_t length, Advice advice);

// Starts reading the pages of [address, address + length) of a file mapping
// in the background (MADV_WILLNEED over the whole pages the range touches) and
// returns at once; a page already in memory costs only the call. Advice: the
// result is ignored, and nothing is allocated.
void ask_to_read(const std::byte* address, std::size_t length) noexcept;

// Whether the page holding `address` is in memory (mincore); false when the
// kernel can't tell.
bool page_in_memory(const std::byte* address) noexcept;

// The system's page size, read once.
std::size_t page_size() noexcept;

}  // namespace vantrel::os
