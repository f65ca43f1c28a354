// The files the `vantrel` command reads vectors and ids from. Vectors: NumPy
// .npy arrays (2-D, float32, float64 or float16, C or Fortran order, either
// byte order), .fvecs (each vector after its int32 length), .fbin (uint32
// count and dimensions, then the floats) and the IDX files of the MNIST
// family (any of its element types, gzipped or not). Ids: a .npy array of
// integers, or text with one id a line. Any of them may be gzipped.
//
// Everything is read into memory at once; a file that is not what it says it
// is gives an error naming the file and what is wrong, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

}  // namespace vantrel::cli
