// The file's regions: growth, mapping on open, and the published block.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "../format/le_bytes.hpp"
#include "storage.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::HeapCursor;
using format::corrupt;
using format::kMaxTablePages;
using format::kNoEntryPoint;
using format::kRegionsStart;
namespace {

// Lays out regions in the index file and maps them. When the file grows, push_region takes space
// from allocate at the working header's allocation_end and notes the region's offset in a table
// page; publish_regions then copies the table offsets and counts into the published block. On
// open, map_regions goes the other way: it checks the header's counts, maps the table pages and
// follows their entries to segments and heap chunks. Region offsets are multiples of 64 KiB:
// allocate rounds sizes up to that and map_checked refuses other offsets.
constexpr std::uint64_t kRegionAlignment = 0x10000;

Error counts_mismatch() { return corrupt("Corrupt file header: counts don't match its tables"); }

// Tests the remainder instead of adding b - 1 to a, so a huge count read from a header can't wrap.
// 513 over 512 gives 2, and 0 gives 0; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The two overloads let map_kind below compare offsets with the same code for segments and heap
// chunks.
const Region& region_of(const Segment& segment) { return segment.region; }
const Region& region_of(const Region& region) { return region; }

}  // namespace

// The text promises that the index is unchanged, so it fits a failure that comes before anything
// is committed.
Error reserve_failed(std::uint64_t offset, std::uint64_t length, const Error& cause) {
  return Error({Raised{ErrorKind::Io, "Can't reserve " + std::to_string(length) + " bytes of disk for the index file at offset " +
                                          std::to_string(offset) + ": " + cause.text() +
                                          "\nhelp: free space on the index's file system, or move the index to one "
                                          "with room, then try again; the index holds what it held before this call"}});
}

// The range must hold no live data, as the fallback overwrites it with zeros. That is why load,
// which reserves over existing regions, has to call file.reserve directly.
Status reserve_unused(const os::File& file, std::uint64_t offset, std::uint64_t length) {
  auto reserved = file.reserve(offset, length);
  // Where the file system can't reserve ahead, zeros written through write(2)
  // give the blocks all the same: the range holds nothing yet.
  if (!reserved && reserved.error().os_code() == EOPNOTSUPP) reserved = file.write_zeros(offset, length);
  if (!reserved) return fail(reserve_failed(offset, length, reserved.error()));
  return {};
}

// Both headers start out equal: working_ copies the argument before committed_ moves from it. This
// relies on working_ being declared first, since members are initialized in declaration order; for
// the same reason sequence_ and slot_count_ read committed_, not the moved-from argument.
Storage::Storage(os::File file, bool writable, Region published, FileHeader header, std::uint64_t copy,
                 Geometry geometry)
    : working_(header),
      committed_(std::move(header)),
      geometry_(geometry),
      published_(std::move(published)),
      current_copy_(copy),
      sequence_(committed_.sequence),
      slot_count_(committed_.slot_count),
      file_(std::move(file)),
      writable_(writable) {}

// Maps nothing itself: the new Storage has just its header block, and load follows up with
// map_regions.
Result<Storage> Storage::make(os::File file, bool writable, Region published, FileHeader header, std::uint64_t copy) {
  auto geometry = Geometry::make(header);
  if (!geometry) return fail(std::move(geometry.error()));
  return Storage(std::move(file), writable, std::move(published), std::move(header), copy, *geometry);
}

Storage::Storage(Storage&&) noexcept = default;
Storage& Storage::operator=(Storage&&) noexcept = default;
// The warming thread may still be reading mapped regions, so it is stopped before the members that
// hold them are destroyed.
Storage::~Storage() { warming_.reset(); }

std::uint64_t Storage::published_slot_count() const noexcept { return published_.load_word(kPublishedSlotCountAt); }

// Call it after publish_regions when regions were added, as initialize and load do, so that a
// reader doesn't see slots whose segments aren't published yet.
void Storage::publish_slot_count(std::uint64_t slots) const noexcept {
  published_.store_word(kPublishedSlotCountAt, slots);
}

// The inner offsets depend on how many slots the segment has, so index must be the region's own
// position among the segments.
Segment Storage::segment_over(std::uint64_t index, Region region) const {
  const std::uint64_t slots = geometry_.segment_slots(index);
  return Segment{std::move(region), geometry_.vector_offset(slots), geometry_.code_offset(slots),
                 geometry_.record_offset(slots), 0};
}

Result<Region> Storage::allocate(std::uint64_t size) {
  // Rounds up to a multiple of 64 KiB: 1 becomes 65,536 and 65,537 becomes 131,072. A size too
  // close to 2^64 wraps to a smaller number, which the next check catches.
  const std::uint64_t rounded = (size + kRegionAlignment - 1) & ~(kRegionAlignment - 1);
  const std::uint64_t start = working_.allocation_end;
  // The order matters: start + rounded is computed after the subtraction has shown that it can't
  // wrap.
  if (rounded < size || start > std::numeric_limits<std::uint64_t>::max() - rounded ||
      start + rounded > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(ErrorKind::Other, "File too large");
  }
  const std::uint64_t end = start + rounded;
  // Taken before reserving, because a failed reservation cuts the file back to this length.
  auto length = file_.length();
  if (!length) return fail(std::move(length.error()));
  // The region gets its blocks before it is mapped: the writer touches its
  // pages through the mapping, where a disk without room would be a signal.
  if (auto reserved = reserve_unused(file_, start, rounded); !reserved) {
    // A file system may have grown the file part of the way; the blocks it
    // took go back (nothing lies past the old end).
    if (*length < end) (void)file_.set_length(*length);
    return fail(std::move(reserved.error()));
  }
  auto region = Region::map(file_, start, size, true);
  if (!region) return region;
  // Moved last, so after a failed reservation or mapping the next call starts at the same offset.
  working_.allocation_end = end;
  return region;
}

// Neither adds the region to segments_ or heap_chunks_ nor raises the header's count. The index
// comes from the size of that vector, so the caller must add the region before the next push of
// its kind, or the same table entry is overwritten.
Result<Region> Storage::push_region(RegionKind kind, std::uint64_t size) {
  const bool segment = kind == RegionKind::Segment;
  const std::uint64_t count = segment ? segments_.size() : heap_chunks_.size();
  std::vector<Region>& pages = segment ? segment_table_pages_ : heap_table_pages_;
  std::vector<std::uint64_t>& header_pages = segment ? working_.segment_table_pages : working_.heap_table_pages;
  // With a shift of 9, for example, region 1000 belongs to page 1, entry 488, which is byte 3904
  // of that page.
  const std::uint64_t page = count >> geometry_.table_page_shift();
  if (page == pages.size()) {
    if (page == kMaxTablePages) {
      return fail(ErrorKind::Full,
                  "The index is full: no room for another table page\nhelp: compact it to drop deleted vectors, or "
                  "split the vectors across indexes");
    }
    auto table = allocate(geometry_.table_page_bytes());
    if (!table) return table;
    header_pages.push_back(table->file_offset());
    pages.push_back(std::move(*table));
  }
  // If this fails just after a table page was added, the page stays listed and the next push uses
  // it.
  auto region = allocate(size);
  if (!region) return region;
  const std::uint64_t entry = count & (geometry_.table_page_entries() - 1);
  pages[page].store_word(8 * entry, region->file_offset());
  return region;
}

void Storage::publish_regions() const {
  // Offsets before counts: a reader that sees a count also sees what it covers.
  for (std::size_t i = 0; i < working_.segment_table_pages.size(); ++i) {
    published_.store_word(kPublishedSegmentTableAt + 8 * i, working_.segment_table_pages[i]);
  }
  for (std::size_t i = 0; i < working_.heap_table_pages.size(); ++i) {
    published_.store_word(kPublishedHeapTableAt + 8 * i, working_.heap_table_pages[i]);
  }
  // These counts come from the working header, so a pushed region stays out of a reader's view
  // until its count there is raised.
  published_.store_word(kPublishedSegmentsAt, working_.segment_count);
  published_.store_word(kPublishedHeapChunksAt, working_.heap_chunk_count);
  published_.store_word(kPublishedSegmentTablePagesAt, working_.segment_table_pages.size());
  published_.store_word(kPublishedHeapTablePagesAt, working_.heap_table_pages.size());
}

// Has three outcomes: a mapped region, an error, or an empty optional. The last is for a
// non-strict offset that doesn't fit, which tells the caller to stop there without failing.
Result<std::optional<Region>> Storage::map_checked(std::uint64_t offset, std::uint64_t length, bool strict,
                                                   std::optional<std::uint64_t>& file_length) const {
  // Regions named by the header must end within its allocation_end. Published ones may lie beyond
  // it, so they are held to the file's length, measured once and kept in the caller's file_length.
  std::uint64_t bound = working_.allocation_end;
  if (!strict) {
    if (!file_length) {
      auto measured = file_.length();
      if (!measured) return fail(std::move(measured.error()));
      file_length = *measured;
    }
    bound = *file_length;
  }
  // Subtracting length from the maximum keeps offset + length from wrapping. An offset of 0 is
  // refused too, being below kRegionsStart.
  const bool acceptable = offset % kRegionAlignment == 0 && offset >= kRegionsStart &&
                          offset <= std::numeric_limits<std::uint64_t>::max() - length && offset + length <= bound;
  if (!acceptable) {
    if (!strict) return std::optional<Region>();
    return fail(corrupt("Corrupt file: a region at offset " + std::to_string(offset) + " lies outside the file"));
  }
  auto region = Region::map(file_, offset, length, writable_);
  if (!region) return fail(std::move(region.error()));
  return std::optional<Region>(std::move(*region));
}

Status Storage::map_table_pages(std::vector<Region>& pages, const std::vector<std::uint64_t>& header_pages,
                                std::uint64_t published_count, std::uint64_t published_at,
                                std::optional<std::uint64_t>& file_length) {
  // With 2 pages in the header and 3 published, pages 0 and 1 come from the header and page 2 from
  // the published block.
  const std::uint64_t wanted =
      std::min<std::uint64_t>(kMaxTablePages, std::max<std::uint64_t>(header_pages.size(), published_count));
  for (std::uint64_t i = 0; i < wanted; ++i) {
    const bool from_header = i < header_pages.size();
    const std::uint64_t offset = from_header ? header_pages[i] : published_.load_word(published_at + 8 * i);
    if (i < pages.size()) {
      if (pages[i].file_offset() == offset) continue;
      // Later pages go as well, and the following rounds map them again from their current
      // offsets.
      pages.resize(i);
    }
    auto page = map_checked(offset, geometry_.table_page_bytes(), from_header, file_length);
    if (!page) return fail(std::move(page.error()));
    if (!*page) break;
    (*page)->ask_to_read();
    pages.push_back(std::move(**page));
  }
  return {};
}

// Can run again on a Storage that already has mappings: regions whose offsets are unchanged are
// kept. Table pages come first, because the regions are found through them.
Status Storage::map_regions(std::optional<PublishedCounts> published) {
  const FileHeader& h = working_;
  const std::uint64_t entries = geometry_.table_page_entries();
  const HeapCursor cursor = HeapCursor::from_word(h.heap_cursor);
  // A cursor at chunk == heap_chunk_count passes, so an empty heap with a cursor of 0 is valid.
  const bool heap_cursor_fits =
      cursor.chunk <= h.heap_chunk_count && cursor.offset <= geometry_.heap_chunk_size(cursor.chunk);
  // The first two tests make sure that the regions the header counts have table entries: 513
  // segments at 512 entries a page need 2 pages.
  if (h.segment_table_pages.size() < ceil_div(h.segment_count, entries) ||
      h.heap_table_pages.size() < ceil_div(h.heap_chunk_count, entries) ||
      geometry_.capacity(h.segment_count) < h.slot_count ||
      (h.entry_point != kNoEntryPoint && h.entry_point >= h.slot_count) || !heap_cursor_fits) {
    return fail(counts_mismatch());
  }
  const PublishedCounts counts = published.value_or(PublishedCounts{});
  std::optional<std::uint64_t> file_length;

  if (auto mapped = map_table_pages(segment_table_pages_, h.segment_table_pages, counts.segment_table_pages,
                                    kPublishedSegmentTableAt, file_length);
      !mapped) {
    return mapped;
  }
  if (auto mapped = map_table_pages(heap_table_pages_, h.heap_table_pages, counts.heap_table_pages,
                                    kPublishedHeapTableAt, file_length);
      !mapped) {
    return mapped;
  }

  // Segments, then heap chunks: entry i of the kind's table pages gives the
  // offset of region i. A region already mapped at another offset (a writer
  // that crashed and one that reused its space) is dropped with all later
  // ones of its kind, after the warming thread that may read them is stopped.
  // Dropped segments take their slots out of view at once: mapping their
  // replacements may fail, and the slot count must never reach past what is
  // mapped. (A dropped heap chunk needs nothing: a reader gets no list for a
  // chunk it has not mapped.)
  auto map_kind = [&](auto& mapped, const std::vector<Region>& pages, std::uint64_t header_count,
                      std::uint64_t published_count, auto size_of, auto adopt, auto before_drop) -> Status {
    const std::uint64_t count = std::max<std::uint64_t>(header_count, published_count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t page = i >> geometry_.table_page_shift();
      if (page >= pages.size()) break;
      const std::uint64_t offset = pages[page].load_word(8 * (i & (entries - 1)));
      if (i < mapped.size()) {
        if (region_of(mapped[i]).file_offset() == offset) continue;
        warming_.reset();
        before_drop(i);
        mapped.resize(i);
      }
      // A bad offset is an error below header_count; past it, the loop ends and keeps what it has
      // mapped so far.
      auto region = map_checked(offset, size_of(i), i < header_count, file_length);
      if (!region) return fail(std::move(region.error()));
      if (!*region) break;
      // Here mapped.size() equals i, since earlier entries were kept or pushed in order, so the
      // region lands at its own index.
      mapped.push_back(adopt(i, std::move(**region)));
    }
    return {};
  };
  // Dropping from segment 2 on, for example, caps the slot count at what segments 0 and 1 hold.
  // The min means that this step can't raise it.
  if (auto mapped = map_kind(
          segments_, segment_table_pages_, h.segment_count, counts.segments,
          [&](std::uint64_t i) { return geometry_.segment_size(i); },
          [&](std::uint64_t i, Region region) { return segment_over(i, std::move(region)); },
          [&](std::uint64_t i) { slot_count_ = std::min(slot_count_.get(), geometry_.capacity(i)); });
      !mapped) {
    return mapped;
  }
  return map_kind(
      heap_chunks_, heap_table_pages_, h.heap_chunk_count, counts.heap_chunks,
      [&](std::uint64_t j) { return geometry_.heap_chunk_size(j); },
      [](std::uint64_t, Region region) { return region; }, [](std::uint64_t) {});
}

}  // namespace vantrel::storage
