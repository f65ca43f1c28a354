// Where tests that kill or race processes keep their index: a directory in
// memory (/dev/shm) when there is one, else the system's temporary directory;
// VANTREL_TEST_DIR names another (a disk's, to put flushes on a disk).
// A process that is killed loses nothing it wrote to a shared mapping or a
// file, on any file system, so a memory directory tests the same outcomes
// with flushes that cost no disk waits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vantrel::testing {

inline std::filesystem::path scratch_parent() {
  if (const char* chosen = std::getenv("VANTREL_TEST_DIR"); chosen != nullptr && *chosen != '\0') return chosen;
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace vantrel::testing
