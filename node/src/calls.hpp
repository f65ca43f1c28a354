// The calls an index makes through the C interface, each as a value with two
// steps: run() calls the C function (on the JavaScript thread for a sync
// call, on a libuv pool thread for an async one) and result() turns what it
// wrote into JavaScript values (always on the JavaScript thread). run()
// returns false when the C function failed; its last error is then the
// calling thread's, so it is read before that thread makes another call.
//
// Inputs are Floats and Ids: a view of the caller's typed array for a sync
// call, or an owned copy for an async one, so JavaScript may change or
// reuse its arrays while an async call is under way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <napi.h>
#include <vantrel.h>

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

  bool run(vantrel_index* index) {
    if (with_ids) {
      if (vantrel_add_batch_with_ids(index, given.data(), vectors.data(), count, dim) != 0) return false;
      ids.assign(given.data(), given.data() + count);
      return true;
    }
    ids.resize(count);
    return vantrel_add_batch(index, vectors.data(), count, dim, ids.data()) == count;
  }
  Napi::Value result(Napi::Env env) const { return id_array(env, ids.data(), ids.size()); }
};

enum class Filter : std::int32_t { kNone = 0, kAllowed = 1, kExcluded = 2 };

struct SearchCall {
  Floats query;
  std::size_t k = 0;
  Filter filter = Filter::kNone;
  Ids filter_ids;
  Found found;

  bool run(vantrel_index* index) {
    found = Found(k);
    switch (filter) {
      case Filter::kNone:
        found.count = vantrel_search(index, query.data(), query.size(), k, found.ids.get(), found.distances.get());
        break;
      case Filter::kAllowed:
        found.count = vantrel_search_filtered(index, query.data(), query.size(), k, filter_ids.data(),
                                              filter_ids.size(), found.ids.get(), found.distances.get());
        break;
      case Filter::kExcluded:
        found.count = vantrel_search_excluding(index, query.data(), query.size(), k, filter_ids.data(),
                                               filter_ids.size(), found.ids.get(), found.distances.get());
        break;
    }
    // An empty answer and a failure both return 0.
    return found.count != 0 || vantrel_last_error_code() == VANTREL_OK;
  }
  Napi::Value result(Napi::Env env) const {
    return search_result(env, found.ids.get(), found.distances.get(), found.count);
  }
};

// Row q of the results is entries q*k to q*k + k - 1, padded with
// UINT64_MAX ids and infinite distances.
struct SearchBatchCall {
  Floats queries;
  std::size_t count = 0;
  std::size_t dim = 0;
  std::size_t k = 0;
  Found found;

  bool run(vantrel_index* index) {
    found = Found(count * k);
    found.count = count * k;
    return vantrel_search_batch(index, queries.data(), count, dim, k, found.ids.get(), found.distances.get()) ==
           count;
  }
  Napi::Value result(Napi::Env env) const {
    return search_result(env, found.ids.get(), found.distances.get(), found.count);
  }
};

struct FlushCall {
  bool run(vantrel_index* index) { return vantrel_flush(index) == 0; }
  Napi::Value result(Napi::Env env) const { return env.Undefined(); }
};

struct CompactCall {
  bool run(vantrel_index* index) { return vantrel_compact(index) == 0; }
  Napi::Value result(Napi::Env env) const { return env.Undefined(); }
};

}  // namespace vantrel_node
