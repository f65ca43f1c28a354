// The size-first records of the C interface (vantrel_open_options,
// vantrel_search_options): `read_record` turns the caller's record, of any
// size its release declares, into this release's own. Fields an older
// caller's record lacks are 0 (their defaults); bytes of a newer caller's
// record beyond this release's are refused unless every one is 0; a NULL
// record is all defaults. The caller's memory is read during the call only.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "index_handle.hpp"

namespace vantrel::ffi {

// No record grows beyond a page (as openat2's and clone3's do not): a larger
// size is a field left uninitialised, not a record.
inline constexpr std::size_t kLargestRecord = 4096;

template <class Record>
Result<Record> read_record(const Record* given, const char* name) {
  static_assert(offsetof(Record, size) == 0 && sizeof(Record::size) == sizeof(std::size_t));
  Record record{};
  record.size = sizeof(Record);
  if (given == nullptr) return record;
  const auto* bytes = reinterpret_cast<const unsigned char*>(given);
  std::size_t size = 0;
  std::memcpy(&size, bytes, sizeof size);
  if (size < sizeof(std::size_t)) {
    return argument_error("options->size is " + std::to_string(size) + ", but a " + name +
                          " holds at least its size field (" + std::to_string(sizeof(std::size_t)) +
                          " bytes)\nhelp: set size = sizeof(" + name + ")");
  }
  if (size > kLargestRecord) {
    return argument_error("options->size is " + std::to_string(size) + ", larger than any " + name + " can be (" +
                          std::to_string(kLargestRecord) + " bytes)\nhelp: set size = sizeof(" + name +
                          "); is the record initialised?");
  }
  for (std::size_t offset = sizeof(Record); offset < size; ++offset) {
    if (bytes[offset] != 0) {
      return argument_error("options sets byte " + std::to_string(offset) + " of " + name + ", beyond the " +
                            std::to_string(sizeof(Record)) + " bytes this release (" VANTREL_VERSION
                            ") knows\nhelp: leave the fields of a newer release at 0, or link the release whose "
                            "vantrel.h you compiled with");
    }
  }
  std::memcpy(&record, bytes, std::min(size, sizeof(Record)));
  return record;
}

// The refusal of flag bits outside `known`; `advice` names the flags.
inline Status check_flags(std::uint32_t flags, std::uint32_t known, const char* advice) {
  if ((flags & ~known) == 0) return {};
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(flags));
  return argument_error("options->flags is " + std::string(hex) +
                        ", which sets bits this release doesn't know\nhelp: combine " + advice);
}

}  // namespace vantrel::ffi
