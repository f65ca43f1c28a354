// FileHeader: the record at the start of every index file, its byte form, the
// checks that tell a valid copy from a damaged or foreign one, the choice
// between the two copies, and the graph fingerprint that ties an undo file to
// the header it belongs to.
//
// The header is kept twice, in two 64 KiB slots at the start of the file; a
// commit writes the slot that does not hold the current copy, with a sequence
// number one higher, so one copy is always whole. A FileHeader is a plain
// value; these functions are pure and safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"

namespace vantrel::format {

// File map.
inline constexpr std::uint64_t kHeaderCopySize = 0x10000;
inline constexpr std::uint64_t kPublishedBlockOffset = 0x20000;
inline constexpr std::uint64_t kRegionsStart = 0x30000;

inline constexpr std::array<std::byte, 8> kHeaderMagic = {std::byte{'V'}, std::byte{'A'}, std::byte{'N'},
                                                          std::byte{'T'}, std::byte{'R'}, std::byte{'E'},
                                                          std::byte{'L'}, std::byte{0}};

// Format versions: 3 for full precision, 4 for half, 5 for quantized (full
// vectors plus 8-bit codes, which a release that reads up to 4 must refuse);
// 1 and 2 are the older format. The Node.js package reads a header's
// settings itself (HEADER_VERSIONS in node/lib/index.js): a new version goes
// there too.
inline constexpr std::uint32_t kFormatFull = 3;
inline constexpr std::uint32_t kFormatHalf = 4;
inline constexpr std::uint32_t kFormatQuantized = 5;
inline constexpr std::uint32_t kNewestFormat = kFormatQuantized;
// The highest precision number a header may name (0 full, 1 half, 2 quantized).
inline constexpr std::uint8_t kLastPrecision = 2;
// Metrics: 0 euclidean, 1 cosine, 2 inner product (ranked by 1 - <q, v>). The
// metric does not change the format version: a release that knows only 0 and
// 1 refuses a file naming 2 when it parses the header, with the message that
// names the metric and asks for a newer release, and nothing else of such a
// file differs from a euclidean one.
inline constexpr std::uint8_t kMetricInner = 2;
inline constexpr std::uint8_t kLastMetric = kMetricInner;

// The format version a file of `precision` is written in.
constexpr std::uint32_t format_for_precision(std::uint8_t precision) noexcept {
  return precision == 0 ? kFormatFull : precision == 1 ? kFormatHalf : kFormatQuantized;
}

// A header without next_id is 136 bytes plus its tables; with it, 144.
inline constexpr std::size_t kHeaderLengthWithoutNextId = 0x88;
inline constexpr std::size_t kHeaderFixedLength = 0x90;
inline constexpr std::uint32_t kMaxTablePages = 512;
inline constexpr std::uint64_t kNoEntryPoint = ~std::uint64_t{0};

inline constexpr std::uint8_t kFlagIdTable = 1u << 0;
inline constexpr std::uint8_t kFlagCompacting = 1u << 1;

// The heap cursor word: the chunk that takes the next upper-layer entry in
// its high 32 bits, the byte offset of the first free byte in that chunk in
// its low 32 bits.
struct HeapCursor {
  std::uint64_t chunk = 0;
  std::uint64_t offset = 0;

  static HeapCursor from_word(std::uint64_t word) noexcept { return {word >> 32, word & 0xFFFFFFFFu}; }
  std::uint64_t word() const noexcept { return (chunk << 32) | offset; }
};

struct FileHeader {
  std::uint32_t write_version = kFormatFull;
  std::uint64_t sequence = 0;
  std::uint32_t dimensions = 0;
  std::uint16_t max_connections = 0;
  std::uint16_t layer0_connections = 0;
  std::uint8_t max_layers = 0;
  std::uint8_t metric = 0;
  std::uint8_t flags = 0;
  std::uint8_t table_page_shift = 13;
  std::uint8_t segment_shift = 10;
  std::uint8_t segment_doublings = 0;
  std::uint8_t heap_chunk_shift = 0;
  std::uint8_t heap_doublings = 0;
  std::uint8_t precision = 0;
  std::uint64_t slot_count = 0;
  std::uint64_t entry_point = kNoEntryPoint;
  std::uint32_t top_layer = 0;
  std::uint64_t delete_epoch = 0;
  std::uint64_t pending_delete_epoch = 0;
  std::uint64_t deleted_count = 0;
  std::uint64_t allocation_end = kRegionsStart;
  std::uint32_t segment_count = 0;
  std::uint32_t heap_chunk_count = 0;
  std::uint64_t heap_cursor = 0;  // see HeapCursor
  std::vector<std::uint64_t> segment_table_pages;
  std::vector<std::uint64_t> heap_table_pages;
  std::uint64_t next_id = 0;

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

// A Corrupt error in the house style: what is wrong, then the advice to
// list the damage with `vantrel check`, then restore the index or rebuild it.
Error corrupt(std::string what);

// 144 + 8 x (segment table pages + heap table pages).
std::size_t serialized_length(const FileHeader& header) noexcept;

// The serialised copy: exactly serialized_length bytes, checksum included.
// The versions written follow the precision, not `write_version`.
std::vector<std::byte> to_bytes(const FileHeader& header);

// Parses one copy (the caller passes its whole 64 KiB slot). A value holding
// nullopt means the copy is invalid (too short, foreign, older format, torn,
// bad checksum) and the other copy may still serve; an Error means the copy is
// intact but names something this release cannot use.
Result<std::optional<FileHeader>> from_bytes(std::span<const std::byte> bytes);

struct ChosenHeader {
  FileHeader header;
  unsigned copy = 0;  // 0 or 1
};

// The valid copy with the higher sequence number.
Result<ChosenHeader> newest(std::optional<FileHeader> copy0, std::optional<FileHeader> copy1);

// XXH3-64 of the fields that shape the graph (dimensions, connections,
// layers, metric, top layer, slot count, entry point, delete epoch, deleted
// count, next id); layout, sequence and bookkeeping fields do not count.
std::uint64_t graph_hash(const FileHeader& header) noexcept;

}  // namespace vantrel::format
