// Storage: one open index file — its file handle (and, for a writer, the
// exclusive lock), its mappings, its two in-memory headers and the writer's
// undo log.
//
// A writer Storage appends slots, writes graph records, rewrites neighbour
// lists and commits; a reader Storage maps the same file read-only and
// follows the writer. The owner (the graph handle) serialises calls: appends,
// record writes and commits never run concurrently with each other. While no
// commit runs, `neighbors`, `store_list`, `save_lists` and the read accessors
// may be called from several linking threads (the graph keeps two threads off
// the same list). Dropping a Storage unmaps and closes everything; it never
// commits.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"
#include "../os/file.hpp"
#include "../format/file_header.hpp"
#include "geometry.hpp"
#include "neighbor_list.hpp"
#include "pending_lists.hpp"
#include "region.hpp"
#include "saved_lists.hpp"
#include "undo_log.hpp"
#include "warming.hpp"

namespace vantrel::storage {

using format::FileHeader;

// Published block: words the writer updates between commits for readers.
inline constexpr std::uint64_t kPublishedSlotCountAt = 0x20000;
inline constexpr std::uint64_t kPublishedSegmentsAt = 0x20008;
inline constexpr std::uint64_t kPublishedHeapChunksAt = 0x20010;
inline constexpr std::uint64_t kPublishedSegmentTablePagesAt = 0x20018;
inline constexpr std::uint64_t kPublishedHeapTablePagesAt = 0x20020;
inline constexpr std::uint64_t kPublishedSegmentTableAt = 0x20040;
inline constexpr std::uint64_t kPublishedHeapTableAt = 0x21040;

inline constexpr std::uint64_t kMaxSlots = 0xFFFFFFFFull;  // slots stay below the empty marker
inline constexpr std::uint64_t kMaxHeapChunks = 0xFFFFFF;  // a chunk index has 24 bits in a record word

// Region counts a writer has published beyond its last commit.
struct PublishedCounts {
  std::uint64_t segments = 0;
  std::uint64_t heap_chunks = 0;
  std::uint64_t segment_table_pages = 0;
  std::uint64_t heap_table_pages = 0;
};

// Where a slot's graph record lies.
struct RecordLocation {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;  // of the record within the segment
  std::uint64_t word = 0;    // layer count, heap offset and heap chunk
};

constexpr std::uint64_t record_layers(std::uint64_t word) noexcept { return word & 0xFF; }

// A write asked of a reader's Storage.
Error read_only_error();
// Damage found in the file's committed data while reading it: `what` (a
// sentence naming the value found) and the advice to check the file, as a
// Corrupt error.
Error damaged(std::string what);
// Neither header copy of the file at `path` is valid.
Error no_valid_header(const std::string& path);
// The error for a file that ends before the regions its header covers.
Error file_truncated();
// Gives [offset, offset + length) of `file`, which holds nothing anyone reads
// yet, its blocks on disk (growing the file to cover it), so that writes
// through a mapping of it never meet a full disk; an Io error ("Can't reserve
// ...", the OS text, what to do) when the disk has no room.
Status reserve_unused(const os::File& file, std::uint64_t offset, std::uint64_t length);
Error reserve_failed(std::uint64_t offset, std::uint64_t length, const Error& cause);

// A count that searches read while the writer raises it (the slot count, as
// a batch appends beside them): relaxed atomic loads and stores, copied and
// moved as its value.
class SharedCount {
 public:
  SharedCount(std::uint64_t value = 0) noexcept : value_(value) {}
  SharedCount(const SharedCount& other) noexcept : value_(other.get()) {}
  SharedCount& operator=(const SharedCount& other) noexcept {
    value_.store(other.get(), std::memory_order_relaxed);
    return *this;
  }
  SharedCount& operator=(std::uint64_t value) noexcept {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }
  operator std::uint64_t() const noexcept { return get(); }

 private:
  std::atomic<std::uint64_t> value_;
};

class Storage {
 public:
  // Opens `path` as its writer: creates a new index when the file is absent
  // or empty, otherwise validates it and repairs an interrupted commit. The
  // metric, precision and graph parameters are used only when creating.
  // While another writer holds the lock, the open tries again for up to
  // `lock_wait` before it fails as locked.
  static Result<Storage> open_with_precision(const std::string& path, std::uint32_t dimensions,
                                             std::uint16_t max_connections, std::uint16_t layer0_connections,
                                             std::uint8_t max_layers, std::uint8_t metric, std::uint8_t precision,
                                             std::chrono::milliseconds lock_wait = {});

  // Converts the older-format file at `path`, held open and locked as
  // `old_file`, into a current-format file (euclidean, full precision, the
  // old graph's parameters), commits it and renames it over `path`. The
  // Storage returned keeps `old_file` open, and so locked, while it lives.
  // On failure the old file is as it was.
  static Result<Storage> migrate(const std::string& path, os::File old_file, std::uint32_t dimensions);

  // Opens an existing index read-only, without a lock.
  static Result<Storage> open_read_only(const std::string& path, std::uint32_t dimensions);

  Storage(Storage&&) noexcept;
  Storage& operator=(Storage&&) noexcept;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  // --- State ---
  bool writable() const noexcept { return writable_; }
  bool failed() const noexcept { return failed_; }
  const Geometry& geometry() const noexcept { return geometry_; }
  const FileHeader& working_header() const noexcept { return working_; }
  FileHeader& working_header() noexcept { return working_; }
  const FileHeader& committed_header() const noexcept { return committed_; }
  std::uint64_t current_copy() const noexcept { return current_copy_; }
  std::uint64_t sequence() const noexcept { return sequence_; }
  // Slots usable in memory: appended (writer) or visible (reader).
  std::uint64_t slot_count() const noexcept { return slot_count_; }
  std::size_t mapped_segments() const noexcept { return segments_.size(); }
  std::size_t mapped_heap_chunks() const noexcept { return heap_chunks_.size(); }
  const Segment& segment(std::size_t i) const noexcept { return segments_[i]; }
  const Region& heap_chunk(std::size_t i) const noexcept { return heap_chunks_[i]; }
  const Undo* undo() const noexcept { return undo_.get(); }

  // The published slot count: slots whose vector and record are complete.
  std::uint64_t published_slot_count() const noexcept;
  // The segments the writer has published, read now: every slot it has
  // appended lies in them, linked or not.
  std::uint64_t published_segments() const noexcept { return published_.load_word(kPublishedSegmentsAt); }
  void publish_slot_count(std::uint64_t slots) const noexcept;

  // --- Vectors and records ---
  // Appends a vector under `id` in the next slot and returns the slot.
  Result<std::uint64_t> append(std::uint64_t id, std::span<const float> vector);
  // Appends the vectors `floats` (`ids.size()` of them) under `ids` in the
  // next slots, as `append` does each, as far as the segment of the first
  // reaches (a first slot beyond the mapped segments is appended alone, by
  // `append`, which adds the segment); returns how many it appended. The
  // vectors go into the file through the file, in one write, rather than
  // through the mapping: pages the writer's mapping never wrote are cleaned
  // for write-back at the next sync without a TLB shootdown of every thread
  // of the process, and the appends take no page faults.
  Result<std::uint64_t> append_run(std::span<const std::uint64_t> ids, std::span<const float> floats);
  // Whether appending the next slot adds a segment, or writing the record of
  // `layers` layers of a slot adds a heap chunk: what searches read changes
  // then. Otherwise an append and a record write only memory no list names
  // yet and the slot count, so searches may run beside them.
  bool next_append_grows() const noexcept { return geometry_.capacity(segments_.size()) <= slot_count_; }
  bool next_record_grows(std::uint64_t layers) const noexcept;

  // The stored components of a slot as raw bytes (f32 or binary16, as the
  // index's precision), for the distance kernels. The slot must be below the
  // slot count; no check is made here.
  const std::byte* vector_bytes(std::uint64_t slot) const noexcept {
    const SlotPosition p = geometry_.locate(slot);
    const Segment& s = segments_[p.segment];
    return s.region.data() + s.vector_offset + p.index * geometry_.vector_bytes();
  }
  // The code of a slot (quantized precision), as `vector_bytes`.
  const std::byte* code_bytes(std::uint64_t slot) const noexcept {
    const SlotPosition p = geometry_.locate(slot);
    const Segment& s = segments_[p.segment];
    return s.region.data() + s.code_offset + p.index * geometry_.code_bytes();
  }
  // What the walks read of a slot: its code when the index keeps codes, else
  // its vector.
  const std::byte* walk_bytes(std::uint64_t slot) const noexcept {
    return geometry_.quantized() ? code_bytes(slot) : vector_bytes(slot);
  }
  // The vector of a slot as floats: a view of the mapping in full precision;
  // in half precision, widened into `scratch` and a view of that.
  Result<std::span<const float>> vector(std::uint64_t slot, std::vector<float>& scratch) const;

  // "Index out of bounds: {slot} (count is {slot count})".
  Error out_of_bounds(std::uint64_t slot) const;
  Result<std::uint64_t> slot_id(std::uint64_t slot) const;
  Result<std::uint64_t> slot_epoch(std::uint64_t slot) const;
  // The delete epoch of a slot below the slot count, for the search loops
  // that have checked the slot already; no check is made here.
  std::uint64_t slot_epoch_unchecked(std::uint64_t slot) const noexcept {
    return load_shared_word(slot_entry(slot) + 16);  // the entry's third word
  }
  // Drops the slots from `count` on: vectors that a failed insertion appended
  // but never linked. Writer only; never below the committed slot count. A
  // count at or above the slot count changes nothing.
  Status cut_slots(std::uint64_t count);
  // Where a slot's graph record starts, for prefetching only: no check of the
  // word; nullptr for a slot at or beyond the slot count.
  const std::byte* record_address(std::uint64_t slot) const noexcept {
    if (slot >= slot_count_) return nullptr;
    const SlotPosition p = geometry_.locate(slot);
    const Segment& s = segments_[p.segment];
    return s.region.data() + s.record_offset + p.index * geometry_.record_bytes();
  }
  Status set_slot_epoch(std::uint64_t slot, std::uint64_t epoch) const;

  // --- Reading a cold file ---
  // A fault on a page that is not in memory reads around it, as far as the
  // device's read-ahead window (megabytes on some disks: on a cold file, most
  // of it for one query; under a memory limit, evicting pages still in use).
  // A page already being read when it is touched reads nothing more, so while
  // the file is cold the walks ask for every page they read before reading
  // it: all the vectors of a neighbour list, the records (and upper lists) of
  // the nodes they expand, the entry's vector, the slot entries they test, so
  // the pages come in together; scans in slot order ask for the slots ahead
  // of them (ScanAhead). Where the device reads far around a fault, the
  // regions are also advised for random access (reads_far_around, region.hpp).
  //
  // Whether the file is cold: fewer than three quarters of a sample of pages
  // of the written vectors were in memory when last sampled (at open, then
  // on every 256th walk over this file, whichever thread makes it and
  // whatever else that thread searches). Any thread that may search may call
  // these.
  bool cold() const noexcept { return residency_->cold.load(std::memory_order_relaxed); }
  // The same for the vectors of a quantized index, whose walks read codes
  // (the sample judges the codes for `cold`); `cold` for any other index.
  bool vectors_cold() const noexcept { return residency_->vectors_cold.load(std::memory_order_relaxed); }
  // For a walk as it starts: counts the walks over this file, samples again
  // on every 256th; returns whether the file is cold.
  bool cold_for_walk() const noexcept;
  // Samples the residency of the written vectors now.
  void sample_residency() const noexcept;
  // The sample an open takes; on a cold file it also asks for the upper
  // layers' lists.
  void sample_residency_at_open();
  // The areas of a segment, for `ask_to_read_slots` (bits may be combined).
  enum SlotAreas : unsigned { kEntries = 1, kVectors = 2, kRecords = 4, kCodes = 8 };
  // Starts reading, in the background, the given areas of the slots
  // [first, first + count) that exist.
  void ask_to_read_slots(std::uint64_t first, std::uint64_t count, unsigned areas) const noexcept;
  // Asks for the record of `slot` and, on `layer` >= 1, for its list there,
  // which the record locates: waits for the record's page to find it. A
  // record that can't be read is passed over (the walk reports it).
  void ask_to_read_list(std::uint64_t slot, std::uint64_t layer) const;

  Result<RecordLocation> record(std::uint64_t slot) const;
  // A node's list on `layer` (empty beyond its layer count): for the writer,
  // its changed copy when it has changed a list of a committed node since
  // the last commit; otherwise the list in the file.
  Result<NeighborList> neighbors(std::uint64_t slot, std::uint64_t layer) const;
  // `list`, the list of `slot` on `layer` in the file, as the writer holds
  // it: its copy when the writer has changed the committed node's lists.
  // Any thread that may search or link may call it.
  NeighborList as_written(std::uint64_t slot, std::uint64_t layer, NeighborList list) const noexcept {
    return pending_ ? pending_->list_or(slot, layer, list) : list;
  }
  // The list a change of `slot`'s list on `layer` writes into: `list` (as
  // `neighbors` gave it) for a node the last commit does not cover; for one
  // it covers, the copy of its lists kept aside until the commit, made on the
  // first change. The linking thread that holds the node's lock only.
  Result<NeighborList> list_to_change(std::uint64_t slot, std::uint64_t layer, NeighborList list);
  // The changed lists of committed nodes the next commit writes, by node.
  const PendingLists* pending_lists() const noexcept { return pending_.get(); }
  // The list of `layer` (>= 1) of a node's upper-layer entry; nullopt when a
  // reader has not mapped the heap chunk yet.
  Result<std::optional<NeighborList>> upper_list(std::uint64_t word, std::uint64_t layer) const;
  // Writes a new node's record: one list per layer, layer 0 first.
  Status write_record(std::uint64_t slot, std::span<const std::span<const std::uint32_t>> lists);

  // --- Commit, undo and recovery ---
  // Before the lists of the given slots change: while lists are kept
  // (below), keeps in memory the lists of those below the kept end, each as
  // it was before its first change. Safe to call from several linking
  // threads at once. (A committed node's lists are also copied aside on
  // their first change, by `list_to_change`, and reach the undo file at the
  // commit.)
  Status save_lists(std::span<const std::uint64_t> slots);
  // An insertion or batch that may fail part way: from `keep_lists_below`
  // until `drop_kept_lists`, `save_lists` keeps the lists of slots below
  // `end` that the insertion is about to change, and `restore_kept_lists`
  // writes them back as they were, so a failed insertion leaves every list it
  // pruned whole (and the next commit commits the graph of before). The
  // writer's thread only, around the linking.
  void keep_lists_below(std::uint64_t end);
  void restore_kept_lists() noexcept;
  void drop_kept_lists() noexcept;
  // Makes everything durable and stamps `deleted` with the next delete epoch.
  // Past its first step (`write_changed_lists`, which it makes unless made
  // already) a commit changes nothing searches of this Storage read but the
  // slots' delete stamps, which they read as atomic words: the owner may let
  // searches run beside the rest of it.
  Status commit_deleting(std::span<const std::uint64_t> deleted);
  // A commit's first step alone: the committed lists the writer changed are
  // saved to the undo file and written into the file; the copies stay, and
  // the writer reads them, until `drop_written_copies` (so searches may run
  // beside this step too). A failure sets the failed flag, as any commit
  // step's does.
  Status write_changed_lists();
  // Drops the copies `write_changed_lists` wrote: the file holds the same
  // lists now. While no search runs.
  void drop_written_copies() noexcept;
  // Writes `header` into the copy that is not current, with the next
  // sequence, by one pwrite within one page: a process killed there leaves
  // the copy as it was or whole (the kernel copies a page of a write at once
  // and looks for a fatal signal only between pages), where a copy through
  // the mapping could be left torn. A failure leaves the copies' roles as
  // they were.
  Status write_header(const FileHeader& header);
  // Makes everything written to the file, through its mappings or not, durable.
  Status sync() const;
  // Cuts the file back to the last commit's allocation end, dropping the
  // regions appended since, when nothing beyond the commit holds a slot and
  // no reader can have been shown one there (no slot or table page published
  // beyond it): after a failed insertion or batch, and at a writer's open
  // after a crash. Otherwise, or when the file is no longer, nothing changes
  // (the next appends reuse the space). Writer only, under its exclusive use.
  Status give_back_unused();
  // Points the undo log at the undo file beside a new index path.
  void moved_to(const std::string& new_path);
  // Renames `from` over `to`, syncs the directory and keeps `file` open for
  // as long as this Storage lives.
  Status replace(const std::string& from, const std::string& to, os::File file);

  // --- Readers ---
  // Reader only: the list of a node of the adopted commit on `layer` as the
  // commit holds it, read from the writer's undo file, for a list the writer
  // has changed since (one with an entry at or beyond the commit's slot
  // count). nullopt when the undo file saves none for this commit (it is
  // gone, or belongs to a later commit the reader has not adopted yet). Any
  // thread that may search may call it.
  std::optional<std::span<const std::uint32_t>> saved_list(std::uint64_t slot, std::uint64_t layer) const {
    if (!saved_lists_) return std::nullopt;
    return saved_lists_->find(*this, slot, layer);
  }
  // Reader only: how many nodes of the adopted commit the undo file beside
  // the index saves, read in full now: the lists a writer has changed and
  // not committed (it is working, or it died or was closed without a flush).
  std::uint64_t pending_saved_lists() const { return saved_lists_ ? saved_lists_->load_all(*this) : 0; }
  const std::string& undo_path() const noexcept { return undo_path_; }

  // Follows the writer: adopts the newest whole header copy, maps regions the
  // writer has added (remapping any whose offsets changed) and raises the
  // visible slot count to what the writer has published.
  Status refresh();
  struct NewestHeader {
    FileHeader header;
    unsigned copy = 0;
    // Checksum and sequence of copy 0 and copy 1; only when both were valid.
    std::optional<std::array<std::uint64_t, 4>> fingerprint;
    unsigned reads = 0;  // how many times both copies were read
  };
  // Reads both header copies out of the header block, 8 bytes at a time,
  // rereading while a copy is invalid and still changing (it is being
  // written). `path` names the file in the error when neither copy is valid.
  static Result<NewestHeader> newest_header(const Region& block, const std::string* path);
  // The newest whole header of the index at `path`, read without a lock and
  // with the refusals of a read-only open (no file, a directory, the older
  // format, no valid header copy): how tools learn an index's settings.
  static Result<NewestHeader> read_newest_header(const std::string& path);

  // --- Warming and huge pages (advice only; never an error) ---
  // Starts a thread that reads the written parts of the mappings in.
  void warm();
  bool warming_running() const noexcept { return warming_ && !warming_->finished(); }
  const Warming* warming() const noexcept { return warming_.get(); }
  // The release step of the index that owns this Storage: stops and joins the
  // warming thread, throwing if the join fails, so that the fault can still
  // be reported (vantrel_free); dropping the Storage afterwards cannot fail.
  void release();
  // The (address, length) ranges of the mappings that hold written data.
  std::vector<MemoryRange> written() const;
  // Those of the heap chunks (the upper layers' lists) alone.
  std::vector<MemoryRange> written_heap() const;
  // Asks for transparent huge pages over the vectors of committed slots, and
  // keeps asking as commits and refreshes add more.
  void use_huge_pages();
  // Raises the slot count up to which huge pages are asked for.
  void raise_huge_page_target(std::uint64_t slots);

  // --- Layout ---
  Result<Region> allocate(std::uint64_t size);
  // The kind of region push_region adds.
  enum class RegionKind { Segment, HeapChunk };
  Result<Region> push_region(RegionKind kind, std::uint64_t size);
  // Maps the regions the header (and, for a reader, the published block) covers.
  Status map_regions(std::optional<PublishedCounts> published);
  void publish_regions() const;

  // --- Helpers shared with the index and tests ---
  static std::string sibling(const std::string& path, const std::string& suffix);
  static Status sync_dir(const std::string& path);
  // The file at `path`, opened read-write and locked; created (empty) when
  // there was none, which `created` tells. A lock held elsewhere is tried
  // again, a few milliseconds apart, until `lock_wait` has passed.
  struct LockedOpen {
    os::File file;
    bool created = false;
  };
  static Result<LockedOpen> open_locked(const std::string& path, std::chrono::milliseconds lock_wait = {});
  static Result<bool> is_at(const os::File& file, const std::string& path);
  // Whether `path` still names the file this Storage has open (a reader asks
  // after a compaction may have renamed a new file over it).
  Result<bool> is_file_at(const std::string& path) const { return is_at(file_, path); }

 private:
  Storage(os::File file, bool writable, Region published, FileHeader header, std::uint64_t copy, Geometry geometry);
  static Result<Storage> make(os::File file, bool writable, Region published, FileHeader header, std::uint64_t copy);
  // The header of a new index with these settings, or why they are refused;
  // touches no file.
  static Result<FileHeader> new_header(std::uint32_t dimensions, std::uint16_t max_connections,
                                       std::uint16_t layer0_connections, std::uint8_t max_layers, std::uint8_t metric,
                                       std::uint8_t precision);
  // Writes a new index with `header` (from new_header) into the empty (or
  // never completed) `file`; `created` when this open made the file, which a
  // failure then removes.
  static Result<Storage> initialize(os::File file, const std::string& path, FileHeader header, bool created = false);
  static Result<Storage> load(os::File file, Region published, std::uint32_t dimensions, const std::string& path);

  Result<std::optional<Region>> map_checked(std::uint64_t offset, std::uint64_t length, bool strict,
                                            std::optional<std::uint64_t>& file_length) const;
  Status map_table_pages(std::vector<Region>& pages, const std::vector<std::uint64_t>& header_pages,
                         std::uint64_t published_count, std::uint64_t published_at,
                         std::optional<std::uint64_t>& file_length);
  Status recover();
  Status roll_back();
  Status commit_steps(std::span<const std::uint64_t> deleted);
  // The commit's first step: the committed lists the writer changed go to
  // the undo file in one durable write, then the copies over them.
  Status write_pending_lists();
  // `write_pending_lists` without dropping the copies.
  Status save_and_write_copies();
  // The list of `slot` on `layer` in the file, whatever the writer keeps aside.
  Result<NeighborList> file_neighbors(std::uint64_t slot, std::uint64_t layer) const;
  // Appends the undo record of `slot`'s lists as the file holds them.
  Status append_undo_record(std::vector<std::byte>& buffer, std::uint64_t slot) const;
  void ask_for_huge_pages();

  // Segment `index` over its mapped region, with its areas placed.
  Segment segment_over(std::uint64_t index, Region region) const;
  std::byte* slot_entry(std::uint64_t slot) const noexcept {
    const SlotPosition p = geometry_.locate(slot);
    return segments_[p.segment].region.data() + kSlotEntryBytes * p.index;
  }

  // Declared first so that a move-assignment stops the old warming thread
  // before it replaces any mapping; the destructor stops it first as well.
  std::unique_ptr<Warming> warming_;
  // The verdict of the last residency sample and the walks over this file
  // that decide when to sample again (boxed so that a Storage moves).
  struct Residency {
    std::atomic<bool> cold{false};
    std::atomic<bool> vectors_cold{false};
    std::atomic<std::uint64_t> walks{0};
  };
  std::unique_ptr<Residency> residency_ = std::make_unique<Residency>();
  // The lists an insertion in progress changed, as they were (see
  // `keep_lists_below`); active only while an insertion keeps them.
  struct KeptList {
    std::uint64_t slot;
    std::uint64_t layer;
    std::size_t at;  // its entries in `entries`
    std::size_t capacity;
  };
  struct KeptLists {
    std::mutex mutex;
    bool active = false;  // between keep_lists_below and drop_kept_lists
    std::uint64_t end = 0;
    std::uint64_t capacity = 0;  // slots `kept` covers
    std::unique_ptr<std::atomic<std::uint64_t>[]> kept;  // a bit by slot; set (release) once its lists are copied
    std::vector<KeptList> lists;
    std::vector<std::uint32_t> entries;
  };
  // Boxed so that a Storage moves.
  std::unique_ptr<KeptLists> kept_lists_ = std::make_unique<KeptLists>();
  Status keep_lists(std::span<const std::uint64_t> slots);
  // Readers only: checksum and sequence of copy 0 and copy 1 as last seen.
  std::optional<std::array<std::uint64_t, 4>> fingerprint_;
  bool huge_pages_ = false;
  std::uint64_t huge_pages_slots_ = 0;
  std::vector<Segment> segments_;
  std::vector<Region> heap_chunks_;
  std::vector<Region> segment_table_pages_;
  std::vector<Region> heap_table_pages_;
  FileHeader working_;
  FileHeader committed_;
  std::unique_ptr<Undo> undo_;
  // Writer only, beside the undo log: the committed lists changed since the
  // last commit.
  std::unique_ptr<PendingLists> pending_;
  bool copies_written_ = false;  // the copies are in the file, not dropped yet
  // Readers only: the undo file's path and what it saves for the adopted
  // commit (made again whenever another commit is adopted).
  std::string undo_path_;
  std::unique_ptr<SavedLists> saved_lists_;
  Geometry geometry_;
  Region published_;  // file bytes [0, 0x30000): both header copies and the published block
  std::uint64_t current_copy_ = 0;
  std::uint64_t sequence_ = 0;
  SharedCount slot_count_ = 0;
  os::File file_;
  std::optional<os::File> kept_file_;
  bool writable_ = false;
  bool failed_ = false;
};

}  // namespace vantrel::storage
