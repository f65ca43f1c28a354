#include "saved_lists.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "../format/le_bytes.hpp"
#include "../format/xxh3.hpp"
#include "storage.hpp"

namespace vantrel::storage {

using format::load_le;
using format::xxh3_64;

namespace {

// The most bytes read from the undo file in one call.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// A slot looked for in no record sends the reader to the path, to see whether
// a writer made a new undo file there; at most this often, so that a reader
// whose commit's undo file is gone (or already a later commit's) does not
// make system calls for every list it walks.
constexpr auto kPathLooks = std::chrono::milliseconds(1);
// Words per block of saved entries, unless a record needs more.
constexpr std::size_t kBlockWords = std::size_t{1} << 16;

}  // namespace

SavedLists::SavedLists(std::string path, std::uint64_t committed_slots, std::uint64_t graph_hash) noexcept
    : path_(std::move(path)), committed_slots_(committed_slots), graph_hash_(graph_hash) {}

std::optional<std::span<const std::uint32_t>> SavedLists::lookup(std::uint64_t slot, std::uint64_t layer) const {
  const auto at = records_.find(static_cast<std::uint32_t>(slot));
  if (at == records_.end()) return std::nullopt;
  const std::uint32_t* record = at->second;
  const std::uint32_t layers = record[0];
  if (layer >= layers) return std::span<const std::uint32_t>();
  const std::uint32_t* entries = record + 1 + layers;
  for (std::uint64_t l = 0; l < layer; ++l) entries += record[1 + l];
  return std::span<const std::uint32_t>(entries, record[1 + layer]);
}

std::optional<std::span<const std::uint32_t>> SavedLists::find(const Storage& storage, std::uint64_t slot,
                                                               std::uint64_t layer) {
  if (slot >= committed_slots_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (auto found = lookup(slot, layer)) return found;
  const auto key = static_cast<std::uint32_t>(slot);
  // A slot looked for in vain is looked for again only in another file: the
  // writer saves a list before it changes it, so the record of a change this
  // reader saw was in the file when it looked.
  const bool looked_before = missing_.contains(key);
  if (!looked_before) {
    read_more(storage, false);
    if (auto found = lookup(slot, layer)) return found;
  }
  read_more(storage, true);
  if (auto found = lookup(slot, layer)) return found;
  missing_.insert(key);
  return std::nullopt;
}

std::uint64_t SavedLists::load_all(const Storage& storage) {
  std::lock_guard lock(mutex_);
  read_more(storage, true, true);
  return records_.size();
}

bool SavedLists::path_look_due(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && looked_at_path_ && now - last_path_look_ < kPathLooks) return false;
  looked_at_path_ = true;
  last_path_look_ = now;
  return true;
}

void SavedLists::read_more(const Storage& storage, bool follow_path, bool force) {
  bool replaced = false;
  if (file_ && follow_path && path_look_due(force)) {
    // A writer that opened the index again (the last one died) replaced the
    // file; its records of the same commit hold the same lists.
    auto same = Storage::is_at(*file_, path_);
    if (!same || !*same) {
      file_.reset();
      replaced = true;
    }
  }
  if (!file_) {
    // The first look opens the file, and so does a look that found another
    // file at the path; looks for a file where there was none come at most
    // once per kPathLooks.
    if (!replaced) {
      if (read_ > 0 && !follow_path) return;
      if (!path_look_due(force || !looked_at_path_)) return;
    }
    auto opened = os::File::open(path_, O_RDONLY);
    if (!opened) return;
    file_ = std::move(*opened);
    read_ = 0;
    magic_checked_ = false;
    unusable_ = false;
    unparsed_.clear();
    missing_.clear();
  }
  if (unusable_) return;
  auto length = file_->length();
  if (!length) return;
  while (read_ < *length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*length - read_, kReadChunk));
    const std::size_t had = unparsed_.size();
    unparsed_.resize(had + want);
    auto got = file_->read_at(std::span(unparsed_).subspan(had, want), read_);
    if (!got || *got == 0) {
      unparsed_.resize(had);
      break;
    }
    unparsed_.resize(had + *got);
    read_ += *got;
    parse(storage);
    if (unusable_) return;
  }
}

std::uint32_t* SavedLists::room_for(std::size_t words) {
  if (blocks_.empty() || block_used_ + words > block_size_) {
    block_size_ = std::max(words, kBlockWords);
    blocks_.push_back(std::make_unique<std::uint32_t[]>(block_size_));
    block_used_ = 0;
  }
  std::uint32_t* at = blocks_.back().get() + block_used_;
  block_used_ += words;
  return at;
}

void SavedLists::parse(const Storage& storage) {
  const std::byte* b = unparsed_.data();
  const std::size_t size = unparsed_.size();
  std::size_t at = 0;
  if (!magic_checked_) {
    if (size < kUndoMagic.size()) return;
    if (!std::equal(kUndoMagic.begin(), kUndoMagic.end(), unparsed_.begin())) {
      unusable_ = true;
      unparsed_.clear();
      return;
    }
    magic_checked_ = true;
    at = kUndoMagic.size();
  }
  const Geometry& geometry = storage.geometry();
  std::vector<std::uint32_t> counts;
  // Each pass takes one whole record. A record cut short is being written
  // and stays unparsed until the rest is read; a whole one that fails a
  // check belongs to another commit (or is damaged), and so does everything
  // after it: the file is of no use to this reader.
  auto invalid = [this] {
    unusable_ = true;
    unparsed_.clear();
    unparsed_.shrink_to_fit();
  };
  while (size - at >= 5) {
    const std::size_t start = at;
    std::size_t p = at;
    const std::uint64_t slot = load_le<std::uint32_t>(b, p);
    const std::uint64_t layers = load_le<std::uint8_t>(b, p + 4);
    p += 5;
    if (slot >= committed_slots_ || layers < 1 || layers > geometry.max_layers()) return invalid();
    auto located = storage.record(slot);
    if (!located || record_layers(located->word) != layers) return invalid();
    counts.clear();
    bool whole = true;
    for (std::uint64_t layer = 0; layer < layers; ++layer) {
      if (size - p < 2) {
        whole = false;
        break;
      }
      const std::uint64_t count = load_le<std::uint16_t>(b, p);
      p += 2;
      const std::uint64_t capacity = layer == 0 ? geometry.layer0_connections() : geometry.max_connections();
      if (count > capacity) return invalid();
      if (size - p < 4 * count) {
        whole = false;
        break;
      }
      for (std::uint64_t i = 0; i < count; ++i) {
        if (load_le<std::uint32_t>(b, p + 4 * i) >= committed_slots_) return invalid();
      }
      p += 4 * count;
      counts.push_back(static_cast<std::uint32_t>(count));
    }
    if (!whole || size - p < 8) break;
    if (xxh3_64(std::span(unparsed_).subspan(start, p - start), graph_hash_) != load_le<std::uint64_t>(b, p)) {
      return invalid();
    }
    at = p + 8;
    // The first record of a slot holds its lists as the commit did.
    const auto key = static_cast<std::uint32_t>(slot);
    if (records_.contains(key)) continue;
    std::size_t entries = 0;
    for (std::uint32_t c : counts) entries += c;
    std::uint32_t* record = room_for(1 + layers + entries);
    record[0] = static_cast<std::uint32_t>(layers);
    std::copy(counts.begin(), counts.end(), record + 1);
    std::uint32_t* out = record + 1 + layers;
    std::size_t q = start + 5;
    for (std::uint64_t layer = 0; layer < layers; ++layer) {
      q += 2;
      for (std::uint32_t i = 0; i < counts[layer]; ++i, q += 4) *out++ = load_le<std::uint32_t>(b, q);
    }
    records_.emplace(key, record);
  }
  unparsed_.erase(unparsed_.begin(), unparsed_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace vantrel::storage
