// The calls an index makes through the C interface, each as a value with two
// steps: run() calls the C function under a lease of the handle (on the
// JavaScript thread for a sync call, on a libuv pool thread for an async one)
// and result() turns what it wrote into JavaScript values (always on the
// JavaScript thread). run() returns the failure, or nothing: a C function's
// last error is the calling thread's, so run() reads it before that thread
// makes another call.
//
// A search passes its beam width, its allowed and excluded ids and a batch's
// threads to the C interface in a vantrel_search_options record.
//
// Inputs are Floats and Ids: a view of the caller's typed array for a sync
// call, or an owned copy for an async one, so JavaScript may change or
// reuse its arrays while an async call is under way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <napi.h>
#include <vantrel.h>

#include "shared_handle.hpp"

namespace vantrel_node {

// The calling thread's last error, copied out of the library.
struct Failure {
  std::int32_t code = VANTREL_OK;
  std::string message;
};

inline Failure last_failure() {
  const char* message = vantrel_last_error_message();
  return Failure{vantrel_last_error_code(), message != nullptr ? message : "The call failed without a message"};
}

inline constexpr const char* kClosedMessage = "The index is closed\nhelp: open it again with new Index(path, options)";

inline Failure closed_failure() { return Failure{VANTREL_ERROR_INVALID_ARGUMENT, kClosedMessage}; }

// The last error when `failed`, else nothing.
inline std::optional<Failure> failure_if(bool failed) {
  if (failed) return last_failure();
  return std::nullopt;
}

// A contiguous run of T: borrowed from a typed array, or owned.
template <class T>
class Items {
 public:
  Items() = default;
  static Items borrow(const T* data, std::size_t size) { return Items(data, size, {}); }
  static Items copy(const T* data, std::size_t size) { return Items(nullptr, size, std::vector<T>(data, data + size)); }

  const T* data() const noexcept { return owned_.empty() ? borrowed_ : owned_.data(); }
  std::size_t size() const noexcept { return size_; }

 private:
  Items(const T* borrowed, std::size_t size, std::vector<T> owned)
      : borrowed_(borrowed), size_(size), owned_(std::move(owned)) {}

  const T* borrowed_ = nullptr;
  std::size_t size_ = 0;
  std::vector<T> owned_;
};

using Floats = Items<float>;
using Ids = Items<std::uint64_t>;

// Results of a search: k entries of which the first `count` hold answers.
struct Found {
  Found() = default;
  explicit Found(std::size_t k)
      : ids(std::make_unique_for_overwrite<std::uint64_t[]>(k)),
        distances(std::make_unique_for_overwrite<float[]>(k)) {}

  std::unique_ptr<std::uint64_t[]> ids;
  std::unique_ptr<float[]> distances;
  std::size_t count = 0;
};

inline Napi::BigUint64Array id_array(Napi::Env env, const std::uint64_t* ids, std::size_t count) {
  Napi::BigUint64Array array = Napi::BigUint64Array::New(env, count);
  if (count != 0) std::memcpy(array.Data(), ids, count * sizeof(std::uint64_t));
  return array;
}

inline Napi::Float32Array float_array(Napi::Env env, const float* floats, std::size_t count) {
  Napi::Float32Array array = Napi::Float32Array::New(env, count);
  if (count != 0) std::memcpy(array.Data(), floats, count * sizeof(float));
  return array;
}

inline Napi::Object search_result(Napi::Env env, const std::uint64_t* ids, const float* distances,
                                  std::size_t count) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("ids", id_array(env, ids, count));
  result.Set("distances", float_array(env, distances, count));
  return result;
}

// add_batch: the ids are new ones, or given.
struct AddBatchCall {
  Floats vectors;
  std::size_t count = 0;
  std::size_t dim = 0;
  Ids given;  // empty: the index assigns them
  bool with_ids = false;
  std::vector<std::uint64_t> ids;

  std::optional<Failure> run(const SharedHandle::Lease& lease) {
    vantrel_index* index = lease.get();
    if (with_ids) {
      if (vantrel_add_batch_with_ids(index, given.data(), vectors.data(), count, dim) != 0) return last_failure();
      ids.assign(given.data(), given.data() + count);
      return std::nullopt;
    }
    ids.resize(count);
    return failure_if(vantrel_add_batch(index, vectors.data(), count, dim, ids.data()) != count);
  }
  Napi::Value result(Napi::Env env) const { return id_array(env, ids.data(), ids.size()); }
};

// upsert: ids in use get the new vectors, the rest are added.
struct UpsertCall {
  Floats vectors;
  std::size_t count = 0;
  std::size_t dim = 0;
  Ids ids;

  std::optional<Failure> run(const SharedHandle::Lease& lease) {
    return failure_if(vantrel_upsert_batch(lease.get(), ids.data(), vectors.data(), count, dim, nullptr) != 0);
  }
  Napi::Value result(Napi::Env env) const { return id_array(env, ids.data(), ids.size()); }
};

// What a search asks besides its queries: ef (0: the handle's efSearch),
// the allowed ids (when `restricted`) and the excluded ones, a batch's threads.
struct SearchSettings {
  std::size_t ef = 0;
  bool restricted = false;
  Ids allowed;
  Ids excluded;
  std::uint32_t threads = 0;

  vantrel_search_options record() const {
    vantrel_search_options options{};
    options.size = sizeof options;
    options.ef = ef;
    options.threads = threads;
    if (restricted) {
      options.flags = VANTREL_SEARCH_ALLOWED;
      options.allowed_ids = allowed.data();
      options.allowed_count = allowed.size();
    }
    options.excluded_ids = excluded.data();
    options.excluded_count = excluded.size();
    return options;
  }
};

// One query, k results at most.
struct SearchCall {
  Floats query;
  std::size_t query_length = 0;  // the floats of one query
  std::size_t k = 0;
  SearchSettings settings;
  Found found;

  std::optional<Failure> run(const SharedHandle::Lease& lease) {
    found = Found(k);
    const vantrel_search_options options = settings.record();
    const std::size_t count = vantrel_search_v2(lease.get(), query.data(), query_length, k, &options,
                                                found.ids.get(), found.distances.get());
    // An empty answer and a failure both return 0.
    if (count == 0 && vantrel_last_error_code() != VANTREL_OK) return last_failure();
    found.count = count;
    return std::nullopt;
  }
  Napi::Value result(Napi::Env env) const {
    return search_result(env, found.ids.get(), found.distances.get(), found.count);
  }
};

// Row q of the results is entries q*k to q*k + k - 1, padded with
// UINT64_MAX ids and infinite distances. The queries are searched on the
// settings' threads in pieces of kRowsPerPiece, so a close stops the batch
// between two pieces; a failing query stops it too, its message's "The
// query" renamed "Query {q} of the batch" with q counted in the whole batch.
struct SearchBatchCall {
  static constexpr std::size_t kRowsPerPiece = 4096;

  SearchCall row;  // its query is all the queries, back to back
  std::size_t count = 0;
  Found found;
  std::optional<Failure> run(const SharedHandle::Lease& lease) {
    const std::size_t k = row.k;
    const std::size_t dim = row.query_length;
    found = Found(count * k);
    found.count = count * k;
    const vantrel_search_options options = row.settings.record();
    for (std::size_t first = 0; first < count; first += kRowsPerPiece) {
      if (lease.closing()) return closed_failure();
      const std::size_t rows = std::min(kRowsPerPiece, count - first);
      if (vantrel_search_batch_v2(lease.get(), row.query.data() + first * dim, rows, dim, k, &options,
                                  found.ids.get() + first * k, found.distances.get() + first * k) != rows) {
        Failure failure = last_failure();
        return first == 0 ? failure : located(lease, std::move(failure), first, rows, options);
      }
    }
    return std::nullopt;
  }
  Napi::Value result(Napi::Env env) const {
    return search_result(env, found.ids.get(), found.distances.get(), found.count);
  }

 private:
  // The failure of a piece after the first, numbered in the whole batch: the
  // piece's rows are searched again one by one, and the first that fails is
  // renamed as the C interface renames a batch's queries. (A failure that
  // does not come again, such as a reader that could not follow its writer
  // for a moment, is returned as the piece gave it.)
  Failure located(const SharedHandle::Lease& lease, Failure failure, std::size_t first, std::size_t rows,
                  const vantrel_search_options& options) {
    Found scratch(row.k);
    for (std::size_t q = first; q < first + rows; ++q) {
      const std::size_t n = vantrel_search_v2(lease.get(), row.query.data() + q * row.query_length, row.query_length,
                                              row.k, &options, scratch.ids.get(), scratch.distances.get());
      if (n == 0 && vantrel_last_error_code() != VANTREL_OK) return renamed(last_failure(), q);
    }
    return failure;
  }

  static Failure renamed(Failure failure, std::size_t q) {
    constexpr std::string_view kQueryWords = "The query";
    if (failure.message.starts_with(kQueryWords)) {
      failure.message.replace(0, kQueryWords.size(), "Query " + std::to_string(q) + " of the batch");
    }
    return failure;
  }
};

struct FlushCall {
  std::optional<Failure> run(const SharedHandle::Lease& lease) { return failure_if(vantrel_flush(lease.get()) != 0); }
  Napi::Value result(Napi::Env env) const { return env.Undefined(); }
};

struct CompactCall {
  std::optional<Failure> run(const SharedHandle::Lease& lease) { return failure_if(vantrel_compact(lease.get()) != 0); }
  Napi::Value result(Napi::Env env) const { return env.Undefined(); }
};

// The second step of closeAsync: the handle was detached on the JavaScript
// thread; this waits for the calls under way and frees it.
struct CloseCall {
  vantrel_index* detached = nullptr;
  std::optional<Failure> run(SharedHandle& handle) {
    handle.free_detached(detached);
    return std::nullopt;
  }
  Napi::Value result(Napi::Env env) const { return env.Undefined(); }
};

}  // namespace vantrel_node
