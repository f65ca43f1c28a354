// The ANN benchmark on real and generated data. Fashion-MNIST (Debian's
// dataset-fashion-mnist: 60,000 base images of 784 dimensions, the 10,000
// test images as queries) by default; with --data embeddings, 100,000
// generated embedding-like vectors of 768 dimensions at unit length
// (clustered, the variance of each dimension falling with its index; see
// bench/synthetic.hpp) and 1,000 generated queries, under the cosine metric
// (hnswlib in its inner-product space over unit vectors, as its "cosine"
// space is). Exact neighbours are computed once and cached, then Vantrel,
// hnswlib and FAISS's IndexHNSWFlat, each with M = 16 and ef_construction =
// 200, run on the same processors. Vantrel also runs in half precision and,
// on Fashion-MNIST, with the cosine metric (against cosine ground truth). For
// each: build time on 1 and 2 threads, the time to save, the index's size on
// disk, the time from opening the saved index in a fresh process to its first
// answer, the peak RSS that building and searching it added to the process
// (beyond the data set it started with), and recall@10 against queries per
// second on one thread over a sweep of ef, each system in a child process of
// its own. Writes <stem>-curve.csv, <stem>-summary.csv and
// <stem>-recall-qps.png (through gnuplot) into the work directory (stem "ann",
// or "ann-embeddings") and prints the queries per second of each at recall@10
// = 0.90, 0.95 and 0.99.
//
// Then Vantrel against hnswlib side by side in this one process, which is
// the comparison to quote (sweeps of one engine after the other swing with
// the machine's load): both saved indexes opened again (their pages dropped
// from the page cache first), the engines taking turns every block of
// queries over an ef sweep, best of 3 rounds; on 1 thread (blocks of 100
// queries) and as a batch on 2 threads (blocks of 200: Vantrel's search
// called from 2 threads on one index, rows taken from a counter as the
// Python module's batch search does; hnswlib's knn_query on 2 threads).
// Writes <stem>-side-by-side.csv and prints the ratios at recall 0.95 and 0.99.
//
// Usage: vantrel_ann [--data fashion|embeddings] [--work DIR] [--queries N]
//                    [--base N] [--one-thread-base N] [--rounds N] [--compare-only] [--two-only]
//   --data             the data set (default fashion)
//   --work             where the caches, indexes and results go (default ./ann)
//   --queries          how many queries the sweeps ask (default all: 10,000
//                      Fashion-MNIST test images, 1,000 generated queries)
//   --base             how many generated base vectors (embeddings only;
//                      default 100,000)
//   --one-thread-base  how many base vectors the 1-thread builds take (default
//                      all; fewer shortens a demonstration, and the table says so)
//   --rounds           rounds of the side-by-side comparison (default 3)
//   --compare-only     only the side-by-side comparison, over the indexes an
//                      earlier run left in the work directory
//   --two-only         only Vantrel and hnswlib (no FAISS, half precision or
//                      cosine runs)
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
using Clock = std::chrono::steady_clock;

constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr double kTargets[] = {0.90, 0.95, 0.99};

enum class System { Vantrel, Hnswlib, Faiss, VantrelHalf, VantrelCosine };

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
    case System::VantrelCosine: return "vantrel-cosine";
  }
  return "?";
}

using Point = bench::SweepPoint;

struct Measured {
  System system = System::Vantrel;
  double build_one = NAN, build_two = NAN, save = NAN;
  std::uint64_t bytes = 0;
  double first_answer = NAN;       // the file's pages cached
  double first_answer_cold = NAN;  // the file's pages dropped first
  // Peak RSS of the measuring process beyond what it held when it started
  // (the data set, shared with the parent).
  double peak_rss_mib = NAN;
  double start_rss_kib = NAN;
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

std::vector<Point> sweep(const std::function<std::vector<std::uint64_t>(std::size_t ef)>& answer,
                         const std::vector<std::uint32_t>& truth, std::size_t queries) {
  std::vector<Point> curve;
  (void)answer(kEfs[0]);  // warm-up: caches, per-thread buffers, the mapping's pages
  for (const std::size_t ef : kEfs) {
    const auto start = Clock::now();
    const auto found = answer(ef);
    const double seconds = seconds_since(start);
    curve.push_back({ef, bench::recall_at(found, truth, queries, kK), static_cast<double>(queries) / seconds});
  }
  return curve;
}

// Runs in a child process: builds, saves and sweeps one system; writes the
// figures as lines of text to `out`.
void measure_system(System s, const Data& data, const std::filesystem::path& work, std::size_t queries,
                    std::size_t one_thread_base, FILE* out) {
  const std::string path = index_path(s, work);
  std::fprintf(out, "start_rss %.0f\n", resident_kib());
  const bool peers_too = s == System::Vantrel || s == System::Hnswlib || s == System::Faiss;
  const auto& truth = s == System::VantrelCosine ? data.cosine_truth : data.truth;
  std::vector<Point> curve;
  if (s == System::Vantrel || s == System::VantrelHalf || s == System::VantrelCosine) {
    double seconds = 0;
    if (peers_too) {
      keep_processors(1);
      const std::string scratch = path + ".one-thread";
      {
        VectorIndex one = build_vantrel(s, scratch, data, one_thread_base, seconds);
        one.release();
      }
      remove_index(scratch);
      std::fprintf(out, "build_one %.6f\n", seconds);
    }
    keep_processors(2);
    VectorIndex index = build_vantrel(s, path, data, data.base_count, seconds);
    std::fprintf(out, "build_two %.6f\n", seconds);
    const auto start = Clock::now();
    if (auto flushed = index.flush(); !flushed) die(flushed.error().text());
    std::fprintf(out, "save %.6f\n", seconds_since(start));
    keep_processors(1);
    curve = sweep(
        [&](std::size_t ef) {
          std::vector<std::uint64_t> found(queries * kK, ~std::uint64_t{0});
          for (std::size_t q = 0; q < queries; ++q) {
            auto results =
                search_graph(index.graph(), std::span(data.queries.data() + q * set.dim, set.dim), kK, ef);
            if (!results) die(results.error().text());
            for (std::size_t i = 0; i < results->size(); ++i) found[q * kK + i] = (*results)[i].id;
          }
          return found;
        },
        truth, queries);
    index.release();
  } else {
    auto make = [&] {
      return s == System::Hnswlib ? bench::make_hnswlib_baseline(set.cosine) : bench::make_faiss_baseline();
    };
    {
      keep_processors(1);
      auto one = make();
      const auto start = Clock::now();
      one->build(data.base.data(), one_thread_base, set.dim, kM, kEfConstruction, 1);
      std::fprintf(out, "build_one %.6f\n", seconds_since(start));
    }
    keep_processors(2);
    auto peer = make();
    auto start = Clock::now();
    peer->build(data.base.data(), data.base_count, set.dim, kM, kEfConstruction, 2);
    std::fprintf(out, "build_two %.6f\n", seconds_since(start));
    start = Clock::now();
    peer->save(path);
    std::fprintf(out, "save %.6f\n", seconds_since(start));
    keep_processors(1);
    curve = sweep([&](std::size_t ef) { return peer->search_all(data.queries.data(), queries, kK, ef); }, truth,
                  queries);
  }
  std::fprintf(out, "bytes %llu\n", static_cast<unsigned long long>(std::filesystem::file_size(path)));
  for (const Point& p : curve) std::fprintf(out, "point %zu %.6f %.3f\n", p.ef, p.recall, p.qps);
  std::fflush(out);
}

Measured run_child(System s, const Data& data, const std::filesystem::path& work, std::size_t queries,
                   std::size_t one_thread_base) {
  int channel[2];
  if (::pipe(channel) != 0) die("pipe failed");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::close(channel[0]);
    FILE* out = ::fdopen(channel[1], "w");
    measure_system(s, data, work, queries, one_thread_base, out);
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
    if (key == "save") words >> m.save;
    if (key == "start_rss") words >> m.start_rss_kib;
    if (key == "bytes") words >> m.bytes;
    if (key == "point") {
      Point p{};
      words >> p.ef >> p.recall >> p.qps;
      m.curve.push_back(p);
    }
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

void write_results(const std::vector<Measured>& all, const std::filesystem::path& work, std::size_t queries,
                   std::size_t one_thread_base, std::size_t base_count) {
  std::ofstream curve(work / (set.stem + "-curve.csv"));
  curve << "system,ef,recall_at_10,queries_per_second\n";
  for (const Measured& m : all) {
    for (const Point& p : m.curve) curve << system_name(m.system) << "," << p.ef << "," << p.recall << "," << p.qps << "\n";
  }
  std::ofstream summary(work / (set.stem + "-summary.csv"));
  summary << "system,build_1_thread_s,build_2_threads_s,save_s,index_bytes,open_to_first_answer_s,"
             "open_to_first_answer_cold_s,added_peak_rss_mib";
  for (const double t : kTargets) summary << ",qps_at_" << t;
  summary << "\n";
  for (const Measured& m : all) {
    summary << system_name(m.system) << "," << m.build_one << "," << m.build_two << "," << m.save << "," << m.bytes
            << "," << m.first_answer << "," << m.first_answer_cold << "," << m.peak_rss_mib;
    for (const double t : kTargets) summary << "," << cell(qps_at(m.curve, t), "%.0f");
    summary << "\n";
  }

  const std::filesystem::path plot = work / (set.stem + "-recall-qps.png");
  const std::filesystem::path script = work / (set.stem + "-recall-qps.gnuplot");
  {
    std::ofstream g(script);
    g << "set terminal pngcairo size 1100,750 noenhanced\n"
      << "set output '" << plot.string() << "'\n"
      << "set title '" << set.title << " " << base_count << " x " << set.dim << (set.cosine ? " cosine" : "")
      << ", M 16, ef_construction 200: recall@10 against queries per second, 1 thread, " << queries
      << " queries'\n"
      << "set xlabel 'recall@10'\nset ylabel 'queries per second'\nset logscale y\nset grid\n"
      << "set key bottom left\nset xrange [0.9:1.0]\n";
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
  if (one_thread_base != base_count) {
    std::printf("(1-thread builds over the first %zu base vectors only)\n", one_thread_base);
  }
  std::printf("\n%-15s %9s %9s %7s %9s %12s %12s %9s | %9s %9s %9s\n", "", "build 1t", "build 2t", "save", "size",
              "open→answer", "cold", "peak RSS", "qps@0.90", "qps@0.95", "qps@0.99");
  std::printf("%-15s %9s %9s %7s %9s %12s %12s %9s | %9s %9s %9s\n", "", "s", "s", "s", "MiB", "ms", "ms", "+MiB", "",
              "", "");
  for (const Measured& m : all) {
    std::printf("%-15s %9s %9s %7s %9s %12s %12s %9s | %9s %9s %9s\n", system_name(m.system),
                cell(m.build_one, "%.1f").c_str(), cell(m.build_two, "%.1f").c_str(), cell(m.save, "%.2f").c_str(),
                cell(m.bytes / 1048576.0, "%.1f").c_str(), cell(m.first_answer * 1000, "%.2f").c_str(),
                cell(m.first_answer_cold * 1000, "%.2f").c_str(), cell(m.peak_rss_mib, "%.0f").c_str(), target_cell(m.curve, 0.90).c_str(),
                target_cell(m.curve, 0.95).c_str(), target_cell(m.curve, 0.99).c_str());
  }
  const Measured* vantrel = nullptr;
  const Measured* hnswlib = nullptr;
  const Measured* half = nullptr;
  for (const Measured& m : all) {
    if (m.system == System::Vantrel) vantrel = &m;
    if (m.system == System::Hnswlib) hnswlib = &m;
    if (m.system == System::VantrelHalf) half = &m;
  }
  if (vantrel && hnswlib) {
    std::printf("* the smallest ef (10) already recalls more: its rate\n");
  std::printf("\nVantrel / hnswlib, sweeps one after the other (the side-by-side figures below are the ones to "
              "compare): queries per second");
    for (const double t : kTargets) {
      const auto v = qps_at(vantrel->curve, t), h = qps_at(hnswlib->curve, t);
      std::printf("  @%.2f %s", t, v && h ? cell(*v / *h, "%.2fx").c_str() : "-");
    }
    std::printf("; build on 2 threads %.2fx the time; open to first answer %.4fx the time (pages dropped: %.4fx)\n",
                vantrel->build_two / hnswlib->build_two, vantrel->first_answer / hnswlib->first_answer,
                vantrel->first_answer_cold / hnswlib->first_answer_cold);
  }
  if (vantrel && half) {
    std::printf("Half precision against full, same ef:");
    for (std::size_t i = 0; i < std::min(vantrel->curve.size(), half->curve.size()); ++i) {
      const Point& f = vantrel->curve[i];
      const Point& h = half->curve[i];
      if (f.ef == 32 || f.ef == 64 || f.ef == 128 || f.ef == 256) {
        std::printf("  ef %zu: recall %+.2f points, qps %.2fx", f.ef, 100 * (h.recall - f.recall), h.qps / f.qps);
      }
    }
    std::printf("\n");
  }
  std::printf("\nresults: %s, %s\n", (work / (set.stem + "-curve.csv")).c_str(),
              (work / (set.stem + "-summary.csv")).c_str());
  if (plotted) {
    std::printf("plot: %s\n", plot.c_str());
  } else {
    std::printf("plot: not drawn (gnuplot is missing or failed; apt-get install gnuplot-nox); script %s\n",
                script.c_str());
  }
}


// --- Side by side in one process ---

// Vantrel and hnswlib side by side on `threads` threads, each ef printed as
// it is measured.
std::vector<SidePoint> side_by_side(const VectorIndex& index, bench::AnnBaseline& peer, const Data& data,
                                    const std::vector<std::uint32_t>& truth, std::size_t threads, int rounds) {
  return bench::side_by_side(
      index, peer, std::span(data.queries.data(), data.query_count * set.dim), set.dim, kK, truth, kEfs, threads,
      rounds, [&](const SidePoint& p) {
        std::printf("  %zu thread%s ef %3zu: hnswlib recall %.4f %8.0f q/s | Vantrel recall %.4f %8.0f q/s | %.2fx\n",
                    threads, threads == 1 ? " " : "s", p.ef, p.h_recall, p.h_qps, p.v_recall, p.v_qps,
                    p.v_qps / p.h_qps);
        std::fflush(stdout);
      });
}

void compare(const Data& data, const std::vector<std::uint32_t>& truth, const std::filesystem::path& work,
             int rounds) {
  const std::string vantrel_path = index_path(System::Vantrel, work);
  const std::string hnswlib_path = index_path(System::Hnswlib, work);
  drop_cached_pages(vantrel_path);
  drop_cached_pages(hnswlib_path);
  auto index = VectorIndex::open(vantrel_path, static_cast<std::uint32_t>(set.dim), vantrel_options(System::Vantrel));
  if (!index) die(index.error().text());
  auto peer = bench::make_hnswlib_baseline(set.cosine);
  if (!peer->load(hnswlib_path, set.dim)) die("cannot load " + hnswlib_path);
  keep_processors(2);
  std::printf("\nSide by side in one process: %s, %zu queries, both indexes opened again from their files "
              "(pages dropped first), engines taking turns every block of queries, best of %d rounds; load "
              "average %.2f\n",
              set.title.c_str(), data.query_count, rounds, load_average());
  std::ofstream csv(work / (set.stem + "-side-by-side.csv"));
  csv << "threads,ef,hnswlib_recall,hnswlib_qps,vantrel_recall,vantrel_qps,ratio\n";
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
    if (threads == 1) keep_processors(1);
    if (threads == 2) keep_processors(2);
    const auto points = side_by_side(*index, *peer, data, truth, threads, rounds);
    std::vector<Point> h, v;
    for (const SidePoint& p : points) {
      csv << threads << "," << p.ef << "," << p.h_recall << "," << p.h_qps << "," << p.v_recall << "," << p.v_qps
          << "," << p.v_qps / p.h_qps << "\n";
      h.push_back({p.ef, p.h_recall, p.h_qps});
      v.push_back({p.ef, p.v_recall, p.v_qps});
    }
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
  std::size_t one_thread_base = 0;
  int rounds = 3;
  bool compare_only = false;
  bool two_only = false;
  std::string data_name = "fashion";
  const char* usage =
      "usage: vantrel_ann [--data fashion|embeddings] [--work DIR] [--queries N] [--base N] [--one-thread-base N] "
      "[--rounds N] [--compare-only] [--two-only]";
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
    } else if (flag == "--work") {
      work = value;
    } else if (flag == "--queries") {
      queries = std::strtoul(value, nullptr, 10);
    } else if (flag == "--base") {
      base_wanted = std::strtoul(value, nullptr, 10);
    } else if (flag == "--one-thread-base") {
      one_thread_base = std::strtoul(value, nullptr, 10);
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
  if (one_thread_base == 0 || one_thread_base > data.base_count) one_thread_base = data.base_count;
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
    std::vector<System> systems = {System::Vantrel, System::Hnswlib};
    if (!two_only) {
      if (bench::make_faiss_baseline()) {
        systems.push_back(System::Faiss);
      } else {
        std::printf("FAISS was not found when this benchmark was built; it is left out\n");
      }
      systems.push_back(System::VantrelHalf);
      if (!set.embeddings) systems.push_back(System::VantrelCosine);
    }

    std::vector<Measured> all;
    for (const System s : systems) {
      std::fprintf(stderr, "%s: building on 1 and 2 threads, then searching...\n", system_name(s));
      Measured m = run_child(s, data, work, queries, one_thread_base);
      m.first_answer = first_answer(s, work, false);
      m.first_answer_cold = first_answer(s, work, true);
      all.push_back(std::move(m));
    }
    write_results(all, work, queries, one_thread_base, data.base_count);
  } else {
    // The saved files' open to first answer, in fresh processes, the engines
    // taking turns.
    for (const bool cold : {false, true}) {
      const double v = first_answer(System::Vantrel, work, cold);
      const double h = first_answer(System::Hnswlib, work, cold);
      std::printf("open to first answer, pages %s (median of 3): Vantrel %.2f ms, hnswlib %.2f ms: %.4fx\n",
                  cold ? "dropped" : "cached", v * 1000, h * 1000, v / h);
    }
  }
  // The base vectors are not needed any more.
  std::vector<float>().swap(data.base);
  compare(data, data.truth, work, rounds);
  return 0;
}
