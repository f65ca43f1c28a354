// NodeRecord: the in-memory form of one graph node — its slot, its header (id
// and layer count) and one fixed-capacity array holding its neighbour lists
// on every layer. Insertion fills one and hands its per-layer lists to
// Storage::write_record; the older file format stores every node as the byte
// form below, which `from_bytes` decodes for its migration.
//
// It lives with the file format's codecs, not with the graph code, because
// the older format is read while a file is opened, below the graph. A NodeRecord is a
// plain value owned by its user; nothing in it is shared between threads.
//
// Byte form (little-endian, no padding): id u64, layer count u8, three bytes
// nothing reads, delete epoch u32, then M0 layer-0 slots and M slots for each
// of the layers 1 .. max_layers - 1, u64 each, all present whatever the
// node's own layer count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace vantrel::format {

// The id no record may carry, and the mark of an unused neighbour entry.
inline constexpr std::uint64_t INVALID_NODE_ID = ~std::uint64_t{0};
inline constexpr std::uint64_t kEmptyNeighbor = ~std::uint64_t{0};

struct NodeHeader {
  std::uint64_t id = 0;
  std::uint8_t layer_count = 0;
  std::uint32_t delete_epoch = 0;  // older format only; 0 for a new node
};

// Appends to `out` the entries of `list` that a stored list of node `slot`
// in a graph of `node_count` nodes may hold: no empty places, not the node
// itself, nothing beyond the graph; in their order, at most `capacity`.
void append_clean_neighbors(std::span<const std::uint64_t> list, std::uint64_t slot, std::uint64_t node_count,
                            std::size_t capacity, std::vector<std::uint64_t>& out);

class NodeRecord {
 public:
  // A new node on `layer_count` layers with every neighbour entry empty.
  NodeRecord(std::uint64_t slot, std::uint64_t id, std::uint8_t layer_count, std::uint16_t max_connections,
             std::uint16_t layer0_connections, std::uint8_t max_layers);

  // Entries of a record: M0 + M x (max_layers - 1), or M0 for one layer.
  static std::size_t capacity(std::uint16_t max_connections, std::uint16_t layer0_connections,
                              std::uint8_t max_layers) noexcept;
  // Bytes of the older format's record: 16 + 8 x capacity.
  static std::size_t byte_size(std::uint16_t max_connections, std::uint16_t layer0_connections,
                               std::uint8_t max_layers) noexcept;

  // Decodes one record of the older format; the failure is a fixed reason to
  // which the caller adds the node number. `slot` is set to the decoded id.
  static std::expected<NodeRecord, const char*> from_bytes(std::span<const std::byte> bytes,
                                                           std::uint16_t max_connections,
                                                           std::uint16_t layer0_connections, std::uint8_t max_layers);

  // Replaces one layer's list. A layer at or beyond max_layers, or a list
  // longer than the layer's capacity, is a programming fault (panic).
  void set_neighbors(std::size_t layer, std::span<const std::uint64_t> list);
  // The non-empty entries of a layer below the layer count, in array order;
  // empty for any layer at or above it.
  std::vector<std::uint64_t> get_neighbors(std::size_t layer) const;

  std::uint64_t slot() const noexcept { return slot_; }
  const NodeHeader& header() const noexcept { return header_; }
  std::uint16_t max_connections() const noexcept { return max_connections_; }
  std::uint16_t layer0_connections() const noexcept { return layer0_connections_; }
  std::uint8_t max_layers() const noexcept { return max_layers_; }
  // All entries, layer 0 first; unused ones hold kEmptyNeighbor.
  std::span<const std::uint64_t> entries() const noexcept { return neighbors_; }

 private:
  NodeRecord() = default;
  std::size_t layer_start(std::size_t layer) const noexcept;
  std::size_t layer_capacity(std::size_t layer) const noexcept;

  std::vector<std::uint64_t> neighbors_;
  std::uint64_t slot_ = 0;
  NodeHeader header_;
  std::uint16_t max_connections_ = 0;
  std::uint16_t layer0_connections_ = 0;
  std::uint8_t max_layers_ = 0;
};

}  // namespace vantrel::format
