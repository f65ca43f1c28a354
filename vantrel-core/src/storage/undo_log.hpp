// Undo: the writer's log of neighbour lists as they were at the last commit.
//
// The writer keeps its changes to committed lists aside until the commit;
// the commit first appends the lists it is about to overwrite, as the last
// commit holds them, to the undo file beside the index ("{index}.undo"), and
// only then writes the changes into the file. The next writer open restores
// them from the undo file if the process died before the commit completed.
// Each record's checksum is seeded with the graph hash of the committed
// header it belongs to, so records from an older state never verify against
// a newer one.
//
// Owned by a writer Storage and used under the writer's exclusive steps;
// `append` is also safe from several threads at once (a mutex around the
// file).
//
// A record is on the disk before `append` returns: the list it saves is
// rewritten in place right after, and a page of the mapping may reach the
// disk at any moment, so the saved copy must be there first. The file's name
// is made durable (a directory sync) when the file is created. Threads that
// append at once share syncs: one fdatasync covers every record written
// before it, and a thread whose record is already covered does not sync.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "../error.hpp"
#include "../os/file.hpp"

namespace vantrel::storage {

inline constexpr std::array<std::byte, 8> kUndoMagic = {std::byte{'V'}, std::byte{'T'}, std::byte{'L'}, std::byte{'U'},
                                                        std::byte{'N'}, std::byte{'D'}, std::byte{'O'}, std::byte{'1'}};

class Undo {
 public:
  // No file is created until the first append.
  Undo(std::string path, std::uint64_t graph_hash);
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

  const std::string& path() const noexcept { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }
  std::uint64_t graph_hash() const noexcept { return graph_hash_; }

  // Appends whole records to the file, creating it (with its magic) first if
  // needed, and returns once they are durable. A failed write is cut back off
  // the file, so the file never ends in a partial record this process knows
  // of. After a failed sync nothing written since the last good one is sure,
  // and a record appended after a lost one would never be read back, so every
  // later append fails with that sync's error.
  Status append(std::span<const std::byte> records);

  // Whether a sync of the file failed; the log then takes no more records.
  bool broken() const;

  // Closes the file, if open, and deletes it (errors ignored).
  void close_and_delete() noexcept;

 private:
  std::string path_;
  std::uint64_t graph_hash_;
  // Writes records at the end of the file, creating it first if needed; the
  // caller holds file_mutex_.
  Status write_locked(std::span<const std::byte> records);
  // Makes the file durable up to at least `end` bytes.
  Status sync_through(std::uint64_t end);

  mutable std::mutex file_mutex_;
  std::optional<os::File> file_;       // guarded by file_mutex_
  std::uint64_t bytes_written_ = 0;    // guarded by file_mutex_
  std::optional<Error> sync_failure_;  // guarded by file_mutex_
  std::mutex sync_mutex_;              // taken before file_mutex_, never after
  std::uint64_t bytes_durable_ = 0;    // guarded by sync_mutex_
  bool name_durable_ = false;          // guarded by sync_mutex_
};

}  // namespace vantrel::storage
