/*
 * Vantrel for C++: a header-only C++17 wrapper over the C interface
 * (vantrel.h), so it needs nothing but libvantrel.so.
 *
 * - vantrel::Index is a writer, vantrel::Reader a reader; both own their
 *   handle and are move-only. A moved-from or closed object holds no handle;
 *   calling it fails with vantrel::Error (ErrorKind::InvalidArgument, the
 *   NULL-handle message).
 * - What happens to a writer's unflushed changes is the caller's choice:
 *   close() flushes, then releases the handle; rollback() releases it and
 *   discards them. The destructor, like rollback(), discards them (a
 *   destructor must not throw, and a flush can fail): call close() or
 *   flush() to keep your work.
 * - Vectors, queries and id lists are passed as vantrel::View<T>: a pointer
 *   and a length, made implicitly from a std::vector, std::array, std::span
 *   (C++20), a brace list ({1.0f, 0, 0, 0}, copied into the View, so safe
 *   even in `View<float> q = {...};`) or any contiguous container with
 *   data() and size(), or from (pointer, length).
 * - Results come back as std::vector<vantrel::SearchResult> (id, distance),
 *   nearest first; search_into writes them into the caller's arrays instead,
 *   allocating nothing.
 * - Every failure throws vantrel::Error (a std::runtime_error) carrying the
 *   library's code (VANTREL_ERROR_*, also as a vantrel::ErrorKind) and its
 *   message.
 * - Thread safety is the C interface's: one Index may be used from many
 *   threads (searches in parallel, writes one at a time); a Reader answers
 *   one call at a time.
 */
#ifndef VANTREL_HPP
#define VANTREL_HPP

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel.h"

namespace vantrel {

/* The kinds of failure, with the values of their codes (VANTREL_ERROR_*). */
enum class ErrorKind : std::int32_t {
  InvalidArgument = VANTREL_ERROR_INVALID_ARGUMENT,
  DimensionMismatch = VANTREL_ERROR_DIMENSION_MISMATCH,
  OptionsMismatch = VANTREL_ERROR_OPTIONS_MISMATCH,
  NotFound = VANTREL_ERROR_NOT_FOUND,
  NotAnIndex = VANTREL_ERROR_NOT_AN_INDEX,
  IdInUse = VANTREL_ERROR_ID_IN_USE,
  Locked = VANTREL_ERROR_LOCKED,
  ReadOnly = VANTREL_ERROR_READ_ONLY,
  Corrupt = VANTREL_ERROR_CORRUPT,
  Full = VANTREL_ERROR_FULL,
  Io = VANTREL_ERROR_IO,
  Other = VANTREL_ERROR_OTHER,
};

/* A failure of the library: its code (VANTREL_ERROR_*, 1 to 12) and message. */
class Error : public std::runtime_error {
 public:
  Error(std::int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  std::int32_t code() const noexcept { return code_; }
  ErrorKind kind() const noexcept { return static_cast<ErrorKind>(code_); }

 private:
  std::int32_t code_;
};

enum class Metric : std::int32_t {
  Euclidean = VANTREL_METRIC_EUCLIDEAN,
  Cosine = VANTREL_METRIC_COSINE,
  Inner = VANTREL_METRIC_INNER  // 1 - <query, vector>, vectors as given
};
enum class Precision : std::int32_t {
  Full = VANTREL_PRECISION_FULL,
  Half = VANTREL_PRECISION_HALF,
  Quantized = VANTREL_PRECISION_QUANTIZED
};

/* The settings of a writer open; the defaults are the library's. */
struct Options {
  std::uint32_t max_connections = 16;
  std::uint32_t ef_construction = 200;
  std::uint32_t ef_search = 50;
  Metric metric = Metric::Euclidean;
  Precision precision = Precision::Full;
};

/* One search result: the id and its distance (euclidean, 1 - cosine
 * similarity, or 1 - <query, vector> for the inner metric). */
struct SearchResult {
  std::uint64_t id;
  float distance;
};

/* A run of `size()` values at `data()`. Made from a container or a
 * (pointer, length) pair it borrows them: they must outlive the call it is
 * passed to. Made from a brace list it holds a copy of the values, so that
 * `View<float> q = {1.0f, 0, 0, 0};` stays valid after its statement, as an
 * argument does in its call. */
template <class T>
class View {
 public:
  View() noexcept = default;
  View(const T* data, std::size_t size) noexcept : data_(data), size_(size) {}
  View(std::initializer_list<T> values) : owned_(values), data_(owned_.data()), size_(owned_.size()) {}
  template <class Container,
            class = std::enable_if_t<
                !std::is_same_v<std::decay_t<Container>, View> &&
                std::is_convertible_v<decltype(std::declval<const Container&>().data()), const T*> &&
                std::is_convertible_v<decltype(std::declval<const Container&>().size()), std::size_t>>>
  View(const Container& container) noexcept  // NOLINT: implicit on purpose
      : data_(container.data()), size_(container.size()) {}

  View(const View& other)
      : owned_(other.owned_), data_(other.owns() ? owned_.data() : other.data_), size_(other.size_) {}
  View(View&& other) noexcept
      : owned_(std::move(other.owned_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  View& operator=(View other) noexcept {
    owned_.swap(other.owned_);  // a vector's buffer stays where it is when swapped
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~View() = default;

  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  bool owns() const noexcept { return !owned_.empty(); }

  std::vector<T> owned_;  // the values of a brace list; empty otherwise
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

/* The settings of an open through vantrel_open_v2 (vantrel_open_options).
 * Each left 0 takes the file's; a new index takes the library's defaults
 * (dimensions it needs). Metric::Euclidean and Precision::Full are 0 too:
 * an existing file's metric and precision are taken whatever they are
 * unless others are given (read them back with metric() and precision()). */
struct OpenOptions {
  std::uint32_t dimensions = 0;
  std::uint32_t max_connections = 0;
  Metric metric = Metric::Euclidean;
  Precision precision = Precision::Full;
  std::uint32_t ef_construction = 0; /* 0: 200 */
  std::uint32_t ef_search = 0;       /* 0: 50 */
  /* A writer waits up to this long for another writer's lock before it
   * throws ErrorKind::Locked; a reader takes no lock. */
  std::chrono::milliseconds lock_wait{0};
  /* A writer's bound on replaced and deleted vectors: a flush that leaves
   * more than this fraction of the slots deleted compacts; 1 never; 0: 0.5. */
  double compact_above = 0;
  bool warm = false;       /* start warm() right after opening */
  bool huge_pages = false; /* use_huge_pages() right after opening */
};

/* The settings of one search or batch (vantrel_search_options). */
struct SearchOptions {
  std::size_t ef = 0; /* the beam width of this call; 0: the handle's ef_search */
  /* With allowed_only, results only among `allowed` (none when it is
   * empty); without, `allowed` must be empty. allow(ids) sets both. */
  bool allowed_only = false;
  View<std::uint64_t> allowed;
  View<std::uint64_t> excluded; /* ids no result may have */
  /* A batch's threads: 0 one per available processor, 1 the calling thread. */
  std::uint32_t threads = 0;

  SearchOptions& allow(View<std::uint64_t> ids) {
    allowed = std::move(ids);
    allowed_only = true;
    return *this;
  }
};

namespace detail {

/* Throws the calling thread's last error. */
[[noreturn]] inline void throw_last_error() {
  const std::int32_t code = vantrel_last_error_code();
  const char* message = vantrel_last_error_message();
  throw Error(code != VANTREL_OK ? code : VANTREL_ERROR_OTHER,
              message != nullptr ? std::string(message) : std::string("Vantrel reported a failure without a message"));
}

/* Throws when the last call failed (for results that can equal the error value). */
inline void check_last_call() {
  if (vantrel_last_error_code() != VANTREL_OK) throw_last_error();
}

inline vantrel_open_options open_record(const OpenOptions& options, std::uint32_t flags) {
  vantrel_open_options record{};
  record.size = sizeof record;
  record.flags = flags | (options.warm ? VANTREL_OPEN_WARM : 0u) | (options.huge_pages ? VANTREL_OPEN_HUGE_PAGES : 0u);
  record.dimensions = options.dimensions;
  record.max_connections = options.max_connections;
  record.metric = static_cast<std::uint32_t>(options.metric);
  record.precision = static_cast<std::uint32_t>(options.precision);
  record.ef_construction = options.ef_construction;
  record.ef_search = options.ef_search;
  const auto wait = options.lock_wait.count();
  record.lock_wait_ms = wait <= 0 ? 0u : wait >= INT64_C(0xFFFFFFFF) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(wait);
  record.compact_above = options.compact_above;
  return record;
}

inline vantrel_search_options search_record(const SearchOptions& options) {
  vantrel_search_options record{};
  record.size = sizeof record;
  if (options.allowed_only) record.flags = VANTREL_SEARCH_ALLOWED;
  record.allowed_ids = options.allowed.data();
  record.allowed_count = options.allowed.size();
  record.excluded_ids = options.excluded.data();
  record.excluded_count = options.excluded.size();
  record.ef = options.ef;
  record.threads = options.threads;
  return record;
}

inline std::vector<SearchResult> results_of(const std::vector<std::uint64_t>& ids, const std::vector<float>& distances,
                                            std::size_t count) {
  std::vector<SearchResult> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) results.push_back(SearchResult{ids[i], distances[i]});
  return results;
}

/* What writers and readers share: the owned handle and the reading calls. */
class Handle {
 public:
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  /* The at most `k` nearest vectors of `query`, nearest first. */
  std::vector<SearchResult> search(View<float> query, std::size_t k) const {
    return search_with(k, [&](std::uint64_t* ids, float* distances) {
      return vantrel_search(handle_, query.data(), query.size(), k, ids, distances);
    });
  }

  /* As search, into the caller's arrays of room for `k` results each;
   * returns how many were written (entries from there on are untouched).
   * Allocates nothing. */
  std::size_t search_into(View<float> query, std::size_t k, std::uint64_t* out_ids, float* out_distances) const {
    const std::size_t n = vantrel_search(handle_, query.data(), query.size(), k, out_ids, out_distances);
    if (n == 0) check_last_call();
    return n;
  }

  /* As search, with the settings of `options`: its ef, and results among
   * its allowed ids (when given) that are not among its excluded ones. */
  std::vector<SearchResult> search(View<float> query, std::size_t k, const SearchOptions& options) const {
    const vantrel_search_options record = search_record(options);
    return search_with(k, [&](std::uint64_t* ids, float* distances) {
      return vantrel_search_v2(handle_, query.data(), query.size(), k, &record, ids, distances);
    });
  }

  /* As search with options, into the caller's arrays; allocates nothing. */
  std::size_t search_into(View<float> query, std::size_t k, const SearchOptions& options, std::uint64_t* out_ids,
                          float* out_distances) const {
    const vantrel_search_options record = search_record(options);
    const std::size_t n = vantrel_search_v2(handle_, query.data(), query.size(), k, &record, out_ids, out_distances);
    if (n == 0) check_last_call();
    return n;
  }

  /* As search, returning only vectors whose id is in `allowed` (none when it is empty). */
  std::vector<SearchResult> search_filtered(View<float> query, std::size_t k, View<std::uint64_t> allowed) const {
    return search_with(k, [&](std::uint64_t* ids, float* distances) {
      return vantrel_search_filtered(handle_, query.data(), query.size(), k, allowed.data(), allowed.size(), ids,
                                     distances);
    });
  }

  /* As search, leaving out vectors whose id is in `excluded`. */
  std::vector<SearchResult> search_excluding(View<float> query, std::size_t k, View<std::uint64_t> excluded) const {
    return search_with(k, [&](std::uint64_t* ids, float* distances) {
      return vantrel_search_excluding(handle_, query.data(), query.size(), k, excluded.data(), excluded.size(), ids,
                                      distances);
    });
  }

  /* The results of each of the queries of `dim` floats back to back in
   * `queries`, one after another; row q holds query q's results (fewer than
   * k when the index holds fewer). A failing query q throws with a message
   * beginning "Query q of the batch". */
  std::vector<std::vector<SearchResult>> search_batch(View<float> queries, std::size_t dim, std::size_t k) const {
    check_whole_rows(queries.size(), dim);
    // dim 0 goes to the library, which names it.
    const std::size_t count = dim == 0 ? (queries.size() > 0 ? 1 : 0) : queries.size() / dim;
    if (count == 0) return {};
    Buffers out(count * k);
    if (vantrel_search_batch(handle_, queries.data(), count, dim, k, out.ids.data(), out.distances.data()) == 0) {
      throw_last_error();
    }
    return rows_of(out, count, k);
  }

  /* As search_batch, for queries of the index's dimensions. */
  std::vector<std::vector<SearchResult>> search_batch(View<float> queries, std::size_t k) const {
    return search_batch(queries, dimensions(), k);
  }

  /* As search_batch, each query searched with the settings of `options`, on
   * `options.threads` threads; the answers are the same on any number. */
  std::vector<std::vector<SearchResult>> search_batch(View<float> queries, std::size_t dim, std::size_t k,
                                                      const SearchOptions& options) const {
    check_whole_rows(queries.size(), dim);
    const std::size_t count = dim == 0 ? (queries.size() > 0 ? 1 : 0) : queries.size() / dim;
    if (count == 0) return {};
    const vantrel_search_options record = search_record(options);
    Buffers out(count * k);
    if (vantrel_search_batch_v2(handle_, queries.data(), count, dim, k, &record, out.ids.data(),
                                out.distances.data()) == 0) {
      throw_last_error();
    }
    return rows_of(out, count, k);
  }

  std::vector<std::vector<SearchResult>> search_batch(View<float> queries, std::size_t k,
                                                      const SearchOptions& options) const {
    return search_batch(queries, dimensions(), k, options);
  }

  /* A copy of the stored vector of `id` (unit length under cosine), or nullopt. */
  std::optional<std::vector<float>> get(std::uint64_t id) const {
    const std::uint32_t length = dimensions();
    std::vector<float> vector(length);
    const std::int32_t found = vantrel_get(handle_, id, vector.data(), vector.size());
    if (found < 0) throw_last_error();
    if (found == 0) return std::nullopt;
    return vector;
  }

  /* The live ids, in insertion order. */
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> ids;
    for (;;) {
      // The count may grow between the calls on a writer other threads add to.
      const std::size_t total = vantrel_ids(handle_, ids.data(), ids.size());
      if (total == 0) check_last_call();
      if (total <= ids.size()) {
        ids.resize(total);
        return ids;
      }
      ids.resize(total);
    }
  }

  bool contains(std::uint64_t id) const {
    const std::int32_t contained = vantrel_contains(handle_, id);
    if (contained < 0) throw_last_error();
    return contained == 1;
  }

  /* The number of live vectors, each id once however often it was upserted
   * (a reader follows its writer first, and throws if it cannot). */
  std::size_t size() const {
    const std::size_t count = vantrel_len(handle_);
    check_last_call();
    return count;
  }
  bool empty() const { return size() == 0; }

  /* Deleted and replaced (upserted over) vectors still in the file, until a compaction. */
  std::size_t deleted_count() const {
    const std::size_t count = vantrel_deleted_count(handle_);
    check_last_call();
    return count;
  }

  std::uint32_t dimensions() const {
    const std::uint32_t value = vantrel_dimensions(handle_);
    if (value == 0) throw_last_error();
    return value;
  }
  Metric metric() const {
    const std::int32_t value = vantrel_metric(handle_);
    if (value < 0) throw_last_error();
    return static_cast<Metric>(value);
  }
  Precision precision() const {
    const std::int32_t value = vantrel_precision(handle_);
    if (value < 0) throw_last_error();
    return static_cast<Precision>(value);
  }

  /* Starts reading the file's pages into memory on a background thread. */
  void warm() {
    if (vantrel_warm(handle_) != 0) throw_last_error();
  }
  /* Asks for transparent huge pages over the vectors, now and as the index grows. */
  void use_huge_pages() {
    if (vantrel_use_huge_pages(handle_) != 0) throw_last_error();
  }

  /* The C handle, still owned by this object. */
  vantrel_index* handle() const noexcept { return handle_; }

 protected:
  explicit Handle(vantrel_index* handle) : handle_(handle) {
    if (handle_ == nullptr) throw_last_error();
  }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      vantrel_free(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { vantrel_free(handle_); }

  static vantrel_index* open_v2(const std::string& path, const vantrel_open_options& record) {
    return vantrel_open_v2(path.c_str(), &record);
  }

  /* The number of vectors in `floats` back to back of `dim` each, which
   * must be one per id. */
  static std::size_t rows_for_ids(std::size_t ids, std::size_t floats, std::size_t dim) {
    check_whole_rows(floats, dim);
    const std::size_t count = dim == 0 ? ids : floats / dim;
    if (count != ids) {
      throw Error(VANTREL_ERROR_INVALID_ARGUMENT, std::to_string(ids) + " ids were given for " +
                                                      std::to_string(count) +
                                                      " vectors\nhelp: give one id per vector, in the same order");
    }
    return count;
  }

  static void check_whole_rows(std::size_t floats, std::size_t dim) {
    if (dim != 0 && floats % dim != 0) {
      throw Error(VANTREL_ERROR_DIMENSION_MISMATCH,
                  "A batch of " + std::to_string(floats) + " floats is not a whole number of vectors of " +
                      std::to_string(dim) + "\nhelp: pass the vectors back to back, " + std::to_string(dim) +
                      " floats each");
    }
  }

  vantrel_index* handle_;

 private:
  // Result space for `entries` results (at least one, so that no pointer is NULL).
  struct Buffers {
    explicit Buffers(std::size_t entries) : ids(entries > 0 ? entries : 1), distances(ids.size()) {}
    std::vector<std::uint64_t> ids;
    std::vector<float> distances;
  };

  // The rows of a batch's results, each up to its first padding entry.
  static std::vector<std::vector<SearchResult>> rows_of(const Buffers& out, std::size_t count, std::size_t k) {
    std::vector<std::vector<SearchResult>> rows(count);
    for (std::size_t q = 0; q < count; ++q) {
      for (std::size_t i = q * k; i < q * k + k && out.ids[i] != UINT64_MAX; ++i) {
        rows[q].push_back(SearchResult{out.ids[i], out.distances[i]});
      }
    }
    return rows;
  }

  // One search call `call(ids, distances)` into room for `k` results; a count
  // of 0 is a failure only when the call says so.
  template <class Call>
  static std::vector<SearchResult> search_with(std::size_t k, Call call) {
    Buffers out(k);
    const std::size_t n = call(out.ids.data(), out.distances.data());
    if (n == 0) check_last_call();
    return results_of(out.ids, out.distances, n);
  }
};

}  // namespace detail

/* A writer: creates the index file when absent and holds its lock. */
class Index : public detail::Handle {
 public:
  Index(const std::string& path, std::uint32_t dimensions, const Options& options = Options())
      : Handle(vantrel_open_with_precision(path.c_str(), dimensions, options.max_connections,
                                           options.ef_construction, options.ef_search,
                                           static_cast<std::uint32_t>(options.metric),
                                           static_cast<std::uint32_t>(options.precision))) {}

  /* A writer with settings of which any may be left to the file, and a lock wait. */
  Index(const std::string& path, const OpenOptions& options)
      : Handle(open_v2(path, detail::open_record(options, 0))) {}

  /* Stores `vector` under the next free id and returns it. */
  std::uint64_t add(View<float> vector) {
    const std::uint64_t id = vantrel_add(handle_, vector.data(), vector.size());
    if (id == UINT64_MAX) detail::throw_last_error();
    return id;
  }

  /* Stores `vector` under `id`, which must be free. */
  void add_with_id(std::uint64_t id, View<float> vector) {
    if (vantrel_add_with_id(handle_, id, vector.data(), vector.size()) != 0) detail::throw_last_error();
  }

  /* Stores the vectors of `dim` floats back to back in `vectors` under new
   * consecutive ids, all or none, and returns the ids. */
  std::vector<std::uint64_t> add_batch(View<float> vectors, std::size_t dim) {
    check_whole_rows(vectors.size(), dim);
    const std::size_t count = dim == 0 ? (vectors.size() > 0 ? 1 : 0) : vectors.size() / dim;
    std::vector<std::uint64_t> ids(count);
    if (vantrel_add_batch(handle_, vectors.data(), count, dim, ids.data()) != count) detail::throw_last_error();
    return ids;
  }

  /* As add_batch, for vectors of the index's dimensions. */
  std::vector<std::uint64_t> add_batch(View<float> vectors) { return add_batch(vectors, dimensions()); }

  /* Stores the vectors under `ids` (one each, distinct and free), all or none. */
  void add_batch_with_ids(View<std::uint64_t> ids, View<float> vectors, std::size_t dim) {
    const std::size_t count = rows_for_ids(ids.size(), vectors.size(), dim);
    if (vantrel_add_batch_with_ids(handle_, ids.data(), vectors.data(), count, dim) != 0) detail::throw_last_error();
  }

  /* As add_batch_with_ids, for vectors of the index's dimensions. */
  void add_batch_with_ids(View<std::uint64_t> ids, View<float> vectors) {
    add_batch_with_ids(ids, vectors, dimensions());
  }

  /* Stores `vector` under `id`: added when `id` is free, in place of the
   * old vector when it is in use (the old one no longer answers; it counts
   * in deleted_count() until a compaction). */
  void upsert(std::uint64_t id, View<float> vector) {
    if (vantrel_upsert_batch(handle_, &id, vector.data(), 1, vector.size(), nullptr) != 0) {
      detail::throw_last_error();
    }
  }

  /* Stores the vectors under `ids` (one each, distinct): free ids are added,
   * ids in use get the new vectors; all or none. `threads` link the batch
   * (0: one per processor). */
  void upsert_batch(View<std::uint64_t> ids, View<float> vectors, std::size_t dim, std::size_t threads = 0) {
    const std::size_t count = rows_for_ids(ids.size(), vectors.size(), dim);
    vantrel_write_options options{};
    options.size = sizeof options;
    options.threads = threads;
    if (vantrel_upsert_batch(handle_, ids.data(), vectors.data(), count, dim, &options) != 0) {
      detail::throw_last_error();
    }
  }

  /* As upsert_batch, for vectors of the index's dimensions. */
  void upsert_batch(View<std::uint64_t> ids, View<float> vectors) { upsert_batch(ids, vectors, dimensions()); }

  /* Deletes the vector of `id`: true if it was present. */
  bool delete_id(std::uint64_t id) {
    const std::int32_t deleted = vantrel_delete(handle_, id);
    if (deleted < 0) detail::throw_last_error();
    return deleted == 1;
  }

  /* Deletes the vectors of `ids` and returns how many were present (free
   * ids, and ids given twice, are passed over). The reserved id UINT64_MAX
   * is refused before anything is deleted. */
  std::size_t delete_ids(View<std::uint64_t> ids) {
    const std::int64_t deleted = vantrel_delete_batch(handle_, ids.data(), ids.size(), nullptr);
    if (deleted < 0) detail::throw_last_error();
    return static_cast<std::size_t>(deleted);
  }

  /* Makes every change durable (a commit). */
  void flush() {
    if (vantrel_flush(handle_) != 0) detail::throw_last_error();
  }

  /* Rewrites the index without its deleted vectors; ids stay. */
  void compact() {
    if (vantrel_compact(handle_) != 0) detail::throw_last_error();
  }

  /* Flushes, then releases the handle and the file's lock. If the flush
   * fails it throws and the index stays open. Closing twice does nothing. */
  void close() {
    if (handle_ == nullptr) return;
    flush();
    vantrel_free(std::exchange(handle_, nullptr));
  }

  /* Releases the handle and the file's lock, discarding every change made
   * since the last flush (the next open rolls the file back to it). */
  void rollback() noexcept { vantrel_free(std::exchange(handle_, nullptr)); }
};

/* A reader of an existing index: takes no lock, only searches, and follows
 * the writer's commits. Metric and precision are the file's. */
class Reader : public detail::Handle {
 public:
  Reader(const std::string& path, std::uint32_t dimensions, std::uint32_t max_connections = 16,
         std::uint32_t ef_search = 50)
      : Handle(vantrel_open_reader(path.c_str(), dimensions, max_connections, ef_search)) {}

  /* A reader with settings of which any may be left to the file: a reader of
   * any index at `path` is Reader(path, OpenOptions()). */
  Reader(const std::string& path, const OpenOptions& options)
      : Handle(open_v2(path, detail::open_record(options, VANTREL_OPEN_READER))) {}
};

/* The library's version, "0.8.0". */
inline std::string version() { return vantrel_version(); }

}  // namespace vantrel

#endif /* VANTREL_HPP */
