// libFuzzer target: the undo file read back by a writer's open. A small
// committed index is made once (always the same, see undo_base.hpp); each
// input becomes the undo file beside a fresh copy of it, which the check reads
// as a reader does; then the index is opened as a writer (which restores what
// the undo file holds), searched and checked.
//
// The first input byte chooses the form. Odd: the rest is the file as it
// stands. Even: the rest is read as records (slot, layer count, lists) and
// each gets the checksum of the committed index, so that inputs reach the
// restoring code and not only the checks that refuse a record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "index/integrity_check.hpp"
#include "index/vector_index.hpp"
#include "undo_base.hpp"
#include "storage/undo_log.hpp"
#include "format/xxh3.hpp"

namespace {

using namespace vantrel;

struct Base {
  std::vector<std::uint8_t> index_bytes;
  std::uint64_t graph_hash = 0;
};

Base make_base(const fuzz::Workspace& workspace) {
  const std::string path = workspace.file("base.vantrel");
  auto hash = fuzz::write_undo_base(path);
  if (!hash) {
    std::fprintf(stderr, "%s\n", hash.error().text().c_str());
    std::abort();
  }
  Base base{fuzz::read_all(path), *hash};
  workspace.clear();
  return base;
}

// The undo file's bytes: the magic, then each record read from `body` (slot
// u32, layer count u8 taken modulo 8, per layer a u16 count taken modulo 64
// and that many u32 entries) followed by its checksum; a cut-short last
// record is kept as it is.
std::vector<std::uint8_t> sealed(std::span<const std::uint8_t> body, std::uint64_t seed) {
  const auto* magic = reinterpret_cast<const std::uint8_t*>(storage::kUndoMagic.data());
  std::vector<std::uint8_t> file(magic, magic + storage::kUndoMagic.size());
  std::vector<std::uint8_t> record;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t start = at;
    bool whole = body.size() - at >= 5;
    record.clear();
    if (whole) {
      const std::uint8_t layers = body[at + 4] % 8;
      record.insert(record.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                    body.begin() + static_cast<std::ptrdiff_t>(at + 4));
      record.push_back(layers);
      at += 5;
      for (std::size_t layer = 0; layer < layers && whole; ++layer) {
        if (body.size() - at < 2) {
          whole = false;
          break;
        }
        const std::size_t count = (body[at] | (body[at + 1] << 8)) % 64;
        at += 2;
        if (body.size() - at < 4 * count) {
          whole = false;
          break;
        }
        record.push_back(static_cast<std::uint8_t>(count));
        record.push_back(0);
        record.insert(record.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                      body.begin() + static_cast<std::ptrdiff_t>(at + 4 * count));
        at += 4 * count;
      }
    }
    if (!whole) {
      file.insert(file.end(), body.begin() + static_cast<std::ptrdiff_t>(start), body.end());
      break;
    }
    file.insert(file.end(), record.begin(), record.end());
    const std::uint64_t checksum = format::xxh3_64(std::as_bytes(std::span(record)), seed);
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<std::uint8_t>(checksum >> (8 * i)));
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Workspace workspace("undo");
  static const Base base = make_base(workspace);
  if (size == 0) return 0;
  workspace.clear();
  const std::string path = workspace.file("index.vantrel");
  fuzz::write_all(path, base.index_bytes);
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 1) {
    fuzz::write_all(path + ".undo", rest);
  } else {
    fuzz::write_all(path + ".undo", sealed(rest, base.graph_hash));
  }
  // Readers read the undo file too, before any writer restores it: the check
  // opens the snapshot as a reader does and parses the whole file.
  (void)check_index(path);
  auto index = VectorIndex::open(path, fuzz::kUndoBaseDimensions, fuzz::kUndoBaseOptions);
  if (index) {
    fuzz::exercise(*index, fuzz::kUndoBaseDimensions);
    (void)check_index(path);
  }
  return 0;
}
