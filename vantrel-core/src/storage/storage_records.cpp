// Slots, vectors and graph records.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "../distance/codes.hpp"
#include "../distance/half.hpp"
#include "../format/le_bytes.hpp"
#include "storage.hpp"

namespace vantrel::storage {

using format::HeapCursor;
using format::corrupt;
using format::load_le;
using format::store_le;
namespace {

static_assert(std::endian::native == std::endian::little,
              "vectors and lists are read in place from the little-endian file");

// Byte offsets within a slot entry, which is made of 8-byte words. The id and the reserved word
// are stored plainly; the epoch goes through the shared-word calls because set_slot_epoch can
// change it after the slot has been appended.
constexpr std::uint64_t kSlotIdAt = 0;
constexpr std::uint64_t kSlotReservedAt = 8;
constexpr std::uint64_t kSlotEpochAt = 16;

}  // namespace

// The suffix is glued straight onto the text, so callers pass a clause with no closing full stop.
Error damaged(std::string what) { return corrupt(std::move(what) + ", so the index file is damaged"); }

Error read_only_error() {
  return raised(ErrorKind::ReadOnly,
                "This index was opened as a reader, which only searches\nhelp: to add, delete, flush or compact, open "
                "it as a writer; an index has one writer at a time");
}

namespace {

Error invalid_upper_reference() {
  return damaged("A graph record places its upper layers outside the heap the file holds");
}

Error invalid_record(std::uint64_t slot, std::uint64_t layers, std::uint64_t max_layers) {
  return damaged("Slot " + std::to_string(slot) + "'s graph record gives it " + std::to_string(layers) +
                 " layers, but a node has 1 to " + std::to_string(max_layers));
}

}  // namespace

Error Storage::out_of_bounds(std::uint64_t slot) const {
  return raised(ErrorKind::Other,
                "Index out of bounds: " + std::to_string(slot) + " (count is " + std::to_string(slot_count_) + ")");
}

// Repeats the cursor step of write_record without changing anything, so the two must stay in
// agreement. A record of one layer takes no heap space and so can't cause growth. An entry that
// doesn't fit in the current chunk would start the next one, and the answer is whether that chunk
// still has to be added.
bool Storage::next_record_grows(std::uint64_t layers) const noexcept {
  if (layers < 2) return false;
  const std::uint64_t need = geometry_.upper_entry_bytes(layers);
  HeapCursor cursor = HeapCursor::from_word(working_.heap_cursor);
  if (cursor.offset + need > geometry_.heap_chunk_size(cursor.chunk)) cursor = HeapCursor{cursor.chunk + 1, 0};
  return cursor.chunk >= heap_chunks_.size();
}

// Writes one vector into the slot after the last and returns that slot's number. All refusals come
// before slot_count_ moves, so a failed call leaves the count as it was, though segments already
// added stay.
Result<std::uint64_t> Storage::append(std::uint64_t id, std::span<const float> vector) {
  if (!writable_) return fail(read_only_error());
  if (vector.size() != geometry_.dimensions()) {
    return fail(ErrorKind::Other, "Vector dimension mismatch: expected " + std::to_string(geometry_.dimensions()) +
                                      ", got " + std::to_string(vector.size()));
  }
  // Checked before any segment is added, so a vector refused here costs no file growth.
  if (geometry_.half()) {
    if (auto checked = half::check(vector, geometry_.dimensions()); !checked) return fail(std::move(checked.error()));
  }
  const std::uint64_t slot = slot_count_;
  if (slot > kMaxSlots - 1) {
    return fail(ErrorKind::Full, "The index is full: it holds at most " + std::to_string(kMaxSlots) +
                                     " vectors\nhelp: split the vectors across indexes");
  }
  // The capacity of all segments together must exceed the slot number: with room for 100 slots,
  // slot 99 fits and slot 100 adds a segment. Each new segment is in segments_ and counted in
  // working_ before publish_regions runs.
  while (geometry_.capacity(segments_.size()) <= slot) {
    const std::uint64_t index = segments_.size();
    auto region = push_region(RegionKind::Segment, geometry_.segment_size(index));
    if (!region) return fail(std::move(region.error()));
    segments_.push_back(segment_over(index, std::move(*region)));
    working_.segment_count += 1;
    publish_regions();
    ask_for_huge_pages();
  }

  // Every word of the entry is set afresh, since a slot given up by cut_slots still holds its old
  // id and epoch.
  std::byte* entry = slot_entry(slot);
  store_le<std::uint64_t>(entry, kSlotIdAt, id);
  store_le<std::uint64_t>(entry, kSlotReservedAt, 0);
  store_shared_word(entry + kSlotEpochAt, 0);

  std::byte* destination = const_cast<std::byte*>(vector_bytes(slot));
  if (geometry_.half()) {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      store_le<std::uint16_t>(destination, 2 * i, half::narrow(vector[i]));
    }
  } else {
    std::memcpy(destination, vector.data(), vector.size_bytes());
  }
  // The codes are computed from the caller's full floats, not from the narrowed halves just
  // stored.
  if (geometry_.quantized()) distance::codes::encode(vector, const_cast<std::byte*>(code_bytes(slot)));
  // Raised only once the entry, vector and codes are in place; the accessors here refuse slots at
  // or past this count.
  slot_count_ = slot + 1;
  return slot;
}

// Appends as many vectors from the front of the run as one segment can take, and returns how many
// that was. The count can be smaller than the run, so a caller has to come back with the
// remainder.
Result<std::uint64_t> Storage::append_run(std::span<const std::uint64_t> ids, std::span<const float> floats) {
  if (!writable_) return fail(read_only_error());
  const std::size_t dims = geometry_.dimensions();
  // Refusing an empty run also protects the code below, which reads ids[0] and subtracts 1 from
  // the size.
  if (ids.empty() || floats.size() != ids.size() * dims) {
    return fail(ErrorKind::Other, "A run of " + std::to_string(ids.size()) + " vectors came with " +
                                      std::to_string(floats.size()) + " floats for vectors of " + std::to_string(dims));
  }
  // Growth is left to append, which takes just the first vector; the rest of the run can follow in
  // a later call.
  if (next_append_grows()) {
    auto slot = append(ids[0], floats.first(dims));
    if (!slot) return fail(std::move(slot.error()));
    return std::uint64_t{1};
  }
  // The limit is tested for the whole run, so a run that would pass it is refused entirely, even
  // if its first vectors would fit.
  const std::uint64_t first = slot_count_;
  if (first + ids.size() - 1 > kMaxSlots - 1) {
    return fail(ErrorKind::Full, "The index is full: it holds at most " + std::to_string(kMaxSlots) +
                                     " vectors\nhelp: split the vectors across indexes");
  }
  const SlotPosition p = geometry_.locate(first);
  // Stops the run at the end of the segment holding its first slot. If the segments up to this one
  // hold 100 slots and first is 90, a run of 25 is cut to 10.
  const std::uint64_t count = std::min<std::uint64_t>(ids.size(), geometry_.capacity(p.segment + 1) - first);
  const std::span<const float> run = floats.first(count * dims);
  // Only the part being taken now is checked; a bad value further on is reported by the call that
  // reaches it.
  if (geometry_.half()) {
    if (auto checked = half::check(run, dims); !checked) return fail(std::move(checked.error()));
  }
  const Segment& segment = segments_[p.segment];
  const std::uint64_t at = segment.vector_offset + p.index * geometry_.vector_bytes();
  if (at + count * geometry_.vector_bytes() > segment.region.length()) panic("a run of vectors past its segment");
  std::span<const std::byte> bytes = std::as_bytes(run);
  // Kept per thread so that its memory is reused from one run to the next.
  thread_local std::vector<std::byte> narrowed;
  if (geometry_.half()) {
    narrowed.resize(run.size() * 2);
    for (std::size_t i = 0; i < run.size(); ++i) store_le<std::uint16_t>(narrowed.data(), 2 * i, half::narrow(run[i]));
    bytes = narrowed;
  }
  // The vectors go out in one file write, at the segment's place in the file plus the offset
  // inside it. If the write fails, slot_count_ hasn't moved, so whatever was written lies beyond
  // the slots in use.
  if (auto written = file_.write_all_at(bytes, segment.region.file_offset() + at); !written) {
    return fail(with_context(std::move(written.error()), "Failed to write the appended vectors"));
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    std::byte* entry = slot_entry(first + i);
    store_le<std::uint64_t>(entry, kSlotIdAt, ids[i]);
    store_le<std::uint64_t>(entry, kSlotReservedAt, 0);
    store_shared_word(entry + kSlotEpochAt, 0);
    if (geometry_.quantized()) {
      distance::codes::encode(run.subspan(i * dims, dims), const_cast<std::byte*>(code_bytes(first + i)));
    }
  }
  slot_count_ = first + count;
  return count;
}

// Where the result points depends on the format. With half floats it views scratch, so it lasts
// only until scratch is next changed; otherwise it points straight into the segment's region and
// scratch is left alone.
Result<std::span<const float>> Storage::vector(std::uint64_t slot, std::vector<float>& scratch) const {
  if (slot >= slot_count_) return fail(out_of_bounds(slot));
  const SlotPosition p = geometry_.locate(slot);
  const Segment& segment = segments_[p.segment];
  const std::uint64_t at = segment.vector_offset + p.index * geometry_.vector_bytes();
  if (at + geometry_.vector_bytes() > segment.region.length()) panic("read past the end of a region");
  const std::byte* bytes = segment.region.data() + at;
  if (geometry_.half()) {
    half::widen(std::span(reinterpret_cast<const half::Half*>(bytes), geometry_.dimensions()), scratch);
    return std::span<const float>(scratch);
  }
  return std::span<const float>(reinterpret_cast<const float*>(bytes), geometry_.dimensions());
}

// Lowers the count but never raises it, and releases no segments. With 100 slots committed and 130
// in use, a request for 110 gives 110, one for 150 leaves 130, and one for 90 is refused.
Status Storage::cut_slots(std::uint64_t count) {
  if (!writable_) return fail(read_only_error());
  if (count < committed_.slot_count) {
    return fail(ErrorKind::Other, "Cannot cut the slot count back to " + std::to_string(count) + ": the last commit holds " +
                                      std::to_string(committed_.slot_count) + " slots");
  }
  // The dropped slots lie beyond what readers were shown and what the header
  // covers; the next append simply writes over them.
  slot_count_ = std::min(slot_count_.get(), count);
  return {};
}

Result<std::uint64_t> Storage::slot_id(std::uint64_t slot) const {
  if (slot >= slot_count_) return fail(out_of_bounds(slot));
  return load_le<std::uint64_t>(slot_entry(slot), kSlotIdAt);
}

Result<std::uint64_t> Storage::slot_epoch(std::uint64_t slot) const {
  if (slot >= slot_count_) return fail(out_of_bounds(slot));
  return load_shared_word(slot_entry(slot) + kSlotEpochAt);
}

// Can be const because it changes the slot's bytes in the region and no member of the object.
Status Storage::set_slot_epoch(std::uint64_t slot, std::uint64_t epoch) const {
  if (!writable_) return fail(read_only_error());
  if (slot >= slot_count_) return fail(out_of_bounds(slot));
  store_shared_word(slot_entry(slot) + kSlotEpochAt, epoch);
  return {};
}

// Finds the slot's record and checks its layer count before anyone relies on it. The word is
// loaded once and returned with the location, so callers work from the very value that was
// checked.
Result<RecordLocation> Storage::record(std::uint64_t slot) const {
  if (slot >= slot_count_) return fail(out_of_bounds(slot));
  const SlotPosition p = geometry_.locate(slot);
  const Segment& segment = segments_[p.segment];
  const std::uint64_t offset = segment.record_offset + p.index * geometry_.record_bytes();
  // The offset follows from the geometry alone, so a bad one panics; the layer count below comes
  // from the file, so a bad one is returned as an error.
  if (offset % 8 != 0 || offset + 8 > segment.region.length()) panic("bad word");
  const std::uint64_t word = load_shared_word(segment.region.data() + offset);
  const std::uint64_t layers = record_layers(word);
  if (layers < 1 || layers > geometry_.max_layers()) return fail(invalid_record(slot, layers, geometry_.max_layers()));
  return RecordLocation{p.segment, offset, word};
}

// Decodes the word packed by write_record: chunk from bit 40 up, byte offset in the 32 bits above
// the lowest 8. The caller must pass a layer of at least 1 that the record really has, as layer 0
// would wrap the subtraction and the upper limit isn't tested here.
Result<std::optional<NeighborList>> Storage::upper_list(std::uint64_t word, std::uint64_t layer) const {
  const std::uint64_t chunk = word >> 40;
  // A reader may meet a word naming a chunk it hasn't mapped, so it gets an empty optional rather
  // than an error. For a writer the same word means damage.
  if (chunk >= heap_chunks_.size()) {
    if (!writable_) return std::optional<NeighborList>();
    return fail(invalid_upper_reference());
  }
  const Region& region = heap_chunks_[chunk];
  const std::uint64_t offset = (word >> 8) & 0xFFFFFFFFu;
  const std::uint64_t list_bytes = 4 * std::uint64_t{geometry_.max_connections()};
  // The lists of layers 1 and up lie back to back. With 16 connections each takes 64 bytes, so for
  // an entry at offset 256 layer 2 starts at 320 and must end by 384 within the chunk.
  if (offset % 4 != 0 || offset + (layer - 1) * list_bytes + list_bytes > region.length()) {
    return fail(invalid_upper_reference());
  }
  auto* entries = reinterpret_cast<std::uint32_t*>(region.data() + offset + (layer - 1) * list_bytes);
  return std::optional<NeighborList>(NeighborList(entries, geometry_.max_connections()));
}

// The file's list is looked up first even when pending_ exists, because it is handed to list_or; a
// failed lookup is therefore returned without asking pending_.
Result<NeighborList> Storage::neighbors(std::uint64_t slot, std::uint64_t layer) const {
  auto list = file_neighbors(slot, layer);
  if (list && pending_) return pending_->list_or(slot, layer, *list);
  return list;
}

// Decides which list the caller may modify. Without pending_, or for slots from its end() on, that
// is the list passed in; otherwise it is one held by pending_, taken on the slot's first change.
Result<NeighborList> Storage::list_to_change(std::uint64_t slot, std::uint64_t layer, NeighborList list) {
  if (!pending_ || slot >= pending_->end()) return list;
  if (pending_->has(slot)) return pending_->list_or(slot, layer, list);
  auto located = record(slot);
  if (!located) return fail(std::move(located.error()));
  // Scratch of the linking thread: taking a copy allocates only its block.
  thread_local std::vector<NeighborList> lists;
  // Still holds the previous call's lists, since it outlives the call.
  lists.clear();
  // All layers are gathered although one is about to change: once pending_ has the slot, later
  // calls go to list_or and don't come back here for the others.
  for (std::uint64_t l = 0; l < record_layers(located->word); ++l) {
    auto in_file = file_neighbors(slot, l);
    if (!in_file) return fail(std::move(in_file.error()));
    lists.push_back(*in_file);
  }
  return pending_->take(slot, lists, layer);
}

Result<NeighborList> Storage::file_neighbors(std::uint64_t slot, std::uint64_t layer) const {
  // A reader may see a slot through the published count before its record
  // word is written; such a slot simply has no neighbours yet.
  const bool beyond = !writable_ && slot >= working_.slot_count;
  auto located = record(slot);
  if (!located) {
    if (beyond) return NeighborList();
    return fail(std::move(located.error()));
  }
  // Asking above a node's top layer is not an error; it yields an empty list.
  if (layer >= record_layers(located->word)) return NeighborList();
  if (layer == 0) {
    const Segment& segment = segments_[located->segment];
    // The layer 0 list follows directly after the record's 8-byte word.
    const std::uint64_t at = located->offset + 8;
    if (at % 4 != 0 || at + 4 * std::uint64_t{geometry_.layer0_connections()} > segment.region.length()) {
      panic("bad neighbor list");
    }
    return NeighborList(reinterpret_cast<std::uint32_t*>(segment.region.data() + at), geometry_.layer0_connections());
  }
  auto list = upper_list(located->word, layer);
  if (!list) {
    if (beyond) return NeighborList();
    return fail(std::move(list.error()));
  }
  return list->value_or(NeighborList());
}

// Stores a node's lists, layer 0 in the slot's segment and the upper ones in the heap. The slot
// must already be appended. Each call with two or more layers takes new heap space, even for a
// slot that had a record before.
Status Storage::write_record(std::uint64_t slot, std::span<const std::span<const std::uint32_t>> lists) {
  if (!writable_) return fail(read_only_error());
  const std::uint64_t layers = lists.size();
  if (layers < 1 || layers > geometry_.max_layers()) {
    return fail(ErrorKind::Other, "A node needs between 1 and " + std::to_string(geometry_.max_layers()) + " layers");
  }
  if (slot >= slot_count_) return fail(out_of_bounds(slot));

  // The complete word for a single-layer node: layer count 1, with no heap offset or chunk.
  std::uint64_t word = 1;
  if (layers >= 2) {
    const std::uint64_t need = geometry_.upper_entry_bytes(layers);
    HeapCursor cursor = HeapCursor::from_word(working_.heap_cursor);
    // An entry never straddles two chunks. With 1000 bytes in the chunk, offset 900 and a need of
    // 192, it starts at offset 0 of the next chunk and the last 100 bytes stay unused.
    if (cursor.offset + need > geometry_.heap_chunk_size(cursor.chunk)) cursor = HeapCursor{cursor.chunk + 1, 0};
    while (cursor.chunk >= heap_chunks_.size()) {
      if (heap_chunks_.size() > kMaxHeapChunks) {
        return fail(ErrorKind::Full,
                    "The index is full: no room for another heap chunk\nhelp: compact it to drop deleted vectors, or "
                    "split the vectors across indexes");
      }
      auto region = push_region(RegionKind::HeapChunk, geometry_.heap_chunk_size(heap_chunks_.size()));
      if (!region) return fail(std::move(region.error()));
      heap_chunks_.push_back(std::move(*region));
      working_.heap_chunk_count += 1;
      publish_regions();
    }
    // The saved cursor points past the entry, while the word keeps its start. Three layers at
    // offset 256 of chunk 1 give 3 + 65536 + 1099511627776 = 1099511693315.
    working_.heap_cursor = HeapCursor{cursor.chunk, cursor.offset + need}.word();
    word = layers | (cursor.offset << 8) | (cursor.chunk << 40);
  }

  const SlotPosition p = geometry_.locate(slot);
  const Segment& segment = segments_[p.segment];
  const std::uint64_t record_at = segment.record_offset + p.index * geometry_.record_bytes();
  std::byte* record_bytes = segment.region.data() + record_at;
  store_list(NeighborList(reinterpret_cast<std::uint32_t*>(record_bytes + 8), geometry_.layer0_connections()),
             lists[0]);
  for (std::uint64_t layer = 1; layer < layers; ++layer) {
    // Goes through the same decoding and bounds checks as a later read, so the word is tested
    // before it is stored in the record.
    auto list = upper_list(word, layer);
    if (!list || !*list) return fail(invalid_upper_reference());
    store_list(**list, lists[layer]);
  }
  // The word goes last: a reader that finds a layer count finds whole lists.
  store_shared_word(record_bytes, word);
  return {};
}

}  // namespace vantrel::storage
