#include "hnsw/graph_check.hpp"

#include <algorithm>

#include "storage/scan_ahead.hpp"

namespace vantrel::hnsw {
namespace {

std::string slot_name(std::uint64_t slot) { return "Slot " + std::to_string(slot); }

// Whether a node's upper-layer entry lies inside a heap chunk the header
// covers and before the heap cursor, where every written entry lies.
bool upper_entry_in_bounds(const storage::Storage& storage, std::uint64_t word) {
  const format::FileHeader& header = storage.working_header();
  const storage::Geometry& geometry = storage.geometry();
  const std::uint64_t layers = storage::record_layers(word);
  const std::uint64_t chunk = word >> 40;
  const std::uint64_t offset = (word >> 8) & 0xFFFFFFFFu;
  const std::uint64_t end = offset + geometry.upper_entry_bytes(layers);
  const format::HeapCursor cursor = format::HeapCursor::from_word(header.heap_cursor);
  return offset % 4 == 0 && chunk < header.heap_chunk_count && chunk < storage.mapped_heap_chunks() &&
         end <= geometry.heap_chunk_size(chunk) && end <= storage.heap_chunk(chunk).length() &&
         (chunk < cursor.chunk || (chunk == cursor.chunk && end <= cursor.offset));
}

// Whether a slot beyond a reader's view may be a node the writer is linking:
// a node's record word is written before any list links to it, so a slot in
// a mapped segment must have one; a slot in a segment the reader has not
// mapped yet can't be judged.
bool linked_beyond_snapshot(const storage::Storage& storage, std::uint64_t slot) {
  const storage::Geometry& geometry = storage.geometry();
  const storage::SlotPosition p = geometry.locate(slot);
  if (p.segment >= storage.mapped_segments()) return true;
  const storage::Segment& segment = storage.segment(p.segment);
  const std::uint64_t layers =
      storage::record_layers(storage::load_shared_word(segment.region.data() + segment.record_offset +
                                                       p.index * geometry.record_bytes()));
  return layers >= 1 && layers <= geometry.max_layers();
}

}  // namespace

GraphCheck check_graph(const HnswGraph& graph) {
  GraphCheck check;
  const storage::Storage& storage = graph.storage();
  // Nodes a walk may step through, and the nodes checked: on a reader, only
  // those of its snapshot, whose records no writer rewrites any more.
  const std::uint64_t nodes = graph.node_count();
  const std::uint64_t checked = graph.snapshot() ? std::min(nodes, graph.snapshot()->visible_len) : nodes;
  auto problem = [&check](std::string text) { check.problems.push_back(std::move(text)); };

  if (nodes > storage.slot_count()) {
    problem("The node count " + std::to_string(nodes) + " exceeds the " + std::to_string(storage.slot_count()) +
            " stored slots");
    return check;
  }
  std::uint64_t highest_layers = 0;
  std::vector<std::uint32_t> entries;
  // A reader's list entries at or beyond the node count: a writer may have
  // appended those slots since, and linked them in before publishing them.
  struct Beyond {
    std::uint64_t slot, layer, entry;
  };
  std::vector<Beyond> beyond;
  storage::ScanAhead ahead(storage, storage::Storage::kRecords);
  for (std::uint64_t slot = 0; slot < checked; ++slot) {
    ahead.reach(slot);
    auto located = storage.record(slot);
    if (!located) {
      // The message names the slot; its advice is the check's own.
      const std::string text = located.error().text();
      problem(text.substr(0, text.find('\n')));
      continue;
    }
    const std::uint64_t layers = storage::record_layers(located->word);
    if (layers < 1 || layers > graph.max_layers()) {
      problem(slot_name(slot) + " has " + std::to_string(layers) + " layers");
      continue;
    }
    if (layers == 1 && located->word != 1) {
      problem(slot_name(slot) + " lives on one layer, but its record word names an upper-layer entry");
    }
    if (layers > 1 && !upper_entry_in_bounds(storage, located->word)) {
      problem(slot_name(slot) + "'s upper-layer entry (heap chunk " + std::to_string(located->word >> 40) +
              ", offset " + std::to_string((located->word >> 8) & 0xFFFFFFFFu) +
              ") lies outside the heap the header covers");
      continue;
    }
    highest_layers = std::max(highest_layers, layers);
    for (std::uint64_t layer = 0; layer < layers; ++layer) {
      const std::string where = slot_name(slot) + " layer " + std::to_string(layer);
      auto stored = storage.neighbors(slot, layer);
      if (!stored) {
        const std::string text = stored.error().text();
        problem(where + ": " + text.substr(0, text.find('\n')));
        continue;
      }
      const std::uint64_t capacity = layer == 0 ? graph.layer0_connections() : graph.max_connections();
      if (stored->capacity() != capacity) {
        problem(where + " holds " + std::to_string(stored->capacity()) + " entries instead of " +
                std::to_string(capacity));
      }
      // A reader judges the list its snapshot holds: a list a writer has
      // changed since is judged by its saved copy.
      const storage::NeighborList list = graph.as_committed(slot, layer, *stored);
      entries.clear();
      for (std::size_t i = 0; i < list.capacity(); ++i) {
        const std::uint32_t entry = list[i];
        if (entry == storage::kEmptySlot) continue;
        if (entry >= nodes) {
          if (graph.snapshot()) {
            beyond.push_back({slot, layer, entry});
          } else {
            problem(where + " links to slot " + std::to_string(entry) + ", beyond the node count");
          }
        }
        if (entry == slot) problem(where + " links to itself");
        if (std::find(entries.begin(), entries.end(), entry) != entries.end()) {
          problem(where + " links to slot " + std::to_string(entry) + " twice");
        }
        entries.push_back(entry);
      }
    }
  }

  if (!beyond.empty()) {
    // Read after the entries, so it covers every slot appended before them.
    const std::uint64_t appended = storage.geometry().capacity(storage.published_segments());
    for (const Beyond& b : beyond) {
      if (b.entry < appended && linked_beyond_snapshot(storage, b.entry)) continue;
      problem(slot_name(b.slot) + " layer " + std::to_string(b.layer) + " links to slot " + std::to_string(b.entry) +
              ", beyond the node count");
    }
  }

  const auto entry = graph.entry_point();
  if (nodes == 0) {
    if (entry) problem("An empty graph has the entry point " + std::to_string(*entry));
    return check;
  }
  if (!entry || *entry >= checked) {
    problem("The graph of " + std::to_string(checked) + " nodes has no valid entry point");
    return check;
  }
  if (graph.top_layer() + 1 != highest_layers) {
    problem("The top layer is " + std::to_string(graph.top_layer()) + ", but the highest node has " +
            std::to_string(highest_layers) + " layers");
  }
  if (auto located = storage.record(*entry); located && storage::record_layers(located->word) != graph.top_layer() + 1) {
    problem("The entry point " + std::to_string(*entry) + " is not on the top layer " +
            std::to_string(graph.top_layer()));
  }

  // Every node, deleted ones and a reader's newer ones included, carries the
  // walk on; live ones must be reached.
  std::vector<bool> reached(nodes, false);
  std::vector<std::uint64_t> frontier = {*entry};
  reached[*entry] = true;
  while (!frontier.empty()) {
    const std::uint64_t slot = frontier.back();
    frontier.pop_back();
    auto list = graph.neighbors_iter_from_mmap(slot, 0);
    if (!list) continue;
    for (std::size_t i = 0; i < list->capacity(); ++i) {
      const std::uint32_t next = (*list)[i];
      if (next < nodes && !reached[next]) {
        reached[next] = true;
        frontier.push_back(next);
      }
    }
  }
  for (std::uint64_t slot = 0; slot < checked; ++slot) {
    if (!reached[slot] && !graph.is_deleted(slot)) ++check.unreachable;
  }
  return check;
}

}  // namespace vantrel::hnsw
