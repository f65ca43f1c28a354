// Ids and slots. While every id equals its slot no table is kept; once they
// differ, the writer looks ids up in an IdTable built once from the file and
// kept up to date by every insertion, and a reader extends its
// own ReaderIdMap as the writer appends.
//
// IdTable is a plain value changed only under the writer's exclusive access.
// LazyIdTable builds it on first need: any number of threads holding the
// writer's shared lock may ask at once; one builds, the others wait and then
// read the finished table. A ReaderIdMap belongs to one reader and is used
// under that reader's mutex.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error.hpp"
#include "hnsw/graph.hpp"

namespace vantrel {

// The reserved id: never stored, never handed out.
inline constexpr std::uint64_t kReservedId = ~std::uint64_t{0};
inline constexpr std::uint64_t kLargestId = kReservedId - 1;

// The hash of the id tables: the id XOR a per-table seed, multiplied by the
// golden-ratio constant as a full 128-bit product, whose halves are XORed.
// A default-made hasher draws its seed from the thread's random generator.
class IdHasher {
 public:
  IdHasher() noexcept;
  explicit IdHasher(std::uint64_t seed) noexcept : seed_(seed) {}

  std::size_t operator()(std::uint64_t id) const noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(id ^ seed_) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product));
  }
  std::uint64_t seed() const noexcept { return seed_; }

 private:
  std::uint64_t seed_;
};

using IdMap = absl::flat_hash_map<std::uint64_t, std::uint64_t, IdHasher>;

// The writer's table: the slot of each id's newest vector, and the id `add`
// gives next. A deletion leaves the entry (so that searches beside it never
// meet a table being changed); the writer's lookups pass over an entry whose
// slot is deleted, and the id given again replaces it.
class IdTable {
 public:
  // An empty table whose next id is `next_id`.
  explicit IdTable(std::uint64_t next_id = 0);

  // Reads every slot's id: live ones are mapped (a later slot replaces an
  // earlier one for the same id); the next id goes above every id stored,
  // deleted ones included, and never below the header's floor.
  static Result<IdTable> build(const hnsw::HnswGraph& graph);

  std::optional<std::uint64_t> slot_of(std::uint64_t id) const {
    const auto found = map_.find(id);
    if (found == map_.end()) return std::nullopt;
    return found->second;
  }
  // Maps `id` to `slot` and keeps the next id above it.
  void insert(std::uint64_t id, std::uint64_t slot) {
    map_.insert_or_assign(id, slot);
    raise_next_id(id);
  }
  void erase(std::uint64_t id) { map_.erase(id); }
  // Keeps the next id above `id` (saturating at the reserved id, which `add`
  // then refuses).
  void raise_next_id(std::uint64_t id) noexcept {
    if (id != kReservedId && id + 1 > next_id_) next_id_ = id + 1;
  }
  void set_next_id(std::uint64_t next_id) noexcept { next_id_ = next_id; }
  void reserve(std::size_t entries) { map_.reserve(entries); }
  // Whether `more` new entries would make the table grow (and so move every
  // entry it holds).
  bool grows_with(std::size_t more) const noexcept {
    return map_.size() + more > map_.capacity() - map_.capacity() / 8;
  }

  std::uint64_t next_id() const noexcept { return next_id_; }
  std::size_t size() const noexcept { return map_.size(); }
  std::uint64_t seed() const noexcept { return map_.hash_function().seed(); }

 private:
  IdMap map_;
  std::uint64_t next_id_;
};

// The writer's table, absent until first needed, then built exactly once and
// published whole to every thread that asks. Not movable; the index holds it
// behind a pointer.
class LazyIdTable {
 public:
  LazyIdTable() = default;
  LazyIdTable(const LazyIdTable&) = delete;
  LazyIdTable& operator=(const LazyIdTable&) = delete;

  // The table if it has been built (acquire: a table seen is whole).
  IdTable* get() const noexcept { return ready_.load(std::memory_order_acquire); }
  // The table, built from `graph` first if absent. A failed build leaves it
  // absent and returns the read error.
  Result<IdTable*> get_or_build(const hnsw::HnswGraph& graph);
  // Installs `table` (the writer, under exclusive access).
  void set(IdTable table);

 private:
  std::mutex building_;
  std::unique_ptr<IdTable> owned_;
  std::atomic<IdTable*> ready_{nullptr};
};

// The ids of every live slot below `end`, in slot order.
Result<std::vector<std::uint64_t>> live_ids(const hnsw::HnswGraph& graph,
                                            std::uint64_t end = std::numeric_limits<std::uint64_t>::max());

// A reader's map from id to slot, extended on each lookup to the slots the
// reader's snapshot shows. It holds deleted slots too: whether a slot is live
// is decided by the snapshot at lookup time.
class ReaderIdMap {
 public:
  // The slot of the live vector of `id` in the reader graph's current
  // snapshot, if any (the reader brings itself up to date first). A read
  // failure is returned; the slots entered before it stay entered.
  Result<std::optional<std::uint64_t>> slot_of(const hnsw::HnswGraph& graph, std::uint64_t id);

  std::uint64_t indexed() const noexcept { return indexed_; }

 private:
  std::optional<IdMap> map_;
  std::uint64_t indexed_ = 0;
};

}  // namespace vantrel
