/*
 * Examines an index file and gathers what is wrong with it into a report instead of stopping at
 * the first finding. `check_index` goes from the outside in: the header copies, then a read-only
 * snapshot, its header fields, its regions, its slots and finally the graph's links. Findings pass
 * through Problems, which limits how many are listed. Damage becomes a line in the report, whereas
 * errors of other kinds, which say nothing about the contents, are returned as errors. When a
 * stage can't open what the later ones need, the report is returned with what was found so far.
 */
#include "index/integrity_check.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "distance/codes.hpp"
#include "hnsw/graph.hpp"
#include "hnsw/graph_check.hpp"
#include "index/index_options.hpp"
#include "os/thread.hpp"
#include "format/le_bytes.hpp"
#include "storage/scan_ahead.hpp"
#include "storage/storage.hpp"

namespace vantrel {

using format::FileHeader;
namespace {

using format::FileHeader;
using storage::Geometry;
using storage::Storage;

// A header copy that a writer is rewriting fails its checksum for a moment;
// the reads of `newest_header` wait for it, and a copy that is still invalid
// after this many of them is damaged.
constexpr int kHeaderReads = 3;
// Has to stay a power of two, because `check_regions` rounds lengths up with a bit mask made from
// it.
constexpr std::uint64_t kRegionAlignment = 0x10000;

// Keeps a reference to the report, not a copy, so the report must outlive it and an early return
// in `check_index` still carries the findings added before.
class Problems {
 public:
  explicit Problems(IntegrityReport& report) : report_(report) {}

  void add(std::string text) {
    if (report_.problems.size() < IntegrityReport::kListedProblems) {
      report_.problems.push_back(std::move(text));
    } else {
      // Past the limit only the count grows, so a badly damaged file can't fill memory with
      // messages.
      ++report_.unlisted;
    }
  }
  // An error's first line, without its advice.
  void add(const Error& error) {
    std::string text = error.text();
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    add(std::move(text));
  }

 private:
  IntegrityReport& report_;
};

// Separates findings from failures: these two kinds describe the file's contents and go into the
// report, while others end the check, except for the options mismatch that `check_index` handles
// itself.
bool is_damage(const Error& error) {
  return error.kind() == ErrorKind::Corrupt || error.kind() == ErrorKind::NotAnIndex;
}

std::string slot_name(std::uint64_t slot) { return "Slot " + std::to_string(slot); }

// The fields the geometry and the region mapping do not judge already.
void check_header_fields(const FileHeader& h, Problems& problems) {
  const std::uint32_t format = format::format_for_precision(h.precision);
  if (h.write_version != format) {
    problems.add("The header's write_version is " + std::to_string(h.write_version) + ", but a file of " +
                 precision_name(h.precision) + " precision carries " + std::to_string(format));
  }
  // Clears the two known flags and looks at what remains, so a file with either, both or neither
  // passes.
  if ((h.flags & ~(format::kFlagIdTable | format::kFlagCompacting)) != 0) {
    problems.add("The header's flags byte is " + std::to_string(h.flags) + ", which sets bits no release uses");
  }
  if (h.max_connections < 2 || h.max_connections > 32767) {
    problems.add("The header's max_connections is " + std::to_string(h.max_connections) +
                 ", outside 2 to 32,767");
  }
  // Doubles in 32 bits so that the product can't wrap: 40,000 gives 80,000 here, not the 14,464
  // that 16 bits would keep.
  if (h.layer0_connections != std::uint32_t{h.max_connections} * 2) {
    problems.add("The header's layer0_connections is " + std::to_string(h.layer0_connections) +
                 ", but it has to be twice max_connections (" + std::to_string(h.max_connections) + ")");
  }
  if (h.max_layers != 16) {
    problems.add("The header's max_layers is " + std::to_string(h.max_layers) + ", but indexes have 16");
  }
  if (h.allocation_end % kRegionAlignment != 0 || h.allocation_end < format::kRegionsStart) {
    problems.add("The header's allocation_end " + std::to_string(h.allocation_end) +
                 " is not a region boundary at or after " + std::to_string(format::kRegionsStart));
  }
  if (h.deleted_count > h.slot_count) {
    problems.add("The header counts " + std::to_string(h.deleted_count) + " deleted vectors among only " +
                 std::to_string(h.slot_count) + " slots");
  }
  // Zero means no deletion is pending. Otherwise the pending epoch must be the very next one: with
  // a delete_epoch of 7, only 0 and 8 pass.
  if (h.pending_delete_epoch != 0 && h.pending_delete_epoch != h.delete_epoch + 1) {
    problems.add("The header's pending_delete_epoch " + std::to_string(h.pending_delete_epoch) +
                 " does not follow its delete_epoch " + std::to_string(h.delete_epoch));
  }
  if (h.entry_point == format::kNoEntryPoint && h.slot_count != 0) {
    problems.add("The header holds " + std::to_string(h.slot_count) + " slots but no entry point");
  }
  // A max_layers of zero is left out because the test for 16 layers has already reported it.
  if (h.max_layers != 0 && h.top_layer >= h.max_layers) {
    problems.add("The header's top_layer " + std::to_string(h.top_layer) + " is not below max_layers " +
                 std::to_string(h.max_layers));
  }
}

// Every region the header covers lies inside the file (the mapping has
// refused any that doesn't) and no two of them overlap.
void check_regions(const Storage& storage, Problems& problems) {
  const FileHeader& h = storage.committed_header();
  const Geometry& g = storage.geometry();
  struct Placed {
    std::uint64_t offset, end;
    std::string name;
  };
  std::vector<Placed> regions;
  auto place = [&](std::uint64_t offset, std::uint64_t length, std::string name) {
    // Rounds up to whole alignment units, as a region takes up all of its last one: a length of
    // 70,000 becomes 131,072, and 65,536 stays as it is.
    const std::uint64_t rounded = (length + kRegionAlignment - 1) & ~(kRegionAlignment - 1);
    regions.push_back({offset, offset + rounded, std::move(name)});
  };
  for (std::size_t i = 0; i < h.segment_table_pages.size(); ++i) {
    place(h.segment_table_pages[i], g.table_page_bytes(), "segment table page " + std::to_string(i));
  }
  for (std::size_t i = 0; i < h.heap_table_pages.size(); ++i) {
    place(h.heap_table_pages[i], g.table_page_bytes(), "heap table page " + std::to_string(i));
  }
  if (storage.mapped_segments() < h.segment_count) {
    problems.add("Only " + std::to_string(storage.mapped_segments()) + " of the header's " +
                 std::to_string(h.segment_count) + " segments could be mapped");
  }
  if (storage.mapped_heap_chunks() < h.heap_chunk_count) {
    problems.add("Only " + std::to_string(storage.mapped_heap_chunks()) + " of the header's " +
                 std::to_string(h.heap_chunk_count) + " heap chunks could be mapped");
  }
  // Bounded by what was mapped, since the loop asks the storage for each segment's region. A
  // shortfall has been reported above; the heap chunks below follow the same rule.
  const std::uint64_t segments = std::min<std::uint64_t>(h.segment_count, storage.mapped_segments());
  for (std::uint64_t i = 0; i < segments; ++i) {
    place(storage.segment(i).region.file_offset(), g.segment_size(i), "segment " + std::to_string(i));
  }
  const std::uint64_t chunks = std::min<std::uint64_t>(h.heap_chunk_count, storage.mapped_heap_chunks());
  for (std::uint64_t j = 0; j < chunks; ++j) {
    place(storage.heap_chunk(j).file_offset(), g.heap_chunk_size(j), "heap chunk " + std::to_string(j));
  }
  std::sort(regions.begin(), regions.end(), [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
  // After the sort, comparing neighbours is enough to detect an overlap: if a later region starts
  // before an earlier one ends, so does the region right after that earlier one. Regions that
  // merely touch, one ending at 131,072 and the next starting there, pass.
  for (std::size_t i = 1; i < regions.size(); ++i) {
    if (regions[i].offset < regions[i - 1].end) {
      problems.add("The " + regions[i].name + " at offset " + std::to_string(regions[i].offset) + " overlaps the " +
                   regions[i - 1].name + " at offset " + std::to_string(regions[i - 1].offset));
    }
  }
}

// The first component of a stored vector that is not a finite number.
std::optional<std::uint64_t> first_non_finite(const std::byte* bytes, const Geometry& g) {
  for (std::uint64_t i = 0; i < g.dimensions(); ++i) {
    if (g.half()) {
      const auto bits = format::load_le<std::uint16_t>(bytes, 2 * i);
      // An exponent with all bits set marks both infinities and NaNs, and the mask drops the sign
      // and fraction. Negative infinity, 0xFC00, leaves 0x7C00 and is caught. The 32-bit branch
      // does the same with its wider exponent.
      if ((bits & 0x7C00u) == 0x7C00u) return i;
    } else {
      const auto bits = format::load_le<std::uint32_t>(bytes, 4 * i);
      if ((bits & 0x7F800000u) == 0x7F800000u) return i;
    }
  }
  return std::nullopt;
}

// Slot entries and vectors of the snapshot's slots, and the counts they give.
void check_slots(const hnsw::HnswGraph& graph, IntegrityReport& report, Problems& problems) {
  const Storage& storage = graph.storage();
  const FileHeader& h = storage.committed_header();
  const Geometry& g = storage.geometry();
  const bool ids_are_slots = (h.flags & format::kFlagIdTable) == 0;
  // Takes the smaller count so that the loop stays within the slots the storage holds even when
  // the header claims more.
  const std::uint64_t slots = std::min(h.slot_count, storage.slot_count());
  absl::flat_hash_map<std::uint64_t, std::uint64_t> live_ids;
  std::uint64_t deleted = 0;
  storage::ScanAhead ahead(storage, Storage::kEntries | Storage::kVectors | Storage::kCodes);
  // A code is a pure function of its vector, so it is computed again and
  // compared byte for byte.
  std::vector<std::byte> code(g.code_bytes());
  for (std::uint64_t slot = 0; slot < slots; ++slot) {
    ahead.reach(slot);
    const storage::SlotPosition p = g.locate(slot);
    // Reads the raw entry instead of asking for `slot_id`, which can fail, so that a bad id or
    // reserved word is listed and the scan goes on.
    const std::byte* entry = storage.segment(p.segment).region.data() + storage::kSlotEntryBytes * p.index;
    const auto id = format::load_le<std::uint64_t>(entry, 0);
    const auto reserved = format::load_le<std::uint64_t>(entry, 8);
    // Stamps of a later epoch belong to a commit after the snapshot.
    const std::uint64_t epoch = storage.slot_epoch_unchecked(slot);
    // With a delete_epoch of 5, a stamp of 0 or 6 leaves the slot live and stamps 1 to 5 make it
    // deleted.
    const bool is_deleted = epoch != 0 && epoch <= h.delete_epoch;
    if (reserved != 0) problems.add(slot_name(slot) + "'s entry has " + std::to_string(reserved) + " in its reserved word");
    if (id == ~std::uint64_t{0}) problems.add(slot_name(slot) + " holds the reserved id " + std::to_string(id));
    if (ids_are_slots && id != slot) {
      problems.add(slot_name(slot) + " holds id " + std::to_string(id) +
                   ", but the header's flags say every id equals its slot");
    }
    // Deleted slots stay out of the map, since a replaced vector may leave its id behind in an old
    // slot. Among live ones `try_emplace` keeps the first slot, so if slots 2, 5 and 9 share an
    // id, both 5 and 9 are reported against 2.
    if (is_deleted) {
      ++deleted;
    } else if (auto [at, inserted] = live_ids.try_emplace(id, slot); !inserted) {
      problems.add(slot_name(slot) + " holds id " + std::to_string(id) + ", which live slot " +
                   std::to_string(at->second) + " holds too");
    }
    // The code is compared only when the vector is finite, so one bad component doesn't produce a
    // second finding about the code computed from it.
    if (auto component = first_non_finite(storage.vector_bytes(slot), g)) {
      problems.add(slot_name(slot) + "'s vector has a value that is not a finite number at component " +
                   std::to_string(*component));
    } else if (g.quantized()) {
      distance::codes::encode(
          std::span(reinterpret_cast<const float*>(storage.vector_bytes(slot)), g.dimensions()), code.data());
      if (std::memcmp(code.data(), storage.code_bytes(slot), code.size()) != 0) {
        problems.add(slot_name(slot) + "'s code does not agree with its vector");
      }
    }
  }
  // Compares with stamps counted over the scanned slots, under the same epoch rule the loop
  // applied.
  if (deleted != h.deleted_count) {
    problems.add("The header counts " + std::to_string(h.deleted_count) + " deleted vectors, but " +
                 std::to_string(deleted) + " slots carry a delete stamp of epoch " + std::to_string(h.delete_epoch) +
                 " or earlier");
  }
  report.slots = h.slot_count;
  report.deleted = deleted;
}

}  // namespace

Result<IntegrityReport> check_index(const std::string& path) {
  IntegrityReport report;
  Problems problems(report);

  // Both copies of the header, each on its own.
  std::optional<Storage::NewestHeader> newest;
  for (int read = 0; read < kHeaderReads; ++read) {
    auto chosen = Storage::read_newest_header(path);
    if (!chosen) {
      if (!is_damage(chosen.error())) return fail(std::move(chosen.error()));
      problems.add(chosen.error());
      return report;
    }
    newest = std::move(*chosen);
    // A fingerprint means that the other copy was valid too, so no further read is needed. Without
    // one the loop yields and reads again, giving a writer time to finish that copy. `newest` is
    // set once the loop ends, because a failed read returns.
    if (newest->fingerprint) break;
    os::yield_processor();
  }
  if (!newest->fingerprint) {
    // Copies are numbered 0 and 1, so the damaged one is 1 minus the one in use.
    problems.add("Header copy " + std::to_string(1 - newest->copy) + " is damaged (its checksum, magic or length " +
                 "is wrong); copy " + std::to_string(newest->copy) + " is in use");
  }

  // One snapshot, as a reader takes it.
  auto opened = Storage::open_read_only(path, newest->header.dimensions);
  if (!opened) {
    if (!is_damage(opened.error())) return fail(std::move(opened.error()));
    problems.add(opened.error());
    return report;
  }
  const FileHeader& first = opened->committed_header();
  hnsw::GraphOptions options;
  // The graph options come from the file itself, as this check has no caller's options for the
  // file to match.
  options.max_connections = first.max_connections;
  options.layer_limit = first.max_layers;
  // Worked out before `opened` is moved into the graph, since `first` refers to a header obtained
  // from it.
  const bool graph_parameters_fit = first.layer0_connections == static_cast<std::uint16_t>(2 * first.max_connections);
  auto graph = hnsw::HnswGraph::reader(std::move(*opened), options);
  if (!graph) {
    // An options mismatch counts as a finding here: the options were taken from this very header,
    // so the file disagrees with itself or with the limits of the graph.
    if (!is_damage(graph.error()) && graph.error().kind() != ErrorKind::OptionsMismatch) {
      return fail(std::move(graph.error()));
    }
    // A mismatch of the stored graph parameters is reported with the fields.
    if (graph_parameters_fit) problems.add(graph.error());
    // The first storage was moved into the reader that failed, so the file is opened again for the
    // checks that need no graph. Slots and links are not examined on this path.
    auto again = Storage::open_read_only(path, newest->header.dimensions);
    if (!again) {
      if (!is_damage(again.error())) return fail(std::move(again.error()));
      problems.add(again.error());
      return report;
    }
    check_header_fields(again->committed_header(), problems);
    check_regions(*again, problems);
    return report;
  }

  const Storage& storage = graph->storage();
  report.sequence = storage.committed_header().sequence;
  check_header_fields(storage.committed_header(), problems);
  check_regions(storage, problems);
  check_slots(*graph, report, problems);
  hnsw::GraphCheck structure = hnsw::check_graph(*graph);
  // Sent through `problems` so that the graph's findings share the limit and the unlisted count
  // with the rest.
  for (std::string& problem : structure.problems) problems.add(std::move(problem));
  report.unreachable = structure.unreachable;
  report.pending_lists = storage.pending_saved_lists();
  report.undo_path = storage.undo_path();
  return report;
}

}  // namespace vantrel
