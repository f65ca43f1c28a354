// What the fuzz targets share: a scratch directory of their own (in memory
// where the machine has /dev/shm), a file read whole, and the calls that
// exercise an index that opened (searches with and without a filter, lookups
// of its first ids, the graph check). One fuzzing thread uses them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "hnsw/graph_check.hpp"
#include "index/search_entry.hpp"

namespace vantrel::fuzz {

class Workspace {
 public:
  explicit Workspace(const std::string& target) {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    dir_ = base / ("vantrel-fuzz-" + target + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  void clear() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path());
  }

 private:
  std::filesystem::path dir_;
};

inline std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

}  // namespace vantrel::fuzz
