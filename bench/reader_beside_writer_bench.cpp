// A reader beside a working writer in another process: the reader's recall
// and search rate while the writer adds a large batch onto a small commit,
// the writer's add rate, and a new reader's recall after the writer was
// killed mid-batch. Recall is judged against the exact neighbours of the
// commit the reader is on (the stored vectors are the queries), beside a
// reader of a quiet copy of the same commit in the same run.
//
//   vantrel_reader_bench [committed] [added] [dimensions] [directory] [single]
//
// Defaults: 5,000 committed, 150,000 added in one add, 32 dimensions, the
// working directory; with "single" the writer adds them one call at a time,
// each published as it is linked. Files are made in the directory and
// removed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "index/index_reader.hpp"
#include "index/vector_index.hpp"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueries = 500;
constexpr std::size_t kK = 10;

std::vector<float> uniform(std::size_t count, std::size_t dims, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<float> component(0.0f, 1.0f);
  std::vector<float> floats(count * dims);
  for (float& f : floats) f = component(random);
  return floats;
}

IndexOptions options() { return IndexOptions{.ef_construction = 200, .ef_search = 64, .max_connections = 16}; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Sample {
  double recall = 0;
  double queries_per_second = 0;
};

struct Bench {
  std::size_t committed, added, dims;
  std::string directory;
  bool single;
  std::vector<float> base;
  std::vector<std::vector<std::uint64_t>> truth;  // exact top k of each query over the commit

  std::string file(const std::string& name) const { return directory + "/" + name; }
  std::span<const float> query(std::size_t q) const {
    return std::span(base).subspan((q * (committed / kQueries)) * dims, dims);
  }

  void exact() {
    truth.assign(kQueries, {});
    for (std::size_t q = 0; q < kQueries; ++q) {
      std::vector<std::pair<float, std::uint64_t>> all(committed);
      const std::span<const float> x = query(q);
      for (std::size_t i = 0; i < committed; ++i) {
        float d = 0;
        for (std::size_t j = 0; j < dims; ++j) {
          const float t = x[j] - base[i * dims + j];
          d += t * t;
        }
        all[i] = {d, i};
      }
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      for (std::size_t i = 0; i < kK; ++i) truth[q].push_back(all[i].second);
    }
  }

  Sample sample(IndexReader& reader) const {
    std::size_t found = 0;
    const auto start = Clock::now();
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto results = reader.search(query(q), kK);
      if (!results) {
        std::fprintf(stderr, "search failed: %s\n", results.error().text().c_str());
        std::exit(1);
      }
      for (const SearchResult& r : *results) found += std::count(truth[q].begin(), truth[q].end(), r.id);
    }
    const double seconds = seconds_since(start);
    return {static_cast<double>(found) / static_cast<double>(kQueries * kK), kQueries / seconds};
  }

  // Commits the base vectors into a new index at `path`.
  void commit(const std::string& path) const {
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".undo");
    auto writer = VectorIndex::open(path, static_cast<std::uint32_t>(dims), options());
    if (!writer || !writer->add_batch(base) || !writer->flush()) {
      std::fprintf(stderr, "could not build %s\n", path.c_str());
      std::exit(1);
    }
    writer->release();
  }

  // A writer child adding `added` vectors in one add; killed once it has
  // linked `kill_at` of them (never when kill_at is 0), or else reporting
  // its add rate.
  template <class WhileRunning>
  void writer_child(const std::string& path, std::size_t kill_at, WhileRunning&& while_running) const {
    int report[2];
    if (::pipe(report) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      auto writer = VectorIndex::open(path, static_cast<std::uint32_t>(dims), options());
      if (!writer) ::_exit(2);
      const std::vector<float> more = uniform(added, dims, 2);
      BatchProgress progress = [&](std::uint64_t linked) {
        if (kill_at != 0 && linked >= kill_at) {
          const char c = 'k';
          (void)::write(report[1], &c, 1);
          for (;;) ::pause();
        }
        return true;
      };
      const auto began = Clock::now();
      if (single) {
        for (std::size_t i = 0; i < added; ++i) {
          if (!writer->add(std::span(more).subspan(i * dims, dims))) ::_exit(3);
          if (kill_at != 0 && i + 1 >= kill_at) (void)progress(i + 1);
        }
      } else if (!writer->add_batch(more, 0, progress)) {
        ::_exit(3);
      }
      const double seconds = seconds_since(began);
      std::printf("writer: %zu vectors added in %.2f s (%.0f vectors/s)\n", added, seconds,
                  static_cast<double>(added) / seconds);
      std::fflush(stdout);
      ::_exit(0);
    }
    ::close(report[1]);
    while_running(child);
    if (kill_at != 0) {
      char c = 0;
      (void)::read(report[0], &c, 1);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench bench{.committed = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000,
              .added = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 150000,
              .dims = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 32,
              .directory = argc > 4 ? argv[4] : ".",
              .single = argc > 5 && std::string(argv[5]) == "single",
              .base = {},
              .truth = {}};
  bench.base = uniform(bench.committed, bench.dims, 1);
  bench.exact();
  const std::string path = bench.file("reader-bench.vantrel");
  const std::string quiet = bench.file("reader-bench-quiet.vantrel");
  bench.commit(path);
  bench.commit(quiet);
  auto open_reader = [&](const std::string& at) {
    auto reader = IndexReader::open(at, static_cast<std::uint32_t>(bench.dims), options());
    if (!reader) {
      std::fprintf(stderr, "could not open a reader: %s\n", reader.error().text().c_str());
      std::exit(1);
    }
    return std::move(*reader);
  };
  IndexReader quiet_reader = open_reader(quiet);
  const Sample still = bench.sample(quiet_reader);
  std::printf("%zu committed, %zu added %s, %zu dimensions, M 16, ef_construction 200, ef 64, k %zu\n", bench.committed,
              bench.added, bench.single ? "one at a time" : "in one add", bench.dims, kK);
  std::printf("quiet copy: recall %.3f, %.0f queries/s\n", still.recall, still.queries_per_second);

  // Samples while the writer adds: the reader and the quiet copy in turn.
  IndexReader reader = open_reader(path);
  std::vector<Sample> beside, alongside;
  std::fflush(stdout);
  bench.writer_child(path, 0, [&](pid_t child) {
    for (;;) {
      beside.push_back(bench.sample(reader));
      alongside.push_back(bench.sample(quiet_reader));
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) != 0) {
        // Reaped here: the caller's wait then finds nothing, which is fine.
        break;
      }
    }
  });
  auto summary = [](const std::vector<Sample>& samples, const char* name) {
    double worst = 1, recall = 0, rate = 0;
    for (const Sample& s : samples) {
      worst = std::min(worst, s.recall);
      recall += s.recall;
      rate += s.queries_per_second;
    }
    const double n = static_cast<double>(std::max<std::size_t>(samples.size(), 1));
    std::printf("%s: %zu samples, recall mean %.3f worst %.3f, %.0f queries/s\n", name, samples.size(), recall / n,
                worst, rate / n);
  };
  summary(beside, "reader beside the writer");
  summary(alongside, "quiet copy meanwhile");

  // The writer killed halfway through its adds: what a new reader gets.
  bench.commit(path);
  bench.writer_child(path, bench.added / 2, [](pid_t) {});
  IndexReader after = open_reader(path);
  const Sample killed = bench.sample(after);
  std::printf("new reader after the writer was killed halfway: recall %.3f, %.0f queries/s\n", killed.recall,
              killed.queries_per_second);
  for (const std::string& f : {path, quiet}) {
    std::filesystem::remove(f);
    std::filesystem::remove(f + ".undo");
  }
  return 0;
}
