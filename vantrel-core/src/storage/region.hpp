// Region: a shared mapping of one part of the index file (a segment, a heap
// chunk, a table page, or the header-and-published block), advised for random
// access where a fault would read far around the page it needs
// (reads_far_around), and unmapped when dropped. Segment: a Region plus where its vectors and records start and how
// far huge pages were asked for. Owned by Storage; the bytes may be read from
// any thread while the Storage lives and the region stays mapped.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "../error.hpp"
#include "../os/file.hpp"
#include "../os/mapping.hpp"

namespace vantrel::storage {

// A word of the file shared with other threads and processes: a whole,
// aligned 8-byte load (acquire) or store (release).
inline std::uint64_t load_shared_word(const std::byte* at) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(const_cast<std::byte*>(at)))
      .load(std::memory_order_acquire);
}
inline void store_shared_word(std::byte* at, std::uint64_t value) noexcept {
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(at)).store(value, std::memory_order_release);
}

// Whether a fault on a mapping of `file` reads more than 32 KiB around its
// page (or the system does not say), so that its regions are advised for
// random access.
bool reads_far_around(const os::File& file);

class Region {
 public:
  // Maps `length` bytes at `offset`; a failure carries "Failed to map
  // {length} bytes at offset {offset}".
  static Result<Region> map(const os::File& file, std::uint64_t offset, std::uint64_t length, bool writable);

  Region() = default;

  std::byte* data() const noexcept { return mapping_.data(); }
  std::uint64_t length() const noexcept { return mapping_.size(); }
  std::uint64_t file_offset() const noexcept { return mapping_.file_offset(); }
  const os::Mapping& mapping() const noexcept { return mapping_; }
  // Starts reading the whole region in the background: for the small regions
  // read through as soon as they are mapped (the header block, the table
  // pages), whose first touch on a cold file would otherwise read around it.
  void ask_to_read() const noexcept { os::ask_to_read(data(), length()); }

  // Words of the region shared with other threads and processes: whole,
  // aligned 8-byte loads and stores.
  std::uint64_t load_word(std::uint64_t offset) const noexcept { return load_shared_word(data() + offset); }
  void store_word(std::uint64_t offset, std::uint64_t value) const noexcept {
    store_shared_word(data() + offset, value);
  }
  // Copies little-endian bytes (a multiple of 8) in whole words, in ascending
  // order, so that a concurrent reader sees each word whole.
  void store_words(std::uint64_t offset, std::span<const std::byte> bytes) const noexcept {
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, 8);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      store_word(offset + at, word);
    }
  }

 private:
  explicit Region(os::Mapping mapping) noexcept : mapping_(std::move(mapping)) {}
  os::Mapping mapping_;
};

struct Segment {
  Region region;
  std::uint64_t vector_offset = 0;
  std::uint64_t code_offset = 0;
  std::uint64_t record_offset = 0;
  // File offset up to which huge pages were asked for; 0 when mapped.
  std::uint64_t huge_page_mark = 0;
};

}  // namespace vantrel::storage
