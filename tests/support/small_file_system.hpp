// A real file system of a few MiB that a test mounts for itself: a tmpfs
// over a fresh temporary directory, unmounted and removed afterwards. Only
// root may mount; elsewhere (or where the mount is refused, as in some
// containers) `skip_reason` says why and the test skips.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace vantrel::testing {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::uint64_t bytes) {
    if (::geteuid() != 0) {
      skip_reason_ = "mounting a small tmpfs needs root, and this test runs as uid " + std::to_string(::geteuid());
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("vantrel-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      skip_reason_ = std::string("mounting a small tmpfs failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) (void)::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  // Why the file system could not be mounted; nullopt once it is.
  const std::optional<std::string>& skip_reason() const { return skip_reason_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::filesystem::path& path() const { return dir_.path(); }
  // The names in its root, sorted.
  std::string listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::optional<std::string> skip_reason_;
};

// Skips the test when the file system is not mounted.
#define VANTREL_SKIP_UNLESS_MOUNTED(fs)                                   \
  do {                                                                    \
    if ((fs).skip_reason()) GTEST_SKIP() << *(fs).skip_reason();          \
  } while (false)

}  // namespace vantrel::testing
