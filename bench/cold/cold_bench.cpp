// Reading cold files: what the walks' read-ahead costs and saves.
//   - two files searched in turn on one thread: two copies of one index
//     (20,000 x 128 generated vectors, M 16), both opened with their pages
//     dropped, then both read into the page cache, then searched in turn,
//     3,000 searches each at ef 64: microseconds a search over the second
//     half, against two readers of the same files opened once they were in
//     memory and searched in turn the same way;
//   - a filtered search allowing one id on a cold file: the share of the
//     file in memory after it, and its time (median of 5).
// Usage: vantrel_cold [--work DIR]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../side_by_side.hpp"
#include "../synthetic.hpp"
#include "index/index_reader.hpp"
#include "index/vector_index.hpp"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = 128;
constexpr std::size_t kCount = 20000;
constexpr std::size_t kSearches = 3000;

IndexOptions options() { return IndexOptions{.ef_construction = 200, .ef_search = 64, .max_connections = 16}; }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "vantrel_cold: %s\n", why.c_str());
  std::exit(1);
}

void read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
  }
}

// The share of the file's pages in the page cache.
double resident_share(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  const off_t length = ::lseek(fd, 0, SEEK_END);
  void* map = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  double share = -1;
  if (map != MAP_FAILED) {
    const std::size_t pages = (static_cast<std::size_t>(length) + 4095) / 4096;
    std::vector<unsigned char> state(pages);
    if (::mincore(map, static_cast<std::size_t>(length), state.data()) == 0) {
      std::size_t in = 0;
      for (unsigned char s : state) in += s & 1;
      share = static_cast<double>(in) / static_cast<double>(pages);
    }
    ::munmap(map, static_cast<std::size_t>(length));
  }
  ::close(fd);
  return share;
}

IndexReader open_reader(const std::string& path) {
  auto reader = IndexReader::open(path, kDim, options());
  if (!reader) die(reader.error().text());
  return std::move(*reader);
}

std::span<const float> query(const std::vector<float>& queries, std::size_t i) {
  return std::span(queries).subspan((i % (queries.size() / kDim)) * kDim, kDim);
}

// Microseconds a search over the second half of kSearches searches of each
// reader, taken in turn.
std::vector<double> searched_in_turn(std::vector<IndexReader*> readers, const std::vector<float>& queries) {
  std::vector<double> seconds(readers.size(), 0);
  for (std::size_t i = 0; i < kSearches; ++i) {
    for (std::size_t r = 0; r < readers.size(); ++r) {
      const auto start = Clock::now();
      if (!readers[r]->search(query(queries, i), 10)) die("a search failed");
      if (i >= kSearches / 2) seconds[r] += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  for (double& s : seconds) s = s / (kSearches - kSearches / 2) * 1e6;
  return seconds;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string work = "cold";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--work") work = argv[i + 1];
  }
  std::filesystem::create_directories(work);
  const std::string first = work + "/cold-20000x128.vantrel";
  const std::string second = work + "/cold-20000x128-copy.vantrel";
  const bench::ClusteredSpec spec{.dim = kDim, .clusters = 200, .noise = 0.6f, .unit_length = false, .seed = 128};
  const std::vector<float> queries = bench::clustered_rows(spec, 2, 1000);
  if (!std::filesystem::exists(first)) {
    std::filesystem::remove(first + ".undo");
    auto writer = VectorIndex::open(first, kDim, options());
    if (!writer) die(writer.error().text());
    if (!writer->add_batch(bench::clustered_rows(spec, 1, kCount))) die("the build failed");
    if (!writer->flush()) die("the flush failed");
  }
  std::filesystem::copy_file(first, second, std::filesystem::copy_options::overwrite_existing);
  std::printf("load average %.2f\n", bench::load_average());

  {
    bench::drop_cached_pages(first);
    bench::drop_cached_pages(second);
    IndexReader a = open_reader(first);
    IndexReader b = open_reader(second);
    read_whole(first);
    read_whole(second);
    const std::vector<double> turns = searched_in_turn({&a, &b}, queries);
    IndexReader fresh_a = open_reader(first);
    IndexReader fresh_b = open_reader(second);
    const std::vector<double> fresh = searched_in_turn({&fresh_a, &fresh_b}, queries);
    std::printf(
        "two files opened cold, read into memory, searched in turn (%zu searches each, ef 64): %.0f and %.0f us a "
        "search; the same two opened once in memory, in turn: %.0f and %.0f us\n",
        kSearches, turns[0], turns[1], fresh[0], fresh[1]);
  }
  {
    std::vector<double> times;
    double share = 0;
    for (int run = 0; run < 5; ++run) {
      bench::drop_cached_pages(first);
      IndexReader reader = open_reader(first);
      const auto start = Clock::now();
      auto found = reader.search(query(queries, 0), 1, IdFilter([](std::uint64_t id) { return id == 12345; }));
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count() * 1e3);
      if (!found || found->size() != 1) die("the filtered search failed");
      share = resident_share(first);
    }
    std::sort(times.begin(), times.end());
    std::printf("one filtered search allowing one id, cold: %.1f ms (median of 5), %.3f of the file in memory after\n",
                times[2], share);
  }
  std::filesystem::remove(second);
  return 0;
}
