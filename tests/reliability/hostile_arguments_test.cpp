// Hostile arguments to every C function: NULL pointers and handles (also a
// handle freed and then set to NULL), a reader handle given to the writing
// calls, lengths, counts and k at their extremes, products of counts whose
// bytes cannot fit in memory, NaN and infinite components, the reserved id
// and the other edge ids, zero and huge dimensions, paths that are empty,
// too long or not UTF-8.
//
// Each refused call returns its failure value with a clear error (its code,
// a message that is not a panic's) and changes nothing: the writer, a reader
// of the same file and the file itself hold afterwards what they held
// before. Calls whose extreme values are allowed give what they document.
// Built with the sanitizers, any read or write outside the caller's buffers
// or any arithmetic overflow in the library ends the run.
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../index/index_fixture.hpp"
#include "../support/c_index_state.hpp"
#include "../support/temp_dir.hpp"
#include "index/integrity_check.hpp"
#include "vantrel.h"

namespace vantrel::testing {
namespace {

// Twenty vectors get ids 0 to 19, and deleting id 7 leaves 19 live ones, written below as kVectors
// - 1. kVectors itself serves as the first id never assigned. Changing these values also affects
// literals that depend on them, such as id 19 as an id in use and the 32 result slots that must
// exceed the live count.
constexpr std::uint32_t kDim = 4;
constexpr std::size_t kVectors = 20;
constexpr std::uint64_t kDeletedId = 7;
// With 64-bit sizes this is 2^64 - 1, so its product with a count above 1 overflows, while
// kBeyondMemory times kDim is 2^64 - 4 and just fits. The two probe different checks: one for a
// product that wraps round, the other for a product that is a valid number but describes no
// possible buffer.
constexpr std::size_t kHuge = SIZE_MAX;
// A count of floats, ids or results whose bytes exceed any object's size,
// though the count itself, and its product with small numbers, fits 64 bits.
constexpr std::size_t kBeyondMemory = (std::size_t{1} << 62) - 1;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A call expected to be refused: `call` returns whether the function gave
// its failure value; `code` is the error it must record.
struct Refusal {
  std::string what;
  // Runs long after the row is built, so it has to own copies of loop variables and temporaries,
  // and may refer only to things that live until expect_refused returns. After the refused call it
  // must leave the library's last error alone, because that is read next.
  std::function<bool()> call;
  std::int32_t code;
};

// `primer` leaves an error of another kind before each row: a success would
// clear it, a failure must replace it.
void expect_refused(const std::vector<Refusal>& table, vantrel_index* primer) {
  for (const Refusal& row : table) {
    // All rows fail on the same source lines, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(row.what);
    // The primer has to be the reader handle: flushing it fails with READ_ONLY and writes nothing.
    // If one of these two assertions fails, only this helper returns, so the remaining rows are
    // skipped while the calling test carries on.
    ASSERT_EQ(vantrel_flush(primer), -1);
    ASSERT_EQ(vantrel_last_error_code(), VANTREL_ERROR_READ_ONLY);
    EXPECT_TRUE(row.call()) << "the failure value was not returned";
    const LastError error = last_error();
    EXPECT_EQ(error.code, row.code) << error.message;
    EXPECT_FALSE(error.message.empty());
    EXPECT_FALSE(error.message.starts_with("Vantrel panicked")) << error.message;
    // The message has to belong to the code. A row refused for its length or its lock, for
    // example, must not carry the text that belongs to a NULL handle, even when the code itself is
    // right.
    if (row.code != VANTREL_ERROR_INVALID_ARGUMENT) {
      EXPECT_NE(error.message, "The index pointer is NULL\nhelp: pass the handle vantrel_open returned");
    }
  }
}

// The other components stay at a finite 0.5, so the one given value is the only reason for a
// refusal. `at` must be below `floats`, since the index is not checked.
std::vector<float> with_component(float value, std::size_t at, std::size_t floats = kDim) {
  std::vector<float> vector(floats, 0.5f);
  vector[at] = value;
  return vector;
}

// GoogleTest builds a new fixture for each test, so each one gets its own directory and index, and
// the comparison in TearDown covers every test here. Rows therefore need no check of their own
// that the index is unchanged, but a test that wants to add or delete successfully must do it in
// another file.
class HostileArguments : public ::testing::Test {
 protected:
  // A committed writer of kVectors vectors (ids 0 up, kDeletedId deleted)
  // and a reader of the same file; `freed_` is a handle freed and then set
  // to NULL, as a careful caller leaves it.
  void SetUp() override {
    writer_ = vantrel_open(path_.c_str(), kDim);
    ASSERT_NE(writer_, nullptr) << last_error().message;
    vectors_ = random_vectors(kVectors, kDim, 3);
    std::vector<std::uint64_t> ids(kVectors);
    ASSERT_EQ(vantrel_add_batch(writer_, vectors_.data(), kVectors, kDim, ids.data()), kVectors);
    ASSERT_EQ(vantrel_delete(writer_, kDeletedId), 1);
    // The flush has to come before the reader is opened, because TearDown expects the reader to
    // hold the same 19 vectors as the writer, with the deletion already applied.
    ASSERT_EQ(vantrel_flush(writer_), 0);
    // The 16 has to agree with the file: OpenCalls passes other connection counts to this same
    // call and expects OPTIONS_MISMATCH.
    reader_ = vantrel_open_reader(path_.c_str(), kDim, 16, 50);
    ASSERT_NE(reader_, nullptr) << last_error().message;
    // Taken after the last change SetUp makes, this is the reference for all three comparisons in
    // TearDown. The count of 19 on the next line confirms that the deletion is part of it.
    before_ = state_of(writer_);
    ASSERT_EQ(before_.ids.size(), kVectors - 1);
    // A second file is used because writer_ still holds the first, and opening that again would be
    // refused as locked. What remains in freed_ is a plain null pointer, so the rows that use it
    // never pass a dangling handle to the library.
    vantrel_index* handle = vantrel_open(dir_.file("freed.vantrel").c_str(), kDim);
    vantrel_free(handle);
    handle = nullptr;
    freed_ = handle;
  }

  // Nothing the refused calls did shows, through either handle or in the
  // file once reopened.
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp has failed, so either handle may
    // still be NULL here. The state is read only through handles that were opened, whereas
    // vantrel_free takes NULL.
    if (writer_ != nullptr) {
      EXPECT_EQ(state_of(writer_), before_);
    }
    if (reader_ != nullptr) {
      EXPECT_EQ(state_of(reader_), before_);
    }
    // Both handles go before the file is reopened. With writer_ still open, the vantrel_open below
    // would return NULL with the LOCKED error.
    vantrel_free(reader_);
    vantrel_free(writer_);
    vantrel_index* reopened = vantrel_open(path_.c_str(), kDim);
    ASSERT_NE(reopened, nullptr) << last_error().message;
    EXPECT_EQ(state_of(reopened), before_);
    vantrel_free(reopened);
    auto report = check_index(path_);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list of problems when the index is sound.
    EXPECT_TRUE(report->sound()) << report->problems.front();
  }

  // Must stay declared before path_: members are initialised in order of declaration, and path_ is
  // built by calling dir_.file.
  TempDir dir_;
  std::string path_ = dir_.file("index.vantrel");
  vantrel_index* writer_ = nullptr;
  vantrel_index* reader_ = nullptr;
  vantrel_index* freed_ = nullptr;
  std::vector<float> vectors_;
  IndexState before_;
};

// The five open calls, each with every hostile value it takes.
TEST_F(HostileArguments, OpenCalls) {
  using Open = std::function<vantrel_index*(const char* path, std::uint32_t dimensions, std::uint32_t connections)>;
  // The wrappers give the five functions one signature, so the same rows can run against each. The
  // remaining parameters are fixed at accepted values, which leaves the path, dimensions or
  // connections as the only possible cause of a refusal. The first wrapper drops its third
  // argument, since vantrel_open takes no connection count.
  const std::vector<std::pair<std::string, Open>> opens = {
      {"vantrel_open", [](const char* p, std::uint32_t d, std::uint32_t) { return vantrel_open(p, d); }},
      {"vantrel_open_with_options",
       [](const char* p, std::uint32_t d, std::uint32_t m) { return vantrel_open_with_options(p, d, m, 200, 50); }},
      {"vantrel_open_with_metric",
       [](const char* p, std::uint32_t d, std::uint32_t m) { return vantrel_open_with_metric(p, d, m, 200, 50, 1); }},
      {"vantrel_open_with_precision",
       [](const char* p, std::uint32_t d, std::uint32_t m) {
         return vantrel_open_with_precision(p, d, m, 200, 50, 0, 1);
       }},
      {"vantrel_open_reader",
       [](const char* p, std::uint32_t d, std::uint32_t m) { return vantrel_open_reader(p, d, m, 50); }},
  };
  const std::string too_long = dir_.file(std::string(5000, 'a'));
  // The name has 308 characters, over the 255-byte limit common to Unix file systems for one path
  // component, while the path as a whole can still be of acceptable length. The 5000 characters
  // above also exceed the usual Linux limit for a whole path.
  const std::string long_name = dir_.file(std::string(300, 'b') + ".vantrel");
  struct PathCase {
    std::string what;
    std::string path;
    std::int32_t writer_code;
    std::int32_t reader_code;
  };
  // The malformed names expect INVALID_ARGUMENT rather than NOT_FOUND or IO, so the encoding has
  // to be judged before the file system is asked. Two of them sit just outside the valid range: ED
  // A0 80 would decode to U+D800, the first surrogate, and F4 90 80 80 to U+110000. In the
  // literals the dot also ends the hex escape, so a name starting with a hex digit there would be
  // swallowed by it.
  const std::vector<PathCase> paths = {
      {"an empty path", "", VANTREL_ERROR_NOT_FOUND, VANTREL_ERROR_NOT_FOUND},
      {"a path longer than the system allows", too_long, VANTREL_ERROR_IO, VANTREL_ERROR_IO},
      {"a file name longer than the system allows", long_name, VANTREL_ERROR_IO, VANTREL_ERROR_IO},
      {"a lone continuation byte", dir_.file("\x80.vantrel"), VANTREL_ERROR_INVALID_ARGUMENT,
       VANTREL_ERROR_INVALID_ARGUMENT},
      {"an overlong slash", dir_.file("\xc0\xaf.vantrel"), VANTREL_ERROR_INVALID_ARGUMENT,
       VANTREL_ERROR_INVALID_ARGUMENT},
      {"a surrogate", dir_.file("\xed\xa0\x80.vantrel"), VANTREL_ERROR_INVALID_ARGUMENT,
       VANTREL_ERROR_INVALID_ARGUMENT},
      {"a code point above U+10FFFF", dir_.file("\xf4\x90\x80\x80.vantrel"), VANTREL_ERROR_INVALID_ARGUMENT,
       VANTREL_ERROR_INVALID_ARGUMENT},
      {"a sequence cut short at the end", dir_.file("name\xe2\x82"), VANTREL_ERROR_INVALID_ARGUMENT,
       VANTREL_ERROR_INVALID_ARGUMENT},
  };
  std::vector<Refusal> table;
  for (const auto& [name, open] : opens) {
    // The choice of expected codes hangs on this string, as does the skip of vantrel_open further
    // down, so renaming an entry in `opens` means changing these comparisons too.
    const bool reader = name == "vantrel_open_reader";
    // No file at this path: a writer would make one, a reader finds none.
    const std::string fresh = dir_.file("fresh-" + name);
    // The path is copied as a std::string because the rows run after the loop's own strings are
    // gone. Freeing the result matters when a call wrongly succeeds: the handle would otherwise
    // keep the file locked and make later rows fail too. In the expected case it frees NULL, which
    // leaves the recorded error in place for expect_refused.
    auto refused = [open](std::string path, std::uint32_t dimensions, std::uint32_t connections) {
      return [open, path, dimensions, connections] {
        vantrel_index* index = open(path.c_str(), dimensions, connections);
        vantrel_free(index);
        return index == nullptr;
      };
    };
    table.push_back({name + ", NULL path", [open] { return open(nullptr, kDim, 16) == nullptr; },
                     VANTREL_ERROR_INVALID_ARGUMENT});
    for (const PathCase& c : paths) {
      table.push_back({name + ", " + c.what, refused(c.path, kDim, 16), reader ? c.reader_code : c.writer_code});
    }
    // Zero is an invalid argument for every open call. For 4097 and UINT32_MAX the calls differ: a
    // writer would have to create an index of that size and refuses the number, while a reader
    // goes on to look for the file and reports NOT_FOUND.
    for (const std::uint32_t dimensions : {0u, 4097u, UINT32_MAX}) {
      table.push_back({name + ", dimensions " + std::to_string(dimensions) + " for a new file",
                       refused(fresh, dimensions, 16),
                       reader && dimensions != 0 ? VANTREL_ERROR_NOT_FOUND : VANTREL_ERROR_INVALID_ARGUMENT});
      if (dimensions == 0) continue;
      // On the existing index a reader compares the dimensions with the file and reports the
      // mismatch. A writer is told LOCKED instead, because writer_ still holds the file and that
      // is reported ahead of the wrong dimensions.
      table.push_back({name + ", dimensions " + std::to_string(dimensions) + " for the index",
                       refused(path_, dimensions, 16),
                       reader ? VANTREL_ERROR_DIMENSION_MISMATCH : VANTREL_ERROR_LOCKED});
    }
    // Without this skip the wrapper would ignore the connection count and vantrel_open would
    // create the fresh file with 4 valid dimensions, so each row below would fail by succeeding.
    if (name == "vantrel_open") continue;
    // A writer refuses all six values as arguments. A reader compares those that fit 16 bits with
    // the file, so 65535 gives OPTIONS_MISMATCH, but 65536 and UINT32_MAX are refused outright.
    // Cut to 16 bits, those two would turn into 0 and 65535, and the caller would be told about a
    // number never passed. Readers use path_ because nothing exists at `fresh` to compare with.
    for (const std::uint32_t connections : {0u, 1u, 32768u, 65535u, 65536u, UINT32_MAX}) {
      const bool beyond_16_bits = connections > 65535;
      table.push_back({name + ", max_connections " + std::to_string(connections),
                       refused(reader ? path_ : fresh, kDim, connections),
                       reader && !beyond_16_bits ? VANTREL_ERROR_OPTIONS_MISMATCH : VANTREL_ERROR_INVALID_ARGUMENT});
    }
  }
  const std::string fresh = dir_.file("fresh.vantrel");
  // `bad` is captured by value since it changes with the loop, and `fresh` by reference since it
  // outlives the table. The precision row passes metric 0, so only the precision can be the reason
  // for its refusal.
  for (const std::uint32_t bad : {3u, UINT32_MAX}) {
    // Metric 2 is the inner product, precision 2 quantized; 3 is the first
    // that names none.
    table.push_back({"metric " + std::to_string(bad),
                     [&, bad] { return vantrel_open_with_metric(fresh.c_str(), kDim, 16, 200, 50, bad) == nullptr; },
                     VANTREL_ERROR_INVALID_ARGUMENT});
    const std::uint32_t bad_precision = bad;
    table.push_back({"precision " + std::to_string(bad_precision),
                     [&, bad_precision] {
                       return vantrel_open_with_precision(fresh.c_str(), kDim, 16, 200, 50, 0, bad_precision) == nullptr;
                     },
                     VANTREL_ERROR_INVALID_ARGUMENT});
  }
  expect_refused(table, reader_);
  // The writer still holds the file; none of the refusals took it over.
  EXPECT_EQ(vantrel_open(path_.c_str(), kDim), nullptr);
  EXPECT_EQ(vantrel_last_error_code(), VANTREL_ERROR_LOCKED);
}

// The table first varies the handle with good arguments, then the arguments on the good writer, so
// each row has a known cause. The deletes after it are not refusals and so are checked separately.
TEST_F(HostileArguments, WritingCalls) {
  const std::vector<float> v(kDim, 0.25f);
  const std::vector<float> longer(kDim + 1, 0.25f);
  // One slot more than the batches of 3 need, all holding 99. The batch rows compare the whole
  // vector, so a refused call that writes even one id, inside its range or one past it, is
  // noticed.
  std::vector<std::uint64_t> out_ids(4, 99);
  const std::vector<float> batch = random_vectors(3, kDim, 9);
  std::vector<Refusal> table;
  // Every writing call refuses a NULL handle, a freed one and a reader.
  const std::pair<std::string, vantrel_index*> handles[] = {
      {"NULL", nullptr}, {"freed", freed_}, {"reader", reader_}};
  for (const auto& [name, handle] : handles) {
    // A freed handle is NULL by now and so gets the same code as NULL. Only the reader is a valid
    // handle of the wrong kind, which earns READ_ONLY.
    const std::int32_t code = handle == reader_ ? VANTREL_ERROR_READ_ONLY : VANTREL_ERROR_INVALID_ARGUMENT;
    vantrel_index* h = handle;
    // The arguments are ones the writer would accept, with lengths that match and ids 100 to 102
    // unused, so only the handle can be refused. The failure value depends on the call: UINT64_MAX
    // from vantrel_add, 0 from vantrel_add_batch and -1 from the others.
    table.push_back({"add, " + name, [&, h] { return vantrel_add(h, v.data(), kDim) == UINT64_MAX; }, code});
    table.push_back({"add_with_id, " + name, [&, h] { return vantrel_add_with_id(h, 100, v.data(), kDim) == -1; }, code});
    table.push_back(
        {"add_batch, " + name, [&, h] { return vantrel_add_batch(h, batch.data(), 3, kDim, out_ids.data()) == 0; },
         code});
    table.push_back({"add_batch_with_ids, " + name,
                     [&, h] {
                       const std::uint64_t ids[] = {100, 101, 102};
                       return vantrel_add_batch_with_ids(h, ids, batch.data(), 3, kDim) == -1;
                     },
                     code});
    table.push_back({"delete, " + name, [h] { return vantrel_delete(h, 1) == -1; }, code});
    table.push_back({"flush, " + name, [h] { return vantrel_flush(h) == -1; }, code});
    table.push_back({"compact, " + name, [h] { return vantrel_compact(h) == -1; }, code});
  }

  // Single vectors: lengths, then components.
  auto add = [&](const std::vector<float>& vector, std::size_t len) {
    // The vector is copied into the callable because many rows pass a temporary. The NULL rows
    // pass an empty vector, whose data() is a null pointer in the common standard libraries.
    return [this, vector, len] { return vantrel_add(writer_, vector.data(), len) == UINT64_MAX; };
  };
  auto add_with_id = [&](std::uint64_t id, const std::vector<float>& vector, std::size_t len) {
    return [this, id, vector, len] { return vantrel_add_with_id(writer_, id, vector.data(), len) == -1; };
  };
  table.push_back({"add, NULL vector", add({}, kDim), VANTREL_ERROR_INVALID_ARGUMENT});
  // Every wrong length gets DIMENSION_MISMATCH, however large it is, so the length has to be
  // compared with the index before a float is read: `v` holds only 4. The row that is one over
  // passes a real buffer of 5 floats, so there the length is the only thing wrong.
  table.push_back({"add, len one short", add(v, kDim - 1), VANTREL_ERROR_DIMENSION_MISMATCH});
  table.push_back({"add, len one over", add(longer, kDim + 1), VANTREL_ERROR_DIMENSION_MISMATCH});
  table.push_back({"add, len beyond memory", add(v, kBeyondMemory), VANTREL_ERROR_DIMENSION_MISMATCH});
  table.push_back({"add, len SIZE_MAX", add(v, kHuge), VANTREL_ERROR_DIMENSION_MISMATCH});
  table.push_back({"add_with_id, NULL vector", add_with_id(100, {}, kDim), VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"add_with_id, len SIZE_MAX", add_with_id(100, v, kHuge), VANTREL_ERROR_DIMENSION_MISMATCH});
  table.push_back({"add_with_id, len beyond memory", add_with_id(100, v, kBeyondMemory),
                   VANTREL_ERROR_DIMENSION_MISMATCH});
  // UINT64_MAX is also what vantrel_add returns on failure, so it cannot be the id of a vector as
  // well.
  table.push_back({"add_with_id, the reserved id", add_with_id(UINT64_MAX, v, kDim), VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"add_with_id, id 0 in use", add_with_id(0, v, kDim), VANTREL_ERROR_ID_IN_USE});
  for (const float bad : {kNaN, kInf, -kInf}) {
    // The first and the last component are tried, so a check that starts late or stops early would
    // be caught.
    for (const std::size_t at : {std::size_t{0}, std::size_t{kDim - 1}}) {
      const std::string what = std::to_string(bad) + " at component " + std::to_string(at);
      table.push_back({"add, " + what, add(with_component(bad, at), kDim), VANTREL_ERROR_INVALID_ARGUMENT});
      table.push_back({"add_with_id, " + what, add_with_id(100, with_component(bad, at), kDim),
                       VANTREL_ERROR_INVALID_ARGUMENT});
      table.push_back({"add_with_id, reserved id and " + what,
                       add_with_id(UINT64_MAX, with_component(bad, at), kDim), VANTREL_ERROR_INVALID_ARGUMENT});
    }
  }

  // Batches: counts and dim whose products overflow or cannot fit in memory.
  auto add_batch = [&](const std::vector<float>& floats, std::size_t count, std::size_t dim, bool out) {
    return [this, floats, count, dim, out, &out_ids] {
      // Rows share out_ids, and nothing resets it between them. If one refused call writes to it,
      // the later add_batch rows fail as well, so look at the first failing row.
      const bool refused = vantrel_add_batch(writer_, floats.data(), count, dim, out ? out_ids.data() : nullptr) == 0;
      return refused && out_ids == std::vector<std::uint64_t>(4, 99);
    };
  };
  auto with_ids = [&](std::vector<std::uint64_t> ids, const std::vector<float>& floats, std::size_t count,
                      std::size_t dim) {
    return [this, ids, floats, count, dim] {
      return vantrel_add_batch_with_ids(writer_, ids.data(), floats.data(), count, dim) == -1;
    };
  };
  const std::vector<std::uint64_t> new_ids = {100, 101, 102};
  table.push_back({"add_batch, NULL out_ids", add_batch(batch, 3, kDim, false), VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"add_batch, count SIZE_MAX", add_batch(batch, kHuge, kDim, true), VANTREL_ERROR_INVALID_ARGUMENT});
  // kHuge / kDim + 1 is 2^62, and times 4 that is 2^64, which wraps to exactly 0. An unchecked
  // product would make this huge batch look like an empty one.
  table.push_back({"add_batch, count x dim just past 64 bits", add_batch(batch, kHuge / kDim + 1, kDim, true),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  // kBeyondMemory / kDim is 2^60 - 1, and times 4 that gives 2^62 - 4 floats. Neither this number
  // nor its size of 2^64 - 16 bytes overflows, so an overflow check alone would let it through.
  table.push_back({"add_batch, count x dim beyond memory", add_batch(batch, kBeyondMemory / kDim, kDim, true),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  // The two batch calls report this differently: vantrel_add_batch names the dimension mismatch,
  // while vantrel_add_batch_with_ids, given the same count and dim further down, calls it an
  // invalid argument.
  table.push_back({"add_batch, dim SIZE_MAX", add_batch(batch, 3, kHuge, true), VANTREL_ERROR_DIMENSION_MISMATCH});
  table.push_back({"add_batch, dim 0", add_batch(batch, 3, 0, true), VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"add_batch_with_ids, NULL ids",
                   [&] { return vantrel_add_batch_with_ids(writer_, nullptr, batch.data(), 3, kDim) == -1; },
                   VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"add_batch_with_ids, count SIZE_MAX", with_ids(new_ids, batch, kHuge, kDim),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"add_batch_with_ids, dim SIZE_MAX", with_ids(new_ids, batch, 3, kHuge),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"add_batch_with_ids, count x dim beyond memory", with_ids(new_ids, batch, kBeyondMemory / kDim, kDim),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  // 2^64 - 1 is divisible by 3, so count times dim comes to exactly SIZE_MAX: the largest product
  // that still fits, and yet far beyond any buffer.
  table.push_back({"add_batch_with_ids, dim SIZE_MAX / count, beyond memory", with_ids(new_ids, batch, 3, kHuge / 3),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  // In this row and the two after it the bad id comes last, behind ids that would be accepted. A
  // batch has to be refused as a whole: had 100 or 101 been added before the bad one was found,
  // TearDown would see the change.
  table.push_back({"add_batch_with_ids, the reserved id last", with_ids({100, 101, UINT64_MAX}, batch, 3, kDim),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"add_batch_with_ids, an id twice", with_ids({100, 101, 100}, batch, 3, kDim),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"add_batch_with_ids, an id in use", with_ids({100, 101, 19}, batch, 3, kDim),
                   VANTREL_ERROR_ID_IN_USE});
  for (const float bad : {kNaN, kInf, -kInf}) {
    // Positions 0 and 11 are the first and last floats of the 3 x 4 batch, so the check has to
    // cover all the vectors, not just the first.
    for (const std::size_t at : {std::size_t{0}, std::size_t{3 * kDim - 1}}) {
      std::vector<float> floats = batch;
      floats[at] = bad;
      const std::string what = std::to_string(bad) + " at float " + std::to_string(at);
      table.push_back({"add_batch, " + what, add_batch(floats, 3, kDim, true), VANTREL_ERROR_INVALID_ARGUMENT});
      table.push_back({"add_batch_with_ids, " + what, with_ids(new_ids, floats, 3, kDim),
                       VANTREL_ERROR_INVALID_ARGUMENT});
    }
  }
  expect_refused(table, reader_);

  // Deleting an id that is absent, the reserved one included, is a success
  // that changes nothing.
  for (const std::uint64_t id : {UINT64_MAX, UINT64_MAX - 1, std::uint64_t{kVectors}, kDeletedId}) {
    // SetUp's delete of id 7 returned 1, and repeating it returns 0. The table's last refusal has
    // left an error behind, so the code of 0 on the next line also shows that this success cleared
    // it.
    EXPECT_EQ(vantrel_delete(writer_, id), 0) << id;
    EXPECT_EQ(vantrel_last_error_code(), 0) << last_error().message;
  }
}

TEST_F(HostileArguments, SearchCalls) {
  const std::vector<float> q(kDim, 0.25f);
  const std::vector<float> queries = random_vectors(3, kDim, 11);
  const std::uint64_t allowed[] = {1, 2, 3};
  // Room for more results than the index holds: a call may write up to the
  // live count, never further.
  std::vector<std::uint64_t> ids(3 * 32, 99);
  std::vector<float> distances(3 * 32, -1.0f);
  // Both buffers are compared in full against their fill values, so a refused search may write
  // neither ids nor distances. The rows share the buffers, so a stray write also fails the rows
  // after it.
  auto untouched = [&] {
    return ids == std::vector<std::uint64_t>(ids.size(), 99) && distances == std::vector<float>(distances.size(), -1.0f);
  };
  std::vector<Refusal> table;
  for (const auto& [name, handle] :
       std::vector<std::pair<std::string, vantrel_index*>>{{"writer", writer_}, {"reader", reader_}}) {
    // The nested callables copy `h` and their arguments, which end with this loop or with the full
    // expression, and hold references only to the buffers and queries declared at the top of the
    // test.
    vantrel_index* h = handle;
    auto search = [&, h](const std::vector<float>& query, std::size_t len, std::size_t k, bool null_ids) {
      return [&, h, query, len, k, null_ids] {
        return vantrel_search(h, query.data(), len, k, null_ids ? nullptr : ids.data(), distances.data()) == 0 &&
               untouched();
      };
    };
    auto batch = [&, h](const std::vector<float>& floats, std::size_t count, std::size_t dim, std::size_t k) {
      return [&, h, floats, count, dim, k] {
        return vantrel_search_batch(h, floats.data(), count, dim, k, ids.data(), distances.data()) == 0 && untouched();
      };
    };
    auto filtered = [&, h](bool allowing, const std::uint64_t* list, std::size_t count, std::size_t len,
                           std::size_t k) {
      return [&, h, allowing, list, count, len, k] {
        const std::size_t found =
            allowing ? vantrel_search_filtered(h, q.data(), len, k, list, count, ids.data(), distances.data())
                     : vantrel_search_excluding(h, q.data(), len, k, list, count, ids.data(), distances.data());
        return found == 0 && untouched();
      };
    };
    table.push_back({"search on the " + name + ", NULL out_ids", search(q, kDim, 5, true), VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search on the " + name + ", k 0", search(q, kDim, 0, false), VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search on the " + name + ", len 0", search(q, 0, 5, false), VANTREL_ERROR_DIMENSION_MISMATCH});
    table.push_back({"search on the " + name + ", len SIZE_MAX", search(q, kHuge, 5, false),
                     VANTREL_ERROR_DIMENSION_MISMATCH});
    // vantrel_search accepts k SIZE_MAX by itself, as ExtremeKAndBeamWidthsAnswerInFull shows, so
    // the length is the only fault here and decides the code.
    table.push_back({"search on the " + name + ", len SIZE_MAX and k SIZE_MAX", search(q, kHuge, kHuge, false),
                     VANTREL_ERROR_DIMENSION_MISMATCH});
    for (const float bad : {kNaN, kInf, -kInf}) {
      table.push_back({"search on the " + name + ", " + std::to_string(bad), search(with_component(bad, kDim - 1), kDim, 5, false),
                       VANTREL_ERROR_INVALID_ARGUMENT});
    }
    table.push_back({"search_batch on the " + name + ", count SIZE_MAX", batch(queries, kHuge, kDim, 1),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    // kHuge / 2 is 2^63 - 1, and three times that exceeds 2^64 and would wrap to 2^63 - 3.
    table.push_back({"search_batch on the " + name + ", count x k past 64 bits", batch(queries, 3, kDim, kHuge / 2),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    // With a single query the product is SIZE_MAX and does not overflow, but the batch call still
    // refuses it. vantrel_search treats the same k as a request for all vectors, so the two must
    // not be given a common rule.
    table.push_back({"search_batch on the " + name + ", k SIZE_MAX", batch(queries, 1, kDim, kHuge),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_batch on the " + name + ", k beyond memory", batch(queries, 1, kDim, kBeyondMemory),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_batch on the " + name + ", count x dim beyond memory",
                     batch(queries, kBeyondMemory / kDim, kDim, 1), VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_batch on the " + name + ", dim SIZE_MAX", batch(queries, 1, kHuge, 1),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    // This dim gives a plausible 9 floats, so it is compared with the index and reported as a
    // mismatch. The SIZE_MAX above describes an impossible buffer and is refused as an argument
    // before that.
    table.push_back({"search_batch on the " + name + ", dim 3", batch(queries, 3, kDim - 1, 5),
                     VANTREL_ERROR_DIMENSION_MISMATCH});
    {
      std::vector<float> bad = queries;
      // One bad query refuses all three: the call returns 0, and the untouched buffers show that
      // no results were written for the two good ones.
      bad[0] = kNaN;
      table.push_back({"search_batch on the " + name + ", NaN in query 0", batch(bad, 3, kDim, 5),
                       VANTREL_ERROR_INVALID_ARGUMENT});
    }
    for (const bool allowing : {true, false}) {
      const std::string call = std::string(allowing ? "search_filtered" : "search_excluding") + " on the " + name;
      table.push_back({call + ", NULL ids with a count", filtered(allowing, nullptr, 3, kDim, 5),
                       VANTREL_ERROR_INVALID_ARGUMENT});
      table.push_back({call + ", NULL ids with count SIZE_MAX", filtered(allowing, nullptr, kHuge, kDim, 5),
                       VANTREL_ERROR_INVALID_ARGUMENT});
      // The list really holds 3 ids, so the count has to be refused before the list is read.
      // Trusting it would run past the array, which a sanitizer build reports.
      table.push_back({call + ", an id count SIZE_MAX", filtered(allowing, allowed, kHuge, kDim, 5),
                       VANTREL_ERROR_INVALID_ARGUMENT});
      table.push_back({call + ", an id count beyond memory", filtered(allowing, allowed, kBeyondMemory, kDim, 5),
                       VANTREL_ERROR_INVALID_ARGUMENT});
      table.push_back({call + ", k 0", filtered(allowing, allowed, 3, kDim, 0), VANTREL_ERROR_INVALID_ARGUMENT});
      table.push_back({call + ", len SIZE_MAX", filtered(allowing, allowed, 3, kHuge, 5),
                       VANTREL_ERROR_DIMENSION_MISMATCH});
    }
  }
  for (const auto& [name, handle] :
       std::vector<std::pair<std::string, vantrel_index*>>{{"NULL", nullptr}, {"freed", freed_}}) {
    vantrel_index* h = handle;
    table.push_back({"search, " + name, [&, h] { return vantrel_search(h, q.data(), kDim, 5, ids.data(), distances.data()) == 0; },
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_batch, " + name,
                     [&, h] { return vantrel_search_batch(h, queries.data(), 3, kDim, 5, ids.data(), distances.data()) == 0; },
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_filtered, " + name,
                     [&, h] {
                       return vantrel_search_filtered(h, q.data(), kDim, 5, allowed, 3, ids.data(), distances.data()) == 0;
                     },
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_excluding, " + name,
                     [&, h] {
                       return vantrel_search_excluding(h, q.data(), kDim, 5, allowed, 3, ids.data(), distances.data()) == 0;
                     },
                     VANTREL_ERROR_INVALID_ARGUMENT});
  }
  expect_refused(table, reader_);
}

// The calls that take size-first records, with hostile records (sizes at
// their extremes, every unknown bit and field set), hostile numbers in them
// and the hostile arguments of the calls they stand beside.
TEST_F(HostileArguments, RecordCalls) {
  // The buffers are again 3 queries of 32 slots. Many rows change a single field of an otherwise
  // zeroed record, so that field or the argument named with it accounts for the refusal.
  const std::vector<float> q(kDim, 0.25f);
  const std::vector<float> queries = random_vectors(3, kDim, 17);
  const std::uint64_t some[] = {1, 2, 3};
  std::vector<std::uint64_t> ids(3 * 32, 99);
  std::vector<float> distances(3 * 32, -1.0f);
  auto untouched = [&] {
    return ids == std::vector<std::uint64_t>(ids.size(), 99) && distances == std::vector<float>(distances.size(), -1.0f);
  };
  // A record with room beyond this release's, every byte of it 0xff.
  struct Newer {
    // The record must come first and `later` directly after it, because the call gets the address
    // of `known` and a size that covers both. Its known fields stay zero apart from the size, so
    // the refusal comes from the trailing bytes.
    vantrel_search_options known;
    unsigned char later[64];
  };
  std::vector<Refusal> table;

  // `set` runs after the size is filled in, so a row can replace the size as well. `path` is kept
  // as a bare pointer, which is why path_ and `fresh` must not be changed or destroyed before the
  // table has run.
  const auto open_with = [&](std::function<void(vantrel_open_options&)> set, const char* path) {
    return [set, path] {
      vantrel_open_options o{};
      o.size = sizeof o;
      set(o);
      return vantrel_open_v2(path, &o) == nullptr;
    };
  };
  const char* existing = path_.c_str();
  const std::string fresh = dir_.file("fresh.vantrel");
  table.push_back({"open_v2, size 0", open_with([](auto& o) { o.size = 0; }, existing), VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"open_v2, size SIZE_MAX", open_with([](auto& o) { o.size = kHuge; }, existing),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"open_v2, every flag", open_with([](auto& o) { o.flags = UINT32_MAX; }, existing),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  // The file is locked by writer_, yet this row and the metric and precision rows expect
  // INVALID_ARGUMENT: impossible settings are reported ahead of the lock. Dimensions are
  // different, as the row with UINT32_MAX gets LOCKED from a writer and a mismatch from a reader.
  table.push_back({"open_v2, max_connections UINT32_MAX",
                   open_with([](auto& o) { o.max_connections = UINT32_MAX; }, existing), VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"open_v2, metric UINT32_MAX", open_with([](auto& o) { o.metric = UINT32_MAX; }, existing),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"open_v2, precision UINT32_MAX", open_with([](auto& o) { o.precision = UINT32_MAX; }, existing),
                   VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"open_v2, dimensions UINT32_MAX on the index its writer holds",
                   open_with([](auto& o) { o.dimensions = UINT32_MAX; }, existing), VANTREL_ERROR_LOCKED});
  table.push_back({"open_v2, reader, dimensions UINT32_MAX",
                   open_with([](auto& o) { o.flags = VANTREL_OPEN_READER; o.dimensions = UINT32_MAX; }, existing),
                   VANTREL_ERROR_DIMENSION_MISMATCH});
  table.push_back({"open_v2, a second writer, every setting from the file", open_with([](auto&) {}, existing),
                   VANTREL_ERROR_LOCKED});
  table.push_back({"open_v2, NULL path", open_with([](auto&) {}, nullptr), VANTREL_ERROR_INVALID_ARGUMENT});
  table.push_back({"open_v2, empty path", open_with([](auto& o) { o.dimensions = kDim; }, ""), VANTREL_ERROR_NOT_FOUND});
  table.push_back({"open_v2, new index of UINT32_MAX dimensions",
                   open_with([](auto& o) { o.dimensions = UINT32_MAX; }, fresh.c_str()), VANTREL_ERROR_INVALID_ARGUMENT});
  // Zero dimensions are accepted as "take them from the file" when an index exists, but a new one
  // has no file to take them from, so here they are refused.
  table.push_back({"open_v2, new index of no dimensions", open_with([](auto&) {}, fresh.c_str()),
                   VANTREL_ERROR_INVALID_ARGUMENT});

  for (const auto& [name, handle] : std::vector<std::pair<std::string, vantrel_index*>>{
           {"writer", writer_}, {"reader", reader_}, {"NULL", nullptr}, {"freed", freed_}}) {
    vantrel_index* h = handle;
    const auto search = [&, h](std::function<void(vantrel_search_options&)> set, std::size_t len, std::size_t k) {
      return [&, h, set, len, k] {
        vantrel_search_options o{};
        o.size = sizeof o;
        set(o);
        return vantrel_search_v2(h, q.data(), len, k, &o, ids.data(), distances.data()) == 0 && untouched();
      };
    };
    const auto batch = [&, h](std::function<void(vantrel_search_options&)> set, std::size_t count, std::size_t dim,
                              std::size_t k) {
      return [&, h, set, count, dim, k] {
        vantrel_search_options o{};
        o.size = sizeof o;
        set(o);
        return vantrel_search_batch_v2(h, queries.data(), count, dim, k, &o, ids.data(), distances.data()) == 0 &&
               untouched();
      };
    };
    const auto plain = [](auto&) {};
    const std::int32_t handle_code = h == writer_ || h == reader_ ? 0 : VANTREL_ERROR_INVALID_ARGUMENT;
    // Without a valid handle there are no dimensions to compare, so a row that gives
    // DIMENSION_MISMATCH on the writer and reader gives INVALID_ARGUMENT on NULL. Rows whose fault
    // is an invalid argument anyway need no such choice.
    const auto or_handle = [&](std::int32_t code) { return handle_code != 0 ? handle_code : code; };
    table.push_back({"search_v2 on the " + name + ", size SIZE_MAX", search([](auto& o) { o.size = kHuge; }, kDim, 5),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_v2 on the " + name + ", every flag", search([](auto& o) { o.flags = UINT32_MAX; }, kDim, 5),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_v2 on the " + name + ", NULL allowed, count SIZE_MAX",
                     search([](auto& o) { o.flags = VANTREL_SEARCH_ALLOWED; o.allowed_count = kHuge; }, kDim, 5),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_v2 on the " + name + ", allowed count beyond memory",
                     search([&](auto& o) {
                       o.flags = VANTREL_SEARCH_ALLOWED;
                       o.allowed_ids = some;
                       o.allowed_count = kBeyondMemory;
                     }, kDim, 5),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    // Unlike the two allowed rows, this one sets no flag, so the exclusion list has to be checked
    // on the strength of its count alone.
    table.push_back({"search_v2 on the " + name + ", excluded count SIZE_MAX",
                     search([&](auto& o) { o.excluded_ids = some; o.excluded_count = kHuge; }, kDim, 5),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_v2 on the " + name + ", k 0", search(plain, kDim, 0), VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_v2 on the " + name + ", len SIZE_MAX, ef SIZE_MAX",
                     search([](auto& o) { o.ef = kHuge; }, kHuge, 5), or_handle(VANTREL_ERROR_DIMENSION_MISMATCH)});
    table.push_back({"search_batch_v2 on the " + name + ", count SIZE_MAX", batch(plain, kHuge, kDim, 1),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"search_batch_v2 on the " + name + ", k beyond memory", batch(plain, 1, kDim, kBeyondMemory),
                     VANTREL_ERROR_INVALID_ARGUMENT});
    // A thread count of UINT32_MAX is accepted, as the end of this test shows, so only the dim of
    // 3 can be refused.
    table.push_back({"search_batch_v2 on the " + name + ", dim 3, every thread",
                     batch([](auto& o) { o.threads = UINT32_MAX; }, 3, kDim - 1, 5),
                     or_handle(VANTREL_ERROR_DIMENSION_MISMATCH)});
    table.push_back({"search_batch_v2 on the " + name + ", a newer record's fields set",
                     [&, h] {
                       Newer newer{};
                       newer.known.size = sizeof newer;
                       std::fill(std::begin(newer.later), std::end(newer.later), 0xff);
                       return vantrel_search_batch_v2(h, queries.data(), 3, kDim, 5, &newer.known, ids.data(),
                                                      distances.data()) == 0 &&
                              untouched();
                     },
                     VANTREL_ERROR_INVALID_ARGUMENT});
  }
  expect_refused(table, reader_);
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // Extremes that are allowed answer in full: k and ef SIZE_MAX, every
  // thread there is.
  for (vantrel_index* h : {writer_, reader_}) {
    vantrel_search_options o{};
    o.size = sizeof o;
    o.ef = kHuge;
    o.threads = UINT32_MAX;
    std::vector<std::uint64_t> all(3 * 32, 99);
    std::vector<float> all_distances(3 * 32);
    // k SIZE_MAX still writes only the 19 live results, which is why a buffer of 96 is enough.
    EXPECT_EQ(vantrel_search_v2(h, q.data(), kDim, kHuge, &o, all.data(), all_distances.data()), kVectors - 1)
        << last_error().message;
    EXPECT_EQ(vantrel_search_batch_v2(h, queries.data(), 3, kDim, 32, &o, all.data(), all_distances.data()), 3u)
        << last_error().message;
    // The batch call returns the number of queries, 3, not of results. Each query owns 32 slots:
    // the first fills 0 to 18 with its 19 results, and slot 19 is padded with UINT64_MAX rather
    // than left as it was.
    EXPECT_EQ(all[kVectors - 1], UINT64_MAX);
  }
}

TEST_F(HostileArguments, LookupsCountsAndSettings) {
  std::vector<float> out(kDim + 1, 9.0f);
  std::vector<std::uint64_t> ids(32, 99);
  std::vector<Refusal> table;
  for (const auto& [name, handle] :
       std::vector<std::pair<std::string, vantrel_index*>>{{"NULL", nullptr}, {"freed", freed_}}) {
    vantrel_index* h = handle;
    const std::int32_t code = VANTREL_ERROR_INVALID_ARGUMENT;
    table.push_back({"get, " + name, [&, h] { return vantrel_get(h, 1, out.data(), kDim) == -1; }, code});
    table.push_back({"ids, " + name, [&, h] { return vantrel_ids(h, ids.data(), ids.size()) == 0; }, code});
    table.push_back({"contains, " + name, [h] { return vantrel_contains(h, 1) == -1; }, code});
    // For len and deleted_count the failure value 0 is also an ordinary answer, and is_empty fails
    // with false, so a NULL handle does not count as empty. A caller can tell these failures apart
    // only by the error code.
    table.push_back({"len, " + name, [h] { return vantrel_len(h) == 0; }, code});
    table.push_back({"is_empty, " + name, [h] { return !vantrel_is_empty(h); }, code});
    table.push_back({"deleted_count, " + name, [h] { return vantrel_deleted_count(h) == 0; }, code});
    table.push_back({"dimensions, " + name, [h] { return vantrel_dimensions(h) == 0; }, code});
    table.push_back({"metric, " + name, [h] { return vantrel_metric(h) == -1; }, code});
    table.push_back({"precision, " + name, [h] { return vantrel_precision(h) == -1; }, code});
    table.push_back({"warm, " + name, [h] { return vantrel_warm(h) == -1; }, code});
    table.push_back({"use_huge_pages, " + name, [h] { return vantrel_use_huge_pages(h) == -1; }, code});
  }
  for (const auto& [name, handle] :
       std::vector<std::pair<std::string, vantrel_index*>>{{"writer", writer_}, {"reader", reader_}}) {
    vantrel_index* h = handle;
    auto get = [&, h](std::size_t len) {
      // Besides the return value this checks that the first float still holds 9, so a refused get
      // may not begin copying. The row that is one over has a real buffer of 5 floats behind it.
      return [&, h, len] { return vantrel_get(h, 1, out.data(), len) == -1 && out[0] == 9.0f; };
    };
    table.push_back({"get on the " + name + ", NULL out", [h] { return vantrel_get(h, 1, nullptr, kDim) == -1; },
                     VANTREL_ERROR_INVALID_ARGUMENT});
    table.push_back({"get on the " + name + ", len 0", get(0), VANTREL_ERROR_DIMENSION_MISMATCH});
    table.push_back({"get on the " + name + ", len one over", get(kDim + 1), VANTREL_ERROR_DIMENSION_MISMATCH});
    table.push_back({"get on the " + name + ", len SIZE_MAX", get(kHuge), VANTREL_ERROR_DIMENSION_MISMATCH});
    // NULL is refused here only because the capacity is not 0. With capacity 0 it is the way to
    // ask for the count, as tested below.
    table.push_back({"ids on the " + name + ", NULL out with cap SIZE_MAX",
                     [h] { return vantrel_ids(h, nullptr, kHuge) == 0; }, VANTREL_ERROR_INVALID_ARGUMENT});
  }
  expect_refused(table, reader_);

  // Allowed extremes give what they document, writing no further than the
  // answer needs.
  for (vantrel_index* h : {writer_, reader_}) {
    for (const std::uint64_t id : {UINT64_MAX, UINT64_MAX - 1, std::uint64_t{kVectors}, kDeletedId}) {
      // An absent id is an answer and not an error: the call returns 0, leaves `out` alone and
      // records no error, whereas the refused gets above return -1.
      EXPECT_EQ(vantrel_get(h, id, out.data(), kDim), 0) << id;
      EXPECT_EQ(out[0], 9.0f);
      EXPECT_EQ(vantrel_contains(h, id), 0) << id;
      EXPECT_EQ(vantrel_last_error_code(), 0) << last_error().message;
    }
    EXPECT_EQ(vantrel_ids(h, ids.data(), kHuge), kVectors - 1);
    EXPECT_EQ(std::vector<std::uint64_t>(ids.begin(), ids.begin() + (kVectors - 1)), before_.ids);
    // The capacity claims SIZE_MAX while the vector has 32 slots, so the call must stop after the
    // 19 ids it has. Slot 19 keeping its 99 shows that it did.
    EXPECT_EQ(ids[kVectors - 1], 99u);
    // Without this reset the second handle could pass on ids the first one left behind.
    std::fill(ids.begin(), ids.end(), 99);
    EXPECT_EQ(vantrel_ids(h, nullptr, 0), kVectors - 1);
    EXPECT_EQ(vantrel_last_error_code(), 0) << last_error().message;
  }

  // vantrel_free(NULL) and the three calls without arguments change nothing.
  ASSERT_EQ(vantrel_contains(nullptr, 1), -1);
  const char* message = vantrel_last_error_message();
  vantrel_free(nullptr);
  vantrel_free(freed_);
  EXPECT_STREQ(vantrel_version(), "0.8.0");
  EXPECT_EQ(vantrel_last_error_code(), VANTREL_ERROR_INVALID_ARGUMENT);
  // Compares the two pointers, not their text: the message must still be at the same address, so a
  // pointer a caller already holds is not replaced by these calls.
  EXPECT_EQ(vantrel_last_error_message(), message);
}

// k, the id lists and the beam widths at their extremes are allowed: k
// beyond the live count asks for all of them, and writes no more.
TEST_F(HostileArguments, ExtremeKAndBeamWidthsAnswerInFull) {
  const std::vector<float> q(kDim, 0.25f);
  std::vector<std::uint64_t> ids(32, 99);
  std::vector<float> distances(32, -1.0f);
  // Of the five entries only id 0 is live: two were never assigned and 7 is deleted. The repeated
  // 0 counts once, so filtering by this list finds 1 vector and excluding it leaves 19 - 1 = 18.
  const std::uint64_t lists[] = {UINT64_MAX, UINT64_MAX - 1, 0, kDeletedId, 0};
  for (vantrel_index* h : {writer_, reader_}) {
    EXPECT_EQ(vantrel_search(h, q.data(), kDim, kHuge, ids.data(), distances.data()), kVectors - 1);
    EXPECT_EQ(vantrel_last_error_code(), 0) << last_error().message;
    EXPECT_EQ(ids[kVectors - 1], 99u);
    EXPECT_TRUE(std::is_sorted(distances.begin(), distances.begin() + (kVectors - 1)));
    // The sentinels are restored before each further search, so the check on the slot after the
    // last result tests that call and not an earlier one.
    std::fill(ids.begin(), ids.end(), 99);
    EXPECT_EQ(vantrel_search_filtered(h, q.data(), kDim, kHuge, lists, 5, ids.data(), distances.data()), 1u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 99u);
    std::fill(ids.begin(), ids.end(), 99);
    EXPECT_EQ(vantrel_search_excluding(h, q.data(), kDim, kHuge, lists, 5, ids.data(), distances.data()),
              kVectors - 2);
    EXPECT_EQ(vantrel_last_error_code(), 0) << last_error().message;
    EXPECT_EQ(ids[kVectors - 2], 99u);
    std::fill(ids.begin(), ids.end(), 99);
  }

  // Beam widths 0 (taken as 1) and UINT32_MAX (the whole graph) build and
  // search a working index; the largest finite components too.
  const std::vector<float> vectors = random_vectors(30, kDim, 13);
  for (const std::uint32_t ef : {0u, UINT32_MAX}) {
    SCOPED_TRACE("ef " + std::to_string(ef));
    const std::string path = dir_.file("ef-" + std::to_string(ef) + ".vantrel");
    // `ef` is passed for both beam widths, so the extreme applies to building the graph as well as
    // to searching it. Each value gets a file of its own, and so ids that start at 0 again.
    vantrel_index* index = vantrel_open_with_options(path.c_str(), kDim, 16, ef, ef);
    ASSERT_NE(index, nullptr) << last_error().message;
    std::vector<std::uint64_t> added(30);
    ASSERT_EQ(vantrel_add_batch(index, vectors.data(), 30, kDim, added.data()), 30u) << last_error().message;
    const std::vector<float> big(kDim, std::numeric_limits<float>::max());
    const std::vector<float> small(kDim, -std::numeric_limits<float>::max());
    EXPECT_EQ(vantrel_add(index, big.data(), kDim), 30u) << last_error().message;
    EXPECT_EQ(vantrel_add(index, small.data(), kDim), 31u) << last_error().message;
    // Needed before the reader is opened, since the loop below expects it to find the same vectors
    // as the writer.
    ASSERT_EQ(vantrel_flush(index), 0);
    vantrel_index* reader = vantrel_open_reader(path.c_str(), kDim, 16, ef);
    ASSERT_NE(reader, nullptr) << last_error().message;
    for (vantrel_index* h : {index, reader}) {
      for (std::size_t i = 0; i < 30; ++i) {
        // The index holds 32 vectors, 30 random and 2 extreme, so k of 32 asks for all of them and
        // exactly fills the buffers. Each stored vector used as a query must come back first at a
        // distance of exactly 0, even with the narrowest beam.
        ASSERT_GE(vantrel_search(h, vectors.data() + i * kDim, kDim, 32, ids.data(), distances.data()), 30u);
        EXPECT_EQ(ids[0], i);
        EXPECT_EQ(distances[0], 0.0f);
      }
      // Distances to the largest vectors overflow to infinity, still in order
      // and never NaN.
      const std::size_t found = vantrel_search(h, big.data(), kDim, 32, ids.data(), distances.data());
      EXPECT_GE(found, 30u);
      EXPECT_TRUE(std::is_sorted(distances.begin(), distances.begin() + found));
      // This check is needed beside is_sorted, because comparisons with NaN are false and a NaN
      // could pass as sorted. Equal infinities do count as sorted. They arise because the
      // difference between the largest float and its negative already overflows.
      EXPECT_FALSE(std::any_of(distances.begin(), distances.begin() + found, [](float d) { return std::isnan(d); }));
    }
    vantrel_free(reader);
    vantrel_free(index);
  }
}

}  // namespace
}  // namespace vantrel::testing
