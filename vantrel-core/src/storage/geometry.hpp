// Geometry: the sizes that follow from a header (segments, heap chunks, table
// pages, slot entries, vectors, graph records) and the slot-to-segment
// arithmetic. Derived once when a file is opened; immutable and safe to read
// from any thread afterwards.
//
// Segment i holds 2^(h + min(i, g)) slots: segments 0..g-1 double, every later
// one holds 2^(h+g). Within a segment: slot entries (24 bytes each), vectors,
// the vectors' 8-bit codes (quantized precision only; an empty area
// otherwise), then graph records, each area starting at a multiple of 64
// bytes. Heap chunk j holds 2^(e + min(j, c)) bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "../error.hpp"
#include "../distance/codes.hpp"
#include "../format/file_header.hpp"

namespace vantrel::storage {

using format::FileHeader;

inline constexpr std::uint64_t kSlotEntryBytes = 24;
inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

constexpr std::uint64_t round_up_64(std::uint64_t n) noexcept { return (n + 63) & ~std::uint64_t{63}; }

struct SlotPosition {
  std::uint64_t segment = 0;
  std::uint64_t index = 0;  // within the segment
};

class Geometry {
 public:
  // Fails with Corrupt when the header's dimensions, graph parameters or
  // layout are impossible.
  static Result<Geometry> make(const FileHeader& header);

  std::uint64_t dimensions() const noexcept { return dimensions_; }
  std::uint64_t segment_doublings() const noexcept { return segment_doublings_; }
  std::uint64_t doubling_slots() const noexcept { return doubling_slots_; }
  std::uint64_t heap_doublings() const noexcept { return heap_doublings_; }
  std::uint32_t segment_shift() const noexcept { return segment_shift_; }
  std::uint32_t full_segment_shift() const noexcept { return full_segment_shift_; }
  std::uint32_t heap_chunk_shift() const noexcept { return heap_chunk_shift_; }
  std::uint32_t table_page_shift() const noexcept { return table_page_shift_; }
  std::uint16_t max_connections() const noexcept { return max_connections_; }
  std::uint16_t layer0_connections() const noexcept { return layer0_connections_; }
  std::uint8_t max_layers() const noexcept { return max_layers_; }
  bool half() const noexcept { return half_; }
  // Full vectors plus an 8-bit code of each, which the walks read.
  bool quantized() const noexcept { return quantized_; }
  // Ranked by 1 - <q, v> (metric 2) rather than by Euclidean distance.
  bool inner_product() const noexcept { return inner_product_; }

  std::uint64_t bytes_per_component() const noexcept { return half_ ? 2 : 4; }
  std::uint64_t vector_bytes() const noexcept { return dimensions_ * bytes_per_component(); }
  // One slot's code (its parameters, then a byte per component); 0 without codes.
  std::uint64_t code_bytes() const noexcept { return quantized_ ? distance::codes::code_bytes(dimensions_) : 0; }
  // What a walk reads per slot: the code when there is one, else the vector.
  std::uint64_t walk_bytes() const noexcept { return quantized_ ? code_bytes() : vector_bytes(); }
  std::uint64_t record_bytes() const noexcept { return 8 + 4 * std::uint64_t{layer0_connections_}; }
  // Bytes of heap an entry for a node on `layers` layers takes.
  std::uint64_t upper_entry_bytes(std::uint64_t layers) const noexcept {
    return 4 * std::uint64_t{max_connections_} * (layers - 1);
  }

  std::uint64_t segment_slots(std::uint64_t segment) const noexcept {
    return std::uint64_t{1} << (segment_shift_ + std::min(segment, segment_doublings_));
  }
  // The first slot of a segment.
  std::uint64_t segment_first_slot(std::uint64_t segment) const noexcept { return capacity(segment); }
  // How many of the slots [0, count) lie in `segment`.
  std::uint64_t slots_in_segment(std::uint64_t segment, std::uint64_t count) const noexcept {
    const std::uint64_t first = segment_first_slot(segment);
    return count > first ? std::min(count - first, segment_slots(segment)) : 0;
  }
  std::uint64_t vector_offset(std::uint64_t slots) const noexcept { return round_up_64(kSlotEntryBytes * slots); }
  std::uint64_t code_offset(std::uint64_t slots) const noexcept {
    return vector_offset(slots) + round_up_64(vector_bytes() * slots);
  }
  std::uint64_t record_offset(std::uint64_t slots) const noexcept {
    return code_offset(slots) + round_up_64(code_bytes() * slots);
  }
  std::uint64_t segment_size(std::uint64_t segment) const noexcept {
    const std::uint64_t slots = segment_slots(segment);
    return record_offset(slots) + record_bytes() * slots;
  }

  SlotPosition locate(std::uint64_t slot) const noexcept {
    if (slot < doubling_slots_) {
      const std::uint64_t x = slot + (std::uint64_t{1} << segment_shift_);
      const auto t = static_cast<std::uint32_t>(std::bit_width(x) - 1);
      return {t - segment_shift_, x - (std::uint64_t{1} << t)};
    }
    const std::uint64_t rest = slot - doubling_slots_;
    return {segment_doublings_ + (rest >> full_segment_shift_), rest & ((std::uint64_t{1} << full_segment_shift_) - 1)};
  }

  // Slots held by the first `segments` segments together.
  std::uint64_t capacity(std::uint64_t segments) const noexcept {
    if (segments > segment_doublings_) {
      return doubling_slots_ + (segments - segment_doublings_) * (std::uint64_t{1} << full_segment_shift_);
    }
    return ((std::uint64_t{1} << segments) - 1) << segment_shift_;
  }

  std::uint64_t heap_chunk_size(std::uint64_t chunk) const noexcept {
    return std::uint64_t{1} << (heap_chunk_shift_ + std::min(chunk, heap_doublings_));
  }

  std::uint64_t table_page_entries() const noexcept { return std::uint64_t{1} << table_page_shift_; }
  std::uint64_t table_page_bytes() const noexcept { return 8 * table_page_entries(); }

 private:
  Geometry() = default;

  std::uint64_t dimensions_ = 0;
  std::uint64_t segment_doublings_ = 0;
  std::uint64_t doubling_slots_ = 0;
  std::uint64_t heap_doublings_ = 0;
  std::uint32_t segment_shift_ = 0;
  std::uint32_t full_segment_shift_ = 0;
  std::uint32_t heap_chunk_shift_ = 0;
  std::uint32_t table_page_shift_ = 0;
  std::uint16_t max_connections_ = 0;
  std::uint16_t layer0_connections_ = 0;
  std::uint8_t max_layers_ = 0;
  bool half_ = false;
  bool quantized_ = false;
  bool inner_product_ = false;
};

}  // namespace vantrel::storage
