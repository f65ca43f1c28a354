// LegacyIndex: a file of the older index format, opened read-only so that a
// writer's open can convert it (Storage::migrate). That format has a 4096-byte
// header page, every vector in full precision in one area from byte 4096, and
// the graph as an array of fixed-size node records (NodeRecord's byte form)
// behind a 64-byte graph header. This system never writes it.
//
// `open` validates everything a migration relies on before anything is
// written: sizes inside the file, and graph parameters the current format
// can hold and reopen. A LegacyIndex owns its read-only mapping of the whole
// file; it is used by the one thread that opens the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "../error.hpp"
#include "../os/file.hpp"
#include "../os/mapping.hpp"
#include "../format/node_record.hpp"

namespace vantrel::legacy {

inline constexpr std::uint64_t kHeaderPage = 4096;
inline constexpr std::uint64_t kDefaultGraphOffset = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kGraphHeaderBytes = 64;

// Whether the first bytes of a file are those of the older format: the magic
// and version 1 or 2 (at least 12 bytes).
bool is_legacy(std::span<const std::byte> prefix) noexcept;

class LegacyIndex {
 public:
  // Maps and validates the file for `dimensions`; the file is not changed.
  static Result<LegacyIndex> open(const os::File& file, std::uint32_t dimensions);

  LegacyIndex(LegacyIndex&&) noexcept = default;
  LegacyIndex& operator=(LegacyIndex&&) noexcept = default;

  // The record of node `i` (below node_count()).
  Result<format::NodeRecord> record(std::uint64_t i) const;
  // The vector of node `i` (below node_count()), in place in the mapping.
  std::span<const float> vector(std::uint64_t i) const noexcept;

  std::uint32_t dimensions() const noexcept { return dimensions_; }
  std::uint64_t vector_count() const noexcept { return vector_count_; }
  std::uint64_t node_count() const noexcept { return node_count_; }
  std::optional<std::uint64_t> entry_point() const noexcept { return entry_point_; }
  std::uint32_t entry_level() const noexcept { return entry_level_; }
  std::uint32_t delete_epoch() const noexcept { return delete_epoch_; }
  std::uint16_t max_connections() const noexcept { return max_connections_; }
  std::uint16_t layer0_connections() const noexcept { return layer0_connections_; }
  std::uint8_t max_layers() const noexcept { return max_layers_; }
  bool custom_ids() const noexcept { return custom_ids_; }

 private:
  LegacyIndex() = default;

  os::Mapping map_;
  std::uint32_t dimensions_ = 0;
  std::uint64_t vector_count_ = 0;
  std::uint64_t graph_offset_ = 0;
  std::uint64_t node_count_ = 0;
  std::uint64_t record_bytes_ = 0;
  std::optional<std::uint64_t> entry_point_;
  std::uint32_t entry_level_ = 0;
  std::uint32_t delete_epoch_ = 0;
  std::uint16_t max_connections_ = 16;
  std::uint16_t layer0_connections_ = 32;
  std::uint8_t max_layers_ = 16;
  bool custom_ids_ = false;
};

}  // namespace vantrel::legacy
