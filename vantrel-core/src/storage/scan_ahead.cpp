/*
 * Turns a scan's position into background read requests, in windows counted in slots.
 */
#include "scan_ahead.hpp"

#include <algorithm>

namespace vantrel::storage {
namespace {

constexpr std::uint64_t kWindowBytes = 8 * 1024 * 1024;

// The bytes one slot occupies in the given areas.
std::uint64_t slot_bytes(const Geometry& geometry, unsigned areas) noexcept {
  std::uint64_t bytes = 0;
  if ((areas & Storage::kEntries) != 0) bytes += kSlotEntryBytes;
  if ((areas & Storage::kVectors) != 0) bytes += geometry.vector_bytes();
  if ((areas & Storage::kCodes) != 0) bytes += geometry.code_bytes();
  if ((areas & Storage::kRecords) != 0) bytes += geometry.record_bytes();
  // Codes alone, on an index without them, add up to 0, which the constructor would divide by.
  return std::max<std::uint64_t>(bytes, 1);
}

}  // namespace

ScanAhead::ScanAhead(const Storage& storage, unsigned areas) noexcept
    : storage_(storage),
      areas_(areas),
      window_(std::max<std::uint64_t>(kWindowBytes / slot_bytes(storage.geometry(), areas), 1)) {}

void ScanAhead::ask(std::uint64_t slot) noexcept {
  // Skips what was already asked for: with a window of 100, slot 0 asks for [0, 200) and slot 100
  // only for [200, 300).
  const std::uint64_t from = std::max(slot, asked_to_);
  const std::uint64_t to = slot + 2 * window_;
  storage_.ask_to_read_slots(from, to - from, areas_);
  asked_to_ = to;
  next_ = slot + window_;
}

}  // namespace vantrel::storage
