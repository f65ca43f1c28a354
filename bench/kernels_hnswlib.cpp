/*
 * Returns hnswlib's chosen kernel, a plain function pointer that outlives the local space.
 */
#include <hnswlib/hnswlib.h>

#include "kernels_baselines.hpp"

namespace vantrel::bench {

HnswlibL2 hnswlib_l2(std::size_t dim) {
  hnswlib::L2Space space(dim);
  return HnswlibL2{.function = space.get_dist_func(), .dim = dim};
}

}  // namespace vantrel::bench
