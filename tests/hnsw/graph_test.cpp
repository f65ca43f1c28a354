/*
 * Tests the graph's state against its storage: what a commit makes lasting, what stays pending in
 * the writer, and what a reader sees of it. All but one of the tests start from build_graph, which
 * writes and publishes nodes but commits nothing, so a test that reopens the file or cuts slots
 * back to a commit has to commit first. A second writer opens only after the first graph is gone,
 * hence the inner scopes, while a reader may open beside a live writer. The remaining tests cover
 * batch flags and the storage calls the graph code relies on.
 */
#include "hnsw/graph.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "graph_fixture.hpp"

namespace vantrel::hnsw {
namespace {

using namespace testing;
using storage::Storage;

class Graph : public IndexFileTest {};

TEST_F(Graph, OptionsMustMatchTheFile) {
  // The graph is a temporary that dies at the end of this statement, which frees the writer lock
  // for the loop below.
  build_graph(path, {}, line({0, 1}, {{1}, {0}})).commit().value();
  for (std::uint16_t given : {std::uint16_t{32}, std::uint16_t{5}}) {
    auto storage = storage::testing::open_writer(path, {.dimensions = 1});
    ASSERT_TRUE(storage.has_value()) << storage.error().text();
    auto graph = HnswGraph::open_no_reset(std::move(*storage), options_for(given));
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error().kind(), ErrorKind::OptionsMismatch);
    EXPECT_EQ(graph.error().text(), "This index was created with max_connections 4, so it has to be opened with 4 "
                                    "too, not " + std::to_string(given) + "\nhelp: open it with max_connections 4");
  }
  // The storage was released: the writer lock is free again.
  auto again = storage::testing::open_writer(path, {.dimensions = 1});
  EXPECT_TRUE(again.has_value());
}

// Vectors are stored and committed through the storage alone, so the file holds slots but no entry
// point. A writer is refused, while a reader opens and reports an empty graph.
TEST_F(Graph, VectorsWithoutAGraphOpenOnlyAsAReader) {
  {
    auto storage = storage::testing::open_writer(path);
    ASSERT_TRUE(storage->append(0, storage::testing::filled(4, 1)).has_value());
    ASSERT_TRUE(storage->append(1, storage::testing::filled(4, 2)).has_value());
    // The slot count is set by hand because no graph is there to do it; the commit stores it, and
    // the error text below reports these 2 vectors.
    storage->working_header().slot_count = 2;
    ASSERT_TRUE(storage->commit_deleting({}).has_value());
  }
  auto storage = storage::testing::open_writer(path);
  auto writer = HnswGraph::open_no_reset(std::move(*storage), options_for(4));
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind(), ErrorKind::Other);
  EXPECT_EQ(writer.error().text(), "File has 2 vectors but no graph: it was written without VectorIndex");

  auto read_only = Storage::open_read_only(path, 4);
  ASSERT_TRUE(read_only.has_value());
  auto reader = HnswGraph::reader(std::move(*read_only), options_for(4));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(reader->node_count(), 0u);
  EXPECT_FALSE(reader->entry_point().has_value());
}

TEST_F(Graph, DeletionsArePendingUntilCommitted) {
  HnswGraph graph = build_graph(path, {}, line({0, 1, 2}, {{1}, {2}, {0}}));
  // The result tells whether this call newly deleted the node: true the first time, false on the
  // repeat, so the count stays at 1.
  EXPECT_EQ(*graph.mark_deleted(1), true);
  EXPECT_EQ(*graph.mark_deleted(1), false);
  EXPECT_EQ(graph.deleted_count(), 1u);
  EXPECT_TRUE(graph.is_deleted(1));
  EXPECT_FALSE(graph.is_deleted(0));
  EXPECT_TRUE(graph.is_deleted(3));  // beyond the storage

  auto beyond = graph.mark_deleted(3);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(), "Index out of bounds: 3 (count is 3)");

  ASSERT_TRUE(graph.commit().has_value());
  EXPECT_TRUE(graph.pending_deletes().empty());
  // The commit empties the pending set and stamps the slot's epoch instead. A nonzero epoch is
  // what marks the node as deleted from here on.
  EXPECT_NE(*graph.storage().slot_epoch(1), 0u);
  EXPECT_EQ(*graph.mark_deleted(1), false);  // its epoch is set now
  EXPECT_EQ(graph.deleted_count(), 1u);

  const auto& header = graph.storage().committed_header();
  // A deletion keeps its slot: 3 slots remain, one of them counted as deleted.
  EXPECT_EQ(header.slot_count, 3u);
  EXPECT_EQ(header.entry_point, 0u);
  EXPECT_EQ(header.deleted_count, 1u);
}

TEST_F(Graph, CommitPersistsTheGraphState) {
  {
    HnswGraph graph = build_graph(path, {}, line({0, 1, 2}, {{1}, {2}, {0}}));
    // build_graph made slot 0 the entry point, so reading back 2 shows that the later choice was
    // stored.
    graph.set_entry_point(2, 0);
    graph.set_custom_ids(true);
    ASSERT_TRUE(graph.commit().has_value());
  }
  auto storage = storage::testing::open_writer(path, {.dimensions = 1});
  ASSERT_TRUE(storage.has_value()) << storage.error().text();
  auto graph = HnswGraph::open_no_reset(std::move(*storage), options_for(4));
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->entry_point(), 2u);
  EXPECT_EQ(graph->node_count(), 3u);
  EXPECT_TRUE(graph->custom_ids());
  // Equality, not a bit test: custom ids set this flag and no other one may be set.
  EXPECT_EQ(graph->storage().committed_header().flags, format::kFlagIdTable);
}

TEST_F(Graph, NeighborListsComeFromTheMapping) {
  std::vector<NodeSpec> nodes = line({0, 1, 2}, {{1, 2}, {0}, {0}});
  // Node 0 gets a second list and so lives on layers 0 and 1; nodes 1 and 2 stay on layer 0 only.
  nodes[0].lists.push_back({2});
  HnswGraph graph = build_graph(path, {}, nodes);
  auto list = graph.neighbors_iter_from_mmap(0, 1);
  ASSERT_TRUE(list.has_value());
  // The list spans all 4 places that max_connections gives layer 1, not just the used ones. Its
  // one link is in place 0, and place 1 holds the empty marker, which callers have to skip.
  ASSERT_EQ(list->capacity(), 4u);
  EXPECT_EQ((*list)[0], 2u);
  EXPECT_EQ((*list)[1], storage::kEmptySlot);
  // A layer above the node's layer count is empty, not an error.
  auto above = graph.neighbors_iter_from_mmap(1, 3);
  ASSERT_TRUE(above.has_value());
  EXPECT_TRUE(above->empty());
  auto beyond = graph.neighbors_iter_from_mmap(7, 0);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(), "Index out of bounds: 7 (count is 3)");
}

TEST_F(Graph, BatchFlagsHideUnlinkedNodes) {
  HnswGraph graph = build_graph(path, {}, line({0, 1, 2, 3}, {{1}, {2}, {3}, {0}}));
  EXPECT_FALSE(graph.hidden_by_batch(2));
  // Arguments are first slot and count, so the flags cover slots 2 and 3; slots 1 and 4 check both
  // edges of that range.
  graph.install_batch_flags(2, 2);
  EXPECT_FALSE(graph.hidden_by_batch(1));
  EXPECT_TRUE(graph.hidden_by_batch(2));
  EXPECT_TRUE(graph.hidden_by_batch(3));
  EXPECT_FALSE(graph.hidden_by_batch(4));
  graph.mark_linked(3);
  EXPECT_FALSE(graph.hidden_by_batch(3));
  // Slot 2 was never marked as linked, yet it shows again once the flags are gone, so they may
  // only be removed when the batch is linked or undone.
  graph.remove_batch_flags();
  EXPECT_FALSE(graph.hidden_by_batch(2));
}

// A reader reports what the writer committed, never what it only published.
TEST_F(Graph, ReaderSnapshotFollowsCommits) {
  HnswGraph writer = build_graph(path, {}, line({0, 1, 2}, {{1}, {2}, {0}}));
  ASSERT_TRUE(writer.commit().has_value());

  auto read_only = Storage::open_read_only(path, 1);
  ASSERT_TRUE(read_only.has_value()) << read_only.error().text();
  auto reader = HnswGraph::reader(std::move(*read_only), options_for(4));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ(reader->node_count(), 3u);
  ASSERT_TRUE(reader->snapshot().has_value());
  EXPECT_EQ(reader->snapshot()->visible_len, 3u);

  // Two more nodes, published but not committed, and a deletion committed
  // after the reader's snapshot.
  ASSERT_TRUE(writer.storage().append(3, std::vector<float>{3}).has_value());
  // Slot 3 gets its record before the count is published, so no published slot lacks its lists.
  storage::testing::link(writer.storage(), 3, {0});
  writer.set_node_count(4);
  writer.storage().publish_slot_count(4);
  // Publishing alone gives the reader nothing new: without a commit, this sync leaves its snapshot
  // at 3 nodes.
  ASSERT_TRUE(reader->sync().has_value());
  EXPECT_EQ(reader->node_count(), 3u);  // the commit's nodes: a newer one is neither walked nor reported
  EXPECT_EQ(reader->snapshot()->visible_len, 3u);
  EXPECT_TRUE(reader->is_deleted(3));  // equal to visible_len: newer than the snapshot
  EXPECT_FALSE(reader->is_deleted(2));
  EXPECT_FALSE(reader->results_need_deletion_test());

  ASSERT_TRUE(*writer.mark_deleted(1));
  // This one commit carries both the deletion of node 1 and the node 3 published earlier, so the
  // next sync raises the count to 4 and the deleted count to 1.
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_FALSE(reader->is_deleted(1));  // stamped at an epoch past the snapshot's bound
  ASSERT_TRUE(reader->sync().has_value());
  EXPECT_TRUE(reader->is_deleted(1));
  EXPECT_FALSE(reader->is_deleted(3));
  EXPECT_EQ(reader->deleted_count(), 1u);
  EXPECT_EQ(reader->node_count(), 4u);

  auto refused = reader->mark_deleted(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ReadOnly);
}

// What the storage offers the graph code: cutting back slots a failed
// insertion appended, record addresses for prefetching, and the file check.
TEST_F(Graph, StorageCutsSlotsBackAndLocatesRecords) {
  HnswGraph graph = build_graph(path, {}, line({0, 1}, {{1}, {0}}));
  ASSERT_TRUE(graph.commit().has_value());
  storage::Storage& storage = graph.storage();
  ASSERT_TRUE(storage.append(2, std::vector<float>{2}).has_value());
  ASSERT_TRUE(storage.append(3, std::vector<float>{3}).has_value());
  // Slots 0 and 1 are committed, 2 and 3 only appended. A cut may go down to 2 but not below: 3
  // drops one slot, 9 is above the count and does nothing, 1 fails.
  ASSERT_TRUE(storage.cut_slots(3).has_value());
  EXPECT_EQ(storage.slot_count(), 3u);
  ASSERT_TRUE(storage.cut_slots(9).has_value());  // nothing to cut
  EXPECT_EQ(storage.slot_count(), 3u);
  auto below = storage.cut_slots(1);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().text(), "Cannot cut the slot count back to 1: the last commit holds 2 slots");
  ASSERT_TRUE(storage.cut_slots(2).has_value());
  EXPECT_EQ(*storage.append(7, std::vector<float>{7}), 2u);  // the cut slot is reused
  EXPECT_EQ(*storage.slot_id(2), 7u);

  auto located = storage.record(1);
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(storage.record_address(1), storage.segment(located->segment).region.data() + located->offset);
  // The count is 3 again after the reuse of slot 2. Slot 3 was written once but cut, so it has no
  // address.
  EXPECT_EQ(storage.record_address(3), nullptr);

  EXPECT_EQ(storage.is_file_at(path), true);
  ASSERT_EQ(std::rename(path.c_str(), (path + ".moved").c_str()), 0);
  // The check follows the open file, not the name it was opened under: after the rename the old
  // path gives false rather than an error, and the new one gives true.
  EXPECT_EQ(storage.is_file_at(path), false);
  EXPECT_EQ(storage.is_file_at(path + ".moved"), true);

  auto read_only = storage::Storage::open_read_only(path + ".moved", 1);
  ASSERT_TRUE(read_only.has_value());
  // A writer accepted a cut to 2, the committed count; a read-only storage refuses even that.
  EXPECT_EQ(read_only->cut_slots(2).error().kind(), ErrorKind::ReadOnly);
}

}  // namespace
}  // namespace vantrel::hnsw
