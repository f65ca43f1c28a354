// Scale on one machine: Vantrel and hnswlib over a million generated vectors
// (128 dimensions, Euclidean; clustered, the variance of each dimension
// falling with its index, see bench/synthetic.hpp), M 16 and ef_construction
// 200, in the same run:
//   - each built on 2 threads in a child process of its own: build time, the
//     time to save, the file's size, the peak RSS the build added beyond the
//     data set the child started with;
//   - the time from opening the saved file in a fresh process to its first
//     answer (Vantrel: a reader opens the file and answers one query;
//     hnswlib: loadIndex and one query), median of 3, with the file's pages
//     in the page cache and dropped from it;
//   - the resident set of a fresh Vantrel reader after opening the file,
//     before any query, and after each 1,000 queries (at ef 50), cold;
//   - queries per second against recall@10 (exact neighbours by brute force
//     for 1,000 queries) over an ef sweep, both engines opened again in this
//     one process and taking turns every 100 queries (a batch of 200 on 2
//     threads), best of 3 rounds, on 1 thread and on 2;
//   - larger than memory: a fresh Vantrel reader in a memory cgroup (v1, the
//     memory controller; needs root) whose limit is a fifth of the file,
//     searching 1,000 queries at ef 50 from a cold page cache: queries per
//     second, recall@10, its resident set and major faults; then hnswlib's
//     loadIndex and one query under the same limit, and how that ends.
// Results go to stdout and scale-results.txt in the work directory.
//
// Usage: vantrel_scale [--work DIR] [--count N] [--ef-construction N] [--rounds N]
//                      [--reuse] [--memory-limit-mib N] [--precision full|half|quantized]
//   --work             where the caches, indexes and results go (default ./scale)
//   --count            base vectors (default 1,000,000)
//   --ef-construction  (default 200)
//   --rounds           rounds of the side-by-side search (default 3)
//   --reuse            keep the indexes an earlier run with the same count built
//   --memory-limit-mib the cgroup's limit (default a fifth of Vantrel's file)
//   --precision        Vantrel's precision (default full); each has its own
//                      file, and the runs name it ("Vantrel quantized")
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../ann/baselines.hpp"
#include "../fashion_mnist.hpp"
#include "../side_by_side.hpp"
#include "../synthetic.hpp"
#include "index/index_reader.hpp"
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

constexpr std::size_t kDim = 128;
constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kQueries = 1000;
constexpr std::size_t kLimitedEf = 50;
constexpr std::uint64_t kBaseStream = 1, kQueryStream = 2;

bench::ClusteredSpec spec() {
  return bench::ClusteredSpec{.dim = kDim, .clusters = 1000, .noise = 0.6f, .unit_length = false, .seed = 128};
}

FILE* results_file = nullptr;

// Prints to stdout and to the results file.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
  if (results_file != nullptr) {
    va_start(args, format);
    std::vfprintf(results_file, format, args);
    va_end(args);
    std::fflush(results_file);
  }
}

// A field of /proc/self/status in KiB (VmRSS, RssAnon, RssFile, VmHWM).
double status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr);
  }
  return NAN;
}

// Bytes this process has had read from the disk for it (/proc/self/io).
double read_bytes() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("read_bytes:", 0) == 0) return std::stod(line.substr(11));
  }
  return 0;
}

long major_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_majflt;
}

// Vantrel's precision in this run (--precision), and its name in the output.
std::uint8_t precision = kPrecisionFull;
std::string vantrel_name() { return precision == kPrecisionFull ? "Vantrel" : "Vantrel " + precision_name(precision); }

IndexOptions vantrel_options(std::size_t ef_construction) {
  IndexOptions options;
  options.max_connections = kM;
  options.ef_construction = ef_construction;
  options.precision = precision;
  return options;
}

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// --- Fresh processes (this program in one of its modes) ---

// Set when run_fresh's watchdog ended its last process.
bool timed_out = false;

// Runs `args` as a fresh process, optionally inside the cgroup directory
// `cgroup`; collects its standard output. `status` gets wait's status.
std::string run_fresh(const std::vector<std::string>& args, const std::string& cgroup, int& status,
                      double timeout_seconds = 600) {
  int channel[2];
  if (::pipe(channel) != 0) die("pipe failed");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::dup2(channel[1], 1);
    ::close(channel[0]);
    ::close(channel[1]);
    if (!cgroup.empty()) {
      std::ofstream procs(cgroup + "/cgroup.procs");
      procs << ::getpid() << std::flush;
      if (!procs) ::_exit(120);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  ::close(channel[1]);
  timed_out = false;
  // Reads until the child closes its end; a watchdog kills it after the timeout.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto start = Clock::now();
    while (!done.load() && seconds_since(start) < timeout_seconds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done.load()) {
      timed_out = true;
      ::kill(child, SIGKILL);
    }
  });
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  ::waitpid(child, &status, 0);
  done = true;
  watchdog.join();
  return out;
}

std::string describe_status(int status) {
  if (timed_out) return "was stopped by this benchmark after its time limit";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "killed by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
  }
  return "ended with wait status " + std::to_string(status);
}

// --first-answer vantrel|hnswlib PATH: open, one query, the seconds taken.
int first_answer_mode(const std::string& engine, const std::string& path) {
  const std::vector<float> query = bench::clustered_rows(spec(), kQueryStream, 1);
  const auto start = Clock::now();
  std::size_t answered = 0;
  if (engine == "hnswlib") {
    answered = bench::hnswlib_load_and_answer(path, kDim, query.data(), kK).size();
  } else {
    auto reader = IndexReader::open(path, kDim, vantrel_options(200));
    if (!reader) die(reader.error().text());
    auto results = reader->search(query, kK);
    if (!results) die(results.error().text());
    answered = results->size();
  }
  const double seconds = seconds_since(start);
  if (answered != kK) die("the first answer has " + std::to_string(answered) + " results");
  std::printf("%.9f\n", seconds);
  return 0;
}

// --resident PATH: a reader's resident set after opening and after each
// 1,000 queries at ef 50, as lines "after N: rss_kib anon_kib file_kib majflt".
int resident_mode(const std::string& path) {
  const std::vector<float> queries = bench::clustered_rows(spec(), kQueryStream + 10, 10000);
  auto line = [](const char* what, std::size_t n) {
    std::printf("%s %zu %.0f %.0f %.0f %ld\n", what, n, status_kib("VmRSS"), status_kib("RssAnon"),
                status_kib("RssFile"), major_faults());
    std::fflush(stdout);
  };
  line("before", 0);
  auto reader = IndexReader::open(path, kDim, vantrel_options(200));
  if (!reader) die(reader.error().text());
  line("open", 0);
  for (std::size_t q = 0; q < 10000; ++q) {
    auto results = reader->search(std::span(queries.data() + q * kDim, kDim), kK, std::nullopt, kLimitedEf);
    if (!results) die(results.error().text());
    if ((q + 1) % 1000 == 0) line("after", q + 1);
  }
  return 0;
}

// --limited vantrel|hnswlib PATH TRUTH: run inside a memory cgroup. Vantrel:
// open, 1,000 queries at ef 50 (twice); hnswlib: loadIndex and one query.
int limited_mode(const std::string& engine, const std::string& path, const std::string& truth_path) {
  const std::vector<float> queries = bench::clustered_rows(spec(), kQueryStream, kQueries);
  std::printf("start %.0f %.0f\n", status_kib("VmRSS"), status_kib("RssFile"));
  std::fflush(stdout);
  if (engine == "hnswlib") {
    const auto start = Clock::now();
    const auto labels = bench::hnswlib_load_and_answer(path, kDim, queries.data(), kK);
    std::printf("hnswlib_answered %zu %.3f %.0f\n", labels.size(), seconds_since(start), status_kib("VmHWM"));
    return 0;
  }
  std::vector<std::uint32_t> truth(kQueries * kK);
  if (FILE* f = std::fopen(truth_path.c_str(), "rb")) {
    if (std::fread(truth.data(), 4, truth.size(), f) != truth.size()) die("short truth file " + truth_path);
    std::fclose(f);
  } else {
    die("cannot read " + truth_path);
  }
  auto start = Clock::now();
  auto reader = IndexReader::open(path, kDim, vantrel_options(200));
  if (!reader) die(reader.error().text());
  const double open_seconds = seconds_since(start);
  std::printf("open %.6f %.0f %.0f %ld\n", open_seconds, status_kib("VmRSS"), status_kib("RssFile"), major_faults());
  std::fflush(stdout);
  for (int pass = 1; pass <= 2; ++pass) {
    std::vector<std::uint64_t> found(kQueries * kK, ~std::uint64_t{0});
    const long faults_before = major_faults();
    const double read_before = read_bytes();
    start = Clock::now();
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto results = reader->search(std::span(queries.data() + q * kDim, kDim), kK, std::nullopt, kLimitedEf);
      if (!results) die(results.error().text());
      for (std::size_t i = 0; i < results->size(); ++i) found[q * kK + i] = (*results)[i].id;
      if ((q + 1) % 50 == 0) {
        std::printf("progress %d %zu %.6f %ld\n", pass, q + 1, seconds_since(start), major_faults() - faults_before);
        std::fflush(stdout);
      }
    }
    const double seconds = seconds_since(start);
    std::printf("pass %d %.6f %.6f %.0f %.0f %ld %.0f\n", pass, seconds, bench::recall_at(found, truth, kQueries, kK),
                status_kib("VmRSS"), status_kib("RssFile"), major_faults() - faults_before, read_bytes() - read_before);
    std::fflush(stdout);
  }
  return 0;
}

// --- The memory cgroup ---

// This process's memory cgroup directory (v1), or an empty string with the
// reason in `why`.
std::string own_memory_cgroup(std::string& why) {
  const std::string mount = "/sys/fs/cgroup/memory";
  if (!std::filesystem::exists(mount + "/memory.limit_in_bytes")) {
    why = "no cgroup v1 memory controller is mounted at " + mount;
    return {};
  }
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::stringstream controllers(line.substr(first + 1, second - first - 1));
    for (std::string c; std::getline(controllers, c, ',');) {
      if (c == "memory") return mount + line.substr(second + 1);
    }
  }
  why = "this process is in no memory cgroup";
  return {};
}

// A new cgroup below this process's own, limited to `bytes`; removed by the
// destructor. Empty `dir` (with `why`) when it cannot be made.
struct LimitedCgroup {
  std::string dir, why;
  LimitedCgroup(std::uint64_t bytes, const std::string& name) {
    const std::string parent = own_memory_cgroup(why);
    if (parent.empty()) return;
    const std::string path = parent + "/" + name;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      why = "cannot make " + path + ": " + std::strerror(errno) + " (run as root)";
      return;
    }
    std::ofstream limit(path + "/memory.limit_in_bytes");
    limit << bytes << std::flush;
    if (!limit) {
      why = "cannot set " + path + "/memory.limit_in_bytes";
      ::rmdir(path.c_str());
      return;
    }
    // Where swap is accounted, keep the process from swapping past the limit.
    std::ofstream swap_limit(path + "/memory.memsw.limit_in_bytes");
    swap_limit << bytes << std::flush;
    dir = path;
  }
  LimitedCgroup(const LimitedCgroup&) = delete;
  LimitedCgroup& operator=(const LimitedCgroup&) = delete;
  ~LimitedCgroup() {
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  std::string read(const char* file) const {
    std::ifstream in(dir + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    for (char& c : s) c = c == '\n' ? ' ' : c;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

// --- Building (each engine in a child process) ---

struct Built {
  double build = NAN, save = NAN, added_peak_mib = NAN, load_before = NAN, load_after = NAN;
  std::uint64_t bytes = 0;
};

template <class Body>
Built in_child(Body body, const std::string& path) {
  int channel[2];
  if (::pipe(channel) != 0) die("pipe failed");
  std::fflush(nullptr);
  Built b;
  b.load_before = load_average();
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::close(channel[0]);
    FILE* out = ::fdopen(channel[1], "w");
    std::fprintf(out, "start_rss %.0f\n", status_kib("VmRSS"));
    std::fflush(out);
    double build = 0, save = 0;
    body(build, save);
    std::fprintf(out, "build %.6f\nsave %.6f\n", build, save);
    std::fclose(out);
    ::_exit(0);
  }
  ::close(channel[1]);
  FILE* in = ::fdopen(channel[0], "r");
  char line[256];
  double start_rss = NAN;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "start_rss") words >> start_rss;
    if (key == "build") words >> b.build;
    if (key == "save") words >> b.save;
  }
  std::fclose(in);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the build of " + path + " failed: " + describe_status(status));
  }
  b.added_peak_mib = (static_cast<double>(usage.ru_maxrss) - start_rss) / 1024.0;
  b.load_after = load_average();
  b.bytes = std::filesystem::file_size(path);
  return b;
}

double median_first_answer(const std::string& engine, const std::string& path, bool cold) {
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    if (cold) drop_cached_pages(path);
    int status = 0;
    const std::string out = run_fresh({self_exe(), "--first-answer", engine, path}, "", status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the first answer of " + engine + " failed");
    runs.push_back(std::strtod(out.c_str(), nullptr));
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

// --- Side by side ---

using Point = bench::SweepPoint;

void side_by_side(const VectorIndex& index, bench::AnnBaseline& peer, const std::vector<float>& queries,
                  const std::vector<std::uint32_t>& truth, std::size_t threads, int rounds) {
  std::vector<Point> h, v;
  bench::side_by_side(index, peer, queries, kDim, kK, truth, kEfs, threads, rounds, [&](const SidePoint& p) {
    h.push_back({p.ef, p.h_recall, p.h_qps});
    v.push_back({p.ef, p.v_recall, p.v_qps});
    say("  %zu thread%s ef %3zu: hnswlib recall %.4f %8.0f q/s | %s recall %.4f %8.0f q/s | %.2fx\n", threads,
        threads == 1 ? " " : "s", p.ef, p.h_recall, p.h_qps, vantrel_name().c_str(), p.v_recall, p.v_qps,
        p.v_qps / p.h_qps);
  });
  say("%zu thread%s:", threads, threads == 1 ? "" : "s");
  for (const double t : {0.95, 0.99}) {
    const auto hq = qps_at(h, t), vq = qps_at(v, t);
    if (hq && vq) {
      say("  @%.2f hnswlib %.0f, %s %.0f q/s: %.2fx", t, *hq, vantrel_name().c_str(), *vq, *vq / *hq);
    } else {
      say("  @%.2f not reached by the sweep", t);
    }
  }
  say("; load average %.2f\n", load_average());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--first-answer") == 0) return first_answer_mode(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--resident") == 0) return resident_mode(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--limited") == 0) return limited_mode(argv[2], argv[3], argv[4]);

  std::filesystem::path work = std::filesystem::current_path() / "scale";
  std::size_t count = 1000000;
  std::size_t ef_construction = 200;
  int rounds = 3;
  bool reuse = false;
  std::uint64_t limit_mib = 0;
  const char* usage =
      "usage: vantrel_scale [--work DIR] [--count N] [--ef-construction N] [--rounds N] [--reuse] "
      "[--memory-limit-mib N] [--precision full|half|quantized]";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--reuse") {
      reuse = true;
      continue;
    }
    if (i + 1 >= argc) die(usage);
    const char* value = argv[++i];
    if (flag == "--work") {
      work = value;
    } else if (flag == "--count") {
      count = std::max<std::size_t>(std::strtoul(value, nullptr, 10), 1000);
    } else if (flag == "--ef-construction") {
      ef_construction = std::strtoul(value, nullptr, 10);
    } else if (flag == "--rounds") {
      rounds = std::max(std::atoi(value), 1);
    } else if (flag == "--memory-limit-mib") {
      limit_mib = std::strtoull(value, nullptr, 10);
    } else if (flag == "--precision") {
      bool known = false;
      for (const std::uint8_t p : {kPrecisionFull, kPrecisionHalf, kPrecisionQuantized}) {
        if (value != precision_name(p)) continue;
        precision = p;
        known = true;
      }
      if (!known) die(std::string("--precision is full, half or quantized, not ") + value);
    } else {
      die(usage);
    }
  }
  std::filesystem::create_directories(work);
  results_file = std::fopen((work / "scale-results.txt").c_str(), "a");
  const std::string tag = std::to_string(count) + "x" + std::to_string(kDim);
  // A full-precision file keeps the name it had before there was a choice.
  const std::string precision_part = precision == kPrecisionFull ? "" : "-" + precision_name(precision);
  const std::string vantrel_path =
      (work / ("scale-" + tag + "-efc" + std::to_string(ef_construction) + precision_part + ".vantrel")).string();
  const std::string hnswlib_path = (work / ("scale-" + tag + "-efc" + std::to_string(ef_construction) + ".hnswlib")).string();
  const std::string truth_path = (work / ("scale-" + tag + "-seed128-1000.truth")).string();

  say("\n=== vantrel_scale: %zu generated vectors of %zu dimensions (Euclidean), M %zu, ef_construction %zu, %zu "
      "queries, Vantrel in %s precision; load average %.2f\n",
      count, kDim, kM, ef_construction, kQueries, precision_name(precision).c_str(), load_average());
  const auto started = Clock::now();
  std::vector<float> base = bench::clustered_rows(spec(), kBaseStream, count);
  const std::vector<float> queries = bench::clustered_rows(spec(), kQueryStream, kQueries);
  const std::vector<std::uint32_t> truth =
      bench::exact_neighbours_any(base, count, queries, kQueries, kDim, kK, truth_path);
  say("data and exact neighbours: %.1f s\n", seconds_since(started));

  // Building, each engine in a child process on 2 threads.
  keep_processors(2);
  const bool built_before = reuse && std::filesystem::exists(vantrel_path) && std::filesystem::exists(hnswlib_path);
  if (!built_before) {
    std::filesystem::remove(vantrel_path);
    std::filesystem::remove(vantrel_path + ".undo");
    std::filesystem::remove(hnswlib_path);
    std::fprintf(stderr, "building %s on 2 threads...\n", vantrel_name().c_str());
    const Built v = in_child(
        [&](double& build, double& save) {
          auto opened = VectorIndex::open(vantrel_path, kDim, vantrel_options(ef_construction));
          if (!opened) die(opened.error().text());
          auto start = Clock::now();
          auto added = opened->add_batch(std::span(base.data(), base.size()), 2);
          if (!added) die(added.error().text());
          build = seconds_since(start);
          start = Clock::now();
          if (auto flushed = opened->flush(); !flushed) die(flushed.error().text());
          save = seconds_since(start);
          opened->release();
        },
        vantrel_path);
    std::fprintf(stderr, "building hnswlib on 2 threads...\n");
    const Built h = in_child(
        [&](double& build, double& save) {
          auto peer = bench::make_hnswlib_baseline();
          auto start = Clock::now();
          peer->build(base.data(), count, kDim, kM, ef_construction, 2);
          build = seconds_since(start);
          start = Clock::now();
          peer->save(hnswlib_path);
          save = seconds_since(start);
        },
        hnswlib_path);
    say("\nbuild on 2 threads  %10s %10s %10s %16s %14s\n", "build s", "save s", "file MiB", "peak RSS +MiB",
        "load avg");
    say("%-19s %10.1f %10.2f %10.1f %16.0f %6.2f-%.2f\n", vantrel_name().c_str(), v.build, v.save,
        v.bytes / 1048576.0, v.added_peak_mib, v.load_before, v.load_after);
    say("hnswlib             %10.1f %10.2f %10.1f %16.0f %6.2f-%.2f\n", h.build, h.save, h.bytes / 1048576.0,
        h.added_peak_mib, h.load_before, h.load_after);
    say("%s / hnswlib: build time %.2fx, file %.2fx, added peak RSS %.2fx\n", vantrel_name().c_str(),
        v.build / h.build, double(v.bytes) / double(h.bytes), v.added_peak_mib / h.added_peak_mib);
  } else {
    say("(the indexes of an earlier run are reused: %s, %s)\n", vantrel_path.c_str(), hnswlib_path.c_str());
  }
  std::vector<float>().swap(base);
  const std::uint64_t vantrel_bytes = std::filesystem::file_size(vantrel_path);

  // Open to first answer, in fresh processes.
  say("\nopen to first answer (fresh process, median of 3):\n");
  for (const bool cold : {false, true}) {
    const double v = median_first_answer("vantrel", vantrel_path, cold);
    const double h = median_first_answer("hnswlib", hnswlib_path, cold);
    say("  pages %-8s %s %9.3f ms, hnswlib %9.1f ms: %.4fx\n", cold ? "dropped" : "cached", vantrel_name().c_str(),
        v * 1000, h * 1000, v / h);
  }

  // The resident set of a fresh reader, cold.
  {
    drop_cached_pages(vantrel_path);
    int status = 0;
    const std::string out = run_fresh({self_exe(), "--resident", vantrel_path}, "", status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the resident-set run failed: " + describe_status(status));
    say("\nresident set of a fresh %s reader, pages dropped first (file %.1f MiB), queries at ef %zu:\n",
        vantrel_name().c_str(), vantrel_bytes / 1048576.0, kLimitedEf);
    std::istringstream lines(out);
    double before = 0, previous = 0, file_before = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string what;
      std::size_t n = 0;
      double rss = 0, anon = 0, file = 0;
      long faults = 0;
      words >> what >> n >> rss >> anon >> file >> faults;
      if (what == "before") {
        before = previous = rss;
        file_before = file;
        say("  before opening: VmRSS %.1f MiB\n", rss / 1024);
        continue;
      }
      say("  %-6s %5zu queries: VmRSS %7.1f MiB (+%6.1f MiB since the open began; +%5.1f MiB since the line above), "
          "anonymous %.1f MiB, pages of the index file %.1f MiB (%.2f%% of it), %ld major faults\n",
          what == "open" ? "open," : "after", n, rss / 1024, (rss - before) / 1024, (rss - previous) / 1024,
          anon / 1024, (file - file_before) / 1024, 100.0 * (file - file_before) * 1024 / double(vantrel_bytes),
          faults);
      previous = rss;
    }
  }

  // Side by side in this process.
  {
    drop_cached_pages(vantrel_path);
    drop_cached_pages(hnswlib_path);
    auto index = VectorIndex::open(vantrel_path, kDim, vantrel_options(ef_construction));
    if (!index) die(index.error().text());
    auto peer = bench::make_hnswlib_baseline();
    if (!peer->load(hnswlib_path, kDim)) die("cannot load " + hnswlib_path);
    say("\nsearch side by side in one process (both files opened again, pages dropped first; engines taking turns "
        "every 100 queries per thread; best of %d rounds; load average %.2f):\n",
        rounds, load_average());
    keep_processors(1);
    side_by_side(*index, *peer, queries, truth, 1, rounds);
    keep_processors(2);
    side_by_side(*index, *peer, queries, truth, 2, rounds);
    index->release();
  }

  // Larger than memory.
  {
    const std::uint64_t limit = limit_mib != 0 ? limit_mib << 20 : vantrel_bytes / 5;
    say("\nlarger than memory: a memory cgroup limited to %.1f MiB, the %s file %.1f MiB (%.1fx the limit)\n",
        limit / 1048576.0, vantrel_name().c_str(), vantrel_bytes / 1048576.0, double(vantrel_bytes) / double(limit));
    for (const std::string mode : {"vantrel"}) {
      LimitedCgroup group(limit, "vantrel-scale-" + std::to_string(::getpid()) + "-" + mode);
      if (group.dir.empty()) {
        say("  skipped: %s\n", group.why.c_str());
        break;
      }
      say("  %s reader:\n", vantrel_name().c_str());
      drop_cached_pages(vantrel_path);
      int status = 0;
      const std::string out = run_fresh({self_exe(), "--limited", mode, vantrel_path, truth_path}, group.dir, status,
                                        240);
      std::istringstream lines(out);
      double file_before = 0;
      std::string last_progress;
      int passes_done = 0;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "start") {
          double rss = 0;
          words >> rss >> file_before;
        } else if (what == "progress") {
          last_progress = line;
        } else if (what == "open") {
          double seconds = 0, rss = 0, file = 0;
          long faults = 0;
          words >> seconds >> rss >> file >> faults;
          say("    opened in %.2f ms; VmRSS %.1f MiB (pages of the index file %.1f MiB), %ld major faults\n",
              seconds * 1000, rss / 1024, (file - file_before) / 1024, faults);
        } else if (what == "pass") {
          int pass = 0;
          double seconds = 0, recall = 0, rss = 0, file = 0;
          long faults = 0;
          double read = 0;
          words >> pass >> seconds >> recall >> rss >> file >> faults >> read;
          passes_done = pass;
          say("    pass %d (%s): %zu queries at ef %zu: %.1f q/s, recall@10 %.4f; VmRSS %.1f MiB (pages of the index "
              "file %.1f MiB, %.1f%% of it), %ld major faults (%.0f a query), %.1f MiB read from the disk (%.0f KiB "
              "a query)\n",
              pass, pass == 1 ? "cold" : "again, under the same limit", kQueries, kLimitedEf, kQueries / seconds,
              recall, rss / 1024, (file - file_before) / 1024, 100.0 * (file - file_before) * 1024 / double(vantrel_bytes),
              faults, double(faults) / kQueries, read / 1048576.0, read / 1024.0 / kQueries);
        }
      }
      if (passes_done < 2 && !last_progress.empty()) {
        std::istringstream words(last_progress);
        std::string what;
        int pass = 0;
        std::size_t answered = 0;
        double seconds = 0;
        long faults = 0;
        words >> what >> pass >> answered >> seconds >> faults;
        if (pass == passes_done + 1) {
          say("    pass %d unfinished: %zu queries answered in %.1f s (%.1f q/s), %ld major faults (%.0f a query)\n",
              pass, answered, seconds, double(answered) / seconds, faults, double(faults) / double(answered));
        }
      }
      say("    the process %s; cgroup peak usage %s bytes, limit hit %s times\n", describe_status(status).c_str(),
          group.read("memory.max_usage_in_bytes").c_str(), group.read("memory.failcnt").c_str());
    }
    LimitedCgroup hnswlib_group(limit, "vantrel-scale-" + std::to_string(::getpid()) + "-hnswlib");
    if (!hnswlib_group.dir.empty()) {
      drop_cached_pages(hnswlib_path);
      int status = 0;
      const auto start = Clock::now();
      const std::string out = run_fresh({self_exe(), "--limited", "hnswlib", hnswlib_path, truth_path},
                                        hnswlib_group.dir, status, 300);
      const double seconds = seconds_since(start);
      std::size_t answered = 0;
      double load_seconds = 0, peak = 0;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "hnswlib_answered") words >> answered >> load_seconds >> peak;
      }
      if (answered > 0) {
        say("  hnswlib under the same limit: loaded and answered in %.2f s, peak RSS %.1f MiB\n", load_seconds,
            peak / 1024);
      } else {
        say("  hnswlib under the same limit: loadIndex of the %.1f MiB file %s after %.2f s, before answering; "
            "cgroup oom_control: %s; limit hit %s times\n",
            std::filesystem::file_size(hnswlib_path) / 1048576.0, describe_status(status).c_str(), seconds,
            hnswlib_group.read("memory.oom_control").c_str(), hnswlib_group.read("memory.failcnt").c_str());
      }
    }
  }
  say("total %.1f s; load average %.2f\n", seconds_since(started), load_average());
  return 0;
}
