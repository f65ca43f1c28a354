/*
 * Holds one graph node in memory and parses it from its file bytes. All layers share one flat
 * array of neighbour slots: layer 0 first, then equal blocks for the upper layers, with unused
 * places marked by kEmptyNeighbor. The array's size depends only on the index settings, so every
 * record of an index has the same size and a layer is found by arithmetic.
 */
#include "node_record.hpp"

#include <algorithm>
#include <string>

#include "../error.hpp"
#include "le_bytes.hpp"

namespace vantrel::format {
namespace {

constexpr std::size_t kIdAt = 0;
constexpr std::size_t kLayerCountAt = 8;
constexpr std::size_t kDeleteEpochAt = 12;
constexpr std::size_t kNeighborsAt = 16;

}  // namespace

std::size_t NodeRecord::capacity(std::uint16_t max_connections, std::uint16_t layer0_connections,
                                 std::uint8_t max_layers) noexcept {
  // Also keeps max_layers 0 away from the unsigned subtraction below, which would wrap to a huge
  // number.
  if (max_layers < 2) return layer0_connections;
  // With 32 places on layer 0, 16 on each upper layer and 4 layers this is 32 + 16 x 3 = 80
  // entries, so byte_size gives 16 + 640 = 656.
  return std::size_t{layer0_connections} + std::size_t{max_connections} * (max_layers - 1u);
}

std::size_t NodeRecord::byte_size(std::uint16_t max_connections, std::uint16_t layer0_connections,
                                  std::uint8_t max_layers) noexcept {
  return kNeighborsAt + 8 * capacity(max_connections, layer0_connections, max_layers);
}

NodeRecord::NodeRecord(std::uint64_t slot, std::uint64_t id, std::uint8_t layer_count, std::uint16_t max_connections,
                       std::uint16_t layer0_connections, std::uint8_t max_layers)
    : neighbors_(capacity(max_connections, layer0_connections, max_layers), kEmptyNeighbor),
      slot_(slot),
      header_{.id = id, .layer_count = layer_count, .delete_epoch = 0},
      max_connections_(max_connections),
      layer0_connections_(layer0_connections),
      max_layers_(max_layers) {}

std::expected<NodeRecord, const char*> NodeRecord::from_bytes(std::span<const std::byte> bytes,
                                                              std::uint16_t max_connections,
                                                              std::uint16_t layer0_connections,
                                                              std::uint8_t max_layers) {
  const std::size_t entries = capacity(max_connections, layer0_connections, max_layers);
  // Extra bytes after the record are accepted and ignored.
  if (bytes.size() < kNeighborsAt + 8 * entries) return std::unexpected("Byte slice too small for node record");
  NodeRecord record;
  record.header_.id = load_le<std::uint64_t>(bytes.data(), kIdAt);
  record.header_.layer_count = load_le<std::uint8_t>(bytes.data(), kLayerCountAt);
  record.header_.delete_epoch = load_le<std::uint32_t>(bytes.data(), kDeleteEpochAt);
  if (record.header_.layer_count == 0) return std::unexpected("Invalid NodeHeader:  layer_count cannot be 0");
  if (record.header_.id == INVALID_NODE_ID) {
    return std::unexpected("Invalid NodeHeader: id is the INVALID_NODE_ID sentinel");
  }
  if (record.header_.layer_count > max_layers) {
    return std::unexpected("Invalid NodeRecord: layer_count exceeds max_layers");
  }
  // The bytes hold no separate slot number, so the id stands in for it.
  record.slot_ = record.header_.id;
  record.max_connections_ = max_connections;
  record.layer0_connections_ = layer0_connections;
  record.max_layers_ = max_layers;
  record.neighbors_.resize(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    record.neighbors_[i] = load_le<std::uint64_t>(bytes.data(), kNeighborsAt + 8 * i);
  }
  return record;
}

std::size_t NodeRecord::layer_start(std::size_t layer) const noexcept {
  if (layer == 0) return 0;
  // With 32 and 16 places, layer 1 starts at 32 and layer 2 at 48.
  return std::size_t{layer0_connections_} + std::size_t{max_connections_} * (layer - 1);
}

std::size_t NodeRecord::layer_capacity(std::size_t layer) const noexcept {
  return layer == 0 ? layer0_connections_ : max_connections_;
}

void NodeRecord::set_neighbors(std::size_t layer, std::span<const std::uint64_t> list) {
  // The limit is max_layers, not the node's own layer_count; get_neighbors returns nothing for a
  // list stored at or above layer_count.
  if (layer >= max_layers_) {
    panic(("Layer " + std::to_string(layer) + " exceeds max_layers " + std::to_string(max_layers_)).c_str());
  }
  const std::size_t room = layer_capacity(layer);
  if (list.size() > room) {
    panic(("Too many neighbors:  " + std::to_string(list.size()) + " > " + std::to_string(room)).c_str());
  }
  const auto range = std::span(neighbors_).subspan(layer_start(layer), room);
  // Clears the whole block first, so a shorter list leaves no old neighbours behind it.
  std::fill(range.begin(), range.end(), kEmptyNeighbor);
  std::copy(list.begin(), list.end(), range.begin());
}

std::vector<std::uint64_t> NodeRecord::get_neighbors(std::size_t layer) const {
  std::vector<std::uint64_t> list;
  if (layer >= header_.layer_count || layer >= max_layers_) return list;
  const auto range = std::span(neighbors_).subspan(layer_start(layer), layer_capacity(layer));
  // Empty places are skipped wherever they occur, and the order of the rest is kept.
  for (std::uint64_t slot : range) {
    if (slot != kEmptyNeighbor) list.push_back(slot);
  }
  return list;
}

// Appends without clearing `out`, and capacity limits what this call adds, not the total size.
// Duplicates are kept. For list 5, 2, 9, 7, 1 with slot 2, node_count 8 and capacity 2, it drops 2
// (the node itself) and 9 (out of range), adds 5 and 7, and stops before 1.
void append_clean_neighbors(std::span<const std::uint64_t> list, std::uint64_t slot, std::uint64_t node_count,
                            std::size_t capacity, std::vector<std::uint64_t>& out) {
  std::size_t kept = 0;
  for (const std::uint64_t n : list) {
    if (kept == capacity) break;
    if (n == kEmptyNeighbor || n == slot || n >= node_count) continue;
    out.push_back(n);
    ++kept;
  }
}

}  // namespace vantrel::format
