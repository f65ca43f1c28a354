#include "neighbor_list.hpp"

#include <algorithm>
#include <vector>

#include "geometry.hpp"

namespace vantrel::storage {

void store_list(const NeighborList& list, std::span<const std::uint32_t> values) {
  const std::size_t capacity = list.capacity();
  values = values.first(std::min(values.size(), capacity));

  // Scratch flags, reused by each thread so that warm linking allocates nothing.
  thread_local std::vector<std::uint8_t> placed;
  thread_local std::vector<std::uint8_t> kept;
  placed.assign(values.size(), 0);
  kept.assign(capacity, 0);

  for (std::size_t position = 0; position < capacity; ++position) {
    const std::uint32_t current = list[position];
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (placed[v] == 0 && values[v] == current) {
        placed[v] = 1;
        kept[position] = 1;
        break;
      }
    }
  }

  std::size_t next = 0;
  auto next_unplaced = [&]() -> bool {
    while (next < values.size() && placed[next] != 0) ++next;
    return next < values.size();
  };
  // Fill freed positions first; only then empty what is left over, so a reader
  // never finds a kept entry missing.
  std::size_t first_leftover = capacity;
  for (std::size_t position = 0; position < capacity; ++position) {
    if (kept[position] != 0) continue;
    if (!next_unplaced()) {
      first_leftover = position;
      break;
    }
    list.store(position, values[next]);
    placed[next] = 1;
  }
  for (std::size_t position = first_leftover; position < capacity; ++position) {
    if (kept[position] == 0 && list[position] != kEmptySlot) list.store(position, kEmptySlot);
  }
}

}  // namespace vantrel::storage
