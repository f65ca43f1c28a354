#include "neighbor_list.hpp"

#include <algorithm>
#include <vector>

#include "geometry.hpp"

namespace vantrel::storage {
namespace {

// Above this many (new value, position) pairs, matching goes through a sort.
constexpr std::size_t kPairwiseLimit = 4096;

}  // namespace

void store_list(const NeighborList& list, std::span<const std::uint32_t> values) {
  const std::size_t capacity = list.capacity();
  values = values.first(std::min(values.size(), capacity));

  // Scratch flags, reused by each thread so that warm linking allocates nothing.
  thread_local std::vector<std::uint8_t> placed;
  thread_local std::vector<std::uint8_t> kept;
  placed.assign(values.size(), 0);
  kept.assign(capacity, 0);

  if (values.size() * capacity <= kPairwiseLimit) {
    // Short lists: comparing every pair is cheapest.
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
  } else {
    // Long lists: the new values sorted by (value, index), so each position
    // finds the first unplaced equal value by binary search.
    thread_local std::vector<std::pair<std::uint32_t, std::uint32_t>> by_value;
    by_value.clear();
    for (std::size_t v = 0; v < values.size(); ++v) by_value.emplace_back(values[v], static_cast<std::uint32_t>(v));
    std::sort(by_value.begin(), by_value.end());
    for (std::size_t position = 0; position < capacity; ++position) {
      const std::uint32_t current = list[position];
      auto at = std::lower_bound(by_value.begin(), by_value.end(), std::pair<std::uint32_t, std::uint32_t>(current, 0));
      for (; at != by_value.end() && at->first == current; ++at) {
        if (placed[at->second] == 0) {
          placed[at->second] = 1;
          kept[position] = 1;
          break;
        }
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
