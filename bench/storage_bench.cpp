// Appends per second (768 dimensions, full and half precision) and the time
// of a commit with 0, 1,000 and 100,000 changed neighbour lists.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/storage.hpp"

namespace {

using vantrel::storage::Storage;

std::string fresh_path(const std::string& name) {
  const std::string path =
      (std::filesystem::current_path() / ("vantrel-bench-" + name + "-" + std::to_string(::getpid()) + ".vantrel"))
          .string();
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".undo");
  return path;
}

void remove_index(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".undo");
}

std::vector<float> random_vector(std::size_t dimensions, std::mt19937& random) {
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<float> v(dimensions);
  for (float& x : v) x = component(random);
  return v;
}

// Appends 768-dimension vectors to one growing index; the file grows in
// segments as it goes, as it does in use.
void BM_Append768(benchmark::State& state) {
  const auto precision = static_cast<std::uint8_t>(state.range(0));
  const std::string path = fresh_path("append");
  auto storage = Storage::open_with_precision(path, 768, 16, 32, 16, 0, precision);
  if (!storage) {
    state.SkipWithError(storage.error().text().c_str());
    return;
  }
  std::mt19937 random(7);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 64; ++i) vectors.push_back(random_vector(768, random));
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto slot = storage->append(id, vectors[id % vectors.size()]);
    if (!slot) {
      state.SkipWithError(slot.error().text().c_str());
      break;
    }
    ++id;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(id));
  state.SetBytesProcessed(static_cast<std::int64_t>(id * 768 * (precision == 1 ? 2 : 4)));
  state.SetLabel(precision == 1 ? "half" : "full");
  storage = Storage::open_with_precision(path, 768, 16, 32, 16, 0, precision);  // release before removing
  remove_index(path);
}
BENCHMARK(BM_Append768)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// Makes a committed index of `nodes` one-layer nodes (128 dimensions, random
// layer-0 lists of 32) at `path`; false (and the benchmark skipped) on failure.
bool committed_index(benchmark::State& state, const std::string& path, std::uint64_t nodes, unsigned seed) {
  auto storage = Storage::open_with_precision(path, 128, 16, 32, 16, 0, 0);
  if (!storage) {
    state.SkipWithError(storage.error().text().c_str());
    return false;
  }
  std::mt19937 random(seed);
  const auto v = random_vector(128, random);
  std::vector<std::uint32_t> list(32);
  for (std::uint64_t slot = 0; slot < nodes; ++slot) {
    (void)storage->append(slot, v);
    for (std::uint32_t& n : list) n = static_cast<std::uint32_t>(random() % nodes);
    const std::span<const std::uint32_t> lists[] = {list};
    (void)storage->write_record(slot, lists);
  }
  storage->working_header().slot_count = nodes;
  storage->working_header().entry_point = 0;
  if (auto committed = storage->commit_deleting({}); !committed) {
    state.SkipWithError(committed.error().text().c_str());
    return false;
  }
  return true;
}

// A committed index of 120,000 nodes (128 dimensions, layer-0 lists of 32);
// each iteration rewrites `changed` committed lists (into the copies kept
// until the commit, as the graph does) and times the commit alone, which
// saves them to the undo file and writes them into the file.
void BM_Commit(benchmark::State& state) {
  const auto changed = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kNodes = 120000;
  const std::string path = fresh_path("commit");
  if (!committed_index(state, path, kNodes, 11)) return;
  auto storage = Storage::open_with_precision(path, 128, 16, 32, 16, 0, 0);
  std::mt19937 random(13);
  std::vector<std::uint64_t> slots(changed);
  std::vector<std::uint32_t> list(32);
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint64_t i = 0; i < changed; ++i) slots[i] = (i * 7919 + round * 104729) % kNodes;
    for (std::uint64_t slot : slots) {
      for (std::uint32_t& n : list) n = static_cast<std::uint32_t>(random() % kNodes);
      auto target = storage->list_to_change(slot, 0, *storage->neighbors(slot, 0));
      vantrel::storage::store_list(*target, list);
    }
    ++round;
    state.ResumeTiming();
    if (auto committed = storage->commit_deleting({}); !committed) {
      state.SkipWithError(committed.error().text().c_str());
      break;
    }
  }
  state.SetLabel(std::to_string(changed) + " changed lists");
  storage = Storage::open_with_precision(path, 128, 16, 32, 16, 0, 0);
  remove_index(path);
}
BENCHMARK(BM_Commit)->Arg(0)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One insertion into a committed index of 20,000 nodes (128 dimensions,
// layer-0 lists of 32), as the graph makes it: append the vector, write its
// record, then rewrite the lists of the 32 committed neighbours it links
// (into the copies kept until the commit). Argument 0: every neighbour is
// copied for the first time (the worst case, one copy per neighbour);
// argument 1: random neighbours, so later insertions find many copied
// already. A commit (not timed) every 600 insertions writes the copies.
void BM_InsertIntoCommitted(benchmark::State& state) {
  const bool random_neighbors = state.range(0) == 1;
  constexpr std::uint64_t kNodes = 20000;
  constexpr std::uint64_t kBetweenCommits = 600;
  const std::string path = fresh_path("insert");
  if (!committed_index(state, path, kNodes, 17)) return;
  auto storage = Storage::open_with_precision(path, 128, 16, 32, 16, 0, 0);
  std::mt19937 random(19);
  const auto v = random_vector(128, random);
  std::vector<std::uint32_t> list(32);
  std::vector<std::uint64_t> neighbors(32);
  std::uint64_t inserted = 0;
  for (auto _ : state) {
    const std::uint64_t committed = storage->committed_header().slot_count;
    for (std::uint64_t i = 0; i < 32; ++i) {
      neighbors[i] = random_neighbors ? random() % committed : ((inserted % kBetweenCommits) * 32 + i) % committed;
    }
    auto slot = storage->append(kNodes + inserted, v);
    if (!slot) {
      state.SkipWithError(slot.error().text().c_str());
      break;
    }
    for (std::uint64_t i = 0; i < 32; ++i) list[i] = static_cast<std::uint32_t>(neighbors[i]);
    const std::span<const std::uint32_t> lists[] = {list};
    (void)storage->write_record(*slot, lists);
    if (auto saved = storage->save_lists(neighbors); !saved) {
      state.SkipWithError(saved.error().text().c_str());
      break;
    }
    for (std::uint64_t neighbor : neighbors) {
      auto old = storage->list_to_change(neighbor, 0, *storage->neighbors(neighbor, 0));
      for (std::size_t i = 0; i < 32; ++i) list[i] = (*old)[i];
      list[inserted % 32] = static_cast<std::uint32_t>(*slot);
      vantrel::storage::store_list(*old, list);
    }
    ++inserted;
    if (inserted % kBetweenCommits == 0) {
      state.PauseTiming();
      storage->working_header().slot_count = storage->slot_count();
      (void)storage->commit_deleting({});
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(inserted));
  state.SetLabel(random_neighbors ? "random neighbours" : "every neighbour saved for the first time");
  storage = Storage::open_with_precision(path, 128, 16, 32, 16, 0, 0);
  remove_index(path);
}
BENCHMARK(BM_InsertIntoCommitted)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A reader's refresh when nothing was committed since the last one: it reads
// the four fingerprint words and the published block and maps nothing.
void BM_IdleRefresh(benchmark::State& state) {
  const std::string path = fresh_path("refresh");
  {
    auto writer = Storage::open_with_precision(path, 128, 16, 32, 16, 0, 0);
    std::mt19937 random(3);
    const auto v = random_vector(128, random);
    const std::vector<std::uint32_t> list = {0};
    const std::span<const std::uint32_t> lists[] = {list};
    for (std::uint64_t slot = 0; slot < 5000; ++slot) {
      (void)writer->append(slot, v);
      (void)writer->write_record(slot, lists);
    }
    writer->working_header().slot_count = 5000;
    (void)writer->commit_deleting({});
  }
  auto reader = Storage::open_read_only(path, 128);
  if (!reader) {
    state.SkipWithError(reader.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto refreshed = reader->refresh();
    benchmark::DoNotOptimize(refreshed);
  }
  reader = Storage::open_read_only(path, 128);
  remove_index(path);
}
BENCHMARK(BM_IdleRefresh)->Unit(benchmark::kNanosecond);

// How long dropping a Storage takes while its warming thread runs over
// 512 MiB of vectors (argument 1), beside the same drop without warming
// (argument 0): the difference is the wait for the thread, which stops within
// one 8 MiB piece. Unmapping the touched pages dominates both.
void BM_DropWhileWarming(benchmark::State& state) {
  const std::string path = fresh_path("warm");
  {
    auto writer = Storage::open_with_precision(path, 1024, 16, 32, 16, 0, 0);
    std::mt19937 random(5);
    const auto v = random_vector(1024, random);
    for (std::uint64_t slot = 0; slot < 131072; ++slot) (void)writer->append(slot, v);
    writer->working_header().slot_count = 0;  // vectors only; nothing needs committing
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = Storage::open_with_precision(path, 1024, 16, 32, 16, 0, 0);
    // Make the appended vectors count as written again, then warm them.
    const std::vector<float> v(1024, 0.25f);
    for (std::uint64_t slot = 0; slot < 131072; ++slot) (void)writer->append(slot, v);
    const bool warming = state.range(0) == 1;
    if (warming) writer->warm();
    const bool running = !warming || writer->warming_running();
    state.ResumeTiming();
    { auto dropped = std::move(*writer); }
    state.PauseTiming();
    if (!running) state.SkipWithError("warming had finished before the drop");
    state.ResumeTiming();
  }
  remove_index(path);
}
BENCHMARK(BM_DropWhileWarming)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
