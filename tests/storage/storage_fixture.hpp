// Small helpers for storage tests: a writer index in a fresh directory, raw
// file edits, and simple vectors and lists.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../support/opened.hpp"
#include "../support/temp_dir.hpp"
#include "os/fault_seam.hpp"
#include "os/file.hpp"
#include "format/file_header.hpp"
#include "format/le_bytes.hpp"
#include "storage/storage.hpp"
#include "format/xxh3.hpp"

namespace vantrel::storage::testing {

using format::FileHeader;
using format::from_bytes;
using format::kHeaderCopySize;
using format::store_le;
using format::xxh3_64;

using vantrel::testing::TempDir;

// An index path in a fresh directory that is removed after the test.
class IndexFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("index.vantrel");
};

struct WriterOptions {
  std::uint32_t dimensions = 4;
  std::uint16_t max_connections = 4;
  std::uint8_t max_layers = 16;
  std::uint8_t metric = 0;
  std::uint8_t precision = 0;
};

inline Result<Storage> open_writer(const std::string& path, WriterOptions o = {}) {
  return Storage::open_with_precision(path, o.dimensions, o.max_connections,
                                      static_cast<std::uint16_t>(2 * o.max_connections), o.max_layers, o.metric,
                                      o.precision);
}

// A vector whose components all equal `value`.
inline std::vector<float> filled(std::uint32_t dimensions, float value) {
  return std::vector<float>(dimensions, value);
}

inline std::vector<std::byte> read_file(const std::string& path) {
  auto file = os::File::open(path, O_RDONLY);
  if (!file) return {};
  std::vector<std::byte> bytes(*file->length());
  (void)file->read_at(bytes, 0);
  return bytes;
}

inline void write_at(const std::string& path, std::uint64_t offset, std::span<const std::byte> bytes) {
  auto file = os::File::open(path, O_WRONLY);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->seek(offset).has_value());
  ASSERT_TRUE(file->write_all(bytes).has_value());
}

inline std::optional<FileHeader> header_copy(const std::vector<std::byte>& file, unsigned copy) {
  auto parsed = from_bytes(std::span(file).subspan(copy * kHeaderCopySize, kHeaderCopySize));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Rewrites header copy `copy` of the file at `path` with `header` (its
// sequence as given), leaving the other copy alone. `write_version` and
// `read_version` replace the versions a writer and a reader must understand,
// which serialising derives from the precision; the checksum stays valid.
inline void put_header(const std::string& path, unsigned copy, const FileHeader& header,
                       std::optional<std::uint32_t> write_version = std::nullopt,
                       std::optional<std::uint32_t> read_version = std::nullopt) {
  std::vector<std::byte> slot(kHeaderCopySize);
  const auto bytes = to_bytes(header);
  std::copy(bytes.begin(), bytes.end(), slot.begin());
  if (write_version || read_version) {
    if (write_version) store_le<std::uint32_t>(slot.data(), 0x0C, *write_version);
    if (read_version) store_le<std::uint32_t>(slot.data(), 0x08, *read_version);
    store_le<std::uint64_t>(slot.data(), 0x10, 0);
    store_le<std::uint64_t>(slot.data(), 0x10, xxh3_64(std::span(slot).first(bytes.size())));
  }
  write_at(path, copy * kHeaderCopySize, slot);
}

inline bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The entries of a node's list, sorted (lists keep no order), empty ones dropped.
inline std::vector<std::uint32_t> list_values(const Storage& storage, std::uint64_t slot, std::uint64_t layer) {
  auto list = storage.neighbors(slot, layer);
  EXPECT_TRUE(list.has_value()) << list.error().text();
  std::vector<std::uint32_t> values;
  if (!list) return values;
  for (std::size_t i = 0; i < list->capacity(); ++i) {
    if ((*list)[i] != kEmptySlot) values.push_back((*list)[i]);
  }
  std::sort(values.begin(), values.end());
  return values;
}

// Writes a one-layer record for `slot` with the given layer-0 list.
inline void link(Storage& storage, std::uint64_t slot, std::vector<std::uint32_t> layer0) {
  const std::span<const std::uint32_t> lists[] = {layer0};
  auto written = storage.write_record(slot, lists);
  ASSERT_TRUE(written.has_value()) << written.error().text();
}

// Rewrites the layer-0 list of a node the way the graph does: a committed
// node's change goes into the copy the writer keeps until the commit.
inline void relink(Storage& storage, std::uint64_t slot, std::vector<std::uint32_t> layer0) {
  const std::uint64_t slots[] = {slot};
  auto kept = storage.save_lists(slots);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  auto list = storage.neighbors(slot, 0);
  ASSERT_TRUE(list.has_value());
  auto target = storage.list_to_change(slot, 0, *list);
  ASSERT_TRUE(target.has_value()) << target.error().text();
  store_list(*target, layer0);
}

// Stops a commit of `storage` after its first step: the committed lists the
// writer changed are saved to a new undo file (its data synced, then its
// directory) and written into the file, and the sync of the index file
// fails, so no header names the change. What readers find while a writer
// commits, and what a writer that died there leaves.
inline void stop_commit_after_lists(Storage& storage) {
  os::clear_faults();
  os::fail_call(os::Syscall::Fsync, EIO, 1);
  auto stopped = storage.commit_deleting({});
  os::clear_faults();
  ASSERT_FALSE(stopped.has_value());
  ASSERT_EQ(stopped.error().text(), "Failed to sync the index file: Input/output error (os error 5)");
}

// Rewrites the layer-0 list of a node in the file itself, as a commit does
// once the undo file saves it (for tests of what a repair finds).
inline void rewrite_in_file(Storage& storage, std::uint64_t slot, std::vector<std::uint32_t> layer0) {
  auto list = storage.neighbors(slot, 0);
  ASSERT_TRUE(list.has_value());
  store_list(*list, layer0);
}

}  // namespace vantrel::storage::testing

namespace vantrel::storage::testing {

// One undo record as the writer saves it: slot, layer count, each list with
// its length, and the checksum seeded with the graph hash.
inline std::vector<std::byte> undo_record(std::uint32_t slot, const std::vector<std::vector<std::uint32_t>>& lists,
                                          std::uint64_t graph_hash) {
  std::vector<std::byte> bytes;
  auto put = [&bytes](auto value) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(value));
    store_le(bytes.data(), at, value);
  };
  put(slot);
  put(static_cast<std::uint8_t>(lists.size()));
  for (const auto& list : lists) {
    put(static_cast<std::uint16_t>(list.size()));
    for (std::uint32_t v : list) put(v);
  }
  put(xxh3_64(bytes, graph_hash));
  return bytes;
}

// A committed index of `slots` one-layer nodes, each linked to the next two
// (cyclically), left open for more.
inline Storage committed_ring(const std::string& path, std::uint64_t slots) {
  auto storage = vantrel::testing::opened_or_stop(open_writer(path), "opening the writer's storage");
  for (std::uint64_t i = 0; i < slots; ++i) EXPECT_TRUE(storage.append(1000 + i, filled(4, float(i))).has_value());
  for (std::uint64_t i = 0; i < slots; ++i) {
    link(storage, i, {static_cast<std::uint32_t>((i + 1) % slots), static_cast<std::uint32_t>((i + 2) % slots)});
  }
  storage.working_header().slot_count = slots;
  storage.working_header().entry_point = 0;
  auto committed = storage.commit_deleting({});
  EXPECT_TRUE(committed.has_value()) << committed.error().text();
  storage.publish_slot_count(slots);
  return storage;
}

}  // namespace vantrel::storage::testing
