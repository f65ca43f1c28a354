// Built in place of faiss_baseline.cpp when FAISS was not found.
#include "baselines.hpp"

namespace vantrel::bench {

std::unique_ptr<AnnBaseline> make_faiss_baseline() { return nullptr; }

std::vector<std::uint64_t> faiss_load_and_answer(const std::string&, const float*, std::size_t) { return {}; }

}  // namespace vantrel::bench
