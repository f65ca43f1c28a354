// Read-ahead for scans that visit slots in ascending order (the exact search
// of a filtered query, compaction, the integrity check, building the id
// table). Without it such a scan of a cold file would read one page per
// fault (on a mapping advised for random access) or one read-around of the
// device's window per fault (elsewhere); with it, each time the scan
// enters the next window of slots (about 8 MiB of what it reads) the window
// after that is asked for too, and the kernel reads ahead of the scan in
// large pieces. The scan names the areas it reads (Storage::SlotAreas).
//
// One scan on one thread; the Storage must outlive the ScanAhead.
#pragma once

#include <cstdint>

#include "storage.hpp"

namespace vantrel::storage {

class ScanAhead {
 public:
  ScanAhead(const Storage& storage, unsigned areas) noexcept;

  // The scan is about to read `slot`.
  void reach(std::uint64_t slot) noexcept {
    if (slot >= next_) ask(slot);
  }

 private:
  void ask(std::uint64_t slot) noexcept;

  const Storage& storage_;
  unsigned areas_;
  std::uint64_t window_ = 1;  // slots
  std::uint64_t next_ = 0;    // the slot at which to ask again
  std::uint64_t asked_to_ = 0;
};

}  // namespace vantrel::storage
