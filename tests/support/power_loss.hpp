// A power-loss model for crash tests. Installed as the fault seam's
// durability observer, it follows what the process makes durable in one
// directory: a file's data is sure once fsync/fdatasync (or msync, for the
// range it covers) returned, and the directory's names once the directory
// was synced. At each crash point (just before every sync call, and wherever
// the test asks) it records what a power cut could leave: the durable data of
// each file plus any subset of the 4 KiB pages changed since, under the names
// the directory holds durably or with some of the later name changes applied
// in order. `for_each_image` then writes such images into another directory
// for the test to open and check.
//
// Used by one test thread; the seam serialises the reports it gets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "os/fault_seam.hpp"

namespace vantrel::testing {

class PowerLossModel final : public os::DurabilityObserver {
 public:
  using Bytes = std::vector<std::byte>;
  static constexpr std::size_t kPageSize = 4096;

  // Watches `directory`, taking what it holds now as durable, and installs
  // itself as the seam's observer until destroyed.
  explicit PowerLossModel(std::filesystem::path directory);
  ~PowerLossModel() override;
  PowerLossModel(const PowerLossModel&) = delete;
  PowerLossModel& operator=(const PowerLossModel&) = delete;

  // Records a crash point now (one is also recorded before every sync call).
  void crash_point();

  // For each crash point recorded since the last call: for each state of the
  // directory's names a power cut could leave, and for a choice of subsets of
  // the changed pages (all of them when there are at most `exhaustive_up_to`
  // pages; else none, all, each alone, all but each, and `random_subsets`
  // drawn from `random`), writes the
  // image's files into `image_directory` (emptied first) and calls `check`.
  // Returns how many images were checked. Reports are paused meanwhile.
  std::size_t for_each_image(const std::filesystem::path& image_directory, std::mt19937_64& random,
                             std::size_t exhaustive_up_to, unsigned random_subsets, const std::function<void(const std::string& what)>& check);

  std::size_t pending_crash_points() const noexcept { return crash_points_.size(); }

  // DurabilityObserver
  void before_sync() override { crash_point(); }
  void file_synced(int descriptor) override;
  void range_synced(int descriptor, std::uint64_t offset, std::uint64_t length) override;
  void created(const std::string& path, int descriptor) override;
  void unlinking(const std::string& path) override;
  void renaming(const std::string& from, const std::string& to) override;

 private:
  using Names = std::map<std::string, ino_t>;  // file name in the directory -> inode
  struct NameChange {
    enum class Kind { Link, Unlink, Rename } kind;
    std::string name;
    std::string to;  // Rename only
    ino_t inode = 0;  // Link only
  };
  struct Inode {
    std::shared_ptr<const Bytes> durable = std::make_shared<const Bytes>();
    std::optional<Bytes> content_when_unlinked;
  };
  struct FileAtCrash {
    std::shared_ptr<const Bytes> durable;
    std::size_t current_size = 0;
    std::map<std::size_t, Bytes> changed_pages;  // page index -> current bytes of that page
  };
  struct CrashPoint {
    std::vector<Names> name_states;  // durable names first, then each later change applied
    std::map<ino_t, FileAtCrash> files;
  };

  static void apply(Names& names, const NameChange& change);
  std::optional<std::string> name_in_directory(const std::string& path) const;
  Bytes current_content(ino_t inode) const;

  std::filesystem::path directory_;
  ino_t directory_inode_ = 0;
  std::map<ino_t, Inode> inodes_;
  Names durable_names_;
  std::vector<NameChange> pending_changes_;
  std::vector<CrashPoint> crash_points_;
};

}  // namespace vantrel::testing
