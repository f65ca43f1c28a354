// Reading an index whose pages are not in memory. The mappings are advised
// for random access, so nothing reads around a fault; instead, while the file
// is cold, the walks ask the kernel for the vectors and records they are about
// to read, and scans in slot order ask for the slots ahead of them. Once the
// file is in memory the walks ask for nothing.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "index/index_reader.hpp"
#include "hnsw/search.hpp"
#include "index/integrity_check.hpp"
#include "index_fixture.hpp"
#include "os/fault_seam.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t kDim = 64;  // 16 vectors a page
constexpr std::size_t kCount = 4000;

// Writes the file's pages out and drops them from the page cache; returns the
// share of its pages still in memory afterwards.
double drop_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 1.0;
  const off_t length = ::lseek(fd, 0, SEEK_END);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  void* map = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  double share = 1.0;
  if (map != MAP_FAILED) {
    const std::size_t pages = (static_cast<std::size_t>(length) + 4095) / 4096;
    std::vector<unsigned char> state(pages);
    if (::mincore(map, static_cast<std::size_t>(length), state.data()) == 0) {
      std::size_t in = 0;
      for (unsigned char s : state) in += s & 1;
      share = static_cast<double>(in) / static_cast<double>(pages);
    }
    ::munmap(map, static_cast<std::size_t>(length));
  }
  ::close(fd);
  return share;
}

void read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint64_t> ids_of(const Result<std::vector<SearchResult>>& found) {
  std::vector<std::uint64_t> ids;
  if (found) {
    for (const SearchResult& r : *found) ids.push_back(r.id);
  }
  return ids;
}

class ColdFileTest : public IndexTest {
 protected:
  void SetUp() override {
    VectorIndex writer = open_index(small_options(), kDim);
    ASSERT_TRUE(writer.add_batch(random_vectors(kCount, kDim, 7)).has_value());
    ASSERT_TRUE(writer.flush().has_value());
  }
  std::vector<float> query = random_vectors(1, kDim, 99);
};

TEST_F(ColdFileTest, WalksAskForTheirPagesOnlyWhileTheFileIsOutOfMemory) {
  if (drop_pages(path) > 0.1) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  auto reader = IndexReader::open(path, kDim, small_options());
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_TRUE(reader->graph().storage().cold());

  os::clear_faults();
  const auto cold_answer = reader->search(query, 10);
  ASSERT_TRUE(cold_answer.has_value()) << cold_answer.error().text();
  // Every vector a walk evaluates, and the record of every candidate it
  // admits, is asked for: far more than one call per list.
  EXPECT_GT(os::call_count(os::Syscall::ReadAhead), 50u);

  // In memory, the next sample (every 256th walk of a thread) finds it warm.
  read_whole(path);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(reader->search(query, 10).has_value());
  EXPECT_FALSE(reader->graph().storage().cold());
  os::clear_faults();
  const auto warm_answer = reader->search(query, 10);
  EXPECT_EQ(os::call_count(os::Syscall::ReadAhead), 0u);
  EXPECT_EQ(ids_of(warm_answer), ids_of(cold_answer));
}

// The greedy descent asks for exactly the vectors it evaluates, each before
// any of a list's distances is computed (the entry's vector is read at once).
TEST_F(ColdFileTest, AGreedyWalkAsksForEveryVectorItEvaluates) {
  if (drop_pages(path) > 0.1) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  auto reader = IndexReader::open(path, kDim, small_options());
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  const hnsw::HnswGraph& graph = reader->graph();
  ASSERT_TRUE(graph.storage().cold());
  os::clear_faults();
  hnsw::SearchCounters counters;
  auto reached = hnsw::search_layer_greedy(graph, query, *graph.entry_point(), 0, hnsw::Dispatch::for_graph(graph),
                                           &counters);
  ASSERT_TRUE(reached.has_value()) << reached.error().text();
  EXPECT_GT(counters.distances, 1u);
  EXPECT_EQ(os::call_count(os::Syscall::ReadAhead), counters.distances - 1);
}

TEST_F(ColdFileTest, AWriterOpeningACachedFileFindsItWarm) {
  read_whole(path);
  VectorIndex writer = open_index(small_options(), kDim);
  EXPECT_FALSE(writer.graph().storage().cold());
  os::clear_faults();
  ASSERT_TRUE(writer.search(query, 10).has_value());
  EXPECT_EQ(os::call_count(os::Syscall::ReadAhead), 0u);
}

// Scans in slot order read ahead of themselves whatever the verdict (the file
// is in memory here, so the walks ask for nothing).
TEST_F(ColdFileTest, ScansInSlotOrderAskForTheSlotsAhead) {
  struct Scan {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Scan> scans = {
      {"integrity check", [this] { ASSERT_TRUE(check_index(path).has_value()); }},
      {"exact search of a filtered query",
       [this] {
         auto reader = IndexReader::open(path, kDim, small_options());
         ASSERT_TRUE(reader.has_value());
         ASSERT_FALSE(reader->graph().storage().cold());
         // One id in 4,000 passes: too few for the graph, so every slot is scanned.
         auto found = reader->search(query, 1, IdFilter([](std::uint64_t id) { return id == 1234; }));
         ASSERT_TRUE(found.has_value());
         ASSERT_EQ(ids_of(found), std::vector<std::uint64_t>{1234});
       }},
      {"compaction",
       [this] {
         VectorIndex writer = open_index(small_options(), kDim);
         ASSERT_TRUE(writer.delete_id(0).has_value());
         ASSERT_TRUE(writer.compact().has_value());
       }},
  };
  for (const Scan& scan : scans) {
    SCOPED_TRACE(scan.name);
    read_whole(path);
    os::clear_faults();
    scan.run();
    EXPECT_GT(os::call_count(os::Syscall::ReadAhead), 0u);
  }
}

}  // namespace
}  // namespace vantrel::testing
