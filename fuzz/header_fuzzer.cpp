// libFuzzer target: the two header copies. The input holds copy 0 and copy 1
// (a 2-byte little-endian length of copy 0 first), each padded with zeros to
// its 64 KiB slot. Each copy is parsed; one that parses must serialise to the
// bytes it parses back from, and the copy chosen must be a valid one with the
// highest sequence. A wrong answer stops the run like a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "format/file_header.hpp"

namespace {

using namespace vantrel::format;

std::vector<std::byte> slot_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::byte> slot(kHeaderCopySize);
  std::memcpy(slot.data(), data, std::min<std::size_t>(size, kHeaderCopySize));
  return slot;
}

void require(bool holds) {
  if (!holds) std::abort();
}

// A copy that parses serialises to bytes that parse back to the same header.
std::optional<FileHeader> parse_and_round_trip(const std::vector<std::byte>& slot) {
  auto parsed = from_bytes(slot);
  if (!parsed || !*parsed) return std::nullopt;
  const FileHeader& header = **parsed;
  const std::vector<std::byte> bytes = to_bytes(header);
  require(bytes.size() == serialized_length(header));
  std::vector<std::byte> again_slot(kHeaderCopySize);
  std::copy(bytes.begin(), bytes.end(), again_slot.begin());
  auto again = from_bytes(again_slot);
  require(again.has_value() && again->has_value());
  require(to_bytes(**again) == bytes);
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t first = std::min<std::size_t>(size - 2, static_cast<std::size_t>(data[0] | (data[1] << 8)));
  const std::vector<std::byte> slot0 = slot_of(data + 2, first);
  const std::vector<std::byte> slot1 = slot_of(data + 2 + first, size - 2 - first);
  const std::optional<FileHeader> copy0 = parse_and_round_trip(slot0);
  const std::optional<FileHeader> copy1 = parse_and_round_trip(slot1);
  auto chosen = newest(copy0, copy1);
  if (chosen) {
    const std::optional<FileHeader>& picked = chosen->copy == 0 ? copy0 : copy1;
    const std::optional<FileHeader>& other = chosen->copy == 0 ? copy1 : copy0;
    require(picked.has_value() && *picked == chosen->header);
    require(!other || other->sequence <= picked->sequence);
  } else {
    require(!copy0 || !copy1 || copy0->sequence == copy1->sequence);
  }
  (void)graph_hash(chosen ? chosen->header : FileHeader{});
  return 0;
}
