#include "region.hpp"

#include <string>

namespace vantrel::storage {

Result<Region> Region::map(const os::File& file, std::uint64_t offset, std::uint64_t length, bool writable) {
  auto mapping = os::Mapping::map(file, offset, length, writable);
  if (!mapping) {
    return fail(with_context(std::move(mapping.error()),
                             "Failed to map " + std::to_string(length) + " bytes at offset " + std::to_string(offset)));
  }
  // No advice: a mapping advised for random access (or sequential) has its
  // pages' use ignored by reclaim, which then evicts the hot part of the graph
  // like the rest. Read-around is kept off by asking instead (Storage,
  // "Reading a cold file").
  return Region(std::move(*mapping));
}

}  // namespace vantrel::storage
