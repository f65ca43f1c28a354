// Reading an index whose pages are not in memory. While the file is cold the
// walks ask the kernel for every page they are about to read (a page being
// read when touched reads nothing more around it, and one asked for under
// random-access advice comes in with the others instead of one fault at a
// time), and scans in slot order ask for the slots ahead of them. Once the
// file is in memory the walks ask for nothing. The mappings are advised for
// random access only where a fault would read far around its page.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "index/index_reader.hpp"
#include "hnsw/search.hpp"
#include "index/integrity_check.hpp"
#include "index_fixture.hpp"
#include "os/fault_seam.hpp"
#include "os/file.hpp"
#include "storage/region.hpp"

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

// Whether every asked range lies within the written data of `storage`.
bool asks_lie_within_written(const storage::Storage& storage, const std::vector<os::AskedRange>& asks) {
  const std::vector<storage::MemoryRange> written = storage.written();
  for (const os::AskedRange& ask : asks) {
    const bool inside = std::any_of(written.begin(), written.end(), [&](const storage::MemoryRange& range) {
      return ask.address >= range.address && ask.address + ask.length <= range.address + range.length;
    });
    if (!inside) return false;
  }
  return true;
}

// How many times each slot's vector was named by an ask (slots never asked
// for are left out).
std::map<std::uint64_t, std::size_t> vector_asks(const storage::Storage& storage,
                                                 const std::vector<os::AskedRange>& asks) {
  const std::size_t bytes = storage.geometry().vector_bytes();
  std::map<const std::byte*, std::uint64_t> starts;
  for (std::uint64_t slot = 0; slot < storage.slot_count(); ++slot) starts.emplace(storage.vector_bytes(slot), slot);
  std::map<std::uint64_t, std::size_t> counts;
  for (const os::AskedRange& ask : asks) {
    auto it = starts.upper_bound(ask.address);
    if (it != starts.begin()) --it;
    for (; it != starts.end() && it->first < ask.address + ask.length; ++it) {
      if (it->first + bytes > ask.address) ++counts[it->second];
    }
  }
  return counts;
}

// Whether the asks together cover every byte of `range`.
bool covered(const storage::MemoryRange& range, std::vector<os::AskedRange> asks) {
  std::sort(asks.begin(), asks.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  const std::byte* reached = range.address;
  for (const os::AskedRange& ask : asks) {
    if (ask.address > reached) continue;
    reached = std::max(reached, ask.address + ask.length);
  }
  return reached >= range.address + range.length;
}

// Reads the vectors of slots [0, end) through the storage's mapping, asked
// for first so that no fault reads around them.
void touch_vectors(const storage::Storage& storage, std::uint64_t end) {
  storage.ask_to_read_slots(0, end, storage::Storage::kVectors);
  volatile std::byte sink{};
  for (std::uint64_t slot = 0; slot < end; ++slot) sink = *storage.vector_bytes(slot);
  (void)sink;
}

class ColdFileTest : public IndexTest {
 protected:
  void SetUp() override {
    VectorIndex writer = open_index(small_options(), kDim);
    ASSERT_TRUE(writer.add_batch(random_vectors(kCount, kDim, 7)).has_value());
    ASSERT_TRUE(writer.flush().has_value());
  }
  // A reader of the file opened with its pages dropped and found cold; empty
  // (the test skips) where the file system keeps the pages in memory.
  std::optional<IndexReader> open_cold() {
    if (drop_pages(path) > 0.1) return std::nullopt;
    auto reader = IndexReader::open(path, kDim, small_options());
    EXPECT_TRUE(reader.has_value()) << reader.error().text();
    if (!reader) return std::nullopt;
    EXPECT_TRUE(reader->graph().storage().cold());
    os::clear_faults();
    return std::move(*reader);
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

// The greedy descent asks for exactly what it reads, each piece before it
// reads it: the entry's vector first, then for each node it expands the
// record that holds its list, then the vectors of that list.
TEST_F(ColdFileTest, AGreedyWalkAsksForEveryPageItReads) {
  std::optional<IndexReader> reader = open_cold();
  if (!reader) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  const hnsw::HnswGraph& graph = reader->graph();
  const storage::Storage& storage = graph.storage();
  const std::uint64_t entry = *graph.entry_point();
  hnsw::SearchCounters counters;
  auto reached = hnsw::search_layer_greedy(graph, query, entry, 0, hnsw::Dispatch::for_graph(graph), &counters);
  ASSERT_TRUE(reached.has_value()) << reached.error().text();
  EXPECT_GT(counters.distances, 1u);
  const std::vector<os::AskedRange> asks = os::read_ahead_asks();
  EXPECT_EQ(asks.size(), counters.distances + counters.expansions);
  ASSERT_GE(asks.size(), 2u);
  EXPECT_EQ(asks[0].address, storage.vector_bytes(entry));
  EXPECT_EQ(asks[1].address, storage.record_address(entry));
  // The last node expanded is the one it stopped at.
  EXPECT_TRUE(std::any_of(asks.begin(), asks.end(), [&](const os::AskedRange& ask) {
    return ask.address == storage.record_address(*reached);
  }));
}

// The beam walk asks for the entry's vector and record (the first list it
// reads) before it reads them, and on a reader, where every offer is tested
// for deletion, for the entry's slot entry too.
TEST_F(ColdFileTest, ABeamWalkAsksForItsEntryFirst) {
  std::optional<IndexReader> reader = open_cold();
  if (!reader) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  const hnsw::HnswGraph& graph = reader->graph();
  const storage::Storage& storage = graph.storage();
  const std::uint64_t entry = *graph.entry_point();
  std::vector<SearchResult> found;
  auto done = hnsw::search_layer_into(
      graph, hnsw::LayerQuery{.query = query, .entry = entry, .ef = 16, .layer = 0, .skip_deleted = true},
      hnsw::Dispatch::for_graph(graph), found);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  std::vector<os::AskedRange> asks = os::read_ahead_asks();
  ASSERT_GE(asks.size(), 3u);
  asks.resize(3);
  // Where the entry's slot entry lies, as an ask for it names it.
  os::clear_faults();
  storage.ask_to_read_slots(entry, 1, storage::Storage::kEntries);
  const std::byte* slot_entry = os::read_ahead_asks().at(0).address;
  for (const std::byte* wanted : {storage.vector_bytes(entry), storage.record_address(entry), slot_entry}) {
    EXPECT_TRUE(std::any_of(asks.begin(), asks.end(), [&](const os::AskedRange& ask) {
      return ask.address <= wanted && wanted < ask.address + ask.length;
    })) << (wanted == slot_entry ? "slot entry" : wanted == storage.vector_bytes(entry) ? "vector" : "record");
  }
}

// A mapping advised for random (or sequential) access keeps faults from
// reading around their page, but reclaim then ignores which of its pages are
// used and evicts the hot part of the graph like the rest: the regions get
// that advice only where a fault would read more than a few pages around
// (the device's read-ahead window), never the sequential one.
TEST_F(ColdFileTest, MappingsAreAdvisedForRandomAccessOnlyWhereAFaultReadsFarAround) {
  auto reader = IndexReader::open(path, kDim, small_options());
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  VectorIndex writer = open_index(small_options(), kDim);
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) GTEST_SKIP() << "no /proc/self/smaps";
  auto file = os::File::open(path, O_RDONLY);
  ASSERT_TRUE(file.has_value());
  const std::optional<std::uint64_t> window = file->read_around_bytes();
  const bool random = storage::reads_far_around(*file);
  // Where the window is known: random access beyond a few pages only.
  if (window && *window == 0) {
    EXPECT_FALSE(random);
  }
  if (window && *window >= 1024 * 1024) {
    EXPECT_TRUE(random);
  }
  SCOPED_TRACE(window ? "read-around " + std::to_string(*window) + " bytes" : "read-around unknown");
  const std::string name = std::filesystem::canonical(path).string();
  std::size_t mappings = 0;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line: "start-end perms offset dev inode   path".
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      ours = line.ends_with(" " + name);
      mappings += ours ? 1 : 0;
    } else if (ours && line.starts_with("VmFlags:")) {
      EXPECT_EQ(line.find(" rr") != std::string::npos, random) << line;
      EXPECT_EQ(line.find(" sr"), std::string::npos) << line;
    }
  }
  // The header blocks, the table pages and the segments of both.
  EXPECT_GE(mappings, 6u);
}

// A search over a cold file faults in no page it did not ask for first (a
// fault on a page out of memory would read around it): no major fault. The
// first search runs the code once, so that its own pages are in memory.
TEST_F(ColdFileTest, AColdSearchReadsNothingItDidNotAskFor) {
  auto search_cold = [&](bool filtered) -> long {
    std::optional<IndexReader> reader = open_cold();
    if (!reader) return -1;
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    const auto found = filtered ? reader->search(query, 10, IdFilter([](std::uint64_t id) { return id % 2 == 0; }))
                                : reader->search(query, 10);
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    EXPECT_EQ(ids_of(found).size(), 10u);
    return after.ru_majflt - before.ru_majflt;
  };
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "plain");
    if (search_cold(filtered) < 0) GTEST_SKIP() << "this file system keeps the file's pages in memory";
    EXPECT_EQ(search_cold(filtered), 0);
  }
}

// A quantized file out of memory ranks exactly the first k of its beam and
// then only the candidates whose bounds could still displace one of them
// (each vector read is a read from the disk there, where one in memory is
// cheaper than its bound); its answers are those of the same file in memory.
TEST_F(ColdFileTest, AColdQuantizedSearchRanksFewVectorsAndAnswersAsInMemory) {
  const std::string quantized = dir.file("quantized.vantrel");
  const IndexOptions options = small_options(kMetricEuclidean, kPrecisionQuantized);
  // Large enough that the queries leave most of its vectors out of memory.
  const std::vector<float> vectors = random_vectors(5 * kCount, kDim, 7);
  {
    VectorIndex writer = opened_or_stop(VectorIndex::open(quantized, kDim, options), "opening the writer");
    ASSERT_TRUE(writer.add_batch(vectors).has_value());
    ASSERT_TRUE(writer.flush().has_value());
  }
  constexpr std::size_t kQueries = 60;
  constexpr std::size_t kCounted = 8;
  const std::vector<float> queries = random_vectors(kQueries, kDim, 100);
  std::vector<Result<std::vector<SearchResult>>> cold_answers;
  std::size_t ranked = 0;
  {
    if (drop_pages(quantized) > 0.1) GTEST_SKIP() << "this file system keeps the file's pages in memory";
    auto reader = IndexReader::open(quantized, kDim, options);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    const storage::Storage& storage = reader->graph().storage();
    ASSERT_TRUE(storage.vectors_cold());
    for (std::size_t q = 0; q < kQueries; ++q) {
      os::clear_faults();
      cold_answers.push_back(reader->search(row(queries, q, kDim), 10, std::nullopt, 64));
      // The walk reads codes: the vectors asked for are the ones ranked, for
      // the first queries, before their pages are in memory.
      if (q >= kCounted) continue;
      const std::size_t asked = vector_asks(storage, os::read_ahead_asks()).size();
      EXPECT_GE(asked, 10u);
      ranked += asked;
    }
    ASSERT_TRUE(storage.vectors_cold());
  }
  EXPECT_LT(ranked, 20 * kCounted);  // in memory the first 30 of each beam are ranked
  read_whole(quantized);
  auto warm = IndexReader::open(quantized, kDim, options);
  ASSERT_TRUE(warm.has_value()) << warm.error().text();
  ASSERT_FALSE(warm->graph().storage().vectors_cold());
  for (std::size_t q = 0; q < kQueries; ++q) {
    auto found = warm->search(row(queries, q, kDim), 10, std::nullopt, 64);
    ASSERT_TRUE(found.has_value() && cold_answers[q].has_value());
    ASSERT_EQ(found->size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ((*cold_answers[q])[i].id, (*found)[i].id) << "query " << q << " rank " << i;
      EXPECT_EQ((*cold_answers[q])[i].distance, (*found)[i].distance);
    }
  }
}

// The verdict: a file with half its vectors out of memory is cold, one with
// all of them in is warm.
TEST_F(ColdFileTest, AFileHalfOutOfMemoryIsJudgedCold) {
  if (drop_pages(path) > 0.1) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  auto reader = IndexReader::open(path, kDim, small_options());
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  const storage::Storage& storage = reader->graph().storage();
  touch_vectors(storage, storage.slot_count() / 2);
  storage.sample_residency();
  EXPECT_TRUE(storage.cold());
  touch_vectors(storage, storage.slot_count());
  storage.sample_residency();
  EXPECT_FALSE(storage.cold());
}

// Each file keeps its own count of walks, so one thread that searches two
// files in turn samples both again once they are in memory, and then walks
// over either without asking for anything.
TEST_F(ColdFileTest, EachFileIsSampledAgainWhateverElseTheThreadSearches) {
  const std::string copy = dir.file("copy.vantrel");
  std::filesystem::copy_file(path, copy);
  if (drop_pages(path) > 0.1 || drop_pages(copy) > 0.1) {
    GTEST_SKIP() << "this file system keeps the file's pages in memory";
  }
  auto first = IndexReader::open(path, kDim, small_options());
  auto second = IndexReader::open(copy, kDim, small_options());
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(first->graph().storage().cold() && second->graph().storage().cold());
  read_whole(path);
  read_whole(copy);
  for (int i = 0; i < 600; ++i) {
    for (const IndexReader* reader : {&*first, &*second}) {
      const hnsw::HnswGraph& graph = reader->graph();
      ASSERT_TRUE(hnsw::search_layer_greedy(graph, query, *graph.entry_point(), 0).has_value());
    }
  }
  EXPECT_FALSE(first->graph().storage().cold());
  EXPECT_FALSE(second->graph().storage().cold());
  os::clear_faults();
  ASSERT_TRUE(first->search(query, 10).has_value());
  ASSERT_TRUE(second->search(query, 10).has_value());
  EXPECT_EQ(os::call_count(os::Syscall::ReadAhead), 0u);
}

// A beam walk over a cold file asks only for slots that exist, and asks for
// the neighbours of a waiting candidate once: a vector is asked for at most
// once for each list that names it among the candidates looked ahead at, and
// once more as the walk reads it.
TEST_F(ColdFileTest, AColdBeamWalkAsksForExistingSlotsAndEachCandidatesNeighboursOnce) {
  std::optional<IndexReader> reader = open_cold();
  if (!reader) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  const hnsw::HnswGraph& graph = reader->graph();
  hnsw::SearchCounters counters;
  std::vector<SearchResult> found;
  auto done = hnsw::search_layer_into(graph, hnsw::LayerQuery{.query = query, .entry = *graph.entry_point(), .ef = 64},
                                      hnsw::Dispatch::for_graph(graph), found, &counters);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  const std::vector<os::AskedRange> asks = os::read_ahead_asks();
  EXPECT_TRUE(asks_lie_within_written(graph.storage(), asks));
  const auto counts = vector_asks(graph.storage(), asks);
  std::size_t vector_ask_total = 0;
  for (const auto& [slot, times] : counts) vector_ask_total += times;
  // Every evaluated vector is asked for as it is read, and the lookahead asks
  // for the neighbours of at most three candidates an expansion, each once.
  EXPECT_GE(vector_ask_total, counters.distances - 1);
  EXPECT_LE(vector_ask_total, counters.distances - 1 + 3 * counters.expansions * graph.layer0_connections());
  const std::size_t most = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                             return a.second < b.second;
                           })->second;
  EXPECT_LE(most, 8u);
  // The record of every candidate it admitted (all results but the entry)
  // was asked for as it was admitted.
  for (const SearchResult& result : found) {
    if (result.id == *graph.entry_point()) continue;
    const std::byte* record = graph.storage().record_address(result.id);
    EXPECT_TRUE(std::any_of(asks.begin(), asks.end(), [&](const os::AskedRange& ask) {
      return ask.address == record && ask.length >= 64;
    })) << "slot " << result.id;
  }
}

// The exact scan of a filtered query asks for every slot's entry ahead of
// itself but for a vector only once its slot passed: one id allowed in 4,000
// reads a handful of vectors, not all of them.
TEST_F(ColdFileTest, AFilteredScanAsksForTheVectorsOfPassingSlotsOnly) {
  std::optional<IndexReader> reader = open_cold();
  if (!reader) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  const storage::Storage& storage = reader->graph().storage();
  auto found = reader->search(query, 1, IdFilter([](std::uint64_t id) { return id == 1234; }));
  ASSERT_EQ(ids_of(found), std::vector<std::uint64_t>{1234});
  const std::vector<os::AskedRange> asks = os::read_ahead_asks();
  EXPECT_TRUE(asks_lie_within_written(storage, asks));
  // The scan's window covers every slot's entry (the first written range is
  // the first segment's entries, which hold all 4,000 slots here).
  EXPECT_TRUE(covered(storage.written().front(), asks));
  const auto counts = vector_asks(storage, asks);
  EXPECT_TRUE(counts.contains(1234));
  // The walks before the scan evaluate a few dozen vectors; the scan adds one.
  EXPECT_LT(counts.size(), kCount / 20);
}

// An ask for slots is cut at the slot count, whatever count it names and in
// every area: the areas beyond it lie in the mapping but hold nothing yet.
TEST_F(ColdFileTest, AnAskForSlotsStopsAtTheSlotCount) {
  auto reader = IndexReader::open(path, kDim, small_options());
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  const storage::Storage& storage = reader->graph().storage();
  const unsigned all = storage::Storage::kEntries | storage::Storage::kVectors | storage::Storage::kRecords;
  const std::uint64_t slots = storage.slot_count();
  for (const std::uint64_t first : {std::uint64_t{0}, slots - 2, slots - 1, slots, slots + 5}) {
    SCOPED_TRACE(first);
    os::clear_faults();
    storage.ask_to_read_slots(first, 10, all);
    EXPECT_TRUE(asks_lie_within_written(storage, os::read_ahead_asks()));
    EXPECT_EQ(os::read_ahead_asks().empty(), first >= slots);
  }
  // The last slot's vector is asked for.
  os::clear_faults();
  storage.ask_to_read_slots(slots - 1, 1, storage::Storage::kVectors);
  EXPECT_EQ(vector_asks(storage, os::read_ahead_asks()), (std::map<std::uint64_t, std::size_t>{{slots - 1, 1}}));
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
