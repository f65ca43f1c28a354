// An index as the C functions show it (live ids in slot order, each one's
// vector, the deleted vectors not yet compacted away) and a copy of the
// calling thread's last error: for tests that drive the C interface and
// compare what it holds with what their calls should have left.
//
// Used by one test thread at a time; nothing here is shared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "vantrel.h"

namespace vantrel::testing {

struct IndexState {
  std::vector<std::uint64_t> ids;  // live ids, in slot order
  std::map<std::uint64_t, std::vector<float>> vectors;
  std::uint64_t deleted = 0;

  bool operator==(const IndexState&) const = default;
};

inline void PrintTo(const IndexState& state, std::ostream* out) {
  *out << state.ids.size() << " live ids {";
  for (std::size_t i = 0; i < state.ids.size(); ++i) *out << (i == 0 ? "" : ", ") << state.ids[i];
  *out << "}, " << state.deleted << " deleted";
}

struct LastError {
  std::int32_t code = 0;
  std::string message;
};

inline LastError last_error() {
  const char* message = vantrel_last_error_message();
  return LastError{vantrel_last_error_code(), message == nullptr ? std::string() : std::string(message)};
}

// Reads everything `index` holds through the C functions; a failing call is
// a test failure (and leaves the state incomplete).
inline IndexState state_of(vantrel_index* index) {
  IndexState state;
  const std::uint32_t dimensions = vantrel_dimensions(index);
  const std::size_t total = vantrel_ids(index, nullptr, 0);
  EXPECT_EQ(vantrel_last_error_code(), 0) << last_error().message;
  state.ids.resize(total);
  EXPECT_EQ(vantrel_ids(index, state.ids.data(), state.ids.size()), total);
  for (const std::uint64_t id : state.ids) {
    std::vector<float> vector(dimensions);
    EXPECT_EQ(vantrel_get(index, id, vector.data(), vector.size()), 1) << "id " << id << ": " << last_error().message;
    state.vectors[id] = std::move(vector);
  }
  state.deleted = vantrel_deleted_count(index);
  EXPECT_EQ(vantrel_last_error_code(), 0) << last_error().message;
  return state;
}

}  // namespace vantrel::testing
