// Opening, creating and locking an index file.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "../legacy/legacy_index.hpp"
#include "../os/filesystem.hpp"
#include "../os/thread.hpp"
#include "../format/le_bytes.hpp"
#include "storage.hpp"

namespace vantrel::storage {

using format::FileHeader;
using format::corrupt;
using format::from_bytes;
using format::kFlagCompacting;
using format::kFormatFull;
using format::kFormatHalf;
using format::kNewestFormat;
using format::kHeaderCopySize;
using format::kPublishedBlockOffset;
using format::kRegionsStart;
namespace {

// Bounds the loop in open_locked. An attempt is used up when another process creates the file
// first, or when the path no longer names the file that was locked.
constexpr int kOpenAttempts = 8;
// Caps the growth of segment_doublings in new_header; a segment of exactly this size is still
// accepted.
constexpr std::uint64_t kLargestSegment = 268435456;  // 256 MiB
// How many leading bytes are handed to legacy::is_legacy to recognize the older format.
constexpr std::size_t kPrefixBytes = 12;

Error not_an_index(const std::string& path) {
  return raised(ErrorKind::NotAnIndex, path +
                                           " is not a Vantrel index: it doesn't begin with a Vantrel header\nhelp: "
                                           "check the path; to create a new index, give a path where no file "
                                           "exists yet");
}

// The error for a failed open, picked by the kind of the OS error.
Error open_failed(const std::string& path, int os_code, bool writing) {
  // EISDIR also comes straight from the is_directory checks below, without a failed open behind
  // it.
  switch (os_code) {
    case EISDIR:
      return raised(ErrorKind::InvalidArgument,
                    path + " is a directory, not an index file\nhelp: give the path of a file in it, such as " +
                        (std::filesystem::path(path) / "index.vantrel").string());
    case ENOENT:
      // A writer gets here only after the creating open in open_locked failed with ENOENT too, so
      // it is the directory that is missing, not just the file.
      if (writing) {
        return raised(ErrorKind::NotFound, "Can't create an index at " + path +
                                               ": its directory doesn't exist\nhelp: create the directory first, or "
                                               "give a path in one that exists");
      }
      return raised(ErrorKind::NotFound, "There is no index at " + path +
                                             "\nhelp: a reader opens an index that exists; create it by opening it "
                                             "as a writer first, or check the path");
    case EACCES:
    case EPERM: {
      std::string message = "No permission to ";
      message += writing ? "write " : "read ";
      message += path;
      message += " (";
      message += os_error_text(os_code);
      message += ")\nhelp: check the file's and its directory's permissions, or give a path you can write";
      return raised(ErrorKind::Io, std::move(message));
    }
    default:
      return raised(ErrorKind::Io, "Can't open " + path + ": " + os_error_text(os_code) +
                                       "\nhelp: check that its disk is mounted, writable and has room, or give "
                                       "another path");
  }
}

// Both counts have the same type, so their order matters: first what the file holds, then what the
// caller asked for.
Error dimension_mismatch(const std::string& path, std::uint64_t stored, std::uint64_t given) {
  return raised(ErrorKind::DimensionMismatch, "The index at " + path + " holds vectors of " + std::to_string(stored) +
                                                  " dimensions, not " + std::to_string(given) +
                                                  "\nhelp: open it with " + std::to_string(stored) +
                                                  " dimensions, or create a new index at another path");
}

// A path that can't be examined counts as no directory; the open that follows then reports the
// real error.
bool is_directory(const std::string& path) {
  auto status = os::stat_path(path);
  return status && status->is_directory;
}

// Seeks to the start and makes one read of up to buffer.size() bytes; the
// rest of the buffer is zero.
Status read_prefix(const os::File& file, std::span<std::byte> buffer) {
  // The callers pass uninitialized arrays and a file may be shorter than the buffer. Without the
  // fill, is_legacy would judge leftover stack bytes.
  std::fill(buffer.begin(), buffer.end(), std::byte{0});
  if (auto sought = file.seek(0); !sought) return sought;
  auto read = file.read_some(buffer);
  if (!read) return fail(std::move(read.error()));
  return {};
}

// Reads the file's first bytes and refuses a file in the older format with
// `message`, which says what this kind of open can do about it.
Status refuse_older_format(const os::File& file, std::string message) {
  std::array<std::byte, kPrefixBytes> prefix;
  if (auto read = read_prefix(file, prefix); !read) return read;
  if (legacy::is_legacy(prefix)) return fail(ErrorKind::Other, std::move(message));
  return {};
}

}  // namespace

// Declared outside the unnamed namespace because newest_header, on the reader side, returns this
// error as well; file_truncated is shared with refresh in the same way.
Error no_valid_header(const std::string& path) {
  return raised(ErrorKind::NotAnIndex, path +
                                           " has no valid Vantrel header: it isn't a Vantrel index, or both copies of "
                                           "its header are damaged\nhelp: check the path; if it was an index, restore "
                                           "it from a backup or rebuild it from its vectors");
}

Error file_truncated() { return corrupt("File truncated: it ends before its last region"); }

// Appends the suffix to the whole file name and stays in the same directory: "data/a.idx" with
// "undo" gives "data/a.idx.undo". Staying there lets migrate rename its partial file over the
// original, since a rename can't cross filesystems.
std::string Storage::sibling(const std::string& path, const std::string& suffix) {
  const std::filesystem::path p(path);
  return (p.parent_path() / (p.filename().string() + "." + suffix)).string();
}

// Syncing a file doesn't by itself make its directory entry durable, so a new name needs this
// second sync. A bare file name has an empty parent path, which is replaced by "." here.
Status Storage::sync_dir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::filesystem::path directory = parent.empty() ? std::filesystem::path(".") : parent;
  auto opened = os::File::open(directory.string(), O_RDONLY | O_DIRECTORY);
  if (!opened) return fail(std::move(opened.error()));
  if (auto synced = opened->sync(); !synced) {
    return fail(with_context(std::move(synced.error()), "Failed to sync the index's directory"));
  }
  return {};
}

// Compares the identity of the open file with that of whatever the path names now. A missing path
// is a plain "no"; other stat failures are returned as errors, since they leave the question open.
Result<bool> Storage::is_at(const os::File& file, const std::string& path) {
  auto mine = file.identity();
  if (!mine) return fail(std::move(mine.error()));
  auto there = os::stat_path(path);
  if (!there) {
    if (there.error().os_code() == ENOENT) return false;
    return fail(std::move(there.error()));
  }
  return there->identity == *mine;
}

namespace {

// How a writer waits for a lock held elsewhere: the non-blocking lock is
// tried again after a short sleep, growing from 1 ms to 8 ms, until the
// wait, counted from the first refusal, is over (as SQLite's busy timeout
// does). A lock that is free at once reads no clock.
class LockWait {
 public:
  explicit LockWait(std::chrono::milliseconds wait) : wait_(wait) {}

  // Sleeps before the next try; false when the wait is over.
  bool again() {
    if (wait_.count() <= 0) return false;
    if (!deadline_) deadline_ = os::monotonic_now() + wait_;
    const std::chrono::nanoseconds left = *deadline_ - os::monotonic_now();
    if (left.count() <= 0) return false;
    os::sleep_for(std::min<std::chrono::nanoseconds>(left, pause_));
    pause_ = std::min<std::chrono::nanoseconds>(2 * pause_, std::chrono::milliseconds(8));
    return true;
  }

 private:
  std::chrono::milliseconds wait_;
  std::optional<std::chrono::nanoseconds> deadline_;
  std::chrono::nanoseconds pause_ = std::chrono::milliseconds(1);
};

}  // namespace

Result<Storage::LockedOpen> Storage::open_locked(const std::string& path, std::chrono::milliseconds lock_wait) {
  if (is_directory(path)) return fail(open_failed(path, EISDIR, true));
  LockWait waiting(lock_wait);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // An existing file first; else a new one, which no other process may
    // have made in between (then the loop opens that one).
    bool created = false;
    auto opened = os::File::open(path, O_RDWR);
    if (!opened && opened.error().os_code() == ENOENT) {
      opened = os::File::open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
      if (!opened && opened.error().os_code() == EEXIST) continue;
      created = true;
    }
    if (!opened) return fail(open_failed(path, opened.error().os_code(), true));
    auto locked = os::LockedFile::lock(std::move(*opened));
    if (!locked) {
      // Held by another writer: try again while the caller waits. A new
      // file the other writer took up in between is an existing one now.
      if (locked.error().os_code() == EWOULDBLOCK && waiting.again()) {
        --attempt;
        continue;
      }
      return fail(ErrorKind::Locked, path +
                                         " is already open as a writer, in this process or another, and an index "
                                         "has one writer at a time\nhelp: close the other writer first, or open a "
                                         "reader to search while it writes");
    }
    // Another file may have been renamed onto the path (or the path removed)
    // between the open and the lock; then the lock guards nothing.
    auto here = is_at(locked->file(), path);
    if (!here) return fail(std::move(here.error()));
    if (*here) return LockedOpen{std::move(*locked).release(), created};
  }
  return fail(ErrorKind::Other, path + " kept being replaced while opening it");
}

Result<Storage> Storage::open_with_precision(const std::string& path, std::uint32_t dimensions,
                                             std::uint16_t max_connections, std::uint16_t layer0_connections,
                                             std::uint8_t max_layers, std::uint8_t metric, std::uint8_t precision,
                                             std::chrono::milliseconds lock_wait) {
  auto opened = open_locked(path, lock_wait);
  if (!opened) return fail(std::move(opened.error()));
  auto header = [&] {
    return new_header(dimensions, max_connections, layer0_connections, max_layers, metric, precision);
  };
  if (opened->created) {
    // Settings refused leave no file behind; the file is still locked while
    // its name goes, so no other writer can have taken it up.
    auto created = header();
    if (!created) {
      (void)os::unlink_path(path);
      return fail(std::move(created.error()));
    }
    return initialize(std::move(opened->file), path, std::move(*created), /*created=*/true);
  }
  os::File* file = &opened->file;
  auto length = file->length();
  if (!length) return fail(std::move(length.error()));
  if (*length == 0) {
    auto created = header();
    if (!created) return fail(std::move(created.error()));
    return initialize(std::move(*file), path, std::move(*created));
  }
  {
    std::array<std::byte, kPrefixBytes> prefix;
    if (auto read = read_prefix(*file, prefix); !read) return fail(std::move(read.error()));
    if (legacy::is_legacy(prefix)) return migrate(path, std::move(*file), dimensions);
  }
  if (*length < kRegionsStart) return fail(not_an_index(path));
  auto block = Region::map(*file, 0, kRegionsStart, true);
  if (!block) return fail(std::move(block.error()));
  block->ask_to_read();
  if (*length == kRegionsStart) {
    // A creation that never completed: both copies invalid and the published
    // block still zero. Anything else of this length is loaded and judged.
    const std::span<const std::byte> bytes(block->data(), kRegionsStart);
    auto copy0 = from_bytes(bytes.subspan(0, kHeaderCopySize));
    auto copy1 = from_bytes(bytes.subspan(kHeaderCopySize, kHeaderCopySize));
    const auto published = bytes.subspan(kPublishedBlockOffset);
    const bool published_zero =
        std::all_of(published.begin(), published.end(), [](std::byte b) { return b == std::byte{0}; });
    if (copy0 && !*copy0 && copy1 && !*copy1 && published_zero) {
      *block = Region();
      auto created = header();
      if (!created) return fail(std::move(created.error()));
      return initialize(std::move(*file), path, std::move(*created));
    }
  }
  return load(std::move(*file), std::move(*block), dimensions, path);
}

// Checks the settings and derives the layout fields from them without touching a file, so callers
// can refuse bad settings before anything is written. migrate uses it too, with the settings of
// the old file.
Result<FileHeader> Storage::new_header(std::uint32_t dimensions, std::uint16_t max_connections,
                                       std::uint16_t layer0_connections, std::uint8_t max_layers, std::uint8_t metric,
                                       std::uint8_t precision) {
  if (dimensions < 1 || dimensions > 4096) {
    return fail(ErrorKind::InvalidArgument, "dimensions is " + std::to_string(dimensions) +
                                                ", but has to be between 1 and 4096\nhelp: give the length of the "
                                                "vectors the index will hold, such as 384, 768 or 1536");
  }
  // The cast lets one comparison refuse both ends of the range: 0 and 1 are below 2, and values
  // above 32,767 turn negative, as 40,000 becomes -25,536.
  if (static_cast<std::int16_t>(max_connections) < 2 || max_layers == 0) {
    return fail(ErrorKind::InvalidArgument, "max_connections is " + std::to_string(max_connections) +
                                                ", but has to be between 2 and 32,767\nhelp: 16 suits most indexes; "
                                                "32 gives higher recall for more memory");
  }
  FileHeader header;
  header.write_version = format::format_for_precision(precision);
  header.dimensions = dimensions;
  header.max_connections = max_connections;
  header.layer0_connections = layer0_connections;
  header.max_layers = max_layers;
  header.metric = metric;
  header.precision = precision;
  std::uint8_t heap_shift = 16;
  // With a single layer the product below would be 0, and subtracting 1 would wrap to the largest
  // 64-bit value, giving a width of 64.
  if (max_layers > 1) {
    const std::uint64_t largest_entry = 4 * std::uint64_t{max_connections & 0x7FFFu} * (max_layers - 1u);
    // Rounds the entry size up to a power of two and takes its exponent, at least 16. 32
    // connections and 5 layers give 4 * 32 * 4 = 512, width 9, so 16. 32,767 connections and 16
    // layers give 1,966,020, so 21. Subtracting 1 first keeps an exact power from being rounded
    // up: 65,536 gives 16, not 17.
    heap_shift = std::max<std::uint8_t>(16, static_cast<std::uint8_t>(std::bit_width(largest_entry - 1)));
  }
  header.heap_chunk_shift = heap_shift;
  // Shift and doublings add up to 28: 16 goes with 12, 21 with 7. The largest settings accepted,
  // 32,767 connections and 255 layers, give a shift of 25, so this can't go below 3.
  header.heap_doublings = static_cast<std::uint8_t>(28 - heap_shift);

  // As many doubling segments as keep the largest one within 256 MiB.
  header.segment_doublings = 0;
  // Tries one more doubling on a copy and keeps it only if its largest segment fits, so a refused
  // value never reaches `header`. The sum with segment_shift stays at 32 or less.
  while (header.segment_doublings + header.segment_shift < 32) {
    FileHeader candidate = header;
    candidate.segment_doublings = static_cast<std::uint8_t>(header.segment_doublings + 1);
    auto geometry = Geometry::make(candidate);
    if (!geometry) return fail(std::move(geometry.error()));
    if (geometry->segment_size(candidate.segment_doublings) > kLargestSegment) break;
    header.segment_doublings = candidate.segment_doublings;
  }
  // The loop checks only candidates. If the first one is too large, or the loop doesn't run, the
  // header with 0 doublings hasn't been checked until here.
  if (auto valid = Geometry::make(header); !valid) return fail(std::move(valid.error()));
  return header;
}

Result<Storage> Storage::initialize(os::File file, const std::string& path, FileHeader header, bool created) {
  // A creation that fails leaves what was there: no file where this open
  // made it (unlinked while the file is still locked, so no other writer can
  // have taken it up), else the file at its old length.
  auto before = file.length();
  if (!before) return fail(std::move(before.error()));
  const auto abandon = [&](const os::File& held, Error error) -> Result<Storage> {
    if (created) {
      (void)os::unlink_path(path);
    } else if (*before < kRegionsStart) {
      (void)held.set_length(*before);
    }
    return fail(std::move(error));
  };
  // The header block gets its blocks before it is mapped and written.
  if (auto reserved = reserve_unused(file, 0, kRegionsStart); !reserved) {
    return abandon(file, std::move(reserved.error()));
  }
  auto block = Region::map(file, 0, kRegionsStart, true);
  if (!block) return abandon(file, std::move(block.error()));

  // Copy 0 is current with sequence 1; copy 1 holds sequence 0. The rest of
  // both slots is zero (a recreated file may hold a torn attempt there).
  std::fill(block->data(), block->data() + 2 * kHeaderCopySize, std::byte{0});
  header.sequence = 1;
  block->store_words(0, to_bytes(header));
  FileHeader older = header;
  older.sequence = 0;
  block->store_words(kHeaderCopySize, to_bytes(older));

  // `make` fails only on a geometry that new_header has already accepted.
  auto storage = make(std::move(file), true, std::move(*block), std::move(header), 0);
  if (!storage) return storage;
  storage->undo_ = std::make_unique<Undo>(sibling(path, "undo"), graph_hash(storage->committed_));
  storage->pending_ = std::make_unique<PendingLists>(0, storage->geometry_.layer0_connections(),
                                                     storage->geometry_.max_connections());
  storage->publish_regions();
  storage->publish_slot_count(0);
  if (auto synced = storage->sync(); !synced) return abandon(storage->file_, std::move(synced.error()));
  if (auto synced = sync_dir(path); !synced) return abandon(storage->file_, std::move(synced.error()));
  return storage;
}

Result<Storage> Storage::load(os::File file, Region block, std::uint32_t dimensions, const std::string& path) {
  const std::span<const std::byte> bytes(block.data(), kRegionsStart);
  auto copy0 = from_bytes(bytes.subspan(0, kHeaderCopySize));
  if (!copy0) return fail(std::move(copy0.error()));
  auto copy1 = from_bytes(bytes.subspan(kHeaderCopySize, kHeaderCopySize));
  if (!copy1) return fail(std::move(copy1.error()));
  if (!*copy0 && !*copy1) {
    return fail(no_valid_header(path));
  }
  auto chosen = newest(std::move(*copy0), std::move(*copy1));
  if (!chosen) return fail(std::move(chosen.error()));
  FileHeader& header = chosen->header;
  if (header.write_version > kNewestFormat) {
    return fail(ErrorKind::Other, "The file was written by a newer release of Vantrel (format " +
                                      std::to_string(header.write_version) +
                                      "), so this one can't write it\nhelp: open it as a reader (IndexReader, "
                                      "vantrel_open_reader, or read_only=True in Python), or use the newer release");
  }
  if (header.dimensions != dimensions) return fail(dimension_mismatch(path, header.dimensions, dimensions));
  auto length = file.length();
  if (!length) return fail(std::move(length.error()));
  if (*length < header.allocation_end) return fail(file_truncated());
  // Every page the writer may write through its mappings gets its blocks:
  // files grown by truncation alone (as earlier releases did) hold holes in
  // their regions. Blocks already there are kept as they are, and reserving
  // them needs no room. A file system that can't reserve gets no check here:
  // what a writer grows on it is written with zeros first.
  const std::uint64_t written_end = std::max(header.allocation_end, kRegionsStart);
  if (auto reserved = file.reserve(0, written_end); !reserved && reserved.error().os_code() != EOPNOTSUPP) {
    return fail(reserve_failed(0, written_end, reserved.error()));
  }

  auto storage = make(std::move(file), true, std::move(block), std::move(header), chosen->copy);
  if (!storage) return storage;
  if (auto mapped = storage->map_regions(std::nullopt); !mapped) return fail(std::move(mapped.error()));
  storage->undo_ =
      std::make_unique<Undo>(sibling(path, "undo"), graph_hash(storage->committed_));
  storage->pending_ = std::make_unique<PendingLists>(
      storage->committed_.slot_count, storage->geometry_.layer0_connections(), storage->geometry_.max_connections());
  if (auto rolled = storage->roll_back(); !rolled) return fail(std::move(rolled.error()));
  if (storage->working_.pending_delete_epoch != 0) {
    if (auto recovered = storage->recover(); !recovered) return fail(std::move(recovered.error()));
  }
  if ((storage->working_.flags & kFlagCompacting) != 0) {
    storage->working_.flags = static_cast<std::uint8_t>(storage->working_.flags & ~kFlagCompacting);
    if (auto committed = storage->commit_deleting({}); !committed) return fail(std::move(committed.error()));
  }
  // What a writer that died (or discarded its changes) had appended is given
  // back, judged by what it had published, before this open publishes; a
  // failure leaves the space for the next appends.
  (void)storage->give_back_unused();
  storage->publish_regions();
  storage->publish_slot_count(storage->working_.slot_count);
  storage->sample_residency_at_open();
  return storage;
}

namespace {

// Opens `path` read-only and maps its header block, refusing what a reader
// can't use.
Result<std::pair<os::File, Region>> open_header_block(const std::string& path) {
  // Opening a directory with O_RDONLY succeeds, so it has to be ruled out before the open and
  // can't be left to the error handling below.
  if (is_directory(path)) return fail(open_failed(path, EISDIR, false));
  // No lock is taken, so a writer may be changing the header meanwhile. That is why both callers
  // go through newest_header, which reads again while a copy is invalid.
  auto file = os::File::open(path, O_RDONLY);
  if (!file) return fail(open_failed(path, file.error().os_code(), false));
  if (auto refused = refuse_older_format(*file, path + " uses an older file format, which a reader can't open\nhelp: "
                                                       "open it once as a writer, which migrates it");
      !refused) {
    return fail(std::move(refused.error()));
  }
  auto length = file->length();
  if (!length) return fail(std::move(length.error()));
  if (*length < kRegionsStart) return fail(not_an_index(path));
  auto block = Region::map(*file, 0, kRegionsStart, false);
  if (!block) return fail(std::move(block.error()));
  block->ask_to_read();
  return std::pair<os::File, Region>(std::move(*file), std::move(*block));
}

}  // namespace

// Returns the header by value; the file and mapping opened for it are released on return. The
// dimensions are not compared here.
Result<Storage::NewestHeader> Storage::read_newest_header(const std::string& path) {
  auto opened = open_header_block(path);
  if (!opened) return fail(std::move(opened.error()));
  // Passing the path makes two invalid copies end in no_valid_header, which names the file.
  // refresh passes null.
  return newest_header(opened->second, &path);
}

Result<Storage> Storage::open_read_only(const std::string& path, std::uint32_t dimensions) {
  auto opened = open_header_block(path);
  if (!opened) return fail(std::move(opened.error()));
  auto& [file, block] = *opened;
  // The fingerprint is not kept: the first refresh reads the headers again.
  auto chosen = newest_header(block, &path);
  if (!chosen) return fail(std::move(chosen.error()));
  if (chosen->header.dimensions != dimensions) {
    return fail(dimension_mismatch(path, chosen->header.dimensions, dimensions));
  }
  auto storage = make(std::move(file), false, std::move(block), std::move(chosen->header), 0);
  if (!storage) return storage;
  // The writer keeps its undo file beside the file a symbolic link names.
  std::string resolved = path;
  if (auto link = os::resolve_link(path); link && *link) resolved = std::move(**link);
  storage->undo_path_ = sibling(resolved, "undo");
  if (auto refreshed = storage->refresh(); !refreshed) return fail(std::move(refreshed.error()));
  storage->sample_residency_at_open();
  return storage;
}

}  // namespace vantrel::storage
