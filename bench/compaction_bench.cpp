// Compaction of the writer index on Fashion-MNIST (60,000 x 784, Debian's
// dataset-fashion-mnist): the images go in through add_batch, every tenth id
// is deleted and flushed, and then a fresh process opens the index and
// compacts it. Reported: the compaction's time beside the time the same
// machine took to build the index in this run (the ratio is what to compare
// across runs: the machine is shared), the file sizes, and the compacting
// process's peak memory: resident (which counts the pages of both files that
// the copy maps in) and anonymous (what the process allocates: the copy
// chunk, the id table, the linking buffers), sampled every 2 ms.
//
// Usage: vantrel_compaction_bench [work directory]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fashion_mnist.hpp"
#include "index/vector_index.hpp"

namespace {

using namespace vantrel;
using bench::die;
using bench::kFashionDim;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status, in KiB.
std::uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

IndexOptions options() { return IndexOptions{.ef_construction = 200, .ef_search = 50, .max_connections = 16}; }

// The child: open, compact, print "seconds peak_rss_kib peak_anon_kib anon_before_kib".
int compact_child(const std::string& path) {
  auto index = VectorIndex::open(path, kFashionDim, options());
  if (!index) die(index.error().text());
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the resident peak from here
  const std::uint64_t anon_before = status_kib("RssAnon");
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> anon_peak{anon_before};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::uint64_t anon = status_kib("RssAnon");
      if (anon > anon_peak.load()) anon_peak.store(anon);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = Clock::now();
  auto compacted = index->compact();
  const double seconds = seconds_since(start);
  done.store(true);
  sampler.join();
  if (!compacted) die(compacted.error().text());
  std::printf("%.3f %llu %llu %llu\n", seconds, static_cast<unsigned long long>(status_kib("VmHWM")),
              static_cast<unsigned long long>(anon_peak.load()), static_cast<unsigned long long>(anon_before));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--compact-child") return compact_child(argv[2]);
  const std::filesystem::path work = argc > 1 ? argv[1] : std::filesystem::current_path();
  std::filesystem::create_directories(work);
  const std::string path = (work / "compaction.vantrel").string();
  std::filesystem::remove(path);

  std::size_t count = 0;
  const std::vector<float> base = bench::read_fashion_images("train-images-idx3-ubyte.gz", count);
  double build_seconds = 0;
  {
    auto index = VectorIndex::open(path, kFashionDim, options());
    if (!index) die(index.error().text());
    const auto start = Clock::now();
    constexpr std::size_t kBatch = 10000;
    for (std::size_t first = 0; first < count; first += kBatch) {
      const std::size_t n = std::min(kBatch, count - first);
      auto added = index->add_batch(std::span(base.data() + first * kFashionDim, n * kFashionDim));
      if (!added) die(added.error().text());
    }
    if (auto flushed = index->flush(); !flushed) die(flushed.error().text());
    build_seconds = seconds_since(start);
    for (std::uint64_t id = 0; id < count; id += 10) {
      if (auto deleted = index->delete_id(id); !deleted || !*deleted) die("could not delete " + std::to_string(id));
    }
    if (auto flushed = index->flush(); !flushed) die(flushed.error().text());
  }
  const auto size_before = std::filesystem::file_size(path);

  const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --compact-child " + path;
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) die("could not start " + command);
  double seconds = 0;
  unsigned long long peak_rss = 0, peak_anon = 0, anon_before = 0;
  const int fields = std::fscanf(child, "%lf %llu %llu %llu", &seconds, &peak_rss, &peak_anon, &anon_before);
  if (::pclose(child) != 0 || fields != 4) die("the compacting process failed");

  auto index = VectorIndex::open(path, kFashionDim, options());
  if (!index) die(index.error().text());
  if (index->len() != count - (count + 9) / 10 || index->deleted_count() != 0) die("the compacted index is not whole");
  const auto size_after = std::filesystem::file_size(path);

  std::printf("Fashion-MNIST: %zu x %zu, every tenth id deleted\n", count, kFashionDim);
  std::printf("build (add_batch, 2 threads)  %8.2f s\n", build_seconds);
  std::printf("compaction                    %8.2f s  (%.2f x the build)\n", seconds, seconds / build_seconds);
  std::printf("file before / after           %8.1f / %.1f MiB\n", size_before / 1048576.0, size_after / 1048576.0);
  std::printf("compacting process, peak resident   %8.1f MiB (file pages of both indexes included)\n",
              peak_rss / 1024.0);
  std::printf("compacting process, peak anonymous  %8.1f MiB (%.1f MiB before compacting)\n", peak_anon / 1024.0,
              anon_before / 1024.0);
  return 0;
}
