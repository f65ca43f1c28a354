// Files of the older format: what LegacyIndex accepts and refuses, and the
// writer's open that converts them (ids, deletions, lists cleaned of entries
// that could never be valid, the same search results as the old graph), with
// failures and crashes that leave the old file as it was.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "../index/index_fixture.hpp"
#include "../support/writer_lock.hpp"
#include "hnsw/graph_check.hpp"
#include "index/index_reader.hpp"
#include "index/integrity_check.hpp"
#include "legacy/legacy_index.hpp"
#include "legacy_file.hpp"
#include "os/fault_seam.hpp"

namespace vantrel::testing {
namespace {

using Ids = std::vector<std::uint64_t>;
// Equal to the 0xFF fill that LegacyFile::record puts in unused list places. A test that wants an
// invalid entry rather than an empty place must use another value, such as kNone - 1.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// A file that can't be opened gives an empty vector, not an error, so a comparison means something
// just when the earlier bytes were read from a file that was there.
std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small sound graph: node i links to its neighbours i - 1 and i + 1 on
// layer 0; node 0 is the entry point on layer 1 with node 2.
LegacyFile chain(std::size_t nodes, std::uint32_t dimensions = 4) {
  // The counts, the entry point and the graph offset keep their defaults, which write() derives
  // from the vectors and nodes. A test that edits one part afterwards therefore gets a file that
  // agrees with itself unless it sets a count or offset by hand.
  LegacyFile file;
  file.dimensions = dimensions;
  file.vectors.resize(nodes * dimensions);
  // Steps of 0.25 are exact in a float, so vectors can be compared for equality. With 4 dimensions
  // node 1 holds 1.0, 1.25, 1.5 and 1.75.
  for (std::size_t i = 0; i < file.vectors.size(); ++i) file.vectors[i] = static_cast<float>(i) * 0.25f;
  for (std::uint64_t i = 0; i < nodes; ++i) {
    LegacyNode node{.id = i, .layer_count = 1, .delete_epoch = 0, .lists = {{}}};
    if (i > 0) node.lists[0].push_back(i - 1);
    // Written as i + 1 < nodes because nodes - 1 would wrap around for an unsigned zero.
    if (i + 1 < nodes) node.lists[0].push_back(i + 1);
    file.nodes.push_back(node);
  }
  // Layer 1 links node 0 with node 2, so a chain of one or two nodes stays on layer 0 with entry
  // level 0.
  if (nodes > 2) {
    // layer_count and lists are set separately and have to be kept in step: record() writes what
    // is in lists whatever layer_count says.
    file.nodes[0].layer_count = 2;
    file.nodes[0].lists.push_back({2});
    file.nodes[2].layer_count = 2;
    file.nodes[2].lists.push_back({0});
    file.entry_level = 1;
  }
  return file;
}

// The default of 4 matches LegacyFile's max_connections. The options have to agree with the file,
// or the open ends in OptionsMismatch.
IndexOptions legacy_options(std::uint16_t max_connections = 4) {
  IndexOptions options = small_options();
  options.max_connections = max_connections;
  return options;
}

class LegacyTest : public IndexTest {
 protected:
  // Faults are set through free functions and outlast the test body, so one that stops early at an
  // ASSERT would otherwise pass its fault on to the next test.
  void TearDown() override { os::clear_faults(); }

  // Writes the file, then opens it below the level of VectorIndex, so nothing is migrated. The
  // File ends with this call while callers go on reading the returned index, which must not depend
  // on it. EXPECT is used because ASSERT needs a function returning void.
  Result<legacy::LegacyIndex> open_legacy(const LegacyFile& file, std::uint32_t dimensions) {
    file.write(path);
    auto opened = os::File::open(path, O_RDONLY);
    EXPECT_TRUE(opened.has_value());
    return legacy::LegacyIndex::open(*opened, dimensions);
  }
  // The migration builds the new index under this name and renames it over the old file. After a
  // finished or failed open it must be gone.
  std::string migrating() const { return path + ".migrating"; }
};

TEST(LegacyPrefix, OnlyVersionsOneAndTwoAreTheOlderFormat) {
  std::vector<std::byte> prefix(12, std::byte{0});
  // Copies eight bytes: the seven letters and the terminating zero, which belongs to the magic.
  // The version follows at byte 8.
  std::memcpy(prefix.data(), "VANTREL", 8);
  for (const std::uint32_t version : {0u, 1u, 2u, 3u, 4u}) {
    std::memcpy(prefix.data() + 8, &version, 4);
    EXPECT_EQ(legacy::is_legacy(prefix), version == 1 || version == 2) << version;
  }
  EXPECT_FALSE(legacy::is_legacy(std::span(prefix).first(11)));
}

// One way to spoil a sound file and the exact error it must give. damage is a plain function
// pointer, so its lambdas can't capture; dimensions is what the caller asks for, not what the file
// holds.
struct RefusedCase {
  const char* name;
  void (*damage)(LegacyFile&);
  std::uint32_t dimensions;
  ErrorKind kind;
  const char* message;
};

// GoogleTest finds this by its name and prints the case name in place of the struct's raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class LegacyRefused : public LegacyTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LegacyRefused, NamesWhatIsWrong) {
  const RefusedCase& c = GetParam();
  // Ten vectors and ten nodes, so 10 is the first entry point out of range and 11 the first node
  // count that is too large.
  LegacyFile file = chain(10);
  c.damage(file);
  auto opened = open_legacy(file, c.dimensions);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), c.kind);
  EXPECT_EQ(opened.error().text(), c.message);
}

constexpr const char* kRestore = "\nhelp: restore it from a backup, or rebuild it from its vectors";
// Shared by the cases that damage one header field. Messages are compared whole, so a change of
// wording in the library has to be made here too.
constexpr const char* kBadGraphHeader =
    "Corrupted graph header\nhelp: restore the index from a backup, or rebuild it from its vectors";
constexpr const char* kTruncated =
    "File truncated: it ends inside the graph\nhelp: restore the index from a backup, or rebuild it from its vectors";

// Each case changes as little as it can, so that one rule alone can refuse the file.
// MaxConnectionsOne also sets layer 0 to 2, which keeps it at twice the maximum.
// EntryLevelBeyondLayers uses 16, as 16 layers are numbered 0 to 15. ZeroGraphHeader points at
// byte 64 of the header page, where there are just zeros. The case names become test names, so
// they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Files, LegacyRefused,
    ::testing::Values(
        RefusedCase{"OtherDimensions", [](LegacyFile&) {}, 5, ErrorKind::DimensionMismatch,
                    "The index holds vectors of 4 dimensions, not 5\nhelp: open it with 4 dimensions, or create a "
                    "new index at another path"},
        RefusedCase{"NoLayoutBlockAndShort", [](LegacyFile& f) { f.layout_block = false; f.graph = false; }, 4, ErrorKind::Corrupt,
                    "The file has 10 vectors but no graph: it was cut short or damaged\nhelp: restore it from a "
                    "backup, or rebuild it from its vectors"},
        RefusedCase{"LayoutOffsetZeroIsNoLayout", [](LegacyFile& f) { f.graph_offset = 0; f.graph = false; }, 4, ErrorKind::Corrupt,
                    "The file has 10 vectors but no graph: it was cut short or damaged\nhelp: restore it from a "
                    "backup, or rebuild it from its vectors"},
        RefusedCase{"ZeroGraphHeader", [](LegacyFile& f) { f.graph = false; f.graph_offset = 64; }, 4,
                    ErrorKind::Corrupt,
                    "The file has 10 vectors but no graph: it was cut short or damaged\nhelp: restore it from a "
                    "backup, or rebuild it from its vectors"},
        RefusedCase{"GraphMagic", [](LegacyFile& f) { f.graph_magic[0] = 'X'; }, 4, ErrorKind::Corrupt,
                    kBadGraphHeader},
        RefusedCase{"GraphVersion", [](LegacyFile& f) { f.graph_version = 2; }, 4, ErrorKind::Corrupt, kBadGraphHeader},
        RefusedCase{"MaxConnectionsOne", [](LegacyFile& f) { f.max_connections = 1; f.layer0_connections = 2; }, 4,
                    ErrorKind::Corrupt, kBadGraphHeader},
        RefusedCase{"LayerZeroNotTwiceM", [](LegacyFile& f) { f.layer0_connections = 9; }, 4, ErrorKind::Corrupt,
                    kBadGraphHeader},
        RefusedCase{"OtherLayerLimit", [](LegacyFile& f) { f.max_layers = 8; }, 4, ErrorKind::Corrupt,
                    kBadGraphHeader},
        RefusedCase{"EntryLevelBeyondLayers", [](LegacyFile& f) { f.entry_level = 16; }, 4, ErrorKind::Corrupt,
                    kBadGraphHeader},
        RefusedCase{"EntryPointBeyondNodes", [](LegacyFile& f) { f.entry_point = 10; }, 4, ErrorKind::Corrupt,
                    kBadGraphHeader},
        RefusedCase{"MoreNodesThanVectors", [](LegacyFile& f) { f.node_count = 11; }, 4, ErrorKind::Corrupt,
                    "The graph has 11 nodes but only 10 vectors are stored: the file is damaged\nhelp: restore it "
                    "from a backup, or rebuild it from its vectors"},
        RefusedCase{"GraphSizeOverflow",
                    [](LegacyFile& f) {
                      // A record takes 16 + 8 * (8 + 4 * 15) = 560 bytes, so 2^62 of them exceed
                      // 64 bits. Both counts are raised together, or the file would be refused for
                      // having more nodes than vectors.
                      f.vector_count = std::uint64_t{1} << 62;
                      f.node_count = std::uint64_t{1} << 62;
                    },
                    4, ErrorKind::Other, "Graph size overflow"},
        RefusedCase{"VectorAreaOverflow",
                    [](LegacyFile& f) {
                      // A vector of 2^31 floats takes 2^33 bytes, and 2^34 of them make 2^67,
                      // which wraps to 0 in 64 bits. The records, 2^34 * 560 bytes, still fit, so
                      // the answer is truncation and not graph size overflow.
                      f.dimensions = 0x80000000u;
                      // Has to be given: the default divides the 40 floats that are stored by the
                      // new dimensions and would claim no vectors.
                      f.vector_count = std::uint64_t{1} << 34;
                      f.node_count = std::uint64_t{1} << 34;
                    },
                    0x80000000u, ErrorKind::Corrupt, kTruncated},
        RefusedCase{"RecordsCutShort", [](LegacyFile& f) { f.node_count = 10; f.nodes.pop_back(); }, 4,
                    ErrorKind::Corrupt, kTruncated},
        RefusedCase{"VectorsCutShort",
                    [](LegacyFile& f) {
                      // Long vectors, of which two are written; the graph lies over them.
                      f.dimensions = 2000;
                      // Two vectors of 8000 bytes end the file at byte 20096, while the ten
                      // claimed would need it to reach 84096.
                      f.vectors.resize(2 * 2000);
                      // Matches the ten nodes. The default would be 2, and the file would be
                      // refused for its node count instead.
                      f.vector_count = 10;
                      // The graph takes 64 + 10 * 560 = 5664 bytes and ends at 9760, well inside
                      // the file, so the vectors alone are short.
                      f.graph_offset = 4096;
                    },
                    2000, ErrorKind::Corrupt, kTruncated}),
    [](const auto& info) { return std::string(info.param.name); });

// The file must hold the whole graph and every node's vector, to the last
// byte: migration reads the vectors straight from the mapping.
TEST_F(LegacyTest, AFileOneByteShortOfItsGraphOrItsVectorsIsRefused) {
  // The vectors end at 4096 + 160 = 4256, already a multiple of 8, so the graph starts there and
  // ends the file at 9920.
  LegacyFile graph_last = chain(10);  // the graph area ends the file
  LegacyFile vectors_last = chain(10, 2000);
  // The graph ends at 9760 and the vectors at 84096, so here the last byte belongs to a vector.
  // write() puts the graph down last, over the first vectors.
  vectors_last.graph_offset = 4096;  // the graph lies inside the vectors, which end the file
  for (const LegacyFile* file : {&graph_last, &vectors_last}) {
    SCOPED_TRACE(file->dimensions);
    file->write(path);
    const std::uint64_t whole = std::filesystem::file_size(path);
    auto opened = os::File::open(path, O_RDONLY);
    ASSERT_TRUE(opened.has_value());
    // Opening the whole file first shows that the refusal below comes from the one missing byte.
    auto sound = legacy::LegacyIndex::open(*opened, file->dimensions);
    ASSERT_TRUE(sound.has_value()) << sound.error().text();
    EXPECT_EQ(sound->node_count(), 10u);
    // The same File is opened again after the cut, so the size has to be taken from the file at
    // each open.
    std::filesystem::resize_file(path, whole - 1);
    auto cut = legacy::LegacyIndex::open(*opened, file->dimensions);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(cut.error().text(), kTruncated);
  }
}

TEST_F(LegacyTest, ShortFilesAndFilesWithoutGraph) {
  {
    // The block closes the stream, and so flushes it, before the file is opened below.
    std::ofstream out(path, std::ios::binary);
    // One byte less than the header page. The prefix is that of a version 1 file, so the length
    // alone is what makes it no index.
    std::string bytes(4095, '\0');
    std::memcpy(bytes.data(), "VANTREL\0\1\0\0\0", 12);
    out << bytes;
  }
  auto file = os::File::open(path, O_RDONLY);
  auto short_file = legacy::LegacyIndex::open(*file, 4);
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error().kind(), ErrorKind::NotAnIndex);

  // No graph is acceptable here because there are no vectors either; with ten vectors the same
  // layout is refused as damaged.
  LegacyFile empty;
  empty.graph = false;
  empty.layout_block = false;
  auto opened = open_legacy(empty, 4);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->node_count(), 0u);
  EXPECT_FALSE(opened->entry_point().has_value());
  // These values don't come from the file: without a graph area the 4 and 8 of LegacyFile are not
  // written, so LegacyIndex supplies its own.
  EXPECT_EQ(opened->max_connections(), 16);
  EXPECT_EQ(opened->layer0_connections(), 32);
  EXPECT_EQ(opened->max_layers(), 16);
}

TEST_F(LegacyTest, AGraphAtOneGibWithoutLayoutBlockIsFound) {
  LegacyFile file = chain(5);
  file.layout_block = false;  // written sparse at 1 GiB
  auto opened = open_legacy(file, 4);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->node_count(), 5u);
  EXPECT_EQ(*opened->entry_point(), 0u);
  // Node 3 links to 2 and 4, so this also shows that records are located from the graph's own
  // offset and read in stored order.
  EXPECT_EQ(opened->record(3)->get_neighbors(0), (Ids{2, 4}));
}

TEST_F(LegacyTest, ADamagedRecordNamesItsNode) {
  LegacyFile file = chain(4);
  file.nodes[1].layer_count = 0;
  auto opened = open_legacy(file, 4);
  // The open succeeds because it checks the header and the sizes; a record is checked when it is
  // read.
  ASSERT_TRUE(opened.has_value());
  auto record = opened->record(1);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text(), "Invalid node record 1: Invalid NodeHeader:  layer_count cannot be 0");
  // Through the writer's open the old file stays as it was.
  const auto before = file_bytes(path);
  // The migration reads the same record and passes the error on unchanged, after it has removed
  // its unfinished file.
  auto migrated = VectorIndex::open(path, 4, legacy_options());
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().text(), "Invalid node record 1: Invalid NodeHeader:  layer_count cannot be 0");
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(migrating()));
}

// --- Migration through the writer's open ---

TEST_F(LegacyTest, IdsDecideTheCustomIdsFlag) {
  // The header's custom ids byte is 0 in both rounds, so the flag must come from comparing ids
  // with positions: 0, 1, 2 are the positions themselves, 0, 5, 2 are not.
  for (const Ids& ids : {Ids{0, 1, 2}, Ids{0, 5, 2}}) {
    LegacyFile file = chain(3);
    for (std::size_t i = 0; i < 3; ++i) file.nodes[i].id = ids[i];
    // Replaces the index that the round before migrated. That round's writer ended with its loop
    // body, so its lock is free again.
    file.write(path);
    auto index = VectorIndex::open(path, 4, legacy_options());
    ASSERT_TRUE(index.has_value()) << index.error().text();
    EXPECT_EQ(index->graph().custom_ids(), ids[1] == 5);
    EXPECT_EQ(*index->ids(), ids);
    // Floats 4 to 7 are the vector at position 1, which in the second round has to be found under
    // id 5.
    EXPECT_EQ(**index->get(ids[1]), std::vector<float>(file.vectors.begin() + 4, file.vectors.begin() + 8));
  }
}

TEST_F(LegacyTest, CommittedDeletionsStayAndLaterOnesAreUndone) {
  LegacyFile file = chain(6);
  // The file's epoch is the last committed one. Deletions at 2 and 3 are not beyond it and stay;
  // the one at 4 is, so node 5 comes back.
  file.delete_epoch = 3;
  file.nodes[1].delete_epoch = 2;
  file.nodes[4].delete_epoch = 3;
  file.nodes[5].delete_epoch = 4;  // never committed
  file.write(path);
  auto index = VectorIndex::open(path, 4, legacy_options());
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_EQ(*index->ids(), (Ids{0, 2, 3, 5}));
  EXPECT_EQ(index->deleted_count(), 2u);
  const storage::Storage& storage = index->graph().storage();
  EXPECT_EQ(*storage.slot_epoch(1), 2u);
  EXPECT_EQ(*storage.slot_epoch(4), 3u);
  // Epoch 0 marks a node that is not deleted, so the undone deletion leaves no trace that a later
  // commit could bring into force.
  EXPECT_EQ(*storage.slot_epoch(5), 0u);
  EXPECT_EQ(storage.committed_header().delete_epoch, 3u);
}

TEST_F(LegacyTest, VectorsWithoutNodesAreLeftBehindAndEmptyFilesBecomeEmptyIndexes) {
  LegacyFile file = chain(12);
  // The vectors stay at 12, so positions 10 and 11 hold vectors without a node.
  file.node_count = 10;
  file.nodes.resize(10);
  file.nodes[9].lists[0] = {8, 10, 11};  // links to vectors that have no node
  file.write(path);
  {
    auto index = VectorIndex::open(path, 4, legacy_options());
    ASSERT_TRUE(index.has_value()) << index.error().text();
    EXPECT_EQ(index->graph().node_count(), 10u);
    // The two vectors without nodes take no slot, so links to 10 and 11 would point at nothing;
    // the graph check shows that they were dropped.
    EXPECT_EQ(index->graph().storage().slot_count(), 10u);
    EXPECT_TRUE(hnsw::check_graph(index->graph()).sound());
  }
  std::filesystem::remove(path);
  LegacyFile empty;
  empty.graph = false;
  empty.write(path);
  // An old file without a graph says nothing about connections and counts as having 16, so asking
  // for 8 is a mismatch and 16 is accepted.
  auto other = VectorIndex::open(path, 4, legacy_options(8));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), ErrorKind::OptionsMismatch);
  auto index = VectorIndex::open(path, 4, legacy_options(16));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_EQ(index->len(), 0u);
  EXPECT_EQ(index->graph().layer0_connections(), 32);
}

// Entries that no list of the current format may hold (beyond the nodes,
// beyond 32 bits, the node itself, a node named again) are dropped; the rest
// keep their order.
TEST_F(LegacyTest, ListsKeepOnlyEntriesThatNameOtherNodes) {
  LegacyFile file = chain(5);
  // The second 1 is dropped, which leaves 1 and 2.
  file.nodes[0].lists[0] = {1, 1, 2};
  // Fills the 8 places of layer 0. The first entry is 2^32 + 3: cut to 32 bits it would become 3,
  // a real node, so a 3 in the result would betray a range check made too late. 1 is the node
  // itself, 7 and kNone - 1 lie beyond the nodes, and the second 4 and 0 are repeats. That leaves
  // 4 and 0.
  file.nodes[1].lists[0] = {std::uint64_t{1} << 32 | 3, 1, 4, 7, 0, kNone - 1, 4, 0};
  // Layer 1 of node 0: itself, 99 and the repeated 2 go, which leaves 2.
  file.nodes[0].lists[1] = {0, 2, 99, 2};
  file.write(path);
  auto index = VectorIndex::open(path, 4, legacy_options());
  ASSERT_TRUE(index.has_value()) << index.error().text();
  // Looks at the full capacity and skips empty places, since a list may have gaps and stopping at
  // the first one could miss entries.
  auto entries = [&](std::uint64_t slot, std::uint64_t layer) {
    auto list = index->graph().neighbors_iter_from_mmap(slot, layer);
    Ids kept;
    for (std::size_t i = 0; i < list->capacity(); ++i) {
      if ((*list)[i] != storage::kEmptySlot) kept.push_back((*list)[i]);
    }
    std::sort(kept.begin(), kept.end());  // a list is a set: its places are the storage's to choose
    return kept;
  };
  EXPECT_EQ(entries(0, 0), (Ids{1, 2}));
  EXPECT_EQ(entries(1, 0), (Ids{0, 4}));
  EXPECT_EQ(entries(0, 1), Ids{2});
  EXPECT_TRUE(hnsw::check_graph(index->graph()).sound());
  auto report = check_index(path);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  // The message is evaluated just when the expectation fails, so front() is not called on an empty
  // list of problems.
  EXPECT_TRUE(report->sound()) << report->problems.front();
}

// The old graph, exported from a real index, answers exactly as the original.
TEST_F(LegacyTest, AMigratedGraphAnswersAsTheOldOne) {
  constexpr std::uint32_t kDim = 8;
  const std::string original = dir.file("original.vantrel");
  auto built = VectorIndex::open(original, kDim, legacy_options(8));
  ASSERT_TRUE(built.has_value());
  Ids ids(400);
  // 10 * i + 3 is different from i for each i, so a mix-up of ids and slots can't go unnoticed.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 10 * i + 3;
  const std::vector<float> vectors = random_vectors(400, kDim, 11);
  ASSERT_TRUE(built->add_batch_with_ids(ids, vectors).has_value());
  ASSERT_TRUE(built->flush().has_value());

  const hnsw::HnswGraph& graph = built->graph();
  const storage::Storage& storage = graph.storage();
  LegacyFile file;
  file.version = 2;
  file.dimensions = kDim;
  // Must match the built graph: these sizes fix where record() places each layer's list, and the
  // options of the open below ask for 8.
  file.max_connections = 8;
  file.layer0_connections = 16;
  file.custom_ids = true;
  // This is a slot, not an id, as are the list entries further down.
  file.entry_point = *graph.entry_point();
  file.entry_level = static_cast<std::uint32_t>(graph.top_layer());
  std::vector<float> scratch;
  // Nodes go out in slot order, because entry point and lists name nodes by position. Another
  // order would need them all renumbered.
  for (std::uint64_t slot = 0; slot < graph.node_count(); ++slot) {
    // The vector may lie in scratch, so it is copied before the next round can overwrite it.
    const auto stored = *storage.vector(slot, scratch);
    file.vectors.insert(file.vectors.end(), stored.begin(), stored.end());
    LegacyNode node{.id = *storage.slot_id(slot),
                    .layer_count = static_cast<std::uint8_t>(storage::record_layers(storage.record(slot)->word)),
                    .delete_epoch = 0,
                    .lists = {}};
    for (std::uint64_t layer = 0; layer < node.layer_count; ++layer) {
      const storage::NeighborList list = *graph.neighbors_iter_from_mmap(slot, layer);
      // Added even if the layer turns out empty, as a list's index is its layer number.
      node.lists.emplace_back();
      for (std::size_t i = 0; i < list.capacity(); ++i) {
        // Dropping the empty places packs the list at its front; record() fills the rest with
        // 0xFF.
        if (list[i] != storage::kEmptySlot) node.lists.back().push_back(list[i]);
      }
    }
    file.nodes.push_back(std::move(node));
  }
  file.write(path);

  // The original stays open at its own path, so both indexes can be searched side by side.
  auto migrated = VectorIndex::open(path, kDim, legacy_options(8));
  ASSERT_TRUE(migrated.has_value()) << migrated.error().text();
  EXPECT_EQ(*migrated->ids(), *built->ids());
  EXPECT_TRUE(hnsw::check_graph(migrated->graph()).sound());
  const std::vector<float> queries = random_vectors(50, kDim, 12);
  for (std::size_t q = 0; q < 50; ++q) {
    auto expected = built->search(row(queries, q, kDim), 10);
    auto found = migrated->search(row(queries, q, kDim), 10);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), expected->size());
    for (std::size_t i = 0; i < found->size(); ++i) {
      EXPECT_EQ((*found)[i].id, (*expected)[i].id);
      // Compared without tolerance: the vectors were copied bit for bit, so the same computation
      // must give the same float.
      EXPECT_EQ((*found)[i].distance, (*expected)[i].distance);
    }
  }
  // From now on it is an index of the current format, locked by its writer.
  EXPECT_EQ(VectorIndex::open(path, kDim, legacy_options(8)).error().kind(), ErrorKind::Locked);
  // An add without an id has to work even though the migrated nodes brought their own ids.
  ASSERT_TRUE(migrated->add(row(queries, 0, kDim)).has_value());
  ASSERT_TRUE(migrated->flush().has_value());
  EXPECT_EQ(migrated->len(), 401u);
}

TEST_F(LegacyTest, ReadersRefuseTheOldFormatAndLeaveItOld) {
  chain(4).write(path);
  const auto before = file_bytes(path);
  auto reader = IndexReader::open(path, 4, legacy_options());
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), ErrorKind::Other);
  EXPECT_EQ(reader.error().text(), path + " uses an older file format, which a reader can't open\nhelp: open it once "
                                          "as a writer, which migrates it");
  EXPECT_EQ(file_bytes(path), before);
}

TEST_F(LegacyTest, ALeftoverMigrationFileIsReplacedAndAMetricMismatchComesAfterTheMigration) {
  chain(4).write(path);
  // The temporary stream is closed at the end of the statement, so the leftover is on disk before
  // the open.
  std::ofstream(migrating()) << "left by a crash";
  IndexOptions cosine = legacy_options();
  cosine.metric = kMetricCosine;
  auto refused = VectorIndex::open(path, 4, cosine);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::OptionsMismatch);
  EXPECT_FALSE(std::filesystem::exists(migrating()));
  // The refused open must have given up the writer lock and left a whole file behind, or this one
  // would fail.
  auto index = VectorIndex::open(path, 4, legacy_options());
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_EQ(index->len(), 4u);
}

// A rename that fails, and a disk without room for the new file's regions
// (each reservation in turn).
TEST_F(LegacyTest, AFailedRenameOrAFullDiskLeavesTheOldFileForTheNextOpen) {
  const LegacyFile file = chain(6);
  file.write(path);
  const auto before = file_bytes(path);
  std::uint64_t reservations = 0;
  {
    // A trial run counts the reservations of one migration; clearing first keeps earlier calls out
    // of the count. LegacyFile::write makes its system calls directly, so it is neither counted
    // nor hit by a fault.
    os::clear_faults();
    ASSERT_TRUE(VectorIndex::open(path, 4, legacy_options()).has_value());
    reservations = os::call_count(os::Syscall::Fallocate);
    // The trial run converted the file, so the old one is written again.
    file.write(path);
  }
  ASSERT_GE(reservations, 3u);  // the header block, a table page, a segment
  // Pairs of an error and the number of calls to let through before it. Three reservations would
  // give EIO at 0, then ENOSPC at 0, 1 and 2.
  std::vector<std::pair<int, unsigned>> faults = {{EIO, 0}};
  for (unsigned i = 0; i < reservations; ++i) faults.emplace_back(ENOSPC, i);
  for (const auto& [error, skip] : faults) {
    SCOPED_TRACE(std::string(std::strerror(error)) + " at call " + std::to_string(skip));
    os::clear_faults();
    os::fail_call(error == EIO ? os::Syscall::Rename : os::Syscall::Fallocate, error, skip);
    auto failed = VectorIndex::open(path, 4, legacy_options());
    // Cleared at once, so the fault can't reach the checks below or a later open.
    os::clear_faults();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_NE(failed.error().text().find(std::strerror(error)), std::string::npos) << failed.error().text();
    // The file is not rewritten between rounds: each one relies on the failed open before it
    // having left these bytes alone.
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(migrating()));
  }
  auto index = VectorIndex::open(path, 4, legacy_options());
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_EQ(index->len(), 6u);
}

// A process killed at any system call of a migration leaves the old file as
// it was, or the whole new one; either way the next writer open succeeds.
TEST_F(LegacyTest, ACrashAtAnyCallOfAMigrationLeavesTheOldFileOrTheNewOne) {
  const LegacyFile file = chain(20);
  file.write(path);
  const auto old_bytes = file_bytes(path);
  const os::Syscall kinds[] = {os::Syscall::Open,  os::Syscall::Write,  os::Syscall::Fsync,     os::Syscall::Fdatasync,
                               os::Syscall::Msync, os::Syscall::Rename, os::Syscall::Ftruncate, os::Syscall::Unlink,
                               os::Syscall::Mmap,  os::Syscall::Fallocate};
  std::uint64_t crashes = 0;
  for (const os::Syscall kind : kinds) {
    // Puts the old format back for the trial run, which converts it and shows how many calls of
    // this kind there are to crash at.
    file.write(path);
    os::clear_faults();
    { ASSERT_TRUE(VectorIndex::open(path, 4, legacy_options()).has_value()); }
    const std::uint64_t calls = os::call_count(kind);
    for (std::uint64_t i = 0; i < calls; ++i) {
      file.write(path);
      // No index is open in the parent at this point, so the child inherits no writer lock that
      // would keep it from opening the file.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Set in the child alone, so the parent's own opens run without it. The index is a
        // temporary and is closed before _exit, so calls made on closing can crash too. _exit
        // skips the cleanup and buffers copied from the test process.
        os::crash_at_call(kind, static_cast<unsigned>(i));
        (void)VectorIndex::open(path, 4, legacy_options());
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A planned crash also ends in an exit status, so death by a signal means a real fault in
      // the migration.
      ASSERT_TRUE(WIFEXITED(status));
      // The open below would be refused as Locked if the child's lock were still in place.
      ASSERT_TRUE(wait_for_writer_lock(path)) << "the crashed writer's lock is still held";
      // Status 0 means that the migration ran to its end, so there is no crash to judge; the open
      // below must succeed all the same.
      if (WEXITSTATUS(status) == os::kCrashExitStatus) {
        ++crashes;
        const auto now = file_bytes(path);
        if (now != old_bytes) {
          // A changed file has to start as the current format does. Twelve bytes cover magic and
          // version, and the minimum keeps the span inside a shorter file.
          EXPECT_FALSE(legacy::is_legacy(std::as_bytes(std::span(now.data(), std::min<std::size_t>(12, now.size())))));
        }
      }
      // Works from either state: it migrates the old file or opens the finished new one, and must
      // find the same 20 nodes.
      auto index = VectorIndex::open(path, 4, legacy_options());
      ASSERT_TRUE(index.has_value()) << index.error().text();
      EXPECT_EQ(index->len(), 20u);
      EXPECT_TRUE(hnsw::check_graph(index->graph()).sound());
    }
  }
  RecordProperty("crashes", static_cast<int>(crashes));
  // Guards against a test that passes without testing: with no calls counted the inner loop would
  // not run at all.
  EXPECT_GT(crashes, 5u);
}

}  // namespace
}  // namespace vantrel::testing
