/*
 * Recognises a file of the older format and reads it in place through a read-only mapping. Opening
 * works from the outside in: file length, magic and version, dimensions, graph location, graph
 * header, and finally the byte ranges of both areas. The offsets and counts kept by that pass are
 * what the record and vector accessors compute addresses from, without checking them against the
 * file length again. Node records are decoded one at a time on request, so a damaged record is
 * reported when it is read and not at open.
 */
#include "legacy/legacy_index.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/file_header.hpp"
#include "format/le_bytes.hpp"

namespace vantrel::legacy {

using format::load_le;
namespace {

using format::load_le;

constexpr std::uint64_t kLayoutMagicAt = 24;
constexpr std::uint64_t kGraphOffsetAt = 40;
// The current format allows exactly this many layers.
constexpr std::uint8_t kLayerLimit = 16;

// Compares raw bytes with no terminator, so the caller must already know that `length` bytes are
// mapped at `at`.
bool bytes_equal(const std::byte* at, const char* text, std::size_t length) {
  return std::memcmp(at, text, length) == 0;
}

Error restore_or_rebuild(ErrorKind kind, const std::string& what) {
  return raised(kind, what + "\nhelp: restore it from a backup, or rebuild it from its vectors");
}

Error not_an_index() {
  return raised(ErrorKind::NotAnIndex,
                "The file is not a Vantrel index: it doesn't begin with a Vantrel header\nhelp: check the path; to "
                "create a new index, give a path where no file exists yet");
}

Error corrupted_graph_header() {
  return raised(ErrorKind::Corrupt,
                "Corrupted graph header\nhelp: restore the index from a backup, or rebuild it from its vectors");
}

Error truncated() {
  return raised(ErrorKind::Corrupt,
                "File truncated: it ends inside the graph\nhelp: restore the index from a backup, or rebuild it from "
                "its vectors");
}

// a x b + c, or nullopt on overflow.
std::optional<std::uint64_t> multiply_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0;
  std::uint64_t sum = 0;
  // The builtins return true on overflow, and the short circuit means the sum is only formed from
  // a product that fits.
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return std::nullopt;
  return sum;
}

}  // namespace

bool is_legacy(std::span<const std::byte> prefix) noexcept {
  // The version occupies bytes 8 to 11, so a shorter prefix is refused before anything is read.
  if (prefix.size() < 12) return false;
  if (!std::equal(format::kHeaderMagic.begin(), format::kHeaderMagic.end(), prefix.begin())) return false;
  const std::uint32_t version = load_le<std::uint32_t>(prefix.data(), 8);
  return version == 1 || version == 2;
}

Result<LegacyIndex> LegacyIndex::open(const os::File& file, std::uint32_t dimensions) {
  auto length = file.length();
  if (!length) return fail(std::move(length.error()));
  // This bound covers every fixed-offset header read below, the last of which ends at byte 48.
  if (*length < kHeaderPage) return fail(not_an_index());
  auto mapped = os::Mapping::map(file, 0, *length, false);
  if (!mapped) return fail(std::move(mapped.error()));

  LegacyIndex index;
  index.map_ = std::move(*mapped);
  const std::byte* b = index.map_.data();
  if (!is_legacy(std::span(b, 12))) return fail(not_an_index());
  const std::uint32_t stored_dimensions = load_le<std::uint32_t>(b, 12);
  if (stored_dimensions != dimensions) {
    return fail(ErrorKind::DimensionMismatch, "The index holds vectors of " + std::to_string(stored_dimensions) +
                                                  " dimensions, not " + std::to_string(dimensions) +
                                                  "\nhelp: open it with " + std::to_string(stored_dimensions) +
                                                  " dimensions, or create a new index at another path");
  }
  index.dimensions_ = dimensions;
  index.vector_count_ = load_le<std::uint64_t>(b, 16);

  // Where the graph is: the layout block's offset, or else 1 GiB if the
  // graph magic is found there.
  std::optional<std::uint64_t> graph;
  const std::uint64_t layout_offset = load_le<std::uint64_t>(b, kGraphOffsetAt);
  // The offset counts only with the layout magic, layout version 1 and a non-zero value; otherwise
  // the 1 GiB probe is tried. It is still unchecked here and may point past the end of the file.
  if (bytes_equal(b + kLayoutMagicAt, "VTLAYOUT", 8) && load_le<std::uint32_t>(b, 32) == 1 && layout_offset != 0) {
    graph = layout_offset;
  } else if (*length >= kDefaultGraphOffset + 4 && bytes_equal(b + kDefaultGraphOffset, "HNSW", 4)) {
    graph = kDefaultGraphOffset;
  }
  // Subtracting on the right keeps a huge stored offset from wrapping round to a small one. The
  // order matters: the bytes are scanned only once the 64-byte header is known to lie inside the
  // file. A header of nothing but zeros counts as no graph.
  const bool has_area = graph && *graph <= ~std::uint64_t{0} - kGraphHeaderBytes &&
                        *graph + kGraphHeaderBytes <= *length &&
                        std::any_of(b + *graph, b + *graph + kGraphHeaderBytes, [](std::byte x) { return x != std::byte{0}; });
  if (!has_area) {
    // With no vectors a missing graph is a valid empty index: node count 0, no entry point, and
    // the graph parameters at their member defaults.
    if (index.vector_count_ == 0) return index;
    return fail(restore_or_rebuild(ErrorKind::Corrupt, "The file has " + std::to_string(index.vector_count_) +
                                                           " vectors but no graph: it was cut short or damaged"));
  }
  const std::byte* g = b + *graph;
  if (!bytes_equal(g, "HNSW", 4) || load_le<std::uint32_t>(g, 4) != 1) return fail(corrupted_graph_header());
  const std::uint64_t stored_entry = load_le<std::uint64_t>(g, 8);
  const std::uint64_t nodes = load_le<std::uint64_t>(g, 16);
  index.entry_level_ = load_le<std::uint32_t>(g, 24);
  index.max_connections_ = load_le<std::uint16_t>(g, 28);
  index.layer0_connections_ = load_le<std::uint16_t>(g, 30);
  index.max_layers_ = load_le<std::uint8_t>(g, 32);
  index.custom_ids_ = (load_le<std::uint8_t>(g, 33) & 2u) != 0;
  index.delete_epoch_ = load_le<std::uint32_t>(g, 36);
  // Only parameters the current format holds and reopens may be converted:
  // anything else would replace the old file by one no open accepts. A
  // graph with nodes needs an entry point among them for the same reason.
  if (index.max_connections_ < 2 || index.layer0_connections_ != 2u * index.max_connections_ ||
      index.max_layers_ != kLayerLimit || index.entry_level_ >= index.max_layers_ ||
      (nodes > 0 && stored_entry >= nodes)) {
    return fail(corrupted_graph_header());
  }
  // Fewer nodes than vectors is accepted; from here on the node count bounds both areas.
  if (nodes > index.vector_count_) {
    return fail(restore_or_rebuild(ErrorKind::Corrupt, "The graph has " + std::to_string(nodes) +
                                                           " nodes but only " + std::to_string(index.vector_count_) +
                                                           " vectors are stored: the file is damaged"));
  }
  index.node_count_ = nodes;
  index.graph_offset_ = *graph;
  index.record_bytes_ =
      format::NodeRecord::byte_size(index.max_connections_, index.layer0_connections_, index.max_layers_);
  // The header check above already proved that the graph offset plus 64 doesn't overflow. Both
  // ends are exclusive: 1000 nodes of 128 dimensions put the end of the vectors at 4096 + 1000 x
  // 512 = 516096.
  const auto graph_end = multiply_add(nodes, index.record_bytes_, *graph + kGraphHeaderBytes);
  if (!graph_end) return fail(ErrorKind::Other, "Graph size overflow");
  const auto vectors_end = multiply_add(nodes, std::uint64_t{dimensions} * 4, kHeaderPage);
  if (*graph_end > *length || !vectors_end || *vectors_end > *length) return fail(truncated());
  // In a graph without nodes the stored entry is ignored and the entry point stays empty.
  if (nodes > 0) index.entry_point_ = stored_entry;
  return index;
}

Result<format::NodeRecord> LegacyIndex::record(std::uint64_t i) const {
  // An index out of range is a caller's mistake and panics, whereas bytes that don't decode come
  // back as an error.
  if (i >= node_count_) {
    panic(("Legacy node " + std::to_string(i) + " asked of " + std::to_string(node_count_)).c_str());
  }
  const std::span<const std::byte> bytes(map_.data() + graph_offset_ + kGraphHeaderBytes + i * record_bytes_,
                                         record_bytes_);
  auto decoded = format::NodeRecord::from_bytes(bytes, max_connections_, layer0_connections_, max_layers_);
  if (!decoded) {
    return fail(ErrorKind::Other, "Invalid node record " + std::to_string(i) + ": " + decoded.error());
  }
  return std::move(*decoded);
}

std::span<const float> LegacyIndex::vector(std::uint64_t i) const noexcept {
  // No range check is made here, so `i` must be below the node count. With 128 dimensions, vector
  // 2 starts at 4096 + 2 x 512 = 5120. The span points into the mapping and must not outlive it.
  return {reinterpret_cast<const float*>(map_.data() + kHeaderPage + i * dimensions_ * 4), dimensions_};
}

}  // namespace vantrel::legacy
