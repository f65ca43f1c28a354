// A reader process following a writer process. The two step together through
// pipes (or through the file's own state), never through sleeps.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../storage/storage_fixture.hpp"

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

}  // namespace
}  // namespace vantrel::storage
