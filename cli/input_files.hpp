// The files the `vantrel` command reads vectors and ids from. Vectors: NumPy
// .npy arrays (floats or integers, C or Fortran order, either byte order),
// .fvecs (each vector after its int32 length), .fbin (uint32 count and
// dimensions, then the floats) and the IDX files of the MNIST family (any of
// its element types). An array of two or more axes is read as one vector per
// entry of its first axis, the others flattened (an IDX file of 28 x 28
// images gives vectors of 784); a 1-D array (a .npy of shape (n,), an IDX
// label file) is refused in every format. Ids: a .npy array of integers, or
// text with one id a line. Any of them may be gzipped. The path "-" reads
// standard input, whose format is told from its content.
//
// Everything is read into memory at once; a file that is not what it says it
// is gives an error naming the file and what is wrong, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vantrel::cli {

// Vectors back to back, as the index takes them.
struct VectorSet {
  std::vector<float> floats;
  std::size_t count = 0;
  std::size_t dimensions = 0;
};

Result<VectorSet> read_vectors(const std::string& path);

Result<std::vector<std::uint64_t>> read_ids(const std::string& path);

// A whole number in plain decimal digits that fits 64 bits; nullopt for
// anything else (a sign, blanks, hexadecimal, too many digits).
std::optional<std::uint64_t> parse_whole_number(std::string_view text);
// Likewise, and at most the largest id an index stores.
std::optional<std::uint64_t> parse_id(std::string_view text);
// Why `text` is not an id, with the range ids come from.
std::string not_an_id(std::string_view text);

}  // namespace vantrel::cli
