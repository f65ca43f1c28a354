// Upserts: half of the vectors of an index replaced, as a service that
// re-embeds its documents does, and what that does to its answers, its file
// and its search rate. Generated clustered vectors (bench/synthetic.hpp; 64
// dimensions, Euclidean), M 16 and ef_construction 200, in one run:
//   - Vantrel builds the base set twice, once with compact_above at its
//     default 0.5 and once at 1 (never compacts by itself), and hnswlib
//     builds it once; search rate and recall@10 before, side by side;
//   - a random half of the ids get new vectors in batches (Vantrel:
//     upsert_batch then flush after each batch; hnswlib: addPoint on the
//     labels it holds, which replaces each point in place, as its Python
//     add_items does): the time it takes, the files' sizes and deleted counts;
//   - Vantrel builds the final vectors afresh: recall@10 of each engine
//     against it at the same ef, and the search rates of all four side by
//     side (engines taking turns every 100 queries, best of the rounds).
// Results go to stdout and upsert-results.txt in the work directory.
//
//   - a steady stream: the same half replaced again for a few more passes,
//     the files' sizes and deleted counts after each, and both indexes'
//     search rates side by side after the last.
// Results go to stdout and upsert-results.txt in the work directory.
//
// Usage: vantrel_upsert [--work DIR] [--count N] [--dim D] [--batch B] [--threads T] [--rounds R] [--passes P]
//   --work     where the indexes, the exact neighbours and the results go (default ./upsert)
//   --count    base vectors (default 100,000); half of them are replaced
//   --dim      dimensions (default 64)
//   --batch    vectors per upsert and flush (default 1,000)
//   --threads  threads that build and upsert (default 8); searches run on one
//   --rounds   rounds of the side-by-side search (default 3)
//   --passes   passes of the steady stream after the first (default 3)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "../ann/baselines.hpp"
#include "index/vector_index.hpp"
#include "../side_by_side.hpp"
#include "../synthetic.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::bench;

constexpr std::size_t kK = 10;
constexpr std::size_t kQueries = 1000;
constexpr std::size_t kEfsHere[] = {16, 32, 64, 128};

std::FILE* results_file = nullptr;

void say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vector<char> text(1024);
  std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
  std::fputs(text.data(), stdout);
  std::fflush(stdout);
  if (results_file != nullptr) {
    std::fputs(text.data(), results_file);
    std::fflush(results_file);
  }
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vantrel_upsert: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T value_of(Result<T> result) {
  if (!result) die(result.error().text());
  return std::move(*result);
}

void check(const Status& status) {
  if (!status) die(status.error().text());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The file's length and the disk space it takes (its blocks).
std::pair<std::uint64_t, std::uint64_t> file_size(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) die("cannot stat " + path);
  return {static_cast<std::uint64_t>(status.st_size), static_cast<std::uint64_t>(status.st_blocks) * 512};
}

VectorIndex built(const std::string& path, std::span<const float> floats, std::size_t dim, double compact_above,
                  std::size_t threads) {
  std::filesystem::remove(path);
  IndexOptions options;
  options.compact_above = compact_above;
  VectorIndex index = value_of(VectorIndex::open(path, static_cast<std::uint32_t>(dim), options));
  value_of(index.add_batch(floats, threads));
  check(index.flush());
  return index;
}

struct Upserted {
  double seconds = 0;
  std::size_t compactions = 0;
};

// The replacements in batches, each upserted and flushed.
Upserted upsert_all(VectorIndex& index, std::span<const std::uint64_t> ids, std::span<const float> rows,
                    std::size_t dim, std::size_t batch, std::size_t threads) {
  Upserted done;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < ids.size(); first += batch) {
    const std::size_t count = std::min(batch, ids.size() - first);
    const std::uint64_t deleted_before = index.deleted_count();
    check(index.upsert_batch(ids.subspan(first, count), rows.subspan(first * dim, count * dim), threads));
    check(index.flush());
    if (index.deleted_count() < deleted_before + count) ++done.compactions;
  }
  done.seconds = seconds_since(start);
  return done;
}

Engine vantrel_engine(const std::string& name, const VectorIndex& index, const std::vector<float>& queries,
                      std::size_t dim, const std::vector<std::uint32_t>& truth) {
  return Engine{name, &truth,
                [&index, &queries, dim](std::size_t first, std::size_t last, std::size_t ef, std::size_t threads,
                                        std::uint64_t* out) {
                  search_rows(index, queries, dim, first, last, kK, ef, threads, out);
                }};
}

Engine peer_engine(const std::string& name, AnnBaseline& peer, const std::vector<float>& queries, std::size_t dim,
                   const std::vector<std::uint32_t>& truth) {
  return Engine{name, &truth,
                [&peer, &queries, dim](std::size_t first, std::size_t last, std::size_t ef, std::size_t threads,
                                       std::uint64_t* out) {
                  peer.search_into(queries.data() + first * dim, last - first, kK, ef, threads, out + first * kK);
                }};
}

void sweep(const char* title, const std::vector<Engine>& engines, int rounds) {
  say("\n%s (1 thread, %zu queries, best of %d rounds, engines taking turns)\n", title, kQueries, rounds);
  say("%-28s", "ef");
  for (const std::size_t ef : kEfsHere) say("  %16zu", ef);
  say("\n");
  const Interleaved measured = interleaved(engines, kQueries, kK, kEfsHere, 1, rounds, [](std::size_t, const std::vector<SweepPoint>&) {});
  for (std::size_t e = 0; e < engines.size(); ++e) {
    say("%-28s", (engines[e].name + " recall@10").c_str());
    for (const SweepPoint& point : measured.curves[e]) say("  %16.4f", point.recall);
    say("\n%-28s", (engines[e].name + " queries/s").c_str());
    for (const SweepPoint& point : measured.curves[e]) say("  %16.0f", point.qps);
    say("\n");
  }
  for (const std::string& note : measured.unsettled) say("unsettled: %s\n", note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string work = "upsert";
  std::size_t count = 100000, dim = 64, batch = 1000, threads = 8;
  int rounds = 3;
  int passes = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) die("usage: vantrel_upsert [--work DIR] [--count N] [--dim D] [--batch B] [--threads T] [--rounds R] [--passes P]");
    const std::string value = argv[++i];
    if (flag == "--work") {
      work = value;
    } else if (flag == "--count") {
      count = std::stoull(value);
    } else if (flag == "--dim") {
      dim = std::stoull(value);
    } else if (flag == "--batch") {
      batch = std::stoull(value);
    } else if (flag == "--threads") {
      threads = std::stoull(value);
    } else if (flag == "--passes") {
      passes = std::stoi(value);
    } else if (flag == "--rounds") {
      rounds = std::stoi(value);
    } else {
      die("unknown flag " + flag);
    }
  }
  std::filesystem::create_directories(work);
  results_file = std::fopen((work + "/upsert-results.txt").c_str(), "w");
  keep_processors(threads);

  ClusteredSpec spec;
  spec.dim = dim;
  const std::vector<float> base = clustered_rows(spec, 0, count);
  const std::size_t replaced = count / 2;
  const std::vector<float> fresh = clustered_rows(spec, 1, replaced);
  const std::vector<float> queries = clustered_rows(spec, 2, kQueries);
  // A random half of the ids, in a random order.
  std::vector<std::uint64_t> ids(count);
  std::iota(ids.begin(), ids.end(), std::uint64_t{0});
  std::mt19937_64 shuffler(7);
  std::shuffle(ids.begin(), ids.end(), shuffler);
  ids.resize(replaced);
  std::vector<float> final_rows = base;
  for (std::size_t j = 0; j < replaced; ++j) {
    std::copy_n(fresh.begin() + static_cast<std::ptrdiff_t>(j * dim), dim,
                final_rows.begin() + static_cast<std::ptrdiff_t>(ids[j] * dim));
  }
  const std::string tag = std::to_string(count) + "x" + std::to_string(dim);
  const auto truth_base =
      exact_neighbours_any(base, count, queries, kQueries, dim, kK, work + "/truth-base-" + tag + ".bin");
  const auto truth_final =
      exact_neighbours_any(final_rows, count, queries, kQueries, dim, kK, work + "/truth-final-" + tag + ".bin");

  say("Upserts: %zu base vectors of %zu dimensions (clustered, Euclidean), %zu replaced in batches of %zu "
      "(a flush after each), M 16, ef_construction 200, %zu threads to build and upsert; load %.1f\n",
      count, dim, replaced, batch, threads, load_average());

  auto start = std::chrono::steady_clock::now();
  VectorIndex half = built(work + "/half.vantrel", base, dim, 0.5, threads);
  const double vantrel_build = seconds_since(start);
  VectorIndex never = built(work + "/never.vantrel", base, dim, 1.0, threads);
  const auto hnswlib = make_hnswlib_baseline();
  start = std::chrono::steady_clock::now();
  hnswlib->build(base.data(), count, dim, 16, 200, threads);
  const double hnswlib_build = seconds_since(start);
  hnswlib->save(work + "/hnswlib-before.bin");
  const auto [before_length, before_disk] = file_size(half.path());
  say("builds: Vantrel %.1f s, hnswlib %.1f s\n", vantrel_build, hnswlib_build);
  say("before: Vantrel's file %.1f MiB (%.1f MiB of disk), hnswlib's saved index %.1f MiB\n", mib(before_length),
      mib(before_disk), mib(file_size(work + "/hnswlib-before.bin").first));
  sweep("Before the upserts", {vantrel_engine("Vantrel", half, queries, dim, truth_base),
                               peer_engine("hnswlib", *hnswlib, queries, dim, truth_base)},
        rounds);

  const std::span<const std::uint64_t> id_span(ids);
  const Upserted by_half = upsert_all(half, id_span, fresh, dim, batch, threads);
  const Upserted by_never = upsert_all(never, id_span, fresh, dim, batch, threads);
  start = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < replaced; first += batch) {
    const std::size_t n = std::min(batch, replaced - first);
    hnswlib->replace(fresh.data() + first * dim, ids.data() + first, n, threads);
  }
  const double hnswlib_replace = seconds_since(start);
  hnswlib->save(work + "/hnswlib-after.bin");

  start = std::chrono::steady_clock::now();
  VectorIndex rebuilt = built(work + "/fresh.vantrel", final_rows, dim, 0.5, threads);
  const double fresh_build = seconds_since(start);

  say("\nreplacing %zu vectors:\n", replaced);
  const auto report = [&](const char* name, const VectorIndex& index, const Upserted& done) {
    const auto [length, disk] = file_size(index.path());
    say("  %-28s %6.1f s, %zu compactions; file %.1f MiB (%.1f MiB of disk), %llu live, %llu deleted\n", name,
        done.seconds, done.compactions, mib(length), mib(disk), static_cast<unsigned long long>(index.len()),
        static_cast<unsigned long long>(index.deleted_count()));
  };
  report("Vantrel, compact_above 0.5", half, by_half);
  report("Vantrel, compact_above 1", never, by_never);
  say("  %-28s %6.1f s; saved index %.1f MiB\n", "hnswlib in place", hnswlib_replace,
      mib(file_size(work + "/hnswlib-after.bin").first));
  const auto [fresh_length, fresh_disk] = file_size(rebuilt.path());
  say("  %-28s %6.1f s to build; file %.1f MiB (%.1f MiB of disk)\n", "Vantrel, fresh build", fresh_build,
      mib(fresh_length), mib(fresh_disk));

  sweep("After the upserts", {vantrel_engine("Vantrel 0.5", half, queries, dim, truth_final),
                              vantrel_engine("Vantrel 1", never, queries, dim, truth_final),
                              vantrel_engine("Vantrel fresh", rebuilt, queries, dim, truth_final),
                              peer_engine("hnswlib", *hnswlib, queries, dim, truth_final)},
        rounds);
  // A steady stream: the same half replaced again, pass after pass. With
  // the default bound a flush compacts once more than half of the slots are
  // deleted; without, the file and the search cost keep growing.
  say("\na steady stream: the same %zu ids replaced again, %d more passes\n", replaced, passes);
  std::vector<float> stream_rows = final_rows;
  for (int pass = 1; pass <= passes; ++pass) {
    const std::vector<float> next = clustered_rows(spec, 2 + static_cast<std::uint64_t>(pass), replaced);
    for (std::size_t j = 0; j < replaced; ++j) {
      std::copy_n(next.begin() + static_cast<std::ptrdiff_t>(j * dim), dim,
                  stream_rows.begin() + static_cast<std::ptrdiff_t>(ids[j] * dim));
    }
    const Upserted again_half = upsert_all(half, id_span, next, dim, batch, threads);
    const Upserted again_never = upsert_all(never, id_span, next, dim, batch, threads);
    say("pass %d:\n", pass + 1);
    report("Vantrel, compact_above 0.5", half, again_half);
    report("Vantrel, compact_above 1", never, again_never);
  }
  if (passes > 0) {
    const auto truth_stream = exact_neighbours_any(stream_rows, count, queries, kQueries, dim, kK,
                                                   work + "/truth-stream-" + std::to_string(passes) + "-" + tag +
                                                       ".bin");
    sweep("After the stream", {vantrel_engine("Vantrel 0.5", half, queries, dim, truth_stream),
                               vantrel_engine("Vantrel 1", never, queries, dim, truth_stream)},
          rounds);
  }
  half.release();
  never.release();
  rebuilt.release();
  if (results_file != nullptr) std::fclose(results_file);
  return 0;
}
