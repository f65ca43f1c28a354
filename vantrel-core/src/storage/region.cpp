#include "region.hpp"

#include <string>

namespace vantrel::storage {

Result<Region> Region::map(const os::File& file, std::uint64_t offset, std::uint64_t length, bool writable) {
  auto mapping = os::Mapping::map(file, offset, length, writable);
  if (!mapping) {
    return fail(with_context(std::move(mapping.error()),
                             "Failed to map " + std::to_string(length) + " bytes at offset " + std::to_string(offset)));
  }
  // Every part of the file is read in no predictable order, and the kernel's
  // read-around works on the file, not the mapping: one fault in the header
  // block would read megabytes of vectors beyond it. Scans in slot order ask
  // for what they need ahead of them (ScanAhead).
  (void)mapping->advise(os::Advice::Random, 0, mapping->size());
  return Region(std::move(*mapping));
}

}  // namespace vantrel::storage
