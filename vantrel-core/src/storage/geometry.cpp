/*
 * Checks a file header, then derives the segment, heap and table sizes that Geometry computes
 * with; a header that fails either check yields an error and no Geometry.
 */
#include "geometry.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::corrupt;

Result<Geometry> Geometry::make(const FileHeader& h) {
  const unsigned segment_bits = unsigned{h.segment_shift} + h.segment_doublings;
  const unsigned heap_bits = unsigned{h.heap_chunk_shift} + h.heap_doublings;
  if (!(h.layer0_connections >= h.max_connections && h.max_connections > 1) || h.dimensions < 1 ||
      h.dimensions > 4096 || h.max_layers == 0 || segment_bits > 32 || h.table_page_shift > 16 || heap_bits > 32) {
    return fail(corrupt("Corrupt file header: impossible dimensions, graph parameters or geometry"));
  }
  // The checks above keep the subtraction from wrapping and the shift below 64. The first heap
  // chunk is the smallest, so it decides: 16 connections and 16 layers need 4 * 16 * 15 = 960
  // bytes, which 1024 holds and 512 does not.
  const std::uint64_t largest_entry = 4 * std::uint64_t{h.max_connections} * (h.max_layers - 1u);
  if ((std::uint64_t{1} << h.heap_chunk_shift) < largest_entry) {
    return fail(corrupt("Corrupt file header: heap chunks smaller than one entry"));
  }
  Geometry g;
  g.dimensions_ = h.dimensions;
  g.segment_doublings_ = h.segment_doublings;
  g.segment_shift_ = h.segment_shift;
  g.full_segment_shift_ = segment_bits;
  // The slots of all doubling segments together: shift 10 with 3 doublings gives 7 * 1024 = 7168.
  g.doubling_slots_ = ((std::uint64_t{1} << h.segment_doublings) - 1) << h.segment_shift;
  g.heap_doublings_ = h.heap_doublings;
  g.heap_chunk_shift_ = h.heap_chunk_shift;
  g.table_page_shift_ = h.table_page_shift;
  g.max_connections_ = h.max_connections;
  g.layer0_connections_ = h.layer0_connections;
  g.max_layers_ = h.max_layers;
  g.half_ = h.precision == 1;
  g.quantized_ = h.precision == 2;
  g.inner_product_ = h.metric == format::kMetricInner;
  return g;
}

}  // namespace vantrel::storage
