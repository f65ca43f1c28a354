// Commits, the undo log, and repair of an interrupted commit.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <limits>
#include <string>
#include <unordered_set>

#include "../os/filesystem.hpp"
#include "../os/mapping.hpp"
#include "../format/le_bytes.hpp"
#include "storage.hpp"
#include "../format/xxh3.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::kHeaderCopySize;
using format::load_le;
using format::store_le;
using format::xxh3_64;
namespace {

// Makes changes to the mapped index survive a crash, and undoes those that never became part of a
// commit. Before a committed slot's neighbor lists change, save_lists copies them to the undo log
// and, once keep_lists_below has run, to memory. commit_deleting runs commit_steps, which syncs
// the log, then the data, then a header. After an interrupted commit, roll_back puts the logged
// lists back and recover clears delete stamps newer than the header's epoch. working_ holds the
// state being built, committed_ the last one made durable.
template <class T>
void append_le(std::vector<std::byte>& buffer, T value) {
  const std::size_t at = buffer.size();
  buffer.resize(at + sizeof(T));
  store_le<T>(buffer.data(), at, value);
}

}  // namespace

void Storage::keep_lists_below(std::uint64_t end) {
  KeptLists& k = *kept_lists_;
  if (k.capacity < end) {
    // Grown with room to spare and kept from insertion to insertion: an
    // insertion into a large index clears the bits it set, not all of them.
    k.capacity = std::max<std::uint64_t>(end + end / 2, 1024);
    k.kept = std::make_unique<std::atomic<std::uint64_t>[]>((k.capacity + 63) / 64);
  }
  k.end = end;
  k.active = true;
}

void Storage::drop_kept_lists() noexcept {
  KeptLists& k = *kept_lists_;
  for (const KeptList& kept : k.lists) k.kept[kept.slot / 64].store(0, std::memory_order_relaxed);
  k.lists.clear();
  k.entries.clear();
  k.active = false;
}

Status Storage::keep_lists(std::span<const std::uint64_t> slots) {
  KeptLists& k = *kept_lists_;
  auto is_kept = [&](std::uint64_t slot, std::memory_order order) {
    return ((k.kept[slot / 64].load(order) >> (slot % 64)) & 1u) != 0;
  };
  // Most slots were kept already: those pass without the mutex. A list
  // changes only after a save_lists naming it returned, so the first copy
  // of it is made before any change.
  for (std::uint64_t slot : slots) {
    if (slot >= k.end || is_kept(slot, std::memory_order_acquire)) continue;
    std::lock_guard lock(k.mutex);
    if (is_kept(slot, std::memory_order_relaxed)) continue;
    auto located = record(slot);
    if (!located) return fail(std::move(located.error()));
    for (std::uint64_t layer = 0; layer < record_layers(located->word); ++layer) {
      auto list = neighbors(slot, layer);
      if (!list) return fail(std::move(list.error()));
      k.lists.push_back(KeptList{slot, layer, k.entries.size(), list->capacity()});
      for (std::size_t i = 0; i < list->capacity(); ++i) k.entries.push_back((*list)[i]);
    }
    k.kept[slot / 64].fetch_or(std::uint64_t{1} << (slot % 64), std::memory_order_release);
  }
  return {};
}

void Storage::restore_kept_lists() noexcept {
  if (!kept_lists_->active) return;
  for (const KeptList& kept : kept_lists_->lists) {
    // The list was read at this place before, so it is there again.
    auto list = neighbors(kept.slot, kept.layer);
    if (!list || list->capacity() != kept.capacity) continue;
    for (std::size_t i = 0; i < kept.capacity; ++i) list->store(i, kept_lists_->entries[kept.at + i]);
  }
  drop_kept_lists();
}

Status Storage::save_lists(std::span<const std::uint64_t> slots) {
  if (kept_lists_->active) return keep_lists(slots);
  return {};
}

Status Storage::append_undo_record(std::vector<std::byte>& buffer, std::uint64_t slot) const {
  const std::uint64_t committed_slots = committed_.slot_count;
  auto located = record(slot);
  if (!located) return fail(std::move(located.error()));
  const std::uint64_t layers = record_layers(located->word);
  const std::size_t start = buffer.size();
  append_le<std::uint32_t>(buffer, static_cast<std::uint32_t>(slot));
  append_le<std::uint8_t>(buffer, static_cast<std::uint8_t>(layers));
  for (std::uint64_t layer = 0; layer < layers; ++layer) {
    auto list = file_neighbors(slot, layer);
    if (!list) return fail(std::move(list.error()));
    const std::size_t count_at = buffer.size();
    append_le<std::uint16_t>(buffer, 0);
    std::uint16_t count = 0;
    for (std::size_t i = 0; i < list->capacity(); ++i) {
      const std::uint32_t neighbor = (*list)[i];
      if (neighbor < committed_slots) {
        append_le<std::uint32_t>(buffer, neighbor);
        ++count;
      }
    }
    store_le<std::uint16_t>(buffer.data(), count_at, count);
  }
  const std::uint64_t checksum = xxh3_64(std::span(buffer).subspan(start), undo_->graph_hash());
  append_le<std::uint64_t>(buffer, checksum);
  return {};
}

Status Storage::write_pending_lists() {
  if (auto written = save_and_write_copies(); !written) return written;
  if (pending_) pending_->clear();
  copies_written_ = false;
  return {};
}

Status Storage::save_and_write_copies() {
  if (!pending_ || pending_->empty() || copies_written_) return {};
  // The lists in the file are still the commit's: saved first, in one
  // append and one sync, so that a power cut at any later moment finds every
  // list the copies overwrite in the undo file.
  // Scratch of the commit's thread, reused: a commit allocates nothing once warm.
  thread_local std::vector<std::byte> buffer;
  buffer.clear();
  for (std::uint32_t slot : pending_->slots()) {
    if (auto appended = append_undo_record(buffer, slot); !appended) return appended;
  }
  if (auto appended = undo_->append(buffer); !appended) return appended;

  // Then the copies go into the file, through the file rather than the
  // mappings: a page the writer's mapping never wrote is cleaned for
  // write-back without stopping the process's other threads to flush their
  // view of it, which a reader searching in this process would pay for each
  // page. Each page run of a region is read from the mapping, the lists put
  // in, and written back in one call.
  //
  // A reader of the commit must find each list whole or naming a newer slot
  // (it then reads the saved copy). Entries that stay keep their places, and
  // every entry a copy holds that its list lacks is a newer slot (a list
  // changes only to take a new node), so two passes do it: the first writes
  // the newer slots into their places and leaves the places to be emptied as
  // they were, the second empties those, once every list names its newer
  // slot.
  struct Change {
    const std::byte* address;  // of the list in the mapping
    std::size_t region;        // segments first, then heap chunks
    std::size_t at;            // its entries in `first_pass` and `final`
    std::size_t count;
    bool empties;              // the second pass changes it
  };
  thread_local std::vector<Change> changes;
  thread_local std::vector<std::uint32_t> first_pass;
  thread_local std::vector<std::uint32_t> final_entries;
  thread_local std::vector<std::uint32_t> values;
  changes.clear();
  first_pass.clear();
  final_entries.clear();
  const std::uint64_t committed_slots = committed_.slot_count;
  for (std::uint32_t slot : pending_->slots()) {
    auto located = record(slot);
    if (!located) return fail(std::move(located.error()));
    for (std::uint64_t layer = 0; layer < pending_->copied_layers(slot); ++layer) {
      auto list = file_neighbors(slot, layer);
      if (!list) return fail(std::move(list.error()));
      const NeighborList copy = pending_->copy(slot, layer);
      const std::size_t capacity = list->capacity();
      if (copy.capacity() != capacity) panic("a kept copy of another capacity than its list");
      const std::size_t at = final_entries.size();
      // The copy's places serve when it moved no committed entry; otherwise
      // its entries are placed again as a list rewrite places them.
      bool moved = false;
      bool changed = false;
      for (std::size_t i = 0; i < capacity; ++i) {
        const std::uint32_t now = (*list)[i];
        const std::uint32_t next = copy[i];
        final_entries.push_back(next);
        if (next != now) {
          changed = true;
          if (next != kEmptySlot && next < committed_slots) moved = true;
        }
      }
      if (!changed) {
        final_entries.resize(at);
        continue;
      }
      if (moved) {
        values.clear();
        for (std::size_t i = 0; i < capacity; ++i) {
          if (copy[i] != kEmptySlot) values.push_back(copy[i]);
        }
        for (std::size_t i = 0; i < capacity; ++i) final_entries[at + i] = (*list)[i];
        store_list(NeighborList(final_entries.data() + at, capacity), values);
      }
      bool empties = false;
      for (std::size_t i = 0; i < capacity; ++i) {
        const std::uint32_t next = final_entries[at + i];
        const bool emptied = next == kEmptySlot && (*list)[i] != kEmptySlot;
        first_pass.push_back(emptied ? (*list)[i] : next);
        empties = empties || emptied;
      }
      const std::size_t region = layer == 0 ? located->segment : segments_.size() + (located->word >> 40);
      changes.push_back(Change{reinterpret_cast<const std::byte*>(list->data()), region, at, capacity, empties});
    }
  }
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    return a.region != b.region ? a.region < b.region : a.address < b.address;
  });
  const std::uint64_t page = os::page_size();
  // Runs take in gaps of up to this many pages that hold no change: one call
  // instead of two costs more than writing back a page again.
  const std::uint64_t gap = 2 * page;
  thread_local std::vector<std::byte> run;
  // Writes the lists of `changes` (only those that empty places, for the
  // second pass) with their entries from `entries`.
  auto write_runs = [&](const std::vector<std::uint32_t>& entries, bool emptying_only) -> Status {
    for (std::size_t first = 0; first < changes.size();) {
      if (emptying_only && !changes[first].empties) {
        ++first;
        continue;
      }
      const std::size_t r = changes[first].region;
      const Region& region = r < segments_.size() ? segments_[r].region : heap_chunks_[r - segments_.size()];
      auto page_of = [&](const std::byte* address) {
        return static_cast<std::uint64_t>(address - region.data()) / page * page;
      };
      // The run: pages holding these lists, each next one starting at most
      // `gap` after the end of the last.
      const std::uint64_t start = page_of(changes[first].address);
      std::uint64_t end = start;
      std::size_t last = first;
      for (; last < changes.size() && changes[last].region == r; ++last) {
        if (emptying_only && !changes[last].empties) continue;
        const std::uint64_t at = static_cast<std::uint64_t>(changes[last].address - region.data());
        if (page_of(changes[last].address) > end + gap) break;
        end = std::min<std::uint64_t>(region.length(), (at + 4 * changes[last].count + page - 1) / page * page);
      }
      run.assign(region.data() + start, region.data() + end);
      for (std::size_t c = first; c < last; ++c) {
        if (emptying_only && !changes[c].empties) continue;
        const std::uint64_t at = static_cast<std::uint64_t>(changes[c].address - region.data()) - start;
        std::memcpy(run.data() + at, entries.data() + changes[c].at, 4 * changes[c].count);
      }
      if (auto written = file_.write_all_at(run, region.file_offset() + start); !written) {
        return fail(with_context(std::move(written.error()), "Failed to write the changed neighbour lists"));
      }
      first = last;
    }
    return {};
  };
  if (auto written = write_runs(first_pass, false); !written) return written;
  if (auto written = write_runs(final_entries, true); !written) return written;
  copies_written_ = true;
  return {};
}

Status Storage::write_header(const FileHeader& header) {
  const std::uint64_t next_sequence = sequence_ + 1;
  FileHeader numbered = header;
  numbered.sequence = next_sequence;
  const std::vector<std::byte> bytes = to_bytes(numbered);
  static_assert(kHeaderCopySize % 4096 == 0, "a header copy starts a page");
  if (bytes.size() > 4096) panic("a header copy's bytes outgrow a page");
  if (auto written = file_.write_all_at(bytes, kHeaderCopySize * (1 - current_copy_)); !written) {
    return fail(with_context(std::move(written.error()), "Failed to write the index file's header"));
  }
  current_copy_ = 1 - current_copy_;
  sequence_ = next_sequence;
  return {};
}

Status Storage::sync() const {
  // One fsync of the file writes back every page changed through its shared
  // mappings as well as what was written to it: the kernel's page cache is
  // the mappings' memory, so it costs what changed, not the size of the
  // mappings (an msync per mapping walks all of each, and syncs the device
  // once per mapping).
  if (auto synced = file_.sync(); !synced) {
    return fail(with_context(std::move(synced.error()), "Failed to sync the index file"));
  }
  return {};
}

namespace {

Error earlier_flush_failed() {
  return raised(ErrorKind::Io,
               "An earlier flush failed, so what reached the disk is unknown and later flushes are refused\nhelp: "
               "open the index again; it recovers to its last good flush");
}

}  // namespace

Status Storage::write_changed_lists() {
  if (!writable_) return fail(read_only_error());
  if (failed_) return fail(earlier_flush_failed());
  if (auto written = save_and_write_copies(); !written) {
    failed_ = true;
    return written;
  }
  return {};
}

void Storage::drop_written_copies() noexcept {
  if (pending_ && copies_written_) pending_->clear();
  copies_written_ = false;
}

Status Storage::commit_deleting(std::span<const std::uint64_t> deleted) {
  if (!writable_) return fail(read_only_error());
  if (failed_) return fail(earlier_flush_failed());
  if (auto committed = commit_steps(deleted); !committed) {
    failed_ = true;
    return committed;
  }
  // A new committed state needs a new log; so does a log whose sync failed,
  // since the commit has just made its saved copies unnecessary.
  if (undo_ && (graph_hash(committed_) != undo_->graph_hash() || undo_->broken())) {
    const std::string path = undo_->path();
    undo_->close_and_delete();
    undo_ = std::make_unique<Undo>(path, graph_hash(committed_));
  }
  if (pending_) pending_->reset(committed_.slot_count);
  raise_huge_page_target(committed_.slot_count);
  return {};
}

// The durable part of a commit; any failure here leaves the file to the next
// writer open's repair.
Status Storage::commit_steps(std::span<const std::uint64_t> deleted) {
  if (auto written = write_pending_lists(); !written) return written;
  if (!deleted.empty()) {
    const std::uint64_t epoch = working_.delete_epoch;
    if (epoch == std::numeric_limits<std::uint64_t>::max()) return fail(ErrorKind::Other, "Delete epoch overflow");
    // First a header that names the epoch being stamped, over the last
    // committed state: a crash while stamping is undone by clearing stamps of
    // that epoch.
    FileHeader pending = committed_;
    pending.pending_delete_epoch = epoch + 1;
    if (auto written = write_header(pending); !written) return written;
    if (auto synced = sync(); !synced) return synced;
    for (std::uint64_t slot : deleted) {
      if (auto stamped = set_slot_epoch(slot, epoch + 1); !stamped) return stamped;
    }
    working_.delete_epoch = epoch + 1;
  }
  if (auto synced = sync(); !synced) return synced;
  working_.pending_delete_epoch = 0;
  FileHeader next = working_;
  if (auto written = write_header(next); !written) return written;
  if (auto synced = sync(); !synced) return synced;
  next.sequence = sequence_;
  committed_ = std::move(next);
  working_.sequence = sequence_;
  return {};
}

// With delete_epoch 5, a stamp of 6 comes from a commit that didn't finish and is set to 0. The
// closing commit makes this durable and writes a header with no pending epoch.
Status Storage::recover() {
  for (std::uint64_t slot = 0; slot < slot_count_; ++slot) {
    auto epoch = slot_epoch(slot);
    if (!epoch) return fail(std::move(epoch.error()));
    if (*epoch > working_.delete_epoch) {
      if (auto cleared = set_slot_epoch(slot, 0); !cleared) return cleared;
    }
  }
  return commit_deleting({});
}

// Replays the log up to the first record that is cut short or doesn't fit. That point counts as
// the end of the log, not as an error, and the records before it stay applied.
Status Storage::roll_back() {
  if (!undo_) return {};
  const std::string path = undo_->path();
  auto opened = os::File::open(path, O_RDONLY);
  if (!opened) {
    if (opened.error().os_code() == ENOENT) return {};
    return fail(with_context(std::move(opened.error()), "Failed to read " + path));
  }
  std::vector<std::byte> bytes;
  {
    auto length = opened->length();
    if (!length) return fail(with_context(std::move(length.error()), "Failed to read " + path));
    bytes.resize(*length);
    auto read = opened->read_at(bytes, 0);
    if (!read) return fail(with_context(std::move(read.error()), "Failed to read " + path));
    bytes.resize(*read);
  }
  opened->close();

  const std::uint64_t committed_slots = committed_.slot_count;
  bool applied_any = false;
  if (bytes.size() >= kUndoMagic.size() && std::equal(kUndoMagic.begin(), kUndoMagic.end(), bytes.begin())) {
    std::unordered_set<std::uint64_t> seen;
    std::vector<std::vector<std::uint32_t>> saved_lists;
    std::size_t at = kUndoMagic.size();
    const std::byte* b = bytes.data();
    // Five bytes are the slot and layer count. `at` moves only over bytes already checked to
    // exist, so the subtraction can't wrap.
    while (bytes.size() - at >= 5) {
      const std::size_t start = at;
      const std::uint64_t slot = load_le<std::uint32_t>(b, at);
      const std::uint64_t layers = load_le<std::uint8_t>(b, at + 4);
      at += 5;
      if (slot >= committed_slots) break;
      auto located = record(slot);
      if (!located || record_layers(located->word) != layers) break;
      saved_lists.assign(layers, {});
      bool whole = true;
      for (std::uint64_t layer = 0; layer < layers && whole; ++layer) {
        if (bytes.size() - at < 2) {
          whole = false;
          break;
        }
        const std::uint64_t count = load_le<std::uint16_t>(b, at);
        at += 2;
        auto list = neighbors(slot, layer);
        if (!list || count > list->capacity() || bytes.size() - at < 4 * count) {
          whole = false;
          break;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::uint32_t neighbor = load_le<std::uint32_t>(b, at + 4 * i);
          if (neighbor >= committed_slots) {
            whole = false;
            break;
          }
          saved_lists[layer].push_back(neighbor);
        }
        at += 4 * count;
      }
      if (!whole || bytes.size() - at < 8) break;
      // Covers the record from its slot number up to here, the same bytes save_lists hashed.
      const std::uint64_t checksum = xxh3_64(std::span(bytes).subspan(start, at - start), undo_->graph_hash());
      if (checksum != load_le<std::uint64_t>(b, at)) break;
      at += 8;
      // The first record of a slot holds its lists as they were committed;
      // later ones were saved after changes this process made itself.
      if (!seen.insert(slot).second) continue;
      // Lists are touched only after the whole record has passed, so a torn one changes nothing.
      for (std::uint64_t layer = 0; layer < layers; ++layer) {
        auto list = neighbors(slot, layer);
        if (!list) return fail(std::move(list.error()));
        store_list(*list, saved_lists[layer]);
      }
      applied_any = true;
    }
  }
  // The restored lists must be durable before the log is unlinked. If the sync fails the log
  // stays, and replaying it writes the same lists again.
  if (applied_any) {
    if (auto synced = sync(); !synced) return synced;
  }
  (void)os::unlink_path(path);
  return {};
}

Status Storage::give_back_unused() {
  if (!writable_) return fail(read_only_error());
  // Readers take no lock, so the file may shrink only where no reader can
  // touch it: a reader reads the slots published to it (their vectors,
  // records and upper lists) and, when it maps regions, the table pages
  // listing them. With no slot published beyond the commit and no table
  // page beyond its pages, what lies past the commit's allocation end is
  // regions a reader may have mapped but never reads, so cutting them off
  // can't fault it. Otherwise the space stays for the next appends to reuse.
  const auto beyond = [&](std::uint64_t count, std::uint64_t committed) { return count > committed; };
  if (beyond(slot_count_, committed_.slot_count) || beyond(published_slot_count(), committed_.slot_count) ||
      beyond(published_.load_word(kPublishedSegmentTablePagesAt), committed_.segment_table_pages.size()) ||
      beyond(published_.load_word(kPublishedHeapTablePagesAt), committed_.heap_table_pages.size()) ||
      beyond(working_.segment_table_pages.size(), committed_.segment_table_pages.size()) ||
      beyond(working_.heap_table_pages.size(), committed_.heap_table_pages.size())) {
    return {};
  }
  auto length = file_.length();
  if (!length) return fail(std::move(length.error()));
  if (*length <= committed_.allocation_end) return {};
  if (segments_.size() > committed_.segment_count || heap_chunks_.size() > committed_.heap_chunk_count) {
    // The warming thread may be reading the regions dropped here.
    release();
    segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(committed_.segment_count), segments_.end());
    heap_chunks_.erase(heap_chunks_.begin() + static_cast<std::ptrdiff_t>(committed_.heap_chunk_count),
                       heap_chunks_.end());
  }
  working_.segment_count = committed_.segment_count;
  working_.heap_chunk_count = committed_.heap_chunk_count;
  working_.heap_cursor = committed_.heap_cursor;
  working_.allocation_end = committed_.allocation_end;
  publish_regions();
  return file_.set_length(committed_.allocation_end);
}

// roll_back reads the log at this path, so it has to follow the index file's name.
void Storage::moved_to(const std::string& new_path) {
  if (undo_) undo_->set_path(sibling(new_path, "undo"));
}

// The directory is synced so that the rename itself is durable. kept_file_ takes the handle only
// when both steps succeed.
Status Storage::replace(const std::string& from, const std::string& to, os::File file) {
  if (auto renamed = os::rename_path(from, to); !renamed) return renamed;
  if (auto synced = sync_dir(to); !synced) return synced;
  kept_file_ = std::move(file);
  return {};
}

}  // namespace vantrel::storage
