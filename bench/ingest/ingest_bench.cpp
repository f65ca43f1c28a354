// Adds and flushes onto an index that already holds committed vectors, beside
// hnswlib doing the same adds and saving where Vantrel flushes, in one run
// through the C interface (linked against libvantrel.so, so the same binary
// with LD_LIBRARY_PATH pointing at another build of the library measures
// that build instead).
//
// Both engines get M 16, ef_construction 200, and add on the same `--threads`
// processors (4 by default): Vantrel's vantrel_add_batch links on one thread
// per processor its calling thread may run on, so the calling thread is kept
// on those processors; hnswlib runs addPoint over them from a shared counter,
// as its Python add_items does. A base of `--base` vectors is built and
// committed once per engine (not timed), then every case starts from a copy
// of it (Vantrel: the file copied; hnswlib: its saved index loaded with room
// for the adds). The cases, each timed as adding, flushing (hnswlib: saving)
// and the whole:
//   committed-100, committed-1000   `--add` vectors onto the base in batches of
//                                   100 and 1,000, a flush (saveIndex to one
//                                   file) after each batch;
//   committed-all                   the same adds in one batch and one flush
//                                   (what batching costs is against this);
//   empty-100, empty-1000           the same adds in the same batches into an
//                                   empty index;
//   single                          the same adds one vector per call
//                                   (vantrel_add; one addPoint), a flush every
//                                   1,000, onto the base;
//   reader-1000                     committed-1000 again while a reader handle
//                                   of the same file, in this process, searches
//                                   in a loop on a thread of its own processor.
// After each case, recall@10 at ef 64 of 1,000 held-out queries against exact
// neighbours, for both engines. The engines take turns in every case, the
// first to go alternating from round to round; of `--rounds` rounds (2 by
// default) each engine's round with the median total counts (of two, the
// faster), its adding, flushing and recall with it; the fastest and slowest
// totals are printed beside it. Every case starts after a sync(2), so that
// its syncs do not wait behind the writeback of the case before.
//
// Data: `--data clustered` (default): generated clustered embeddings, 384
// dimensions, unit length, cosine (bench/synthetic.hpp); `--data fashion`:
// Fashion-MNIST (Debian's dataset-fashion-mnist), 784 dimensions, Euclidean,
// base 40,000 of the training images by default so that base plus adds fit in
// its 60,000, queries from its test images.
//
// Usage: vantrel_ingest [--data clustered|fashion] [--base N] [--add N]
//                       [--rounds R] [--threads T] [--work DIR]
//                       [--only CASE,...|none] [--engines vantrel,hnswlib]
// `--only none` builds the bases and stops: run under strace, it gives what
// to subtract from a case's run to count the case's syncs alone.
#include <dlfcn.h>
#include <hnswlib/hnswlib.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../fashion_mnist.hpp"
#include "../synthetic.hpp"
#include "vantrel.h"

namespace {

using namespace vantrel::bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kK = 10;
constexpr std::size_t kQueries = 1000;
constexpr std::size_t kRecallEf = 64;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::size_t kSingleFlushEvery = 1000;
// A case's batch size that puts all its adds in one batch.
constexpr std::size_t kOneBatch = SIZE_MAX;

struct Settings {
  std::string data = "clustered";
  std::size_t base = 0;  // 0: 50,000 generated, 40,000 of Fashion-MNIST
  std::size_t add = 20000;
  int rounds = 2;
  std::size_t threads = 4;
  std::string work = "build/ingest-bench";
  std::vector<std::string> only;  // empty: every case
  bool vantrel = true;
  bool hnswlib = true;
};

[[noreturn]] void fail(const std::string& what) {
  const char* message = vantrel_last_error_message();
  std::fprintf(stderr, "vantrel_ingest: %s: %s\n", what.c_str(), message != nullptr ? message : "(no message)");
  std::exit(1);
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// The data of a run: rows 0 .. base-1 are the base, rows base .. base+add-1
// the adds; the queries are held out; the exact neighbours of the queries
// among base plus adds, and among the adds alone (by their place in the adds).
struct Data {
  std::string name;
  std::size_t dim = 0;
  std::uint32_t metric = VANTREL_METRIC_EUCLIDEAN;
  bool cosine = false;
  std::vector<float> rows;
  std::vector<float> queries;
  std::vector<std::uint32_t> truth_all;
  std::vector<std::uint32_t> truth_adds;
};

Data load_data(const Settings& s) {
  Data d;
  const std::size_t total = s.base + s.add;
  if (s.data == "clustered") {
    const ClusteredSpec spec{.dim = 384, .clusters = 1000, .noise = 0.6f, .unit_length = true, .seed = 384};
    d.name = "generated clustered embeddings, 384 dimensions, unit length, cosine";
    d.dim = spec.dim;
    d.metric = VANTREL_METRIC_COSINE;
    d.cosine = true;
    d.rows = clustered_rows(spec, 1, total);
    d.queries = clustered_rows(spec, 2, kQueries);
  } else if (s.data == "fashion") {
    std::size_t count = 0;
    std::vector<float> train = read_fashion_images("train-images-idx3-ubyte.gz", count);
    if (total > count) die("--base plus --add is " + std::to_string(total) + ", more than Fashion-MNIST's " +
                           std::to_string(count) + " training images");
    train.resize(total * kFashionDim);
    std::size_t test_count = 0;
    std::vector<float> test = read_fashion_images("t10k-images-idx3-ubyte.gz", test_count);
    test.resize(kQueries * kFashionDim);
    d.name = "Fashion-MNIST, 784 dimensions, Euclidean";
    d.dim = kFashionDim;
    d.rows = std::move(train);
    d.queries = std::move(test);
  } else {
    die("--data is " + s.data + ", which is none of the data sets\nhelp: pass clustered or fashion");
  }
  const std::string stem = s.work + "/truth-" + s.data + "-" + std::to_string(d.dim) + "-";
  d.truth_all = exact_neighbours_any(d.rows, total, d.queries, kQueries, d.dim, kK,
                                     stem + std::to_string(s.base) + "+" + std::to_string(s.add) + ".bin");
  const std::vector<float> adds(d.rows.begin() + static_cast<std::ptrdiff_t>(s.base * d.dim), d.rows.end());
  d.truth_adds = exact_neighbours_any(adds, s.add, d.queries, kQueries, d.dim, kK,
                                      stem + std::to_string(s.base) + "+" + std::to_string(s.add) + "-adds.bin");
  return d;
}

// The processors of this process, in order.
std::vector<int> processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) die("sched_getaffinity failed");
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

// Keeps the calling thread (and the threads it starts from now on) on `cpus`.
void keep_thread_on(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int c : cpus) CPU_SET(c, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity failed");
}

// Writes back every dirty page of the machine before a case starts, so that
// no case's syncs queue behind the writeback of the one before it (hnswlib's
// saves) or of a copied base. sync(2) rather than an fsync of the files, so
// that a count of fsync calls under strace holds only the cases' own.
void settle_disk() { ::sync(); }

struct Timing {
  double add = 0, flush = 0, total = 0;
  std::size_t flushes = 0;
  double recall = 0;
  std::size_t reader_searches = 0;
};

// ---- Vantrel, through the C interface ---------------------------------------

vantrel_index* open_writer(const std::string& path, const Data& d) {
  vantrel_index* index = vantrel_open_with_metric(path.c_str(), static_cast<std::uint32_t>(d.dim), kM,
                                                  kEfConstruction, 50, d.metric);
  if (index == nullptr) fail("open " + path);
  return index;
}

void remove_index(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".undo");
}

// Adds rows first .. first+count-1 of the data in batches of `batch` (0: one
// vector per call, a flush every kSingleFlushEvery), expecting the ids
// `first_id` on, with a flush after each batch.
void vantrel_adds(vantrel_index* index, const Data& d, std::size_t first, std::size_t count, std::size_t batch,
                  std::uint64_t first_id, Timing& t) {
  std::vector<std::uint64_t> ids(std::clamp<std::size_t>(batch, 1, count));
  const auto began = Clock::now();
  if (batch == 0) {
    auto phase = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t id = vantrel_add(index, d.rows.data() + (first + i) * d.dim, d.dim);
      if (id != first_id + i) fail("add of row " + std::to_string(first + i));
      if ((i + 1) % kSingleFlushEvery == 0 || i + 1 == count) {
        const auto flushing = Clock::now();
        t.add += std::chrono::duration<double>(flushing - phase).count();
        if (vantrel_flush(index) != 0) fail("flush");
        phase = Clock::now();
        t.flush += std::chrono::duration<double>(phase - flushing).count();
        ++t.flushes;
      }
    }
  } else {
    for (std::size_t done = 0, n = 0; done < count; done += n) {
      n = std::min(batch, count - done);
      const auto adding = Clock::now();
      if (vantrel_add_batch(index, d.rows.data() + (first + done) * d.dim, n, d.dim, ids.data()) != n) {
        fail("add_batch");
      }
      const auto flushing = Clock::now();
      if (vantrel_flush(index) != 0) fail("flush");
      const auto flushed = Clock::now();
      t.add += std::chrono::duration<double>(flushing - adding).count();
      t.flush += std::chrono::duration<double>(flushed - flushing).count();
      ++t.flushes;
      if (ids[0] != first_id + done || ids[n - 1] != first_id + done + n - 1) fail("unexpected ids from add_batch");
    }
  }
  t.total = seconds_since(began);
}

double vantrel_recall(vantrel_index* index, const Data& d, const std::vector<std::uint32_t>& truth) {
  std::vector<std::uint64_t> ids(kQueries * kK);
  std::vector<float> distances(kQueries * kK);
  vantrel_search_options options{};
  options.size = sizeof options;
  options.ef = kRecallEf;
  if (vantrel_search_batch_v2(index, d.queries.data(), kQueries, d.dim, kK, &options, ids.data(),
                              distances.data()) != kQueries) {
    fail("search_batch_v2");
  }
  return recall_at(ids, truth, kQueries, kK);
}

// Builds and commits the base (not timed), then frees the writer.
void vantrel_base(const std::string& path, const Data& d, std::size_t base) {
  remove_index(path);
  vantrel_index* index = open_writer(path, d);
  std::vector<std::uint64_t> ids(base);
  if (base != 0 && vantrel_add_batch(index, d.rows.data(), base, d.dim, ids.data()) != base) fail("base add_batch");
  if (vantrel_flush(index) != 0) fail("base flush");
  vantrel_free(index);
}

struct Case {
  std::string name;
  std::string title;
  bool onto_base;
  std::size_t batch;  // 0: one vector per call
  bool reader;
};

// A reader handle of the writer's file searching in a loop on its own thread
// until stopped; the count of its searches.
class SearchingReader {
 public:
  SearchingReader(const std::string& path, const Data& d, const std::vector<int>& cpus) {
    reader_ = vantrel_open_reader(path.c_str(), static_cast<std::uint32_t>(d.dim), kM, 50);
    if (reader_ == nullptr) fail("open_reader " + path);
    thread_ = std::thread([this, &d, cpus] {
      keep_thread_on(cpus);
      std::uint64_t ids[kK];
      float distances[kK];
      for (std::size_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
        const float* query = d.queries.data() + (i % kQueries) * d.dim;
        if (vantrel_search(reader_, query, d.dim, kK, ids, distances) == 0) fail("reader search");
        searches_.fetch_add(1, std::memory_order_relaxed);
      }
    });
    // Searching before the writer starts.
    while (searches_.load() < 100) std::this_thread::yield();
  }
  std::size_t stop() {
    stop_.store(true);
    thread_.join();
    vantrel_free(reader_);
    reader_ = nullptr;
    return searches_.load();
  }
  ~SearchingReader() {
    if (reader_ != nullptr) stop();
  }
  SearchingReader(const SearchingReader&) = delete;
  SearchingReader& operator=(const SearchingReader&) = delete;

 private:
  vantrel_index* reader_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> searches_{0};
};

Timing vantrel_case(const Case& c, const Settings& s, const Data& d, const std::string& base_path,
                    const std::vector<int>& reader_cpus) {
  const std::string path = s.work + "/case.vantrel";
  remove_index(path);
  if (c.onto_base) std::filesystem::copy_file(base_path, path);
  settle_disk();
  vantrel_index* index = open_writer(path, d);
  if (!c.onto_base) {
    // A reader needs a committed file to open.
    if (vantrel_flush(index) != 0) fail("flush");
  }
  Timing t;
  {
    std::unique_ptr<SearchingReader> reader;
    if (c.reader) reader = std::make_unique<SearchingReader>(path, d, reader_cpus);
    vantrel_adds(index, d, s.base, s.add, c.batch, c.onto_base ? s.base : 0, t);
    if (reader) t.reader_searches = reader->stop();
  }
  t.recall = vantrel_recall(index, d, c.onto_base ? d.truth_all : d.truth_adds);
  vantrel_free(index);
  remove_index(path);
  return t;
}

// ---- hnswlib ------------------------------------------------------------------

class Peer {
 public:
  explicit Peer(const Data& d) : d_(d) {
    if (d.cosine) {
      space_ = std::make_unique<hnswlib::InnerProductSpace>(d.dim);  // unit rows: its "cosine" space
    } else {
      space_ = std::make_unique<hnswlib::L2Space>(d.dim);
    }
  }
  void create(std::size_t capacity) {
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), capacity, kM, kEfConstruction, 100);
  }
  void load(const std::string& path, std::size_t capacity) {
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), path, false, capacity);
  }
  void save(const std::string& path) { index_->saveIndex(path); }
  // Rows first .. first+count-1 under labels `label` on, addPoint over
  // `threads` threads taking rows from a counter (add_items' ParallelFor).
  void add(std::size_t first, std::size_t count, std::size_t label, std::size_t threads) {
    if (threads <= 1) {
      for (std::size_t i = 0; i < count; ++i) index_->addPoint(row(first + i), label + i);
      return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < count; i = next++) index_->addPoint(row(first + i), label + i);
      });
    }
    for (auto& worker : workers) worker.join();
  }
  double recall(const std::vector<std::uint32_t>& truth) {
    index_->setEf(kRecallEf);
    std::vector<std::uint64_t> found(kQueries * kK, ~std::uint64_t{0});
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto top = index_->searchKnn(d_.queries.data() + q * d_.dim, kK);
      std::size_t n = top.size();
      while (!top.empty()) {
        found[q * kK + --n] = top.top().second;
        top.pop();
      }
    }
    return recall_at(found, truth, kQueries, kK);
  }
  void reset() { index_.reset(); }

 private:
  const float* row(std::size_t i) const { return d_.rows.data() + i * d_.dim; }
  const Data& d_;
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};

void hnswlib_base(Peer& peer, const std::string& path, const Settings& s) {
  peer.create(std::max<std::size_t>(s.base, 1));
  if (s.base != 0) {
    // The first point alone, as into any empty graph, then the rest on the threads.
    peer.add(0, 1, 0, 1);
    peer.add(1, s.base - 1, 1, s.threads);
  }
  peer.save(path);
  peer.reset();
}

Timing hnswlib_case(const Case& c, const Settings& s, const Data& d, Peer& peer, const std::string& base_path) {
  const std::string path = s.work + "/case.hnsw";
  std::filesystem::remove(path);
  if (c.onto_base) {
    peer.load(base_path, s.base + s.add);
  } else {
    peer.create(s.add);
  }
  settle_disk();
  const std::size_t label = c.onto_base ? s.base : 0;
  Timing t;
  const auto began = Clock::now();
  const std::size_t batch = c.batch == 0 ? kSingleFlushEvery : c.batch;
  for (std::size_t done = 0, n = 0; done < s.add; done += n) {
    n = std::min(batch, s.add - done);
    const auto adding = Clock::now();
    if (c.batch == 0) {
      peer.add(s.base + done, n, label + done, 1);
    } else if (!c.onto_base && done == 0) {
      peer.add(s.base, 1, label, 1);
      peer.add(s.base + 1, n - 1, label + 1, s.threads);
    } else {
      peer.add(s.base + done, n, label + done, s.threads);
    }
    const auto saving = Clock::now();
    peer.save(path);
    const auto saved = Clock::now();
    t.add += std::chrono::duration<double>(saving - adding).count();
    t.flush += std::chrono::duration<double>(saved - saving).count();
    ++t.flushes;
  }
  t.total = seconds_since(began);
  t.recall = peer.recall(c.onto_base ? d.truth_all : d.truth_adds);
  peer.reset();
  std::filesystem::remove(path);
  return t;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

const char* library_path() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&vantrel_version), &info) == 0 || info.dli_fname == nullptr) return "?";
  return info.dli_fname;
}

// The round with the median total (of an even number, the faster of the
// middle two), with the fastest and slowest totals beside it.
struct Summary {
  Timing median;
  double fastest = 0, slowest = 0;
};

Summary summary(std::vector<Timing> rounds) {
  Summary out;
  if (rounds.empty()) return out;
  std::sort(rounds.begin(), rounds.end(), [](const Timing& a, const Timing& b) { return a.total < b.total; });
  out.median = rounds[(rounds.size() - 1) / 2];
  out.fastest = rounds.front().total;
  out.slowest = rounds.back().total;
  return out;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) die(flag + " needs a value\nhelp: see the usage at the top of bench/ingest/ingest_bench.cpp");
    const std::string value = argv[i + 1];
    if (flag == "--data") s.data = value;
    else if (flag == "--base") s.base = std::stoul(value);
    else if (flag == "--add") s.add = std::stoul(value);
    else if (flag == "--rounds") s.rounds = std::max(1, std::stoi(value));
    else if (flag == "--threads") s.threads = std::max<std::size_t>(1, std::stoul(value));
    else if (flag == "--work") s.work = value;
    else if (flag == "--only") s.only = split(value);
    else if (flag == "--engines") {
      const std::vector<std::string> engines = split(value);
      s.vantrel = std::find(engines.begin(), engines.end(), "vantrel") != engines.end();
      s.hnswlib = std::find(engines.begin(), engines.end(), "hnswlib") != engines.end();
    } else {
      die("unknown option " + flag + "\nhelp: see the usage at the top of bench/ingest/ingest_bench.cpp");
    }
  }
  if (s.base == 0) s.base = s.data == "fashion" ? 40000 : 50000;
  if (s.add == 0) die("--add is 0\nhelp: pass how many vectors each case adds, such as 20000");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  try {
    s = parse(argc, argv);
  } catch (const std::exception& e) {
    die(std::string("an option's value is not a number (") + e.what() +
        ")\nhelp: see the usage at the top of bench/ingest/ingest_bench.cpp");
  }
  const std::vector<Case> all_cases = {
      {"committed-100", "onto the committed base, batches of 100", true, 100, false},
      {"committed-1000", "onto the committed base, batches of 1,000", true, 1000, false},
      {"committed-all", "onto the committed base, all in one batch", true, kOneBatch, false},
      {"empty-100", "into an empty index, batches of 100", false, 100, false},
      {"empty-1000", "into an empty index, batches of 1,000", false, 1000, false},
      {"single", "onto the base, one per call, flush every 1,000", true, 0, false},
      {"reader-1000", "committed-1000 with a reader searching", true, 1000, true},
  };
  std::vector<Case> cases;
  for (const Case& c : all_cases) {
    if (s.only.empty() || std::find(s.only.begin(), s.only.end(), c.name) != s.only.end()) cases.push_back(c);
  }
  for (const std::string& name : s.only) {
    const bool known = name == "none" || std::any_of(all_cases.begin(), all_cases.end(),
                                                     [&](const Case& c) { return c.name == name; });
    if (!known) {
      die("--only names " + name + ", which is no case\nhelp: pass some of committed-100, committed-1000, "
          "committed-all, empty-100, empty-1000, single, reader-1000, or none");
    }
  }
  std::filesystem::create_directories(s.work);

  // Adding runs on the first `threads` processors this process may use, the
  // reader of the last case on the next one.
  const std::vector<int> cpus = processors();
  if (cpus.size() < s.threads) {
    die("this process may run on " + std::to_string(cpus.size()) + " processors, fewer than --threads " +
        std::to_string(s.threads) + "\nhelp: pass fewer threads, or run it on more processors");
  }
  const std::vector<int> adding_cpus(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(s.threads));
  const std::vector<int> reader_cpus = {cpus.size() > s.threads ? cpus[s.threads] : cpus.back()};
  const Data d = load_data(s);
  keep_thread_on(adding_cpus);

  std::printf("vantrel_ingest: %s\n", d.name.c_str());
  std::printf("base %zu committed, %zu added; M %zu, ef_construction %zu; adding on %zu threads (processors %d-%d), "
              "the reader on processor %d; recall@10 at ef %zu of %zu queries; of %d round(s), the median by total\n",
              s.base, s.add, kM, kEfConstruction, s.threads, adding_cpus.front(), adding_cpus.back(),
              reader_cpus.front(), kRecallEf, kQueries, s.rounds);
  std::printf("library %s (%s); %u processors, load average %.2f\n", library_path(), vantrel_version(),
              std::thread::hardware_concurrency(), load_average());
  std::fflush(stdout);

  const std::string vantrel_base_path = s.work + "/base.vantrel";
  const std::string hnswlib_base_path = s.work + "/base.hnsw";
  Peer peer(d);
  if (s.vantrel) vantrel_base(vantrel_base_path, d, s.base);
  if (s.hnswlib) hnswlib_base(peer, hnswlib_base_path, s);

  struct Row {
    Case c;
    Timing v, h;
  };
  std::vector<Row> rows;
  for (const Case& c : cases) {
    std::vector<Timing> v, h;
    for (int round = 0; round < s.rounds; ++round) {
      const bool vantrel_first = round % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == vantrel_first) {
          if (s.vantrel) v.push_back(vantrel_case(c, s, d, vantrel_base_path, reader_cpus));
        } else if (s.hnswlib) {
          h.push_back(hnswlib_case(c, s, d, peer, hnswlib_base_path));
        }
      }
    }
    const Summary vs = summary(v);
    const Summary hs = summary(h);
    Row row{c, vs.median, hs.median};
    std::printf("%-15s Vantrel %6.2f s (add %6.2f, flush %6.2f, %zu flushes; rounds %.2f-%.2f), recall %.4f | "
                "hnswlib %6.2f s (add %6.2f, save %6.2f; rounds %.2f-%.2f), recall %.4f\n",
                c.name.c_str(), row.v.total, row.v.add, row.v.flush, row.v.flushes, vs.fastest, vs.slowest,
                row.v.recall, row.h.total, row.h.add, row.h.flush, hs.fastest, hs.slowest, row.h.recall);
    std::fflush(stdout);
    rows.push_back(row);
  }
  if (rows.empty()) {
    remove_index(vantrel_base_path);
    std::filesystem::remove(hnswlib_base_path);
    return 0;
  }

  std::printf("\n| case | Vantrel add / flush / total (s) | hnswlib add / save / total (s) | Vantrel / hnswlib | "
              "recall@10 Vantrel | recall@10 hnswlib |\n|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s: %s | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f | %.2fx | %.4f | %.4f |\n", r.c.name.c_str(),
                r.c.title.c_str(), r.v.add, r.v.flush, r.v.total, r.h.add, r.h.flush, r.h.total,
                r.h.total > 0 ? r.v.total / r.h.total : 0.0, r.v.recall, r.h.recall);
  }
  auto find = [&](const char* name) -> const Row* {
    for (const Row& r : rows) {
      if (r.c.name == name) return &r;
    }
    return nullptr;
  };
  std::printf("\n");
  for (const char* batch : {"100", "1000"}) {
    const Row* onto = find((std::string("committed-") + batch).c_str());
    const Row* empty = find((std::string("empty-") + batch).c_str());
    if (onto == nullptr || empty == nullptr) continue;
    std::printf("batches of %s, onto the committed base / into an empty index: Vantrel %.2fx (adding %.2fx, "
                "flushing %.2fx), hnswlib %.2fx (adding %.2fx, saving %.2fx)\n",
                batch, onto->v.total / std::max(empty->v.total, 1e-9), onto->v.add / std::max(empty->v.add, 1e-9),
                onto->v.flush / std::max(empty->v.flush, 1e-9), onto->h.total / std::max(empty->h.total, 1e-9),
                onto->h.add / std::max(empty->h.add, 1e-9), onto->h.flush / std::max(empty->h.flush, 1e-9));
  }
  if (const Row* all = find("committed-all"); all != nullptr) {
    for (const char* batch : {"100", "1000"}) {
      const Row* onto = find((std::string("committed-") + batch).c_str());
      if (onto == nullptr) continue;
      std::printf("batches of %s onto the committed base / the same adds in one batch: Vantrel %.2fx (adding %.2fx), "
                  "hnswlib %.2fx (adding %.2fx)\n",
                  batch, onto->v.total / std::max(all->v.total, 1e-9), onto->v.add / std::max(all->v.add, 1e-9),
                  onto->h.total / std::max(all->h.total, 1e-9), onto->h.add / std::max(all->h.add, 1e-9));
    }
  }
  if (const Row* with = find("reader-1000"), *without = find("committed-1000"); with != nullptr && without != nullptr) {
    std::printf("the writer's flushes with a reader searching in its process / without: %.2fx (%.2f s against %.2f s "
                "over %zu flushes; adding %.2fx); the reader searched %zu times (%.0f a second)\n",
                with->v.flush / std::max(without->v.flush, 1e-9), with->v.flush, without->v.flush, with->v.flushes,
                with->v.add / std::max(without->v.add, 1e-9), with->v.reader_searches,
                static_cast<double>(with->v.reader_searches) / std::max(with->v.total, 1e-9));
  }
  std::printf("load average %.2f\n", load_average());
  remove_index(vantrel_base_path);
  std::filesystem::remove(hnswlib_base_path);
  return 0;
}
