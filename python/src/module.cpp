// The extension module vantrel._vantrel: the class `Index` over the C++ core
// (a writer `VectorIndex` or a reader `IndexReader` in a GuardedIndex), and
// the bridge from the core's errors to the Python classes of
// vantrel._errors.
//
// Every call that does work converts its arguments and allocates its result
// arrays with the GIL held, then releases the GIL for the index's work, so
// other Python threads run meanwhile; errors are raised once the GIL is
// back. A 2-D search on a writer runs its queries on several threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "docstrings.hpp"
#include "error.hpp"
#include "fault.hpp"
#include "guarded_index.hpp"
#include "index/id_table.hpp"
#include "index/index_options.hpp"
#include "index/search_entry.hpp"
#include "os/thread.hpp"
#include "storage/storage.hpp"

namespace py = pybind11;
using namespace vantrel;
using namespace vantrel::python;

namespace {

constexpr std::uint64_t kNoId = std::numeric_limits<std::uint64_t>::max();

// ---- Errors ----------------------------------------------------------------

// A failure on its way to Python: the kind, the library's text, and whether
// it was an internal fault rather than an error the index reported.
struct Failure {
  ErrorKind kind;
  std::string message;
  bool panic = false;
};

// Thrown with the GIL held; the translator below raises the Python class.
class FailureException : public std::exception {
 public:
  explicit FailureException(Failure failure) : failure_(std::move(failure)) {}
  const Failure& failure() const noexcept { return failure_; }
  const char* what() const noexcept override { return failure_.message.c_str(); }

 private:
  Failure failure_;
};

// The Python classes, by kind value, and the one for internal faults. Kept
// for the life of the process (never released: the interpreter may be
// gone when static destructors run).
std::array<PyObject*, 12> g_error_classes{};
PyObject* g_panic_class = nullptr;

Failure failure_of(const Error& error) { return Failure{error.kind(), error.text(), false}; }

template <class T>
using Outcome = std::expected<T, Failure>;

// Runs `body` (returning a Result) with the GIL released; internal faults
// become panic failures.
template <class Body>
auto without_gil(Body&& body) -> Outcome<typename decltype(body())::value_type> {
  using Value = typename decltype(body())::value_type;
  py::gil_scoped_release released;
  try {
    auto result = std::forward<Body>(body)();
    if (!result) return std::unexpected(failure_of(result.error()));
    if constexpr (std::is_void_v<Value>) {
      return {};
    } else {
      return std::move(*result);
    }
  } catch (...) {
    return std::unexpected(Failure{ErrorKind::Other, panic_message_of_current_fault(), true});
  }
}

template <class T>
T unwrap(Outcome<T>&& outcome) {
  if (!outcome) throw FailureException(std::move(outcome.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

[[noreturn]] void raise_error(ErrorKind kind, std::string message) {
  throw FailureException(Failure{kind, std::move(message), false});
}

// ---- Settings --------------------------------------------------------------

std::uint8_t metric_value(const std::string& name) {
  for (const std::uint8_t metric : {kMetricEuclidean, kMetricCosine, kMetricInner}) {
    if (name == metric_name(metric)) return metric;
  }
  raise_error(ErrorKind::InvalidArgument,
              "metric is '" + name + "', which is no metric\nhelp: pass \"euclidean\", \"cosine\" or \"inner\"");
}

std::uint8_t precision_value(const std::string& name) {
  for (const std::uint8_t precision : {kPrecisionFull, kPrecisionHalf, kPrecisionQuantized}) {
    if (name == precision_name(precision)) return precision;
  }
  raise_error(ErrorKind::InvalidArgument, "precision is '" + name +
                                              "', which is no precision\nhelp: pass \"full\", \"half\" or \"quantized\"");
}

std::string setting_text(py::handle value, const char* what) {
  if (!py::isinstance<py::str>(value)) {
    refuse_type(std::string(what) + " is a " + std::string(py::str(py::type::handle_of(value).attr("__name__"))) +
                ", but has to be a str");
  }
  return value.cast<std::string>();
}

// A flag as Python's `if` sees it.
bool truth(py::handle value) {
  const int true_or_not = PyObject_IsTrue(value.ptr());
  if (true_or_not < 0) throw py::error_already_set();
  return true_or_not == 1;
}

std::uint64_t count_setting(py::handle value, const char* what, std::int64_t low, std::int64_t high,
                            const char* help) {
  const std::int64_t number = whole_number(value, what);
  if (number < low || number > high) {
    raise_error(ErrorKind::InvalidArgument, std::string(what) + " is " + std::to_string(number) +
                                                ", but has to be between " + std::to_string(low) + " and " +
                                                std::to_string(high) + "\nhelp: " + help);
  }
  return static_cast<std::uint64_t>(number);
}

// The writer's bound on deleted slots: a number above 0 and at most 1.
double compact_above_setting(py::handle value) {
  constexpr const char* kHelp =
      "\nhelp: pass the fraction of deleted and replaced slots above which a flush compacts the index, such as 0.5 "
      "(the default), or 1 to never compact by itself";
  if (PyBool_Check(value.ptr()) || (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))) {
    refuse_type("compact_above is a " + std::string(py::str(py::type::handle_of(value).attr("__name__"))) +
                ", but has to be a float" + kHelp);
  }
  const double fraction = PyFloat_AsDouble(value.ptr());
  if (fraction == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (!(fraction > 0.0 && fraction <= 1.0)) {
    refuse_value("compact_above is " + std::string(py::repr(value)) + ", but has to be above 0 and at most 1" + kHelp);
  }
  return fraction;
}

// ---- Searching -------------------------------------------------------------

using IdSet = absl::flat_hash_set<std::uint64_t, IdHasher>;

// The filter of one search call: ids a result must have (when given) and
// ids to leave out. Built with the GIL released; neither copied nor moved,
// since the predicate points into it, and it outlives the searches.
struct SearchFilter {
  struct Admits {
    const SearchFilter* filter;
    bool operator()(std::uint64_t id) const {
      return (!filter->allowed || filter->allowed->contains(id)) && !filter->excluded.contains(id);
    }
  };

  SearchFilter() = default;
  SearchFilter(const SearchFilter&) = delete;
  SearchFilter& operator=(const SearchFilter&) = delete;

  std::optional<IdFilter> filter() const {
    if (!allowed && excluded.empty()) return std::nullopt;
    return IdFilter(admits);
  }

  std::optional<IdSet> allowed;
  IdSet excluded{0, IdHasher()};
  Admits admits{this};
};

// Writes the results into a row of k entries, padding the rest.
void write_row(const std::vector<SearchResult>& results, std::size_t k, std::uint64_t* ids, float* distances) {
  std::fill_n(ids, k, kNoId);
  std::fill_n(distances, k, std::numeric_limits<float>::infinity());
  const std::size_t n = std::min(k, results.size());
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = results[i].id;
    distances[i] = results[i].distance;
  }
}

// A reader's current snapshot, searched without following the writer again:
// what the threads of one batch search once the reader has followed it.
struct ReaderSnapshot {
  const IndexReader& reader;
  Result<std::vector<SearchResult>> search(std::span<const float> query, std::size_t k,
                                           std::optional<IdFilter> filter, std::optional<std::size_t> ef) const {
    return reader.search_snapshot(query, k, filter, ef);
  }
};

// Searches `rows` queries into rows of k entries, on up to `threads` threads
// (one query at a time per thread, handed out by a counter). The first
// failing row (the lowest one that was searched) is returned; a fault on a
// worker is rethrown here.
template <class Index>
Status search_rows(Index& index, const FloatRows& queries, std::size_t k, std::optional<std::size_t> ef,
                   const SearchFilter& filter, std::size_t threads, std::uint64_t* out_ids, float* out_distances) {
  const std::optional<IdFilter> id_filter = filter.filter();
  const auto search_row = [&](std::size_t row) -> Status {
    auto results = index.search(std::span(queries.data + row * queries.columns, queries.columns),
                                std::max<std::size_t>(k, 1), id_filter, ef);
    if (!results) return fail(batch_query_error(std::move(results.error()), row));
    write_row(*results, k, out_ids + row * k, out_distances + row * k);
    return {};
  };
  if (threads <= 1 || queries.rows <= 1) {
    for (std::size_t row = 0; row < queries.rows; ++row) {
      if (auto searched = search_row(row); !searched) return searched;
    }
    return {};
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::optional<std::pair<std::size_t, Error>> first_failure;
  std::exception_ptr fault;
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        try {
          while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t row = next.fetch_add(1, std::memory_order_relaxed);
            if (row >= queries.rows) return;
            if (auto searched = search_row(row); !searched) {
              const std::lock_guard guard(failure_lock);
              if (!first_failure || row < first_failure->first) first_failure.emplace(row, std::move(searched.error()));
              stop.store(true, std::memory_order_relaxed);
            }
          }
        } catch (...) {
          const std::lock_guard guard(failure_lock);
          if (!fault) fault = std::current_exception();
          stop.store(true, std::memory_order_relaxed);
        }
      });
    }
  }
  if (fault) std::rethrow_exception(fault);
  if (first_failure) return fail(std::move(first_failure->second));
  return {};
}

// ---- The Index class -------------------------------------------------------

// How long a writer waits for another writer's lock: `timeout` seconds (an
// int or a float, as sqlite3.connect takes it), None or 0 for not at all.
// Parts of a millisecond count as a whole one.
std::chrono::milliseconds lock_wait_of(py::handle timeout) {
  if (timeout.is_none()) return std::chrono::milliseconds(0);
  if (py::isinstance<py::bool_>(timeout) ||
      !(py::isinstance<py::int_>(timeout) || py::isinstance<py::float_>(timeout))) {
    refuse_type("timeout is a " + std::string(py::str(py::type::handle_of(timeout).attr("__name__"))) +
                ", but has to be a number of seconds\nhelp: pass how long a writer may wait for another writer to "
                "let the index go, such as timeout=5.0");
  }
  const double seconds = timeout.cast<double>();
  if (!(seconds >= 0)) {
    refuse_value("timeout is " + std::string(py::str(py::repr(timeout))) +
                 ", but has to be a number of seconds, 0 or more\nhelp: pass how long a writer may wait for another "
                 "writer to let the index go, such as timeout=5.0, or 0 not to wait");
  }
  // A wait beyond a year is a wait without end; it stays that.
  constexpr double kLongest = 365.0 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::min(seconds * 1000.0, kLongest))));
}

// The settings an existing index keeps in its file, or nullopt when there is
// no file at `path` (any other failure to read them is raised).
std::optional<format::FileHeader> stored_settings(const std::string& path) {
  auto newest = without_gil([&] { return storage::Storage::read_newest_header(path); });
  if (newest) return newest->header;
  if (newest.error().kind == ErrorKind::NotFound) return std::nullopt;
  throw FailureException(std::move(newest.error()));
}

// Between runs of linking, a batch takes the GIL to run Python's signal
// handlers; one that raises (Ctrl-C's KeyboardInterrupt) stops the batch,
// which then stores nothing, and its exception is raised once the index's
// lock is let go.
class SignalWatch {
 public:
  BatchProgress progress() {
    return [this](std::uint64_t) {
      const py::gil_scoped_acquire acquired;
      if (PyErr_CheckSignals() == 0) return true;
      interrupted_.emplace();
      return false;
    };
  }
  void raise_if_interrupted() {
    if (interrupted_) throw std::move(*interrupted_);
  }

 private:
  std::optional<py::error_already_set> interrupted_;
};

class PythonIndex {
 public:
  PythonIndex(py::object path, py::object dimensions, py::object metric, py::object precision,
              py::object max_connections, py::object ef_construction, py::object ef_search, py::object read_only_object,
              py::object compact_above, py::object timeout)
      : read_only_(read_only_object.is_none() ? false : truth(read_only_object)) {
    // os.fsencode accepts str, bytes and path-like objects and keeps bytes
    // that are not valid text as they are.
    if (!py::isinstance<py::str>(path) && !py::isinstance<py::bytes>(path) && !py::hasattr(path, "__fspath__")) {
      refuse_type("path is a " + std::string(py::str(py::type::handle_of(path).attr("__name__"))) +
                  ", but has to be a str, bytes or os.PathLike\nhelp: pass the index file's path");
    }
    const bool read_only = read_only_;
    path_ = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    const std::string shown = py::str(path);
    // Settings left out are taken from an existing file; those given must
    // agree with it (the open below checks them).
    std::optional<format::FileHeader> stored;
    if (dimensions.is_none() || max_connections.is_none() || metric.is_none() || precision.is_none()) {
      if (dimensions.is_none() || read_only) {
        stored = stored_settings(path_);
      } else {
        // A writer given its dimensions may create the file; a file that is
        // there but unreadable is reported by the open itself.
        try {
          stored = stored_settings(path_);
        } catch (const FailureException&) {
        }
      }
    }
    if (dimensions.is_none()) {
      if (!stored && !read_only) {
        raise_error(ErrorKind::InvalidArgument,
                    "There is no index at " + shown + " yet, and no dimensions were given to create one\nhelp: pass "
                    "dimensions, the length of the vectors it will hold, such as 384, 768 or 1536");
      }
      if (!stored) {
        raise_error(ErrorKind::NotFound, "There is no index at " + shown +
                                             "\nhelp: check the path, or create the index by opening it with "
                                             "read_only=False first");
      }
      dimensions_ = stored->dimensions;
    } else {
      dimensions_ = static_cast<std::uint32_t>(
          count_setting(dimensions, "dimensions", 1, 4096,
                        "pass the length of the vectors the index will hold, such as 384, 768 or 1536"));
    }
    IndexOptions options;
    if (max_connections.is_none()) {
      options.max_connections = stored ? stored->max_connections : std::uint16_t{16};
    } else {
      options.max_connections = static_cast<std::uint16_t>(
          count_setting(max_connections, "max_connections", 2, 32767,
                        "16 suits most indexes; 32 gives higher recall for more memory"));
    }
    options.ef_construction = count_setting(ef_construction, "ef_construction", 1,
                                            std::numeric_limits<std::int64_t>::max(),
                                            "200 suits most indexes; larger builds a better graph, slower");
    options.ef_search = count_setting(ef_search, "ef_search", 1, std::numeric_limits<std::int64_t>::max(),
                                      "50 suits most indexes; larger finds more of the true neighbours, slower");
    std::optional<std::uint8_t> wanted_metric;
    std::optional<std::uint8_t> wanted_precision;
    if (!metric.is_none()) wanted_metric = metric_value(setting_text(metric, "metric"));
    if (!precision.is_none()) wanted_precision = precision_value(setting_text(precision, "precision"));
    options.metric = wanted_metric.value_or(stored ? stored->metric : kMetricEuclidean);
    options.precision = wanted_precision.value_or(stored ? stored->precision : kPrecisionFull);
    ef_search_ = options.ef_search;
    options.compact_above = compact_above_setting(compact_above);
    options.lock_wait = lock_wait_of(timeout);

    if (!read_only) {
      auto opened = without_gil([&] { return VectorIndex::open(path_, dimensions_, options); });
      guard_ = std::make_unique<GuardedIndex>(unwrap(std::move(opened)));
      return;
    }
    auto opened = without_gil([&] { return IndexReader::open(path_, dimensions_, options); });
    guard_ = std::make_unique<GuardedIndex>(unwrap(std::move(opened)));
    // A reader takes the metric and precision of the file; ones given must agree.
    const auto reader_setting = [&](auto get) {
      return unwrap(without_gil(
          [&] { return guard_->read([&](auto& index) -> Result<std::uint8_t> { return get(index); }); }));
    };
    const std::uint8_t stored_metric = reader_setting([](auto& index) { return index.metric(); });
    const std::uint8_t stored_precision = reader_setting([](auto& index) { return index.precision(); });
    if (wanted_metric && *wanted_metric != stored_metric) {
      guard_->close();
      raise_error(ErrorKind::OptionsMismatch,
                  "The index at " + shown + " was created with " + metric_name(stored_metric) +
                      " distance, not " + metric_name(*wanted_metric) + "\nhelp: open it with metric=\"" +
                      metric_name(stored_metric) + "\", or leave metric out: a reader takes the file's");
    }
    if (wanted_precision && *wanted_precision != stored_precision) {
      guard_->close();
      raise_error(ErrorKind::OptionsMismatch,
                  "The index at " + shown + " keeps its vectors in " + precision_name(stored_precision) +
                      " precision, not " + precision_name(*wanted_precision) + "\nhelp: open it with precision=\"" +
                      precision_name(stored_precision) + "\", or leave precision out: a reader takes the file's");
    }
  }

  // --- Writing ---

  PythonIndex(const PythonIndex&) = delete;
  PythonIndex& operator=(const PythonIndex&) = delete;

  // Dropped by the garbage collector: unflushed changes are discarded, as
  // by close(), with a ResourceWarning. Runs with the GIL held.
  ~PythonIndex() {
    if (!guard_) return;
    if (unflushed_ && guard_->in_owning_process() && !guard_->closed()) warn_discarded("garbage-collected");
    try {
      guard_->close();
    } catch (...) {  // NOLINT: a destructor must not throw; the index is dropped all the same
    }
  }

  // --- Writing ---

  py::object add(py::handle vectors, py::handle ids, py::handle threads_object) {
    const FloatRows rows = float_rows(vectors, "vectors");
    const py::object result = add_rows(rows, ids, threads_object);
    unflushed_ = true;
    return result;
  }

  py::object add_rows(const FloatRows& rows, py::handle ids, py::handle threads_object) {
    std::size_t threads = 0;
    if (!threads_object.is_none()) {
      threads = count_setting(threads_object, "threads", 1, 1024,
                              "pass how many threads may link a batch, or None for one per processor");
    }
    if (rows.single) {
      const std::span<const float> vector(rows.data, rows.columns);
      if (ids.is_none()) {
        return py::int_(unwrap(without_gil([&] {
          return guard_->write([&](VectorIndex& index) { return index.add(vector); });
        })));
      }
      // One vector takes one id, or a list of one id (as for a batch of one).
      std::uint64_t id = 0;
      if (many_ids(ids)) {
        const std::vector<std::uint64_t> given = id_list(ids, "ids");
        if (given.size() != 1) {
          refuse_value("ids holds " + std::to_string(given.size()) + " ids for one vector\nhelp: pass one id, or "
                       "a 2-D array of vectors, one row per id");
        }
        id = given[0];
      } else {
        id = id_value(ids, "ids");
      }
      unwrap(without_gil([&] { return guard_->write([&](VectorIndex& index) { return index.add_with_id(id, vector); }); }));
      return py::int_(id);
    }
    check_columns(rows, "vectors");
    const std::span<const float> floats(rows.data, rows.rows * rows.columns);
    SignalWatch watch;
    const BatchProgress check_signals = watch.progress();
    const auto raise_interrupt = [&] { watch.raise_if_interrupted(); };
    if (ids.is_none()) {
      auto added = without_gil([&] {
        return guard_->write([&](VectorIndex& index) { return index.add_batch(floats, threads, check_signals); });
      });
      if (!added) raise_interrupt();
      return id_array(unwrap(std::move(added)));
    }
    const std::vector<std::uint64_t> given = id_list(ids, "ids");
    auto added = without_gil([&] {
      return guard_->write(
          [&](VectorIndex& index) { return index.add_batch_with_ids(given, floats, threads, check_signals); });
    });
    if (!added) raise_interrupt();
    unwrap(std::move(added));
    return id_array(given);
  }

  // Present ids get the new vectors, absent ones are added; all or nothing.
  py::object upsert(py::handle vectors, py::handle ids, py::handle threads_object) {
    const FloatRows rows = float_rows(vectors, "vectors");
    std::size_t threads = 0;
    if (!threads_object.is_none()) {
      threads = count_setting(threads_object, "threads", 1, 1024,
                              "pass how many threads may link a batch, or None for one per processor");
    }
    std::vector<std::uint64_t> given;
    if (rows.single && !many_ids(ids)) {
      given.push_back(id_value(ids, "ids"));
    } else {
      given = id_list(ids, "ids");
      if (rows.single && given.size() != 1) {
        refuse_value("ids holds " + std::to_string(given.size()) + " ids for one vector\nhelp: pass one id, or "
                     "a 2-D array of vectors, one row per id");
      }
    }
    if (!rows.single) check_columns(rows, "vectors");
    const std::span<const float> floats(rows.data, rows.rows * rows.columns);
    SignalWatch watch;
    auto stored = without_gil([&] {
      return guard_->write([&](VectorIndex& index) {
        return index.upsert_batch(given, floats, threads, rows.single ? BatchProgress() : watch.progress());
      });
    });
    if (!stored) watch.raise_if_interrupted();
    unwrap(std::move(stored));
    unflushed_ = true;
    if (rows.single) return py::int_(given[0]);
    return id_array(given);
  }

  // One id: whether it was present. Several: how many of them were.
  py::object delete_ids(py::handle id_object) {
    if (many_ids(id_object)) {
      const std::vector<std::uint64_t> ids = id_list(id_object, "ids");
      const std::uint64_t deleted = unwrap(
          without_gil([&] { return guard_->write([&](VectorIndex& index) { return index.delete_ids(ids); }); }));
      if (deleted != 0) unflushed_ = true;
      return py::int_(deleted);
    }
    return py::bool_(delete_id(id_object));
  }

  bool delete_id(py::handle id_object) {
    const std::uint64_t id = id_value(id_object, "id");
    const bool deleted =
        unwrap(without_gil([&] { return guard_->write([&](VectorIndex& index) { return index.delete_id(id); }); }));
    if (deleted) unflushed_ = true;
    return deleted;
  }

  void flush() {
    unwrap(without_gil([&] { return guard_->write([](VectorIndex& index) { return index.flush(); }); }));
    unflushed_ = false;
  }

  void compact() {
    unwrap(without_gil([&] { return guard_->write([](VectorIndex& index) { return index.compact(); }); }));
    unflushed_ = false;
  }

  // --- Reading ---

  py::tuple search(py::handle queries_object, py::handle k_object, py::handle allowed, py::handle excluded,
                   py::handle threads_object, py::handle ef_object) {
    const FloatRows queries = float_rows(queries_object, "queries");
    const std::int64_t k_number = whole_number(k_object, "k");
    if (k_number < 1) {
      raise_error(ErrorKind::InvalidArgument, "k is " + std::to_string(k_number) +
                                                  ", but has to be at least 1\nhelp: pass how many results to "
                                                  "return, such as 10");
    }
    std::optional<std::size_t> ef;
    if (!ef_object.is_none()) {
      const std::int64_t number = whole_number(ef_object, "ef");
      if (number < 1) {
        raise_error(ErrorKind::InvalidArgument,
                    "ef is " + std::to_string(number) +
                        ", but has to be at least 1\nhelp: pass the search's beam width, such as 50 (wider finds "
                        "more true neighbours and takes longer), or None for the index's ef_search");
      }
      ef = static_cast<std::size_t>(number);
    }
    // Both given: the allowed ids that are not excluded.
    std::vector<std::uint64_t> allowed_ids, excluded_ids;
    SearchFilter filter;
    if (!allowed.is_none()) {
      allowed_ids = id_list(allowed, "allowed");
      filter.allowed.emplace(0, IdHasher());
    }
    if (!excluded.is_none()) excluded_ids = id_list(excluded, "excluded");
    std::size_t threads = default_threads();
    if (!threads_object.is_none()) {
      threads = count_setting(threads_object, "threads", 1, 1024, "pass how many threads may search, or None for "
                              "one per processor");
    }
    if (!queries.single) check_columns(queries, "queries");
    // No row can hold more results than the index holds vectors, so a larger
    // k never sizes the arrays beyond that.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(k_number), len()));

    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(k)};
    if (!queries.single) shape.insert(shape.begin(), static_cast<py::ssize_t>(queries.rows));
    py::array_t<std::uint64_t> out_ids(shape);
    py::array_t<float> out_distances(shape);
    std::uint64_t* ids = out_ids.mutable_data();
    float* distances = out_distances.mutable_data();
    unwrap(without_gil([&]() -> Status {
      if (filter.allowed) filter.allowed->insert(allowed_ids.begin(), allowed_ids.end());
      filter.excluded.insert(excluded_ids.begin(), excluded_ids.end());
      return guard_->read([&](auto& index) -> Status {
        if (queries.single) {
          // An empty index still checks the query (k 0 writes nothing).
          auto results =
              index.search(std::span(queries.data, queries.columns), std::max<std::size_t>(k, 1), filter.filter(), ef);
          if (!results) return fail(std::move(results.error()));
          write_row(*results, k, ids, distances);
          return {};
        }
        // A reader follows its writer once; its threads then search that snapshot.
        if constexpr (kIsReader<decltype(index)>) {
          if (auto synced = index.sync(); !synced) return synced;
          const ReaderSnapshot snapshot{index};
          return search_rows(snapshot, queries, k, ef, filter, threads, ids, distances);
        } else {
          return search_rows(index, queries, k, ef, filter, threads, ids, distances);
        }
      });
    }));
    return py::make_tuple(std::move(out_ids), std::move(out_distances));
  }

  py::object get(py::handle id_object) {
    // Many ids: an array of one or more dimensions, or any other iterable
    // that is no text; one id: anything else (an int, a numpy integer).
    if (many_ids(id_object)) return get_many(id_list(id_object, "ids"));
    const std::uint64_t id = id_value(id_object, "id");
    std::optional<std::vector<float>> vector =
        unwrap(without_gil([&] { return guard_->read([&](auto& index) { return index.get(id); }); }));
    if (!vector) return py::none();
    py::array_t<float> out(static_cast<py::ssize_t>(vector->size()));
    std::copy(vector->begin(), vector->end(), out.mutable_data());
    return out;
  }

  // The vectors of many ids as rows; a row whose id is not present is NaN
  // (no stored vector holds a NaN).
  py::array_t<float> get_many(const std::vector<std::uint64_t>& wanted) {
    py::array_t<float> out({static_cast<py::ssize_t>(wanted.size()), static_cast<py::ssize_t>(dimensions_)});
    float* rows = out.mutable_data();
    unwrap(without_gil([&] {
      return guard_->read([&](auto& index) -> Status {
        for (std::size_t row = 0; row < wanted.size(); ++row) {
          auto vector = index.get(wanted[row]);
          if (!vector) return fail(std::move(vector.error()));
          float* into = rows + row * dimensions_;
          if (*vector) {
            std::copy((*vector)->begin(), (*vector)->end(), into);
          } else {
            std::fill_n(into, dimensions_, std::numeric_limits<float>::quiet_NaN());
          }
        }
        return {};
      });
    }));
    return out;
  }

  py::array_t<std::uint64_t> ids() {
    const std::vector<std::uint64_t> live =
        unwrap(without_gil([&] { return guard_->read([](auto& index) { return index.ids(); }); }));
    return id_array(live);
  }

  bool contains(py::handle id_object) {
    // As `in` on a set of ints: anything that equals no id is not in the index.
    const std::optional<std::uint64_t> id = id_if_any(id_object);
    if (!id) return false;
    return unwrap(without_gil([&] { return guard_->read([&](auto& index) { return index.contains(*id); }); }));
  }

  std::uint64_t len() {
    return count([](const auto& index) -> std::uint64_t { return index.len(); });
  }
  std::uint64_t deleted_count() {
    return count([](const auto& index) -> std::uint64_t { return index.deleted_count(); });
  }

  std::uint32_t dimensions() const { return dimensions_; }
  std::string metric() {
    return metric_name(setting([](const auto& index) -> std::uint8_t { return index.metric(); }));
  }
  std::string precision() {
    return precision_name(setting([](const auto& index) -> std::uint8_t { return index.precision(); }));
  }
  bool read_only() const { return read_only_; }
  py::object path() const { return py::module_::import("os").attr("fsdecode")(py::bytes(path_)); }
  bool closed() const { return guard_->closed(); }

  // --- Pages and lifetime ---

  void warm() {
    unwrap(without_gil([&] {
      return guard_->exclusive([](auto& index) -> Status {
        index.warm();
        return {};
      });
    }));
  }

  void use_huge_pages() {
    unwrap(without_gil([&] {
      return guard_->exclusive([](auto& index) -> Status {
        index.use_huge_pages();
        return {};
      });
    }));
  }

  // flush: true flushes first; false discards unflushed changes; None
  // discards them with a ResourceWarning when there are any.
  void close(py::handle flush_object) {
    if (!guard_->closed() && guard_->in_owning_process() && !read_only_) {
      if (!flush_object.is_none() && truth(flush_object)) {
        flush();
      } else if (flush_object.is_none() && unflushed_) {
        warn_discarded("closed");
      }
    }
    unflushed_ = false;
    unwrap(without_gil([&]() -> Status {
      guard_->close();
      return {};
    }));
  }

  // Leaving a `with` block: a writer flushes when the block ends without an
  // exception and discards its unflushed changes when one is raised; then
  // the index is closed. A failed flush is raised once the index is closed.
  void exit(py::handle exception_type) {
    if (exception_type.is_none() && !read_only_ && !guard_->closed()) {
      try {
        flush();
      } catch (...) {
        close(py::bool_(false));
        throw;
      }
    }
    close(py::bool_(false));
  }

  // A reader pickles as its path and ef_search and opens the file again
  // when unpickled; a writer holds the file's lock and unflushed work, which
  // cannot travel.
  py::tuple reduce() const {
    if (!read_only_) {
      throw py::type_error(
          "A writer cannot be pickled: its lock and unflushed changes belong to this process\nhelp: flush it and "
          "pass its path, then open a reader (read_only=True) there; readers pickle as their path");
    }
    return py::make_tuple(py::module_::import("vantrel").attr("_open_reader"),
                          py::make_tuple(path(), py::int_(ef_search_)));
  }

  std::string repr() const {
    return "vantrel.Index(" + std::string(py::repr(path())) + ", " + std::to_string(dimensions_) +
           (read_only_ ? ", read_only=True" : "") + (guard_->closed() ? ") (closed)" : ")");
  }

 private:
  static std::size_t default_threads() { return std::max<std::size_t>(os::available_processors(), 1); }

  void check_columns(const FloatRows& rows, const char* what) const {
    if (rows.columns != dimensions_) {
      raise_error(ErrorKind::DimensionMismatch,
                  std::string(what) + " has rows of " + std::to_string(rows.columns) +
                      " floats, but this index holds vectors of " + std::to_string(dimensions_) +
                      "\nhelp: pass an array of shape (count, " + std::to_string(dimensions_) + ")");
    }
  }

  static py::array_t<std::uint64_t> id_array(const std::vector<std::uint64_t>& ids) {
    py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(ids.size()));
    std::copy(ids.begin(), ids.end(), out.mutable_data());
    return out;
  }

  // A count of the latest commit (a reader follows its writer first).
  template <class Count>
  std::uint64_t count(Count get) {
    return unwrap(without_gil([&] {
      return guard_->read([&](auto& index) -> Result<std::uint64_t> {
        if constexpr (kIsReader<decltype(index)>) {
          if (auto synced = index.refresh(); !synced) return fail(std::move(synced.error()));
        }
        return get(index);
      });
    }));
  }

  template <class Setting>
  std::uint8_t setting(Setting get) {
    return unwrap(without_gil(
        [&] { return guard_->read([&](auto& index) -> Result<std::uint8_t> { return get(index); }); }));
  }

  // Warns that unflushed changes were discarded when the index was `how`.
  // Never throws: it runs in the destructor too, also while the interpreter
  // shuts down, when no module can be imported (so the path is the bytes it
  // was opened with, not os.fsdecode's text).
  void warn_discarded(const char* how) const noexcept {
    try {
      const std::string message = "The index at " + path_ + " was " + how +
                                  " with unflushed changes, which are discarded\nhelp: call flush() to keep them, or "
                                  "close(flush=False) to discard them without this warning; a `with` block flushes "
                                  "when it ends without an exception";
      // Raised as an error only where warnings are errors; a destructor
      // cannot raise, so it is reported as unraisable there.
      py::error_scope pending;
      if (PyErr_WarnEx(PyExc_ResourceWarning, message.c_str(), 1) < 0) PyErr_WriteUnraisable(Py_None);
    } catch (...) {  // NOLINT: a warning that cannot be given is not worth a crash
    }
  }

  std::string path_;
  std::uint32_t dimensions_ = 0;
  std::uint64_t ef_search_ = 50;
  bool read_only_ = false;
  // Changes made since the last flush or compaction (touched with the GIL held).
  bool unflushed_ = false;
  std::unique_ptr<GuardedIndex> guard_;
};

void translate_failure(std::exception_ptr pending) {
  try {
    if (pending) std::rethrow_exception(pending);
  } catch (const FailureException& raised_failure) {
    const Failure& failure = raised_failure.failure();
    PyObject* error_class = failure.panic ? g_panic_class : g_error_classes[static_cast<std::size_t>(failure.kind)];
    PyErr_SetString(error_class, failure.message.c_str());
  }
}

}  // namespace

PYBIND11_MODULE(_vantrel, module) {
  module.doc() = "The compiled part of the vantrel package; use the package itself.";

  const py::module_ errors = py::module_::import("vantrel._errors");
  const py::dict by_kind = errors.attr("ERROR_CLASSES");
  for (std::size_t kind = 0; kind < g_error_classes.size(); ++kind) {
    const py::object error_class = by_kind[py::str(std::string(kind_name(static_cast<ErrorKind>(kind))))];
    g_error_classes[kind] = error_class.inc_ref().ptr();
  }
  g_panic_class = py::object(errors.attr("PanicError")).inc_ref().ptr();
  py::register_exception_translator(&translate_failure);

  module.attr("NO_ID") = py::int_(kNoId);
  module.attr("__version__") = VANTREL_VERSION_TEXT;

  namespace docs = vantrel::python::docs;
  py::class_<PythonIndex>(module, "Index", docs::kIndex)
      .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                    py::object, py::object>(),
           py::arg("path"), py::arg("dimensions") = py::none(), py::kw_only(), py::arg("metric") = py::none(),
           py::arg("precision") = py::none(), py::arg("max_connections") = py::none(),
           py::arg("ef_construction") = 200,
           py::arg("ef_search") = 50, py::arg("read_only") = false, py::arg("compact_above") = 0.5,
           py::arg("timeout") = 0.0)
      .def("add", &PythonIndex::add, py::arg("vectors"), py::arg("ids") = py::none(), py::kw_only(),
           py::arg("threads") = py::none(), docs::kAdd)
      .def("search", &PythonIndex::search, py::arg("queries"), py::arg("k") = 10, py::kw_only(),
           py::arg("allowed") = py::none(), py::arg("excluded") = py::none(), py::arg("threads") = py::none(),
           py::arg("ef") = py::none(), docs::kSearch)
      .def("get", &PythonIndex::get, py::arg("id"), docs::kGet)
      .def("upsert", &PythonIndex::upsert, py::arg("vectors"), py::arg("ids"), py::kw_only(),
           py::arg("threads") = py::none(), docs::kUpsert)
      .def("delete", &PythonIndex::delete_ids, py::arg("id"), docs::kDelete)
      .def("flush", &PythonIndex::flush, docs::kFlush)
      .def("compact", &PythonIndex::compact, docs::kCompact)
      .def("ids", &PythonIndex::ids, docs::kIds)
      .def("__len__", &PythonIndex::len, docs::kLen)
      .def("__contains__", &PythonIndex::contains, py::arg("id"), docs::kContains)
      .def_property_readonly("deleted_count", &PythonIndex::deleted_count, docs::kDeletedCount)
      .def_property_readonly("dimensions", &PythonIndex::dimensions, docs::kDimensions)
      .def_property_readonly("metric", &PythonIndex::metric, docs::kMetric)
      .def_property_readonly("precision", &PythonIndex::precision, docs::kPrecision)
      .def_property_readonly("read_only", &PythonIndex::read_only, docs::kReadOnly)
      .def_property_readonly("path", &PythonIndex::path, docs::kPath)
      .def_property_readonly("closed", &PythonIndex::closed, docs::kClosed)
      .def("warm", &PythonIndex::warm, docs::kWarm)
      .def("use_huge_pages", &PythonIndex::use_huge_pages, docs::kUseHugePages)
      .def("close", &PythonIndex::close, py::kw_only(), py::arg("flush") = py::none(), docs::kClose)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PythonIndex& self, py::handle type, py::handle, py::handle) { self.exit(type); })
      .def("__reduce__", &PythonIndex::reduce)
      .def("__repr__", &PythonIndex::repr);

  // For the tests: the float32 array an argument becomes (the same object
  // when it is float32 in C order already).
  module.def("_as_float32", [](py::handle value) { return float_rows(value, "vectors").array; });
}
