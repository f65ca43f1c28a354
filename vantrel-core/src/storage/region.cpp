#include "region.hpp"

#include <string>

namespace vantrel::storage {

Result<Region> Region::map(const os::File& file, std::uint64_t offset, std::uint64_t length, bool writable) {
  auto mapping = os::Mapping::map(file, offset, length, writable);
  if (!mapping) {
    return fail(with_context(std::move(mapping.error()),
                             "Failed to map " + std::to_string(length) + " bytes at offset " + std::to_string(offset)));
  }
  return Region(std::move(*mapping));
}

}  // namespace vantrel::storage
