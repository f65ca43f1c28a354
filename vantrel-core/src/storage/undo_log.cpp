#include "undo_log.hpp"

#include <fcntl.h>

#include <vector>

#include "../os/filesystem.hpp"
#include "storage.hpp"

namespace vantrel::storage {
namespace {

// An I/O error of the undo file: what failed and what to do, caused by the
// OS error of the failed call.
Error undo_file_error(std::string message, const Error& cause) {
  return Error({Raised{ErrorKind::Io, std::move(message)}, OsError{cause.os_code()}});
}

}  // namespace

Undo::Undo(std::string path, std::uint64_t graph_hash) : path_(std::move(path)), graph_hash_(graph_hash) {}

Status Undo::append(std::span<const std::byte> records) {
  std::uint64_t end = 0;
  {
    std::lock_guard lock(file_mutex_);
    if (sync_failure_) return fail(Error(sync_failure_->chain()));
    if (auto written = write_locked(records); !written) return written;
    end = bytes_written_;
  }
  return sync_through(end);
}

Status Undo::write_locked(std::span<const std::byte> records) {
  if (!file_) {
    auto created = os::File::open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!created) {
      return fail(undo_file_error(
          "Can't create " + path_ + "\nhelp: check that the index's directory is writable and its disk has room",
          created.error()));
    }
    file_ = std::move(*created);
    bytes_written_ = 0;
  }
  // A file with nothing written yet (new, or cut back after a failed first
  // write) starts with the magic.
  std::vector<std::byte> with_magic;
  if (bytes_written_ == 0) {
    with_magic.reserve(kUndoMagic.size() + records.size());
    with_magic.insert(with_magic.end(), kUndoMagic.begin(), kUndoMagic.end());
    with_magic.insert(with_magic.end(), records.begin(), records.end());
    records = with_magic;
  }
  if (auto written = file_->write_all(records); !written) {
    (void)file_->set_length(bytes_written_);
    (void)file_->seek(bytes_written_);
    return fail(undo_file_error("Can't write " + path_ + "\nhelp: check that the disk has room and is writable",
                                written.error()));
  }
  bytes_written_ += records.size();
  return {};
}

Status Undo::sync_through(std::uint64_t end) {
  std::lock_guard sync_lock(sync_mutex_);
  if (bytes_durable_ >= end && name_durable_) return {};  // another thread's sync covered it
  const os::File* file = nullptr;
  std::uint64_t target = 0;
  {
    std::lock_guard lock(file_mutex_);
    if (sync_failure_) return fail(Error(sync_failure_->chain()));
    // The file stays open while records are appended; only the writer's
    // exclusive steps (commit, close) close it.
    file = &*file_;
    target = bytes_written_;  // this sync covers every record written so far
  }
  Status synced = file->data_sync();
  if (!synced) synced = fail(with_context(std::move(synced.error()), "Failed to sync the undo file"));
  if (synced && !name_durable_) {
    synced = Storage::sync_dir(path_);
    if (synced) name_durable_ = true;
  }
  if (!synced) {
    std::lock_guard lock(file_mutex_);
    sync_failure_.emplace(synced.error().chain());
    return synced;
  }
  bytes_durable_ = target;
  return {};
}

bool Undo::broken() const {
  std::lock_guard lock(file_mutex_);
  return sync_failure_.has_value();
}

void Undo::close_and_delete() noexcept {
  std::lock_guard sync_lock(sync_mutex_);
  std::lock_guard lock(file_mutex_);
  if (file_) {
    file_->close();
    file_.reset();
  }
  (void)os::unlink_path(path_);
  bytes_written_ = 0;
  sync_failure_.reset();
  bytes_durable_ = 0;
  name_durable_ = false;
}

}  // namespace vantrel::storage
