/*
 * Checks the last-error record that each thread keeps, and the barrier that turns a thrown
 * exception into such a record. The tests store a failure directly, or let complete or guarded do
 * it, and read it back through the exported code and message calls. The record stays on its thread
 * until something replaces or clears it, so the tests start by clearing it.
 */
#include "last_error.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fault_barrier.hpp"
#include "vantrel.h"

namespace vantrel::ffi {
namespace {

class LastError : public ::testing::Test {
 protected:
  void SetUp() override { clear_last_error(); }
};

TEST_F(LastError, EmptyUntilAFailureAndAfterClearing) {
  EXPECT_EQ(vantrel_last_error_code(), 0);
  EXPECT_EQ(vantrel_last_error_message(), nullptr);
  set_last_error(raised(ErrorKind::Locked, "busy\nhelp: wait"));
  EXPECT_EQ(vantrel_last_error_code(), 7);
  EXPECT_STREQ(vantrel_last_error_message(), "busy\nhelp: wait");
  clear_last_error();
  EXPECT_EQ(vantrel_last_error_code(), 0);
  EXPECT_EQ(vantrel_last_error_message(), nullptr);
}

// Code 0 is kept for no error, so each kind moves up by one: kind 0 becomes code 1 and kind 11
// becomes code 12.
TEST_F(LastError, CodeIsKindPlusOne) {
  for (int kind = 0; kind <= 11; ++kind) {
    set_last_error(raised(static_cast<ErrorKind>(kind), "x"));
    EXPECT_EQ(vantrel_last_error_code(), kind + 1);
  }
  EXPECT_EQ(VANTREL_ERROR_INVALID_ARGUMENT, 1);
  EXPECT_EQ(VANTREL_ERROR_IO, 11);
  EXPECT_EQ(VANTREL_ERROR_OTHER, 12);
}

TEST_F(LastError, NulCharactersAreSpelledOut) {
  // The length is given because a string built from the pointer alone would stop at the zero byte:
  // 6 + 1 + 5 = 12. The message is read as a C string, so the zero is written as a backslash and
  // the digit 0; left as it was, it would hide the second word.
  set_last_error(Failure{1, std::string("before\0after", 12)});
  EXPECT_STREQ(vantrel_last_error_message(), "before\\0after");
  EXPECT_EQ(vantrel_last_error_code(), 1);
}

TEST_F(LastError, ChainTextIsTheMessage) {
  set_last_error(os_error(28, "Failed to sync the undo file"));
  EXPECT_EQ(vantrel_last_error_code(), 11);
  EXPECT_STREQ(vantrel_last_error_message(), "Failed to sync the undo file: No space left on device (os error 28)");
}

TEST_F(LastError, IsPerThread) {
  set_last_error(raised(ErrorKind::Full, "full"));
  int other_code = -1;
  const char* other_message = "unset";
  // The join comes before the results are read, so plain variables are enough. The new thread
  // starts without an error, and the one it sets must not replace the failure stored here.
  std::thread([&] {
    other_code = vantrel_last_error_code();
    other_message = vantrel_last_error_message();
    set_last_error(raised(ErrorKind::Io, "elsewhere"));
  }).join();
  EXPECT_EQ(other_code, 0);
  EXPECT_EQ(other_message, nullptr);
  EXPECT_EQ(vantrel_last_error_code(), 10);
  EXPECT_STREQ(vantrel_last_error_message(), "full");
}

TEST_F(LastError, CompleteRecordsTheOutcome) {
  // A success has to clear what an earlier call left behind. A failure returns the fallback value
  // and stores its own code and message.
  set_last_error(raised(ErrorKind::Full, "stale"));
  EXPECT_EQ(complete<int>(Result<int>(5), -1), 5);
  EXPECT_EQ(vantrel_last_error_code(), 0);
  EXPECT_EQ(complete<int>(Result<int>(std::unexpected(raised(ErrorKind::IdInUse, "taken"))), -1), -1);
  EXPECT_EQ(vantrel_last_error_code(), 6);
  EXPECT_STREQ(vantrel_last_error_message(), "taken");
}

TEST_F(LastError, FreeOfNullAndVersionLeaveItAlone) {
  set_last_error(raised(ErrorKind::Full, "kept"));
  // Neither call may touch the record, not even to clear it as a success through complete does.
  vantrel_free(nullptr);
  EXPECT_STREQ(vantrel_version(), "0.8.0");
  EXPECT_EQ(vantrel_last_error_code(), 10);
  EXPECT_STREQ(vantrel_last_error_message(), "kept");
}

TEST(FaultBarrier, ReportsEachKindOfPayload) {
  const std::string help = "\nhelp: this is a bug in Vantrel; please report it, with this message";
  struct Case {
    const char* name;
    // Every lambda has its own type, and std::function gives them a common one. The bodies only
    // throw, so they have to spell out their int result.
    std::function<int()> body;
    std::string message;
  };
  const Case cases[] = {
      {"text", []() -> int { throw "bad word"; }, "Vantrel panicked: bad word" + help},
      {"string", []() -> int { throw std::string("bad neighbor list"); }, "Vantrel panicked: bad neighbor list" + help},
      {"exception", []() -> int { panic("read past the end of a region"); },
       "Vantrel panicked: read past the end of a region" + help},
      {"anything else", []() -> int { throw 42; }, "Vantrel panicked: no message" + help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_last_error();
    EXPECT_EQ(guarded(-1, c.body), -1);
    EXPECT_EQ(vantrel_last_error_code(), 12);
    EXPECT_EQ(std::string(vantrel_last_error_message()), c.message);
  }
  // A body that returns normally has its value passed through.
  EXPECT_EQ(guarded(-1, [] { return 3; }), 3);
}

}  // namespace
}  // namespace vantrel::ffi
