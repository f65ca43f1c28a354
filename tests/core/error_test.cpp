/*
 * Pins down how an error is classified and printed. An Error is built from a chain of links,
 * outermost first; its kind is worked out from the types of the links, and its text joins their
 * messages with ": ". The helpers that build errors are held to the same two results, and a Result
 * carries either a value or such an error. Faults inside the program take another route: panic
 * throws instead of returning.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel {
namespace {

TEST(ErrorKind, ValuesAndNamesAreFixed) {
  // A row's position is the expected numeric value, so Locked must be 6 and Other 11; moving a row
  // or an enumerator fails the loop below.
  const std::pair<ErrorKind, const char*> table[] = {
      {ErrorKind::InvalidArgument, "InvalidArgument"},
      {ErrorKind::DimensionMismatch, "DimensionMismatch"},
      {ErrorKind::OptionsMismatch, "OptionsMismatch"},
      {ErrorKind::NotFound, "NotFound"},
      {ErrorKind::NotAnIndex, "NotAnIndex"},
      {ErrorKind::IdInUse, "IdInUse"},
      {ErrorKind::Locked, "Locked"},
      {ErrorKind::ReadOnly, "ReadOnly"},
      {ErrorKind::Corrupt, "Corrupt"},
      {ErrorKind::Full, "Full"},
      {ErrorKind::Io, "Io"},
      {ErrorKind::Other, "Other"},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(static_cast<int>(table[i].first), static_cast<int>(i));
    EXPECT_EQ(kind_name(table[i].first), table[i].second);
  }
  static_assert(sizeof(ErrorKind) == 1);
}

struct ChainCase {
  const char* name;
  std::vector<ErrorLink> links;
  ErrorKind kind;
  std::string text;
};

// The outermost Raised link decides the kind; without one an OsError gives Io, and messages alone
// give Other.
TEST(Error, KindIsResolvedFromTheChain) {
  std::vector<ChainCase> cases;
  cases.push_back({"raised alone",
                   {Raised{ErrorKind::Full, "The index is full\nhelp: split it"}},
                   ErrorKind::Full,
                   "The index is full\nhelp: split it"});
  cases.push_back({"context over raised",
                   {ContextMessage{"While opening"}, Raised{ErrorKind::Locked, "busy"}},
                   ErrorKind::Locked,
                   "While opening: busy"});
  cases.push_back({"two raised take the outer",
                   {Raised{ErrorKind::Corrupt, "outer"}, Raised{ErrorKind::NotFound, "inner"}},
                   ErrorKind::Corrupt,
                   "outer: inner"});
  cases.push_back({"os error below plain messages",
                   {PlainMessage{"a"}, ContextMessage{"b"}, OsError{ENOSPC}},
                   ErrorKind::Io,
                   "a: b: " + os_error_text(ENOSPC)});
  cases.push_back({"plain messages only", {PlainMessage{"a"}, PlainMessage{"b"}}, ErrorKind::Other, "a: b"});
  // Raised wins although the OsError lies outside it: the type of a link counts before its depth.
  cases.push_back({"raised below os error",
                   {OsError{EIO}, Raised{ErrorKind::NotAnIndex, "x"}},
                   ErrorKind::NotAnIndex,
                   os_error_text(EIO) + ": x"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The links are moved out, so the loop needs a non-const reference and each case serves once;
    // kind and text stay intact for the checks.
    Error error(std::move(c.links));
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.text(), c.text);
  }
}

TEST(Error, HouseConstructors) {
  Error r = raised(ErrorKind::InvalidArgument, "k is 0\nhelp: pass how many results to return, at least 1");
  EXPECT_EQ(r.kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.text(), "k is 0\nhelp: pass how many results to return, at least 1");  // the line break is kept

  Error bare = os_error(ENOENT);
  EXPECT_EQ(bare.kind(), ErrorKind::Io);
  // The wording and number are spelled out here, unlike in the chain cases, which take them from
  // os_error_text.
  EXPECT_EQ(bare.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(bare.os_code(), ENOENT);

  Error wrapped = os_error(ENOSPC, "Failed to map 65536 bytes at offset 196608");
  EXPECT_EQ(wrapped.kind(), ErrorKind::Io);
  EXPECT_EQ(wrapped.text(), "Failed to map 65536 bytes at offset 196608: No space left on device (os error 28)");

  Error later = with_context(os_error(EIO), "Failed to sync the undo file");
  EXPECT_EQ(later.text(), "Failed to sync the undo file: Input/output error (os error 5)");
  EXPECT_EQ(later.kind(), ErrorKind::Io);

  Error absent = missing("no value");
  EXPECT_EQ(absent.kind(), ErrorKind::Other);
  EXPECT_EQ(absent.text(), "no value");
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    // Comparing with 0 rather than 1 also refuses negative odd numbers, since -3 % 2 is -1.
    if (x % 2 != 0) return fail(ErrorKind::InvalidArgument, std::to_string(x) + " is odd");
    return x / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  auto odd = half(3);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text(), "3 is odd");
}

TEST(Error, InternalFaultsAreExceptions) { EXPECT_THROW(panic("bad word"), std::logic_error); }

}  // namespace
}  // namespace vantrel
