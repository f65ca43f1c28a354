// The C side of the Python overhead benchmark's single-query calls
// (bench/python/overhead.py): opens an index through the C interface
// (libvantrel.so), then times one vantrel_search call per query of a raw
// float32 file, after a warm-up pass, and prints the best rate of ROUNDS
// passes as JSON on one line.
//
//   vantrel_python_overhead_c INDEX DIMENSIONS QUERIES.f32 K ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "vantrel.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  const char* message = vantrel_last_error_message();
  std::fprintf(stderr, "%s%s%s\n", what.c_str(), message != nullptr ? ": " : "", message != nullptr ? message : "");
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: vantrel_python_overhead_c INDEX DIMENSIONS QUERIES.f32 K ROUNDS");
  const std::string path = argv[1];
  const auto dimensions = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const std::size_t k = std::stoul(argv[4]);
  const int rounds = std::stoi(argv[5]);

  std::ifstream file(argv[3], std::ios::binary);
  if (!file) die(std::string("can't read ") + argv[3]);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<float> queries(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(queries.size() * sizeof(float)),
            reinterpret_cast<char*>(queries.data()));
  const std::size_t count = queries.size() / dimensions;

  vantrel_index* index = vantrel_open(path.c_str(), dimensions);
  if (index == nullptr) die("open");
  std::vector<std::uint64_t> ids(k);
  std::vector<float> distances(k);

  double single = std::numeric_limits<double>::infinity();
  std::uint64_t checksum = 0;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t q = 0; q < count; ++q) {
      if (vantrel_search(index, queries.data() + q * dimensions, dimensions, k, ids.data(), distances.data()) == 0) {
        die("search");
      }
      checksum += ids[0];
    }
    if (round > 0) single = std::min(single, seconds_since(start));
  }
  vantrel_free(index);
  std::printf("{\"queries\": %zu, \"single_calls_per_second\": %.1f, \"checksum\": %llu}\n", count,
              static_cast<double>(count) / single, static_cast<unsigned long long>(checksum));
  return 0;
}
