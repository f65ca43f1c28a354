// The integrity check of an index file: opens the file read-only, without a
// lock, takes one committed snapshot as a reader does, and looks at
// everything that snapshot covers: both header copies, the header's fields,
// every region, every slot entry and vector, every graph record and
// neighbour list, the counts against the slots, and which live nodes a walk
// on layer 0 from the entry point reaches.
//
// Safe beside a running writer in this or another process: what the writer
// adds or stamps after the snapshot is not judged (its newer nodes are only
// walked through, its later delete stamps count as live), so a sound index
// stays sound while it grows. Reads only; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"

namespace vantrel {

struct IntegrityReport {
  // Each problem as a sentence naming the slot, the region or the field,
  // at most kListedProblems of them; `unlisted` counts the rest.
  std::vector<std::string> problems;
  std::uint64_t unlisted = 0;
  // Live vectors that no walk on layer 0 from the entry point reaches: a
  // search can't find them, though nothing in the file is damaged.
  std::uint64_t unreachable = 0;
  // Lists of the snapshot's nodes that a writer has changed since and saved
  // in the undo file beside the index: its unfinished changes, which readers
  // see through (they read the saved lists) and a writer's open undoes.
  std::uint64_t pending_lists = 0;
  std::string undo_path;  // where they are saved
  // The snapshot checked.
  std::uint64_t sequence = 0;
  std::uint64_t slots = 0;
  std::uint64_t deleted = 0;

  static constexpr std::size_t kListedProblems = 1000;

  bool sound() const noexcept { return problems.empty(); }
};

// Checks the index at `path`. Damage, however deep, is reported as problems;
// an error means the file could not be looked at (no file, no permission, a
// directory, a file of the older or a newer format, a failed mapping).
Result<IntegrityReport> check_index(const std::string& path);

}  // namespace vantrel
