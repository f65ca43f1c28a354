// Readers following the writer: choosing the newest whole header copy while
// it may be being rewritten, and adopting the writer's commits and published
// growth.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "../os/thread.hpp"
#include "storage.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::from_bytes;
using format::kHeaderCopySize;
using format::kHeaderLengthWithoutNextId;
namespace {

constexpr int kHeaderRetries = 100;
constexpr std::uint64_t kLengthWordAt = 0x20;
constexpr std::uint64_t kChecksumAt = 0x10;
constexpr std::uint64_t kSequenceAt = 0x18;

// Copies one header copy out of the mapping in whole 8-byte words; its length
// word is clamped so that a torn or foreign length cannot lead the copy astray.
std::vector<std::byte> snapshot(const Region& block, std::uint64_t slot_offset) {
  const std::uint64_t length_word = block.load_word(slot_offset + kLengthWordAt);
  std::uint64_t length = length_word & 0xFFFFFFFFu;
  length = std::clamp<std::uint64_t>(length, kHeaderLengthWithoutNextId, kHeaderCopySize);
  length = (length + 7) & ~std::uint64_t{7};
  std::vector<std::byte> bytes(length);
  for (std::uint64_t at = 0; at < length; at += 8) {
    const std::uint64_t word = block.load_word(slot_offset + at);
    std::memcpy(bytes.data() + at, &word, 8);
  }
  return bytes;
}

std::uint64_t word_of(const std::vector<std::byte>& bytes, std::uint64_t at) {
  std::uint64_t word;
  std::memcpy(&word, bytes.data() + at, 8);
  return word;
}

}  // namespace

Result<Storage::NewestHeader> Storage::newest_header(const Region& block, const std::string* path) {
  std::vector<std::byte> previous0, previous1;
  std::optional<FileHeader> copy0, copy1;
  std::vector<std::byte> snap0, snap1;
  unsigned reads = 0;
  for (int attempts = kHeaderRetries;; --attempts) {
    ++reads;
    snap0 = snapshot(block, 0);
    snap1 = snapshot(block, kHeaderCopySize);
    auto parsed0 = from_bytes(snap0);
    if (!parsed0) return fail(std::move(parsed0.error()));
    auto parsed1 = from_bytes(snap1);
    if (!parsed1) return fail(std::move(parsed1.error()));
    copy0 = std::move(*parsed0);
    copy1 = std::move(*parsed1);
    if (copy0 && copy1) break;
    // An invalid copy that reads the same twice is damaged, not being written.
    if (reads > 1 && snap0 == previous0 && snap1 == previous1) break;
    if (attempts == 0) break;
    previous0 = std::move(snap0);
    previous1 = std::move(snap1);
    os::yield_processor();
  }
  NewestHeader result;
  result.reads = reads;
  if (!copy0 && !copy1 && path != nullptr) {
    return fail(no_valid_header(*path));
  }
  if (copy0 && copy1) {
    result.fingerprint = std::array<std::uint64_t, 4>{word_of(snap0, kChecksumAt), word_of(snap0, kSequenceAt),
                                                      word_of(snap1, kChecksumAt), word_of(snap1, kSequenceAt)};
  }
  auto chosen = newest(std::move(copy0), std::move(copy1));
  if (!chosen) return fail(std::move(chosen.error()));
  result.header = std::move(chosen->header);
  result.copy = chosen->copy;
  return result;
}

Status Storage::refresh() {
  const std::array<std::uint64_t, 4> live = {published_.load_word(kChecksumAt), published_.load_word(kSequenceAt),
                                             published_.load_word(kHeaderCopySize + kChecksumAt),
                                             published_.load_word(kHeaderCopySize + kSequenceAt)};
  // What this refresh replaces when it adopts a newer header, put back if
  // the header's regions then fail to map: a failed refresh leaves the reader
  // on the header it had.
  struct Adopted {
    FileHeader working, committed;
    std::uint64_t sequence, copy;
  };
  std::optional<Adopted> previous;
  if (!fingerprint_ || *fingerprint_ != live) {
    auto chosen = newest_header(published_, nullptr);
    if (!chosen) return fail(std::move(chosen.error()));
    fingerprint_ = chosen->fingerprint;
    if (chosen->header.sequence >= sequence_) {
      // Regions the header covers are mapped strictly against its
      // allocation_end; a file cut shorter than that would fault on first
      // touch, so it is refused here.
      auto length = file_.length();
      if (!length) return fail(std::move(length.error()));
      if (*length < chosen->header.allocation_end) {
        fingerprint_.reset();
        return fail(file_truncated());
      }
      previous = Adopted{std::move(working_), std::move(committed_), sequence_, current_copy_};
      sequence_ = chosen->header.sequence;
      current_copy_ = chosen->copy;
      working_ = chosen->header;
      committed_ = std::move(chosen->header);
    }
  }
  const std::uint64_t published_slots = published_.load_word(kPublishedSlotCountAt);
  const PublishedCounts counts{published_.load_word(kPublishedSegmentsAt), published_.load_word(kPublishedHeapChunksAt),
                               published_.load_word(kPublishedSegmentTablePagesAt),
                               published_.load_word(kPublishedHeapTablePagesAt)};
  if (auto mapped = map_regions(counts); !mapped) {
    // Segments dropped on the way are out of view already (map_regions);
    // the next refresh reads the headers again and retries.
    if (previous) {
      working_ = std::move(previous->working);
      committed_ = std::move(previous->committed);
      sequence_ = previous->sequence;
      current_copy_ = previous->copy;
      fingerprint_.reset();
    }
    return mapped;
  }
  slot_count_ = std::min(geometry_.capacity(segments_.size()), std::max(published_slots, working_.slot_count));
  // The lists a writer changes after this commit are read from its undo
  // file, whose records are keyed by the commit's graph hash.
  if (!undo_path_.empty()) {
    const std::uint64_t hash = graph_hash(committed_);
    if (!saved_lists_ || saved_lists_->graph_hash() != hash ||
        saved_lists_->committed_slots() != committed_.slot_count) {
      saved_lists_ = std::make_unique<SavedLists>(undo_path_, committed_.slot_count, hash);
    }
  }
  raise_huge_page_target(committed_.slot_count);
  return {};
}

}  // namespace vantrel::storage
