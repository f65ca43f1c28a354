/*
 * Works on paths rather than open files, turning errno into a returned error. Rename and unlink
 * ask for a planned fault first, then tell the observer, then make the call.
 */
#include "filesystem.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fault_point.hpp"

namespace vantrel::os {

using detail::injected_fault;

Result<PathStatus> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
  PathStatus status;
  status.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  status.is_directory = S_ISDIR(st.st_mode);
  return status;
}

Status rename_path(const std::string& from, const std::string& to) {
  if (int e = injected_fault(Syscall::Rename)) return fail(os_error(e));
  // Reported while both names are still as they were, so the observer can look at them. The rename
  // itself may still fail afterwards.
  detail::note_renaming(from, to);
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Status unlink_path(const std::string& path) {
  if (int e = injected_fault(Syscall::Unlink)) return fail(os_error(e));
  detail::note_unlinking(path);
  if (::unlink(path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<std::optional<std::string>> resolve_link(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISLNK(st.st_mode)) return std::optional<std::string>();
  // Given a null buffer, realpath allocates the result with malloc, hence free. A link whose
  // target is missing ends as an error, not as nullopt.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error(errno));
  return std::optional<std::string>(resolved.get());
}

}  // namespace vantrel::os
