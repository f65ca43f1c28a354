// Writes the seed corpora of the fuzz targets under a directory, one folder
// per target: for open_index, small indexes of the current format (empty;
// vectors with links; cosine in half precision with custom ids and
// deletions) and files of the older format; for header, the two header
// copies of such indexes; for undo, undo files of real writes into the undo
// target's base index, as they stand and as records to be sealed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../tests/legacy/legacy_file.hpp"
#include "fuzz_support.hpp"
#include "index/vector_index.hpp"
#include "os/fault_seam.hpp"
#include "format/file_header.hpp"
#include "undo_base.hpp"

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

void fail_with(const Error& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  std::exit(1);
}

// The two header copies of the index file `index`, as the header target reads them.
void header_copies(const std::filesystem::path& index, const std::filesystem::path& out) {
  const std::vector<std::uint8_t> file = fuzz::read_all(index.string());
  std::vector<std::uint8_t> copies[2];
  for (unsigned copy = 0; copy < 2; ++copy) {
    std::vector<std::byte> slot(format::kHeaderCopySize);
    std::memcpy(slot.data(), file.data() + copy * format::kHeaderCopySize, slot.size());
    auto parsed = format::from_bytes(slot);
    if (parsed && *parsed) {
      const auto bytes = format::to_bytes(**parsed);
      copies[copy].assign(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
    }
  }
  std::vector<std::uint8_t> seed = {static_cast<std::uint8_t>(copies[0].size() & 0xFF),
                                    static_cast<std::uint8_t>(copies[0].size() >> 8)};
  seed.insert(seed.end(), copies[0].begin(), copies[0].end());
  seed.insert(seed.end(), copies[1].begin(), copies[1].end());
  fuzz::write_all(out.string(), seed);
}

// Undo files of the undo target's base index: one left by adds whose flush
// failed after it had saved the changed lists and written them into the file
// (the index file's sync fails), as it stands, and a few records to be
// sealed.
void undo_files(const std::filesystem::path& dir) {
  const std::filesystem::path work = dir / "work";
  std::filesystem::create_directories(work);
  const std::string path = (work / "base.vantrel").string();
  if (auto hash = fuzz::write_undo_base(path); !hash) fail_with(hash.error());
  {
    auto index = VectorIndex::open(path, fuzz::kUndoBaseDimensions, fuzz::kUndoBaseOptions);
    if (!index) fail_with(index.error());
    if (auto added = index->add_batch(random_vectors(6, fuzz::kUndoBaseDimensions, 3)); !added) {
      fail_with(added.error());
    }
    os::fail_call(os::Syscall::Fsync, EIO, 1);  // the undo file's directory, then the index file
    if (index->flush()) {
      std::fprintf(stderr, "make_seeds: the flush that leaves an undo file did not fail\n");
      std::exit(1);
    }
    os::clear_faults();
  }  // the undo file stays
  std::vector<std::uint8_t> as_it_stands = {1};
  const std::vector<std::uint8_t> undo = fuzz::read_all(path + ".undo");
  as_it_stands.insert(as_it_stands.end(), undo.begin(), undo.end());
  fuzz::write_all((dir / "as-it-stands").string(), as_it_stands);

  // Slot 5 (one layer) and slot 8 (two layers), little-endian.
  const std::vector<std::uint8_t> records = {0,                                                     // sealed
                                             5, 0, 0, 0, 1, 2, 0, 4, 0, 0, 0, 6, 0, 0, 0,           // slot 5
                                             8, 0, 0, 0, 2, 1, 0, 9, 0, 0, 0, 1, 0, 12, 0, 0, 0};  // slot 8
  fuzz::write_all((dir / "sealed-records").string(), records);
  std::filesystem::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::filesystem::path dir = root / "open_index";
  std::filesystem::create_directories(dir);
  current(dir, "empty", 0, kMetricEuclidean, kPrecisionFull, false);
  current(dir, "linked", 40, kMetricEuclidean, kPrecisionFull, false);
  current(dir, "cosine-half-custom", 30, kMetricCosine, kPrecisionHalf, true);
  current(dir, "inner", 30, kMetricInner, kPrecisionFull, false);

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

  const std::filesystem::path headers = root / "header";
  std::filesystem::create_directories(headers);
  for (const char* name : {"linked", "cosine-half-custom", "empty"}) header_copies(dir / name, headers / name);

  const std::filesystem::path undo = root / "undo";
  std::filesystem::create_directories(undo);
  undo_files(undo);
  return 0;
}
