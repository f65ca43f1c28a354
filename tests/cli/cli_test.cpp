// The `vantrel` command run as a user runs it: every input format, ids from
// files, filters, settings read from an existing index, usage errors, bad
// and missing files, `check` on a damaged index and beside a writer that
// keeps adding in another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "../support/temp_dir.hpp"
#include "distance/half.hpp"
#include "index/vector_index.hpp"
#include "storage/storage.hpp"

namespace vantrel {
namespace {

using testing::TempDir;

constexpr std::size_t kCount = 200;
constexpr std::size_t kDimensions = 8;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string quoted(const std::string& word) {
  std::string text = "'";
  for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

class Command : public ::testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& arguments) {
    std::string line = quoted(VANTREL_COMMAND);
    for (const std::string& argument : arguments) line += " " + quoted(argument);
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    line += " > " + quoted(out) + " 2> " + quoted(err) + " < /dev/null";
    const int raw = std::system(line.c_str());
    Outcome result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  std::string file(const std::string& name) const { return dir.file(name); }

  // Small whole numbers, exact in every format (uint8, float16); vector i
  // starts with i's two bytes, so no two are alike.
  std::vector<float> vectors(std::size_t count = kCount, std::uint64_t seed = 3) const {
    std::mt19937_64 random(seed);
    std::vector<float> floats(count * kDimensions);
    for (std::size_t i = 0; i < count; ++i) {
      floats[i * kDimensions] = float(i % 256);
      floats[i * kDimensions + 1] = float(i / 256);
      for (std::size_t d = 2; d < kDimensions; ++d) floats[i * kDimensions + d] = float(random() % 256);
    }
    return floats;
  }

  nlohmann::json info(const std::string& index) {
    const Outcome shown = run({"info", index, "--json"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return nlohmann::json::parse(shown.out);
  }

  // Each query's nearest id and distance, from tsv output.
  static std::vector<std::pair<std::uint64_t, float>> nearest(const std::string& tsv) {
    std::vector<std::pair<std::uint64_t, float>> found;
    std::istringstream lines(tsv);
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header, "query\trank\tid\tdistance");
    std::size_t query, rank;
    std::uint64_t id;
    float distance;
    while (lines >> query >> rank >> id >> distance) {
      if (rank == 1) found.emplace_back(id, distance);
    }
    return found;
  }

  TempDir dir;
};

// --- Writers of the input formats ---

void write_file(const std::string& path, const std::string& bytes, bool gzipped = false) {
  if (gzipped) {
    gzFile file = ::gzopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    ::gzclose(file);
    return;
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void append(std::string& bytes, T value, bool big_endian = false) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  if (big_endian) std::reverse(raw, raw + sizeof(T));
  bytes.append(raw, sizeof(T));
}

std::string npy(const std::string& descr, const std::string& shape, const std::string& data, bool fortran = false) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string bytes = "\x93NUMPY\x01";
  bytes += '\0';
  append<std::uint16_t>(bytes, static_cast<std::uint16_t>(header.size()));
  return bytes + header + data;
}

// The vectors as a .npy of `descr` (f4, f8 or f2 with a byte order), in C or Fortran order.
std::string npy_vectors(const std::vector<float>& floats, const std::string& descr, bool fortran) {
  const std::size_t count = floats.size() / kDimensions;
  const bool big = descr[0] == '>';
  std::string data;
  for (std::size_t k = 0; k < floats.size(); ++k) {
    const std::size_t row = fortran ? k % count : k / kDimensions;
    const std::size_t column = fortran ? k / count : k % kDimensions;
    const float value = floats[row * kDimensions + column];
    if (descr.substr(1) == "f4") append<float>(data, value, big);
    if (descr.substr(1) == "f8") append<double>(data, value, big);
    if (descr.substr(1) == "f2") append<std::uint16_t>(data, half::narrow(value), big);
  }
  return npy(descr, "(" + std::to_string(count) + ", " + std::to_string(kDimensions) + ")", data, fortran);
}

std::string fvecs(const std::vector<float>& floats) {
  std::string bytes;
  for (std::size_t i = 0; i < floats.size(); ++i) {
    if (i % kDimensions == 0) append<std::int32_t>(bytes, kDimensions);
    append<float>(bytes, floats[i]);
  }
  return bytes;
}

std::string fbin(const std::vector<float>& floats) {
  std::string bytes;
  append<std::uint32_t>(bytes, static_cast<std::uint32_t>(floats.size() / kDimensions));
  append<std::uint32_t>(bytes, kDimensions);
  for (const float f : floats) append<float>(bytes, f);
  return bytes;
}

// An IDX file of 2 x 4 images (so 8 values each) in uint8 or big-endian float32.
std::string idx(const std::vector<float>& floats, bool as_float) {
  std::string bytes("\0\0", 2);
  bytes += static_cast<char>(as_float ? 0x0D : 0x08);
  bytes += '\3';
  append<std::uint32_t>(bytes, static_cast<std::uint32_t>(floats.size() / kDimensions), true);
  append<std::uint32_t>(bytes, 2, true);
  append<std::uint32_t>(bytes, 4, true);
  for (const float f : floats) {
    if (as_float) {
      append<float>(bytes, f, true);
    } else {
      bytes += static_cast<char>(static_cast<std::uint8_t>(f));
    }
  }
  return bytes;
}

TEST_F(Command, EveryInputFormatBuildsAnIndexThatFindsEachVector) {
  const std::vector<float> floats = vectors();
  struct Format {
    std::string name;
    std::string bytes;
    bool gzipped = false;
  };
  const std::vector<Format> formats = {
      {"c.npy", npy_vectors(floats, "<f4", false)},
      {"fortran.npy", npy_vectors(floats, "<f4", true)},
      {"doubles.npy", npy_vectors(floats, "<f8", false)},
      {"doubles-fortran.npy", npy_vectors(floats, "<f8", true)},
      {"halves.npy", npy_vectors(floats, "<f2", false)},
      {"big-endian.npy", npy_vectors(floats, ">f4", false)},
      {"zipped.npy.gz", npy_vectors(floats, "<f4", false), true},
      {"base.fvecs", fvecs(floats)},
      {"base.fbin", fbin(floats)},
      {"images-idx3-ubyte", idx(floats, false)},
      {"images-idx3-ubyte.gz", idx(floats, false), true},
      {"floats.idx.gz", idx(floats, true), true},
  };
  const std::string queries = file("queries.fvecs");
  write_file(queries, fvecs(floats));
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    const std::string input = file(format.name);
    const std::string index = file(format.name + ".vantrel");
    write_file(input, format.bytes, format.gzipped);
    const Outcome built = run({"build", index, "--input", input, "--max-connections", "8", "--threads", "1"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_NE(built.out.find("Added 200 vectors of 8 dimensions"), std::string::npos) << built.out;
    const Outcome searched = run({"search", index, "--query", queries, "-k", "3"});
    ASSERT_EQ(searched.status, 0) << searched.err;
    const auto found = nearest(searched.out);
    ASSERT_EQ(found.size(), kCount);
    for (std::size_t q = 0; q < kCount; ++q) {
      EXPECT_EQ(found[q].first, q);
      EXPECT_EQ(found[q].second, 0.0f);
    }
  }
}

TEST_F(Command, IdsFromFilesAndFilteredSearches) {
  const std::vector<float> floats = vectors();
  const std::string input = file("base.fbin");
  write_file(input, fbin(floats));
  // Ids 1000, 1007, ... as int64 .npy; the same as text for a second index.
  std::string id_data, id_text;
  for (std::size_t i = 0; i < kCount; ++i) {
    append<std::int64_t>(id_data, static_cast<std::int64_t>(1000 + 7 * i));
    id_text += std::to_string(1000 + 7 * i) + (i % 2 ? "\r\n" : "\n");
  }
  write_file(file("ids.npy"), npy("<i8", "(" + std::to_string(kCount) + ",)", id_data));
  write_file(file("ids.txt"), id_text);
  for (const std::string ids : {"ids.npy", "ids.txt"}) {
    SCOPED_TRACE(ids);
    const std::string index = file(ids + ".vantrel");
    const Outcome built = run({"build", index, "--input", input, "--ids", file(ids)});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(info(index)["custom_ids"].get<bool>());
    const Outcome searched = run({"search", index, "--query", input, "-k", "1"});
    ASSERT_EQ(searched.status, 0) << searched.err;
    const auto found = nearest(searched.out);
    ASSERT_EQ(found.size(), kCount);
    for (std::size_t q = 0; q < kCount; ++q) EXPECT_EQ(found[q].first, 1000 + 7 * q);
  }

  // Allowed: only the listed ids come back; excluded: a vector's own id never does.
  const std::string index = file("ids.npy.vantrel");
  write_file(file("allowed.txt"), "1000\n1007\n1014\n");
  const Outcome allowed = run({"search", index, "--query", input, "-k", "5", "--allowed", file("allowed.txt"), "--format",
                           "json"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  std::istringstream lines(allowed.out);
  std::string line;
  std::size_t queries = 0;
  while (std::getline(lines, line)) {
    const auto object = nlohmann::json::parse(line);
    EXPECT_EQ(object["query"].get<std::size_t>(), queries);
    ASSERT_EQ(object["ids"].size(), 3u);
    ASSERT_EQ(object["distances"].size(), 3u);
    for (const auto& id : object["ids"]) EXPECT_TRUE(id == 1000 || id == 1007 || id == 1014);
    EXPECT_LE(object["distances"][0].get<double>(), object["distances"][1].get<double>());
    ++queries;
  }
  EXPECT_EQ(queries, kCount);
  write_file(file("excluded.txt"), "1000\n");
  const Outcome excluded = run({"search", index, "--query", input, "-k", "1", "--excluded", file("excluded.txt")});
  ASSERT_EQ(excluded.status, 0) << excluded.err;
  const auto found = nearest(excluded.out);
  ASSERT_FALSE(found.empty());
  EXPECT_NE(found[0].first, 1000u);
  EXPECT_GT(found[0].second, 0.0f);
}

TEST_F(Command, AnExistingIndexKeepsItsSettings) {
  const std::string index = file("index.vantrel");
  write_file(file("first.fvecs"), fvecs(vectors(100, 1)));
  write_file(file("second.fvecs"), fvecs(vectors(100, 2)));
  ASSERT_EQ(run({"build", index, "--input", file("first.fvecs"), "--metric", "cosine", "--precision", "half",
                 "--max-connections", "6", "--ef-construction", "40"})
                .status,
            0);
  const Outcome again = run({"build", index, "--input", file("second.fvecs")});
  ASSERT_EQ(again.status, 0) << again.err;
  const nlohmann::json shown = info(index);
  EXPECT_EQ(shown["dimensions"], kDimensions);
  EXPECT_EQ(shown["metric"], "cosine");
  EXPECT_EQ(shown["precision"], "half");
  EXPECT_EQ(shown["max_connections"], 6);
  EXPECT_EQ(shown["len"], 200);
  EXPECT_EQ(shown["undo_pending"], false);
  const Outcome text = run({"info", index});
  EXPECT_NE(text.out.find("metric:"), std::string::npos);

  const Outcome other_metric = run({"build", index, "--input", file("second.fvecs"), "--metric", "euclidean"});
  EXPECT_EQ(other_metric.status, 1);
  EXPECT_NE(other_metric.err.find("was created with cosine distance"), std::string::npos) << other_metric.err;
  write_file(file("wide.fbin"), [] {
    std::string bytes;
    append<std::uint32_t>(bytes, 1);
    append<std::uint32_t>(bytes, 3);
    for (int i = 0; i < 3; ++i) append<float>(bytes, 1.0f);
    return bytes;
  }());
  const Outcome other_dimensions = run({"build", index, "--input", file("wide.fbin")});
  EXPECT_EQ(other_dimensions.status, 1);
  EXPECT_NE(other_dimensions.err.find("holds vectors of 8 dimensions, not 3"), std::string::npos)
      << other_dimensions.err;
  EXPECT_EQ(info(index)["len"], 200);
}

TEST_F(Command, DeleteAndCompact) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  const Outcome deleted = run({"delete", index, "3", "5", "100000"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_NE(deleted.out.find("Deleted 2 of 3 ids"), std::string::npos) << deleted.out;
  EXPECT_NE(deleted.out.find("not present: 100000"), std::string::npos) << deleted.out;
  EXPECT_EQ(info(index)["deleted"], 2);
  const Outcome compacted = run({"compact", index});
  ASSERT_EQ(compacted.status, 0) << compacted.err;
  const nlohmann::json shown = info(index);
  EXPECT_EQ(shown["deleted"], 0);
  EXPECT_EQ(shown["len"], kCount - 2);
  const Outcome searched = run({"search", index, "--query", file("base.fvecs"), "-k", "1"});
  ASSERT_EQ(searched.status, 0);
  const auto found = nearest(searched.out);
  EXPECT_NE(found[3].first, 3u);
  EXPECT_EQ(found[4].first, 4u);
  // Neither creates an index where there is none.
  EXPECT_EQ(run({"delete", file("absent.vantrel"), "1"}).status, 1);
  EXPECT_EQ(run({"compact", file("absent.vantrel")}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(file("absent.vantrel")));
}

TEST_F(Command, BadInputsFailWithTheirReason) {
  std::string ints;
  for (int i = 0; i < 16; ++i) append<std::int32_t>(ints, i);
  write_file(file("ints.npy"), npy("<i4", "(2, 8)", ints));
  write_file(file("flat.npy"), npy("<f4", "(16,)", std::string(64, '\0')));
  write_file(file("short.npy"), npy("<f4", "(200, 8)", std::string(64, '\0')));
  write_file(file("notes.txt"), "hello\n");
  write_file(file("ragged.fvecs"), fvecs(vectors(2)).substr(0, 40));
  write_file(file("base.fvecs"), fvecs(vectors(2)));
  write_file(file("ids.txt"), "1\nseven\n");
  write_file(file("float-ids.npy"), npy("<f4", "(2,)", std::string(8, '\0')));
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string index = file("index.vantrel");
  const std::vector<Case> cases = {
      {{"build", index, "--input", file("ints.npy")},
       "holds int32 values ('<i4'), but vectors are read from float32, float64 or float16 arrays"},
      {{"build", index, "--input", file("flat.npy")}, "holds an array of shape (16,), but vectors come as a 2-D array"},
      {{"build", index, "--input", file("short.npy")}, "ends before its data"},
      {{"build", index, "--input", file("notes.txt")}, "is in a format this command doesn't read"},
      {{"build", index, "--input", file("ragged.fvecs")}, "ends inside vector 1"},
      {{"build", index, "--input", file("missing.npy")}, "There is no file"},
      {{"build", index, "--input", file("base.fvecs"), "--ids", file("ids.txt")},
       "has \"seven\" on line 2, which is not an id"},
      {{"build", index, "--input", file("base.fvecs"), "--ids", file("float-ids.npy")},
       "but ids are read from an array of integers"},
      {{"search", index, "--query", file("base.fvecs")}, "There is no index at"},
      {{"info", index}, "There is no index at"},
      {{"check", index}, "There is no index at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    const Outcome failed = run(c.arguments);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(c.message), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("help: "), std::string::npos) << failed.err;
    EXPECT_FALSE(std::filesystem::exists(index));
  }
}

TEST_F(Command, UsageErrorsAndHelp) {
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"frobnicate"},
      {"build", file("i")},
      {"build", file("i"), "--input", "x.npy", "--metric", "manhattan"},
      {"build", file("i"), "--input", "x.npy", "--max-connections", "1"},
      {"search", file("i")},
      {"search", file("i"), "--query", "q.npy", "-k", "0"},
      {"search", file("i"), "--query", "q.npy", "--format", "xml"},
      {"delete", file("i")},
      {"delete", file("i"), "seven"},
      {"info"},
      {"check", file("i"), "--all"},
  };
  for (const auto& arguments : usage_errors) {
    EXPECT_EQ(run(arguments).status, 2) << (arguments.empty() ? "" : arguments[0]);
  }
  for (const std::string command : {"", "build", "search", "info", "check", "delete", "compact"}) {
    const Outcome help = command.empty() ? run({"--help"}) : run({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find("Usage"), std::string::npos) << command;
  }
}

TEST_F(Command, CheckRejectsADamagedIndex) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  const Outcome sound = run({"check", index});
  EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
  EXPECT_NE(sound.out.find("is sound: 200 vectors, 0 deleted"), std::string::npos) << sound.out;

  // Slot 4's first layer-0 entry made a link to itself.
  std::uint64_t at = 0;
  {
    auto storage = storage::Storage::open_read_only(index, kDimensions);
    ASSERT_TRUE(storage.has_value());
    const storage::SlotPosition p = storage->geometry().locate(4);
    const storage::Segment& segment = storage->segment(p.segment);
    at = segment.region.file_offset() + segment.record_offset + p.index * storage->geometry().record_bytes() + 8;
  }
  std::fstream bytes(index, std::ios::binary | std::ios::in | std::ios::out);
  bytes.seekp(static_cast<std::streamoff>(at));
  const std::uint32_t self = 4;
  bytes.write(reinterpret_cast<const char*>(&self), 4);
  bytes.close();
  const Outcome damaged = run({"check", index});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find("problem: Slot 4 layer 0 links to itself"), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.err.find("is damaged: 1 problem"), std::string::npos) << damaged.err;
}

TEST_F(Command, CheckAcceptsAnIndexWhileAWriterAppendsInAnotherProcess) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  const std::string ready = file("writer-ready");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: batches of new vectors, a deletion and a flush, until killed.
    auto writer = VectorIndex::open(index, kDimensions, IndexOptions{});
    if (!writer) ::_exit(3);
    std::ofstream(ready) << "open";
    std::mt19937_64 random(11);
    std::uniform_real_distribution<float> component(0.0f, 255.0f);
    for (std::uint64_t round = 0;; ++round) {
      std::vector<float> batch(40 * kDimensions);
      for (float& f : batch) f = component(random);
      if (!writer->add_batch(batch)) ::_exit(4);
      if (round % 3 == 0 && !writer->delete_id(round)) ::_exit(5);
      if (round % 2 == 0 && !writer->flush()) ::_exit(6);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(ready));
  for (int i = 0; i < 8; ++i) {
    const Outcome checked = run({"check", index});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the writer stopped early with status " << status;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  // What a writer killed at any moment leaves is sound too (its undo file
  // repairs the lists at the next writer open).
  const Outcome after = run({"check", index});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_GT(info(index)["len"].get<std::uint64_t>(), kCount);
}

}  // namespace
}  // namespace vantrel
