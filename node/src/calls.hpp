// The calls an index makes through the C interface, each as a value with two
// steps: run() calls the C function under a lease of the handle (on the
// JavaScript thread for a sync call, on a libuv pool thread for an async one)
// and result() turns what it wrote into JavaScript values (always on the
// JavaScript thread). run() returns the failure, or nothing: a C function's
// last error is the calling thread's, so run() reads it before that thread
// makes another call.
//
// A search's beam width is the binding's: the handle is opened with a search
// width of 1, and a search asks the C function for max(k, ef) results, whose
// layer-0 width is then exactly max(k, ef), and keeps the first k.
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

enum class Filter : std::int32_t { kNone = 0, kAllowed = 1, kExcluded = 2 };

// One query: `width` = max(k, ef) results are asked for, the first k kept.
struct SearchCall {
  Floats query;
  std::size_t k = 0;
  std::size_t width = 0;
  Filter filter = Filter::kNone;
  Ids filter_ids;
  Found found;
  // Searches into `out`, which has room for `width` entries; returns the
  // number found, or nothing when the search failed.
  std::optional<std::size_t> search(vantrel_index* index, const float* vector, std::uint64_t* ids,
                                    float* distances) const {
    std::size_t count = 0;
    switch (filter) {
      case Filter::kNone:
        count = vantrel_search(index, vector, query_length, width, ids, distances);
        break;
      case Filter::kAllowed:
        count = vantrel_search_filtered(index, vector, query_length, width, filter_ids.data(), filter_ids.size(),
                                        ids, distances);
        break;
      case Filter::kExcluded:
        count = vantrel_search_excluding(index, vector, query_length, width, filter_ids.data(), filter_ids.size(),
                                         ids, distances);
        break;
    }
    // An empty answer and a failure both return 0.
    if (count == 0 && vantrel_last_error_code() != VANTREL_OK) return std::nullopt;
    return std::min(count, k);
  }

  std::optional<Failure> run(const SharedHandle::Lease& lease) {
    found = Found(width);
    const std::optional<std::size_t> count = search(lease.get(), query.data(), found.ids.get(), found.distances.get());
    if (!count) return last_failure();
    found.count = *count;
    return std::nullopt;
  }
  Napi::Value result(Napi::Env env) const {
    return search_result(env, found.ids.get(), found.distances.get(), found.count);
  }

  std::size_t query_length = 0;  // the floats of one query
};

// Row q of the results is entries q*k to q*k + k - 1, padded with
// UINT64_MAX ids and infinite distances. The queries are searched one by one,
// each as a search of its own, so a close stops the batch between two rows;
// a failing query stops it too, its message's "The query" renamed
// "Query {q} of the batch".
struct SearchBatchCall {
  SearchCall row;  // its query is all the queries, back to back
  std::size_t count = 0;
  Found found;
  std::optional<Failure> run(const SharedHandle::Lease& lease) {
    const std::size_t k = row.k;
    found = Found(count * k);
    found.count = count * k;
    std::fill_n(found.ids.get(), count * k, std::numeric_limits<std::uint64_t>::max());
    std::fill_n(found.distances.get(), count * k, std::numeric_limits<float>::infinity());
    Found scratch(row.width);
    for (std::size_t q = 0; q < count; ++q) {
      if (lease.closing()) return closed_failure();
      const std::optional<std::size_t> n =
          row.search(lease.get(), row.query.data() + q * row.query_length, scratch.ids.get(), scratch.distances.get());
      if (!n) return renamed(last_failure(), q);
      std::copy_n(scratch.ids.get(), *n, found.ids.get() + q * k);
      std::copy_n(scratch.distances.get(), *n, found.distances.get() + q * k);
    }
    return std::nullopt;
  }
  Napi::Value result(Napi::Env env) const {
    return search_result(env, found.ids.get(), found.distances.get(), found.count);
  }

 private:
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
