// The `vantrel` command run as a user runs it: every input format (and
// standard input), ids from files, filters, settings read from an existing
// index and --append, usage errors and numbers that must not wrap, output
// formats, messages in the command's terms, bad and missing files, files
// that are no index or a damaged one, progress on a terminal, `check` on a
// damaged index and beside a writer that keeps adding in another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../support/small_file_system.hpp"
#include "../support/temp_dir.hpp"
#include "../support/writer_lock.hpp"
#include "distance/half.hpp"
#include "index/vector_index.hpp"
#include "os/fault_seam.hpp"
#include "storage/storage.hpp"

namespace vantrel {
namespace {

using testing::SmallFileSystem;
using testing::TempDir;

// Several tests write this count into the text they expect ("Added 200 vectors", "200/200", a
// shape of "(200, 8)"), so a new value means changing those strings too. Staying at or below 256
// also keeps the second component of vectors() at 0 for the default set.
constexpr std::size_t kCount = 200;
// The image shapes 2 x 4 in idx() and the cubes of npy_vectors() multiply out to this 8, and
// messages such as "holds vectors of 8 dimensions" spell it out. Changing it here alone would
// write files whose headers disagree with their data.
constexpr std::size_t kDimensions = 8;

struct Outcome {
  // Stays -1 when the process did not exit by itself (a signal ended it, or no terminal could be
  // opened). No test expects -1, so such a run fails whichever status it asked for.
  int status = -1;
  std::string out, err;
};

// Returns an empty string for a file that can't be opened, so a missing output file looks like a
// command that printed nothing.
std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Wraps a word in single quotes so the shell passes it on unchanged. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word becomes
// '' and so still counts as an argument.
std::string quoted(const std::string& word) {
  std::string text = "'";
  for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// st_blocks counts units of 512 bytes whatever the file system's block size, so the factor is
// fixed. If stat fails, the expectation records it and the zeroed struct makes the result 0.
std::uint64_t disk_use(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// Sizes as the command prints them.
std::string size_text(std::uint64_t bytes) {
  // The unit changes at exactly 1 MiB and 1 GiB, and GiB get two decimals instead of one: 1536
  // bytes give "1.5 KiB", 1048576 give "1.0 MiB". One byte below the limit rounds to "1024.0 KiB".
  // The compact test compares this text literally, so the rounding has to match the command's own.
  char buffer[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < std::uint64_t{1} << 30) {
    std::snprintf(buffer, sizeof buffer, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  }
  return buffer;
}

// Each test gets its own temporary directory, in which it keeps its inputs, its indexes and the
// captured output. The tests drive the built command as a separate process, so what one run sees
// of an earlier one is just what reached the files.
class Command : public ::testing::Test {
 protected:
  // Runs the command through the shell and returns once it has ended. Standard input defaults to
  // /dev/null, so a command that reads it meets end of file instead of waiting on the terminal of
  // whoever runs the tests. Standard error goes to a file, which is no terminal, so progress
  // drawing can be told apart from run_on_terminal().
  Outcome run(const std::vector<std::string>& arguments, const std::string& input = "/dev/null") {
    std::string line = quoted(VANTREL_COMMAND);
    for (const std::string& argument : arguments) line += " " + quoted(argument);
    // The same two files serve each run of a test and are truncated by the redirection. An Outcome
    // therefore holds copies of the text, and earlier results stay valid after later runs.
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    line += " > " + quoted(out) + " 2> " + quoted(err) + " < " + quoted(input);
    // system() returns a wait status, not an exit code, so it has to be decoded: a command that
    // exits with 2 gives a raw value of 512 on Linux.
    const int raw = std::system(line.c_str());
    Outcome result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  // The command with its stderr on a terminal (a pseudo-terminal), as a user
  // at a shell sees it; `err` is what the terminal received.
  Outcome run_on_terminal(const std::vector<std::string>& arguments) {
    int terminal = -1, side = -1;
    Outcome result;
    if (::openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) {
      // ASSERT_* can't be used in a function that returns a value, so the failure is recorded and
      // the result returned with its status still -1, which stops the caller at its own status
      // assertion.
      ADD_FAILURE() << "openpty failed";
      return result;
    }
    const std::string out = dir.file("stdout");
    // argv points into these strings, so the vector must not grow or change once the pointers are
    // taken. All of it is prepared before the fork, leaving the child nothing but system calls up
    // to execv.
    std::vector<std::string> words = {VANTREL_COMMAND};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    // The child leaves through _exit on each failing path. A plain return or exit would run the
    // rest of the test program a second time, or flush output buffers copied from the parent. 126
    // and 127 follow the shell's convention for a command that could not be started.
    if (child == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in_fd = ::open("/dev/null", O_RDONLY);
      if (out_fd < 0 || in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(side, 2) < 0) ::_exit(126);
      ::close(terminal);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(side);
    char buffer[4096];
    // The parent has closed its copy of the child's side by now. With that copy open the terminal
    // would still have a user after the child ended, and this read would wait forever instead of
    // failing with EIO.
    for (;;) {
      const ssize_t got = ::read(terminal, buffer, sizeof buffer);
      if (got > 0) {
        result.err.append(buffer, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the child's side is closed
      }
    }
    ::close(terminal);
    // The child is awaited after the loop has drained the terminal, not before: a child with more
    // output than the terminal buffers would block in its write, and each process would wait for
    // the other.
    int raw = 0;
    ::waitpid(child, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out);
    return result;
  }

  std::string file(const std::string& name) const { return dir.file(name); }

  // Small whole numbers, exact in every format (uint8, float16); vector i
  // starts with i's two bytes, so no two are alike.
  std::vector<float> vectors(std::size_t count = kCount, std::uint64_t seed = 3) const {
    // The generator is drawn from in vector order, so equal seeds give equal values and a shorter
    // set is the start of a longer one: vectors(3) are the first three of vectors(20). Tests use
    // this to query with vectors an index holds. Vector 300 would start with 44, 1.
    std::mt19937_64 random(seed);
    std::vector<float> floats(count * kDimensions);
    for (std::size_t i = 0; i < count; ++i) {
      floats[i * kDimensions] = float(i % 256);
      floats[i * kDimensions + 1] = float(i / 256);
      for (std::size_t d = 2; d < kDimensions; ++d) floats[i * kDimensions + d] = float(random() % 256);
    }
    return floats;
  }

  // Asks a fresh process, so the answer is what the index file has committed and not the state of
  // a writer in the test. Output that is no JSON makes parse() throw, which fails the test.
  nlohmann::json info(const std::string& index) {
    const Outcome shown = run({"info", index, "--json"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return nlohmann::json::parse(shown.out);
  }

  // Each query's nearest id and distance, from tsv output.
  static std::vector<std::pair<std::uint64_t, float>> nearest(const std::string& tsv) {
    // Entry q of the result belongs to query q as long as each query has a result. A query without
    // any leaves no row, and the entries after it move up, which is why callers compare the size
    // first where they index by query.
    std::vector<std::pair<std::uint64_t, float>> found;
    std::istringstream lines(tsv);
    std::string header;
    // The header has to be taken off first: the extraction below expects numbers and would stop at
    // the word "query", leaving the result empty.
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

  // The queries of tsv output whose nearest result is not their own vector.
  static std::size_t misses(const std::string& tsv) {
    // Adds one for each entry whose id differs from its position, so it fits indexes whose ids are
    // positions from 0, queried with their own vectors in order. Nearest ids 0, 2, 2 count as one
    // miss, at query 1.
    std::size_t missed = 0, q = 0;
    for (const auto& [id, distance] : nearest(tsv)) missed += id != q++;
    return missed;
  }

  TempDir dir;
};

// --- Writers of the input formats ---

void write_file(const std::string& path, const std::string& bytes, bool gzipped = false) {
  // The assertions below end this helper, not the test that called it, since ASSERT_* merely
  // returns from the function it stands in. They also require the function to return void.
  if (gzipped) {
    gzFile file = ::gzopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    ::gzclose(file);
    return;
  }
  // Opening for output truncates, so a file written twice holds the last content, and writing an
  // empty string makes the empty file that some tests build into.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// T sets how many bytes are written, so callers name it rather than let it be deduced: kDimensions
// alone would go out as eight bytes of size_t where .fvecs wants a four-byte int32. Bytes go out
// in the machine's order, reversed for big-endian, which makes the other formats right on a
// little-endian machine.
template <class T>
void append(std::string& bytes, T value, bool big_endian = false) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  if (big_endian) std::reverse(raw, raw + sizeof(T));
  bytes.append(raw, sizeof(T));
}

std::string npy(const std::string& descr, const std::string& shape, const std::string& data, bool fortran = false) {
  // A version 1.0 .npy file: magic and version in 8 bytes, the header's length in 2, then the
  // header, padded with spaces until the data starts at a multiple of 64. For '<f4' and (200, 8)
  // the text has 61 characters; 56 spaces and the newline bring it to 118, so the data starts at
  // byte 128.
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  // The version's second byte is 0 and is appended on its own, because a string built from a
  // literal ends at the first null character.
  std::string bytes = "\x93NUMPY\x01";
  bytes += '\0';
  append<std::uint16_t>(bytes, static_cast<std::uint16_t>(header.size()));
  return bytes + header + data;
}

// The vectors as a .npy of `descr` (f4, f8, f2, u1 or i2 with a byte order),
// in C or Fortran order, of shape (count, 8) or, as `cubes`, (count, 2, 4).
std::string npy_vectors(const std::vector<float>& floats, const std::string& descr, bool fortran, bool cubes = false) {
  const std::size_t count = floats.size() / kDimensions;
  // A descr starting with '<' or '|' counts as little-endian; for single bytes ('|u1') order has
  // no meaning.
  const bool big = descr[0] == '>';
  std::string data;
  // k walks the file's order and is turned into a row and column of the source. In C order the
  // column changes fastest; in Fortran order the row does. With 200 vectors, k = 201 is row 25,
  // column 1 in C order, but row 1, column 1 in Fortran order.
  for (std::size_t k = 0; k < floats.size(); ++k) {
    const std::size_t row = fortran ? k % count : k / kDimensions;
    std::size_t column = fortran ? k / count : k % kDimensions;
    // Fortran order of (count, 2, 4): element (i, j, l) at i + count * (j + 2 * l).
    if (fortran && cubes) column = (k / count) % 2 * 4 + (k / count) / 2;
    // For Fortran cubes k / count is j + 2 * l, and the flat column a reader should arrive at is j
    // * 4 + l: the value 3 means j = 1, l = 1, so column 5. Cubes in C order need no such step, as
    // their bytes equal those of the flat array.
    const float value = floats[row * kDimensions + column];
    // The type code alone picks the conversion. A code outside these five appends nothing and
    // would give a header without data, so a new type needs its own line here.
    if (descr.substr(1) == "f4") append<float>(data, value, big);
    if (descr.substr(1) == "f8") append<double>(data, value, big);
    if (descr.substr(1) == "f2") append<std::uint16_t>(data, half::narrow(value), big);
    if (descr.substr(1) == "u1") append<std::uint8_t>(data, static_cast<std::uint8_t>(value));
    if (descr.substr(1) == "i2") append<std::int16_t>(data, static_cast<std::int16_t>(value), big);
  }
  const std::string shape = cubes ? "(" + std::to_string(count) + ", 2, 4)"
                                  : "(" + std::to_string(count) + ", " + std::to_string(kDimensions) + ")";
  return npy(descr, shape, data, fortran);
}

// Each vector carries its own dimension count as an int32 in front, so a record of 8 floats takes
// 4 + 32 = 36 bytes. The test of a ragged file cuts at a byte count that relies on this.
std::string fvecs(const std::vector<float>& floats) {
  std::string bytes;
  for (std::size_t i = 0; i < floats.size(); ++i) {
    if (i % kDimensions == 0) append<std::int32_t>(bytes, kDimensions);
    append<float>(bytes, floats[i]);
  }
  return bytes;
}

// The count and dimension stand once at the start as two uint32 values, followed by the bare
// floats: 200 vectors take 8 + 200 * 32 = 6408 bytes.
std::string fbin(const std::vector<float>& floats) {
  std::string bytes;
  append<std::uint32_t>(bytes, static_cast<std::uint32_t>(floats.size() / kDimensions));
  append<std::uint32_t>(bytes, kDimensions);
  for (const float f : floats) append<float>(bytes, f);
  return bytes;
}

// An IDX file of 2 x 4 images (so 8 values each) in uint8 or big-endian float32.
std::string idx(const std::vector<float>& floats, bool as_float) {
  // The length is given explicitly because both characters are null; without it the string would
  // be empty and the magic number two bytes short.
  std::string bytes("\0\0", 2);
  // The third byte names the element type (0x08 unsigned byte, 0x0D float32) and the fourth the
  // number of dimensions, here 3: images, rows, columns. Sizes and floats are big-endian in this
  // format.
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
  // `gzipped` says how write_file stores the bytes. It goes with names ending in .gz, and the
  // bytes given here are the uncompressed ones.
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
      {"bytes.npy", npy_vectors(floats, "|u1", false)},
      {"shorts-fortran.npy", npy_vectors(floats, ">i2", true)},
      {"cubes.npy", npy_vectors(floats, "<f4", false, true)},
      {"cubes-fortran.npy", npy_vectors(floats, "<f4", true, true)},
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
    // The text contains kCount and kDimensions as plain numbers, so it also shows that cubes and
    // images of 2 x 4 were flattened into vectors of 8 values.
    EXPECT_NE(built.out.find("Added 200 vectors of 8 dimensions"), std::string::npos) << built.out;
    // The queries as .fvecs, and the format's own file on standard input
    // ("-"), where no name tells the format.
    for (const auto& [query, piped] :
         {std::pair(queries, std::string("/dev/null")), std::pair(std::string("-"), input)}) {
      const Outcome searched = run({"search", index, "--query", query, "-k", "3"}, piped);
      ASSERT_EQ(searched.status, 0) << searched.err;
      const auto found = nearest(searched.out);
      ASSERT_EQ(found.size(), kCount);
      for (std::size_t q = 0; q < kCount; ++q) {
        EXPECT_EQ(found[q].first, q);
        // Exactly zero can be asked for because the components are whole numbers from 0 to 255,
        // which uint8, int16, float16, float32 and float64 all hold without rounding. A swapped
        // byte order or a mistaken Fortran layout would show up here or in the id.
        EXPECT_EQ(found[q].second, 0.0f);
      }
    }
  }
  // A whole build from standard input too.
  const Outcome piped = run({"build", file("piped.vantrel"), "--input", "-"}, queries);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(info(file("piped.vantrel"))["len"], kCount);
}

TEST_F(Command, IdsFromFilesAndFilteredSearches) {
  const std::vector<float> floats = vectors();
  const std::string input = file("base.fbin");
  write_file(input, fbin(floats));
  // Ids 1000, 1007, ... as int64 .npy; the same as text for a second index.
  std::string id_data, id_text;
  // The ids run from 1000 to 1000 + 7 * 199 = 2393 and match no row number, so an index that fell
  // back on positions would fail. Odd rows of the text end in "\r\n" and even ones in "\n", which
  // makes one file cover both line endings.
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
    // The queries are the input itself, so query q must come back as the q-th listed id, which
    // checks the pairing of ids and rows as well as the ids' values.
    for (std::size_t q = 0; q < kCount; ++q) EXPECT_EQ(found[q].first, 1000 + 7 * q);
  }

  // Allowed: only the listed ids come back; excluded: a vector's own id never does.
  const std::string index = file("ids.npy.vantrel");
  // Three ids against a k of 5: each query must return three results, not five padded with others,
  // and the ids must come from this list.
  write_file(file("allowed.txt"), "1000\n1007\n1014\n");
  const Outcome allowed =
      run({"search", index, "--query", input, "-k", "5", "--allowed", file("allowed.txt"), "--format", "jsonl"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  std::istringstream lines(allowed.out);
  std::string line;
  std::size_t queries = 0;
  while (std::getline(lines, line)) {
    const auto object = nlohmann::json::parse(line);
    // Output lines have to come in query order; the counter also shows below that none of the 200
    // queries was left out.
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
  // Query 0 is the vector stored under id 1000. With that id excluded another one must answer, and
  // its distance must be above zero because no two of the vectors are equal.
  EXPECT_NE(found[0].first, 1000u);
  EXPECT_GT(found[0].second, 0.0f);
  // Both: the allowed ids that are not excluded (as in the Python module).
  const Outcome both = run({"search", index, "--query", input, "-k", "5", "--allowed", file("allowed.txt"),
                            "--excluded", file("excluded.txt"), "--format", "jsonl"});
  ASSERT_EQ(both.status, 0) << both.err;
  std::istringstream both_lines(both.out);
  // One line is enough here: query 0's own vector is the excluded one, so it would come first if
  // the exclusion were dropped. The ids are compared as a set because their order by distance is
  // not what is tested.
  ASSERT_TRUE(std::getline(both_lines, line));
  const auto object = nlohmann::json::parse(line);
  std::set<std::uint64_t> ids;
  for (const auto& id : object["ids"]) ids.insert(id.get<std::uint64_t>());
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1007, 1014}));
}

TEST_F(Command, AnExistingIndexKeepsItsSettings) {
  const std::string index = file("index.vantrel");
  write_file(file("first.fvecs"), fvecs(vectors(100, 1)));
  write_file(file("second.fvecs"), fvecs(vectors(100, 2)));
  ASSERT_EQ(run({"build", index, "--input", file("first.fvecs"), "--metric", "cosine", "--precision", "half",
                 "--max-connections", "6", "--ef-construction", "40"})
                .status,
            0);
  // No setting is repeated in this run, so the values info shows afterwards have to come from the
  // file. Giving the same file's length as 200 then confirms that both sets of 100 are in it.
  const Outcome again = run({"build", index, "--input", file("second.fvecs"), "--append"});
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

  // Settings that differ are refused in the command's terms (its options),
  // not the library's ("open it with ...").
  const Outcome other_metric =
      run({"build", index, "--input", file("second.fvecs"), "--append", "--metric", "euclidean"});
  // Status 1, not 2: the option is valid in itself and conflicts with what the index holds. The
  // tests keep 2 for arguments that can be refused without looking at a file.
  EXPECT_EQ(other_metric.status, 1);
  EXPECT_NE(other_metric.err.find("was created with cosine distance, not euclidean\nhelp: leave out --metric"),
            std::string::npos)
      << other_metric.err;
  const Outcome other_connections =
      run({"build", index, "--input", file("second.fvecs"), "--append", "--max-connections", "16"});
  EXPECT_EQ(other_connections.status, 1);
  EXPECT_NE(other_connections.err.find("created with --max-connections 6, not 16\nhelp: leave out --max-connections"),
            std::string::npos)
      << other_connections.err;
  // Written by hand as one vector of 3 values, because fbin() puts kDimensions in its header
  // whatever it is given.
  write_file(file("wide.fbin"), [] {
    std::string bytes;
    append<std::uint32_t>(bytes, 1);
    append<std::uint32_t>(bytes, 3);
    for (int i = 0; i < 3; ++i) append<float>(bytes, 1.0f);
    return bytes;
  }());
  const Outcome other_dimensions = run({"build", index, "--input", file("wide.fbin"), "--append"});
  EXPECT_EQ(other_dimensions.status, 1);
  EXPECT_NE(other_dimensions.err.find("holds vectors of 8 dimensions, not 3\nhelp: give vectors of 8 dimensions"),
            std::string::npos)
      << other_dimensions.err;
  for (const Outcome* refused : {&other_metric, &other_connections, &other_dimensions}) {
    EXPECT_EQ(refused->err.find("open it with"), std::string::npos) << refused->err;
    EXPECT_EQ(refused->err.find("opened with"), std::string::npos) << refused->err;
  }
  EXPECT_EQ(info(index)["len"], 200);
}

// Each precision: a build answers exactly on a small case (a beam as wide as
// the index), info and the search's reader take the file's precision, and
// adding in another one is refused in the command's terms.
TEST_F(Command, EachPrecisionAnswersExactlyAndKeepsItsPrecision) {
  std::mt19937_64 random(7);
  std::normal_distribution<float> normal;
  // 300 vectors are few enough to work out each exact answer by comparing a query with all of
  // them, and a beam of 300 is as wide as the whole index.
  std::vector<float> base(300 * kDimensions), queries(20 * kDimensions);
  for (float& x : base) x = normal(random);
  for (float& x : queries) x = normal(random);
  write_file(file("base.fvecs"), fvecs(base));
  write_file(file("queries.fvecs"), fvecs(queries));
  // Each precision is paired with a different one, in a ring, so that each is used once to build
  // and once as the refused setting.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"full", "half"}, {"half", "quantized"}, {"quantized", "full"}};
  for (const auto& [precision, other] : cases) {
    SCOPED_TRACE(precision);
    const std::string index = file(precision + ".vantrel");
    const Outcome built = run({"build", index, "--input", file("base.fvecs"), "--precision", precision});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_NE(built.out.find(precision + " precision"), std::string::npos) << built.out;
    EXPECT_EQ(info(index)["precision"], precision);
    // Against the vectors as the index keeps them (half precision rounds them).
    std::vector<float> kept = base;
    // Rounding to half precision moves the vectors slightly and can swap close neighbours, so the
    // expected order is computed from rounded copies. The quantized index gets no such treatment:
    // its answers must match the order of the vectors as they were given.
    if (precision == "half") {
      for (float& x : kept) x = half::widen(half::narrow(x));
    }
    const Outcome searched =
        run({"search", index, "--query", file("queries.fvecs"), "-k", "10", "--ef", "300", "--format", "jsonl"});
    ASSERT_EQ(searched.status, 0) << searched.err;
    std::istringstream lines(searched.out);
    std::string line;
    for (std::size_t q = 0; q < 20; ++q) {
      ASSERT_TRUE(std::getline(lines, line)) << q;
      std::vector<std::pair<double, std::uint64_t>> exact;
      for (std::uint64_t i = 0; i < 300; ++i) {
        double sum = 0;
        for (std::size_t d = 0; d < kDimensions; ++d) {
          // The reference is computed in double from float inputs, and squared distances are
          // enough because squaring keeps the order.
          const double difference = double(kept[i * kDimensions + d]) - queries[q * kDimensions + d];
          sum += difference * difference;
        }
        exact.emplace_back(sum, i);
      }
      // Pairs sort by distance first and then by id, so equal distances would expect the smaller
      // id in front.
      std::sort(exact.begin(), exact.end());
      std::vector<std::uint64_t> expected;
      for (std::size_t r = 0; r < 10; ++r) expected.push_back(exact[r].second);
      EXPECT_EQ(nlohmann::json::parse(line)["ids"].get<std::vector<std::uint64_t>>(), expected) << q;
    }
    const Outcome refused =
        run({"build", index, "--input", file("base.fvecs"), "--append", "--precision", other});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("keeps its vectors in " + precision + " precision, not " + other +
                               "\nhelp: leave out --precision"),
              std::string::npos)
        << refused.err;
    // The refused append must leave the count at 300 rather than 600.
    EXPECT_EQ(info(index)["len"], 300);
  }
  const Outcome unknown = run({"build", file("other.vantrel"), "--input", file("base.fvecs"), "--precision", "double"});
  // An unknown value is a usage error (2), found before any file is made, and its message has to
  // list the three names that are accepted.
  EXPECT_EQ(unknown.status, 2);
  for (const char* name : {"full", "half", "quantized"}) EXPECT_NE(unknown.err.find(name), std::string::npos) << unknown.err;
  EXPECT_FALSE(std::filesystem::exists(file("other.vantrel")));
}

// --metric inner: vectors kept as given, answers the exact top k by
// 1 - <q, v> (negative for long vectors) with those distances, info names the
// metric, and adding with another metric is refused in the command's terms.
TEST_F(Command, TheInnerMetricAnswersOneMinusTheProduct) {
  std::mt19937_64 random(9);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> length(0.1f, 3.0f);
  std::vector<float> base(300 * kDimensions), queries(20 * kDimensions);
  for (std::size_t i = 0; i < 300; ++i) {
    // One scale per vector spreads the lengths widely. With vectors of equal length the order by
    // inner product would be the same as by cosine, and an index that normalized its vectors could
    // pass.
    const float scale = length(random);
    for (std::size_t d = 0; d < kDimensions; ++d) base[i * kDimensions + d] = scale * normal(random);
  }
  for (float& x : queries) x = normal(random);
  write_file(file("base.fvecs"), fvecs(base));
  write_file(file("queries.fvecs"), fvecs(queries));
  const std::string index = file("inner.vantrel");
  const Outcome built = run({"build", index, "--input", file("base.fvecs"), "--metric", "inner"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(info(index)["metric"], "inner");
  const Outcome searched =
      run({"search", index, "--query", file("queries.fvecs"), "-k", "10", "--ef", "300", "--format", "jsonl"});
  ASSERT_EQ(searched.status, 0) << searched.err;
  std::istringstream lines(searched.out);
  std::string line;
  bool below_zero = false;
  for (std::size_t q = 0; q < 20; ++q) {
    ASSERT_TRUE(std::getline(lines, line)) << q;
    std::vector<std::pair<double, std::uint64_t>> exact;
    for (std::uint64_t i = 0; i < 300; ++i) {
      double dot = 0;
      // The formula is 1 minus the product of the vectors as given, in double, so a product of 3.5
      // expects a distance of -2.5. Sorting upwards puts the largest product first.
      for (std::size_t d = 0; d < kDimensions; ++d) dot += double(base[i * kDimensions + d]) * queries[q * kDimensions + d];
      exact.emplace_back(1.0 - dot, i);
    }
    std::sort(exact.begin(), exact.end());
    const auto answer = nlohmann::json::parse(line);
    const auto ids = answer["ids"].get<std::vector<std::uint64_t>>();
    const auto distances = answer["distances"].get<std::vector<double>>();
    ASSERT_EQ(ids.size(), 10u);
    for (std::size_t r = 0; r < 10; ++r) {
      EXPECT_EQ(ids[r], exact[r].second) << q << " rank " << r;
      // The tolerance grows with the value, since float sums lose absolute accuracy as they get
      // larger: a distance of -19 may be off by 0.002.
      EXPECT_NEAR(distances[r], exact[r].first, 1e-4 * (1 + std::abs(exact[r].first))) << q << " rank " << r;
    }
    // Records whether the data produced a best distance below zero at all. Without the check after
    // the loop, a change of the random input could leave negative distances untested with the test
    // still passing.
    below_zero = below_zero || distances[0] < 0;
  }
  EXPECT_TRUE(below_zero);
  const Outcome refused = run({"build", index, "--input", file("base.fvecs"), "--append", "--metric", "euclidean"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("was created with inner distance, not euclidean\nhelp: leave out --metric"),
            std::string::npos)
      << refused.err;
  const Outcome unknown = run({"build", file("other.vantrel"), "--input", file("base.fvecs"), "--metric", "ip"});
  EXPECT_EQ(unknown.status, 2);
  for (const char* name : {"euclidean", "cosine", "inner"}) EXPECT_NE(unknown.err.find(name), std::string::npos) << unknown.err;
}

TEST_F(Command, BuildOntoAnExistingFileNeedsAppend) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors(100)));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  // Run twice, as a script or the README's example might be: the second run
  // is refused, and the index still holds each vector once.
  const Outcome twice = run({"build", index, "--input", file("base.fvecs")});
  // The first run's file is non-empty, so a plain build is refused before it adds anything, and
  // the message offers --append as the way to mean it.
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("error: " + index + " already exists\nhelp: pass --append"), std::string::npos) << twice.err;
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(info(index)["len"], 100);
  const Outcome appended = run({"build", index, "--input", file("base.fvecs"), "--append"});
  ASSERT_EQ(appended.status, 0) << appended.err;
  // The same file appended again adds 100 more vectors: equal content is not merged, and rows
  // without given ids get new ones.
  EXPECT_EQ(info(index)["len"], 200);
  // --append where there is no index yet, and an empty file, make a new one.
  ASSERT_EQ(run({"build", file("new.vantrel"), "--input", file("base.fvecs"), "--append"}).status, 0);
  EXPECT_EQ(info(file("new.vantrel"))["len"], 100);
  write_file(file("empty.vantrel"), "");
  ASSERT_EQ(run({"build", file("empty.vantrel"), "--input", file("base.fvecs")}).status, 0);
  EXPECT_EQ(info(file("empty.vantrel"))["len"], 100);
  // As the help of build, info and check says: an empty file is no index.
  for (const char* command : {"build", "info", "check"}) {
    EXPECT_NE(run({command, "--help"}).out.find("an empty file"), std::string::npos) << command;
  }
}

// A build that made the index and does not finish (a NaN among the vectors,
// an id given twice, Ctrl-C) removes what it made, so the same command can
// simply run again; an empty file it was given is left empty. With --append
// the index stays at its last flush.
TEST_F(Command, ABuildThatDoesNotFinishRemovesTheIndexItBegan) {
  std::vector<float> with_nan = vectors(100);
  // Component 3 of vector 77, well inside the batch, so vectors before it are good and a build
  // that kept them would leave an index behind.
  with_nan[77 * kDimensions + 3] = std::numeric_limits<float>::quiet_NaN();
  write_file(file("nan.fvecs"), fvecs(with_nan));
  write_file(file("base.fvecs"), fvecs(vectors(100)));
  std::string twice;
  for (int i = 0; i < 100; ++i) twice += std::to_string(i == 60 ? 7 : i) + "\n";
  write_file(file("twice.txt"), twice);
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nan", {"--input", file("nan.fvecs")}, "NaN"},
      {"twice", {"--input", file("base.fvecs"), "--ids", file("twice.txt")}, "given twice"},
  };
  // Both starting states are tried with each failure. Without a file the build made the path
  // itself and must remove it; a file that was there empty has to stay, at length 0.
  for (const bool empty_file : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (empty_file ? " into an empty file" : ""));
      const std::string index = file(c.name + (empty_file ? "-empty" : "") + ".vantrel");
      if (empty_file) write_file(index, "");
      std::vector<std::string> arguments = {"build", index};
      arguments.insert(arguments.end(), c.options.begin(), c.options.end());
      const Outcome failed = run(arguments);
      EXPECT_EQ(failed.status, 1);
      EXPECT_NE(failed.err.find("error: nothing was built (the index it began is removed): "), std::string::npos)
          << failed.err;
      EXPECT_NE(failed.err.find(c.reason), std::string::npos) << failed.err;
      EXPECT_EQ(std::filesystem::exists(index), empty_file);
      if (empty_file) {
        EXPECT_EQ(std::filesystem::file_size(index), 0u);
      }
      // A left-over undo file would belong to an index that no longer exists, so it has to go
      // along with it.
      EXPECT_FALSE(std::filesystem::exists(index + ".undo"));
      // The same path takes a good build at once.
      const Outcome again = run({"build", index, "--input", file("base.fvecs")});
      EXPECT_EQ(again.status, 0) << again.err;
    }
  }
  // --append: the vectors of a failed batch are not added.
  const std::string kept = file("nan.vantrel");
  // This is the index the loop's last step built in its first round ("nan" without an empty file),
  // so it holds 100 vectors committed by a good build before the bad batch is appended.
  const Outcome appended = run({"build", kept, "--input", file("nan.fvecs"), "--append"});
  EXPECT_EQ(appended.status, 1);
  EXPECT_NE(appended.err.find("error: none of the 100 vectors were added (the index is as it was at its last flush)"),
            std::string::npos)
      << appended.err;
  EXPECT_EQ(info(kept)["len"], 100);
}

// Ctrl-C (SIGINT) during a long build: the build stops while linking, says
// so and exits with 130; a new index is removed, an appended one holds what
// its last flush holds.
TEST_F(Command, AnInterruptedBuildRemovesANewIndexAndLeavesAnAppendedOneAtItsLastFlush) {
  // The size, the --ef-construction of 400 and the single thread make the build long enough to be
  // running still when the signal arrives. If it finished first, its status would be 0 and the
  // test would fail.
  std::vector<float> many(60000 * kDimensions);
  std::mt19937_64 random(9);
  for (float& value : many) value = static_cast<float>(random() % 1000);
  write_file(file("many.fvecs"), fvecs(many));
  write_file(file("base.fvecs"), fvecs(vectors(100)));
  const std::string appended = file("appended.vantrel");
  ASSERT_EQ(run({"build", appended, "--input", file("base.fvecs")}).status, 0);

  // Taken before the interrupted append, so that the length afterwards can be compared byte for
  // byte with what the first build committed.
  const std::uint64_t committed_length = std::filesystem::file_size(appended);

  // Starts a build of the many vectors, waits until `ready` holds, sends
  // `signal` (SIGINT, as Ctrl-C does, unless told) and returns its exit status.
  const auto interrupt = [&](std::vector<std::string> arguments, const std::function<bool()>& ready,
                             int signal = SIGINT) {
    std::vector<std::string> words = {VANTREL_COMMAND};
    words.insert(words.end(), arguments.begin(), arguments.end());
    words.insert(words.end(), {"--input", file("many.fvecs"), "--ef-construction", "400", "--threads", "1"});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string err = file("stderr");
    // The child becomes the command itself, without a shell between, so the signal sent to its
    // process id reaches the command. Its standard error is read from a file after it has ended.
    const pid_t child = ::fork();
    if (child == 0) {
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err_fd < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Waits at most 3000 * 5 ms = 15 s for the condition, then goes on regardless, so a build that
    // never starts gives a failed expectation instead of a hang. The further 300 ms let the build
    // get from creating its file into linking.
    for (int waited = 0; waited < 3000 && !ready(); ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(child, signal);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    Outcome result;
    // A command that the signal killed outright gives -1 here. The expected 130 therefore shows
    // that it caught the signal, cleaned up and exited by itself.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.err = slurp(err);
    return result;
  };
  const std::string fresh = file("fresh.vantrel");
  // The appearance of the file marks the moment when there is something to remove; a signal sent
  // earlier would not test the removal.
  const Outcome stopped = interrupt({"build", fresh}, [&] { return std::filesystem::exists(fresh); });
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_NE(stopped.err.find("interrupted (SIGINT): the index it began is removed"), std::string::npos) << stopped.err;
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_FALSE(std::filesystem::exists(fresh + ".undo"));

  // The appended index exists from the start, so there is no new file to wait for and the fixed
  // 300 ms is the whole delay. A slow machine may still be reading its input by then, hence the
  // two accepted messages.
  const Outcome stopped_append = interrupt({"build", appended, "--append"}, [] { return true; });
  EXPECT_EQ(stopped_append.status, 130) << stopped_append.err;
  // (Before linking began, a signal is told as "nothing was added".)
  EXPECT_TRUE(stopped_append.err.starts_with("interrupted (SIGINT): the index is as it was at its last flush") ||
              stopped_append.err.starts_with("interrupted (SIGINT): nothing was added"))
      << stopped_append.err;
  EXPECT_EQ(info(appended)["len"], 100);
  EXPECT_EQ(run({"check", appended}).status, 0);
  // What the stopped batch appended went back: the file is as long as its commit.
  EXPECT_EQ(std::filesystem::file_size(appended), committed_length);

  // The exit status is the shell's for the signal: 128 + its number.
  const std::string terminated = file("terminated.vantrel");
  const Outcome stopped_term =
      interrupt({"build", terminated}, [&] { return std::filesystem::exists(terminated); }, SIGTERM);
  // SIGTERM is number 15, so 128 + 15 = 143, as 130 is 128 + 2 for SIGINT.
  EXPECT_EQ(stopped_term.status, 143) << stopped_term.err;
  EXPECT_NE(stopped_term.err.find("interrupted (SIGTERM): "), std::string::npos) << stopped_term.err;
  EXPECT_FALSE(std::filesystem::exists(terminated));
}

TEST_F(Command, DeleteAndCompact) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  // Ids 3 and 5 exist and 100000 does not. An absent id is reported but is no error: the status
  // stays 0 and the others are deleted.
  const Outcome deleted = run({"delete", index, "3", "5", "100000"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_NE(deleted.out.find("Deleted 2 of 3 ids"), std::string::npos) << deleted.out;
  EXPECT_NE(deleted.out.find("not present: 100000"), std::string::npos) << deleted.out;
  EXPECT_EQ(info(index)["deleted"], 2);
  // The space reported is the disk space the file takes (its blocks), not
  // its length; every region an index reserves ahead has its blocks.
  const std::uint64_t before = disk_use(index);
  EXPECT_EQ(info(index)["disk_used"], before);
  EXPECT_GE(before, info(index)["file_size"].get<std::uint64_t>());
  const Outcome compacted = run({"compact", index});
  ASSERT_EQ(compacted.status, 0) << compacted.err;
  EXPECT_NE(compacted.out.find("it takes " + size_text(disk_use(index)) + " of disk now, " + size_text(before) +
                               " before"),
            std::string::npos)
      << compacted.out;
  EXPECT_EQ(compacted.err, "");  // no progress drawn where stderr is no terminal
  const nlohmann::json shown = info(index);
  EXPECT_EQ(shown["deleted"], 0);
  EXPECT_EQ(shown["len"], kCount - 2);
  const Outcome searched = run({"search", index, "--query", file("base.fvecs"), "-k", "1"});
  ASSERT_EQ(searched.status, 0);
  const auto found = nearest(searched.out);
  // Compaction must keep the ids as they were. Query 3 is a deleted vector and finds another;
  // query 4 still finds id 4, which would have become 3 had the remaining vectors been numbered
  // anew.
  EXPECT_NE(found[3].first, 3u);
  EXPECT_EQ(found[4].first, 4u);
  // Neither creates an index where there is none.
  EXPECT_EQ(run({"delete", file("absent.vantrel"), "1"}).status, 1);
  EXPECT_EQ(run({"compact", file("absent.vantrel")}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(file("absent.vantrel")));
}

// build --upsert: ids the index holds get the new vectors, the others are
// added; delete of several ids counts an id given twice once.
TEST_F(Command, UpsertReplacesPresentIdsAndAddsTheRestAndDeleteCountsEachIdOnce) {
  const std::string index = file("index.vantrel");
  const std::vector<float> old_floats = vectors(100);
  write_file(file("base.fvecs"), fvecs(old_floats));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  // Ten new vectors under 95 to 104: five replace, five are added.
  const std::vector<float> new_floats = vectors(10, 11);
  write_file(file("new.fvecs"), fvecs(new_floats));
  std::string id_text;
  for (int id = 95; id < 105; ++id) id_text += std::to_string(id) + "\n";
  write_file(file("ids.txt"), id_text);

  const Outcome without_ids = run({"build", index, "--input", file("new.fvecs"), "--upsert"});
  EXPECT_EQ(without_ids.status, 2);
  EXPECT_EQ(without_ids.err.rfind("error: --upsert needs --ids FILE", 0), 0u) << without_ids.err;
  EXPECT_NE(without_ids.err.find("\nhelp: "), std::string::npos) << without_ids.err;
  // Ten ids for ten vectors, so the count is right and the repeated 1 is the reason for the
  // refusal. Ids 1 to 9 are all present, so a partly applied run would show up as deleted ones in
  // the info below.
  write_file(file("twice.txt"), "1\n2\n3\n4\n5\n6\n7\n8\n9\n1\n");
  const Outcome twice = run({"build", index, "--input", file("new.fvecs"), "--upsert", "--ids", file("twice.txt")});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("none of the 10 vectors were stored"), std::string::npos) << twice.err;
  EXPECT_EQ(info(index)["len"], 100);
  EXPECT_EQ(info(index)["deleted"], 0);

  const Outcome upserted = run({"build", index, "--input", file("new.fvecs"), "--upsert", "--ids", file("ids.txt")});
  ASSERT_EQ(upserted.status, 0) << upserted.err;
  // 100 vectors plus 5 added make 105. The 5 replaced versions remain in the file as deleted
  // entries, which is why info counts 5 deleted although no id was taken away.
  EXPECT_NE(upserted.out.find(": 5 replaced, 5 added; it holds 105, and 5 replaced or deleted ones"),
            std::string::npos)
      << upserted.out;
  EXPECT_EQ(info(index)["len"], 105);
  EXPECT_EQ(info(index)["deleted"], 5);
  const Outcome found_new = run({"search", index, "--query", file("new.fvecs"), "-k", "1"});
  ASSERT_EQ(found_new.status, 0) << found_new.err;
  const auto nearest_new = nearest(found_new.out);
  ASSERT_EQ(nearest_new.size(), 10u);
  for (std::size_t q = 0; q < 10; ++q) {
    EXPECT_EQ(nearest_new[q].first, 95 + q);
    EXPECT_EQ(nearest_new[q].second, 0.0f);
  }
  // The replaced vectors answer no more: each old vector of 95 to 99 finds
  // something other than itself.
  const Outcome found_old = run({"search", index, "--query", file("base.fvecs"), "-k", "1"});
  ASSERT_EQ(found_old.status, 0) << found_old.err;
  const auto nearest_old = nearest(found_old.out);
  ASSERT_EQ(nearest_old.size(), 100u);
  // Compares two truths: an exact match must exist for queries 0 to 94 and must be missing for 95
  // to 99. It fails both when a replaced vector still answers and when an untouched one was lost.
  for (std::size_t q = 0; q < 100; ++q) EXPECT_EQ(nearest_old[q].second == 0.0f, q < 95) << q;

  const Outcome deleted = run({"delete", index, "3", "5", "3", "100000"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  // The id 3 is given twice but counts once, so three distinct ids were asked for, of which 3 and
  // 5 were present.
  EXPECT_NE(deleted.out.find("Deleted 2 of 3 ids"), std::string::npos) << deleted.out;
  EXPECT_NE(deleted.out.find("not present: 100000\n"), std::string::npos) << deleted.out;
  EXPECT_EQ(info(index)["len"], 103);
}

TEST_F(Command, BadInputsFailWithTheirReason) {
  // 2 * 8 values of 8 bytes are exactly these 128 bytes, so the file is complete and the element
  // type is the one reason to refuse it.
  write_file(file("complex.npy"), npy("<c8", "(2, 8)", std::string(128, '\0')));
  // An IDX label file: rank 1, one byte a label.
  std::string labels("\0\0\x08\x01", 4);
  append<std::uint32_t>(labels, 200, true);
  labels += std::string(200, '\3');
  write_file(file("labels-idx1-ubyte"), labels);
  std::string reserved_ids;
  append<std::uint64_t>(reserved_ids, 1);
  // All bits set is 18446744073709551615, one above the largest id the command accepts.
  append<std::uint64_t>(reserved_ids, ~std::uint64_t{0});
  write_file(file("reserved-ids.npy"), npy("<u8", "(2,)", reserved_ids));
  write_file(file("reserved-ids.txt"), "1\n18446744073709551615\n");
  write_file(file("hex-ids.txt"), "0x10\n1\n");
  write_file(file("negative-ids.txt"), "-1\n1\n");
  // This is 2 to the power 64, which no 64-bit number holds: a parser that wrapped would read it
  // as the id 0.
  write_file(file("wide-ids.txt"), "1\n18446744073709551616\n");
  write_file(file("flat.npy"), npy("<f4", "(16,)", std::string(64, '\0')));
  // The header promises 200 * 8 * 4 = 6400 bytes and 64 follow.
  write_file(file("short.npy"), npy("<f4", "(200, 8)", std::string(64, '\0')));
  write_file(file("notes.txt"), "hello\n");
  // Two records take 72 bytes. Cutting at 40 keeps vector 0 whole and leaves 4 bytes of the next
  // record, so the error has to name vector 1, counting from 0.
  write_file(file("ragged.fvecs"), fvecs(vectors(2)).substr(0, 40));
  // Two vectors, matching the two entries in each id file, so that a wrong number of ids can't be
  // the reason for a refusal.
  write_file(file("base.fvecs"), fvecs(vectors(2)));
  write_file(file("ids.txt"), "1\nseven\n");
  write_file(file("float-ids.npy"), npy("<f4", "(2,)", std::string(8, '\0')));
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string index = file("index.vantrel");
  const std::vector<Case> cases = {
      {{"build", index, "--input", file("complex.npy")},
       "holds complex64 values ('<c8'), but vectors are read from arrays of floats or integers"},
      // A 1-D array is refused alike in every format that can hold one.
      {{"build", index, "--input", file("flat.npy")}, "holds an array of shape (16,), but vectors come as a 2-D array"},
      {{"build", index, "--input", file("labels-idx1-ubyte")},
       "holds a 1-D array of 200 values (an IDX file of rank 1, such as a label file), but vectors come as a 2-D "
       "array"},
      {{"build", index, "--input", file("short.npy")}, "ends before its data"},
      {{"build", index, "--input", file("notes.txt")}, "is in a format this command doesn't read"},
      {{"build", index, "--input", file("ragged.fvecs")}, "ends inside vector 1"},
      {{"build", index, "--input", file("missing.npy")}, "There is no file"},
      {{"build", index, "--input", file("base.fvecs"), "--ids", file("ids.txt")},
       "has \"seven\" on line 2, which is not an id"},
      {{"build", index, "--input", file("base.fvecs"), "--ids", file("float-ids.npy")},
       "but ids are read from an array of integers"},
      // Ids that would wrap or that no index stores are refused, never read as another id.
      {{"build", index, "--input", file("base.fvecs"), "--ids", file("reserved-ids.npy")},
       "holds the id 18446744073709551615 at position 1, beyond the largest id"},
      {{"build", index, "--input", file("base.fvecs"), "--ids", file("reserved-ids.txt")},
       "has \"18446744073709551615\" on line 2, which is not an id"},
      {{"build", index, "--input", file("base.fvecs"), "--ids", file("hex-ids.txt")},
       "has \"0x10\" on line 1, which is not an id"},
      {{"build", index, "--input", file("base.fvecs"), "--ids", file("negative-ids.txt")},
       "has \"-1\" on line 1, which is not an id"},
      {{"build", index, "--input", file("base.fvecs"), "--ids", file("wide-ids.txt")},
       "has \"18446744073709551616\" on line 2, which is not an id"},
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
    // The cases share one path, so this both shows that a refused build leaves nothing behind and
    // keeps the last three cases, which need a path without an index, valid.
    EXPECT_FALSE(std::filesystem::exists(index));
  }
}

TEST_F(Command, UsageErrorsAndHelp) {
  // None of the files named here exist. A missing file gives status 1, so the 2 expected for all
  // of them shows that arguments are judged before any file is opened.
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
  // The empty name stands for the command's own --help, without a subcommand.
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
    // The library's reader is used just to work out where slot 4's record lies, and its scope ends
    // before the file is changed.
    auto storage = storage::Storage::open_read_only(index, kDimensions);
    ASSERT_TRUE(storage.has_value());
    const storage::SlotPosition p = storage->geometry().locate(4);
    const storage::Segment& segment = storage->segment(p.segment);
    // Adds up the region's place in the file, the start of the records within it and the record's
    // place among them. The 8 skips the record's first word, so the position is that of the first
    // 4-byte link of layer 0.
    at = segment.region.file_offset() + segment.record_offset + p.index * storage->geometry().record_bytes() + 8;
  }
  // Both in and out are needed: a stream opened for output alone would truncate the index before
  // the four bytes are written.
  std::fstream bytes(index, std::ios::binary | std::ios::in | std::ios::out);
  bytes.seekp(static_cast<std::streamoff>(at));
  const std::uint32_t self = 4;
  bytes.write(reinterpret_cast<const char*>(&self), 4);
  // Closing writes the buffered bytes to the file; the command below runs in another process and
  // would otherwise read the undamaged record.
  bytes.close();
  const Outcome damaged = run({"check", index});
  EXPECT_EQ(damaged.status, 1);
  // The single problems go to standard output and the verdict to standard error, so the two are
  // looked for in different places.
  EXPECT_NE(damaged.out.find("problem: Slot 4 layer 0 links to itself"), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.err.find("is damaged: 1 problem"), std::string::npos) << damaged.err;
}

TEST_F(Command, ASearchThatMeetsDamageSaysTheFileIsDamaged) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  // The entry point's record word made to give it 40 layers: every walk starts there.
  std::uint64_t at = 0, entry = 0;
  {
    auto storage = storage::Storage::open_read_only(index, kDimensions);
    ASSERT_TRUE(storage.has_value());
    entry = storage->committed_header().entry_point;
    const storage::SlotPosition p = storage->geometry().locate(entry);
    const storage::Segment& segment = storage->segment(p.segment);
    // Without the 8 of the test above, this is the start of the record, where the word that holds
    // the node's layer count lies.
    at = segment.region.file_offset() + segment.record_offset + p.index * storage->geometry().record_bytes();
  }
  std::fstream bytes(index, std::ios::binary | std::ios::in | std::ios::out);
  bytes.seekp(static_cast<std::streamoff>(at));
  const std::uint64_t word = 40;
  bytes.write(reinterpret_cast<const char*>(&word), 8);
  bytes.close();
  const Outcome searched = run({"search", index, "--query", file("base.fvecs"), "-k", "1"});
  EXPECT_EQ(searched.status, 1);
  // The damage is met on the first query already, and the output must be empty: no header line and
  // no partial table that a script could take for an answer.
  EXPECT_EQ(searched.out, "");
  EXPECT_EQ(searched.err, "error: " + index + " is a damaged Vantrel index: slot " + std::to_string(entry) +
                              "'s graph record gives it 40 layers, but a node has 1 to 16, so the index file is "
                              "damaged\nhelp: vantrel check " + index +
                              " lists what is damaged; restore the index from a backup, or rebuild it from its "
                              "vectors\n");
  const Outcome checked = run({"check", index});
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find("problem: Slot " + std::to_string(entry) + "'s graph record gives it 40 layers"),
            std::string::npos)
      << checked.out;
}

// A search of a file whose creator has not committed yet (a first build
// still running) fails saying so; one of an index committed empty prints no
// results, a note on stderr, and succeeds.
TEST_F(Command, ASearchBeforeTheFirstCommitSaysNothingIsCommittedYet) {
  // These three are the first three of the 20 vectors stored below, since both sets use the
  // default seed. That is why no misses can be expected once the index is flushed.
  write_file(file("queries.fvecs"), fvecs(vectors(3)));
  const std::string building = file("building.vantrel");
  auto writer = VectorIndex::open(building, kDimensions, IndexOptions{});
  ASSERT_TRUE(writer.has_value()) << writer.error().text();
  const std::vector<float> floats = vectors(20);
  // The batch is added but not flushed, so the file exists while another process finds no commit
  // in it. That is the state a first build is in while it runs.
  ASSERT_TRUE(writer->add_batch(floats).has_value());
  const Outcome early = run({"search", building, "--query", file("queries.fvecs")});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.out, "");
  EXPECT_EQ(early.err, "error: " + building +
                           " holds no commit yet: the writer that created it (such as a first vantrel build) has not "
                           "flushed, so there is nothing to search\nhelp: search it once the build has finished; "
                           "vantrel info shows what it holds\n");
  ASSERT_TRUE(writer->flush().has_value());
  const Outcome built = run({"search", building, "--query", file("queries.fvecs"), "-k", "1"});
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(misses(built.out), 0u);
  writer->release();

  const std::string empty = file("empty.vantrel");
  {
    // A flush without any vectors still makes a commit, which is what tells this index from the
    // unfinished one above. The writer is gone by the end of the block, before the search runs.
    auto made = VectorIndex::open(empty, kDimensions, IndexOptions{});
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->flush().has_value());
  }
  const Outcome none = run({"search", empty, "--query", file("queries.fvecs")});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "query\trank\tid\tdistance\n");
  EXPECT_EQ(none.err, "note: " + empty + " holds no vectors, so no query has results\n");
}

TEST_F(Command, CheckAcceptsAnIndexWhileAWriterAppendsInAnotherProcess) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  const std::string ready = file("writer-ready");
  // The writer is a process of its own so that it can be killed at an arbitrary moment. It calls
  // the library directly and has no way out of its endless loop but _exit, so it can't run on into
  // the parent's part of the test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: batches of new vectors, a deletion and a flush, until killed.
    auto writer = VectorIndex::open(index, kDimensions, IndexOptions{});
    if (!writer) ::_exit(3);
    // Written after the open succeeded, so the parent starts its checks once the writer really
    // holds the index.
    std::ofstream(ready) << "open";
    std::mt19937_64 random(11);
    std::uniform_real_distribution<float> component(0.0f, 255.0f);
    for (std::uint64_t round = 0;; ++round) {
      std::vector<float> batch(40 * kDimensions);
      for (float& f : batch) f = component(random);
      if (!writer->add_batch(batch)) ::_exit(4);
      if (round % 3 == 0 && !writer->delete_id(round)) ::_exit(5);
      // Flushing every other round makes the checks meet both states: changes just committed, and
      // changes that are in the file but in no commit yet.
      if (round % 2 == 0 && !writer->flush()) ::_exit(6);
    }
  }
  // One deadline covers both waits, for the writer to open and for its first flush, so the two
  // together take no more than about 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(ready));
  for (int i = 0; i < 8; ++i) {
    const Outcome checked = run({"check", index});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
  // The writer's first flush can come after the checks on a busy machine;
  // it is awaited, so the kill lands while the index has grown.
  while (info(index)["len"].get<std::uint64_t>() == kCount && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int status = 0;
  // With WNOHANG the result 0 means the child is still running. Had it stopped, the raw status is
  // printed, in which exit code 4 (a failed add) appears as 1024; the codes 3 to 6 tell which of
  // its steps failed.
  ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the writer stopped early with status " << status;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  // What a writer killed at any moment leaves is sound too (its undo file
  // repairs the lists at the next writer open).
  const Outcome after = run({"check", index});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  // Growth is certain once a flush was seen: each round adds 40 vectors and deletes at most one.
  EXPECT_GT(info(index)["len"].get<std::uint64_t>(), kCount);
}


TEST_F(Command, CheckTellsAWritersUnfinishedChangesFromASoundIndex) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  // A writer that added a batch onto the committed vectors and died in its
  // flush: committed lists in the file now link its new slots, their copies
  // wait in the undo file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writer = VectorIndex::open(index, kDimensions, IndexOptions{});
    if (!writer) ::_exit(3);
    std::mt19937_64 random(5);
    std::uniform_real_distribution<float> component(0.0f, 255.0f);
    // Ten times as many vectors as the index holds, so linking them changes the neighbour lists of
    // many committed ones, which is what the undo file has to preserve.
    std::vector<float> batch(2000 * kDimensions);
    for (float& f : batch) f = component(random);
    if (!writer->add_batch(batch)) ::_exit(4);
    // After the undo file's data and name are synced and the lists written,
    // before the index file's sync.
    os::crash_at_call(os::Syscall::Fsync, 1);
    (void)writer->flush();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The special exit status proves that the injected crash ended the child. Had the flush run to
  // its end, the child would have exited with 0 and left nothing unfinished to look at.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == os::kCrashExitStatus) << status;

  const Outcome pending = run({"check", index});
  EXPECT_EQ(pending.status, 0) << pending.out << pending.err;
  // The colon matters: "is sound:" is the verdict on an index with nothing pending, while this one
  // must get the longer "is sound as of its last flush:". Status 0 shows that unfinished changes
  // are not counted as damage.
  EXPECT_EQ(pending.out.find("is sound:"), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("is sound as of its last flush: 200 vectors, 0 deleted"), std::string::npos)
      << pending.out;
  EXPECT_NE(pending.out.find("holds a writer's unfinished changes"), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("note: " + index + ".undo saves the lists of "), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("readers read the saved lists, so they answer as the last flush does"),
            std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("vantrel compact " + index + " does"), std::string::npos) << pending.out;

  // Opening a writer puts the lists back: sound, with nothing pending.
  ASSERT_TRUE(testing::wait_for_writer_lock(index));
  ASSERT_EQ(run({"compact", index}).status, 0);
  const Outcome repaired = run({"check", index});
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  // Still 200 and not 2200: the batch was never committed, so restoring the saved lists drops it
  // as a whole.
  EXPECT_NE(repaired.out.find("is sound: 200 vectors, 0 deleted"), std::string::npos) << repaired.out;
  EXPECT_EQ(repaired.out.find("unfinished"), std::string::npos) << repaired.out;
}

// Vectors in 30 tight clusters far apart, as .fbin: a graph of few
// neighbours per node leaves some of them unreachable, and a beam of one
// misses many nearest neighbours.
std::string clusters(std::size_t count = 3000, std::size_t dimensions = 16) {
  // Vector i belongs to cluster i % 30, so consecutive vectors lie in different clusters and each
  // has 100. Centres differ by 10 in each of 16 dimensions, hence 10 * 4 = 40 between neighbouring
  // clusters, against a noise of 0.5 per component. The fixed seed gives the same file on each
  // call.
  std::mt19937_64 random(5);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::string bytes;
  append<std::uint32_t>(bytes, static_cast<std::uint32_t>(count));
  append<std::uint32_t>(bytes, static_cast<std::uint32_t>(dimensions));
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t d = 0; d < dimensions; ++d) append<float>(bytes, float(i % 30) * 10.0f + noise(random));
  }
  return bytes;
}

TEST_F(Command, EfSetsTheBeamWidthOfTheSearch) {
  const std::string index = file("index.vantrel");
  write_file(file("clusters.fbin"), clusters());
  ASSERT_EQ(run({"build", index, "--input", file("clusters.fbin"), "--max-connections", "4"}).status, 0);
  std::map<std::string, std::size_t> missed;
  // The empty string stands for a run without --ef, which uses the index's own beam width.
  for (const std::string ef : {"1", "", "400"}) {
    std::vector<std::string> arguments = {"search", index, "--query", file("clusters.fbin"), "-k", "1"};
    if (!ef.empty()) arguments.insert(arguments.end(), {"--ef", ef});
    const Outcome searched = run(arguments);
    ASSERT_EQ(searched.status, 0) << searched.err;
    missed[ef] = misses(searched.out);
  }
  // A beam of one is a greedy walk that stops in the wrong cluster for
  // hundreds of the 3000 queries; the index's own (50) and a wide one find
  // all but the few that no walk reaches.
  EXPECT_GT(missed["1"], 150u) << missed[""];
  // A ratio instead of fixed counts leaves room for differences between graphs: with 400 misses at
  // a beam of one, the default may miss at most 99.
  EXPECT_LT(missed[""], missed["1"] / 4);
  EXPECT_LE(missed["400"], missed[""]);
}

TEST_F(Command, UsageErrorsAreShortAndNumbersNeverWrap) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  const std::string queries = file("base.fvecs");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The numbers sit at the edges: -k takes values up to 18446744073709551615, ids end one lower.
  // After "--" the "-1" can't be taken for an option and still has to be refused as an id.
  const std::vector<Case> cases = {
      {{"bogus"}, "error: unknown command 'bogus'\nhelp: the commands are build, search"},
      {{"bogus", index, "--input", queries}, "error: unknown command 'bogus'"},
      {{"search", index, "--query", queries, "-k", "0"}, "-k: 0 is too small: give at least 1"},
      {{"search", index, "--query", queries, "--ef", "0"}, "--ef: 0 is too small: give at least 1"},
      {{"build", file("other.vantrel"), "--input", queries, "--threads", "0"},
       "--threads: 0 is too small: give at least 1"},
      {{"search", index, "--query", queries, "-k", "99999999999999999999999"},
       "-k: 99999999999999999999999 is too large: give at most 18446744073709551615"},
      {{"search", index, "--query", queries, "-k", "-3"}, "-k: '-3' is not a whole number"},
      {{"search", index, "--query", queries, "-k", "0x10"}, "-k: '0x10' is not a whole number"},
      {{"delete", index, "-1"}, "'-1' is not an id: ids are whole numbers from 0 to 18446744073709551614"},
      {{"delete", index, "--", "-1"}, "'-1' is not an id"},
      {{"delete", index, "0x10"}, "'0x10' is not an id"},
      {{"delete", index, "1", "18446744073709551615"}, "'18446744073709551615' is not an id"},
      {{"delete", index, "18446744073709551616"}, "'18446744073709551616' is not an id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const Outcome refused = run(c.arguments);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    // Keeps the error to a few lines: printing the whole usage text after it would go past this
    // limit.
    EXPECT_LT(refused.err.size(), 300u) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  // Nothing was deleted: no id was read as another.
  EXPECT_EQ(info(index)["len"], kCount);
  EXPECT_FALSE(std::filesystem::exists(file("other.vantrel")));

  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // 8 is the length of "vantrel " with its space; from there on nothing but digits, dots and the
  // final newline may follow.
  EXPECT_TRUE(version.out.starts_with("vantrel ") && version.out.ends_with("\n") &&
              version.out.find_first_not_of("0123456789.\n", 8) == std::string::npos)
      << version.out;
}

TEST_F(Command, SearchOutputFormatsAndAFailingQuery) {
  const std::string index = file("index.vantrel");
  const std::vector<float> floats = vectors();
  write_file(file("base.fvecs"), fvecs(floats));
  write_file(file("five.fvecs"), fvecs(std::vector<float>(floats.begin(), floats.begin() + 5 * kDimensions)));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs"), "--metric", "cosine"}).status, 0);

  // json: one document, an array with an object a query.
  const Outcome json = run({"search", index, "--query", file("five.fvecs"), "-k", "2", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json document = nlohmann::json::parse(json.out);
  ASSERT_TRUE(document.is_array());
  ASSERT_EQ(document.size(), 5u);
  for (std::size_t q = 0; q < 5; ++q) {
    EXPECT_EQ(document[q]["query"], q);
    ASSERT_EQ(document[q]["ids"].size(), 2u);
    EXPECT_EQ(document[q]["ids"][0], q);
    EXPECT_EQ(document[q]["distances"].size(), 2u);
  }
  // jsonl: the same objects, one a line.
  const Outcome lines = run({"search", index, "--query", file("five.fvecs"), "-k", "2", "--format", "jsonl"});
  ASSERT_EQ(lines.status, 0) << lines.err;
  std::istringstream stream(lines.out);
  std::string line;
  // q counts the lines as they are compared with the objects of the json output, so the check
  // after the loop catches missing lines, which the comparison alone would let pass.
  std::size_t q = 0;
  while (std::getline(stream, line)) EXPECT_EQ(nlohmann::json::parse(line), document[q++]);
  EXPECT_EQ(q, 5u);

  // The second of three queries has no direction, which a cosine index
  // refuses: the error comes alone, without the first query's answer.
  std::vector<float> three(floats.begin(), floats.begin() + 3 * kDimensions);
  // Floats 8 to 15 are the second vector, called query 1 in the message because queries count from
  // 0. The first query is valid, so its answer would appear if results were printed as they were
  // found.
  std::fill(three.begin() + kDimensions, three.begin() + 2 * kDimensions, 0.0f);
  write_file(file("three.fvecs"), fvecs(three));
  for (const std::string format : {"tsv", "json", "jsonl"}) {
    SCOPED_TRACE(format);
    const Outcome failed = run({"search", index, "--query", file("three.fvecs"), "--format", format});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("error: query 1: A cosine index can't use a zero vector"), std::string::npos)
        << failed.err;
  }
}

TEST_F(Command, LibraryAdviceIsPutInTheCommandsTerms) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  // Gathers the refusals of the whole test, so that one loop at the end can look through all of
  // them for wording that belongs to the library and not to the command.
  std::vector<Outcome> refused;

  const Outcome missing = run({"search", file("missing.vantrel"), "--query", file("base.fvecs")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("help: check the path, or create the index: vantrel build " + file("missing.vantrel") +
                             " --input FILE"),
            std::string::npos)
      << missing.err;
  refused.push_back(missing);

  write_file(file("wide.fbin"), [] {
    std::string bytes;
    append<std::uint32_t>(bytes, 1);
    append<std::uint32_t>(bytes, 3);
    for (int i = 0; i < 3; ++i) append<float>(bytes, 1.0f);
    return bytes;
  }());
  const Outcome wide_query = run({"search", index, "--query", file("wide.fbin")});
  EXPECT_EQ(wide_query.status, 1);
  EXPECT_NE(wide_query.err.find(file("wide.fbin") + " holds queries of 3 dimensions, but " + index +
                                " holds vectors of 8"),
            std::string::npos)
      << wide_query.err;
  refused.push_back(wide_query);

  // Another program holds the index as its writer.
  {
    // The test process itself is the other program here: it holds the index open as a writer while
    // the commands below run as separate processes.
    auto writer = VectorIndex::open(index, kDimensions, IndexOptions{});
    ASSERT_TRUE(writer.has_value());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"delete", index, "1"}, std::vector<std::string>{"compact", index},
          std::vector<std::string>{"build", index, "--input", file("base.fvecs"), "--append"}}) {
      const Outcome locked = run(arguments);
      EXPECT_EQ(locked.status, 1);
      EXPECT_NE(locked.err.find(index + " is being changed by another program (an index has one writer at a "
                                        "time)\nhelp: try again once it is done, or pass --lock-wait SECONDS to wait "
                                        "for it; vantrel search, info and check"),
                std::string::npos)
          << locked.err;
      refused.push_back(locked);
    }
    // A search needs no writer's place, so it succeeds in the same situation in which the three
    // changing commands were refused.
    const Outcome beside = run({"search", index, "--query", file("base.fvecs"), "-k", "1"});
    EXPECT_EQ(beside.status, 0) << beside.err;
    // A writer that waits gets the index once the other lets it go, some
    // 200 ms later; one that does not wait is refused.
    EXPECT_EQ(run({"delete", index, "1", "--lock-wait", "0"}).status, 1);
    std::thread releases([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Assigning an error to the expected object destroys the index it held, and that lets the
      // writer's place go while the command below is waiting for it.
      writer = std::unexpected(raised(ErrorKind::Other, "released"));
    });
    const Outcome waited = run({"delete", index, "1", "--lock-wait", "5"});
    // Joined before the block ends, because the thread works on `writer` by reference.
    releases.join();
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(run({"compact", index, "--lock-wait", "-1"}).status, 2);
  }
  for (const Outcome& outcome : refused) {
    for (const std::string library : {"open it", "opening it", "as a writer", "a reader", "IndexReader", "vantrel_"}) {
      EXPECT_EQ(outcome.err.find(library), std::string::npos) << outcome.err;
    }
  }
  // One vector fewer, not two or more: of all the deletions asked for, the one that waited is the
  // one that took effect.
  EXPECT_EQ(info(index)["len"], kCount - 1);
}

TEST_F(Command, InfoAndCheckSayWhetherAFileIsNoIndexOrADamagedOne) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  const std::string whole = slurp(index);
  // The cuts below reach up to this length, so a smaller index would be written out whole and not
  // be cut short at all.
  ASSERT_GT(whole.size(), 0x40000u);

  std::string text;
  while (text.size() < 400000) text += "a line of notes, longer than an index's header block\n";
  std::string broken_headers = whole;
  // The header is kept twice, at byte 0 and at byte 65536. Both copies have to be spoiled, since
  // the expected message speaks of neither being whole. XOR with a non-zero value changes the byte
  // whatever it was.
  broken_headers[0x10] ^= 0x5A;  // each copy's checksum
  broken_headers[0x10000 + 0x10] ^= 0x5A;
  struct Case {
    std::string name, bytes, message;
    bool damaged;
  };
  // The three cuts fall in different places: 262144 is past the header block but before the end of
  // the regions, 98304 is beyond the start of the second header copy, and 4096 is within the
  // first.
  const std::vector<Case> cases = {
      {"notes.txt", "hello\n", "is not a Vantrel index: it is text, beginning \"hello\"", false},
      {"long-notes.txt", text, "is not a Vantrel index: it is text, beginning \"a line of notes", false},
      {"vectors.npy", npy_vectors(vectors(), "<f4", false), "is not a Vantrel index: it is a NumPy array (.npy)",
       false},
      {"empty", "", "is not a Vantrel index: it is empty", false},
      {"cut.vantrel", whole.substr(0, 0x40000),
       "is a damaged Vantrel index: it is cut short: it ends at byte 262144, but its header places regions up to "
       "byte",
       true},
      {"cut-in-header.vantrel", whole.substr(0, 0x18000),
       "is a damaged Vantrel index: it ends at byte 98304, inside its header block", true},
      {"cut-in-first-copy.vantrel", whole.substr(0, 4096),
       "is a damaged Vantrel index: it ends at byte 4096, inside its header block", true},
      {"headers.vantrel", broken_headers,
       "is a damaged Vantrel index: neither copy of its header (at byte 0 and at byte 65536) is whole", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name);
    write_file(path, c.bytes);
    const Outcome shown = run({"info", path});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, "");
    EXPECT_NE(shown.err.find("error: " + path + " " + c.message), std::string::npos) << shown.err;
    // check judges a file it can't read a header from as info does.
    const Outcome checked = run({"check", path});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.err.find("error: " + path + " " + c.message), std::string::npos) << checked.err;
    // Advice to restore a backup suits a file that was an index once. For notes, a NumPy array or
    // an empty file the words "damaged" and "backup" would mislead, so they must not appear.
    if (c.damaged) {
      EXPECT_NE(checked.err.find("restore the index from a backup"), std::string::npos) << checked.err;
    } else {
      EXPECT_EQ(checked.err.find("damaged"), std::string::npos) << checked.err;
      EXPECT_EQ(checked.err.find("backup"), std::string::npos) << checked.err;
      EXPECT_EQ(checked.out, "");
    }
    const Outcome searched = run({"search", path, "--query", file("base.fvecs")});
    EXPECT_EQ(searched.status, 1);
    EXPECT_NE(searched.err.find(path + " " + c.message), std::string::npos) << searched.err;
  }
}

TEST_F(Command, BuildAndCompactShowProgressOnATerminal) {
  const std::string index = file("index.vantrel");
  write_file(file("base.fvecs"), fvecs(vectors()));
  const Outcome built = run_on_terminal({"build", index, "--input", file("base.fvecs")});
  ASSERT_EQ(built.status, 0) << built.err;
  // The first and the last frame are both required: progress starts at 0 before any work and ends
  // with the full count.
  EXPECT_NE(built.err.find("] 0/200  "), std::string::npos) << built.err;
  EXPECT_NE(built.err.find("] 200/200  "), std::string::npos) << built.err;
  // A longer build of short vectors draws as time passes, several times
  // between its first and last frames, not once a batch of thousands.
  std::vector<float> many(30000 * kDimensions);
  std::mt19937_64 random(5);
  for (float& value : many) value = static_cast<float>(random() % 1000);
  write_file(file("many.fvecs"), fvecs(many));
  const Outcome longer = run_on_terminal({"build", file("many.vantrel"), "--input", file("many.fvecs"), "--threads", "1"});
  ASSERT_EQ(longer.status, 0) << longer.err;
  std::set<std::string> counts;
  // Goes through the frames in the terminal's text. Each has "] " before the number done and "/"
  // after it, so "] 4096/30000" gives "4096". The set keeps distinct values, and the first and
  // last frames are left out.
  for (std::size_t at = longer.err.find("] "); at != std::string::npos; at = longer.err.find("] ", at + 2)) {
    const std::string count = longer.err.substr(at + 2, longer.err.find('/', at) - at - 2);
    if (count != "0" && count != "30000") counts.insert(count);
  }
  EXPECT_GE(counts.size(), 3u) << longer.err;
  // Two deletions make the total of the compaction 198, so the frames below show that it counts
  // the vectors it keeps.
  ASSERT_EQ(run({"delete", index, "3", "5"}).status, 0);
  const Outcome compacted = run_on_terminal({"compact", index});
  ASSERT_EQ(compacted.status, 0) << compacted.err;
  EXPECT_NE(compacted.err.find("] 0/198  "), std::string::npos) << compacted.err;
  EXPECT_NE(compacted.err.find("] 198/198  "), std::string::npos) << compacted.err;
  EXPECT_TRUE(compacted.err.ends_with("\r\033[K")) << compacted.err;  // the line cleared at the end
  EXPECT_NE(compacted.out.find("Compacted " + index), std::string::npos) << compacted.out;
  EXPECT_EQ(info(index)["len"], kCount - 2);
}

// The note `check` adds for vectors no search reaches gives advice that
// works: measured here, compacting relinks the same vectors into a graph
// with about as many of them, and more neighbours per node removes them.
TEST_F(Command, TheNoteOnUnreachableVectorsGivesAdviceThatWorks) {
  write_file(file("clusters.fbin"), clusters());
  // Takes the number that follows the first "note: " in check's output, or 0 when there is no
  // note. Conversion stops at the first character that is no digit. Status 0 is expected as well,
  // since an unreachable vector is no damage.
  const auto unreachable = [&](const std::string& index) -> std::uint64_t {
    const Outcome checked = run({"check", index});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    const auto at = checked.out.find("note: ");
    return at == std::string::npos ? 0 : std::stoull(checked.out.substr(at + 6));
  };
  const std::string sparse = file("sparse.vantrel");
  ASSERT_EQ(run({"build", sparse, "--input", file("clusters.fbin"), "--max-connections", "2"}).status, 0);
  const Outcome checked = run({"check", sparse});
  const std::uint64_t before = unreachable(sparse);
  // The rest of the test means something only if the sparse graph has unreachable vectors to begin
  // with, so it stops here when there are none.
  ASSERT_GT(before, 0u) << checked.out;
  EXPECT_NE(checked.out.find("rebuilding the index from its vectors with a larger --max-connections than its 2"),
            std::string::npos)
      << checked.out;
  // What the note says of compaction holds: the copy is linked anew, so how
  // many stay out of reach varies from run to run (a quarter to twice as many
  // were seen), but some always do.
  ASSERT_EQ(run({"compact", sparse}).status, 0);
  EXPECT_GT(unreachable(sparse), 0u) << "compaction now relinks unreachable vectors: the note must say so";
  // And what it advises helps.
  const std::string denser = file("denser.vantrel");
  ASSERT_EQ(run({"build", denser, "--input", file("clusters.fbin"), "--max-connections", "8"}).status, 0);
  // With 40 unreachable vectors before, the denser graph may have at most 9. The bound is a share
  // of the first count because both depend on how the graph happens to be linked.
  EXPECT_LT(unreachable(denser), before / 4);
}

// --- A file system without room ---

// Grows (or shrinks, down to what it holds) a mounted tmpfs.
void resize(const SmallFileSystem& fs, std::uint64_t bytes) {
  // Remounting changes the limit of a tmpfs in place and keeps its files, so a test can fill an
  // index under one limit and go on under another.
  const std::string options = "size=" + std::to_string(bytes);
  ASSERT_EQ(::mount("vantrel-test", fs.path().c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0) << std::strerror(errno);
}

// The system's own text for ENOSPC on Linux. Finding it in the output shows that the cause reached
// the user and was not replaced by a general failure.
constexpr const char* kNoSpace = "No space left on device";

TEST_F(Command, ABuildThatRunsOutOfRoomFailsAndLeavesNoIndex) {
  // Just the index lives on this 2 MiB file system; the input is in the ordinary temporary
  // directory and takes none of its room.
  SmallFileSystem fs(2 << 20);
  VANTREL_SKIP_UNLESS_MOUNTED(fs);
  write_file(file("base.fvecs"), fvecs(vectors(10000)));
  const std::string index = fs.file("index.vantrel");
  const Outcome failed = run({"build", index, "--input", file("base.fvecs")});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find(kNoSpace), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("help: "), std::string::npos) << failed.err;
  // The listing covers the whole mount, so an undo file or a partly written index would be noticed
  // too.
  EXPECT_EQ(fs.listing(), "");

  // The same path and the same command work once there is room, so the failed attempt left nothing
  // in the way.
  resize(fs, 32 << 20);
  const Outcome rebuilt = run({"build", index, "--input", file("base.fvecs")});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(info(index)["len"], 10000);
}

TEST_F(Command, AnAppendThatRunsOutOfRoomLeavesTheIndexAtItsLastFlush) {
  SmallFileSystem fs(2 << 20);
  VANTREL_SKIP_UNLESS_MOUNTED(fs);
  // 500 vectors fit and give the index a commit to go back to; the 10000 of the second file do not
  // fit beside them.
  write_file(file("first.fvecs"), fvecs(vectors(500)));
  write_file(file("more.fvecs"), fvecs(vectors(10000, 9)));
  const std::string index = fs.file("index.vantrel");
  ASSERT_EQ(run({"build", index, "--input", file("first.fvecs")}).status, 0);
  const Outcome failed = run({"build", index, "--input", file("more.fvecs"), "--append"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find(kNoSpace), std::string::npos) << failed.err;
  EXPECT_EQ(info(index)["len"], 500);
  const Outcome checked = run({"check", index});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The index is all that may remain. The check before this line has already found it sound, so
  // its lists do not lead to vectors of the failed batch.
  EXPECT_EQ(fs.listing(), "index.vantrel");
}

TEST_F(Command, ACompactionWithoutRoomForTheNewFileKeepsTheOldOne) {
  // Starts with 32 MiB so that build and delete succeed, and is shrunk afterwards to a size worked
  // out from what the index really takes.
  SmallFileSystem fs(32 << 20);
  VANTREL_SKIP_UNLESS_MOUNTED(fs);
  write_file(file("base.fvecs"), fvecs(vectors(3000)));
  const std::string index = fs.file("index.vantrel");
  ASSERT_EQ(run({"build", index, "--input", file("base.fvecs")}).status, 0);
  ASSERT_EQ(run({"delete", index, "7"}).status, 0);
  // Room for the index and half as much again: not for a second copy.
  resize(fs, disk_use(index) * 3 / 2);
  const Outcome failed = run({"compact", index});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find(kNoSpace), std::string::npos) << failed.err;
  // The partly written new file has to be gone, and the old index still stands under its name,
  // with its deleted entry uncompacted.
  EXPECT_EQ(fs.listing(), "index.vantrel");
  const nlohmann::json shown = info(index);
  EXPECT_EQ(shown["len"], 2999);
  EXPECT_EQ(shown["deleted"], 1);
  const Outcome searched = run({"search", index, "--query", file("base.fvecs"), "-k", "1"});
  ASSERT_EQ(searched.status, 0) << searched.err;
  EXPECT_EQ(misses(searched.out), 1u);  // only the deleted one
}

}  // namespace
}  // namespace vantrel
