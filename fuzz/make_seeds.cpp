// Writes the seed corpus of the index fuzzer into a directory: small indexes
// of the current format (empty; vectors with links; cosine in half precision
// with custom ids and deletions) and files of the older format.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../tests/legacy/legacy_file.hpp"
#include "index/vector_index.hpp"

namespace {

using namespace vantrel;

std::vector<float> random_vectors(std::size_t count, std::uint32_t dimensions, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<float> floats(count * dimensions);
  for (float& f : floats) f = component(random);
  return floats;
}

void current(const std::filesystem::path& dir, const std::string& name, std::size_t count, std::uint8_t metric,
             std::uint8_t precision, bool custom) {
  const std::filesystem::path work = dir / "work";
  std::filesystem::create_directories(work);
  const std::string path = (work / name).string();
  {
    auto index = VectorIndex::open(
        path, 4, IndexOptions{.ef_construction = 16, .ef_search = 16, .max_connections = 4, .metric = metric,
                              .precision = precision});
    if (!index) {
      std::fprintf(stderr, "%s\n", index.error().text().c_str());
      std::exit(1);
    }
    const std::vector<float> vectors = random_vectors(count, 4, count);
    if (custom) {
      std::vector<std::uint64_t> ids(count);
      for (std::size_t i = 0; i < count; ++i) ids[i] = 1000 + 7 * i;
      (void)index->add_batch_with_ids(ids, vectors);
      (void)index->delete_id(1007);
    } else if (count > 0) {
      (void)index->add_batch(vectors);
    }
    (void)index->flush();
  }
  std::filesystem::copy_file(path, dir / name, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(work);
}

void older(const std::filesystem::path& dir, const std::string& name, testing::LegacyFile file) {
  file.write((dir / name).string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  current(dir, "empty", 0, kMetricEuclidean, kPrecisionFull, false);
  current(dir, "linked", 40, kMetricEuclidean, kPrecisionFull, false);
  current(dir, "cosine-half-custom", 30, kMetricCosine, kPrecisionHalf, true);

  testing::LegacyFile chain;
  chain.max_connections = 2;
  chain.layer0_connections = 4;
  chain.vectors = random_vectors(6, 4, 1);
  for (std::uint64_t i = 0; i < 6; ++i) {
    testing::LegacyNode node{.id = i, .layer_count = 1, .delete_epoch = 0, .lists = {{(i + 1) % 6, (i + 5) % 6}}};
    chain.nodes.push_back(node);
  }
  chain.nodes[0].layer_count = 2;
  chain.nodes[0].lists.push_back({3});
  chain.nodes[3].layer_count = 2;
  chain.nodes[3].lists.push_back({0});
  chain.entry_level = 1;
  chain.nodes[4].delete_epoch = 1;
  chain.delete_epoch = 1;
  older(dir, "older-chain", chain);
  testing::LegacyFile empty;
  empty.graph = false;
  older(dir, "older-empty", empty);
  return 0;
}
