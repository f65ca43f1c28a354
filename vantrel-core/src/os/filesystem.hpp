// Path-level file-system calls: stat, rename, unlink, resolving symbolic
// links. Each returns the bare OS error; callers add context. Safe to call
// from any thread.
#pragma once

#include <optional>
#include <string>

#include "../error.hpp"
#include "file.hpp"

namespace vantrel::os {

struct PathStatus {
  FileIdentity identity;
  bool is_directory = false;
};

// stat(2), following links.
Result<PathStatus> stat_path(const std::string& path);
Status rename_path(const std::string& from, const std::string& to);
Status unlink_path(const std::string& path);

// When `path` itself is a symbolic link (lstat), the absolute path with every
// link resolved (realpath); nullopt when it is not a link.
Result<std::optional<std::string>> resolve_link(const std::string& path);

}  // namespace vantrel::os
