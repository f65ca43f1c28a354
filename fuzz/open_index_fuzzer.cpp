// libFuzzer target: any bytes, written as an index file, checked by the
// integrity check, opened as a reader and as a writer (the older format is
// migrated by the writer), then searched and checked again. A damaged file must give an error or a working index:
// never a crash, a hang or a read out of bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hnsw/graph_check.hpp"
#include "index/index_reader.hpp"
#include "index/integrity_check.hpp"
#include "index/vector_index.hpp"

namespace {

using namespace vantrel;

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
    options.metric = bytes[0x2D] == 1 ? kMetricCosine : kMetricEuclidean;
    options.precision = bytes[0x34] == 1 ? kPrecisionHalf : kPrecisionFull;
  }
  if (dimensions == 0 || dimensions > 4096) dimensions = 4;
  return options;
}

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class Index>
void exercise(Index& index, std::uint32_t dimensions) {
  std::vector<float> query(dimensions, 0.5f);
  (void)index.search(query, 5);
  const auto odd = [](std::uint64_t id) { return id % 2 == 1; };
  (void)index.search(query, 3, IdFilter(odd));
  if (auto ids = index.ids(); ids) {
    for (std::size_t i = 0; i < ids->size() && i < 4; ++i) {
      (void)index.get((*ids)[i]);
      (void)index.contains((*ids)[i]);
    }
  }
  (void)hnsw::check_graph(index.graph());
}

class Workspace {
 public:
  Workspace() {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    dir_ = base / ("vantrel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string index() const { return (dir_ / "index.vantrel").string(); }
  void clear() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path());
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace workspace;
  workspace.clear();
  const std::string path = workspace.index();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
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
