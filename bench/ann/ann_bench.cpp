// The ANN benchmark on real data: Fashion-MNIST (Debian's
// dataset-fashion-mnist: 60,000 base images of 784 dimensions, the 10,000
// test images as queries), exact neighbours computed once and cached, then
// Vantrel, hnswlib and FAISS's IndexHNSWFlat, each with M = 16 and
// ef_construction = 200, in the same run on the same processors. Vantrel also
// runs in half precision and with the cosine metric (against cosine ground
// truth). For each: build time on 1 and 2 threads, the time to save, the
// index's size on disk, the time from opening the saved index in a fresh
// process to its first answer, the peak RSS that building and searching it
// added to the process (beyond the data set it started with), and recall@10 against queries per
// second on one thread over a sweep of ef. Writes ann-curve.csv,
// ann-summary.csv and ann-recall-qps.png (through gnuplot) into the work
// directory and prints the queries per second of each at recall@10 = 0.90,
// 0.95 and 0.99.
//
// Usage: vantrel_ann [--work DIR] [--queries N] [--one-thread-base N]
//   --work             where the caches, indexes and results go (default ./ann)
//   --queries          how many test images the sweep asks (default all 10,000)
//   --one-thread-base  how many base images the 1-thread builds take (default
//                      all; fewer shortens a demonstration, and the table says so)
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "../fashion_mnist.hpp"
#include "baselines.hpp"
#include "index/index_reader.hpp"
#include "index/search_entry.hpp"
#include "index/vector_index.hpp"

namespace {

using namespace vantrel;
using bench::die;
using bench::kFashionDim;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::size_t kEfs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384};
constexpr double kTargets[] = {0.90, 0.95, 0.99};

enum class System { Vantrel, Hnswlib, Faiss, VantrelHalf, VantrelCosine };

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

struct Point {
  std::size_t ef;
  double recall, qps;
};

struct Measured {
  System system = System::Vantrel;
  double build_one = NAN, build_two = NAN, save = NAN;
  std::uint64_t bytes = 0;
  double first_answer = NAN;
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

// Keeps this process on its first `count` processors (the index links on as
// many threads as the process may use; the peers get the same processors).
void use_processors(std::size_t count) {
  cpu_set_t all, kept;
  CPU_ZERO(&all);
  CPU_ZERO(&kept);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  (void)::sched_setaffinity(0, sizeof all, &all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
  std::size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  }
  (void)::sched_setaffinity(0, sizeof kept, &kept);
}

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
    for (std::size_t d = 0; d < kFashionDim; ++d) norm += double(out[i * kFashionDim + d]) * out[i * kFashionDim + d];
    if (norm == 0) die("image " + std::to_string(i) + " is all zero, so it has no cosine neighbours");
    const float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t d = 0; d < kFashionDim; ++d) out[i * kFashionDim + d] *= scale;
  }
  return out;
}

IndexOptions vantrel_options(System s) {
  IndexOptions options;
  options.max_connections = kM;
  options.ef_construction = kEfConstruction;
  if (s == System::VantrelHalf) options.precision = kPrecisionHalf;
  if (s == System::VantrelCosine) options.metric = kMetricCosine;
  return options;
}

void remove_index(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".undo");
}

// Builds a Vantrel index over the first `count` base vectors in one batch.
VectorIndex build_vantrel(System s, const std::string& path, const Data& data, std::size_t count, double& seconds) {
  remove_index(path);
  auto opened = VectorIndex::open(path, kFashionDim, vantrel_options(s));
  if (!opened) die(opened.error().text());
  const auto start = Clock::now();
  auto added = opened->add_batch(std::span(data.base.data(), count * kFashionDim));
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
  const std::string path = (work / (std::string("ann-") + file_stem(s) + ".index")).string();
  std::fprintf(out, "start_rss %.0f\n", resident_kib());
  const bool peers_too = s == System::Vantrel || s == System::Hnswlib || s == System::Faiss;
  const auto& truth = s == System::VantrelCosine ? data.cosine_truth : data.truth;
  std::vector<Point> curve;
  if (s == System::Vantrel || s == System::VantrelHalf || s == System::VantrelCosine) {
    double seconds = 0;
    if (peers_too) {
      use_processors(1);
      const std::string scratch = path + ".one-thread";
      {
        VectorIndex one = build_vantrel(s, scratch, data, one_thread_base, seconds);
        one.release();
      }
      remove_index(scratch);
      std::fprintf(out, "build_one %.6f\n", seconds);
    }
    use_processors(2);
    VectorIndex index = build_vantrel(s, path, data, data.base_count, seconds);
    std::fprintf(out, "build_two %.6f\n", seconds);
    const auto start = Clock::now();
    if (auto flushed = index.flush(); !flushed) die(flushed.error().text());
    std::fprintf(out, "save %.6f\n", seconds_since(start));
    use_processors(1);
    curve = sweep(
        [&](std::size_t ef) {
          std::vector<std::uint64_t> found(queries * kK, ~std::uint64_t{0});
          for (std::size_t q = 0; q < queries; ++q) {
            auto results =
                search_graph(index.graph(), std::span(data.queries.data() + q * kFashionDim, kFashionDim), kK, ef);
            if (!results) die(results.error().text());
            for (std::size_t i = 0; i < results->size(); ++i) found[q * kK + i] = (*results)[i].id;
          }
          return found;
        },
        truth, queries);
    index.release();
  } else {
    auto make = [&] { return s == System::Hnswlib ? bench::make_hnswlib_baseline() : bench::make_faiss_baseline(); };
    {
      use_processors(1);
      auto one = make();
      const auto start = Clock::now();
      one->build(data.base.data(), one_thread_base, kFashionDim, kM, kEfConstruction, 1);
      std::fprintf(out, "build_one %.6f\n", seconds_since(start));
    }
    use_processors(2);
    auto peer = make();
    auto start = Clock::now();
    peer->build(data.base.data(), data.base_count, kFashionDim, kM, kEfConstruction, 2);
    std::fprintf(out, "build_two %.6f\n", seconds_since(start));
    start = Clock::now();
    peer->save(path);
    std::fprintf(out, "save %.6f\n", seconds_since(start));
    use_processors(1);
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
// answer: the median of three runs of this program in --first-answer mode.
double first_answer(System s, const std::filesystem::path& work) {
  const std::string path = (work / (std::string("ann-") + file_stem(s) + ".index")).string();
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --first-answer " +
                                std::to_string(static_cast<int>(s)) + " '" + path + "'";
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
int first_answer_mode(int system, const std::string& path) {
  std::size_t count = 0;
  const std::vector<float> queries = bench::read_fashion_images("t10k-images-idx3-ubyte.gz", count);
  const float* query = queries.data();
  const auto s = static_cast<System>(system);
  const auto start = Clock::now();
  std::size_t answered = 0;
  if (s == System::Hnswlib) {
    answered = bench::hnswlib_load_and_answer(path, kFashionDim, query, kK).size();
  } else if (s == System::Faiss) {
    answered = bench::faiss_load_and_answer(path, query, kK).size();
  } else {
    auto reader = IndexReader::open(path, kFashionDim, vantrel_options(s));
    if (!reader) die(reader.error().text());
    auto results = reader->search(std::span(query, kFashionDim), kK);
    if (!results) die(results.error().text());
    answered = results->size();
  }
  const double seconds = seconds_since(start);
  if (answered != kK) die("the first answer has " + std::to_string(answered) + " results");
  std::printf("%.9f\n", seconds);
  return 0;
}

// Queries per second at `target` recall, interpolated between the sweep's
// neighbouring points; nullopt when the sweep never reaches it. A target
// below the smallest ef's recall gets that ef's rate (marked in the table).
std::optional<double> qps_at(const std::vector<Point>& curve, double target) {
  for (std::size_t i = 0; i < curve.size(); ++i) {
    if (curve[i].recall < target) continue;
    if (i == 0) return curve[0].qps;
    const Point& a = curve[i - 1];
    const Point& b = curve[i];
    if (b.recall <= a.recall) return b.qps;
    const double t = (target - a.recall) / (b.recall - a.recall);
    return std::exp(std::log(a.qps) + t * (std::log(b.qps) - std::log(a.qps)));
  }
  return std::nullopt;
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
  std::ofstream curve(work / "ann-curve.csv");
  curve << "system,ef,recall_at_10,queries_per_second\n";
  for (const Measured& m : all) {
    for (const Point& p : m.curve) curve << system_name(m.system) << "," << p.ef << "," << p.recall << "," << p.qps << "\n";
  }
  std::ofstream summary(work / "ann-summary.csv");
  summary << "system,build_1_thread_s,build_2_threads_s,save_s,index_bytes,open_to_first_answer_s,added_peak_rss_mib";
  for (const double t : kTargets) summary << ",qps_at_" << t;
  summary << "\n";
  for (const Measured& m : all) {
    summary << system_name(m.system) << "," << m.build_one << "," << m.build_two << "," << m.save << "," << m.bytes
            << "," << m.first_answer << "," << m.peak_rss_mib;
    for (const double t : kTargets) summary << "," << cell(qps_at(m.curve, t), "%.0f");
    summary << "\n";
  }

  const std::filesystem::path plot = work / "ann-recall-qps.png";
  const std::filesystem::path script = work / "ann-recall-qps.gnuplot";
  {
    std::ofstream g(script);
    g << "set terminal pngcairo size 1100,750 noenhanced\n"
      << "set output '" << plot.string() << "'\n"
      << "set title 'Fashion-MNIST 60,000 x 784, M 16, ef_construction 200: recall@10 against queries per second "
         "on one thread (" << queries << " queries)'\n"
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

  std::printf("\nFashion-MNIST: %zu base vectors of %zu dimensions, %zu queries, recall@10, M %zu, ef_construction %zu\n",
              base_count, kFashionDim, queries, kM, kEfConstruction);
  if (one_thread_base != base_count) {
    std::printf("(1-thread builds over the first %zu base vectors only)\n", one_thread_base);
  }
  std::printf("\n%-15s %9s %9s %7s %9s %12s %9s | %9s %9s %9s\n", "", "build 1t", "build 2t", "save", "size", "open→answer",
              "peak RSS", "qps@0.90", "qps@0.95", "qps@0.99");
  std::printf("%-15s %9s %9s %7s %9s %12s %9s | %9s %9s %9s\n", "", "s", "s", "s", "MiB", "ms", "+MiB", "", "", "");
  for (const Measured& m : all) {
    std::printf("%-15s %9s %9s %7s %9s %12s %9s | %9s %9s %9s\n", system_name(m.system),
                cell(m.build_one, "%.1f").c_str(), cell(m.build_two, "%.1f").c_str(), cell(m.save, "%.2f").c_str(),
                cell(m.bytes / 1048576.0, "%.1f").c_str(), cell(m.first_answer * 1000, "%.2f").c_str(),
                cell(m.peak_rss_mib, "%.0f").c_str(), target_cell(m.curve, 0.90).c_str(),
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
  std::printf("\nVantrel / hnswlib: queries per second");
    for (const double t : kTargets) {
      const auto v = qps_at(vantrel->curve, t), h = qps_at(hnswlib->curve, t);
      std::printf("  @%.2f %s", t, v && h ? cell(*v / *h, "%.2fx").c_str() : "-");
    }
    std::printf("; build on 2 threads %.2fx the time; open to first answer %.4fx the time\n",
                vantrel->build_two / hnswlib->build_two, vantrel->first_answer / hnswlib->first_answer);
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
  std::printf("\nresults: %s, %s\n", (work / "ann-curve.csv").c_str(), (work / "ann-summary.csv").c_str());
  if (plotted) {
    std::printf("plot: %s\n", plot.c_str());
  } else {
    std::printf("plot: not drawn (gnuplot is missing or failed; apt-get install gnuplot-nox); script %s\n",
                script.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--first-answer") == 0) return first_answer_mode(std::atoi(argv[2]), argv[3]);
  std::filesystem::path work = std::filesystem::current_path() / "ann";
  std::size_t queries = 10000;
  std::size_t one_thread_base = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--work") {
      work = argv[i + 1];
    } else if (flag == "--queries") {
      queries = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--one-thread-base") {
      one_thread_base = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      die("usage: vantrel_ann [--work DIR] [--queries N] [--one-thread-base N]");
    }
  }
  std::filesystem::create_directories(work);

  Data data;
  data.base = bench::read_fashion_images("train-images-idx3-ubyte.gz", data.base_count);
  data.queries = bench::read_fashion_images("t10k-images-idx3-ubyte.gz", data.query_count);
  // Only the queries asked take part, exact neighbours included.
  queries = std::clamp<std::size_t>(queries, 1, data.query_count);
  data.query_count = queries;
  data.queries.resize(queries * kFashionDim);
  if (one_thread_base == 0 || one_thread_base > data.base_count) one_thread_base = data.base_count;
  const std::string truth_name = "fashion-mnist-" + std::to_string(queries);
  data.truth = bench::exact_neighbours(data.base, data.base_count, data.queries, data.query_count, kK,
                                       (work / (truth_name + ".truth")).string());
  data.cosine_truth = bench::exact_neighbours(unit_rows(data.base, data.base_count), data.base_count,
                                              unit_rows(data.queries, data.query_count), data.query_count, kK,
                                              (work / (truth_name + "-cosine.truth")).string());

  std::vector<System> systems = {System::Vantrel, System::Hnswlib};
  if (bench::make_faiss_baseline()) {
    systems.push_back(System::Faiss);
  } else {
    std::printf("FAISS was not found when this benchmark was built; it is left out\n");
  }
  systems.push_back(System::VantrelHalf);
  systems.push_back(System::VantrelCosine);

  std::vector<Measured> all;
  for (const System s : systems) {
    std::fprintf(stderr, "%s: building on 1 and 2 threads, then searching...\n", system_name(s));
    Measured m = run_child(s, data, work, queries, one_thread_base);
    m.first_answer = first_answer(s, work);
    all.push_back(std::move(m));
  }
  write_results(all, work, queries, one_thread_base, data.base_count);
  return 0;
}
