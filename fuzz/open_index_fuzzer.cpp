// libFuzzer target: any bytes, written as an index file, checked by the
// integrity check, opened as a reader and as a writer (the older format is
// migrated by the writer), then searched and checked again. A damaged file
// must give an error or a working index: never a crash, a hang or a read out
// of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "index/index_reader.hpp"
#include "index/integrity_check.hpp"
#include "index/vector_index.hpp"

namespace {

using namespace vantrel;
using fuzz::exercise;
using fuzz::read_all;

// The options a file's own header asks for, so that the open gets past the
// settings checks and reaches the data.
IndexOptions options_of(const std::vector<std::uint8_t>& bytes, std::uint32_t& dimensions) {
  IndexOptions options{.ef_construction = 16, .ef_search = 16, .max_connections = 16};
  dimensions = 4;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  if (bytes.size() < 16 || std::memcmp(bytes.data(), "VANTREL", 8) != 0) return options;
  const std::uint32_t version = u32(8);
  if (version == 1 || version == 2) {
    dimensions = u32(12);
  } else if (bytes.size() >= 0x40) {
    dimensions = u32(0x24);
    std::uint16_t m = 0;
    std::memcpy(&m, bytes.data() + 0x28, 2);
    if (m >= 2 && m <= 64) options.max_connections = m;
    options.metric = bytes[0x2D] <= kMetricInner ? bytes[0x2D] : kMetricEuclidean;
    options.precision = bytes[0x34] == 1 ? kPrecisionHalf : kPrecisionFull;
  }
  if (dimensions == 0 || dimensions > 4096) dimensions = 4;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Workspace workspace("open-index");
  workspace.clear();
  const std::string path = workspace.file("index.vantrel");
  fuzz::write_all(path, std::span(data, size));
  const std::vector<std::uint8_t> bytes(data, data + size);
  std::uint32_t dimensions = 4;
  IndexOptions options = options_of(bytes, dimensions);

  (void)check_index(path);
  if (auto reader = IndexReader::open(path, dimensions, options); reader) exercise(*reader, dimensions);

  auto writer = VectorIndex::open(path, dimensions, options);
  if (!writer && writer.error().kind() == ErrorKind::OptionsMismatch) {
    // A migrated file now has a current header: open it with what it holds.
    options = options_of(read_all(path), dimensions);
    writer = VectorIndex::open(path, dimensions, options);
  }
  if (writer) {
    exercise(*writer, dimensions);
    (void)check_index(path);
  }
  return 0;
}
