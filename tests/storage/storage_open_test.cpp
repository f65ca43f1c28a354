/*
 * Checks how Storage creates, opens, refuses and replaces an index file, judged by its results,
 * its error texts and the bytes left on disk. The tests share the fixture's fresh directory, and
 * typically make an index with open_writer, alter the closed file by raw writes, header rewrites
 * or a new length, and open it again. That order matters: a writer's lock lasts as long as its
 * Storage, so a writer that has to be gone lives in an inner block or a temporary. A new index
 * holds two header copies, sequence 1 in copy 0 and sequence 0 in copy 1, and several expectations
 * build on those numbers.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/filesystem.hpp"
#include "storage_fixture.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::kNoEntryPoint;
namespace {

using namespace testing;

class StorageOpen : public IndexFileTest {};

// Looks at a new index twice: through the open Storage, then as raw bytes once the inner block has
// closed it, so a field that is right in memory but wrong on disk still fails.
TEST_F(StorageOpen, NewIndexFileIsExactlyAsDescribed) {
  {
    auto storage = open_writer(path);
    ASSERT_TRUE(storage.has_value()) << storage.error().text();
    EXPECT_EQ(storage->sequence(), 1u);
    EXPECT_EQ(storage->current_copy(), 0u);
    EXPECT_EQ(storage->slot_count(), 0u);
  }
  const auto file = read_file(path);
  // 0x30000 is 196,608 bytes. allocation_end below has to equal it, so a new file ends exactly
  // where its header says the allocated part does.
  ASSERT_EQ(file.size(), 0x30000u);
  auto copy0 = header_copy(file, 0);
  auto copy1 = header_copy(file, 1);
  ASSERT_TRUE(copy0 && copy1);
  EXPECT_EQ(copy0->sequence, 1u);
  // The two copies must differ in sequence, because the higher number marks the current one. Copy
  // 1 starts at 0 and is what an open falls back to when copy 0 is damaged.
  EXPECT_EQ(copy1->sequence, 0u);
  EXPECT_EQ(copy0->dimensions, 4u);
  EXPECT_EQ(copy0->max_connections, 4u);
  // open_writer passes twice max_connections for layer 0, so 4 gives 8.
  EXPECT_EQ(copy0->layer0_connections, 8u);
  EXPECT_EQ(copy0->allocation_end, 0x30000u);
  EXPECT_EQ(copy0->entry_point, kNoEntryPoint);
  // The shift and the doublings are split between two fields, but their sum is fixed: 2 to the
  // power 28 is 268,435,456, the same 256 MiB that bounds a segment.
  EXPECT_EQ(copy0->heap_chunk_shift + copy0->heap_doublings, 28);
  EXPECT_TRUE(std::all_of(file.begin() + 0x20000, file.end(), [](std::byte b) { return b == std::byte{0}; }));
  EXPECT_FALSE(file_exists(path + ".undo"));
}

// The expected doublings are the most that fit. 768 dimensions reach 65536 slots after 6
// doublings, so a segment starts at 1024 slots. For 4096 dimensions at precision 0, 3 doublings
// give 8192 slots x 16,384 bytes = 128 MiB of vectors; a fourth would fill 256 MiB with vectors
// alone and leave no room for entries and records.
TEST_F(StorageOpen, SegmentDoublingsKeepSegmentsWithin256MiB) {
  struct Case {
    std::uint32_t dimensions;
    std::uint8_t precision;
    std::uint8_t doublings;
  };
  // 768 x 4 bytes x 65536 slots plus entries and records fits 256 MiB; the
  // next doubling would not.
  const Case cases[] = {{768, 0, 6}, {768, 1, 7}, {4096, 0, 3}, {1, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dimensions);
    const std::string p = dir.file("d" + std::to_string(c.dimensions) + "p" + std::to_string(c.precision));
    WriterOptions o;
    o.dimensions = c.dimensions;
    o.max_connections = 16;
    o.precision = c.precision;
    auto storage = open_writer(p, o);
    ASSERT_TRUE(storage.has_value()) << storage.error().text();
    EXPECT_EQ(storage->working_header().segment_doublings, c.doublings);
    // The size is computed at the last doubling, where a segment is largest. This checks the upper
    // bound, while the exact count above catches a value that stops too early.
    const std::uint64_t largest = storage->geometry().segment_size(c.doublings);
    EXPECT_LE(largest, 268435456u);
  }
}

// Tries both ends of each range: dimensions 0 and 4097 are refused while 1 and 4096 pass, and
// max_connections 1 and 32768 are refused while 2 and 32767 pass.
TEST_F(StorageOpen, ArgumentsAreCheckedAtCreation) {
  struct Case {
    std::uint32_t dimensions;
    std::uint16_t max_connections;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, 16,
       "dimensions is 0, but has to be between 1 and 4096\nhelp: give the length of the vectors the index will hold, "
       "such as 384, 768 or 1536"},
      {4097, 16,
       "dimensions is 4097, but has to be between 1 and 4096\nhelp: give the length of the vectors the index will "
       "hold, such as 384, 768 or 1536"},
      {4, 1,
       "max_connections is 1, but has to be between 2 and 32,767\nhelp: 16 suits most indexes; 32 gives higher "
       "recall for more memory"},
      {4, 32768,
       "max_connections is 32768, but has to be between 2 and 32,767\nhelp: 16 suits most indexes; 32 gives higher "
       "recall for more memory"},
      {4, 2, nullptr},
      {1, 32767, nullptr},
      {4096, 16, nullptr},
  };
  // Numbers the files so that each case starts at a path where nothing exists; the trace shows the
  // same number as the file name.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string p = dir.file("args" + std::to_string(n++));
    // The layer-0 count is twice max_connections in 16 bits. 32767 gives 65534, which fits, but
    // 32768 gives 65536, which the cast turns into 0. The expected message still names
    // max_connections, so the refusal must not be reported against the wrapped layer-0 count.
    auto storage = Storage::open_with_precision(p, c.dimensions, c.max_connections,
                                                static_cast<std::uint16_t>(c.max_connections * 2u), 16, 0, 0);
    if (c.message == nullptr) {
      EXPECT_TRUE(storage.has_value()) << storage.error().text();
    } else {
      ASSERT_FALSE(storage.has_value());
      EXPECT_EQ(storage.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(storage.error().text(), c.message);
      // A refused creation leaves no file behind; an empty file that was
      // there before stays, as the caller left it.
      EXPECT_FALSE(std::filesystem::exists(p));
      { std::ofstream touched(p); }
      EXPECT_FALSE(Storage::open_with_precision(p, c.dimensions, c.max_connections,
                                                static_cast<std::uint16_t>(c.max_connections * 2u), 16, 0, 0)
                       .has_value());
      EXPECT_TRUE(std::filesystem::exists(p));
      EXPECT_EQ(std::filesystem::file_size(p), 0u);
    }
  }
}

TEST_F(StorageOpen, ReopenKeepsWhatWasCommitted) {
  {
    auto storage = open_writer(path);
    ASSERT_TRUE(storage.has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(storage->append(100 + i, filled(4, float(i))).has_value());
    // The slot count goes into the working header before the commit, since the commit is what
    // makes it last; the reopened storage has to report this 3.
    storage->working_header().slot_count = 3;
    ASSERT_TRUE(storage->commit_deleting({}).has_value());
  }
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  EXPECT_EQ(storage->slot_count(), 3u);
  EXPECT_EQ(storage->published_slot_count(), 3u);
  // Slot i got id 100 + i and a vector filled with i, so slot 2 has id 102 and the last component
  // of slot 1 is 1.0.
  EXPECT_EQ(*storage->slot_id(2), 102u);
  std::vector<float> scratch;
  EXPECT_EQ((*storage->vector(1, scratch))[3], 1.0f);
}

// A writer and a reader have to refuse these files with the same kind and text, and a writer must
// not turn a stranger's file into an index.
TEST_F(StorageOpen, FilesThatAreNotIndexes) {
  const std::string not_index =
      " is not a Vantrel index: it doesn't begin with a Vantrel header\nhelp: check the path; to create a new index, "
      "give a path where no file exists yet";
  const std::string no_header =
      " has no valid Vantrel header: it isn't a Vantrel index, or both copies of its header are damaged\nhelp: check "
      "the path; if it was an index, restore it from a backup or rebuild it from its vectors";
  struct Case {
    const char* name;
    std::vector<std::byte> content;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  // The length decides the message: 100 bytes get the text about how the file begins, while files
  // of 0x30000 bytes or more get the one that also allows for two damaged header copies.
  cases.push_back({"100 bytes", std::vector<std::byte>(100, std::byte{'x'}), ErrorKind::NotAnIndex, not_index});
  cases.push_back(
      {"0x30000 bytes of text", std::vector<std::byte>(0x30000, std::byte{'x'}), ErrorKind::NotAnIndex, no_header});
  // Zeros alone don't make a file an unfinished index. At 0x30000 bytes a zero file is created
  // anew (see InterruptedCreationIsRecreated), but at 0x40000 it is longer than a new index and
  // has to be refused untouched.
  cases.push_back(
      {"longer, all zero", std::vector<std::byte>(0x40000, std::byte{0}), ErrorKind::NotAnIndex, no_header});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.file(c.name);
    {
      auto f = os::File::open(p, O_WRONLY | O_CREAT);
      ASSERT_TRUE(f->write_all(c.content).has_value());
    }
    auto writer = open_writer(p);
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().kind(), c.kind);
    EXPECT_EQ(writer.error().text(), p + c.message);
    auto reader = Storage::open_read_only(p, 4);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind(), c.kind);
    EXPECT_EQ(reader.error().text(), p + c.message);
    EXPECT_EQ(read_file(p), c.content);  // nothing was changed
  }
}

TEST_F(StorageOpen, InterruptedCreationIsRecreated) {
  {
    auto f = os::File::open(path, O_RDWR | O_CREAT);
    // Growing an empty file fills it with zeros, so this has the full length of a new index but no
    // header yet, as if creation had stopped between the two steps.
    ASSERT_TRUE(f->set_length(0x30000).has_value());
  }
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  EXPECT_EQ(storage->sequence(), 1u);
  EXPECT_TRUE(header_copy(read_file(path), 0).has_value());
}

TEST_F(StorageOpen, OneValidCopyIsEnough) {
  { ASSERT_TRUE(open_writer(path).has_value()); }
  write_at(path, 0x40, std::vector<std::byte>(8, std::byte{0x55}));  // damages copy 0
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  // Copy 1 still holds the 0 it got at creation, so the open falls back to the older state instead
  // of refusing the file.
  EXPECT_EQ(storage->sequence(), 0u);
  EXPECT_EQ(storage->current_copy(), 1u);
  // The next commit writes the damaged copy whole again.
  ASSERT_TRUE(storage->commit_deleting({}).has_value());
  // A commit writes the copy that isn't current, with the next sequence number: here copy 0 gets 0
  // + 1 = 1, and copy 1 stays whole in case the write fails.
  auto copy0 = header_copy(read_file(path), 0);
  ASSERT_TRUE(copy0.has_value());
  EXPECT_EQ(copy0->sequence, 1u);
}

TEST_F(StorageOpen, HeaderChecksOnOpen) {
  { ASSERT_TRUE(open_writer(path).has_value()); }
  // Kept as the base for the altered headers below, so that they differ from a good one just in
  // the field under test.
  const FileHeader original = *header_copy(read_file(path), 0);

  auto mismatch = open_writer(path, WriterOptions{.dimensions = 8});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(mismatch.error().text(), "The index at " + path +
                                         " holds vectors of 4 dimensions, not 8\nhelp: open it with 4 dimensions, or "
                                         "create a new index at another path");
  auto reader_mismatch = Storage::open_read_only(path, 8);
  ASSERT_FALSE(reader_mismatch.has_value());
  EXPECT_EQ(reader_mismatch.error().kind(), ErrorKind::DimensionMismatch);

  // Sequence 2 beats copy 0's 1, so copy 1 becomes the current header. Raising the write version
  // alone shuts out writers, while a reader still opens the file.
  FileHeader newer = original;
  newer.sequence = 2;
  put_header(path, 1, newer, /*write_version=*/6);
  auto writer = open_writer(path);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind(), ErrorKind::Other);
  EXPECT_EQ(writer.error().text(),
            "The file was written by a newer release of Vantrel (format 6), so this one can't write it\nhelp: open it "
            "as a reader (IndexReader, vantrel_open_reader, or read_only=True in Python), or use the newer release");
  EXPECT_TRUE(Storage::open_read_only(path, 4).has_value());

  FileHeader same_sequence = original;
  // Replaces the format 6 header from above as well, so the refusal below comes from the equal
  // sequences: with 1 in both copies, neither can be picked as the newer.
  put_header(path, 1, same_sequence);
  auto equal = open_writer(path);
  ASSERT_FALSE(equal.has_value());
  EXPECT_EQ(equal.error().text(),
            "Corrupt file: both header copies have sequence number 1\nhelp: vantrel check lists what is damaged; restore the index from a backup, or "
            "rebuild it from its vectors");
}

TEST_F(StorageOpen, NewerFormatInEitherCopyRefusesBothOpens) {
  // Format 6 in one copy (whole, with a valid checksum) refuses the file even
  // though the other copy is a good header this release could use: the newer
  // copy may hold what the older one cannot describe.
  const std::string newer_format =
      "The file is in format 6, and this release of Vantrel reads up to 5.\nhelp: open it with a newer release of "
      "Vantrel";
  for (unsigned copy : {0u, 1u}) {
    SCOPED_TRACE("format 6 in copy " + std::to_string(copy));
    // Each round needs an undamaged index, so it gets a directory of its own instead of the
    // fixture's path.
    TempDir fresh;
    const std::string file = fresh.file("index.vantrel");
    { ASSERT_TRUE(open_writer(file).has_value()); }
    const FileHeader current = *header_copy(read_file(file), 0);  // sequence 1
    FileHeader newer = current;
    // These are the numbers a new index already has in those copies, so the sequences stay
    // distinct and the refusal can't come from a tie. Format 6 sits in the current copy in the
    // first round and in the older one in the second.
    newer.sequence = copy == 0 ? 1 : 0;  // either the current copy or the older one
    put_header(file, copy, newer, std::nullopt, /*read_version=*/6);
    // Makes sure the other copy still parses; otherwise the refusal could be due to damage instead
    // of the format.
    ASSERT_TRUE(header_copy(read_file(file), 1 - copy).has_value());

    auto writer = open_writer(file);
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().kind(), ErrorKind::Other);
    EXPECT_EQ(writer.error().text(), newer_format);
    auto reader = Storage::open_read_only(file, 4);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind(), ErrorKind::Other);
    EXPECT_EQ(reader.error().text(), newer_format);
  }
}

TEST_F(StorageOpen, TruncatedFileIsRefused) {
  {
    auto storage = open_writer(path);
    ASSERT_TRUE(storage->append(1, filled(4, 1)).has_value());
    storage->working_header().slot_count = 1;
    ASSERT_TRUE(storage->commit_deleting({}).has_value());
  }
  {
    auto f = os::File::open(path, O_RDWR);
    // 0x40000 lies beyond the 0x30000 bytes of a new index, so both header copies survive and the
    // open fails on the file's length, not on its header.
    ASSERT_TRUE(f->set_length(0x40000).has_value());  // inside segment 0
  }
  const std::string truncated =
      "File truncated: it ends before its last region\nhelp: vantrel check lists what is damaged; restore the index from a backup, or rebuild it from its "
      "vectors";
  auto writer = open_writer(path);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(writer.error().text(), truncated);
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().text(), truncated);
}

// Opening a path must not create directories for a writer, nor an index for a reader; the error
// says which of these is missing.
TEST_F(StorageOpen, PathsThatCannotHoldAnIndex) {
  struct Case {
    std::string path;
    bool writer;
    ErrorKind kind;
    std::string message;
  };
  const std::string d = dir.path().string();
  const Case cases[] = {
      {d, true, ErrorKind::InvalidArgument,
       d + " is a directory, not an index file\nhelp: give the path of a file in it, such as " + d + "/index.vantrel"},
      {d, false, ErrorKind::InvalidArgument,
       d + " is a directory, not an index file\nhelp: give the path of a file in it, such as " + d + "/index.vantrel"},
      {d + "/missing/index.vantrel", true, ErrorKind::NotFound,
       "Can't create an index at " + d +
           "/missing/index.vantrel: its directory doesn't exist\nhelp: create the directory first, or give a path in "
           "one that exists"},
      {d + "/absent.vantrel", false, ErrorKind::NotFound,
       "There is no index at " + d +
           "/absent.vantrel\nhelp: a reader opens an index that exists; create it by opening it as a writer first, or "
           "check the path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto opened = c.writer ? open_writer(c.path) : Storage::open_read_only(c.path, 4);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), c.kind);
    EXPECT_EQ(opened.error().text(), c.message);
  }
}

// Follows the path in the error text. Both lock tests use it, since the caller gets the same
// message wherever the other writer runs.
const char kLockedSuffix[] =
    " is already open as a writer, in this process or another, and an index has one writer at a time\nhelp: close "
    "the other writer first, or open a reader to search while it writes";

// A case of its own because POSIX record locks belong to the process and wouldn't stop a second
// open within it. A reader takes no part in the exclusion and still opens.
TEST_F(StorageOpen, SecondWriterInThisProcessIsRefused) {
  auto first = open_writer(path);
  ASSERT_TRUE(first.has_value());
  auto second = open_writer(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::Locked);
  EXPECT_EQ(second.error().text(), path + kLockedSuffix);
  EXPECT_TRUE(Storage::open_read_only(path, 4).has_value());
}

TEST_F(StorageOpen, SecondWriterInAnotherProcessIsRefused) {
  auto first = open_writer(path);
  ASSERT_TRUE(first.has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, 0 for success, because gtest failures recorded
  // there wouldn't reach the parent. It leaves with _exit, which runs no destructors, so it
  // doesn't remove the temporary directory the parent still uses.
  if (child == 0) {
    auto second = open_writer(path);
    const bool locked =
        !second && second.error().kind() == ErrorKind::Locked && second.error().text() == path + kLockedSuffix;
    const bool reader_ok = Storage::open_read_only(path, 4).has_value();
    ::_exit(locked && reader_ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something just for a normal exit, so a child killed by a signal fails
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The first Storage is a temporary that is destroyed at the end of its statement, and the lock has
// to go with it, or the second open would be refused.
TEST_F(StorageOpen, LockIsReleasedWithTheStorage) {
  { ASSERT_TRUE(open_writer(path).has_value()); }
  EXPECT_TRUE(open_writer(path).has_value());
}

// Goes through the three states a path can be in: it names the open file, another file, or
// nothing. The last has to give false and not an error, since the result is dereferenced.
TEST_F(StorageOpen, IsAtTellsWhetherThePathStillNamesTheFile) {
  auto file = os::File::open(path, O_RDWR | O_CREAT);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(*Storage::is_at(*file, path));
  // Another file moved onto the path, as a compaction or migration does.
  { auto other = os::File::open(dir.file("other"), O_RDWR | O_CREAT); }
  // The rename replaces the name, not the open file: `file` still refers to the old one, which now
  // has no name, and that is the difference is_at has to see.
  ASSERT_TRUE(os::rename_path(dir.file("other"), path).has_value());
  EXPECT_FALSE(*Storage::is_at(*file, path));
  ASSERT_TRUE(os::unlink_path(path).has_value());
  EXPECT_FALSE(*Storage::is_at(*file, path));
}

TEST_F(StorageOpen, ReplaceRenamesAndKeepsTheFileOpen) {
  auto storage = open_writer(path);
  ASSERT_TRUE(storage.has_value());
  const std::string compacting = Storage::sibling(path, "compacting");
  auto made = os::File::open(compacting, O_RDWR | O_CREAT);
  ASSERT_TRUE(made.has_value());
  // Read before the handle is moved into replace. A rename keeps a file's identity, so finding the
  // same one at `path` afterwards proves that this very file was moved there and not copied.
  const auto identity = *made->identity();
  ASSERT_TRUE(storage->replace(compacting, path, std::move(*made)).has_value());
  EXPECT_FALSE(file_exists(compacting));
  EXPECT_EQ(os::stat_path(path)->identity, identity);
  // No file exists at the new path; what is checked is that the undo file's path follows the
  // index's.
  storage->moved_to(dir.file("moved.vantrel"));
  EXPECT_EQ(storage->undo()->path(), dir.file("moved.vantrel.undo"));
  EXPECT_FALSE(storage->replace(compacting, path, os::File()).has_value());  // nothing left to rename
}

// The suffix is added to the whole path, so a sibling lies in the same directory, where a rename
// onto the index stays within one file system. A path ending in a slash has no file name and gives
// just the dot and the suffix.
TEST_F(StorageOpen, SiblingNames) {
  EXPECT_EQ(Storage::sibling("index.vantrel", "undo"), "index.vantrel.undo");
  EXPECT_EQ(Storage::sibling("/data/a/index.vantrel", "compacting"), "/data/a/index.vantrel.compacting");
  EXPECT_EQ(Storage::sibling("/data/a/", "undo"), "/data/a/.undo");
}

}  // namespace
}  // namespace vantrel::storage
