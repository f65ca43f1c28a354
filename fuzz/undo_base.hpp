// The committed index the undo fuzzer restores into, the same on every run:
// 40 slots (ids 0 to 39) written through the storage directly, every fourth
// one on two layers, each linked to its ring neighbours, committed once. Its
// graph hash is what the checksums of its undo records are seeded with.
// Made by the fuzzer itself and by the seed writer, which adds undo files of
// real writes to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "index/index_options.hpp"
#include "format/file_header.hpp"
#include "storage/storage.hpp"

namespace vantrel::fuzz {

inline constexpr std::uint32_t kUndoBaseDimensions = 4;
inline constexpr std::uint16_t kUndoBaseConnections = 4;
inline const IndexOptions kUndoBaseOptions{.ef_construction = 16, .ef_search = 16, .max_connections = 4};

// Writes the index at `path`; its graph hash, or an error.
inline Result<std::uint64_t> write_undo_base(const std::string& path) {
  constexpr std::uint32_t kSlots = 40;
  auto opened = storage::Storage::open_with_precision(path, kUndoBaseDimensions, kUndoBaseConnections,
                                                      2 * kUndoBaseConnections, 16, kMetricEuclidean, kPrecisionFull);
  if (!opened) return fail(std::move(opened.error()));
  storage::Storage& storage = *opened;
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    const float x = static_cast<float>(slot);
    const std::vector<float> vector = {x, x * x / 40.0f, -x, 1.0f};
    if (auto appended = storage.append(slot, vector); !appended) return fail(std::move(appended.error()));
  }
  auto ring = [](std::uint32_t slot, std::uint32_t step) {
    return std::vector<std::uint32_t>{(slot + step) % kSlots, (slot + kSlots - step) % kSlots,
                                      (slot + 2 * step) % kSlots, (slot + kSlots - 2 * step) % kSlots};
  };
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    std::vector<std::vector<std::uint32_t>> lists = {ring(slot, 1)};
    if (slot % 4 == 0) lists.push_back(ring(slot, 4));
    std::vector<std::span<const std::uint32_t>> views(lists.begin(), lists.end());
    if (auto written = storage.write_record(slot, views); !written) return fail(std::move(written.error()));
  }
  storage.publish_slot_count(kSlots);
  format::FileHeader& working = storage.working_header();
  working.slot_count = kSlots;
  working.entry_point = 0;
  working.top_layer = 1;
  working.next_id = kSlots;
  if (auto committed = storage.commit_deleting({}); !committed) return fail(std::move(committed.error()));
  return format::graph_hash(storage.committed_header());
}

}  // namespace vantrel::fuzz
