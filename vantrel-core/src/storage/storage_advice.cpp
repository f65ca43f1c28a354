// Warming and huge pages: advice to the kernel about the mappings. Failures
// are ignored; nothing here changes the file.
#include <algorithm>

#include "../os/mapping.hpp"
#include "storage.hpp"

namespace vantrel::storage {

using format::HeapCursor;
namespace {

constexpr std::uint64_t kHugePageBytes = 2 * 1024 * 1024;

// Pages sampled to tell whether a file is cold, and how often the walks over
// a file sample it again.
constexpr std::uint64_t kResidencySamples = 32;
constexpr std::uint64_t kWalksPerSample = 256;

}  // namespace

bool Storage::cold_for_walk() const noexcept {
  // The count belongs to the file, so a thread that searches several files
  // in turn samples each of them on schedule.
  if (residency_->walks.fetch_add(1, std::memory_order_relaxed) % kWalksPerSample == 0) sample_residency();
  return cold();
}

void Storage::sample_residency() const noexcept {
  const std::uint64_t slots = slot_count_;
  std::uint64_t in_memory = 0;
  std::uint64_t vectors_in_memory = 0;
  const std::uint64_t samples = std::min(slots, kResidencySamples);
  for (std::uint64_t i = 0; i < samples; ++i) {
    // Spread over the slots: the middle of each of `samples` equal runs.
    const std::uint64_t slot = ((2 * i + 1) * slots) / (2 * samples);
    if (os::page_in_memory(walk_bytes(slot))) ++in_memory;
    if (geometry_.quantized() && os::page_in_memory(vector_bytes(slot))) ++vectors_in_memory;
  }
  // A walk pays a fault for every page that is out, one at a time: a quarter
  // of them out already costs far more than asking for every page it reads.
  residency_->cold.store(4 * in_memory < 3 * samples, std::memory_order_relaxed);
  // With codes, the walks read the codes and only a search's answers read
  // their vectors, which may be out of memory while the codes are in.
  residency_->vectors_cold.store(geometry_.quantized() ? 4 * vectors_in_memory < 3 * samples : cold(),
                                 std::memory_order_relaxed);
}

void Storage::ask_to_read_slots(std::uint64_t first, std::uint64_t count, unsigned areas) const noexcept {
  const std::uint64_t slots = slot_count_;
  const std::uint64_t end = std::min(slots, first + std::min(count, slots));
  while (first < end) {
    const SlotPosition p = geometry_.locate(first);
    const Segment& segment = segments_[p.segment];
    const std::uint64_t here = std::min(end - first, geometry_.segment_slots(p.segment) - p.index);
    const std::byte* base = segment.region.data();
    if ((areas & kEntries) != 0) os::ask_to_read(base + kSlotEntryBytes * p.index, here * kSlotEntryBytes);
    if ((areas & kVectors) != 0) {
      os::ask_to_read(base + segment.vector_offset + p.index * geometry_.vector_bytes(), here * geometry_.vector_bytes());
    }
    if ((areas & kCodes) != 0 && geometry_.quantized()) {
      os::ask_to_read(base + segment.code_offset + p.index * geometry_.code_bytes(), here * geometry_.code_bytes());
    }
    if ((areas & kRecords) != 0) {
      os::ask_to_read(base + segment.record_offset + p.index * geometry_.record_bytes(), here * geometry_.record_bytes());
    }
    first += here;
  }
}

void Storage::ask_to_read_list(std::uint64_t slot, std::uint64_t layer) const {
  ask_to_read_slots(slot, 1, kRecords);
  const std::byte* record = record_address(slot);
  if (layer == 0 || record == nullptr) return;
  const std::uint64_t word = load_shared_word(record);
  if (layer >= record_layers(word)) return;
  auto list = upper_list(word, layer);
  if (list && *list) os::ask_to_read(reinterpret_cast<const std::byte*>((*list)->data()), 4 * (*list)->capacity());
}

std::vector<MemoryRange> Storage::written() const {
  std::vector<MemoryRange> ranges;
  auto add = [&ranges](std::byte* address, std::uint64_t length) {
    if (length != 0) ranges.push_back(MemoryRange{address, static_cast<std::size_t>(length)});
  };
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    const std::uint64_t slots = geometry_.slots_in_segment(i, slot_count_);
    std::byte* base = segment.region.data();
    add(base, kSlotEntryBytes * slots);
    add(base + segment.vector_offset, slots * geometry_.vector_bytes());
    add(base + segment.code_offset, slots * geometry_.code_bytes());
    add(base + segment.record_offset, slots * geometry_.record_bytes());
  }
  std::vector<MemoryRange> heap = written_heap();
  ranges.insert(ranges.end(), heap.begin(), heap.end());
  return ranges;
}

std::vector<MemoryRange> Storage::written_heap() const {
  std::vector<MemoryRange> ranges;
  const HeapCursor cursor = HeapCursor::from_word(working_.heap_cursor);
  for (std::size_t j = 0; j < heap_chunks_.size() && j <= cursor.chunk; ++j) {
    const Region& chunk = heap_chunks_[j];
    const std::uint64_t length =
        j < cursor.chunk ? chunk.length() : std::min<std::uint64_t>(cursor.offset, chunk.length());
    if (length != 0) ranges.push_back(MemoryRange{chunk.data(), static_cast<std::size_t>(length)});
  }
  return ranges;
}

void Storage::sample_residency_at_open() {
  sample_residency();
  // The upper layers are small and every query descends through them: on a
  // cold file they are read in at once rather than a list at a time.
  if (cold()) {
    for (const MemoryRange& range : written_heap()) os::ask_to_read(range.address, range.length);
  }
}

void Storage::release() {
  if (!warming_) return;
  warming_->stop();  // a failed join leaves the handle for the destructor, which lets the thread go
  warming_.reset();
}

void Storage::warm() {
  if (warming_ && warming_->started_by_this_process() && !warming_->finished()) return;
  std::vector<MemoryRange> ranges = written();
  if (ranges.empty()) return;
  for (MemoryRange& range : ranges) {
    const os::PageSpan pages = os::whole_pages(range.address, range.length);
    range = MemoryRange{pages.start, pages.length};
  }
  auto started = Warming::start(std::move(ranges));
  if (started) warming_ = std::move(started);
}

void Storage::use_huge_pages() {
  huge_pages_ = true;
  huge_pages_slots_ = committed_.slot_count;
  ask_for_huge_pages();
}

void Storage::raise_huge_page_target(std::uint64_t slots) {
  if (huge_pages_ && slots > huge_pages_slots_) {
    huge_pages_slots_ = slots;
    ask_for_huge_pages();
  }
}

void Storage::ask_for_huge_pages() {
  if (!huge_pages_ || segments_.empty()) return;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    Segment& segment = segments_[i];
    const std::uint64_t slots = geometry_.slots_in_segment(i, huge_pages_slots_);
    const std::uint64_t vectors_at = segment.region.file_offset() + segment.vector_offset;
    const std::uint64_t start = (vectors_at + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uint64_t end = (vectors_at + slots * geometry_.vector_bytes()) & ~(kHugePageBytes - 1);
    if (start < end && end > segment.huge_page_mark) {
      const std::uint64_t from = std::max(start, segment.huge_page_mark);
      const std::uint64_t offset = from - segment.region.file_offset();
      // Only whole 2 MiB stretches of vectors, each advised once.
      (void)segment.region.mapping().advise(os::Advice::HugePage, offset, end - from);
      segment.huge_page_mark = end;
    }
  }
}

}  // namespace vantrel::storage
