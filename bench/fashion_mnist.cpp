/*
 * Unpacks image files into rows of floats, finds the true nearest rows of each query by brute
 * force, and scores search answers against them. An image's row number serves as its id, and the
 * truth table holds k ids per query, back to back, which is the layout the scoring expects. A
 * failed read ends the process, while an unusable cache only costs a recomputation.
 */
#include "fashion_mnist.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "distance/kernels.hpp"

namespace vantrel::bench {

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::vector<float> read_fashion_images(const std::string& name, std::size_t& count) {
  const std::string path = "/usr/share/datasets/fashion-mnist/" + name;
  const std::string command = "gzip -dc '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) die("cannot run " + command);
  unsigned char header[16];
  // popen succeeds once the shell starts, so a missing file shows up only here, as a short read.
  if (std::fread(header, 1, 16, pipe) != 16) die("cannot read " + path + " (apt-get install dataset-fashion-mnist)");
  // Big-endian; widening before the shift keeps a top byte of 128 or more from overflowing int.
  auto be32 = [&](int at) {
    return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
           (std::uint32_t{header[at + 2]} << 8) | header[at + 3];
  };
  if (be32(0) != 0x00000803 || be32(8) * be32(12) != kFashionDim) die("unexpected IDX layout in " + path);
  count = be32(4);
  std::vector<unsigned char> bytes(count * kFashionDim);
  if (std::fread(bytes.data(), 1, bytes.size(), pipe) != bytes.size()) die("short IDX data in " + path);
  ::pclose(pipe);
  std::vector<float> images(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) images[i] = bytes[i] / 255.0f;
  return images;
}

std::vector<std::uint32_t> exact_neighbours(const std::vector<float>& base, std::size_t base_count,
                                           const std::vector<float>& queries, std::size_t query_count, std::size_t k,
                                           const std::string& cache) {
  std::vector<std::uint32_t> truth(query_count * k);
  if (FILE* f = std::fopen(cache.c_str(), "rb")) {
    const bool whole = std::fread(truth.data(), 4, truth.size(), f) == truth.size();
    std::fclose(f);
    // A short cache is ignored: the workers overwrite every entry and the file is rewritten.
    if (whole) return truth;
  }
  std::fprintf(stderr, "computing exact neighbours...\n");
  const auto form = distance::chosen_form<float>();
  // Takes queries first, first + step, ...; the two calls cover even and odd rows, so they write
  // to truth without a lock.
  auto worker = [&](std::size_t first, std::size_t step) {
    std::vector<std::pair<float, std::uint32_t>> all(base_count);
    for (std::size_t q = first; q < query_count; q += step) {
      for (std::uint32_t i = 0; i < base_count; ++i) {
        const float* v = base.data() + i * kFashionDim;
        const float* x = queries.data() + q * kFashionDim;
        const float d = form == distance::Form::Avx2 ? distance::Avx2::squared(x, v, kFashionDim)
                                                     : distance::Portable::squared(x, v, kFashionDim);
        all[i] = {d, i};
      }
      // Pairs order by distance, then id, so ties go to the lower id. Needs k <= base_count.
      std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      for (std::size_t j = 0; j < k; ++j) truth[q * k + j] = all[j].second;
    }
  };
  std::thread other(worker, 1, 2);
  worker(0, 2);
  other.join();
  if (FILE* f = std::fopen(cache.c_str(), "wb")) {
    std::fwrite(truth.data(), 4, truth.size(), f);
    std::fclose(f);
  }
  return truth;
}

// Order within the k does not matter: 19 hits over 2 queries at k = 10 give 0.95. A 64-bit
// all-ones filler in found matches no 32-bit id and counts as a miss.
double recall_at(const std::vector<std::uint64_t>& found, const std::vector<std::uint32_t>& truth, std::size_t queries,
                 std::size_t k) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) hits += found[q * k + i] == truth[q * k + j] ? 1 : 0;
    }
  }
  return double(hits) / double(queries * k);
}

}  // namespace vantrel::bench
