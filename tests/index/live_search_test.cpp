// Searches on a writer while it adds a batch: the batch opens its owner's
// gate while it links, so searches under the shared lock run meanwhile; they
// see the graph as it stands (no node before its lists are stored, every node
// once it is linked, under the id it was given), while the other reading
// calls count the batch only once it has returned. The stress case runs under
// ThreadSanitizer with adds, deletions, flushes and segment growth beside
// searching threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "hnsw/search_gate.hpp"
#include "os/fault_seam.hpp"
#include "os/thread.hpp"
#include "index_fixture.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDim = 8;
using Ids = std::vector<std::uint64_t>;

float exact_distance(std::span<const float> a, std::span<const float> b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return static_cast<float>(std::sqrt(sum));
}

// Adds `vectors` (under `ids` when given) and flushes.
void commit_vectors(VectorIndex& index, const std::vector<float>& vectors, const Ids& ids = {}) {
  if (ids.empty()) {
    ASSERT_TRUE(index.add_batch(vectors).has_value());
  } else {
    ASSERT_TRUE(index.add_batch_with_ids(ids, vectors).has_value());
  }
  ASSERT_TRUE(index.flush().has_value());
}

// The owner's locks as the C handle and the Python module hold them. Each
// time the batch opens or closes the gate, a probe runs on another thread
// with the shared lock, which it must get at once.
class ProbedGate final : public hnsw::SearchGate {
 public:
  explicit ProbedGate(os::WriterFirstLock& lock) : lock_(lock), inner_(lock) {}
  std::function<void(bool all_linked)> probe;
  int opened = 0;
  int probes_run = 0;

  void open() noexcept override {
    inner_.open();
    ++opened;
    run_probe(false);
  }
  void close() noexcept override {
    run_probe(true);
    inner_.close();
  }

 private:
  void run_probe(bool all_linked) {
    std::async(std::launch::async, [&] {
      const std::shared_lock guard(lock_, std::try_to_lock);
      if (!guard.owns_lock()) {
        ADD_FAILURE() << "a search could not take the shared lock while the batch linked";
        return;
      }
      if (probe) probe(all_linked);
      ++probes_run;
    }).get();
  }

  os::WriterFirstLock& lock_;
  hnsw::ExclusiveLockGate inner_;
};

struct BatchCase {
  const char* name;
  bool custom_before;  // the index's ids stopped being slots before the batch
  bool chosen_ids;     // the batch gives its own ids
};

class LiveSearch : public IndexTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(LiveSearch, SearchesBesideABatchSeeWhatIsLinkedUnderItsIds) {
  const BatchCase c = GetParam();
  constexpr std::size_t kOld = 300;
  constexpr std::size_t kNew = 600;
  std::mutex writing;
  os::WriterFirstLock lock;
  ProbedGate gate(lock);
  VectorIndex index = open_index(small_options(), kDim);

  const std::vector<float> old_vectors = random_vectors(kOld, kDim, 1);
  Ids old_ids(kOld);
  for (std::size_t i = 0; i < kOld; ++i) old_ids[i] = c.custom_before ? 5000 + 3 * i : i;
  ASSERT_TRUE(index.add_batch_with_ids(old_ids, old_vectors).has_value());
  ASSERT_TRUE(index.flush().has_value());
  index.set_search_gate(&gate);

  const std::vector<float> new_vectors = random_vectors(kNew, kDim, 2);
  Ids new_ids(kNew);
  for (std::size_t j = 0; j < kNew; ++j) new_ids[j] = c.chosen_ids ? 90000 + 7 * j : kOld + j;
  const std::uint64_t first_new = new_ids.front();

  // Openings once every node is linked: the id table growing for the
  // batch's ids (300 entries growing to 900) beside the searches.
  int growing_table = 0;
  gate.probe = [&](bool closing) {
    // The gate opens for the appends (no node of the batch counted yet), for
    // the linking (the batch's flags hiding its nodes until each is linked)
    // and, once they are all linked, for growing the id table; it closes
    // after the linking with every node linked.
    const bool all_linked =
        index.graph().node_count() == kOld + kNew && (closing || index.graph().batch_flags().count == 0);
    if (all_linked && !closing) ++growing_table;
    // The batch does not count for the other reading calls yet.
    EXPECT_EQ(index.len(), kOld);
    EXPECT_EQ(index.ids()->size(), kOld);
    EXPECT_FALSE(*index.contains(first_new));
    EXPECT_FALSE(index.get(first_new)->has_value());
    for (std::size_t j = 0; j < kNew; j += 97) {
      auto found = index.search(row(new_vectors, j, kDim), 5, std::nullopt, 64);
      ASSERT_TRUE(found.has_value()) << found.error().text();
      if (all_linked) {
        // Every node is linked: the exact query finds its vector, under its id.
        ASSERT_FALSE(found->empty());
        EXPECT_EQ(found->front().id, new_ids[j]);
        EXPECT_EQ(found->front().distance, 0.0f);
      } else {
        // Nothing is linked yet: only the old vectors answer, at their
        // exact distances.
        for (const SearchResult& r : *found) {
          auto at = std::find(old_ids.begin(), old_ids.end(), r.id);
          ASSERT_NE(at, old_ids.end()) << "id " << r.id << " answered before it was linked";
          EXPECT_NEAR(r.distance, exact_distance(row(new_vectors, j, kDim), row(old_vectors, at - old_ids.begin(), kDim)),
                      1e-4f);
        }
      }
    }
    // A filter that only the batch passes: the filtered walk and its exact
    // scan see the batch's nodes only once they are linked.
    const auto only_new = [&](std::uint64_t id) { return std::find(new_ids.begin(), new_ids.end(), id) != new_ids.end(); };
    auto filtered = index.search(row(new_vectors, 0, kDim), 3, IdFilter(only_new), 64);
    ASSERT_TRUE(filtered.has_value()) << filtered.error().text();
    if (all_linked) {
      ASSERT_FALSE(filtered->empty());
      EXPECT_EQ(filtered->front().id, new_ids[0]);
    } else {
      EXPECT_TRUE(filtered->empty()) << "a node not yet linked passed the filter";
    }
  };

  {
    const std::lock_guard w(writing);
    std::unique_lock exclusive(lock);
    if (c.chosen_ids) {
      const auto added = index.add_batch_with_ids(new_ids, new_vectors, 4);
      ASSERT_TRUE(added.has_value()) << added.error().text();
    } else {
      const auto added = index.add_batch(new_vectors, 4);
      ASSERT_TRUE(added.has_value()) << added.error().text();
      EXPECT_EQ(*added, new_ids);
    }
  }
  EXPECT_GE(gate.opened, 2);
  EXPECT_EQ(gate.probes_run, 2 * gate.opened);
  EXPECT_EQ(growing_table, c.chosen_ids ? 1 : 0);  // slot ids keep no table
  EXPECT_EQ(index.len(), kOld + kNew);
  for (std::size_t j = 0; j < kNew; j += 37) EXPECT_EQ(*index.get(new_ids[j]), std::vector<float>(row(new_vectors, j, kDim).begin(), row(new_vectors, j, kDim).end()));
  for (std::size_t i = 0; i < kOld; i += 29) EXPECT_EQ(*index.get(old_ids[i]), std::vector<float>(row(old_vectors, i, kDim).begin(), row(old_vectors, i, kDim).end()));
  EXPECT_TRUE(*index.contains(first_new));
  auto found = index.search(row(new_vectors, 5, kDim), 1, std::nullopt, 64);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->front().id, new_ids[5]);
  index.set_search_gate(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ids, LiveSearch,
                         ::testing::Values(BatchCase{"SlotIds", false, false},
                                           BatchCase{"BatchMakesIdsCustom", false, true},
                                           BatchCase{"CustomIdsBefore", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An upsert batch beside searches: while its new vectors are linked, each
// replaced id answers with its old vector; once the batch returns, with its
// new one. At no probe does an id answer twice, or not at all.
TEST_F(IndexTest, SearchesBesideAnUpsertFindEachIdsOldVectorOrItsNewOne) {
  constexpr std::size_t kOld = 400;
  constexpr std::size_t kReplaced = 150;
  std::mutex writing;
  os::WriterFirstLock lock;
  ProbedGate gate(lock);
  VectorIndex index = open_index(small_options(), kDim);
  const std::vector<float> old_vectors = random_vectors(kOld, kDim, 31);
  Ids old_ids(kOld);
  for (std::size_t i = 0; i < kOld; ++i) old_ids[i] = 100 + 2 * i;
  commit_vectors(index, old_vectors, old_ids);
  index.set_search_gate(&gate);

  // Every other old id gets a new vector, and 20 new ids come with them.
  const std::vector<float> new_vectors = random_vectors(kReplaced + 20, kDim, 32);
  Ids ids;
  for (std::size_t i = 0; i < kReplaced; ++i) ids.push_back(old_ids[2 * i]);
  for (std::size_t i = 0; i < 20; ++i) ids.push_back(9000 + i);

  auto answers_as = [&](std::span<const float> query, std::uint64_t id, bool expected) {
    auto found = index.search(query, 10, std::nullopt, 400);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_FALSE(found->empty());
    for (std::size_t i = 1; i < found->size(); ++i) EXPECT_NE((*found)[i - 1].id, (*found)[i].id);
    const bool exact = found->front().id == id && found->front().distance == 0.0f;
    EXPECT_EQ(exact, expected) << "id " << id;
  };
  gate.probe = [&](bool) {
    EXPECT_EQ(index.len(), kOld);
    for (std::size_t i = 0; i < kReplaced; i += 13) {
      answers_as(row(old_vectors, 2 * i, kDim), ids[i], true);
      answers_as(row(new_vectors, i, kDim), ids[i], false);
      EXPECT_EQ(*index.get(ids[i]), std::vector<float>(row(old_vectors, 2 * i, kDim).begin(),
                                                        row(old_vectors, 2 * i, kDim).end()));
    }
  };
  {
    const std::lock_guard w(writing);
    std::unique_lock exclusive(lock);
    const auto stored = index.upsert_batch(ids, new_vectors, 4);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
  }
  EXPECT_GE(gate.opened, 2);
  gate.probe = nullptr;
  EXPECT_EQ(index.len(), kOld + 20);
  EXPECT_EQ(index.deleted_count(), kReplaced);
  for (std::size_t i = 0; i < kReplaced; i += 13) {
    answers_as(row(old_vectors, 2 * i, kDim), ids[i], false);
    answers_as(row(new_vectors, i, kDim), ids[i], true);
  }
  index.set_search_gate(nullptr);
}

// An upsert's swap of many ids lets waiting searches in between its pieces:
// a search that waits at each piece finds the ids of the pieces done with
// their new vectors and the others with their old ones, each id once.
TEST_F(IndexTest, AnUpsertsSwapLetsSearchesInBetweenItsPieces) {
  constexpr std::size_t kPiece = VectorIndex::kSwapPiece;
  constexpr std::size_t kCount = 2 * kPiece + 500;
  struct WaitingGate final : hnsw::SearchGate {
    explicit WaitingGate(os::WriterFirstLock& lock) : lock(lock), inner(lock) {}
    void open() noexcept override { inner.open(); }
    void close() noexcept override { inner.close(); }
    // A search that waits for the lock, let in by the gate.
    void let_in() noexcept override {
      std::thread search([&] {
        const std::shared_lock guard(lock);
        probe();
      });
      while (lock.readers_waiting() == 0) os::yield_processor();
      inner.let_in();
      search.join();
      ++let_in_calls;
    }
    os::WriterFirstLock& lock;
    hnsw::ExclusiveLockGate inner;
    std::function<void()> probe = [] {};
    int let_in_calls = 0;
  };
  os::WriterFirstLock lock;
  WaitingGate gate(lock);
  VectorIndex index = open_index(small_options(), kDim);
  const std::vector<float> old_vectors = random_vectors(kCount, kDim, 61);
  commit_vectors(index, old_vectors);
  index.set_search_gate(&gate);
  const std::vector<float> new_vectors = random_vectors(kCount, kDim, 62);
  Ids ids(kCount);
  for (std::size_t i = 0; i < kCount; ++i) ids[i] = i;
  auto vector_of = [&](const std::vector<float>& from, std::size_t i) {
    return std::vector<float>(row(from, i, kDim).begin(), row(from, i, kDim).end());
  };
  int pieces = 0;
  gate.probe = [&] {
    const std::size_t swapped = ++pieces * kPiece;
    for (const std::size_t i : {std::size_t{0}, kPiece - 1, kPiece, 2 * kPiece - 1, 2 * kPiece, kCount - 1}) {
      const bool moved = i < swapped;
      EXPECT_EQ(*index.get(ids[i]), vector_of(moved ? new_vectors : old_vectors, i)) << "id " << i << ", piece " << pieces;
      auto found = index.search(row(moved ? new_vectors : old_vectors, i, kDim), 3, std::nullopt, 64);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->front().id, ids[i]);
      EXPECT_EQ(found->front().distance, 0.0f);
      auto other = index.search(row(moved ? old_vectors : new_vectors, i, kDim), 3, std::nullopt, 64);
      ASSERT_TRUE(other.has_value());
      EXPECT_FALSE(other->front().id == ids[i] && other->front().distance == 0.0f) << "id " << i << " twice";
    }
  };
  {
    std::unique_lock exclusive(lock);
    ASSERT_TRUE(index.upsert_batch(ids, new_vectors, 4).has_value());
  }
  EXPECT_EQ(gate.let_in_calls, 2);
  EXPECT_EQ(index.len(), kCount);
  EXPECT_EQ(index.deleted_count(), kCount);
  index.set_search_gate(nullptr);
}

// A failed upsert beside searches: the new vectors it hid go with it, and
// every replaced id answers with its old vector again, also after a flush.
TEST_F(IndexTest, AStoppedUpsertLeavesTheOldVectorsAnswering) {
  os::WriterFirstLock lock;
  ProbedGate gate(lock);
  VectorIndex index = open_index(small_options(), kDim);
  const std::vector<float> old_vectors = random_vectors(300, kDim, 41);
  commit_vectors(index, old_vectors);
  index.set_search_gate(&gate);
  const Ids ids = {0, 1, 2, 3, 4, 500, 501};
  const std::vector<float> new_vectors = random_vectors(ids.size(), kDim, 42);
  std::unique_lock exclusive(lock);
  const BatchProgress stop = [](std::uint64_t) { return false; };
  EXPECT_FALSE(index.upsert_batch(ids, new_vectors, 2, stop).has_value());
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_EQ(index.len(), 300u);
  EXPECT_EQ(index.deleted_count(), 0u);
  for (std::uint64_t id = 0; id < 5; ++id) {
    auto found = index.search(row(old_vectors, id, kDim), 1);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->front().id, id);
    EXPECT_EQ(found->front().distance, 0.0f);
  }
  // The slots the batch took are taken again, and answer.
  ASSERT_TRUE(index.add_batch(new_vectors).has_value());
  auto found = index.search(row(new_vectors, 6, kDim), 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->front().id, 306u);
  index.set_search_gate(nullptr);
}

// Deletions let searches in: the gate opens for them (a probe at its opening
// finds the lock free and searches), and what they delete stops answering.
// A deleted id stays in the table, passed over, until it is given again.
TEST_F(IndexTest, DeletionsLetSearchesIn) {
  os::WriterFirstLock lock;
  ProbedGate gate(lock);
  VectorIndex index = open_index(small_options(), kDim);
  const std::vector<float> vectors = random_vectors(500, kDim, 51);
  Ids ids(500);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 7 * i + 1;
  commit_vectors(index, vectors, ids);
  index.set_search_gate(&gate);
  int probes = 0;
  gate.probe = [&](bool) {
    ++probes;
    auto found = index.search(row(vectors, 3, kDim), 10, std::nullopt, 64);
    ASSERT_TRUE(found.has_value());
  };
  Ids doomed;
  for (std::size_t i = 0; i < 500; i += 3) doomed.push_back(ids[i]);
  std::unique_lock exclusive(lock);
  auto gone = index.delete_ids(doomed);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, doomed.size());
  EXPECT_EQ(probes, 2);
  gate.probe = nullptr;
  for (const std::uint64_t id : doomed) {
    EXPECT_FALSE(*index.contains(id));
    auto found = index.search(row(vectors, (id - 1) / 7, kDim), 1);
    ASSERT_TRUE(found.has_value());
    EXPECT_NE(found->front().id, id);
  }
  // An id deleted and given again maps to its new vector.
  const std::vector<float> again = random_vectors(1, kDim, 52);
  ASSERT_TRUE(index.add_with_id(doomed[4], again).has_value());
  EXPECT_EQ(*index.get(doomed[4]), again);
  ASSERT_TRUE(index.delete_ids(Ids{doomed[4]}).has_value());
  EXPECT_FALSE(*index.contains(doomed[4]));
  EXPECT_EQ(index.len(), 500 - doomed.size());
  index.set_search_gate(nullptr);
}

// Searching threads beside a writer that adds batches (some growing the
// storage by new segments), single vectors, upserts, deletes and flushes, each write
// under the owner's writer mutex and exclusive lock, the batches opening the
// gate. Every answer must be ascending, without repeats, and at the exact
// distance of the vector stored under the id it names.
TEST_F(IndexTest, SearchesBesideBatchesDeletionsFlushesAndGrowthAnswerExactly) {
  std::mutex writing;
  os::WriterFirstLock lock;
  hnsw::ExclusiveLockGate gate(lock);
  VectorIndex index = open_index(small_options(), kDim);
  index.set_search_gate(&gate);

  constexpr std::size_t kTotal = 4000;
  const std::vector<float> vectors = random_vectors(kTotal, kDim, 3);
  // What an upsert gives an id: a search may answer with either.
  const std::vector<float> replacements = random_vectors(kTotal, kDim, 4);
  {
    const std::lock_guard w(writing);
    const std::unique_lock exclusive(lock);
    ASSERT_TRUE(index.add_batch(std::span(vectors).subspan(0, 200 * kDim), 2).has_value());
  }

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> searches{0};
  auto search_loop = [&](std::uint64_t seed) {
    const std::vector<float> queries = random_vectors(64, kDim, seed);
    for (std::size_t q = 0; !done.load(std::memory_order_acquire); q = (q + 1) % 64) {
      const std::shared_lock guard(lock);
      auto found = index.search(row(queries, q, kDim), 10, std::nullopt, 48);
      ASSERT_TRUE(found.has_value()) << found.error().text();
      for (std::size_t i = 0; i < found->size(); ++i) {
        const SearchResult& r = (*found)[i];
        ASSERT_LT(r.id, kTotal);
        const float first = exact_distance(row(queries, q, kDim), row(vectors, r.id, kDim));
        const float second = exact_distance(row(queries, q, kDim), row(replacements, r.id, kDim));
        EXPECT_LE(std::min(std::abs(r.distance - first), std::abs(r.distance - second)), 1e-4f) << "id " << r.id;
        if (i > 0) {
          EXPECT_LE((*found)[i - 1].distance, r.distance);
          EXPECT_NE((*found)[i - 1].id, r.id);
        }
      }
      searches.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::vector<std::jthread> searchers;
  for (std::uint64_t t = 0; t < 3; ++t) searchers.emplace_back(search_loop, 10 + t);

  std::uint64_t next = 200;
  auto write = [&](auto&& body) {
    const std::lock_guard w(writing);
    const std::unique_lock exclusive(lock);
    body();
  };
  std::uint64_t progress_calls = 0;
  std::uint64_t deleted = 0;
  for (const std::uint64_t size : {300u, 1200u, 40u, 2000u}) {
    write([&] {
      // A progress hook links in runs, each opening the gate anew.
      const BatchProgress progress = [&](std::uint64_t) { return ++progress_calls != 0; };
      auto added = index.add_batch(std::span(vectors).subspan(next * kDim, size * kDim), 3, size > 1000 ? progress : BatchProgress{});
      ASSERT_TRUE(added.has_value()) << added.error().text();
    });
    next += size;
    write([&] {
      for (int i = 0; i < 20 && next < kTotal; ++i, ++next) ASSERT_TRUE(index.add(row(vectors, next, kDim)).has_value());
    });
    write([&] {
      // Ids of this round and of the first, each with its replacement.
      Ids replaced;
      for (std::uint64_t id = next - 60; id < next - 20; ++id) replaced.push_back(id);
      for (std::uint64_t id = 100; id < 140; ++id) replaced.push_back(id);
      std::vector<float> rows;
      for (const std::uint64_t id : replaced) rows.insert(rows.end(), row(replacements, id, kDim).begin(), row(replacements, id, kDim).end());
      auto upserted = index.upsert_batch(replaced, rows, 2);
      ASSERT_TRUE(upserted.has_value()) << upserted.error().text();
    });
    write([&] {
      const Ids doomed = {next - 7, next - 300, 11};
      auto gone = index.delete_ids(doomed);
      ASSERT_TRUE(gone.has_value());
      deleted += *gone;
    });
    write([&] { ASSERT_TRUE(index.flush().has_value()); });
  }
  done.store(true, std::memory_order_release);
  searchers.clear();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_GT(progress_calls, 0u);
  EXPECT_EQ(deleted, 9u);  // 11 is deleted once, the other doomed ids each round
  EXPECT_EQ(index.len(), next - deleted);
  index.set_search_gate(nullptr);
}

// Searches run while a flush syncs: at every sync of a flush that deletes
// and commits changed committed lists, the observer (on the flushing thread)
// asks for the lock shared and searches. The lock is free at every one.
class SearchAtEverySync final : public os::DurabilityObserver {
 public:
  SearchAtEverySync(os::WriterFirstLock& lock, const VectorIndex& index, std::span<const float> query)
      : lock_(lock), index_(index), query_(query) {}
  void before_sync() override {
    if (!lock_.try_lock_shared()) {
      refused += 1;
      return;
    }
    auto found = index_.search(query_, 5);
    lock_.unlock_shared();
    if (found && found->size() == 5) searched += 1;
  }
  void file_synced(int) override {}
  void range_synced(int, std::uint64_t, std::uint64_t) override {}
  void created(const std::string&, int) override {}
  void unlinking(const std::string&) override {}
  void renaming(const std::string&, const std::string&) override {}
  int refused = 0;
  int searched = 0;

 private:
  os::WriterFirstLock& lock_;
  const VectorIndex& index_;
  std::span<const float> query_;
};

TEST_F(IndexTest, AFlushLetsSearchesInWhileItSyncs) {
  os::WriterFirstLock lock;
  hnsw::ExclusiveLockGate gate(lock);
  VectorIndex index = open_index(small_options(), kDim);
  index.set_search_gate(&gate);
  const std::vector<float> vectors = random_vectors(600, kDim, 8);
  const std::unique_lock exclusive(lock);
  ASSERT_TRUE(index.add_batch(std::span(vectors).first(400 * kDim)).has_value());
  ASSERT_TRUE(index.flush().has_value());
  ASSERT_TRUE(index.add_batch(std::span(vectors).subspan(400 * kDim)).has_value());
  ASSERT_TRUE(index.delete_ids(Ids{3, 30, 300}).has_value());
  SearchAtEverySync observer(lock, index, row(vectors, 7, kDim));
  os::set_durability_observer(&observer);
  auto flushed = index.flush();
  os::set_durability_observer(nullptr);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().text();
  // The undo file's data and name, the pending header, the stamps, the header.
  EXPECT_EQ(observer.refused, 0);
  EXPECT_EQ(observer.searched, 5);
  index.set_search_gate(nullptr);
}

// A batch lets searches in while it appends, before it links: the gate
// opens while the node count is still the graph's of before, and closes only
// around an append that adds a region.
TEST_F(IndexTest, ABatchLetsSearchesInWhileItAppends) {
  constexpr std::uint32_t kWide = 256;
  struct RecordingGate final : hnsw::SearchGate {
    const VectorIndex* index = nullptr;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> opened;  // node count, slot count
    void open() noexcept override {
      opened.emplace_back(index->graph().node_count(), index->graph().storage().slot_count());
    }
    void close() noexcept override {}
  } gate;
  VectorIndex index = open_index(small_options(), kWide);
  gate.index = &index;
  ASSERT_TRUE(index.add_batch(random_vectors(100, kWide, 1)).has_value());
  const std::size_t segments = index.graph().storage().mapped_segments();
  index.set_search_gate(&gate);
  ASSERT_TRUE(index.add_batch(random_vectors(3000, kWide, 2), 2).has_value());
  index.set_search_gate(nullptr);
  ASSERT_GE(gate.opened.size(), 2u);
  EXPECT_EQ(gate.opened.front(), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
  EXPECT_EQ(gate.opened.back().first, 3100u);  // then the linking, over the whole batch
  // A segment added on the way closed the gate for its append: it opened
  // again behind it.
  ASSERT_GT(index.graph().storage().mapped_segments(), segments);
  const auto appending = std::count_if(gate.opened.begin(), gate.opened.end(),
                                       [](const auto& at) { return at.first == 100; });
  EXPECT_GE(appending, 2);
}

// A single add lets searches in while it links: the gate opens once the
// vector is appended, before the node is counted, and a search then answers
// from the nodes before it.
TEST_F(IndexTest, ASingleAddLetsSearchesInWhileItLinks) {
  struct SearchingGate final : hnsw::SearchGate {
    const VectorIndex* index = nullptr;
    std::span<const float> query;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> opened;  // node count, slot count
    std::vector<std::uint64_t> nearest;
    void open() noexcept override {
      opened.emplace_back(index->graph().node_count(), index->graph().storage().slot_count());
      auto found = index->search(query, 1);
      nearest.push_back(found && !found->empty() ? found->front().id : std::uint64_t{99999});
    }
    void close() noexcept override {}
  } gate;
  VectorIndex index = open_index(small_options(), kDim);
  const std::vector<float> vectors = random_vectors(203, kDim, 4);
  ASSERT_TRUE(index.add_batch(std::span(vectors).first(200 * kDim)).has_value());
  gate.index = &index;
  gate.query = row(vectors, 201, kDim);
  index.set_search_gate(&gate);
  for (std::size_t i = 200; i < 203; ++i) ASSERT_TRUE(index.add(row(vectors, i, kDim)).has_value());
  index.set_search_gate(nullptr);
  using Counts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(gate.opened, (Counts{{200, 201}, {201, 202}, {202, 203}}));
  // The query is vector 201: not found while it links, found once it is in.
  EXPECT_NE(gate.nearest[1], 201u);
  EXPECT_EQ(gate.nearest[2], 201u);
}

}  // namespace
}  // namespace vantrel::testing
