// The native side of the Node.js package: NativeIndex, one open index over
// the C interface of libvantrel. lib/index.js checks and converts the
// caller's arguments and hands this class typed arrays, bigints and whole
// numbers only; everything here runs on the JavaScript thread except the
// Execute step of the async calls, which runs on a libuv pool thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <napi.h>
#include <vantrel.h>

#include "calls.hpp"
#include "shared_handle.hpp"

namespace vantrel_node {
namespace {

// Per JavaScript environment (the main thread and each worker thread).
class Addon : public Napi::Addon<Addon> {
 public:
  Addon(Napi::Env env, Napi::Object exports);

  // The error of a failure, built by the factory lib/errors.js registers
  // (a VantrelError subclass for each code), or a plain Error before that.
  Napi::Error error(Napi::Env env, const Failure& failure) const {
    if (error_factory_.IsEmpty()) return Napi::Error::New(env, failure.message);
    Napi::Value made =
        error_factory_.Call({Napi::Number::New(env, failure.code), Napi::String::New(env, failure.message)});
    return Napi::Error(env, made);
  }

  Napi::Error closed_error(Napi::Env env) const {
    return error(env, closed_failure());
  }

 private:
  Napi::Value set_error_factory(const Napi::CallbackInfo& info) {
    error_factory_ = Napi::Persistent(info[0].As<Napi::Function>());
    return info.Env().Undefined();
  }
  Napi::Value version(const Napi::CallbackInfo& info) { return Napi::String::New(info.Env(), vantrel_version()); }

  Napi::FunctionReference error_factory_;
};

Addon& addon(Napi::Env env) { return *env.GetInstanceData<Addon>(); }

std::uint64_t id_argument(const Napi::Value& value) {
  bool lossless = false;
  return value.As<Napi::BigInt>().Uint64Value(&lossless);
}

std::size_t size_argument(const Napi::Value& value) {
  return static_cast<std::size_t>(value.As<Napi::Number>().Int64Value());
}

template <class T, class Array>
Items<T> items(const Array& array, bool owned) {
  return owned ? Items<T>::copy(array.Data(), array.ElementLength())
               : Items<T>::borrow(array.Data(), array.ElementLength());
}

Floats floats_argument(const Napi::Value& value, bool owned) {
  return items<float>(value.As<Napi::Float32Array>(), owned);
}

Ids ids_argument(const Napi::Value& value, bool owned) {
  return items<std::uint64_t>(value.As<Napi::BigUint64Array>(), owned);
}

// An async call: Execute runs the call on a pool thread under a lease of the
// handle; the promise settles on the JavaScript thread. The JavaScript object
// is referenced until then, so it is not collected while the call runs.
template <class Call>
class AsyncCall : public Napi::AsyncWorker {
 public:
  AsyncCall(Napi::Env env, const Napi::Object& owner, std::shared_ptr<SharedHandle> handle, Call call)
      : Napi::AsyncWorker(env, "vantrel"),
        deferred_(Napi::Promise::Deferred::New(env)),
        owner_(Napi::Persistent(owner)),
        handle_(std::move(handle)),
        call_(std::move(call)) {}

  Napi::Promise promise() const { return deferred_.Promise(); }

 protected:
  void Execute() override {
    if constexpr (requires { call_.run(*handle_); }) {
      failure_ = call_.run(*handle_);
    } else {
      std::optional<SharedHandle::Lease> lease = handle_->lease();
      failure_ = lease ? call_.run(*lease) : std::optional<Failure>(closed_failure());
    }
  }

  void OnOK() override {
    if (failure_) {
      deferred_.Reject(addon(Env()).error(Env(), *failure_).Value());
    } else {
      deferred_.Resolve(call_.result(Env()));
    }
  }

  // An exception out of Execute, such as memory running out.
  void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

 private:
  Napi::Promise::Deferred deferred_;
  Napi::ObjectReference owner_;
  std::shared_ptr<SharedHandle> handle_;
  Call call_;
  std::optional<Failure> failure_;
};

class NativeIndex : public Napi::ObjectWrap<NativeIndex> {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "NativeIndex",
                       {
                           InstanceMethod<&NativeIndex::close>("close"),
                           InstanceMethod<&NativeIndex::close_async>("closeAsync"),
                           InstanceMethod<&NativeIndex::closed>("closed"),
                           InstanceMethod<&NativeIndex::add>("add"),
                           InstanceMethod<&NativeIndex::add_with_id>("addWithId"),
                           InstanceMethod<&NativeIndex::add_batch>("addBatch"),
                           InstanceMethod<&NativeIndex::add_batch_async>("addBatchAsync"),
                           InstanceMethod<&NativeIndex::upsert>("upsert"),
                           InstanceMethod<&NativeIndex::upsert_async>("upsertAsync"),
                           InstanceMethod<&NativeIndex::remove>("delete"),
                           InstanceMethod<&NativeIndex::remove_batch>("deleteBatch"),
                           InstanceMethod<&NativeIndex::flush>("flush"),
                           InstanceMethod<&NativeIndex::flush_async>("flushAsync"),
                           InstanceMethod<&NativeIndex::compact>("compact"),
                           InstanceMethod<&NativeIndex::compact_async>("compactAsync"),
                           InstanceMethod<&NativeIndex::search>("search"),
                           InstanceMethod<&NativeIndex::search_async>("searchAsync"),
                           InstanceMethod<&NativeIndex::search_batch>("searchBatch"),
                           InstanceMethod<&NativeIndex::search_batch_async>("searchBatchAsync"),
                           InstanceMethod<&NativeIndex::get>("get"),
                           InstanceMethod<&NativeIndex::has>("has"),
                           InstanceMethod<&NativeIndex::ids>("ids"),
                           InstanceMethod<&NativeIndex::size>("size"),
                           InstanceMethod<&NativeIndex::deleted_count>("deletedCount"),
                           InstanceMethod<&NativeIndex::dimensions>("dimensions"),
                           InstanceMethod<&NativeIndex::metric>("metric"),
                           InstanceMethod<&NativeIndex::precision>("precision"),
                           InstanceMethod<&NativeIndex::warm>("warm"),
                           InstanceMethod<&NativeIndex::use_huge_pages>("useHugePages"),
                       });
  }

  // (path, dimensions, maxConnections, efConstruction, efSearch, metric,
  // precision, readOnly, lockWait, compactAbove): 0 leaves a setting to the
  // file (or the library's default); a reader ignores efConstruction, the
  // lock wait and compactAbove.
  explicit NativeIndex(const Napi::CallbackInfo& info) : Napi::ObjectWrap<NativeIndex>(info) {
    const Napi::Env env = info.Env();
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    const auto u32 = [&](std::size_t i) { return info[i].As<Napi::Number>().Uint32Value(); };
    vantrel_open_options options{};
    options.size = sizeof options;
    options.flags = info[7].As<Napi::Boolean>().Value() ? VANTREL_OPEN_READER : 0u;
    options.dimensions = u32(1);
    options.max_connections = u32(2);
    options.ef_construction = u32(3);
    options.ef_search = u32(4);
    options.metric = u32(5);
    options.precision = u32(6);
    options.lock_wait_ms = u32(8);
    options.compact_above = info[9].As<Napi::Number>().DoubleValue();
    vantrel_index* index = vantrel_open_v2(path.c_str(), &options);
    if (index == nullptr) throw addon(env).error(env, last_failure());
    handle_ = std::make_shared<SharedHandle>(index);
    // When the environment ends (a worker thread terminated, the process
    // exiting), the index closes: a batch under way stops before its next
    // piece of rows and the file's lock is released, while the process may go
    // on.
    if (napi_add_env_cleanup_hook(env, close_at_exit, handle_.get()) == napi_ok) env_ = env;
  }

  ~NativeIndex() override {
    if (env_ != nullptr) napi_remove_env_cleanup_hook(env_, close_at_exit, handle_.get());
  }

 private:
  SharedHandle::Lease lease(Napi::Env env) {
    std::optional<SharedHandle::Lease> lease = handle_->lease();
    if (!lease) throw addon(env).closed_error(env);
    return std::move(*lease);
  }

  template <class Call>
  Napi::Value now(Napi::Env env, Call call) {
    const SharedHandle::Lease held = lease(env);
    if (std::optional<Failure> failure = call.run(held)) throw addon(env).error(env, *failure);
    return call.result(env);
  }

  template <class Call>
  Napi::Value later(const Napi::CallbackInfo& info, Call call) {
    auto work = std::make_unique<AsyncCall<Call>>(info.Env(), info.This().As<Napi::Object>(), handle_,
                                                  std::move(call));
    Napi::Promise promise = work->promise();
    // Once queued, the worker belongs to Node-API, which deletes it after
    // the promise has settled.
    work.release()->Queue();
    return promise;
  }

  // A C function's failure shows as its error value plus a last error.
  void check(Napi::Env env, bool failed) {
    if (failed) throw addon(env).error(env, last_failure());
  }

  Napi::Value close(const Napi::CallbackInfo& info) {
    handle_->close();
    return info.Env().Undefined();
  }

  // The index is closed at once for later calls; the promise settles once
  // the calls under way have ended and the handle is freed.
  Napi::Value close_async(const Napi::CallbackInfo& info) { return later(info, CloseCall{handle_->detach()}); }

  Napi::Value closed(const Napi::CallbackInfo& info) { return Napi::Boolean::New(info.Env(), handle_->closed()); }

  // (vector) -> the new id
  Napi::Value add(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const Floats vector = floats_argument(info[0], false);
    const SharedHandle::Lease held = lease(env);
    const std::uint64_t id = vantrel_add(held.get(), vector.data(), vector.size());
    check(env, id == UINT64_MAX);
    return Napi::BigInt::New(env, id);
  }

  // (vector, id)
  Napi::Value add_with_id(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const Floats vector = floats_argument(info[0], false);
    const SharedHandle::Lease held = lease(env);
    check(env, vantrel_add_with_id(held.get(), id_argument(info[1]), vector.data(), vector.size()) != 0);
    return env.Undefined();
  }

  // (vectors back to back, dim, ids or undefined) -> the ids
  static AddBatchCall add_batch_call(const Napi::CallbackInfo& info, bool owned) {
    AddBatchCall call;
    call.vectors = floats_argument(info[0], owned);
    call.dim = size_argument(info[1]);
    call.count = call.dim == 0 ? 0 : call.vectors.size() / call.dim;
    call.with_ids = !info[2].IsUndefined();
    if (call.with_ids) call.given = ids_argument(info[2], owned);
    return call;
  }
  Napi::Value add_batch(const Napi::CallbackInfo& info) { return now(info.Env(), add_batch_call(info, false)); }
  Napi::Value add_batch_async(const Napi::CallbackInfo& info) { return later(info, add_batch_call(info, true)); }

  // (vectors back to back, dim, ids) -> the ids
  static UpsertCall upsert_call(const Napi::CallbackInfo& info, bool owned) {
    UpsertCall call;
    call.vectors = floats_argument(info[0], owned);
    call.dim = size_argument(info[1]);
    call.count = call.dim == 0 ? 0 : call.vectors.size() / call.dim;
    call.ids = ids_argument(info[2], owned);
    return call;
  }
  Napi::Value upsert(const Napi::CallbackInfo& info) { return now(info.Env(), upsert_call(info, false)); }
  Napi::Value upsert_async(const Napi::CallbackInfo& info) { return later(info, upsert_call(info, true)); }

  // (ids) -> how many of them were there
  Napi::Value remove_batch(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const Ids ids = ids_argument(info[0], false);
    const SharedHandle::Lease held = lease(env);
    const std::int64_t deleted = vantrel_delete_batch(held.get(), ids.data(), ids.size(), nullptr);
    check(env, deleted < 0);
    return Napi::Number::New(env, static_cast<double>(deleted));
  }

  // (id) -> whether it was there
  Napi::Value remove(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    const std::int32_t deleted = vantrel_delete(held.get(), id_argument(info[0]));
    check(env, deleted < 0);
    return Napi::Boolean::New(env, deleted == 1);
  }

  Napi::Value flush(const Napi::CallbackInfo& info) { return now(info.Env(), FlushCall{}); }
  Napi::Value flush_async(const Napi::CallbackInfo& info) { return later(info, FlushCall{}); }
  Napi::Value compact(const Napi::CallbackInfo& info) { return now(info.Env(), CompactCall{}); }
  Napi::Value compact_async(const Napi::CallbackInfo& info) { return later(info, CompactCall{}); }

  // (queries, query length, k, ef or 0, allowed ids or undefined, excluded
  // ids or undefined, threads)
  static SearchCall search_call(const Napi::CallbackInfo& info, bool owned) {
    SearchCall call;
    call.query = floats_argument(info[0], owned);
    call.query_length = size_argument(info[1]);
    call.k = size_argument(info[2]);
    call.settings.ef = size_argument(info[3]);
    call.settings.restricted = !info[4].IsUndefined();
    if (call.settings.restricted) call.settings.allowed = ids_argument(info[4], owned);
    if (!info[5].IsUndefined()) call.settings.excluded = ids_argument(info[5], owned);
    call.settings.threads = info[6].As<Napi::Number>().Uint32Value();
    return call;
  }
  Napi::Value search(const Napi::CallbackInfo& info) { return now(info.Env(), search_call(info, false)); }
  Napi::Value search_async(const Napi::CallbackInfo& info) { return later(info, search_call(info, true)); }

  // (queries back to back, dim, then as a search) -> {ids, distances} of
  // count * k entries
  static SearchBatchCall search_batch_call(const Napi::CallbackInfo& info, bool owned) {
    SearchBatchCall call;
    call.row = search_call(info, owned);
    call.count = call.row.query_length == 0 ? 0 : call.row.query.size() / call.row.query_length;
    return call;
  }
  Napi::Value search_batch(const Napi::CallbackInfo& info) {
    return now(info.Env(), search_batch_call(info, false));
  }
  Napi::Value search_batch_async(const Napi::CallbackInfo& info) {
    return later(info, search_batch_call(info, true));
  }

  // (id) -> its vector, or undefined
  Napi::Value get(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    const std::uint32_t dimensions = vantrel_dimensions(held.get());
    Napi::Float32Array vector = Napi::Float32Array::New(env, dimensions);
    const std::int32_t found = vantrel_get(held.get(), id_argument(info[0]), vector.Data(), dimensions);
    check(env, found < 0);
    return found == 1 ? Napi::Value(vector) : env.Undefined();
  }

  Napi::Value has(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    const std::int32_t present = vantrel_contains(held.get(), id_argument(info[0]));
    check(env, present < 0);
    return Napi::Boolean::New(env, present == 1);
  }

  // The live ids in insertion order. Async adds may run between counting and
  // copying, so the copy is repeated until it holds them all.
  Napi::Value ids(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    std::size_t total = vantrel_ids(held.get(), nullptr, 0);
    for (;;) {
      check(env, total == 0 && vantrel_last_error_code() != VANTREL_OK);
      Napi::BigUint64Array ids = Napi::BigUint64Array::New(env, total);
      const std::size_t now_total = vantrel_ids(held.get(), ids.Data(), total);
      if (now_total == total) return ids;
      total = now_total;
    }
  }

  // A reader that cannot follow its writer still answers these from the last
  // commit it saw; only a count of 0 with an error is a failure.
  Napi::Value size(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    const std::size_t count = vantrel_len(held.get());
    check(env, count == 0 && vantrel_last_error_code() != VANTREL_OK);
    return Napi::Number::New(env, static_cast<double>(count));
  }

  Napi::Value deleted_count(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    const std::size_t count = vantrel_deleted_count(held.get());
    check(env, count == 0 && vantrel_last_error_code() != VANTREL_OK);
    return Napi::Number::New(env, static_cast<double>(count));
  }

  Napi::Value dimensions(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    const std::uint32_t dimensions = vantrel_dimensions(held.get());
    check(env, dimensions == 0);
    return Napi::Number::New(env, dimensions);
  }

  Napi::Value metric(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    const std::int32_t metric = vantrel_metric(held.get());
    check(env, metric < 0);
    return Napi::Number::New(env, metric);
  }

  Napi::Value precision(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    const std::int32_t precision = vantrel_precision(held.get());
    check(env, precision < 0);
    return Napi::Number::New(env, precision);
  }

  Napi::Value warm(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    check(env, vantrel_warm(held.get()) != 0);
    return env.Undefined();
  }

  Napi::Value use_huge_pages(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const SharedHandle::Lease held = lease(env);
    check(env, vantrel_use_huge_pages(held.get()) != 0);
    return env.Undefined();
  }

  static void close_at_exit(void* handle) { static_cast<SharedHandle*>(handle)->close(); }

  std::shared_ptr<SharedHandle> handle_;
  napi_env env_ = nullptr;
};

Addon::Addon(Napi::Env env, Napi::Object exports) {
  DefineAddon(exports, {
                           InstanceMethod<&Addon::set_error_factory>("setErrorFactory"),
                           InstanceMethod<&Addon::version>("version"),
                       });
  exports.Set("NativeIndex", NativeIndex::define(env));
}

}  // namespace
}  // namespace vantrel_node

using VantrelAddon = vantrel_node::Addon;
NODE_API_ADDON(VantrelAddon)
