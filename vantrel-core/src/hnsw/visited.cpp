#include "hnsw/visited.hpp"

#include <utility>

#include "error.hpp"

namespace vantrel::hnsw {
namespace {

// The thread's cached set. `cache_gone` is a plain flag, readable even while
// the thread's other objects are being destroyed: once the cell is gone, a
// walk (say, from another thread-local's destructor) uses a set of its own,
// which is simply freed.
thread_local bool cache_gone = false;

struct Cell {
  VisitedFilter filter;
  ~Cell() { cache_gone = true; }
};
thread_local Cell cell;

}  // namespace

Visited Visited::take(std::uint64_t capacity) {
  // Moving the cached set out leaves an empty one in the cell; nothing is
  // allocated unless the set must grow.
  VisitedFilter filter;
  if (!cache_gone) {
    filter = std::move(cell.filter);
    cell.filter = VisitedFilter{};
  }

  for (std::uint64_t i = 0; i < filter.touched_len; ++i) {
    const std::uint64_t w = filter.touched[i];
    if (w >= filter.words.size()) panic("a visited set lists a word it does not have");
    filter.words[w] = 0;
  }
  filter.touched_len = 0;

  const std::uint64_t needed = capacity / 64 + (capacity % 64 != 0 ? 1 : 0);
  if (filter.words.size() < needed) filter.words.resize(needed, 0);
  if (filter.touched.size() <= filter.words.size()) filter.touched.resize(filter.words.size() + 1, 0);
  filter.capacity = capacity;
  return Visited(std::move(filter));
}

Visited::Visited(Visited&& other) noexcept : filter_(std::move(other.filter_)), owned_(std::exchange(other.owned_, false)) {}

Visited::~Visited() {
  if (!owned_ || cache_gone) return;
  cell.filter = std::move(filter_);
}

}  // namespace vantrel::hnsw
