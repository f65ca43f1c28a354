/*
 * Keeps a model of what would survive a power cut in one directory and turns it into file images
 * that a test can open. The observer callbacks update two separate things: the durable content of
 * each inode, and the durable names with an ordered list of name changes still pending.
 * crash_point compares these with the files as they are now and stores the differences;
 * for_each_image later combines name states with subsets of changed pages. Content is tracked by
 * inode and not by name, so that it follows a file through renames.
 */
#include "power_loss.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>

namespace vantrel::testing {
namespace {

using Bytes = PowerLossModel::Bytes;

ino_t inode_of_descriptor(int descriptor) {
  struct stat st;
  if (::fstat(descriptor, &st) != 0) return 0;
  return st.st_ino;
}

std::optional<ino_t> inode_of_path(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// Loops because pread may return fewer bytes than asked. At the end of the file or on an error it
// stops, so the result can be shorter than length; callers use its size, not the length they
// passed.
Bytes read_descriptor(int descriptor, std::uint64_t offset, std::uint64_t length) {
  Bytes bytes(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(descriptor, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Gives empty bytes when the file cannot be opened. Without a length it asks for the whole file
// size, and a non-zero offset then just ends at the end of the file.
Bytes read_path(const std::string& path, std::uint64_t offset = 0, std::optional<std::uint64_t> length = {}) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return {};
  struct stat st;
  Bytes bytes;
  if (::fstat(descriptor, &st) == 0) {
    bytes = read_descriptor(descriptor, offset, length.value_or(static_cast<std::uint64_t>(st.st_size)));
  }
  ::close(descriptor);
  return bytes;
}

// The file behind a descriptor, read through a descriptor of our own (the
// library's may be write-only).
Bytes read_through(int descriptor, std::uint64_t offset = 0, std::optional<std::uint64_t> length = {}) {
  // Opening the /proc entry reaches the file itself and not its name, so this also works after the
  // file was renamed or unlinked.
  return read_path("/proc/self/fd/" + std::to_string(descriptor), offset, length);
}

void write_path(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write image file " + path.string());
}

// Bytes past the end count as zero, which lets contents of different lengths be compared page by
// page. Zero is also what a gap in a file reads as.
std::byte byte_at(const Bytes& bytes, std::size_t at) { return at < bytes.size() ? bytes[at] : std::byte{0}; }

}  // namespace

PowerLossModel::PowerLossModel(std::filesystem::path directory) : directory_(std::move(directory)) {
  directory_inode_ = inode_of_path(directory_.string()).value_or(0);
  for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const ino_t inode = *inode_of_path(entry.path().string());
    durable_names_[name] = inode;
    inodes_[inode].durable = std::make_shared<const Bytes>(read_path(entry.path().string()));
  }
  // Installed last, once the starting names and contents are complete, so that the first report
  // meets a full model.
  os::set_durability_observer(this);
}

PowerLossModel::~PowerLossModel() { os::set_durability_observer(nullptr); }

// Resolves both directories before comparing them, so a relative path or one through a symbolic
// link still matches. Only direct children of the directory have a name here; for other paths the
// callbacks do nothing.
std::optional<std::string> PowerLossModel::name_in_directory(const std::string& path) const {
  const std::filesystem::path p(path);
  std::error_code error;
  const auto parent = std::filesystem::weakly_canonical(p.parent_path(), error);
  if (error || parent != std::filesystem::weakly_canonical(directory_, error)) return std::nullopt;
  return p.filename().string();
}

void PowerLossModel::apply(Names& names, const NameChange& change) {
  switch (change.kind) {
    case NameChange::Kind::Link: names[change.name] = change.inode; break;
    case NameChange::Kind::Unlink: names.erase(change.name); break;
    // A rename replaces whatever the target name held: with a at inode 5 and b at inode 7,
    // renaming a to b leaves only b at inode 5. If the source name is absent, nothing changes.
    case NameChange::Kind::Rename:
      if (auto it = names.find(change.name); it != names.end()) {
        const ino_t moved = it->second;
        names.erase(it);
        names[change.to] = moved;
      }
      break;
  }
}

void PowerLossModel::file_synced(int descriptor) {
  const ino_t inode = inode_of_descriptor(descriptor);
  if (inode == directory_inode_) {
    // The directory's names as they are now become the durable ones.
    for (const NameChange& change : pending_changes_) apply(durable_names_, change);
    pending_changes_.clear();
    return;
  }
  // Syncing a file makes its data durable but not its name: pending_changes_ stays as it is until
  // the directory is synced.
  if (auto it = inodes_.find(inode); it != inodes_.end()) {
    // Puts a new buffer in place and leaves the old one untouched, because crash points recorded
    // earlier share the old one and must keep the content of their moment.
    it->second.durable = std::make_shared<const Bytes>(read_through(descriptor));
  }
}

void PowerLossModel::range_synced(int descriptor, std::uint64_t offset, std::uint64_t length) {
  auto it = inodes_.find(inode_of_descriptor(descriptor));
  if (it == inodes_.end()) return;
  // Works on a copy for the sake of earlier crash points. Only the synced range becomes durable,
  // and a gap before it is filled with zeros: with 4096 durable bytes and a range from 8192 to
  // 12288, the result has 12288 bytes, of which 4096 to 8191 are zero.
  Bytes durable = *it->second.durable;
  const Bytes range = read_through(descriptor, offset, length);
  if (durable.size() < offset + range.size()) durable.resize(offset + range.size());
  std::copy(range.begin(), range.end(), durable.begin() + static_cast<std::ptrdiff_t>(offset));
  it->second.durable = std::make_shared<const Bytes>(std::move(durable));
}

void PowerLossModel::created(const std::string& path, int descriptor) {
  auto name = name_in_directory(path);
  if (!name) return;
  const ino_t inode = inode_of_descriptor(descriptor);
  // A new file starts with empty durable content, so a crash before its first sync can leave it
  // empty. The assignment also drops what was kept under this number, since a file system may
  // reuse inode numbers.
  inodes_[inode] = Inode{};
  pending_changes_.push_back(NameChange{NameChange::Kind::Link, *name, {}, inode});
}

void PowerLossModel::unlinking(const std::string& path) {
  auto name = name_in_directory(path);
  if (!name) return;
  if (auto inode = inode_of_path(path); inode && inodes_.count(*inode)) {
    // Must run while the path still exists. Until the directory is synced a power cut can bring
    // the name back, and its changed pages could then no longer be read through the path.
    inodes_[*inode].content_when_unlinked = read_path(path);
  }
  pending_changes_.push_back(NameChange{NameChange::Kind::Unlink, *name, {}, 0});
}

void PowerLossModel::renaming(const std::string& from, const std::string& to) {
  auto from_name = name_in_directory(from);
  auto to_name = name_in_directory(to);
  if (!from_name || !to_name) return;
  // No inode is stored: apply looks it up under the old name when the change is replayed, after
  // the changes before it.
  pending_changes_.push_back(NameChange{NameChange::Kind::Rename, *from_name, *to_name, 0});
}

PowerLossModel::Bytes PowerLossModel::current_content(ino_t inode) const {
  // Searches by inode because the file may have a different name by now. When no name is left, the
  // content saved at the unlink is used, or else the durable content. The inode must be a known
  // one, as at() throws otherwise.
  for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
    if (inode_of_path(entry.path().string()) == inode) return read_path(entry.path().string());
  }
  const Inode& known = inodes_.at(inode);
  return known.content_when_unlinked ? *known.content_when_unlinked : *known.durable;
}

void PowerLossModel::crash_point() {
  CrashPoint point;
  Names names = durable_names_;
  point.name_states.push_back(names);
  // Name changes survive in order, so the states are the prefixes of the pending list. Creating
  // tmp and renaming it to index gives three: the durable names, those with tmp, and those with
  // index. A change without effect adds no state.
  for (const NameChange& change : pending_changes_) {
    apply(names, change);
    if (names != point.name_states.back()) point.name_states.push_back(names);
  }
  for (const Names& state : point.name_states) {
    for (const auto& [name, inode] : state) {
      // A file can appear in several name states but is recorded once, as its content does not
      // depend on the name.
      if (point.files.count(inode) || !inodes_.count(inode)) continue;
      FileAtCrash file;
      file.durable = inodes_.at(inode).durable;
      const Bytes current = current_content(inode);
      file.current_size = current.size();
      // Covers the longer of the two contents, so that pages cut off by a truncation are compared
      // as well, with zeros as their current bytes.
      const std::size_t span = std::max(current.size(), file.durable->size());
      for (std::size_t page = 0; page * kPageSize < span; ++page) {
        const std::size_t begin = page * kPageSize;
        const std::size_t end = std::min(span, begin + kPageSize);
        bool changed = false;
        for (std::size_t i = begin; i < end && !changed; ++i) changed = byte_at(current, i) != byte_at(*file.durable, i);
        if (!changed) continue;
        Bytes bytes(end - begin);
        for (std::size_t i = begin; i < end; ++i) bytes[i - begin] = byte_at(current, i);
        file.changed_pages.emplace(page, std::move(bytes));
      }
      point.files.emplace(inode, std::move(file));
    }
  }
  // Many sync calls in a row change nothing; keep one point per distinct state.
  if (!crash_points_.empty()) {
    const CrashPoint& last = crash_points_.back();
    // The sizes are compared first, which lets the loop below advance both iterators together and
    // test only one for its end. Durable contents are compared by value, since a sync that changed
    // nothing still makes a new buffer.
    bool same = last.name_states == point.name_states && last.files.size() == point.files.size();
    for (auto a = last.files.cbegin(), b = point.files.cbegin(); same && a != last.files.cend(); ++a, ++b) {
      same = a->first == b->first && *a->second.durable == *b->second.durable &&
             a->second.current_size == b->second.current_size && a->second.changed_pages == b->second.changed_pages;
    }
    if (same) return;
  }
  crash_points_.push_back(std::move(point));
}

std::size_t PowerLossModel::for_each_image(const std::filesystem::path& image_directory, std::mt19937_64& random,
                                           std::size_t exhaustive_up_to, unsigned random_subsets,
                                           const std::function<void(const std::string& what)>& check) {
  // The check usually opens and syncs files itself; with the observer still installed, those calls
  // would add crash points to the list being walked here.
  os::set_durability_observer(nullptr);
  std::size_t images = 0;
  for (std::size_t p = 0; p < crash_points_.size(); ++p) {
    const CrashPoint& point = crash_points_[p];
    // Every changed page of every file, as one list to choose subsets from.
    std::vector<std::pair<ino_t, std::size_t>> pages;
    for (const auto& [inode, file] : point.files) {
      for (const auto& entry : file.changed_pages) pages.emplace_back(inode, entry.first);
    }
    const std::size_t n = pages.size();
    std::set<std::vector<bool>> subsets;
    if (n <= exhaustive_up_to) {
      // Each bit of the mask stands for one page: of 3 pages, mask 5 keeps pages 0 and 2. With no
      // changed page there is one empty subset, so the durable state is still checked. The shift
      // needs n below 64, which limits exhaustive_up_to.
      for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
        std::vector<bool> subset(n);
        for (std::size_t i = 0; i < n; ++i) subset[i] = (mask >> i) & 1u;
        subsets.insert(subset);
      }
    } else {
      // Up to 2 + 2n fixed subsets plus the random ones. The set removes repeats, so fewer images
      // may result than were drawn.
      subsets.insert(std::vector<bool>(n, false));
      subsets.insert(std::vector<bool>(n, true));
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<bool> alone(n, false), all_but(n, true);
        alone[i] = true;
        all_but[i] = false;
        subsets.insert(alone);
        subsets.insert(all_but);
      }
      for (unsigned r = 0; r < random_subsets; ++r) {
        std::vector<bool> subset(n);
        for (std::size_t i = 0; i < n; ++i) subset[i] = (random() & 1u) != 0;
        subsets.insert(subset);
      }
    }
    for (std::size_t s = 0; s < point.name_states.size(); ++s) {
      for (const std::vector<bool>& subset : subsets) {
        // Starting from an empty directory keeps files of the previous image, or ones the check
        // made, out of this one.
        std::filesystem::remove_all(image_directory);
        std::filesystem::create_directories(image_directory);
        for (const auto& [name, inode] : point.name_states[s]) {
          auto found = point.files.find(inode);
          if (found == point.files.end()) continue;
          const FileAtCrash& file = found->second;
          Bytes bytes = *file.durable;
          std::size_t length = bytes.size();
          for (std::size_t i = 0; i < n; ++i) {
            if (!subset[i] || pages[i].first != inode) continue;
            const Bytes& page = file.changed_pages.at(pages[i].second);
            const std::size_t begin = pages[i].second * kPageSize;
            if (bytes.size() < begin + page.size()) bytes.resize(begin + page.size());
            std::copy(page.begin(), page.end(), bytes.begin() + static_cast<std::ptrdiff_t>(begin));
            // The file grows only as far as the chosen pages reach. With nothing durable and 5000
            // current bytes, page 0 alone gives 4096 bytes, while page 1 alone gives 5000 with
            // zeros in front.
            length = std::max(length, std::min(file.current_size, begin + page.size()));
          }
          bytes.resize(length);
          write_path(image_directory / name, bytes);
        }
        std::string what = "crash point " + std::to_string(p) + ", name state " + std::to_string(s) + ", pages {";
        for (std::size_t i = 0; i < n; ++i) {
          // The inode is cut to its last three digits to keep the label short; it is only for
          // telling files apart in a failure message.
          if (subset[i]) what += " " + std::to_string(pages[i].first % 1000) + ":" + std::to_string(pages[i].second);
        }
        what += " } of " + std::to_string(n);
        check(what);
        ++images;
      }
    }
  }
  // Clears the points so that the next call starts with new ones, then resumes the reports. The
  // durable state and pending name changes are kept, so watching goes on from where it was.
  crash_points_.clear();
  std::filesystem::remove_all(image_directory);
  os::set_durability_observer(this);
  return images;
}

}  // namespace vantrel::testing
