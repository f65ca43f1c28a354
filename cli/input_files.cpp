/*
 * Reads vectors and ids from a file or standard input into memory, turning several formats into
 * one row-major array of floats, or a list of 64-bit ids. The whole input is first loaded through
 * zlib, then a format is picked from its leading bytes and, for named files, its name, and the
 * matching parser checks the claimed sizes against the bytes present before it allocates the
 * result. The parsers share no state; they take the path only to name it in messages. Failures
 * come back as errors whose text ends in a "help:" line, and the entry points at the end apply the
 * checks common to all formats.
 */
#include "input_files.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

#include "distance/half.hpp"
#include "index/id_table.hpp"

namespace vantrel::cli {
namespace {

// Six bytes: the hex escape stops at N, which is not a hex digit. is_npy compares exactly this
// many.
constexpr std::string_view kNpyMagic = "\x93NUMPY";

// Gives an Error, not a Result, so callers wrap it in fail(). The first line of the text says what
// is wrong with the file and the second how to put it right.
Error bad_file(const std::string& path, const std::string& what, const std::string& help) {
  return raised(ErrorKind::InvalidArgument, path + " " + what + "\nhelp: " + help);
}

// How messages name a path.
std::string display_name(const std::string& path) { return path == "-" ? "standard input" : path; }

// The whole file, through zlib, which passes files that are not gzipped
// through unchanged.
// The path "-" is standard input.
Result<std::vector<std::byte>> read_all(const std::string& path) {
  // Standard input is never looked up as a path. For a named file, the error_code overload keeps
  // is_directory from throwing: a missing path just gives false here and is reported by the open
  // below.
  const bool standard_input = path == "-";
  std::error_code code;
  if (!standard_input && std::filesystem::is_directory(path, code)) {
    return fail(ErrorKind::InvalidArgument, path + " is a directory, not a file\nhelp: give the path of a file");
  }
  // Cleared so that, if opening fails and errno is still 0, the cause is known to be zlib's own
  // allocation and not a system call; it is then reported as ENOMEM.
  errno = 0;
  gzFile file = nullptr;
  if (standard_input) {
    // zlib closes the descriptor it is given; standard input stays open.
    const int copy = ::dup(STDIN_FILENO);
    if (copy < 0) {
      return fail(ErrorKind::Io, "Can't read standard input: " + os_error_text(errno) +
                                     "\nhelp: give the data on standard input, or the path of a file");
    }
    file = ::gzdopen(copy, "rb");
    // gzdopen takes over the descriptor only when it succeeds, so after a failure the copy has to
    // be closed here or it would leak.
    if (file == nullptr) ::close(copy);
  } else {
    file = ::gzopen(path.c_str(), "rb");
  }
  if (file == nullptr) {
    const int error = errno != 0 ? errno : ENOMEM;
    return fail(error == ENOENT
                    ? raised(ErrorKind::NotFound, "There is no file " + path + "\nhelp: check the path")
                    : raised(ErrorKind::Io, "Can't read " + display_name(path) + ": " + os_error_text(error) +
                                                "\nhelp: check the file's permissions"));
  }
  std::vector<std::byte> bytes;
  constexpr std::size_t kStep = 1 << 22;
  for (;;) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kStep);
    // Each pass offers 4 MiB at the end of the buffer, a size that fits both gzread's unsigned
    // length and its int result.
    const int read = ::gzread(file, bytes.data() + at, static_cast<unsigned>(kStep));
    if (read < 0) {
      int zerror = 0;
      // Copied into a string before gzclose, since the text belongs to the gzFile and goes away
      // with it.
      const std::string text = ::gzerror(file, &zerror);
      ::gzclose(file);
      return fail(ErrorKind::Io, "Can't read " + display_name(path) + ": " + text +
                                     "\nhelp: check that the file is whole");
    }
    // Cuts the buffer back to what was really read. A short read is not the end of the data; only
    // a read of 0 ends the loop, and this line has by then removed the unused last step.
    bytes.resize(at + static_cast<std::size_t>(read));
    if (read == 0) break;
  }
  ::gzclose(file);
  return bytes;
}

// Copies through memcpy because the sizes in these files may lie at any alignment. The bytes are
// taken in the host's order, which is the little-endian value on a little-endian host. The caller
// must have checked that four bytes are there.
std::uint32_t load_u32_le(const std::byte* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// For IDX sizes: the bytes 00 00 00 1C load as 0x1C000000 and swap to 28.
std::uint32_t load_u32_be(const std::byte* at) { return std::byteswap(load_u32_le(at)); }

// Reads a T of 1, 2, 4 or 8 bytes from any alignment. The bytes are swapped while they are still
// an unsigned integer of the same width, and only then reinterpreted, so a float never exists with
// its bytes in the wrong order.
template <class T>
T load_scalar(const std::byte* at, bool swap) {
  using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                     std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  Bits bits;
  std::memcpy(&bits, at, sizeof(T));
  if (swap) bits = std::byteswap(bits);
  return std::bit_cast<T>(bits);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be. Only single bytes are changed, so it suits ASCII suffixes.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The size is tested first; otherwise the subtraction would wrap for a text shorter than the
// suffix.
bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// --- NumPy ---

struct NpyArray {
  // parse_npy stores '=' (native order) as '<', so '>' is the one value that makes readers swap
  // bytes.
  char order = '<';  // '<' little, '>' big, '|' not applicable
  char kind = 'f';   // f, i, u, b, c, ...
  // The number at the end of descr: for '<f8' it is 8, the bytes of one element. parse_npy refuses
  // 0, as it divides by this.
  std::size_t item = 4;
  std::string descr;
  bool fortran = false;
  std::vector<std::uint64_t> shape;
  // Points into the byte vector given to parse_npy, which therefore has to outlive this struct.
  const std::byte* data = nullptr;
  std::size_t data_bytes = 0;
};

// Turns kind and size into NumPy's own name for messages: '<i8' becomes int64. Kinds without a
// case, such as strings and dates, are shown as the quoted descr.
std::string dtype_name(const NpyArray& a) {
  const std::string bits = std::to_string(8 * a.item);
  switch (a.kind) {
    case 'f': return "float" + bits;
    case 'i': return "int" + bits;
    case 'u': return "uint" + bits;
    case 'c': return "complex" + bits;
    case 'b': return "bool";
    default: return "'" + a.descr + "'";
  }
}

// The text after `'key':` in a header dict, with leading blanks skipped.
std::optional<std::string_view> dict_value(std::string_view header, std::string_view key) {
  // Finds the key with its quotes on, in either style, by plain search and not by parsing the
  // dict. The result is a view that runs on to the end of the header, so the caller has to find
  // where the value stops: for descr it may be "'<f4', 'fortran_order': ...".
  for (const char quote : {'\'', '"'}) {
    const std::string quoted = std::string(1, quote) + std::string(key) + std::string(1, quote);
    auto at = header.find(quoted);
    if (at == std::string_view::npos) continue;
    at = header.find(':', at + quoted.size());
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
    while (at < header.size() && header[at] == ' ') ++at;
    return header.substr(at);
  }
  return std::nullopt;
}

// Expects that is_npy has already matched the magic bytes, as it doesn't look at them again. It
// checks the header and that the data is all there, but leaves it to npy_vectors and npy_ids to
// decide which dtypes and shapes they accept.
Result<NpyArray> parse_npy(const std::string& path, const std::vector<std::byte>& bytes) {
  auto broken = [&](const std::string& what) {
    return fail(bad_file(path, "is not a readable .npy file: " + what,
                         "write it with numpy.save, or check that it was copied whole"));
  };
  // Ten bytes are the least a version 1 file needs: six of magic, two of version and a two-byte
  // header length. Versions 2 and 3 have a four-byte length, hence 12 below.
  if (bytes.size() < 10) return broken("it is too short");
  const auto major = static_cast<unsigned>(bytes[6]);
  std::size_t header_at = 10;
  std::size_t header_length = 0;
  if (major == 1) {
    header_length = static_cast<std::size_t>(bytes[8]) | static_cast<std::size_t>(bytes[9]) << 8;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return broken("it is too short");
    header_at = 12;
    header_length = load_u32_le(bytes.data() + 8);
  } else {
    return broken("its format version " + std::to_string(major) + " is unknown");
  }
  // The size checks above make sure the file reaches header_at, so this subtraction can't wrap;
  // adding header_length to header_at instead would need its own bound.
  if (header_length > bytes.size() - header_at) return broken("its header runs past its end");
  const std::string_view header(reinterpret_cast<const char*>(bytes.data() + header_at), header_length);

  NpyArray array;
  auto descr = dict_value(header, "descr");
  // A plain dtype is written as a quoted string; a structured one is a list of fields and so
  // starts with a bracket.
  if (!descr || descr->empty() || ((*descr)[0] != '\'' && (*descr)[0] != '"')) {
    return fail(bad_file(path, "holds a structured array, not an array of numbers",
                         "save a plain 2-D array of float32 values"));
  }
  const char quote = (*descr)[0];
  const auto end = descr->find(quote, 1);
  if (end == std::string_view::npos) return broken("its header's descr is unterminated");
  array.descr = std::string(descr->substr(1, end - 1));
  // The order, the kind and at least one digit, as in '<f4'. The indexing below relies on this
  // length.
  if (array.descr.size() < 3) return broken("its dtype '" + array.descr + "' is unknown");
  array.order = array.descr[0] == '=' ? '<' : array.descr[0];
  array.kind = array.descr[1];
  std::size_t item = 0;
  const auto parsed = std::from_chars(array.descr.data() + 2, array.descr.data() + array.descr.size(), item);
  // The digits must reach the end of descr. For '<M8[ns]' parsing stops at the bracket, so the
  // dtype is refused rather than taken as an 8-byte item.
  if (parsed.ec != std::errc() || parsed.ptr != array.descr.data() + array.descr.size() || item == 0) {
    return broken("its dtype '" + array.descr + "' is unknown");
  }
  array.item = item;

  auto fortran = dict_value(header, "fortran_order");
  if (!fortran) return broken("its header has no fortran_order");
  array.fortran = fortran->starts_with("True");

  auto shape = dict_value(header, "shape");
  if (!shape || shape->empty() || (*shape)[0] != '(') return broken("its header has no shape");
  const auto close = shape->find(')');
  if (close == std::string_view::npos) return broken("its shape is unterminated");
  std::string_view dims = shape->substr(1, close - 1);
  // Blanks and commas are skipped before each number, so "60000, 784" gives two sizes and the "5,"
  // of a one-element tuple gives one. An empty "()" leaves the shape empty, which counts as a
  // single element below.
  while (!dims.empty()) {
    while (!dims.empty() && (dims[0] == ' ' || dims[0] == ',')) dims.remove_prefix(1);
    if (dims.empty()) break;
    std::uint64_t value = 0;
    const auto got = std::from_chars(dims.data(), dims.data() + dims.size(), value);
    if (got.ec != std::errc()) return broken("its shape is not a tuple of sizes");
    array.shape.push_back(value);
    dims.remove_prefix(static_cast<std::size_t>(got.ptr - dims.data()));
  }
  std::uint64_t elements = 1;
  for (const std::uint64_t d : array.shape) {
    // Tested by division before multiplying, so the product can't wrap to a small number that
    // would pass the size check. A size of 0 is let through, and makes the total 0.
    if (d != 0 && elements > std::numeric_limits<std::uint64_t>::max() / d) return broken("its shape is too large");
    elements *= d;
  }
  const std::size_t data_at = header_at + header_length;
  const std::size_t available = bytes.size() - data_at;
  // Dividing the available bytes keeps this comparison from overflowing; once it passes, elements
  // * item is at most available. Bytes after the data are ignored.
  if (elements > available / array.item) {
    return fail(bad_file(path, "ends before its data: its shape needs " + std::to_string(elements * array.item) +
                                   " bytes, but it holds " + std::to_string(available),
                         "check that the file was copied whole"));
  }
  array.data = bytes.data() + data_at;
  array.data_bytes = elements * array.item;
  return array;
}

// Follows Python's tuple style, with the trailing comma for one element: (5,) but (5, 3).
std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// A 1-D array where vectors were expected: the same refusal in every format.
Error one_dimensional(const std::string& path, const std::string& what, const std::string& help) {
  return bad_file(path, "holds " + what + ", but vectors come as a 2-D array, one vector a row", help);
}

// One element of a numeric array as a float.
float npy_value(const NpyArray& a, const std::byte* at, bool swap) {
  // Relies on the caller having limited floats to 2, 4 or 8 bytes and integers to 1, 2, 4 or 8,
  // since the last branch of each group takes whatever is left. Values are rounded to the nearest
  // float where needed: the integer 16777217 comes out as 16777216.
  if (a.kind == 'f') {
    if (a.item == 4) return load_scalar<float>(at, swap);
    if (a.item == 8) return static_cast<float>(load_scalar<double>(at, swap));
    return half::widen(load_scalar<std::uint16_t>(at, swap));
  }
  const bool is_signed = a.kind == 'i';
  switch (a.item) {
    case 1: return is_signed ? float(load_scalar<std::int8_t>(at, false)) : float(load_scalar<std::uint8_t>(at, false));
    case 2: return is_signed ? float(load_scalar<std::int16_t>(at, swap)) : float(load_scalar<std::uint16_t>(at, swap));
    case 4: return is_signed ? float(load_scalar<std::int32_t>(at, swap)) : float(load_scalar<std::uint32_t>(at, swap));
    default:
      return is_signed ? float(load_scalar<std::int64_t>(at, swap)) : float(load_scalar<std::uint64_t>(at, swap));
  }
}

Result<VectorSet> npy_vectors(const std::string& path, const std::vector<std::byte>& bytes) {
  auto parsed = parse_npy(path, bytes);
  if (!parsed) return fail(std::move(parsed.error()));
  const NpyArray& a = *parsed;
  // These are just the kinds and sizes npy_value can decode; a type allowed here needs a branch
  // there too.
  const bool is_float = a.kind == 'f' && (a.item == 2 || a.item == 4 || a.item == 8);
  const bool is_integer =
      (a.kind == 'i' || a.kind == 'u') && (a.item == 1 || a.item == 2 || a.item == 4 || a.item == 8);
  if (!is_float && !is_integer) {
    return fail(bad_file(path,
                         "holds " + dtype_name(a) + " values ('" + a.descr +
                             "'), but vectors are read from arrays of floats or integers",
                         "convert it first, for instance with numpy: numpy.save(path, a.astype('float32'))"));
  }
  if (a.shape.size() < 2) {
    return fail(
        one_dimensional(path, "an array of shape " + shape_text(a.shape), "reshape it to (count, dimensions) first"));
  }
  // The axes after the first make up one vector, flattened in C order.
  VectorSet set;
  // An array without elements is no vectors (its other axes may be anything).
  if (std::find(a.shape.begin(), a.shape.end(), 0) != a.shape.end()) return set;
  set.count = a.shape[0];
  // An array of shape (1000, 28, 28) becomes 1000 vectors of 784. The product can't overflow:
  // parse_npy has bounded the product of all axes, and no axis is 0 by now.
  set.dimensions = 1;
  for (std::size_t axis = 1; axis < a.shape.size(); ++axis) set.dimensions *= a.shape[axis];
  // Where each of a vector's components lies, counted in elements from the
  // vector's first: C order keeps them together; Fortran order has axis k
  // step by the product of the axes before it.
  std::vector<std::uint64_t> column_at(set.dimensions);
  for (std::size_t column = 0; column < set.dimensions; ++column) {
    if (!a.fortran) {
      column_at[column] = column;
      continue;
    }
    // Splits the column into its C-order indices, last axis first, then adds up the Fortran steps.
    // For shape (2, 3, 4) and column 5, the indices are 1 on axis 1 and 1 on axis 2; the strides
    // are 2 and 2 * 3 = 6, so the component lies 8 elements on.
    std::uint64_t rest = column, at = 0, stride = set.count;
    std::vector<std::uint64_t> index(a.shape.size(), 0);
    for (std::size_t axis = a.shape.size() - 1; axis >= 1; --axis) {
      index[axis] = rest % a.shape[axis];
      rest /= a.shape[axis];
    }
    for (std::size_t axis = 1; axis < a.shape.size(); ++axis) {
      at += index[axis] * stride;
      stride *= a.shape[axis];
    }
    column_at[column] = at;
  }
  set.floats.resize(set.count * set.dimensions);
  const bool swap = a.order == '>';
  for (std::size_t row = 0; row < set.count; ++row) {
    // In Fortran order the first axis varies fastest, so the vectors' first components lie side by
    // side and row r begins at element r. In C order each row follows a whole vector. The offsets
    // in column_at are the same for every row, which is why they are worked out once.
    const std::uint64_t first = a.fortran ? row : row * set.dimensions;
    for (std::size_t column = 0; column < set.dimensions; ++column) {
      set.floats[row * set.dimensions + column] = npy_value(a, a.data + (first + column_at[column]) * a.item, swap);
    }
  }
  return set;
}

Result<std::vector<std::uint64_t>> npy_ids(const std::string& path, const std::vector<std::byte>& bytes) {
  auto parsed = parse_npy(path, bytes);
  if (!parsed) return fail(std::move(parsed.error()));
  const NpyArray& a = *parsed;
  const bool is_integer =
      (a.kind == 'i' || a.kind == 'u') && (a.item == 1 || a.item == 2 || a.item == 4 || a.item == 8);
  // Floats are refused even when their values are whole, since large ids would already have been
  // rounded in them.
  if (!is_integer) {
    return fail(bad_file(
        path, "holds " + dtype_name(a) + " values ('" + a.descr + "'), but ids are read from an array of integers",
        "convert it first, for instance with numpy: numpy.save(path, a.astype('uint64'))"));
  }
  // A column of shape (n, 1) is taken as well as (n,): its n values lie one after another in both
  // C and Fortran order, so the loop below needs no strides.
  if (!(a.shape.size() == 1 || (a.shape.size() == 2 && a.shape[1] == 1))) {
    return fail(bad_file(path, "holds an array of shape " + shape_text(a.shape) + ", but ids come as a 1-D array",
                         "give one id per vector, in the vectors' order"));
  }
  const bool swap = a.order == '>';
  std::vector<std::uint64_t> ids(a.shape[0]);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::byte* at = a.data + i * a.item;
    // Signed and unsigned elements are widened into separate variables, so that a negative id can
    // be seen as such before it is converted; as unsigned, -1 would turn into
    // 18446744073709551615.
    std::int64_t signed_value = 0;
    std::uint64_t value = 0;
    switch (a.item) {
      case 1: a.kind == 'i' ? signed_value = load_scalar<std::int8_t>(at, false) : value = load_scalar<std::uint8_t>(at, false); break;
      case 2: a.kind == 'i' ? signed_value = load_scalar<std::int16_t>(at, swap) : value = load_scalar<std::uint16_t>(at, swap); break;
      case 4: a.kind == 'i' ? signed_value = load_scalar<std::int32_t>(at, swap) : value = load_scalar<std::uint32_t>(at, swap); break;
      default: a.kind == 'i' ? signed_value = load_scalar<std::int64_t>(at, swap) : value = load_scalar<std::uint64_t>(at, swap); break;
    }
    if (a.kind == 'i') {
      if (signed_value < 0) {
        return fail(bad_file(path, "holds the negative id " + std::to_string(signed_value) + " at position " +
                                       std::to_string(i),
                             "ids go from 0 to " + std::to_string(kLargestId)));
      }
      value = static_cast<std::uint64_t>(signed_value);
    }
    if (value > kLargestId) {
      return fail(bad_file(path, "holds the id " + std::to_string(value) + " at position " + std::to_string(i) +
                                     ", beyond the largest id",
                           "ids go from 0 to " + std::to_string(kLargestId)));
    }
    ids[i] = value;
  }
  return ids;
}

// --- .fvecs and .fbin ---

Result<VectorSet> fvecs_vectors(const std::string& path, const std::vector<std::byte>& bytes) {
  // An empty input leaves the count at 0, which read_vectors then refuses. The count also serves
  // as the zero-based number of the current vector in messages.
  VectorSet set;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) {
      return fail(bad_file(path, "ends inside the length of vector " + std::to_string(set.count),
                           "check that the file was copied whole"));
    }
    const auto length = static_cast<std::int32_t>(load_u32_le(bytes.data() + at));
    // The first vector sets the length for the rest. It is read as signed, so that a length with
    // the top bit set is refused as negative instead of being taken as a huge size.
    if (length <= 0 || (set.count > 0 && static_cast<std::size_t>(length) != set.dimensions)) {
      return fail(bad_file(path, "gives vector " + std::to_string(set.count) + " the length " +
                                     std::to_string(length) +
                                     (set.count > 0 ? ", unlike the " + std::to_string(set.dimensions) + " before it"
                                                    : std::string()),
                           "an .fvecs file holds vectors of one length, each after its int32 length"));
    }
    set.dimensions = static_cast<std::size_t>(length);
    // Compares in whole floats, so nothing is multiplied before the length is known to fit. The
    // check above has shown that the four length bytes are there, so the subtraction can't wrap.
    if ((bytes.size() - at - 4) / 4 < set.dimensions) {
      return fail(bad_file(path, "ends inside vector " + std::to_string(set.count),
                           "check that the file was copied whole"));
    }
    const std::size_t first = set.floats.size();
    set.floats.resize(first + set.dimensions);
    std::memcpy(set.floats.data() + first, bytes.data() + at + 4, 4 * set.dimensions);
    // Steps over the length and the floats: 516 bytes for 128 dimensions.
    at += 4 + 4 * set.dimensions;
    ++set.count;
  }
  return set;
}

// std::to_string has no overload for 128-bit integers. Digits are taken from the right and put in
// front; the do-while makes 0 come out as "0" and not as an empty string.
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

Result<VectorSet> fbin_vectors(const std::string& path, const std::vector<std::byte>& bytes) {
  if (bytes.size() < 8) {
    return fail(bad_file(path, "is too short for an .fbin file", "an .fbin file starts with two uint32: count and "
                                                                   "dimensions"));
  }
  VectorSet set;
  set.count = load_u32_le(bytes.data());
  set.dimensions = load_u32_le(bytes.data() + 4);
  // Counted in 128 bits: two uint32 sizes and four bytes a float overflow 64.
  const auto needed = static_cast<unsigned __int128>(4) * set.count * set.dimensions;
  // The match has to be exact, so spare bytes are refused as well as missing ones. It comes before
  // the resize, so a wrong header can't ask for more memory than the file's size accounts for.
  if (bytes.size() - 8 != needed) {
    return fail(bad_file(path, "holds " + std::to_string(bytes.size() - 8) + " bytes of data, but its " +
                                   std::to_string(set.count) + " vectors of " + std::to_string(set.dimensions) +
                                   " floats take " + decimal(needed),
                         "check that the file was copied whole and is an .fbin file"));
  }
  set.floats.resize(set.count * set.dimensions);
  std::memcpy(set.floats.data(), bytes.data() + 8, bytes.size() - 8);
  return set;
}

// --- IDX (MNIST and its kin) ---

std::size_t idx_item_bytes(std::byte type) {
  // The result 0 marks an unknown type code, and looks_like_idx rejects such files, so idx_vectors
  // never divides by it. The codes have to stay in step with the switch that decodes the elements
  // there.
  switch (static_cast<unsigned>(type)) {
    case 0x08: case 0x09: return 1;
    case 0x0B: return 2;
    case 0x0C: case 0x0D: return 4;
    case 0x0E: return 8;
    default: return 0;
  }
}

// The minimum of 8 bytes covers the magic and the first size, which idx_vectors reads at once.
// Requiring a rank from 1 to 8 also tells apart some .fbin data: a count of 524288 is stored as 00
// 00 08 00, whose rank byte is 0.
bool looks_like_idx(const std::vector<std::byte>& bytes) {
  return bytes.size() >= 8 && bytes[0] == std::byte{0} && bytes[1] == std::byte{0} && idx_item_bytes(bytes[2]) != 0 &&
         bytes[3] != std::byte{0} && static_cast<unsigned>(bytes[3]) <= 8;
}

Result<VectorSet> idx_vectors(const std::string& path, const std::vector<std::byte>& bytes) {
  if (!looks_like_idx(bytes)) {
    return fail(bad_file(path, "is not an IDX file: it doesn't start with an IDX magic number",
                         "give a .npy, .fvecs, .fbin or IDX file (such as train-images-idx3-ubyte.gz)"));
  }
  const std::byte type = bytes[2];
  const auto ranks = static_cast<std::size_t>(bytes[3]);
  if (bytes.size() < 4 + 4 * ranks) return fail(bad_file(path, "ends inside its sizes", "check that it is whole"));
  std::uint64_t count = load_u32_be(bytes.data() + 4);
  if (ranks == 1) {
    return fail(one_dimensional(path,
                                "a 1-D array of " + std::to_string(count) +
                                    " values (an IDX file of rank 1, such as a label file)",
                                "give the file of the vectors themselves, such as train-images-idx3-ubyte"));
  }
  const std::size_t item = idx_item_bytes(type);
  const std::size_t data_at = 4 + 4 * ranks;
  // Sizes beyond the bytes there are stop growing here, so nothing wraps.
  std::uint64_t dimensions = 1;
  for (std::size_t r = 1; r < ranks && dimensions <= bytes.size(); ++r) {
    dimensions *= load_u32_be(bytes.data() + 4 + 4 * r);
  }
  // Dividing replaces count * dimensions * item, which could overflow. With 47,040,000 one-byte
  // values and 784 dimensions the quotient is 60000, enough for 60000 items. If the loop above
  // stopped early, dimensions exceeds the file's size, the quotient is 0, and any count above 0 is
  // refused. The zero test comes first to guard the division.
  if (dimensions == 0 || (bytes.size() - data_at) / item / dimensions < count) {
    return fail(bad_file(path, "ends before its " + std::to_string(count) + " items of " +
                                   std::to_string(dimensions) + " values",
                         "check that the file was copied whole"));
  }
  VectorSet set;
  set.count = count;
  set.dimensions = dimensions;
  set.floats.resize(count * dimensions);
  const std::byte* data = bytes.data() + data_at;
  for (std::size_t i = 0; i < set.floats.size(); ++i) {
    const std::byte* at = data + i * item;
    float value = 0;
    // IDX values are big-endian, so every type wider than a byte is swapped. The default can only
    // be 0x0E, a double, because other codes were refused at the start.
    switch (static_cast<unsigned>(type)) {
      case 0x08: value = static_cast<float>(load_scalar<std::uint8_t>(at, false)); break;
      case 0x09: value = static_cast<float>(load_scalar<std::int8_t>(at, false)); break;
      case 0x0B: value = static_cast<float>(load_scalar<std::int16_t>(at, true)); break;
      case 0x0C: value = static_cast<float>(load_scalar<std::int32_t>(at, true)); break;
      case 0x0D: value = load_scalar<float>(at, true); break;
      default: value = static_cast<float>(load_scalar<double>(at, true)); break;
    }
    set.floats[i] = value;
  }
  return set;
}

// The file's name without a ".gz" ending, in lower case.
std::string plain_name(const std::string& path) {
  // read_all has already unpacked the data, so the ending that counts is the one under ".gz":
  // "Base.FVECS.gz" gives "base.fvecs".
  std::string name = lower(std::filesystem::path(path).filename().string());
  if (ends_with(name, ".gz")) name.resize(name.size() - 3);
  return name;
}

bool is_npy(const std::vector<std::byte>& bytes) {
  return bytes.size() >= kNpyMagic.size() && std::memcmp(bytes.data(), kNpyMagic.data(), kNpyMagic.size()) == 0;
}

// Standard input has no name to tell its format by; its content does.
// .fbin: a count and dimensions whose floats fill the rest exactly.
bool fits_fbin(const std::vector<std::byte>& bytes) {
  if (bytes.size() < 8) return false;
  const std::uint64_t count = load_u32_le(bytes.data()), dimensions = load_u32_le(bytes.data() + 4);
  const std::uint64_t floats = (bytes.size() - 8) / 4;
  // Divides instead of multiplying the two sizes, which could wrap. A count of 2 and 3 dimensions
  // need 24 bytes after the header: 6 floats, 6 % 3 is 0 and 6 / 3 is 2. The test for zero
  // dimensions has to come before the remainder.
  return count > 0 && dimensions > 0 && (bytes.size() - 8) % 4 == 0 && floats % dimensions == 0 &&
         floats / dimensions == count;
}

// .fvecs: every vector after the same positive int32 length, to the end.
bool fits_fvecs(const std::vector<std::byte>& bytes) {
  if (bytes.size() < 4) return false;
  const auto length = static_cast<std::int32_t>(load_u32_le(bytes.data()));
  if (length <= 0) return false;
  const std::size_t stride = 4 + 4 * static_cast<std::size_t>(length);
  // Only when the size is a whole number of strides does each read in the loop below stay inside
  // the bytes.
  if (bytes.size() % stride != 0) return false;
  for (std::size_t at = 0; at < bytes.size(); at += stride) {
    if (load_u32_le(bytes.data() + at) != static_cast<std::uint32_t>(length)) return false;
  }
  return true;
}

}  // namespace

// The order of the tests matters. NumPy's magic wins whatever the name, then a known ending
// decides, then the IDX header. The .fvecs and .fbin formats have no magic, so they are guessed
// from content only on standard input; a named file needs the ending.
Result<VectorSet> read_vectors(const std::string& path) {
  auto bytes = read_all(path);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::string name = plain_name(path);
  const std::string shown = display_name(path);
  const bool standard_input = path == "-";
  // A placeholder, as a Result has to hold something: each branch below either replaces it or
  // returns.
  Result<VectorSet> set = fail(ErrorKind::Other, "unread");
  if (is_npy(*bytes)) {
    set = npy_vectors(shown, *bytes);
  } else if (!standard_input && ends_with(name, ".npy")) {
    return fail(bad_file(path, "is not a .npy file: it doesn't start with NumPy's magic bytes",
                         "write it with numpy.save"));
  } else if (!standard_input && ends_with(name, ".fvecs")) {
    set = fvecs_vectors(path, *bytes);
  } else if (!standard_input && ends_with(name, ".fbin")) {
    set = fbin_vectors(path, *bytes);
  } else if (looks_like_idx(*bytes)) {
    set = idx_vectors(shown, *bytes);
  } else if (standard_input && fits_fbin(*bytes)) {
    set = fbin_vectors(shown, *bytes);
  } else if (standard_input && fits_fvecs(*bytes)) {
    set = fvecs_vectors(shown, *bytes);
  } else {
    return fail(bad_file(shown, "is in a format this command doesn't read",
                         "give a .npy (floats or integers), .fvecs, .fbin or IDX file, gzipped or not"));
  }
  // One place for what the parsers let through as empty: an .npy array with a zero axis, an empty
  // .fvecs file, or a count of 0 in an .fbin or IDX header. A parser's own error skips this test
  // and is returned as it is.
  if (set && (set->count == 0 || set->dimensions == 0)) {
    return fail(bad_file(shown, "holds no vectors", "give a file with at least one vector"));
  }
  return set;
}

// Ids keep the order of the input and duplicates are not looked for. An empty text gives an empty
// list, not an error.
Result<std::vector<std::uint64_t>> read_ids(const std::string& path) {
  auto bytes = read_all(path);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::string shown = display_name(path);
  if (is_npy(*bytes)) return npy_ids(shown, *bytes);
  std::vector<std::uint64_t> ids;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::size_t line_start = 0;
  // Blank lines are skipped but still counted, so the number in a message is the line's number in
  // the file.
  for (std::size_t line = 1; line_start < text.size(); ++line) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view entry = text.substr(line_start, line_end - line_start);
    // Moves past the newline. After a last line without one this is size + 1, which ends the loop
    // as well.
    line_start = line_end + 1;
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.remove_prefix(1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.remove_suffix(1);
    if (entry.empty()) continue;
    const auto id = parse_id(entry);
    if (!id) {
      // At most 40 characters are quoted, which keeps the message short when the input is not a
      // list of ids at all.
      return fail(bad_file(shown, "has \"" + std::string(entry.substr(0, 40)) + "\" on line " + std::to_string(line) +
                                      ", which is not an id",
                           "give one id a line, a whole number from 0 to " + std::to_string(kLargestId) +
                               ", or a .npy array of integers"));
    }
    ids.push_back(*id);
  }
  return ids;
}

// Takes digits only, so signs, blanks and decimal points give nullopt, as does an empty text.
// Leading zeros are fine: "007" is 7.
std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, this catches overflow: 18446744073709551616, one more than 64 bits
  // hold, gives nullopt instead of a wrapped value.
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Numbers that fit 64 bits but exceed kLargestId are refused too, the same bound npy_ids applies
// to arrays.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  const auto value = parse_whole_number(text);
  if (!value || *value > kLargestId) return std::nullopt;
  return value;
}

std::string not_an_id(std::string_view text) {
  return "'" + std::string(text) + "' is not an id: ids are whole numbers from 0 to " + std::to_string(kLargestId);
}

}  // namespace vantrel::cli
