/*
 * Converts an index file's header between a FileHeader and its little-endian bytes, and chooses
 * between the two copies a file holds. Writing and reading share one set of offsets: fixed fields,
 * then the segment and heap page tables, then next_id, with a checksum over the whole. Reading
 * establishes version, length and checksum before it interprets the remaining fields. A copy that
 * isn't a valid header comes back as an empty optional, so the choice can fall to the other copy,
 * while a newer format or contradictory contents is an error. A separate hash digests only the
 * fields that describe the graph.
 */
#include "file_header.hpp"

#include <algorithm>
#include <string>

#include "le_bytes.hpp"
#include "xxh3.hpp"

namespace vantrel::format {
namespace {

// Field offsets within a copy.
constexpr std::size_t kMagicAt = 0x00;
// The read version decides whether from_bytes accepts the copy; the write version is only handed
// on in the FileHeader. to_bytes stores the same number in both.
constexpr std::size_t kReadVersionAt = 0x08;
constexpr std::size_t kWriteVersionAt = 0x0C;
constexpr std::size_t kChecksumAt = 0x10;
constexpr std::size_t kSequenceAt = 0x18;
// Counts the bytes of the header as written, tables and next_id included. The checksum covers
// exactly this many bytes, and whatever follows them is ignored.
constexpr std::size_t kLengthAt = 0x20;
constexpr std::size_t kDimensionsAt = 0x24;
constexpr std::size_t kMaxConnectionsAt = 0x28;
constexpr std::size_t kLayer0ConnectionsAt = 0x2A;
constexpr std::size_t kMaxLayersAt = 0x2C;
constexpr std::size_t kMetricAt = 0x2D;
constexpr std::size_t kFlagsAt = 0x2E;
constexpr std::size_t kTablePageShiftAt = 0x2F;
constexpr std::size_t kSegmentShiftAt = 0x30;
constexpr std::size_t kSegmentDoublingsAt = 0x31;
constexpr std::size_t kHeapChunkShiftAt = 0x32;
constexpr std::size_t kHeapDoublingsAt = 0x33;
// A single byte; 0x35 to 0x37 are never written and stay zero, which keeps the 64-bit slot count
// on an 8-byte boundary. The four bytes after the top layer, 0x4C to 0x4F, are zero in the same
// way.
constexpr std::size_t kPrecisionAt = 0x34;
constexpr std::size_t kSlotCountAt = 0x38;
constexpr std::size_t kEntryPointAt = 0x40;
constexpr std::size_t kTopLayerAt = 0x48;
constexpr std::size_t kDeleteEpochAt = 0x50;
constexpr std::size_t kPendingDeleteEpochAt = 0x58;
constexpr std::size_t kDeletedCountAt = 0x60;
constexpr std::size_t kAllocationEndAt = 0x68;
constexpr std::size_t kSegmentCountAt = 0x70;
constexpr std::size_t kHeapChunkCountAt = 0x74;
constexpr std::size_t kHeapCursorAt = 0x78;
constexpr std::size_t kSegmentTablePageCountAt = 0x80;
constexpr std::size_t kHeapTablePageCountAt = 0x84;
// Segment page offsets start here, the heap page offsets follow without a gap, and next_id comes
// after both, so its place depends on the counts. With 2 segment pages and 1 heap page the tables
// fill 0x88 to 0x9F and next_id is at 0xA0.
constexpr std::size_t kTablesAt = 0x88;

// The shortest header from_bytes accepts ends where the tables begin, so its one size check covers
// every fixed field it loads.
static_assert(kTablesAt == kHeaderLengthWithoutNextId);
// Both tables at their limit must still fit in one copy; raising kMaxTablePages may need a larger
// kHeaderCopySize.
static_assert(kHeaderFixedLength + 8 * 2 * kMaxTablePages <= kHeaderCopySize);

std::uint8_t byte_at(const std::byte* b, std::size_t offset) { return std::to_integer<std::uint8_t>(b[offset]); }

}  // namespace

// Callers pass only the sentence about the damage; the advice is appended here. Unknown metrics
// and precisions don't go through this function because their advice differs.
Error corrupt(std::string what) {
  return raised(ErrorKind::Corrupt,
                std::move(what) + "\nhelp: vantrel check lists what is damaged; restore the index from a backup, or "
                                  "rebuild it from its vectors");
}

// Each table page costs one 8-byte offset. kHeaderFixedLength has to include next_id, since
// to_bytes stores it after the tables within this length.
std::size_t serialized_length(const FileHeader& h) noexcept {
  return kHeaderFixedLength + 8 * (h.segment_table_pages.size() + h.heap_table_pages.size());
}

std::vector<std::byte> to_bytes(const FileHeader& h) {
  // Too many pages is a caller's bug, not bad input, hence a panic instead of an Error. from_bytes
  // would refuse such a header.
  if (h.segment_table_pages.size() > kMaxTablePages || h.heap_table_pages.size() > kMaxTablePages) {
    panic("a header with more than 512 table pages of a kind");
  }
  const std::size_t length = serialized_length(h);
  std::vector<std::byte> bytes(length);
  std::byte* b = bytes.data();
  std::copy(kHeaderMagic.begin(), kHeaderMagic.end(), b + kMagicAt);
  // The version follows from the precision alone. h.write_version is not consulted, so rewriting a
  // header that was read doesn't preserve the number it carried.
  const std::uint32_t version = format_for_precision(h.precision);
  store_le<std::uint32_t>(b, kReadVersionAt, version);
  store_le<std::uint32_t>(b, kWriteVersionAt, version);
  store_le<std::uint64_t>(b, kSequenceAt, h.sequence);
  store_le<std::uint32_t>(b, kLengthAt, static_cast<std::uint32_t>(length));
  store_le<std::uint32_t>(b, kDimensionsAt, h.dimensions);
  store_le<std::uint16_t>(b, kMaxConnectionsAt, h.max_connections);
  store_le<std::uint16_t>(b, kLayer0ConnectionsAt, h.layer0_connections);
  store_le<std::uint8_t>(b, kMaxLayersAt, h.max_layers);
  store_le<std::uint8_t>(b, kMetricAt, h.metric);
  store_le<std::uint8_t>(b, kFlagsAt, h.flags);
  store_le<std::uint8_t>(b, kTablePageShiftAt, h.table_page_shift);
  store_le<std::uint8_t>(b, kSegmentShiftAt, h.segment_shift);
  store_le<std::uint8_t>(b, kSegmentDoublingsAt, h.segment_doublings);
  store_le<std::uint8_t>(b, kHeapChunkShiftAt, h.heap_chunk_shift);
  store_le<std::uint8_t>(b, kHeapDoublingsAt, h.heap_doublings);
  store_le<std::uint8_t>(b, kPrecisionAt, h.precision);
  store_le<std::uint64_t>(b, kSlotCountAt, h.slot_count);
  store_le<std::uint64_t>(b, kEntryPointAt, h.entry_point);
  store_le<std::uint32_t>(b, kTopLayerAt, h.top_layer);
  store_le<std::uint64_t>(b, kDeleteEpochAt, h.delete_epoch);
  store_le<std::uint64_t>(b, kPendingDeleteEpochAt, h.pending_delete_epoch);
  store_le<std::uint64_t>(b, kDeletedCountAt, h.deleted_count);
  store_le<std::uint64_t>(b, kAllocationEndAt, h.allocation_end);
  store_le<std::uint32_t>(b, kSegmentCountAt, h.segment_count);
  store_le<std::uint32_t>(b, kHeapChunkCountAt, h.heap_chunk_count);
  store_le<std::uint64_t>(b, kHeapCursorAt, h.heap_cursor);
  store_le<std::uint32_t>(b, kSegmentTablePageCountAt, static_cast<std::uint32_t>(h.segment_table_pages.size()));
  store_le<std::uint32_t>(b, kHeapTablePageCountAt, static_cast<std::uint32_t>(h.heap_table_pages.size()));
  // One running position passes through both tables and ends at the place of next_id; from_bytes
  // walks the same way, so the two must change together.
  std::size_t at = kTablesAt;
  for (std::uint64_t offset : h.segment_table_pages) {
    store_le<std::uint64_t>(b, at, offset);
    at += 8;
  }
  for (std::uint64_t offset : h.heap_table_pages) {
    store_le<std::uint64_t>(b, at, offset);
    at += 8;
  }
  store_le<std::uint64_t>(b, at, h.next_id);
  // The checksum covers the copy with its own 8 bytes still zero.
  store_le<std::uint64_t>(b, kChecksumAt, xxh3_64(bytes));
  return bytes;
}

Result<std::optional<FileHeader>> from_bytes(std::span<const std::byte> bytes) {
  const std::byte* b = bytes.data();
  // The size is tested first, so an empty or short span returns before a byte is read.
  if (bytes.size() < kHeaderLengthWithoutNextId ||
      !std::equal(kHeaderMagic.begin(), kHeaderMagic.end(), b + kMagicAt)) {
    return std::nullopt;
  }
  const std::uint32_t version = load_le<std::uint32_t>(b, kReadVersionAt);
  // Tested before length and checksum, so a file in a newer format is reported as such even if the
  // rest of its header is laid out differently.
  if (version > kNewestFormat) {
    return fail(ErrorKind::Other, "The file is in format " + std::to_string(version) +
                                      ", and this release of Vantrel reads up to " + std::to_string(kNewestFormat) +
                                      ".\nhelp: open it with a newer release of Vantrel");
  }
  if (version < kFormatFull) return std::nullopt;

  const std::uint32_t length = load_le<std::uint32_t>(b, kLengthAt);
  // The length comes from the file and bounds the copy and the hash below. A smaller value would
  // leave fixed fields outside the checksum; a larger one would read past the span.
  if (length < kHeaderLengthWithoutNextId || length > bytes.size()) return std::nullopt;

  // The stored checksum was computed with its own field zero, so that state is rebuilt here, in a
  // copy because the input is const.
  std::vector<std::byte> copy(b, b + length);
  store_le<std::uint64_t>(copy.data(), kChecksumAt, 0);
  if (xxh3_64(copy) != load_le<std::uint64_t>(b, kChecksumAt)) return std::nullopt;

  const std::uint32_t segment_pages = load_le<std::uint32_t>(b, kSegmentTablePageCountAt);
  const std::uint32_t heap_pages = load_le<std::uint32_t>(b, kHeapTablePageCountAt);
  // The checksum already matched, so a contradiction here is an error and not merely an invalid
  // copy. This bound keeps the table loops below inside the header: 2 and 1 pages need 136 + 24 =
  // 160 bytes. Widening to size_t keeps the sum from wrapping in 32 bits.
  if (segment_pages > kMaxTablePages || heap_pages > kMaxTablePages ||
      kTablesAt + 8 * (std::size_t{segment_pages} + heap_pages) > length) {
    return fail(corrupt("Corrupt file header: table page counts don't match its length"));
  }
  const std::uint8_t metric = byte_at(b, kMetricAt);
  if (metric > kLastMetric) {
    return fail(ErrorKind::Corrupt, "The file header names distance metric " + std::to_string(metric) +
                                        ", which this release doesn't know\nhelp: open it with a newer release of "
                                        "Vantrel; if it is from this one, it is damaged");
  }
  const std::uint8_t precision = byte_at(b, kPrecisionAt);
  if (precision > kLastPrecision) {
    return fail(ErrorKind::Corrupt, "The file header names precision " + std::to_string(precision) +
                                        ", which this release doesn't know\nhelp: open it with a newer release of "
                                        "Vantrel; if it is from this one, it is damaged");
  }

  // Nothing below can fail: the fixed fields and both tables are known to lie within the length.
  // Apart from metric and precision, the values are passed on as stored, without range checks.
  FileHeader h;
  h.write_version = load_le<std::uint32_t>(b, kWriteVersionAt);
  h.sequence = load_le<std::uint64_t>(b, kSequenceAt);
  h.dimensions = load_le<std::uint32_t>(b, kDimensionsAt);
  h.max_connections = load_le<std::uint16_t>(b, kMaxConnectionsAt);
  h.layer0_connections = load_le<std::uint16_t>(b, kLayer0ConnectionsAt);
  h.max_layers = byte_at(b, kMaxLayersAt);
  h.metric = metric;
  h.flags = byte_at(b, kFlagsAt);
  h.table_page_shift = byte_at(b, kTablePageShiftAt);
  h.segment_shift = byte_at(b, kSegmentShiftAt);
  h.segment_doublings = byte_at(b, kSegmentDoublingsAt);
  h.heap_chunk_shift = byte_at(b, kHeapChunkShiftAt);
  h.heap_doublings = byte_at(b, kHeapDoublingsAt);
  h.precision = precision;
  h.slot_count = load_le<std::uint64_t>(b, kSlotCountAt);
  h.entry_point = load_le<std::uint64_t>(b, kEntryPointAt);
  h.top_layer = load_le<std::uint32_t>(b, kTopLayerAt);
  h.delete_epoch = load_le<std::uint64_t>(b, kDeleteEpochAt);
  h.pending_delete_epoch = load_le<std::uint64_t>(b, kPendingDeleteEpochAt);
  h.deleted_count = load_le<std::uint64_t>(b, kDeletedCountAt);
  h.allocation_end = load_le<std::uint64_t>(b, kAllocationEndAt);
  h.segment_count = load_le<std::uint32_t>(b, kSegmentCountAt);
  h.heap_chunk_count = load_le<std::uint32_t>(b, kHeapChunkCountAt);
  h.heap_cursor = load_le<std::uint64_t>(b, kHeapCursorAt);
  std::size_t at = kTablesAt;
  h.segment_table_pages.resize(segment_pages);
  for (auto& offset : h.segment_table_pages) {
    offset = load_le<std::uint64_t>(b, at);
    at += 8;
  }
  h.heap_table_pages.resize(heap_pages);
  for (auto& offset : h.heap_table_pages) {
    offset = load_le<std::uint64_t>(b, at);
    at += 8;
  }
  // A header that ends right after its tables predates next_id and holds 0.
  h.next_id = at + 8 <= length ? load_le<std::uint64_t>(b, at) : 0;
  return h;
}

// Returns the chosen header with the number of the copy it came from, 0 or 1. Sequences 7 and 8
// give copy 1.
Result<ChosenHeader> newest(std::optional<FileHeader> copy0, std::optional<FileHeader> copy1) {
  if (!copy0 && !copy1) {
    return fail(ErrorKind::NotAnIndex,
                "Neither copy of the file's header is valid: it isn't a Vantrel index, or both copies are damaged"
                "\nhelp: check the path; if it was an index, restore it from a backup or rebuild it from its vectors");
  }
  // A single valid copy is taken whatever its sequence number, so losing one copy doesn't make the
  // file unreadable.
  if (!copy1) return ChosenHeader{std::move(*copy0), 0};
  if (!copy0) return ChosenHeader{std::move(*copy1), 1};
  // Equal numbers leave no way to tell which copy is newer, so neither is picked, even if their
  // contents agree.
  if (copy0->sequence == copy1->sequence) {
    return fail(corrupt("Corrupt file: both header copies have sequence number " + std::to_string(copy0->sequence)));
  }
  if (copy0->sequence > copy1->sequence) return ChosenHeader{std::move(*copy0), 0};
  return ChosenHeader{std::move(*copy1), 1};
}

// Sequence, allocation, heap, table and pending-delete fields are left out, so changes to them
// alone don't alter the hash. The byte layout is its own and independent of the file offsets
// above.
std::uint64_t graph_hash(const FileHeader& h) noexcept {
  // The zero fill matters: bytes 10 and 11 are never stored to, yet they are hashed, and equal
  // headers must give equal hashes.
  std::array<std::byte, 56> bytes{};
  std::byte* b = bytes.data();
  store_le<std::uint32_t>(b, 0, h.dimensions);
  store_le<std::uint16_t>(b, 4, h.max_connections);
  store_le<std::uint16_t>(b, 6, h.layer0_connections);
  store_le<std::uint8_t>(b, 8, h.max_layers);
  store_le<std::uint8_t>(b, 9, h.metric);
  store_le<std::uint32_t>(b, 12, h.top_layer);
  store_le<std::uint64_t>(b, 16, h.slot_count);
  store_le<std::uint64_t>(b, 24, h.entry_point);
  store_le<std::uint64_t>(b, 32, h.delete_epoch);
  store_le<std::uint64_t>(b, 40, h.deleted_count);
  store_le<std::uint64_t>(b, 48, h.next_id);
  return xxh3_64(bytes);
}

}  // namespace vantrel::format
