// The ANN benchmark on real and generated data. Fashion-MNIST (Debian's
// dataset-fashion-mnist: 60,000 base images of 784 dimensions, the 10,000
// test images as queries) by default; with --data embeddings, 100,000
// generated embedding-like vectors of 768 dimensions at unit length
// (clustered, the variance of each dimension falling with its index; see
// bench/synthetic.hpp) and 1,000 generated queries, under the cosine metric
// (hnswlib in its inner-product space over unit vectors, as its "cosine"
// space is). Exact neighbours are computed once and cached, then Vantrel,
// hnswlib and FAISS's IndexHNSWFlat, each with M = 16 and ef_construction =
// 200, are built on the same processors, each in a child process of its own.
// Vantrel also runs in the precisions not chosen by --precision (of full,
// half and quantized) and, on Fashion-MNIST, with the cosine metric (against
// cosine ground truth). For each: build time on 2 threads over every vector
// (the index searched afterwards) and, for the peers and the chosen
// precision, on 1 and on 2 threads over the same first --build-base vectors;
// the time to save, the index's size on disk, the time from opening the
// saved index in a fresh process to its first answer, and the peak RSS that
// building and searching it added to the child (beyond the data set it
// started with).
//
// Then every saved index is opened again in this one process (its pages
// dropped from the page cache first) and all of them are measured side by
// side: recall@10 against queries per second on one thread over an ef sweep,
// the engines taking turns every block of 100 queries, best of --rounds
// rounds, an ef whose rate rises above the one before it (noise) measured
// again. Only these figures are shown: the table's queries per second at
// recall@10 = 0.90, 0.95 and 0.99, the ratios and the plot. Last, Vantrel
// (in the chosen precision) against hnswlib as a batch on 2 threads the same
// way (blocks of 200: Vantrel's search called from 2 threads on one index,
// rows taken from a counter as the Python module's batch search does;
// hnswlib's knn_query on 2 threads). Writes <stem>-curve.csv (the 1-thread side-by-side sweep),
// <stem>-summary.csv, <stem>-side-by-side.csv (Vantrel and hnswlib on 1 and 2
// threads) and <stem>-recall-qps.png (through gnuplot; its script beside it)
// into the work directory (stem "ann", or "ann-embeddings").
//
// Usage: vantrel_ann [--data fashion|embeddings] [--precision full|half|quantized] [--work DIR]
//                    [--queries N] [--base N] [--build-base N] [--rounds N] [--compare-only] [--two-only]
//   --data             the data set (default fashion)
//   --precision        Vantrel's precision in the builds timed beside the
//                      peers, the ratios of those times and the 2-thread and
//                      --compare-only comparisons (default full)
//   --work             where the caches, indexes and results go (default ./ann)
//   --queries          how many queries the sweeps ask (default all: 10,000
//                      Fashion-MNIST test images, 1,000 generated queries)
//   --base             how many generated base vectors (embeddings only;
//                      default 100,000)
//   --build-base       how many base vectors the timed 1- and 2-thread builds
//                      take (default all; fewer shortens a demonstration, and
//                      the table says so); --one-thread-base is the same
//   --rounds           rounds of the side-by-side sweeps (default 3)
//   --compare-only     only Vantrel (in the chosen precision) and hnswlib side
//                      by side, over the indexes an earlier run left in the
//                      work directory
//   --two-only         only Vantrel (in the chosen precision) and hnswlib (no
//                      FAISS, other precisions or cosine runs)
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fashion_mnist.hpp"
#include "../side_by_side.hpp"
#include "../synthetic.hpp"
#include "baselines.hpp"
#include "index/index_reader.hpp"
#include "index/search_entry.hpp"
#include "index/vector_index.hpp"

namespace {

using namespace vantrel;
using bench::die;
using bench::drop_cached_pages;
using bench::keep_processors;
using bench::kEfs;
using bench::load_average;
using bench::qps_at;
using bench::seconds_since;
using bench::SidePoint;
using bench::Engine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr double kTargets[] = {0.90, 0.95, 0.99};

enum class System { Vantrel, Hnswlib, Faiss, VantrelHalf, VantrelQuantized, VantrelCosine };

// Vantrel in each precision, cosine aside; `chosen` is the one of --precision.
constexpr System kPrecisionSystems[] = {System::Vantrel, System::VantrelHalf, System::VantrelQuantized};
System chosen = System::Vantrel;

bool is_vantrel(System s) { return s != System::Hnswlib && s != System::Faiss; }

// The data set of this run.
struct DataSet {
  bool embeddings = false;  // the generated set, else Fashion-MNIST
  std::size_t dim = bench::kFashionDim;
  // Searched under the cosine metric by every system (the generated set).
  bool cosine = false;
  std::string stem = "ann";
  std::string title = "Fashion-MNIST";
};
DataSet set;

// The generated set: 768 dimensions, 1,000 clusters, unit length.
bench::ClusteredSpec embedding_spec() {
  return bench::ClusteredSpec{.dim = 768, .clusters = 1000, .noise = 0.6f, .unit_length = true, .seed = 768};
}
constexpr std::uint64_t kBaseStream = 1, kQueryStream = 2;

void choose_data(const std::string& name) {
  if (name == "fashion") return;
  if (name != "embeddings") die("--data is fashion or embeddings, not " + name);
  set.embeddings = true;
  set.dim = embedding_spec().dim;
  set.cosine = true;
  set.stem = "ann-embeddings";
  set.title = "Generated embeddings";
}

const char* system_name(System s) {
  switch (s) {
    case System::Vantrel: return "Vantrel";
    case System::Hnswlib: return "hnswlib";
    case System::Faiss: return "FAISS HNSWFlat";
    case System::VantrelHalf: return "Vantrel half";
    case System::VantrelQuantized: return "Vantrel quantized";
    case System::VantrelCosine: return "Vantrel cosine";
  }
  return "?";
}

const char* file_stem(System s) {
  switch (s) {
    case System::Vantrel: return "vantrel";
    case System::Hnswlib: return "hnswlib";
    case System::Faiss: return "faiss";
    case System::VantrelHalf: return "vantrel-half";
    case System::VantrelQuantized: return "vantrel-quantized";
    case System::VantrelCosine: return "vantrel-cosine";
  }
  return "?";
}

using Point = bench::SweepPoint;

struct Measured {
  System system = System::Vantrel;
  // Over the same first `build_base` vectors on 1 and 2 threads; `build_all`:
  // the searched index, over every vector on 2 threads.
  double build_one = NAN, build_two = NAN, build_all = NAN, save = NAN;
  std::uint64_t bytes = 0;
  double first_answer = NAN;       // the file's pages cached
  double first_answer_cold = NAN;  // the file's pages dropped first
  // Peak RSS of the measuring process beyond what it held when it started
  // (the data set, shared with the parent).
  double peak_rss_mib = NAN;
  double start_rss_kib = NAN;
  // From the side-by-side sweep of every system in one process.
  std::vector<Point> curve;
};

struct Data {
  std::vector<float> base, queries;
  std::size_t base_count = 0, query_count = 0;
  std::vector<std::uint32_t> truth, cosine_truth;
};

// VmRSS of this process in KiB.
double resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return NAN;
}

std::vector<float> unit_rows(const std::vector<float>& rows, std::size_t count) {
  std::vector<float> out(rows);
  for (std::size_t i = 0; i < count; ++i) {
    double norm = 0;
    for (std::size_t d = 0; d < set.dim; ++d) norm += double(out[i * set.dim + d]) * out[i * set.dim + d];
    if (norm == 0) die("image " + std::to_string(i) + " is all zero, so it has no cosine neighbours");
    const float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t d = 0; d < set.dim; ++d) out[i * set.dim + d] *= scale;
  }
  return out;
}

IndexOptions vantrel_options(System s) {
  IndexOptions options;
  options.max_connections = kM;
  options.ef_construction = kEfConstruction;
  if (s == System::VantrelHalf) options.precision = kPrecisionHalf;
  if (s == System::VantrelQuantized) options.precision = kPrecisionQuantized;
  if (s == System::VantrelCosine || set.cosine) options.metric = kMetricCosine;
  return options;
}

std::string index_path(System s, const std::filesystem::path& work) {
  return (work / (set.stem + "-" + file_stem(s) + ".index")).string();
}

void remove_index(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".undo");
}

// Builds a Vantrel index over the first `count` base vectors in one batch.
VectorIndex build_vantrel(System s, const std::string& path, const Data& data, std::size_t count, double& seconds) {
  remove_index(path);
  auto opened = VectorIndex::open(path, static_cast<std::uint32_t>(set.dim), vantrel_options(s));
  if (!opened) die(opened.error().text());
  const auto start = Clock::now();
  auto added = opened->add_batch(std::span(data.base.data(), count * set.dim));
  if (!added) die(added.error().text());
  seconds = seconds_since(start);
  return std::move(*opened);
}

// Runs in a child process: builds and saves one system and answers the
// queries once, untimed (for the peak RSS of searching); writes the figures
// as lines of text to `out`.
void measure_system(System s, const Data& data, const std::filesystem::path& work, std::size_t queries,
                    std::size_t build_base, FILE* out) {
  const std::string path = index_path(s, work);
  std::fprintf(out, "start_rss %.0f\n", resident_kib());
  const bool peers_too = s == chosen || !is_vantrel(s);
  // The 1- and 2-thread builds over the same first `build_base` vectors; the
  // 2-thread one is the searched index when that is every vector.
  const bool separate = build_base != data.base_count;
  if (is_vantrel(s)) {
    double seconds = 0;
    const std::string scratch = path + ".scratch";
    if (peers_too) {
      for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
        if (threads == 2 && !separate) break;
        keep_processors(threads);
        {
          VectorIndex one = build_vantrel(s, scratch, data, build_base, seconds);
          one.release();
        }
        remove_index(scratch);
        std::fprintf(out, "%s %.6f\n", threads == 1 ? "build_one" : "build_two", seconds);
      }
    }
    keep_processors(2);
    VectorIndex index = build_vantrel(s, path, data, data.base_count, seconds);
    std::fprintf(out, "build_all %.6f\n", seconds);
    if (peers_too && !separate) std::fprintf(out, "build_two %.6f\n", seconds);
    const auto start = Clock::now();
    if (auto flushed = index.flush(); !flushed) die(flushed.error().text());
    std::fprintf(out, "save %.6f\n", seconds_since(start));
    keep_processors(1);
    std::vector<std::uint64_t> found(queries * kK);
    bench::search_rows(index, std::span(data.queries.data(), queries * set.dim), set.dim, 0, queries, kK, 64, 1,
                       found.data());
    index.release();
  } else {
    auto make = [&] {
      return s == System::Hnswlib ? bench::make_hnswlib_baseline(set.cosine) : bench::make_faiss_baseline();
    };
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
      if (threads == 2 && !separate) break;
      keep_processors(threads);
      auto one = make();
      const auto start = Clock::now();
      one->build(data.base.data(), build_base, set.dim, kM, kEfConstruction, threads);
      std::fprintf(out, "%s %.6f\n", threads == 1 ? "build_one" : "build_two", seconds_since(start));
    }
    keep_processors(2);
    auto peer = make();
    auto start = Clock::now();
    peer->build(data.base.data(), data.base_count, set.dim, kM, kEfConstruction, 2);
    const double all = seconds_since(start);
    std::fprintf(out, "build_all %.6f\n", all);
    if (!separate) std::fprintf(out, "build_two %.6f\n", all);
    start = Clock::now();
    peer->save(path);
    std::fprintf(out, "save %.6f\n", seconds_since(start));
    keep_processors(1);
    (void)peer->search_all(data.queries.data(), queries, kK, 64);
  }
  std::fprintf(out, "bytes %llu\n", static_cast<unsigned long long>(std::filesystem::file_size(path)));
  std::fflush(out);
}

Measured run_child(System s, const Data& data, const std::filesystem::path& work, std::size_t queries,
                   std::size_t build_base) {
  int channel[2];
  if (::pipe(channel) != 0) die("pipe failed");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::close(channel[0]);
    FILE* out = ::fdopen(channel[1], "w");
    measure_system(s, data, work, queries, build_base, out);
    std::fclose(out);
    ::_exit(0);
  }
  ::close(channel[1]);
  Measured m;
  m.system = s;
  FILE* in = ::fdopen(channel[0], "r");
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "build_one") words >> m.build_one;
    if (key == "build_two") words >> m.build_two;
    if (key == "build_all") words >> m.build_all;
    if (key == "save") words >> m.save;
    if (key == "start_rss") words >> m.start_rss_kib;
    if (key == "bytes") words >> m.bytes;
  }
  std::fclose(in);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(std::string(system_name(s)) + "'s measurement failed");
  }
  m.peak_rss_mib = (static_cast<double>(usage.ru_maxrss) - m.start_rss_kib) / 1024.0;
  return m;
}

// The time a fresh process takes from opening the saved index to its first
// answer: the median of three runs of this program in --first-answer mode;
// `cold`: the file's pages dropped from the page cache before each.
double first_answer(System s, const std::filesystem::path& work, bool cold) {
  const std::string path = index_path(s, work);
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    if (cold) drop_cached_pages(path);
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --first-answer " +
                                (set.embeddings ? "embeddings " : "fashion ") + std::to_string(static_cast<int>(s)) +
                                " '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) die("cannot run " + command);
    double seconds = NAN;
    if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = NAN;
    if (::pclose(pipe) != 0 || std::isnan(seconds)) die("the fresh process for " + std::string(system_name(s)) + " failed");
    runs.push_back(seconds);
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

// --first-answer mode: one query, then the clock from open to answer.
int first_answer_mode(const std::string& data_name, int system, const std::string& path) {
  choose_data(data_name);
  std::size_t count = 0;
  const std::vector<float> queries = set.embeddings ? bench::clustered_rows(embedding_spec(), kQueryStream, 1)
                                                    : bench::read_fashion_images("t10k-images-idx3-ubyte.gz", count);
  const float* query = queries.data();
  const auto s = static_cast<System>(system);
  const auto start = Clock::now();
  std::size_t answered = 0;
  if (s == System::Hnswlib) {
    answered = bench::hnswlib_load_and_answer(path, set.dim, query, kK, set.cosine).size();
  } else if (s == System::Faiss) {
    answered = bench::faiss_load_and_answer(path, query, kK).size();
  } else {
    auto reader = IndexReader::open(path, static_cast<std::uint32_t>(set.dim), vantrel_options(s));
    if (!reader) die(reader.error().text());
    auto results = reader->search(std::span(query, set.dim), kK);
    if (!results) die(results.error().text());
    answered = results->size();
  }
  const double seconds = seconds_since(start);
  if (answered != kK) die("the first answer has " + std::to_string(answered) + " results");
  std::printf("%.9f\n", seconds);
  return 0;
}

std::string cell(std::optional<double> value, const char* format) {
  if (!value || std::isnan(*value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

std::string target_cell(const std::vector<Point>& curve, double target) {
  const std::string text = cell(qps_at(curve, target), "%.0f");
  return !curve.empty() && curve[0].recall > target ? text + "*" : text;
}

// Every system's saved index opened again in this process (pages dropped
// first) and swept side by side on one thread; fills each `curve`.
bench::Interleaved sweep_side_by_side(std::vector<Measured>& all, const Data& data, const std::filesystem::path& work,
                                      int rounds) {
  std::vector<std::optional<VectorIndex>> vantrels(all.size());
  std::vector<std::unique_ptr<bench::AnnBaseline>> peers(all.size());
  std::vector<Engine> engines;
  const std::span<const float> queries(data.queries.data(), data.query_count * set.dim);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const System s = all[i].system;
    const std::string path = index_path(s, work);
    drop_cached_pages(path);
    const auto* truth = s == System::VantrelCosine ? &data.cosine_truth : &data.truth;
    if (s == System::Hnswlib || s == System::Faiss) {
      peers[i] = s == System::Hnswlib ? bench::make_hnswlib_baseline(set.cosine) : bench::make_faiss_baseline();
      if (!peers[i]->load(path, set.dim)) die("cannot load " + path);
      bench::AnnBaseline* peer = peers[i].get();
      engines.push_back({system_name(s), truth,
                         [peer, queries](std::size_t first, std::size_t last, std::size_t ef, std::size_t threads,
                                         std::uint64_t* out) {
                           peer->search_into(queries.data() + first * set.dim, last - first, kK, ef, threads,
                                             out + first * kK);
                         }});
    } else {
      auto opened = VectorIndex::open(path, static_cast<std::uint32_t>(set.dim), vantrel_options(s));
      if (!opened) die(opened.error().text());
      vantrels[i].emplace(std::move(*opened));
      const VectorIndex* index = &*vantrels[i];
      engines.push_back({system_name(s), truth,
                         [index, queries](std::size_t first, std::size_t last, std::size_t ef, std::size_t threads,
                                          std::uint64_t* out) {
                           bench::search_rows(*index, queries, set.dim, first, last, kK, ef, threads, out);
                         }});
    }
  }
  keep_processors(1);
  std::printf("\nSide by side in one process on 1 thread: %s, %zu queries, every index opened again from its file "
              "(pages dropped first), the engines taking turns every 100 queries, best of %d rounds; load average "
              "%.2f\n",
              set.title.c_str(), data.query_count, rounds, load_average());
  // Extra rounds may still better an ef's rates once every ef is measured,
  // so the sweep is printed when it is done, as the table and plot use it;
  // meanwhile stderr tells how far it is.
  bench::Interleaved measured = bench::interleaved(engines, data.query_count, kK, kEfs, 1, rounds,
                                                   [&](std::size_t ef, const std::vector<Point>&) {
                                                     std::fprintf(stderr, "  side by side: ef %zu measured\n", ef);
                                                   });
  for (std::size_t e = 0; e < std::size(kEfs); ++e) {
    std::printf("  ef %3zu:", kEfs[e]);
    for (std::size_t i = 0; i < engines.size(); ++i) {
      std::printf("  %s %.4f %.0f q/s", engines[i].name.c_str(), measured.curves[i][e].recall,
                  measured.curves[i][e].qps);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  for (std::size_t i = 0; i < all.size(); ++i) all[i].curve = measured.curves[i];
  for (auto& index : vantrels) {
    if (index) index->release();
  }
  return measured;
}

// Where the plot's recall axis starts: the multiple of 0.05 below the lowest
// recall measured, so every curve spans the plot (on Fashion-MNIST they all
// lie above 0.95; a fixed 0.8 left them in its right fifth).
double recall_axis_start(const std::vector<Measured>& all) {
  double lowest = 1.0;
  for (const Measured& m : all) {
    for (const Point& p : m.curve) lowest = std::min(lowest, p.recall);
  }
  return std::clamp(std::floor((lowest - 0.005) * 20.0) / 20.0, 0.0, 0.95);
}

void write_results(const std::vector<Measured>& all, const bench::Interleaved& measured,
                   const std::filesystem::path& work, std::size_t queries, std::size_t build_base,
                   std::size_t base_count) {
  std::ofstream curve(work / (set.stem + "-curve.csv"));
  curve << std::setprecision(12);
  curve << "system,ef,recall_at_10,queries_per_second\n";
  for (const Measured& m : all) {
    for (const Point& p : m.curve) curve << system_name(m.system) << "," << p.ef << "," << p.recall << "," << p.qps << "\n";
  }
  std::ofstream summary(work / (set.stem + "-summary.csv"));
  summary << "system,build_vectors,build_1_thread_s,build_2_threads_s,build_all_2_threads_s,save_s,index_bytes,"
             "open_to_first_answer_s,open_to_first_answer_cold_s,added_peak_rss_mib";
  for (const double t : kTargets) summary << ",qps_at_" << t;
  summary << "\n";
  for (const Measured& m : all) {
    summary << system_name(m.system) << "," << build_base << "," << m.build_one << "," << m.build_two << ","
            << m.build_all << "," << m.save << "," << m.bytes << "," << m.first_answer << "," << m.first_answer_cold
            << "," << m.peak_rss_mib;
    for (const double t : kTargets) summary << "," << cell(qps_at(m.curve, t), "%.0f");
    summary << "\n";
  }

  const std::filesystem::path plot = work / (set.stem + "-recall-qps.png");
  const std::filesystem::path script = work / (set.stem + "-recall-qps.gnuplot");
  {
    std::ofstream g(script);
    g << "set terminal pngcairo size 1100,750 noenhanced\n"
      << "set output '" << plot.string() << "'\n"
      << "set title \"" << set.title << " " << base_count << " x " << set.dim << (set.cosine ? " cosine" : "")
      << ", M 16, ef_construction 200: recall@10 against queries per second, 1 thread, " << queries
      << " queries\\nside by side in one process, engines taking turns every 100 queries, best of "
      << measured.rounds << " rounds\"\n"
      << "set xlabel 'recall@10'\nset ylabel 'queries per second (log scale)'\nset logscale y\nset grid\n"
      << "set key bottom left\nset xrange [" << recall_axis_start(all) << ":1.0]\n";
    for (std::size_t i = 0; i < all.size(); ++i) {
      g << "$d" << i << " << EOD\n";
      for (const Point& p : all[i].curve) g << p.recall << " " << p.qps << "\n";
      g << "EOD\n";
    }
    g << "plot ";
    for (std::size_t i = 0; i < all.size(); ++i) {
      g << (i ? ", " : "") << "$d" << i << " using 1:2 with linespoints lw 2 title '" << system_name(all[i].system)
        << "'";
    }
    g << "\n";
  }
  const bool plotted = std::system(("gnuplot '" + script.string() + "' 2>/dev/null").c_str()) == 0;

  std::printf("\n%s: %zu base vectors of %zu dimensions%s, %zu queries, recall@10, M %zu, ef_construction %zu\n",
              set.title.c_str(), base_count, set.dim, set.cosine ? " (cosine metric)" : "", queries, kM,
              kEfConstruction);
  std::printf("build 1t and 2t: over the same first %zu vectors on 1 and on 2 threads%s; qps: queries per second "
              "on 1 thread at that recall, from the side-by-side sweep above\n",
              build_base, build_base == base_count ? "" : " (build all: every vector, on 2 threads)");
  // The "build all" column only when the timed builds took fewer vectors.
  const bool separate = build_base != base_count;
  const auto row = [&](const std::string& name, const std::string& one, const std::string& two,
                       const std::string& every, const std::vector<std::string>& rest) {
    std::printf("%-17s %9s %9s", name.c_str(), one.c_str(), two.c_str());
    if (separate) std::printf(" %9s", every.c_str());
    std::printf(" %7s %9s %12s %12s %9s | %9s %9s %9s\n", rest[0].c_str(), rest[1].c_str(), rest[2].c_str(),
                rest[3].c_str(), rest[4].c_str(), rest[5].c_str(), rest[6].c_str(), rest[7].c_str());
  };
  std::printf("\n");
  row("", "build 1t", "build 2t", "build all",
      {"save", "size", "open→answer", "cold", "peak RSS", "qps@0.90", "qps@0.95", "qps@0.99"});
  row("", "s", "s", "s", {"s", "MiB", "ms", "ms", "+MiB", "", "", ""});
  for (const Measured& m : all) {
    row(system_name(m.system), cell(m.build_one, "%.1f"), cell(m.build_two, "%.1f"), cell(m.build_all, "%.1f"),
        {cell(m.save, "%.2f"), cell(m.bytes / 1048576.0, "%.1f"), cell(m.first_answer * 1000, "%.2f"),
         cell(m.first_answer_cold * 1000, "%.2f"), cell(m.peak_rss_mib, "%.0f"), target_cell(m.curve, 0.90),
         target_cell(m.curve, 0.95), target_cell(m.curve, 0.99)});
  }
  std::printf("* the smallest ef (10) already recalls more: its rate\n");
  if (measured.unsettled.empty()) {
    std::printf("Every curve falls in rate and rises in recall with ef, as measured (%d extra round%s for efs whose "
                "rates crossed)\n",
                measured.extra_rounds, measured.extra_rounds == 1 ? "" : "s");
  } else {
    std::printf("Not monotone in ef after %d extra round%s (noise of a shared machine; more --rounds settles it):",
                measured.extra_rounds, measured.extra_rounds == 1 ? "" : "s");
    for (std::size_t i = 0; i < measured.unsettled.size(); ++i) {
      std::printf("%s %s", i ? ";" : "", measured.unsettled[i].c_str());
    }
    std::printf("\n");
  }
  const auto measured_of = [&](System s) -> const Measured* {
    for (const Measured& m : all) {
      if (m.system == s) return &m;
    }
    return nullptr;
  };
  // Each precision against each peer; the builds and opens only for the
  // chosen precision, the one timed beside the peers.
  for (const System s : kPrecisionSystems) {
    const Measured* vantrel = measured_of(s);
    for (const Measured& peer : all) {
      if (vantrel == nullptr || is_vantrel(peer.system)) continue;
      std::printf("\n%s / %s, queries per second side by side:", system_name(s), system_name(peer.system));
      for (const double t : kTargets) {
        const auto v = qps_at(vantrel->curve, t), h = qps_at(peer.curve, t);
        std::printf("  @%.2f %s", t, v && h ? cell(*v / *h, "%.2fx").c_str() : "-");
      }
      if (s != chosen) continue;
      std::printf("; build on 1 thread %.2fx the time, on 2 threads %.2fx; open to first answer %.4fx the time "
                  "(pages dropped: %.4fx)",
                  vantrel->build_one / peer.build_one, vantrel->build_two / peer.build_two,
                  vantrel->first_answer / peer.first_answer, vantrel->first_answer_cold / peer.first_answer_cold);
    }
  }
  std::printf("\n");
  const Measured* full = measured_of(System::Vantrel);
  for (const System s : {System::VantrelHalf, System::VantrelQuantized}) {
    const Measured* other = measured_of(s);
    if (full == nullptr || other == nullptr) continue;
    std::printf("%s precision against full, same ef:", s == System::VantrelHalf ? "Half" : "Quantized");
    for (std::size_t i = 0; i < std::min(full->curve.size(), other->curve.size()); ++i) {
      const Point& f = full->curve[i];
      const Point& o = other->curve[i];
      if (f.ef == 32 || f.ef == 64 || f.ef == 128 || f.ef == 256) {
        std::printf("  ef %zu: recall %+.2f points, qps %.2fx", f.ef, 100 * (o.recall - f.recall), o.qps / f.qps);
      }
    }
    std::printf("; build on 2 threads over every vector %.2fx the time\n", other->build_all / full->build_all);
  }
  std::printf("\nresults: %s, %s\n", (work / (set.stem + "-curve.csv")).c_str(),
              (work / (set.stem + "-summary.csv")).c_str());
  if (plotted) {
    std::printf("plot: %s\n", plot.c_str());
  } else {
    std::printf("plot: not drawn (gnuplot is missing or failed; apt-get install gnuplot-nox); script %s\n",
                script.c_str());
  }
  std::fflush(stdout);
}

// --- Side by side in one process ---

// Vantrel and hnswlib side by side on `threads` threads, printed once every
// ef is measured (extra rounds may better a rate until then), as the CSV and
// the ratios use them.
std::vector<SidePoint> side_by_side(const VectorIndex& index, bench::AnnBaseline& peer, const Data& data,
                                    const std::vector<std::uint32_t>& truth, std::size_t threads, int rounds) {
  std::vector<SidePoint> points = bench::side_by_side(
      index, peer, std::span(data.queries.data(), data.query_count * set.dim), set.dim, kK, truth, kEfs, threads,
      rounds, [&](const SidePoint& p) {
        std::fprintf(stderr, "  side by side on %zu thread%s: ef %zu measured\n", threads, threads == 1 ? "" : "s",
                     p.ef);
      });
  for (const SidePoint& p : points) {
    std::printf("  %zu thread%s ef %3zu: hnswlib recall %.4f %8.0f q/s | Vantrel recall %.4f %8.0f q/s | %.2fx\n",
                threads, threads == 1 ? " " : "s", p.ef, p.h_recall, p.h_qps, p.v_recall, p.v_qps, p.v_qps / p.h_qps);
  }
  std::fflush(stdout);
  return points;
}

// Vantrel against hnswlib side by side over their saved indexes: on the
// thread counts in `threads_list`, each printed with its ratios; the 1-thread
// points of an earlier sweep of every system (`one_thread`: hnswlib's and
// Vantrel's curves) go into the CSV as they are.
void compare(const Data& data, const std::vector<std::uint32_t>& truth, const std::filesystem::path& work, int rounds,
             std::initializer_list<std::size_t> threads_list,
             const std::optional<std::pair<std::vector<Point>, std::vector<Point>>>& one_thread) {
  const std::string vantrel_path = index_path(chosen, work);
  const std::string hnswlib_path = index_path(System::Hnswlib, work);
  drop_cached_pages(vantrel_path);
  drop_cached_pages(hnswlib_path);
  auto index = VectorIndex::open(vantrel_path, static_cast<std::uint32_t>(set.dim), vantrel_options(chosen));
  if (!index) die(index.error().text());
  auto peer = bench::make_hnswlib_baseline(set.cosine);
  if (!peer->load(hnswlib_path, set.dim)) die("cannot load " + hnswlib_path);
  std::printf("\n%s and hnswlib side by side in one process: %s, %zu queries, both indexes opened again from "
              "their files (pages dropped first), engines taking turns every block of queries, best of %d rounds; "
              "load average %.2f\n",
              system_name(chosen), set.title.c_str(), data.query_count, rounds, load_average());
  std::ofstream csv(work / (set.stem + "-side-by-side.csv"));
  csv << std::setprecision(12);
  csv << "threads,ef,hnswlib_recall,hnswlib_qps,vantrel_recall,vantrel_qps,ratio\n";
  const auto write_rows = [&](std::size_t threads, const std::vector<Point>& h, const std::vector<Point>& v) {
    for (std::size_t i = 0; i < std::min(h.size(), v.size()); ++i) {
      csv << threads << "," << h[i].ef << "," << h[i].recall << "," << h[i].qps << "," << v[i].recall << ","
          << v[i].qps << "," << v[i].qps / h[i].qps << "\n";
    }
  };
  if (one_thread) write_rows(1, one_thread->first, one_thread->second);
  for (const std::size_t threads : threads_list) {
    keep_processors(threads);
    const auto points = side_by_side(*index, *peer, data, truth, threads, rounds);
    std::vector<Point> h, v;
    for (const SidePoint& p : points) {
      h.push_back({p.ef, p.h_recall, p.h_qps});
      v.push_back({p.ef, p.v_recall, p.v_qps});
    }
    write_rows(threads, h, v);
    std::printf("%zu thread%s (%s):", threads, threads == 1 ? "" : "s",
                threads == 1 ? "single queries" : "batch, Vantrel's search from 2 threads, hnswlib's knn_query");
    for (const double t : {0.95, 0.99}) {
      const auto hq = qps_at(h, t), vq = qps_at(v, t);
      std::printf("  @%.2f hnswlib %s, Vantrel %s: %s", t, cell(hq, "%.0f").c_str(), cell(vq, "%.0f").c_str(),
                  hq && vq ? cell(*vq / *hq, "%.2fx").c_str() : "-");
    }
    std::printf("; load average %.2f\n", load_average());
    std::fflush(stdout);
  }
  index->release();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--first-answer") == 0) {
    return first_answer_mode(argv[2], std::atoi(argv[3]), argv[4]);
  }
  std::filesystem::path work = std::filesystem::current_path() / "ann";
  std::size_t queries = 0;
  std::size_t base_wanted = 100000;
  std::size_t build_base = 0;
  int rounds = 3;
  bool compare_only = false;
  bool two_only = false;
  std::string data_name = "fashion";
  const char* usage =
      "usage: vantrel_ann [--data fashion|embeddings] [--precision full|half|quantized] [--work DIR] [--queries N] "
      "[--base N] [--build-base N] [--rounds N] [--compare-only] [--two-only]";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--compare-only" || flag == "--two-only") {
      (flag == "--compare-only" ? compare_only : two_only) = true;
      continue;
    }
    if (i + 1 >= argc) die(usage);
    const char* value = argv[++i];
    if (flag == "--data") {
      data_name = value;
    } else if (flag == "--precision") {
      const std::string name = value;
      const auto named = std::find_if(std::begin(kPrecisionSystems), std::end(kPrecisionSystems), [&](System s) {
        return name == precision_name(vantrel_options(s).precision);
      });
      if (named == std::end(kPrecisionSystems)) die("--precision is full, half or quantized, not " + name);
      chosen = *named;
    } else if (flag == "--work") {
      work = value;
    } else if (flag == "--queries") {
      queries = std::strtoul(value, nullptr, 10);
    } else if (flag == "--base") {
      base_wanted = std::strtoul(value, nullptr, 10);
    } else if (flag == "--build-base" || flag == "--one-thread-base") {
      build_base = std::strtoul(value, nullptr, 10);
    } else if (flag == "--rounds") {
      rounds = std::max(std::atoi(value), 1);
    } else {
      die(usage);
    }
  }
  choose_data(data_name);
  std::filesystem::create_directories(work);

  Data data;
  std::string truth_name;
  if (set.embeddings) {
    const auto spec = embedding_spec();
    data.base_count = std::max<std::size_t>(base_wanted, 1);
    data.query_count = 1000;
    data.base = bench::clustered_rows(spec, kBaseStream, data.base_count);
    data.queries = bench::clustered_rows(spec, kQueryStream, data.query_count);
    truth_name = "embeddings-" + std::to_string(data.base_count) + "x" + std::to_string(spec.dim) + "-seed" +
                 std::to_string(spec.seed) + "-clusters" + std::to_string(spec.clusters);
  } else {
    data.base = bench::read_fashion_images("train-images-idx3-ubyte.gz", data.base_count);
    data.queries = bench::read_fashion_images("t10k-images-idx3-ubyte.gz", data.query_count);
    truth_name = "fashion-mnist";
  }
  // Only the queries asked take part, exact neighbours included.
  queries = std::clamp<std::size_t>(queries == 0 ? data.query_count : queries, 1, data.query_count);
  data.query_count = queries;
  data.queries.resize(queries * set.dim);
  truth_name += "-" + std::to_string(queries);
  if (build_base == 0 || build_base > data.base_count) build_base = data.base_count;
  if (set.embeddings) {
    // Unit rows: the Euclidean order is the cosine order.
    data.truth = bench::exact_neighbours_any(data.base, data.base_count, data.queries, data.query_count, set.dim, kK,
                                             (work / (truth_name + ".truth")).string());
  } else {
    data.truth = bench::exact_neighbours(data.base, data.base_count, data.queries, data.query_count, kK,
                                         (work / (truth_name + ".truth")).string());
    if (!compare_only && !two_only) {
      data.cosine_truth = bench::exact_neighbours(unit_rows(data.base, data.base_count), data.base_count,
                                                  unit_rows(data.queries, data.query_count), data.query_count, kK,
                                                  (work / (truth_name + "-cosine.truth")).string());
    }
  }

  if (!compare_only) {
    // The chosen precision first and hnswlib second: compare() below takes their curves.
    std::vector<System> systems = {chosen, System::Hnswlib};
    if (!two_only) {
      if (bench::make_faiss_baseline()) {
        systems.push_back(System::Faiss);
      } else {
        std::printf("FAISS was not found when this benchmark was built; it is left out\n");
      }
      for (const System s : kPrecisionSystems) {
        if (s != chosen) systems.push_back(s);
      }
      if (!set.embeddings) systems.push_back(System::VantrelCosine);
    }

    std::vector<Measured> all;
    for (const System s : systems) {
      std::fprintf(stderr, "%s: building on 1 and 2 threads...\n", system_name(s));
      Measured m = run_child(s, data, work, queries, build_base);
      m.first_answer = first_answer(s, work, false);
      m.first_answer_cold = first_answer(s, work, true);
      all.push_back(std::move(m));
    }
    // The base vectors are not needed any more.
    std::vector<float>().swap(data.base);
    const bench::Interleaved measured = sweep_side_by_side(all, data, work, rounds);
    write_results(all, measured, work, queries, build_base, data.base_count);
    compare(data, data.truth, work, rounds, {2}, std::pair{all[1].curve, all[0].curve});
  } else {
    // The saved files' open to first answer, in fresh processes, the engines
    // taking turns.
    for (const bool cold : {false, true}) {
      const double v = first_answer(chosen, work, cold);
      const double h = first_answer(System::Hnswlib, work, cold);
      std::printf("open to first answer, pages %s (median of 3): %s %.2f ms, hnswlib %.2f ms: %.4fx\n",
                  cold ? "dropped" : "cached", system_name(chosen), v * 1000, h * 1000, v / h);
    }
    std::vector<float>().swap(data.base);
    compare(data, data.truth, work, rounds, {1, 2}, std::nullopt);
  }
  return 0;
}
