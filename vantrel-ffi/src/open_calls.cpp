// The open calls: four writer opens that differ only in which options the
// caller sets, and the reader open. The C layer checks what it can without
// touching the file system (ranges of the numbers, the path's presence and
// encoding), in a fixed order, then opens the index and wraps it in a new
// handle.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "index_handle.hpp"

using namespace vantrel;
using namespace vantrel::ffi;

namespace {

enum class HandleKind { Writer, Reader };

constexpr std::uint32_t kDefaultMaxConnections = 16;
constexpr std::uint32_t kDefaultEfConstruction = 200;
constexpr std::uint32_t kDefaultEfSearch = 50;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t j = 2; j < length; ++j) {
      if (bytes[i + j] < 0x80 || bytes[i + j] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

Result<vantrel_index*> open_handle(const char* path, std::uint32_t dimensions, const IndexOptions& options,
                                   HandleKind kind) {
  if (path == nullptr) {
    return argument_error("The path is NULL\nhelp: pass the index file's path as a NUL-terminated string");
  }
  if (dimensions == 0) {
    return argument_error(
        "dimensions is 0, but has to be between 1 and 4096\nhelp: pass the length of the vectors the index will "
        "hold, such as 384, 768 or 1536");
  }
  const std::string path_text(path);
  if (!is_valid_utf8(path_text)) {
    return argument_error("The path isn't valid UTF-8\nhelp: pass the path encoded as UTF-8");
  }
  if (kind == HandleKind::Writer) {
    auto opened = VectorIndex::open(path_text, dimensions, options);
    if (!opened) return fail(std::move(opened.error()));
    return std::make_unique<vantrel_index>(std::in_place_index<kWriterVariant>, std::move(*opened)).release();
  }
  auto opened = IndexReader::open(path_text, dimensions, options);
  if (!opened) return fail(std::move(opened.error()));
  return std::make_unique<vantrel_index>(std::in_place_index<kReaderVariant>, std::move(*opened)).release();
}

// max_connections is kept in 16 bits; the index checks its real range when it
// creates a file.
Result<std::uint16_t> max_connections_of(std::uint32_t max_connections) {
  if (max_connections > 65535) {
    return argument_error("max_connections is " + std::to_string(max_connections) +
                          ", but has to be between 2 and 32,767\nhelp: 16 suits most indexes; 32 gives higher "
                          "recall for more memory");
  }
  return static_cast<std::uint16_t>(max_connections);
}

Result<vantrel_index*> open_writer(const char* path, std::uint32_t dimensions, std::uint32_t max_connections,
                                   std::uint32_t ef_construction, std::uint32_t ef_search, std::uint32_t metric,
                                   std::uint32_t precision) {
  auto connections = max_connections_of(max_connections);
  if (!connections) return fail(std::move(connections.error()));
  if (metric > VANTREL_METRIC_INNER) {
    return argument_error("metric is " + std::to_string(metric) +
                          ", which is no metric\nhelp: pass VANTREL_METRIC_EUCLIDEAN (0), "
                          "VANTREL_METRIC_COSINE (1) or VANTREL_METRIC_INNER (2)");
  }
  if (precision > 2) {
    return argument_error("precision is " + std::to_string(precision) +
                          ", which is no precision\nhelp: pass VANTREL_PRECISION_FULL (0), "
                          "VANTREL_PRECISION_HALF (1) or VANTREL_PRECISION_QUANTIZED (2)");
  }
  const IndexOptions options{
      .ef_construction = ef_construction,
      .ef_search = ef_search,
      .max_connections = *connections,
      .metric = static_cast<std::uint8_t>(metric),
      .precision = static_cast<std::uint8_t>(precision),
  };
  return open_handle(path, dimensions, options, HandleKind::Writer);
}

}  // namespace

extern "C" {

vantrel_index* vantrel_open(const char* path, uint32_t dimensions) {
  return run_call<vantrel_index*>(nullptr, [&] {
    return open_writer(path, dimensions, kDefaultMaxConnections, kDefaultEfConstruction, kDefaultEfSearch,
                       VANTREL_METRIC_EUCLIDEAN, VANTREL_PRECISION_FULL);
  });
}

vantrel_index* vantrel_open_with_options(const char* path, uint32_t dimensions, uint32_t max_connections,
                                         uint32_t ef_construction, uint32_t ef_search) {
  return run_call<vantrel_index*>(nullptr, [&] {
    return open_writer(path, dimensions, max_connections, ef_construction, ef_search, VANTREL_METRIC_EUCLIDEAN,
                       VANTREL_PRECISION_FULL);
  });
}

vantrel_index* vantrel_open_with_metric(const char* path, uint32_t dimensions, uint32_t max_connections,
                                        uint32_t ef_construction, uint32_t ef_search, uint32_t metric) {
  return run_call<vantrel_index*>(nullptr, [&] {
    return open_writer(path, dimensions, max_connections, ef_construction, ef_search, metric,
                       VANTREL_PRECISION_FULL);
  });
}

vantrel_index* vantrel_open_with_precision(const char* path, uint32_t dimensions, uint32_t max_connections,
                                           uint32_t ef_construction, uint32_t ef_search, uint32_t metric,
                                           uint32_t precision) {
  return run_call<vantrel_index*>(nullptr, [&] {
    return open_writer(path, dimensions, max_connections, ef_construction, ef_search, metric, precision);
  });
}

vantrel_index* vantrel_open_reader(const char* path, uint32_t dimensions, uint32_t max_connections,
                                   uint32_t ef_search) {
  return run_call<vantrel_index*>(nullptr, [&]() -> Result<vantrel_index*> {
    auto connections = max_connections_of(max_connections);
    if (!connections) return fail(std::move(connections.error()));
    const IndexOptions options{
        .ef_construction = kDefaultEfConstruction,
        .ef_search = ef_search,
        .max_connections = *connections,
    };
    return open_handle(path, dimensions, options, HandleKind::Reader);
  });
}

}  // extern "C"
