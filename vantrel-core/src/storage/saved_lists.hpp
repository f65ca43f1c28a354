// SavedLists: a reader's view of the writer's undo file, which holds the
// lists of the committed nodes the writer has changed since its last commit,
// each as it was at that commit.
//
// A writer rewrites committed lists in place so that they point at its new
// nodes, after saving them to the undo file. A reader at that commit must not
// see those changes: a committed list of commit C points only at slots below
// C's slot count, so a list with an entry at or beyond it has been changed,
// and its saved copy was written to the undo file before the change. The
// reader then reads the saved copy instead. Records are checked as the
// writer's repair checks them (slot, layer count, capacity, entries, and the
// checksum seeded with the commit's graph hash, so records of another commit
// never pass), parsed incrementally as the file grows, and kept in memory for
// as long as the reader stays on that commit. When a writer opened the index
// again (after a crash, at the same commit) and made a new undo file, the
// reader follows the path to it.
//
// Owned by a reader Storage, one per adopted commit. `find` may be called
// from several searching threads at once (a mutex around the loaded records
// and the file); the spans it returns stay valid while this object lives.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../os/file.hpp"

namespace vantrel::storage {

class Storage;

class SavedLists {
 public:
  SavedLists(std::string path, std::uint64_t committed_slots, std::uint64_t graph_hash) noexcept;
  SavedLists(const SavedLists&) = delete;
  SavedLists& operator=(const SavedLists&) = delete;

  std::uint64_t graph_hash() const noexcept { return graph_hash_; }
  std::uint64_t committed_slots() const noexcept { return committed_slots_; }

  // The list of `slot` on `layer` as the commit holds it, when the undo file
  // saves it; reads what the writer appended since the last look first.
  // nullopt when no record of this commit saves the slot.
  std::optional<std::span<const std::uint32_t>> find(const Storage& storage, std::uint64_t slot, std::uint64_t layer);

  // Reads the whole undo file now and returns how many nodes it saves for
  // this commit.
  std::uint64_t load_all(const Storage& storage);

 private:
  std::optional<std::span<const std::uint32_t>> lookup(std::uint64_t slot, std::uint64_t layer) const;
  // Reads and parses what the open undo file holds beyond what was parsed;
  // opens the file at the path when none is open, or when the path names
  // another file than the one open.
  void read_more(const Storage& storage, bool follow_path, bool force = false);
  // Whether to look at the path now (always when forced).
  bool path_look_due(bool force);
  void parse(const Storage& storage);
  std::uint32_t* room_for(std::size_t words);

  const std::string path_;
  const std::uint64_t committed_slots_;
  const std::uint64_t graph_hash_;

  std::mutex mutex_;
  std::optional<os::File> file_;
  bool looked_at_path_ = false;
  std::chrono::steady_clock::time_point last_path_look_{};
  std::uint64_t read_ = 0;  // bytes of the file read into `unparsed_` or parsed
  bool magic_checked_ = false;
  bool unusable_ = false;            // the open file is no undo file
  std::vector<std::byte> unparsed_;  // read, not yet parsed (a record being written)
  // A node's saved record: its layer count, then one count per layer, then
  // the entries of every layer back to back, in `blocks_`.
  absl::flat_hash_map<std::uint32_t, const std::uint32_t*> records_;
  // Slots looked for and found in no record: looked for again only once the
  // path names another file.
  absl::flat_hash_set<std::uint32_t> missing_;
  std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
};

}  // namespace vantrel::storage
