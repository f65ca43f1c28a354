// Reading cold files: what the walks' read-ahead costs and saves.
//   - two files searched in turn on one thread: two copies of one index
//     (20,000 x 128 generated vectors, M 16), both opened with their pages
//     dropped, then both read into the page cache, then searched in turn,
//     3,000 searches each at ef 64: microseconds a search over the second
//     half, against two readers of the same files opened once they were in
//     memory and searched in turn the same way;
//   - a filtered search allowing one id on a cold file: the share of the
//     file in memory after it, and its time (median of 5).
// With --part, one measurement of a larger file (100,000 x 256 generated
// vectors, M 16, about 120 MiB), for runs that alternate two builds of the
// library:
//   - first: the cold first answer (open with the file's pages dropped, one
//     search): milliseconds and MiB read from the disk, median of 5;
//   - limit: the process moves itself into the memory cgroup whose directory
//     is given (--cgroup, prepared by the caller), drops the file's pages and
//     searches a skewed query set (9 in 10 queries near one of 20 points, the
//     rest anywhere): 2,000 searches, then 4,000 measured: queries a second,
//     MiB read from the disk, major faults;
//   - warm: a reader opened with the pages dropped answers 500 queries, the
//     file is read into memory, 300 more searches (the verdict is sampled
//     again), then 5,000 timed; against a reader opened once the file is in
//     memory, the same 5,000 (taken in turn: 1,000 on one, 1,000 on the other).
// Usage: vantrel_cold [--work DIR] [--part first|limit|warm] [--cgroup DIR] [--precision full|quantized]
// (--precision: the larger file's, for the parts)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// --- The larger file, for --part ---
constexpr std::size_t kBigDim = 256;
constexpr std::size_t kBigCount = 100000;
constexpr std::size_t kHotPoints = 20;

// The larger file's precision (--precision quantized: 8-bit codes walked, vectors ranked).
std::uint8_t big_precision = kPrecisionFull;

IndexOptions big_options() {
  return IndexOptions{.ef_construction = 64, .ef_search = 64, .max_connections = 16, .precision = big_precision};
}

bench::ClusteredSpec big_spec() {
  return bench::ClusteredSpec{.dim = kBigDim, .clusters = 500, .noise = 0.6f, .unit_length = false, .seed = 256};
}

std::string big_file(const std::string& work) {
  const std::string path =
      work + (big_precision == kPrecisionQuantized ? "/cold-100000x256-quantized.vantrel" : "/cold-100000x256.vantrel");
  if (!std::filesystem::exists(path)) {
    std::filesystem::remove(path + ".undo");
    auto writer = VectorIndex::open(path, kBigDim, big_options());
    if (!writer) die(writer.error().text());
    if (!writer->add_batch(bench::clustered_rows(big_spec(), 1, kBigCount))) die("the build failed");
    if (!writer->flush()) die("the flush failed");
  }
  return path;
}

// `count` queries: 9 in 10 a fifth of the way from one of kHotPoints points
// towards a query drawn anywhere, the rest drawn anywhere.
std::vector<float> skewed_queries(std::size_t count) {
  const std::vector<float> pool = bench::clustered_rows(big_spec(), 2, 5000);
  const std::size_t rows = pool.size() / kBigDim;
  std::vector<float> out(count * kBigDim);
  std::uint64_t state = 88172645463325252ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::size_t q = 0; q < count; ++q) {
    const std::size_t anywhere = kHotPoints + next() % (rows - kHotPoints);
    const bool hot = next() % 10 != 0;
    const std::size_t near = next() % kHotPoints;
    for (std::size_t d = 0; d < kBigDim; ++d) {
      const float far = pool[anywhere * kBigDim + d];
      out[q * kBigDim + d] = hot ? pool[near * kBigDim + d] + 0.2f * (far - pool[near * kBigDim + d]) : far;
    }
  }
  return out;
}

double read_mib() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "read_bytes:") return static_cast<double>(value) / (1 << 20);
  }
  return -1;
}

long major_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_majflt;
}

void search_big(IndexReader& reader, const std::vector<float>& queries, std::size_t first, std::size_t count) {
  for (std::size_t i = first; i < first + count; ++i) {
    const std::size_t row = i % (queries.size() / kBigDim);
    if (!reader.search(std::span(queries).subspan(row * kBigDim, kBigDim), 10)) die("a search failed");
  }
}

IndexReader open_big(const std::string& path) {
  auto reader = IndexReader::open(path, kBigDim, big_options());
  if (!reader) die(reader.error().text());
  return std::move(*reader);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run_part(const std::string& part, const std::string& work, const std::string& cgroup) {
  const std::string path = big_file(work);
  const std::vector<float> queries = skewed_queries(12000);
  if (part == "first") {
    std::vector<double> ms;
    std::vector<double> mib;
    for (std::size_t run = 0; run < 5; ++run) {
      bench::drop_cached_pages(path);
      const double read_before = read_mib();
      const auto start = Clock::now();
      IndexReader reader = open_big(path);
      search_big(reader, queries, run * 997, 1);
      ms.push_back(seconds_since(start) * 1e3);
      mib.push_back(read_mib() - read_before);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(mib.begin(), mib.end());
    std::printf("first answer, cold: %.2f ms, %.2f MiB read (median of 5; fastest %.2f ms, slowest %.2f ms)\n", ms[2],
                mib[2], ms[0], ms[4]);
  } else if (part == "limit") {
    if (cgroup.empty()) die("--part limit needs --cgroup DIR");
    {
      std::ofstream procs(cgroup + "/cgroup.procs");
      procs << ::getpid() << std::endl;
      if (!procs) die("cannot join " + cgroup);
    }
    bench::drop_cached_pages(path);
    IndexReader reader = open_big(path);
    search_big(reader, queries, 0, 2000);
    const double read_before = read_mib();
    const long faults_before = major_faults();
    const auto start = Clock::now();
    search_big(reader, queries, 2000, 4000);
    const double seconds = seconds_since(start);
    std::printf("under the limit, skewed: %.0f q/s, %.1f MiB read, %ld major faults (4,000 searches after 2,000)\n",
                4000 / seconds, read_mib() - read_before, major_faults() - faults_before);
  } else if (part == "warm") {
    bench::drop_cached_pages(path);
    IndexReader started_cold = open_big(path);
    search_big(started_cold, queries, 0, 500);
    read_whole(path);
    search_big(started_cold, queries, 500, 300);
    IndexReader opened_warm = open_big(path);
    search_big(opened_warm, queries, 500, 300);
    double cold_seconds = 0;
    double warm_seconds = 0;
    for (std::size_t round = 0; round < 5; ++round) {
      auto start = Clock::now();
      search_big(started_cold, queries, 1000 + round * 1000, 1000);
      cold_seconds += seconds_since(start);
      start = Clock::now();
      search_big(opened_warm, queries, 1000 + round * 1000, 1000);
      warm_seconds += seconds_since(start);
    }
    std::printf("warm after a cold start: %.1f us a search; opened in memory: %.1f us (ratio %.3f)%s\n",
                cold_seconds / 5000 * 1e6, warm_seconds / 5000 * 1e6, cold_seconds / warm_seconds,
                started_cold.graph().storage().cold() ? "; still judged cold" : "");
  } else {
    die("unknown part " + part);
  }
  return 0;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string work = "cold";
  std::string part;
  std::string cgroup;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--work") work = argv[i + 1];
    if (std::string(argv[i]) == "--part") part = argv[i + 1];
    if (std::string(argv[i]) == "--cgroup") cgroup = argv[i + 1];
    if (std::string(argv[i]) == "--precision") {
      const std::string precision = argv[i + 1];
      if (precision != "full" && precision != "quantized") die("--precision is full or quantized, not " + precision);
      big_precision = precision == "quantized" ? kPrecisionQuantized : kPrecisionFull;
    }
  }
  std::filesystem::create_directories(work);
  if (!part.empty()) return run_part(part, work, cgroup);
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
