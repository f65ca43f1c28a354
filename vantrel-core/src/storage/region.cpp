#include "region.hpp"

#include <string>

namespace vantrel::storage {

bool reads_far_around(const os::File& file) {
  // A fault reads around the page it needs as far as the device's read-ahead
  // window, on the file rather than the mapping. The walks ask for what they
  // read, so on a cold file no fault needs to read at all; but under memory
  // pressure asks fail or their pages are taken again before they are read,
  // and each such fault reads the whole window: with a window of megabytes a
  // search under a memory limit reads many times the file. Random-access
  // advice stops that, but reclaim then ignores which of the mapping's pages
  // are used and evicts the hot part of the graph like the rest; with a
  // window of a few pages the mapping keeps that record and goes unadvised.
  // Measured under a memory limit with a skewed query set (bench/README.md):
  // unadvised, a window of 0 or 32 KiB read 30-43% less than the advice, one
  // of 128 KiB 40-150% more.
  constexpr std::uint64_t kBoundedReadAround = 32 * 1024;
  const std::optional<std::uint64_t> window = file.read_around_bytes();
  return !window || *window > kBoundedReadAround;
}

Result<Region> Region::map(const os::File& file, std::uint64_t offset, std::uint64_t length, bool writable) {
  auto mapping = os::Mapping::map(file, offset, length, writable);
  if (!mapping) {
    return fail(with_context(std::move(mapping.error()),
                             "Failed to map " + std::to_string(length) + " bytes at offset " + std::to_string(offset)));
  }
  if (reads_far_around(file)) (void)mapping->advise(os::Advice::Random, 0, mapping->size());
  return Region(std::move(*mapping));
}

}  // namespace vantrel::storage
