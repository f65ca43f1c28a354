// A writer of the older index format, for tests only (this system never
// writes it): a 4096-byte header page, the vectors from byte 4096, and a graph
// area of a 64-byte header and fixed-size node records. Every field can be
// set, so tests can build damaged files as easily as sound ones.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::testing {

struct LegacyNode {
  std::uint64_t id = 0;
  std::uint8_t layer_count = 1;
  std::uint32_t delete_epoch = 0;
  std::vector<std::vector<std::uint64_t>> lists;  // per layer; the rest stays empty
};

struct LegacyFile {
  std::uint32_t version = 1;
  std::uint32_t dimensions = 4;
  std::vector<float> vectors;  // vector_count x dimensions
  std::optional<std::uint64_t> vector_count;  // when the header is to claim another count
  // Layout block naming the graph offset; without it the graph is looked for at 1 GiB.
  bool layout_block = true;
  std::optional<std::uint64_t> graph_offset;  // default: right after the vectors, 8-aligned
  bool graph = true;
  char graph_magic[4] = {'H', 'N', 'S', 'W'};
  std::uint32_t graph_version = 1;
  std::uint64_t entry_point = 0;
  std::optional<std::uint64_t> node_count;  // default: nodes.size()
  std::uint32_t entry_level = 0;
  std::uint16_t max_connections = 4;
  std::uint16_t layer0_connections = 8;
  std::uint8_t max_layers = 16;
  bool custom_ids = false;
  std::uint32_t delete_epoch = 0;
  std::vector<LegacyNode> nodes;

  std::size_t capacity() const {
    return max_layers <= 1 ? layer0_connections : layer0_connections + std::size_t{max_connections} * (max_layers - 1u);
  }
  std::size_t record_bytes() const { return 16 + 8 * capacity(); }
  std::uint64_t stored_vector_count() const { return vector_count.value_or(vectors.size() / dimensions); }
  std::uint64_t graph_at() const {
    if (graph_offset) return *graph_offset;
    if (!layout_block) return std::uint64_t{1} << 30;
    return (4096 + vectors.size() * 4 + 7) / 8 * 8;
  }

  // The bytes of node i's record.
  std::vector<std::byte> record(const LegacyNode& node) const {
    std::vector<std::byte> bytes(record_bytes(), std::byte{0xFF});
    put(bytes, 0, node.id);
    bytes[8] = static_cast<std::byte>(node.layer_count);
    bytes[9] = bytes[10] = bytes[11] = std::byte{0};
    put(bytes, 12, node.delete_epoch);
    for (std::size_t layer = 0; layer < node.lists.size(); ++layer) {
      const std::size_t start = layer == 0 ? 0 : layer0_connections + (layer - 1) * std::size_t{max_connections};
      for (std::size_t i = 0; i < node.lists[layer].size(); ++i) put(bytes, 16 + 8 * (start + i), node.lists[layer][i]);
    }
    return bytes;
  }

  // Writes the file (sparse where nothing is written).
  void write(const std::string& path) const {
    std::vector<std::byte> head(4096 + vectors.size() * 4, std::byte{0});
    std::memcpy(head.data(), "VANTREL", 8);
    put(head, 8, version);
    put(head, 12, dimensions);
    put(head, 16, stored_vector_count());
    if (layout_block) {
      std::memcpy(head.data() + 24, "VTLAYOUT", 8);
      put(head, 32, std::uint32_t{1});
      put(head, 40, graph_offset.value_or(graph_at()));
    }
    if (!vectors.empty()) std::memcpy(head.data() + 4096, vectors.data(), vectors.size() * 4);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    write_at(fd, head, 0);
    if (graph) {
      std::vector<std::byte> area(64, std::byte{0});
      std::memcpy(area.data(), graph_magic, 4);
      put(area, 4, graph_version);
      put(area, 8, entry_point);
      put(area, 16, node_count.value_or(nodes.size()));
      put(area, 24, entry_level);
      put(area, 28, max_connections);
      put(area, 30, layer0_connections);
      area[32] = static_cast<std::byte>(max_layers);
      area[33] = static_cast<std::byte>(custom_ids ? 2 : 0);
      put(area, 36, delete_epoch);
      for (const LegacyNode& node : nodes) {
        const std::vector<std::byte> bytes = record(node);
        area.insert(area.end(), bytes.begin(), bytes.end());
      }
      write_at(fd, area, graph_at());
    }
    ::close(fd);
  }

  template <class T>
  static void put(std::vector<std::byte>& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);  // the test machines are little-endian
  }
  static void write_at(int fd, const std::vector<std::byte>& bytes, std::uint64_t at) {
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("short write");
    }
  }
};

}  // namespace vantrel::testing
