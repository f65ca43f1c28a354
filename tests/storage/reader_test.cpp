// A reader Storage in the same process as the writer: refresh, header choice,
// warming and huge pages.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "os/thread.hpp"
#include "storage_fixture.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::kRegionsStart;
namespace {

using namespace testing;

class Reader : public IndexFileTest {};

// Appends `count` linked one-layer nodes and publishes them, as the writer
// index does after each insert.
void insert(Storage& writer, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto slot =
        writer.append(500 + writer.slot_count(), filled(static_cast<std::uint32_t>(writer.geometry().dimensions()), 1));
    ASSERT_TRUE(slot.has_value());
    link(writer, *slot, {0});
    writer.publish_slot_count(*slot + 1);
  }
  writer.working_header().slot_count = writer.slot_count();
}

bool deleted_for(const Storage& reader, std::uint64_t slot) {
  const std::uint64_t epoch = *reader.slot_epoch(slot);
  return epoch != 0 && epoch <= reader.committed_header().delete_epoch;
}

TEST_F(Reader, SeesPublishedSlotsBeforeTheCommitAndHeadersAfter) {
  auto writer = open_writer(path);
  ASSERT_TRUE(writer.has_value());
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(reader->slot_count(), 0u);

  insert(*writer, 10);
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_EQ(reader->slot_count(), 10u);
  EXPECT_EQ(reader->committed_header().slot_count, 0u);
  EXPECT_EQ(*reader->slot_id(9), 509u);
  // Beyond its header's slot count a reader reads lists as they come.
  EXPECT_EQ(list_values(*reader, 9, 0), std::vector<std::uint32_t>{0});

  ASSERT_TRUE(writer->commit_deleting({}).has_value());
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_EQ(reader->committed_header().slot_count, 10u);
  EXPECT_EQ(reader->sequence(), writer->sequence());

  const std::uint64_t deleted[] = {3};
  ASSERT_TRUE(writer->commit_deleting(deleted).has_value());
  EXPECT_FALSE(deleted_for(*reader, 3));  // not before the reader adopts the commit
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_TRUE(deleted_for(*reader, 3));
  EXPECT_FALSE(deleted_for(*reader, 4));
}

// A list the writer changed since the reader's commit is read from the undo
// file as that commit holds it; what the file holds decides, and anything but
// a whole record of this commit gives nothing (the walks then take the list
// as it stands).
TEST_F(Reader, ReadsAChangedListFromTheUndoFileOfItsCommit) {
  auto writer = open_writer(path);
  ASSERT_TRUE(writer.has_value());
  insert(*writer, 4);
  ASSERT_TRUE(writer->commit_deleting({}).has_value());
  ASSERT_TRUE(writer->append(504, filled(4, 2)).has_value());
  link(*writer, 4, {0});
  relink(*writer, 2, {0, 4});
  writer->working_header().slot_count = 5;
  stop_commit_after_lists(*writer);  // the list is written into the file, its commit's copy saved
  const std::string undo = Storage::sibling(path, "undo");
  const std::vector<std::byte> whole = read_file(undo);
  ASSERT_EQ(whole.size(), 8u + 5 + 2 + 4 + 8);
  using Saved = std::optional<std::vector<std::uint32_t>>;
  auto saved = [](const Storage& reader, std::uint64_t slot) -> Saved {
    auto list = reader.saved_list(slot, 0);
    if (!list) return std::nullopt;
    return std::vector<std::uint32_t>(list->begin(), list->end());
  };
  auto replace_undo = [&](std::span<const std::byte> bytes) {
    std::ofstream out(undo, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  {
    auto reader = Storage::open_read_only(path, 4);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(saved(*reader, 2), Saved(std::vector<std::uint32_t>{0}));
    EXPECT_EQ(saved(*reader, 1), std::nullopt);  // never changed, so never saved
    EXPECT_EQ(saved(*reader, 4), std::nullopt);  // not a node of the commit
    EXPECT_EQ(reader->pending_saved_lists(), 1u);
  }

  auto damaged = [&](std::size_t at) {
    std::vector<std::byte> bytes = whole;
    bytes[at] ^= std::byte{0x40};
    return bytes;
  };
  const struct {
    const char* what;
    std::vector<std::byte> bytes;
  } unusable[] = {
      {"no undo file", {}},
      {"a record cut short", std::vector<std::byte>(whole.begin(), whole.end() - 3)},
      {"another magic", damaged(2)},
      {"a slot beyond the commit", damaged(8 + 2)},
      {"another layer count", damaged(8 + 4)},
      {"an entry beyond the commit", damaged(8 + 7 + 2)},
      {"another commit's checksum", damaged(whole.size() - 1)},
  };
  for (const auto& c : unusable) {
    SCOPED_TRACE(c.what);
    if (c.bytes.empty()) {
      std::filesystem::remove(undo);
    } else {
      replace_undo(c.bytes);
    }
    auto reader = Storage::open_read_only(path, 4);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(saved(*reader, 2), std::nullopt);
    EXPECT_EQ(reader->pending_saved_lists(), 0u);
  }

  // A record being written is read once it is whole.
  replace_undo(std::span(whole).first(whole.size() - 3));
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(saved(*reader, 2), std::nullopt);
  {
    std::ofstream out(undo, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(whole.data() + whole.size() - 3), 3);
  }
  EXPECT_EQ(saved(*reader, 2), Saved(std::vector<std::uint32_t>{0}));
}

TEST_F(Reader, SlotWhoseRecordIsNotWrittenYetHasNoNeighbours) {
  auto writer = open_writer(path);
  ASSERT_TRUE(writer->append(1, filled(4, 1)).has_value());
  writer->publish_slot_count(1);  // published early: the record word is still 0
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value());
  ASSERT_EQ(reader->slot_count(), 1u);
  auto list = reader->neighbors(0, 0);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(writer->neighbors(0, 0).has_value());  // a writer knows better
}

TEST_F(Reader, DamagedCopyIsPassedOverAfterOneReread) {
  { auto writer = open_writer(path); }
  write_at(path, 0x30, std::vector<std::byte>(8, std::byte{0x77}));  // damages copy 0 (sequence 1)
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(reader->sequence(), 0u);

  auto block = Region::map(os::File::open(path, O_RDONLY).value(), 0, kRegionsStart, false);
  ASSERT_TRUE(block.has_value());
  auto chosen = Storage::newest_header(*block, &path);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->copy, 1u);
  EXPECT_EQ(chosen->reads, 2u);  // the damage read the same twice: not a copy being written
  EXPECT_FALSE(chosen->fingerprint.has_value());
}

TEST_F(Reader, BothCopiesDamaged) {
  { auto writer = open_writer(path); }
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value());
  // Damage the checksums, which the idle refresh compares.
  write_at(path, 0x10, std::vector<std::byte>(8, std::byte{0x77}));
  write_at(path, 0x10010, std::vector<std::byte>(8, std::byte{0x77}));
  auto refreshed = reader->refresh();
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().kind(), ErrorKind::NotAnIndex);
  EXPECT_EQ(refreshed.error().text(),
            "Neither copy of the file's header is valid: it isn't a Vantrel index, or both copies are damaged\nhelp: "
            "check the path; if it was an index, restore it from a backup or rebuild it from its vectors");
  auto fresh = Storage::open_read_only(path, 4);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().text(),
            path +
                " has no valid Vantrel header: it isn't a Vantrel index, or both copies of its header are "
                "damaged\nhelp: check the path; if it was an index, restore it from a backup or rebuild it from "
                "its vectors");
}

TEST_F(Reader, NewerFormatInOneCopyIsRefusedByTheHeaderChoice) {
  { auto writer = open_writer(path); }
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value());
  // The writer of a newer release commits into copy 1: whole, checksummed,
  // format 6; copy 0 still holds a good header.
  FileHeader newer = *header_copy(read_file(path), 0);
  newer.sequence = 2;
  put_header(path, 1, newer, std::nullopt, /*read_version=*/6);
  const std::string newer_format =
      "The file is in format 6, and this release of Vantrel reads up to 5.\nhelp: open it with a newer release of "
      "Vantrel";

  auto block = Region::map(os::File::open(path, O_RDONLY).value(), 0, kRegionsStart, false);
  ASSERT_TRUE(block.has_value());
  auto chosen = Storage::newest_header(*block, &path);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().kind(), ErrorKind::Other);
  EXPECT_EQ(chosen.error().text(), newer_format);

  auto refreshed = reader->refresh();
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().text(), newer_format);
  EXPECT_EQ(reader->sequence(), 1u);  // still on the header it had
}

TEST_F(Reader, OlderHeaderIsNotAdopted) {
  FileHeader committed;
  {
    auto writer = open_writer(path);
    insert(*writer, 2);
    ASSERT_TRUE(writer->commit_deleting({}).has_value());
    ASSERT_TRUE(writer->commit_deleting({}).has_value());
    committed = writer->committed_header();
  }
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value());
  const std::uint64_t adopted = reader->sequence();
  // The file rewritten underneath: both copies now hold lower sequences.
  FileHeader older = committed;
  older.slot_count = 1;
  older.sequence = 1;
  put_header(path, 0, older);
  older.sequence = 2;
  put_header(path, 1, older);
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_EQ(reader->sequence(), adopted);
  EXPECT_EQ(reader->committed_header().slot_count, 2u);
}

TEST_F(Reader, RemapsRegionsANewWriterPlacedElsewhere) {
  {
    auto writer = open_writer(path);
    insert(*writer, 1);
    ASSERT_TRUE(writer->commit_deleting({}).has_value());
  }
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value());
  std::uint64_t first_offset = 0;
  {
    // A writer grows into segment 1, publishes it, and dies before its flush.
    auto writer = open_writer(path);
    insert(*writer, 1500);
    ASSERT_TRUE(reader->refresh().has_value());
    ASSERT_EQ(reader->mapped_segments(), 2u);
    first_offset = reader->segment(1).region.file_offset();
    EXPECT_EQ(*reader->slot_id(1200), 1700u);
  }
  {
    // The next writer reuses that space in another order: a heap chunk first.
    auto writer = open_writer(path, WriterOptions{});
    ASSERT_TRUE(writer.has_value());
    ASSERT_EQ(writer->slot_count(), 1u);
    ASSERT_TRUE(writer->append(7, filled(4, 7)).has_value());
    const std::vector<std::uint32_t> l0 = {0}, l1 = {0};
    const std::span<const std::uint32_t> lists[] = {l0, l1};
    ASSERT_TRUE(writer->write_record(1, lists).has_value());
    writer->publish_slot_count(2);
    insert(*writer, 1300);
    ASSERT_TRUE(reader->refresh().has_value());
    ASSERT_EQ(reader->mapped_segments(), 2u);
    EXPECT_NE(reader->segment(1).region.file_offset(), first_offset);
    EXPECT_EQ(reader->slot_count(), 1302u);
    EXPECT_EQ(*reader->slot_id(1), 7u);
    EXPECT_EQ(*reader->slot_id(1200), 1700u);
    EXPECT_EQ(list_values(*reader, 1, 1), std::vector<std::uint32_t>{0});
  }
}

// Reads everything a reader lets its caller read: the id, vector and lists of
// every visible slot, every list entry touched. Memory that is not mapped
// would crash here.
void read_every_visible_slot(const Storage& reader) {
  std::vector<float> scratch;
  std::uint64_t sum = 0;
  for (std::uint64_t slot = 0; slot < reader.slot_count(); ++slot) {
    auto id = reader.slot_id(slot);
    ASSERT_TRUE(id.has_value()) << slot;
    sum += *id;
    const std::byte* bytes = reader.vector_bytes(slot);
    for (std::uint64_t i = 0; i < reader.geometry().vector_bytes(); ++i) sum += std::to_integer<unsigned>(bytes[i]);
    ASSERT_TRUE(reader.vector(slot, scratch).has_value());
    for (std::uint64_t layer = 0; layer < 2; ++layer) {
      auto list = reader.neighbors(slot, layer);
      if (!list) continue;  // a stale record may be refused; it must not be read past
      for (std::size_t i = 0; i < list->capacity(); ++i) sum += (*list)[i];
    }
  }
  volatile std::uint64_t sink = sum;
  (void)sink;
}

TEST_F(Reader, FailedRemapLeavesOnlyMappedSlotsVisible) {
  // The reader maps the growth of a writer that dies before its flush (an
  // upper-layer node in heap chunk 0, then segment 1); the next writer places
  // segment 1, the heap table page and heap chunk 0 elsewhere and commits.
  // The reader's refresh must remap all three; the n-th of those mappings
  // fails, for every n in turn.
  unsigned failed_refreshes = 0;
  for (unsigned failing = 0;; ++failing) {
    SCOPED_TRACE("mapping " + std::to_string(failing) + " fails");
    ASSERT_LT(failing, 8u);
    TempDir scratch_dir;
    const std::string file = scratch_dir.file("index.vantrel");
    {
      auto writer = open_writer(file);
      insert(*writer, 1);
      ASSERT_TRUE(writer->commit_deleting({}).has_value());
    }
    auto reader = Storage::open_read_only(file, 4);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    const std::vector<std::uint32_t> l0 = {0}, l1 = {0};
    const std::span<const std::uint32_t> two_layers[] = {l0, l1};
    {
      auto crashing = open_writer(file);
      ASSERT_TRUE(crashing->append(2, filled(4, 2)).has_value());
      ASSERT_TRUE(crashing->write_record(1, two_layers).has_value());
      crashing->publish_slot_count(2);
      insert(*crashing, 1500);
      ASSERT_TRUE(reader->refresh().has_value());
      ASSERT_EQ(reader->slot_count(), 1502u);
      ASSERT_EQ(reader->mapped_segments(), 2u);
      ASSERT_EQ(reader->mapped_heap_chunks(), 1u);
    }  // dropped without a flush
    {
      auto next = open_writer(file);
      ASSERT_TRUE(next.has_value()) << next.error().text();
      insert(*next, 1100);
      ASSERT_TRUE(next->append(3, filled(4, 3)).has_value());
      ASSERT_TRUE(next->write_record(1101, two_layers).has_value());
      next->publish_slot_count(1102);
      next->working_header().slot_count = 1102;
      ASSERT_TRUE(next->commit_deleting({}).has_value());
    }
    const std::uint64_t adopted = reader->sequence();

    os::clear_faults();
    os::fail_call(os::Syscall::Mmap, ENOMEM, failing);
    auto refreshed = reader->refresh();
    os::clear_faults();
    if (refreshed) {
      EXPECT_EQ(failing, 3u);  // the three remaps above, then no mapping is left to fail
      break;
    }
    ++failed_refreshes;
    EXPECT_EQ(refreshed.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(refreshed.error().text().starts_with("Failed to map ")) << refreshed.error().text();
    EXPECT_EQ(reader->sequence(), adopted);  // a failed refresh adopts nothing
    EXPECT_LE(reader->slot_count(), reader->geometry().capacity(reader->mapped_segments()));
    read_every_visible_slot(*reader);

    auto recovered = reader->refresh();
    ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
    EXPECT_GT(reader->sequence(), adopted);
    EXPECT_EQ(reader->slot_count(), 1102u);
    EXPECT_EQ(*reader->slot_id(1100), 1600u);
    EXPECT_EQ(*reader->slot_id(1101), 3u);
    EXPECT_EQ(list_values(*reader, 1101, 1), std::vector<std::uint32_t>{0});
    read_every_visible_slot(*reader);
  }
  EXPECT_EQ(failed_refreshes, 3u);
}

int warming_threads() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "vantrel-warm") ++count;
  }
  ::closedir(tasks);
  return count;
}

TEST_F(Reader, WarmingStartsOnceAndLeavesNoThread) {
  {
    auto writer = open_writer(path, WriterOptions{.dimensions = 1024});
    ASSERT_TRUE(writer.has_value());
    writer->warm();
    EXPECT_EQ(writer->warming(), nullptr);  // nothing written: no thread

    for (int i = 0; i < 4000; ++i) ASSERT_TRUE(writer->append(i, filled(1024, 0.5f)).has_value());
    ASSERT_FALSE(writer->written().empty());
    writer->warm();
    const Warming* first = writer->warming();
    ASSERT_NE(first, nullptr);
    // A second call keeps a thread that still runs; once the first has
    // finished the call may start another and free `first`, so `first` is
    // not read after this call.
    writer->warm();
    EXPECT_LE(warming_threads(), 1);
    while (!writer->warming()->finished()) os::yield_processor();
    writer->warm();  // the last one finished: a new one starts
    EXPECT_NE(writer->warming(), nullptr);
  }  // dropped, perhaps while warming runs
  EXPECT_EQ(warming_threads(), 0);
}

TEST_F(Reader, ReleaseStopsWarmingBeforeTheStorageGoes) {
  auto writer = open_writer(path, WriterOptions{.dimensions = 1024});
  ASSERT_TRUE(writer.has_value());
  writer->release();  // nothing running: nothing to do
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(writer->append(i, filled(1024, 0.5f)).has_value());
  writer->warm();
  ASSERT_NE(writer->warming(), nullptr);
  writer->release();
  EXPECT_EQ(writer->warming(), nullptr);
  EXPECT_EQ(warming_threads(), 0);
  EXPECT_EQ(*writer->slot_id(3999), 3999u);  // still open
}

TEST_F(Reader, ForkedChildLetsTheWarmingHandleGoWithoutJoining) {
  auto writer = open_writer(path, WriterOptions{.dimensions = 1024});
  ASSERT_TRUE(writer.has_value());
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(writer->append(i, filled(1024, 0.5f)).has_value());
  writer->warm();
  ASSERT_NE(writer->warming(), nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The thread does not exist here; joining it would never return.
    { auto dropped = std::move(*writer); }
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Warming, StopsBeforeTheNextPiece) {
  std::vector<std::byte> memory(3 * kWarmingPiece);
  const std::vector<MemoryRange> ranges = {{memory.data(), memory.size()}};
  std::atomic<bool> stop{false};
  EXPECT_EQ(warm_ranges(ranges, stop), 3u);
  stop = true;
  EXPECT_EQ(warm_ranges(ranges, stop), 0u);
}

TEST(Warming, StopJoinsTheThreadBeforeTheHandleGoes) {
  std::vector<std::byte> memory(3 * kWarmingPiece);
  auto warming = Warming::start({{memory.data(), memory.size()}});
  ASSERT_NE(warming, nullptr);
  warming->stop();  // the release step of an index: a failure here can still be reported
  EXPECT_EQ(warming_threads(), 0);
  warming->stop();  // nothing left to join
  warming.reset();
}

TEST_F(Reader, HugePagesAreAskedForWholeStretchesOnce) {
  // 1024 dimensions: a vector is 4 KiB, so 512 committed vectors fill 2 MiB.
  auto writer = open_writer(path, WriterOptions{.dimensions = 1024});
  ASSERT_TRUE(writer.has_value());
  insert(*writer, 600);
  ASSERT_TRUE(writer->commit_deleting({}).has_value());
  writer->use_huge_pages();
  // Segment 0 (1024 slots) holds its vectors from file offset 0x40000 + 24 KiB,
  // so its first whole 2 MiB stretch is [2 MiB, 4 MiB), covered at 954 slots.
  const std::uint64_t mark_after_600 = writer->segment(0).huge_page_mark;
  EXPECT_EQ(mark_after_600, 0u);  // 600 vectors end before 4 MiB: no whole stretch yet

  insert(*writer, 500);
  ASSERT_TRUE(writer->commit_deleting({}).has_value());
  const std::uint64_t mark = writer->segment(0).huge_page_mark;
  EXPECT_EQ(mark, 4u * 1024 * 1024);
  EXPECT_EQ(mark % (2 * 1024 * 1024), 0u);
  ASSERT_TRUE(writer->commit_deleting({}).has_value());
  EXPECT_EQ(writer->segment(0).huge_page_mark, mark);  // asked once
}

}  // namespace
}  // namespace vantrel::storage
