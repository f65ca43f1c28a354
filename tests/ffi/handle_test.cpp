// The handle's guards and their poisoning, driven through the same access
// functions and fault barrier the exported functions use, with stand-in
// indexes that fault on request.
#include "handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fault_barrier.hpp"
#include "index_handle.hpp"
#include "last_error.hpp"
#include "../support/temp_dir.hpp"

namespace vantrel::ffi {
namespace {

struct FakeIndex {
  int value = 7;
};

using FakeHandle = BasicHandle<FakeIndex, FakeIndex>;

const char kPoisoned[] = "The index is unusable after an earlier panic\nhelp: free the handle and open the index again";

// What an exported reading call does: barrier, access, record.
int reading_call(FakeHandle* handle, bool fault) {
  return guarded(-1, [&] {
    return complete(with_read(handle,
                              [&](FakeIndex& index) -> Result<int> {
                                if (fault) panic("injected fault");
                                return index.value;
                              }),
                    -1);
  });
}

int writing_call(FakeHandle* handle, bool fault) {
  return guarded(-1, [&] {
    return complete(with_write(handle,
                               [&](FakeIndex& index) -> Result<int> {
                                 if (fault) panic("injected fault");
                                 return ++index.value;
                               }),
                    -1);
  });
}

TEST(Handle, NullHandleIsRefused) {
  EXPECT_EQ(reading_call(nullptr, false), -1);
  EXPECT_EQ(last_error_code(), 1);
  EXPECT_STREQ(last_error_message(), "The index pointer is NULL\nhelp: pass the handle vantrel_open returned");
}

TEST(Handle, FaultUnderTheWriterExclusiveLockPoisonsIt) {
  FakeHandle handle(std::in_place_index<kWriterVariant>);
  FakeHandle other(std::in_place_index<kWriterVariant>);
  EXPECT_EQ(writing_call(&handle, true), -1);
  EXPECT_EQ(last_error_code(), 12);
  EXPECT_EQ(std::string(last_error_message()),
            "Vantrel panicked: injected fault\nhelp: this is a bug in Vantrel; please report it, with this message");
  for (bool write : {false, true}) {
    EXPECT_EQ(write ? writing_call(&handle, false) : reading_call(&handle, false), -1);
    EXPECT_EQ(last_error_code(), 12);
    EXPECT_STREQ(last_error_message(), kPoisoned);
  }
  EXPECT_EQ(reading_call(&other, false), 7);  // other handles keep working
  EXPECT_EQ(last_error_code(), 0);
}

TEST(Handle, FaultUnderTheWriterSharedLockDoesNotPoison) {
  FakeHandle handle(std::in_place_index<kWriterVariant>);
  EXPECT_EQ(reading_call(&handle, true), -1);
  EXPECT_EQ(last_error_code(), 12);
  EXPECT_EQ(reading_call(&handle, false), 7);
  EXPECT_EQ(writing_call(&handle, false), 8);
  EXPECT_EQ(last_error_code(), 0);
}

TEST(Handle, FaultUnderTheReaderMutexPoisonsIt) {
  FakeHandle handle(std::in_place_index<kReaderVariant>);
  EXPECT_EQ(reading_call(&handle, true), -1);
  EXPECT_EQ(last_error_code(), 12);
  EXPECT_EQ(reading_call(&handle, false), -1);
  EXPECT_STREQ(last_error_message(), kPoisoned);
}

TEST(Handle, WritingCallOnAReaderIsRefusedBeforeLocking) {
  FakeHandle handle(std::in_place_index<kReaderVariant>);
  EXPECT_EQ(writing_call(&handle, true), -1);  // refused before the body could fault
  EXPECT_EQ(last_error_code(), 8);
  EXPECT_STREQ(last_error_message(),
               "This index was opened as a reader, which only searches\nhelp: to add, delete, flush or compact, open "
               "it as a writer (vantrel_open); an index has one writer at a time");
  EXPECT_EQ(reading_call(&handle, false), 7);  // and the handle is not poisoned
}

TEST(Handle, ExclusiveAccessPoisonsEitherKind) {
  for (std::size_t variant : {kWriterVariant, kReaderVariant}) {
    SCOPED_TRACE(variant);
    FakeHandle handle = variant == kWriterVariant ? FakeHandle(std::in_place_index<kWriterVariant>)
                                                  : FakeHandle(std::in_place_index<kReaderVariant>);
    const int result = guarded(-1, [&] {
      return complete(with_exclusive(&handle, [](FakeIndex&) -> Result<int> { panic("warming fault"); }), -1);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(reading_call(&handle, false), -1);
    EXPECT_STREQ(last_error_message(), kPoisoned);
  }
}

// A stand-in index whose release step faults on request, counting releases
// and destructions of its kind.
struct ReleasingIndex {
  static inline int released = 0;
  static inline int destroyed = 0;
  explicit ReleasingIndex(bool fault) : fault(fault) {}
  ReleasingIndex(const ReleasingIndex&) = delete;
  ReleasingIndex& operator=(const ReleasingIndex&) = delete;
  ~ReleasingIndex() { ++destroyed; }
  void release() {
    ++released;
    if (fault) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "join");
  }
  bool fault;
};

using ReleasingHandle = BasicHandle<ReleasingIndex, ReleasingIndex>;

// The handle as an open call hands it out: owned by the caller until freed.
ReleasingHandle* opened(std::size_t variant, bool fault) {
  ReleasingIndex::released = 0;
  ReleasingIndex::destroyed = 0;
  if (variant == kWriterVariant) {
    return std::make_unique<ReleasingHandle>(std::in_place_index<kWriterVariant>, fault).release();
  }
  return std::make_unique<ReleasingHandle>(std::in_place_index<kReaderVariant>, fault).release();
}

TEST(Handle, FreeRecordsAFaultWhileReleasingAndFreesAnyway) {
  for (std::size_t variant : {kWriterVariant, kReaderVariant}) {
    SCOPED_TRACE(variant);
    ReleasingHandle* handle = opened(variant, /*fault=*/true);
    set_last_error(raised(ErrorKind::Full, "earlier"));
    free_handle(handle);
    EXPECT_EQ(ReleasingIndex::released, 1);
    EXPECT_EQ(ReleasingIndex::destroyed, 1);  // and its memory freed: the leak check of the sanitizer build
    EXPECT_EQ(last_error_code(), 12);
    EXPECT_EQ(std::string(last_error_message()),
              "Vantrel panicked: join: Resource deadlock avoided\nhelp: this is a bug in Vantrel; please report it, "
              "with this message");
  }
}

TEST(Handle, FreeWithoutAFaultLeavesTheLastErrorAlone) {
  for (bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned);
    ReleasingHandle* handle = opened(kWriterVariant, /*fault=*/false);
    if (poisoned) {
      (void)guarded(-1, [&] {
        return complete(with_write(handle, [](ReleasingIndex&) -> Result<int> { panic("injected fault"); }), -1);
      });
    }
    set_last_error(raised(ErrorKind::Full, "kept"));
    free_handle(handle);  // a poisoned handle is released like any other
    EXPECT_EQ(ReleasingIndex::released, 1);
    EXPECT_EQ(ReleasingIndex::destroyed, 1);
    EXPECT_EQ(last_error_code(), 10);
    EXPECT_STREQ(last_error_message(), "kept");
  }
  free_handle<ReleasingHandle>(nullptr);
  EXPECT_EQ(last_error_code(), 10);
  EXPECT_STREQ(last_error_message(), "kept");
}

// vantrel_warm and vantrel_use_huge_pages change a writer's mappings, so they
// take its lock exclusively: while a reading call holds it shared, they wait.
TEST(Handle, WarmingAndHugePagesWaitForAWritersReadingCalls) {
  testing::TempDir dir;
  vantrel_index* writer = vantrel_open(dir.file("index").c_str(), 4);
  ASSERT_NE(writer, nullptr);
  for (auto call : {&vantrel_warm, &vantrel_use_huge_pages}) {
    std::atomic<bool> returned{false};
    std::future<int> finished;
    const auto held = writer->read([&](auto&) -> Result<int> {
      finished = std::async(std::launch::async, [&] {
        const int result = call(writer);
        returned.store(true);
        return result;
      });
      // The call cannot take the lock while this one holds it shared; had it
      // taken it shared too, it would have returned long before.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(returned.load());
      return 0;
    });
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(finished.get(), 0);
  }
  vantrel_free(writer);
}

}  // namespace
}  // namespace vantrel::ffi
