// A reader process following a writer process. The two step together through
// pipes (or through the file's own state), never through sleeps.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "../storage/storage_fixture.hpp"
#include "../support/writer_lock.hpp"

namespace vantrel::storage {
namespace {

using namespace testing;

// One byte each way per step.
class Lockstep {
 public:
  Lockstep() {
    if (::pipe(to_reader_) != 0 || ::pipe(to_writer_) != 0) throw std::runtime_error("pipe");
  }
  ~Lockstep() {
    for (int fd : {to_reader_[0], to_reader_[1], to_writer_[0], to_writer_[1]}) ::close(fd);
  }
  // Writer side.
  void done(char step) { (void)::write(to_reader_[1], &step, 1); }
  char await_reader() { return receive(to_writer_[0]); }
  // Reader side.
  char await_writer() { return receive(to_reader_[0]); }
  void next() {
    char go = 'g';
    (void)::write(to_writer_[1], &go, 1);
  }

 private:
  static char receive(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : '\0';
  }
  int to_reader_[2];
  int to_writer_[2];
};

int wait_for(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool deleted_for(const Storage& reader, std::uint64_t slot) {
  const std::uint64_t epoch = *reader.slot_epoch(slot);
  return epoch != 0 && epoch <= reader.committed_header().delete_epoch;
}

TEST(ReaderProcess, FollowsAppendsCommitsAndDeletions) {
  TempDir dir;
  const std::string path = dir.file("index.vantrel");
  { ASSERT_TRUE(open_writer(path).has_value()); }
  Lockstep steps;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writer = open_writer(path);
    if (!writer) ::_exit(2);
    // 1: ten inserts, published but not flushed.
    for (std::uint64_t slot = 0; slot < 10; ++slot) {
      if (!writer->append(100 + slot, filled(4, float(slot)))) ::_exit(3);
      link(*writer, slot, {0});
      writer->publish_slot_count(slot + 1);
    }
    writer->working_header().slot_count = 10;
    steps.done('1');
    steps.await_reader();
    // 2: flushed.
    if (!writer->commit_deleting({})) ::_exit(4);
    steps.done('2');
    steps.await_reader();
    // 3: slot 3 deleted and flushed.
    const std::uint64_t deleted[] = {3};
    if (!writer->commit_deleting(deleted)) ::_exit(5);
    steps.done('3');
    steps.await_reader();
    // 4: many flushes in a row while the reader refreshes; each rewrites a header copy.
    for (int i = 0; i < 300; ++i) {
      if (!writer->append(900 + i, filled(4, 9))) ::_exit(6);
      link(*writer, writer->slot_count() - 1, {0});
      writer->publish_slot_count(writer->slot_count());
      writer->working_header().slot_count = writer->slot_count();
      if (!writer->commit_deleting({})) ::_exit(7);
    }
    ::_exit(0);
  }

  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  ASSERT_EQ(steps.await_writer(), '1');
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_EQ(reader->slot_count(), 10u);
  EXPECT_EQ(reader->committed_header().slot_count, 0u);
  EXPECT_EQ(*reader->slot_id(9), 109u);
  std::vector<float> scratch;
  EXPECT_EQ((*reader->vector(7, scratch))[0], 7.0f);
  steps.next();

  ASSERT_EQ(steps.await_writer(), '2');
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_EQ(reader->committed_header().slot_count, 10u);
  steps.next();

  ASSERT_EQ(steps.await_writer(), '3');
  EXPECT_FALSE(deleted_for(*reader, 3));
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_TRUE(deleted_for(*reader, 3));
  EXPECT_EQ(reader->committed_header().pending_delete_epoch, 0u);
  const std::uint64_t last_sequence = reader->sequence() + 300;
  steps.next();

  // Refresh while the writer rewrites header copies: every refresh succeeds,
  // sequences never go back, and an adopted header is always whole.
  std::uint64_t seen = reader->sequence();
  int refreshes = 0;
  while (reader->sequence() < last_sequence) {
    auto refreshed = reader->refresh();
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text();
    ASSERT_GE(reader->sequence(), seen);
    seen = reader->sequence();
    ASSERT_EQ(reader->committed_header().slot_count, 10 + (seen - (last_sequence - 300)));
    ASSERT_LE(reader->committed_header().slot_count, reader->slot_count());
    ++refreshes;
  }
  EXPECT_EQ(wait_for(child), 0);
  EXPECT_EQ(reader->slot_count(), 310u);
  EXPECT_GT(refreshes, 0);
}

TEST(ReaderProcess, KeepsAnsweringWhenACrashedWritersSpaceIsReused) {
  TempDir dir;
  const std::string path = dir.file("index.vantrel");
  {
    auto writer = open_writer(path);
    ASSERT_TRUE(writer->append(1, filled(4, 1)).has_value());
    link(*writer, 0, {});
    writer->publish_slot_count(1);
    writer->working_header().slot_count = 1;
    ASSERT_TRUE(writer->commit_deleting({}).has_value());
  }
  auto reader = Storage::open_read_only(path, 4);
  ASSERT_TRUE(reader.has_value());

  Lockstep steps;
  const pid_t crashing = ::fork();
  ASSERT_GE(crashing, 0);
  if (crashing == 0) {
    auto writer = open_writer(path);
    for (std::uint64_t slot = 1; slot < 1500; ++slot) {
      if (!writer->append(1000 + slot, filled(4, 2))) ::_exit(2);
      link(*writer, slot, {0});
      writer->publish_slot_count(slot + 1);
    }
    steps.done('g');
    for (;;) ::pause();  // killed here, never flushed
  }
  ASSERT_EQ(steps.await_writer(), 'g');
  ASSERT_TRUE(reader->refresh().has_value());
  ASSERT_EQ(reader->mapped_segments(), 2u);
  const std::uint64_t crashed_offset = reader->segment(1).region.file_offset();
  EXPECT_EQ(*reader->slot_id(1400), 2400u);
  ::kill(crashing, SIGKILL);
  wait_for(crashing);
  ASSERT_TRUE(vantrel::testing::wait_for_writer_lock(path));

  const pid_t next = ::fork();
  ASSERT_GE(next, 0);
  if (next == 0) {
    auto writer = open_writer(path);
    if (!writer || writer->slot_count() != 1) ::_exit(2);
    // Another order of growth: a heap chunk takes the place segment 1 had.
    if (!writer->append(7, filled(4, 7))) ::_exit(3);
    const std::vector<std::uint32_t> l0 = {0}, l1 = {0};
    const std::span<const std::uint32_t> lists[] = {l0, l1};
    if (!writer->write_record(1, lists)) ::_exit(4);
    writer->publish_slot_count(2);
    for (std::uint64_t slot = 2; slot < 1300; ++slot) {
      if (!writer->append(5000 + slot, filled(4, 3))) ::_exit(5);
      link(*writer, slot, {1});
      writer->publish_slot_count(slot + 1);
    }
    writer->working_header().slot_count = 1300;
    if (!writer->commit_deleting({})) ::_exit(6);
    ::_exit(0);
  }
  ASSERT_EQ(wait_for(next), 0);
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_NE(reader->segment(1).region.file_offset(), crashed_offset);
  EXPECT_EQ(reader->slot_count(), 1300u);
  EXPECT_EQ(*reader->slot_id(1), 7u);
  EXPECT_EQ(*reader->slot_id(1200), 6200u);
  std::vector<float> scratch;
  EXPECT_EQ((*reader->vector(1200, scratch))[0], 3.0f);
  EXPECT_EQ(list_values(*reader, 1, 1), std::vector<std::uint32_t>{0});
  EXPECT_EQ(list_values(*reader, 1200, 0), std::vector<std::uint32_t>{1});
}

// What the racing writer puts in each slot: a function of the slot alone, so
// that the reader can recompute it. A 128-byte upper list (32 connections) on
// a quarter of the nodes fills the 64 KiB first heap chunk after ~400 of them.
constexpr std::uint32_t kRaceDimensions = 3;
constexpr std::uint16_t kRaceConnections = 32;
constexpr std::uint64_t kRaceSlots = 5000;  // segments 0..2 (1024, 2048, 4096 slots)
constexpr std::uint64_t kRaceCommitEvery = 625;

std::uint64_t race_id(std::uint64_t slot) { return slot * 1000003 + 17; }
std::vector<float> race_vector(std::uint64_t slot) {
  const float s = static_cast<float>(slot);
  return {s, 0.5f * s, -s};
}
std::uint64_t race_layers(std::uint64_t slot) {
  return 1 + (slot % 4 == 0 ? 1 : 0) + (slot % 16 == 0 ? 1 : 0) + (slot % 64 == 0 ? 1 : 0);
}
// A run of distinct slots (cyclic below slot + 1) whose length varies with the
// slot and the layer, from empty to full; sorted.
std::vector<std::uint32_t> race_list(std::uint64_t slot, std::uint64_t layer) {
  const std::uint64_t capacity = layer == 0 ? 2 * kRaceConnections : kRaceConnections;
  const std::uint64_t length = std::min((slot * 7 + layer) % (capacity + 1), slot + 1);
  const std::uint64_t start = (slot * 31 + layer * 17) % (slot + 1);
  std::vector<std::uint32_t> list;
  for (std::uint64_t k = 0; k < length; ++k) list.push_back(static_cast<std::uint32_t>((start + k) % (slot + 1)));
  std::sort(list.begin(), list.end());
  return list;
}

::testing::AssertionResult slot_is_complete(const Storage& reader, std::uint64_t slot) {
  auto failure = [slot] { return ::testing::AssertionFailure() << "slot " << slot << ": "; };
  auto id = reader.slot_id(slot);
  if (!id) return failure() << id.error().text();
  if (*id != race_id(slot)) return failure() << "id " << *id;
  std::vector<float> scratch;
  auto vector = reader.vector(slot, scratch);
  if (!vector) return failure() << vector.error().text();
  if (!std::ranges::equal(*vector, race_vector(slot))) return failure() << "vector starts with " << (*vector)[0];
  auto record = reader.record(slot);
  if (!record) return failure() << record.error().text();
  const std::uint64_t layers = record_layers(record->word);
  if (layers != race_layers(slot)) return failure() << layers << " layers";
  for (std::uint64_t layer = 0; layer <= layers; ++layer) {
    auto list = reader.neighbors(slot, layer);
    if (!list) return failure() << "layer " << layer << ": " << list.error().text();
    std::vector<std::uint32_t> values;
    for (std::size_t i = 0; i < list->capacity(); ++i) {
      if ((*list)[i] != kEmptySlot) values.push_back((*list)[i]);
    }
    std::sort(values.begin(), values.end());
    const auto expected = layer < layers ? race_list(slot, layer) : std::vector<std::uint32_t>{};
    if (values != expected) return failure() << "layer " << layer << " holds " << values.size() << " entries";
  }
  return ::testing::AssertionSuccess();
}

// Kills the child unless it was waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_for(pid_);
    }
  }
  int wait() { return wait_for(std::exchange(pid_, 0)); }
  bool exited() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }

 private:
  pid_t pid_;
};

TEST(ReaderProcess, SeesOnlyCompleteSlotsWhileTheWriterAppends) {
  // The writer appends as the writer index will: vector, slot entry and
  // record complete, then the published slot count; it adds segments and heap
  // chunks on the way and commits every 625 slots. The reader refreshes
  // continuously and checks every slot that becomes visible, the moment it
  // does; after each commit it checks every visible slot again. Slots never
  // change once written, so that covers every slot on every refresh. Halfway
  // between commits the writer waits until the reader has seen the slots it
  // published so far, so refreshes meet it between commits on every run, not
  // only when the scheduler happens to let them.
  TempDir dir;
  const std::string path = dir.file("index.vantrel");
  const WriterOptions options{.dimensions = kRaceDimensions, .max_connections = kRaceConnections};
  { ASSERT_TRUE(open_writer(path, options).has_value()); }
  Lockstep steps;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto writer = open_writer(path, options);
    if (!writer) ::_exit(2);
    for (std::uint64_t slot = 0; slot < kRaceSlots; ++slot) {
      if (!writer->append(race_id(slot), race_vector(slot))) ::_exit(3);
      std::vector<std::vector<std::uint32_t>> lists;
      std::vector<std::span<const std::uint32_t>> views;
      for (std::uint64_t layer = 0; layer < race_layers(slot); ++layer) lists.push_back(race_list(slot, layer));
      for (const auto& list : lists) views.emplace_back(list);
      if (!writer->write_record(slot, views)) ::_exit(4);
      writer->publish_slot_count(slot + 1);
      if ((slot + 1) % kRaceCommitEvery == kRaceCommitEvery / 2 && steps.await_reader() != 'g') ::_exit(7);
      if ((slot + 1) % kRaceCommitEvery == 0) {
        writer->working_header().slot_count = slot + 1;
        writer->working_header().entry_point = 0;
        if (!writer->commit_deleting({})) ::_exit(5);
        if (steps.await_reader() != 'g') ::_exit(6);  // the reader has seen this commit
      }
    }
    ::_exit(0);
  }
  Child child(pid);

  auto reader = Storage::open_read_only(path, kRaceDimensions);
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  std::uint64_t checked = 0;  // slots below this were found complete
  std::uint64_t commits_seen = 0;
  std::uint64_t halfways_seen = 0;
  std::uint64_t refreshes_with_new_slots = 0;
  while (commits_seen < kRaceSlots / kRaceCommitEvery) {
    ASSERT_FALSE(child.exited()) << "the writer ended early";
    auto refreshed = reader->refresh();
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text();
    const std::uint64_t visible = reader->slot_count();
    ASSERT_GE(visible, checked);  // the visible count never goes back
    ASSERT_GE(visible, reader->committed_header().slot_count);
    if (visible > checked) ++refreshes_with_new_slots;
    for (; checked < visible; ++checked) ASSERT_TRUE(slot_is_complete(*reader, checked));
    if (visible >= halfways_seen * kRaceCommitEvery + kRaceCommitEvery / 2) {
      ASSERT_LT(reader->committed_header().slot_count, visible);  // published, not yet committed
      ++halfways_seen;
      steps.next();
    }
    while (reader->committed_header().slot_count >= (commits_seen + 1) * kRaceCommitEvery) {
      for (std::uint64_t slot = 0; slot < visible; ++slot) ASSERT_TRUE(slot_is_complete(*reader, slot));
      ++commits_seen;
      steps.next();
    }
  }
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(reader->slot_count(), kRaceSlots);
  EXPECT_EQ(reader->mapped_segments(), 3u);
  EXPECT_GE(reader->mapped_heap_chunks(), 3u);
  // Refreshes met the writer between commits, not only at them.
  EXPECT_GT(refreshes_with_new_slots, kRaceSlots / kRaceCommitEvery);
}

}  // namespace
}  // namespace vantrel::storage
