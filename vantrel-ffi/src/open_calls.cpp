// The open calls: four writer opens that differ only in which options the
// caller sets, and the reader open. The C layer checks what it can without
// touching the file system (ranges of the numbers, the path's presence and
// encoding), in a fixed order, then opens the index and wraps it in a new
// handle.
#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "index_handle.hpp"
#include "records.hpp"
#include "storage/storage.hpp"

using namespace vantrel;
using namespace vantrel::ffi;

namespace {

// An open call ends up in one shared helper that opens the index and places it in a new heap
// handle; this enum tells the helper which of the two index types to open. The plain opens fill
// the options from their parameters and fixed defaults. The record open first reads the file's
// header when a setting was left 0, and for a reader it compares the given metric and precision
// once the handle exists. Failures travel back as Results to `run_call`, which records them and
// returns NULL.
enum class HandleKind { Writer, Reader };

// These stand in for settings the caller cannot name or, in `open_with_record` alone, left 0. The
// other opens pass a given 0 on unchanged.
constexpr std::uint32_t kDefaultMaxConnections = 16;
constexpr std::uint32_t kDefaultEfConstruction = 200;
constexpr std::uint32_t kDefaultEfSearch = 50;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept {
  // Bytes are compared as unsigned: plain char may be signed, and then a lead byte such as 0xC3
  // would be negative and count as ASCII.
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
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, so they fall through to the final
    // else, as do stray continuation bytes (0x80 to 0xBF) and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed second byte is enough to catch these cases. E0 9F BF would spell U+07FF,
      // which fits in two bytes, and ED A0 80 would spell the surrogate U+D800.
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // The sequence has to fit before its other bytes are read. The subtraction cannot wrap because
    // the loop keeps i < size; with E2 82 at the end, 2 bytes are left of the 3 needed and the
    // text is refused.
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    // Only the second byte has lead-dependent bounds; the third and fourth take the full
    // continuation range.
    for (std::size_t j = 2; j < length; ++j) {
      if (bytes[i + j] < 0x80 || bytes[i + j] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

Result<vantrel_index*> open_handle(const char* path, std::uint32_t dimensions, const IndexOptions& options,
                                   HandleKind kind) {
  // This has to come before the std::string is built from the path, which requires a non-NULL
  // pointer.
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
    // The error is moved into a new Result because the index's Result and this function's hold
    // different value types.
    if (!opened) return fail(std::move(opened.error()));
    // The unique_ptr owns the memory until the handle is fully built, and release() then passes
    // ownership to the caller as a raw pointer. The in_place_index argument picks the variant's
    // cell, and `is_reader`, `read` and `write` later decide by it.
    return std::make_unique<vantrel_index>(std::in_place_index<kWriterVariant>, std::move(*opened)).release();
  }
  auto opened = IndexReader::open(path_text, dimensions, options);
  if (!opened) return fail(std::move(opened.error()));
  return std::make_unique<vantrel_index>(std::in_place_index<kReaderVariant>, std::move(*opened)).release();
}

// max_connections is kept in 16 bits; the index checks its real range when it
// creates a file.
Result<std::uint16_t> max_connections_of(std::uint32_t max_connections) {
  // Without this test the cast would wrap: 65536 would become 0, which `open_with_record` takes to
  // mean "not given", and 65552 would become 16.
  if (max_connections > 65535) {
    return argument_error("max_connections is " + std::to_string(max_connections) +
                          ", but has to be between 2 and 32,767\nhelp: 16 suits most indexes; 32 gives higher "
                          "recall for more memory");
  }
  return static_cast<std::uint16_t>(max_connections);
}

// The metric and precision a caller may name.
Status check_metric_and_precision(std::uint32_t metric, std::uint32_t precision) {
  // Both values are compared at full width, before callers narrow them to 8 bits; otherwise a
  // metric of 256 would pass as 0.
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
  return {};
}

Result<vantrel_index*> open_writer(const char* path, std::uint32_t dimensions, std::uint32_t max_connections,
                                   std::uint32_t ef_construction, std::uint32_t ef_search, std::uint32_t metric,
                                   std::uint32_t precision) {
  // These checks run before those in `open_handle`, so a call with both a bad max_connections and
  // a NULL path reports max_connections.
  auto connections = max_connections_of(max_connections);
  if (!connections) return fail(std::move(connections.error()));
  if (auto known = check_metric_and_precision(metric, precision); !known) return fail(std::move(known.error()));
  // Options not named here keep the defaults of IndexOptions.
  const IndexOptions options{
      .ef_construction = ef_construction,
      .ef_search = ef_search,
      .max_connections = *connections,
      .metric = static_cast<std::uint8_t>(metric),
      .precision = static_cast<std::uint8_t>(precision),
  };
  return open_handle(path, dimensions, options, HandleKind::Writer);
}

// The flags `open_with_record` accepts. A new flag has to be added both here and to the list of
// names passed to `check_flags`.
constexpr std::uint32_t kOpenFlags = VANTREL_OPEN_READER | VANTREL_OPEN_WARM | VANTREL_OPEN_HUGE_PAGES;

// The settings an index file keeps, read without a lock: nullopt when there
// is no file at `path`.
Result<std::optional<format::FileHeader>> stored_settings(const std::string& path) {
  auto newest = storage::Storage::read_newest_header(path);
  if (newest) return std::optional<format::FileHeader>(std::move(newest->header));
  // A missing file counts as success with no header, so the caller can tell "nothing there yet"
  // from "there but unreadable".
  if (newest.error().kind() == ErrorKind::NotFound) return std::optional<format::FileHeader>();
  return fail(std::move(newest.error()));
}

// vantrel_open_v2: the record's settings, those left 0 taken from the file.
Result<vantrel_index*> open_with_record(const char* path, const vantrel_open_options* given) {
  auto record = read_record(given, "vantrel_open_options");
  if (!record) return fail(std::move(record.error()));
  const vantrel_open_options& o = *record;
  if (auto flags = check_flags(o.flags, kOpenFlags,
                               "VANTREL_OPEN_READER, VANTREL_OPEN_WARM and VANTREL_OPEN_HUGE_PAGES");
      !flags) {
    return fail(std::move(flags.error()));
  }
  // A 0 passes this check and stays 0, which further down means that the value comes from the file
  // or the default.
  auto connections = max_connections_of(o.max_connections);
  if (!connections) return fail(std::move(connections.error()));
  if (auto known = check_metric_and_precision(o.metric, o.precision); !known) return fail(std::move(known.error()));
  // The condition is written as a negated range so that NaN is refused too: every comparison with
  // NaN is false, so testing for below 0 or above 1 would let it through.
  if (!(o.compact_above >= 0.0 && o.compact_above <= 1.0)) {
    return argument_error("options->compact_above is " + std::to_string(o.compact_above) +
                          ", but has to be above 0 and at most 1\nhelp: pass the fraction of deleted slots past "
                          "which a flush compacts, such as 0.5; 1 never compacts, 0 takes 0.5");
  }
  // `open_handle` makes the same path checks, but the path is needed earlier here, to read the
  // stored header.
  if (path == nullptr) {
    return argument_error("The path is NULL\nhelp: pass the index file's path as a NUL-terminated string");
  }
  const std::string path_text(path);
  if (!is_valid_utf8(path_text)) {
    return argument_error("The path isn't valid UTF-8\nhelp: pass the path encoded as UTF-8");
  }
  const bool reader = (o.flags & VANTREL_OPEN_READER) != 0;

  // A reader holds the file's metric and precision whatever it is given.
  std::optional<format::FileHeader> stored;
  // The header is read only when something has to be filled in from it. Since 0 means "not given",
  // a writer that passes VANTREL_METRIC_EUCLIDEAN (0) takes the file's metric, whatever that is. A
  // reader's 0 metric or precision needs no lookup, because only nonzero ones are compared after
  // opening.
  if (o.dimensions == 0 || o.max_connections == 0 || (!reader && (o.metric == 0 || o.precision == 0))) {
    auto read = stored_settings(path_text);
    if (read) {
      stored = std::move(*read);
    } else if (reader || o.dimensions == 0) {
      // Neither a reader nor a writer without dimensions can go on without the header, so the
      // read's error ends the call.
      return fail(std::move(read.error()));
    }
    // A writer given its dimensions may create the file; one that is there
    // but unreadable is judged by the open itself.
    if (!stored && reader) {
      return fail(ErrorKind::NotFound, "There is no index at " + path_text +
                                           "\nhelp: a reader opens an index that exists; create it by opening it "
                                           "as a writer first, or check the path");
    }
    if (!stored && o.dimensions == 0) {
      return argument_error("There is no index at " + path_text +
                            " yet, and dimensions is 0\nhelp: pass dimensions, the length of the vectors it will "
                            "hold, such as 384, 768 or 1536");
    }
  }
  // `stored` holds a header whenever dimensions is 0: that case forces the read above, and each
  // outcome without a header has already returned.
  const std::uint32_t dimensions = o.dimensions != 0 ? o.dimensions : stored->dimensions;
  // A nonzero value from the record wins, then the file's, then the default. With max_connections
  // 0, a file created with 32 gives 32, and no file gives 16. The two ef settings, compact_above
  // and lock_wait are not looked up in the header.
  IndexOptions options{
      .ef_construction = o.ef_construction != 0 ? o.ef_construction : kDefaultEfConstruction,
      .ef_search = o.ef_search != 0 ? o.ef_search : kDefaultEfSearch,
      .max_connections = *connections != 0 ? *connections
                         : stored           ? stored->max_connections
                                            : static_cast<std::uint16_t>(kDefaultMaxConnections),
      .metric = static_cast<std::uint8_t>(o.metric != 0 ? o.metric : stored ? stored->metric : kMetricEuclidean),
      .precision =
          static_cast<std::uint8_t>(o.precision != 0 ? o.precision : stored ? stored->precision : kPrecisionFull),
      .use_huge_pages = (o.flags & VANTREL_OPEN_HUGE_PAGES) != 0,
      .warm = (o.flags & VANTREL_OPEN_WARM) != 0,
      .compact_above = o.compact_above != 0.0 ? o.compact_above : kCompactAboveByDefault,
      .lock_wait = std::chrono::milliseconds(o.lock_wait_ms),
  };
  if (!reader) return open_handle(path, dimensions, options, HandleKind::Writer);

  auto opened = open_handle(path, dimensions, options, HandleKind::Reader);
  // Owning the handle from here on means that an exception during the comparison still destroys
  // it.
  if (!opened) return opened;
  // A reader holds the file's metric and precision; ones given must agree.
  std::unique_ptr<vantrel_index> handle(*opened);
  // Going through `read` takes the reader's mutex. The body is generic because `read` compiles it
  // for both index types, though only the reader's runs here.
  auto agreed = handle->read([&](auto& index) -> Status {
    if (o.metric != 0 && index.metric() != o.metric) {
      return fail(ErrorKind::OptionsMismatch,
                  "The index at " + path_text + " was created with " + metric_name(index.metric()) +
                      " distance, not " + metric_name(static_cast<std::uint8_t>(o.metric)) +
                      "\nhelp: leave metric 0 to take the file's, or open another index");
    }
    if (o.precision != 0 && index.precision() != o.precision) {
      return fail(ErrorKind::OptionsMismatch,
                  "The index at " + path_text + " keeps its vectors in " + precision_name(index.precision()) +
                      " precision, not " + precision_name(static_cast<std::uint8_t>(o.precision)) +
                      "\nhelp: leave precision 0 to take the file's, or open another index");
    }
    return {};
  });
  // The handle goes through `free_handle`, not the unique_ptr's destructor, so that the index's
  // release step runs under the fault barrier. A fault recorded there is then replaced by the
  // mismatch error, which `run_call` records last.
  if (!agreed) {
    free_handle(handle.release());
    return fail(std::move(agreed.error()));
  }
  return handle.release();
}

}  // namespace

extern "C" {

// The template argument is spelled out because T would otherwise be deduced as nullptr_t from the
// fallback.
vantrel_index* vantrel_open(const char* path, uint32_t dimensions) {
  return run_call<vantrel_index*>(nullptr, [&] {
    return open_writer(path, dimensions, kDefaultMaxConnections, kDefaultEfConstruction, kDefaultEfSearch,
                       VANTREL_METRIC_EUCLIDEAN, VANTREL_PRECISION_FULL);
  });
}

// The three numbers go on as given; a 0 is not replaced by the default that `vantrel_open` uses.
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
  // The lambda names its return type because its two returns differ in type, an error wrapper and
  // a Result, and deduction would fail.
  return run_call<vantrel_index*>(nullptr, [&]() -> Result<vantrel_index*> {
    auto connections = max_connections_of(max_connections);
    if (!connections) return fail(std::move(connections.error()));
    // Metric and precision are not parameters of this call, so they are left at the defaults of
    // IndexOptions and not compared with the file's.
    const IndexOptions options{
        .ef_construction = kDefaultEfConstruction,
        .ef_search = ef_search,
        .max_connections = *connections,
    };
    return open_handle(path, dimensions, options, HandleKind::Reader);
  });
}

vantrel_index* vantrel_open_v2(const char* path, const vantrel_open_options* options) {
  return run_call<vantrel_index*>(nullptr, [&] { return open_with_record(path, options); });
}

}  // extern "C"
