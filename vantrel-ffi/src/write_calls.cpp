// The writing calls: insertion (single and batch, ids chosen or given),
// deletion, flush and compaction. Each takes the writer's lock exclusively
// (a reader handle is refused before any lock), checks its C arguments in a
// fixed order with the C layer's own messages, and hands slices to the
// VectorIndex operation.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "index/vector_checks.hpp"
#include "index_handle.hpp"
#include "records.hpp"

using namespace vantrel;
using namespace vantrel::ffi;

namespace {

const char kBatchOverflows[] = "count \u00d7 dim overflows\nhelp: pass the batch in smaller pieces";

std::unexpected<Error> batch_dim_mismatch(std::size_t dim, std::uint32_t dimensions) {
  const std::string expected = std::to_string(dimensions);
  return argument_error("dim is " + std::to_string(dim) + ", but this index holds vectors of " + expected +
                            "\nhelp: pass dim = " + expected + ", with the vectors back to back, " + expected +
                            " floats each",
                        ErrorKind::DimensionMismatch);
}

// Whether count × dim floats overflow 64 bits or, as bytes, exceed the
// largest object there can be: no caller's array is that long, so nothing
// may read that far.
bool product_overflows(std::size_t a, std::size_t b, std::size_t& product) noexcept {
  return __builtin_mul_overflow(a, b, &product) || !fits_in_memory<float>(product);
}

// The checks of a batch of given ids after the handle's, in order: NULL
// buffers, count × dim (and count ids) overflowing, dim against the index's.
// Returns the number of floats.
Result<std::size_t> checked_batch(const VectorIndex& writer, const uint64_t* ids, const float* vectors,
                                  size_t count, size_t dim) {
  if (ids == nullptr || vectors == nullptr) return argument_error(kBufferIsNull);
  std::size_t floats = 0;
  // The ids (8 bytes each) must fit in memory as well as the floats.
  if (product_overflows(count, dim, floats) || !fits_in_memory<std::uint64_t>(count)) {
    return argument_error(kBatchOverflows);
  }
  if (dim != writer.dimensions()) return batch_dim_mismatch(dim, writer.dimensions());
  return floats;
}

}  // namespace

extern "C" {

uint64_t vantrel_add(vantrel_index* index, const float* vector, size_t len) {
  return run_call<std::uint64_t>(UINT64_MAX, [&] {
    return with_write(index, [&](VectorIndex& writer) -> Result<std::uint64_t> {
      if (vector == nullptr)
        return argument_error("The vector pointer is NULL\nhelp: pass a pointer to the vector's floats");
      if (len == 0) {
        return argument_error("len is 0\nhelp: pass the number of floats in the vector: the index's dimensions");
      }
      // A length no array of floats can have gets the index's wrong-length
      // error before anything reads that far.
      if (!fits_in_memory<float>(len)) return fail(wrong_length("vector", len, writer.dimensions()));
      return writer.add(std::span(vector, len));
    });
  });
}

int32_t vantrel_add_with_id(vantrel_index* index, uint64_t id, const float* vector, size_t len) {
  return run_call<std::int32_t>(-1, [&] {
    return with_write(index, [&](VectorIndex& writer) -> Result<std::int32_t> {
      if (vector == nullptr || len == 0) {
        return argument_error(
            "The query pointer is NULL or len is 0\nhelp: pass the query's floats and their number, the index's "
            "dimensions");
      }
      // The reserved id reads nothing, so it is refused first; then a length
      // no array can have, before the finiteness scan would read that far.
      if (id == kReservedId) return fail(reserved_id(id));
      if (!fits_in_memory<float>(len)) return fail(wrong_length("vector", len, writer.dimensions()));
      if (auto added = writer.add_with_id(id, std::span(vector, len)); !added) return fail(std::move(added.error()));
      return 0;
    });
  });
}

size_t vantrel_add_batch(vantrel_index* index, const float* vectors, size_t count, size_t dim, uint64_t* out_ids) {
  return run_call<std::size_t>(0, [&]() -> Result<std::size_t> {
    if (index == nullptr) return fail(null_handle_error());
    if (count == 0) return 0;
    if (vectors == nullptr || out_ids == nullptr) return argument_error(kBufferIsNull);
    if (dim == 0) {
      return argument_error("dim is 0\nhelp: pass the number of floats in each vector: the index's dimensions");
    }
    return with_write(index, [&](VectorIndex& writer) -> Result<std::size_t> {
      if (dim != writer.dimensions()) return batch_dim_mismatch(dim, writer.dimensions());
      std::size_t floats = 0;
      if (product_overflows(count, dim, floats)) return argument_error(kBatchOverflows);
      auto ids = writer.add_batch(std::span(vectors, floats));
      if (!ids) return fail(std::move(ids.error()));
      std::ranges::copy(*ids, out_ids);
      return count;
    });
  });
}

int32_t vantrel_add_batch_with_ids(vantrel_index* index, const uint64_t* ids, const float* vectors, size_t count,
                                   size_t dim) {
  return run_call<std::int32_t>(-1, [&] {
    return with_write(index, [&](VectorIndex& writer) -> Result<std::int32_t> {
      if (count == 0) return 0;
      auto floats = checked_batch(writer, ids, vectors, count, dim);
      if (!floats) return fail(std::move(floats.error()));
      if (auto added = writer.add_batch_with_ids(std::span(ids, count), std::span(vectors, *floats)); !added) {
        return fail(std::move(added.error()));
      }
      return 0;
    });
  });
}

int32_t vantrel_delete(vantrel_index* index, uint64_t id) {
  return run_call<std::int32_t>(-1, [&] {
    return with_write(index, [&](VectorIndex& writer) -> Result<std::int32_t> {
      auto deleted = writer.delete_id(id);
      if (!deleted) return fail(std::move(deleted.error()));
      return *deleted ? 1 : 0;
    });
  });
}

int32_t vantrel_upsert_batch(vantrel_index* index, const uint64_t* ids, const float* vectors, size_t count,
                             size_t dim, const vantrel_write_options* given) {
  return run_call<std::int32_t>(-1, [&] {
    return with_write(index, [&](VectorIndex& writer) -> Result<std::int32_t> {
      auto options = read_record(given, "vantrel_write_options");
      if (!options) return fail(std::move(options.error()));
      if (count == 0) return 0;
      auto floats = checked_batch(writer, ids, vectors, count, dim);
      if (!floats) return fail(std::move(floats.error()));
      if (auto stored = writer.upsert_batch(std::span(ids, count), std::span(vectors, *floats), options->threads);
          !stored) {
        return fail(std::move(stored.error()));
      }
      return 0;
    });
  });
}

int64_t vantrel_delete_batch(vantrel_index* index, const uint64_t* ids, size_t count,
                             const vantrel_write_options* given) {
  return run_call<std::int64_t>(-1, [&] {
    return with_write(index, [&](VectorIndex& writer) -> Result<std::int64_t> {
      auto options = read_record(given, "vantrel_write_options");
      if (!options) return fail(std::move(options.error()));
      if (count == 0) return 0;
      if (ids == nullptr) return argument_error(kBufferIsNull);
      if (!fits_in_memory<std::uint64_t>(count)) return argument_error(kBatchOverflows);
      auto deleted = writer.delete_ids(std::span(ids, count));
      if (!deleted) return fail(std::move(deleted.error()));
      return static_cast<std::int64_t>(*deleted);
    });
  });
}

int32_t vantrel_flush(vantrel_index* index) {
  return run_call<std::int32_t>(-1, [&] {
    return with_write(index, [&](VectorIndex& writer) -> Result<std::int32_t> {
      if (auto flushed = writer.flush(); !flushed) return fail(std::move(flushed.error()));
      return 0;
    });
  });
}

int32_t vantrel_compact(vantrel_index* index) {
  return run_call<std::int32_t>(-1, [&] {
    return with_write(index, [&](VectorIndex& writer) -> Result<std::int32_t> {
      if (auto compacted = writer.compact(); !compacted) return fail(std::move(compacted.error()));
      return 0;
    });
  });
}

}  // extern "C"
