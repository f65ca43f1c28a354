// Quantized layouts, a prototype: the same HNSW graph and the same data laid
// out in memory in several ways, each searched with one thread, one query per
// call, side by side with hnswlib f32 and with the library's own quantized
// search, to see which layout buys how much before any of them goes into the
// file format.
//
// The graph is the one Vantrel builds: a quantized index (M 16,
// ef_construction 200) is built once through `VectorIndex` and cached in the
// work directory, then its lists, vectors and 8-bit codes are copied out of the
// mapping into the layouts below (plain heap memory in 4 KiB pages, as the
// file's mapping is: transparent huge pages are off unless asked for).
//
//   a    today's layout: 8-bit codes in their own area, one per slot, the
//        layer-0 lists in 136-byte records; the library's walk (greedy
//        descent, beam of at least k + k/2, `rank_exactly`: 3k exact, then
//        the bounds), with the library's own kernels, so its answers equal
//        the library's.
//   b    4-bit codes in their own area: each vector centred on the index's
//        mean and coded over its own range in 16 levels (LVQ's first level);
//        the query's 8-bit levels times the nibbles with VPDPBUSD (exact
//        integers); the estimate adds the code's |x - x^|^2; the first 3k
//        re-ranked with the float vectors, then those the bounds leave in doubt.
//   bs   b with each component first divided by its range over the index (a
//        scale per component, trained with the mean), so that components of
//        small variance are not all coded to one level; bs3: the first 3k
//        alone re-ranked (no bounds).
//   e    bs's walk, the first 3k re-ranked by the 8-bit codes of a (no vector read).
//   f    bs's walk, the first 3k re-ranked by a second 4-bit level (the code
//        of what the first leaves, LVQ 4x4); fx: the k so chosen get their
//        exact distances.
//   c    the (scaled) 4-bit codes of a node's neighbours stored beside its
//        layer-0 list (one block per node: 32 ids, then 32 codes), so an
//        expansion reads one contiguous block instead of a random line per
//        neighbour, scanned one neighbour at a time with VPDPBUSD; the upper
//        layers' nodes keep a code of their own for the descent; re-ranked as
//        bs (c3: as bs3).
//   d    c with its re-rank over the 8-bit codes of a instead of the floats.
//   lib, half  the library's own search of the quantized index, and of a
//        half-precision index of the same data.
//
// For each: recall@10 against brute force and queries per second over an ef
// sweep, the engines taking turns every block of 100 queries, best of
// --rounds rounds (bench/side_by_side.hpp), the rates at recall 0.95 and 0.99
// as ratios to hnswlib's, and the bytes per vector each layout adds. Before the
// sweep the prototype checks itself: a's answers against the library's (ids
// and distance bits), every layout's exact distances against the library's,
// and every layout's recall at a beam of 2,000.
//
// Usage: vantrel_qlayout [--data fashion|embeddings] [--base N] [--queries N] [--rounds N] [--work DIR]
//                        [--layouts LIST] [--huge] [--lookahead] [--from-mapping]
//                        [--profile LAYOUT --ef N --seconds S] [--residency --ef N]
//   --data      fashion (60,000 x 784, Euclidean; default) or embeddings
//               (generated, 768-d, clustered, unit length, cosine)
//   --base      generated base vectors (embeddings; default 100,000)
//   --queries   queries of the sweep (default 2,000 Fashion-MNIST test
//               images, 1,000 generated)
//   --layouts   which of half,lib,a,b,bs,bs3,e,f,fx,c,c3,d run beside
//               hnswlib (default all)
//   --huge      the layouts in transparent huge pages (madvise), to see
//               what the TLB costs
//   --profile   only this layout (or hnswlib, lib) at --ef for --seconds,
//               for `perf record`
//   --residency the share of the vectors' (and 8-bit codes') pages each
//               layout's re-rank reads over every query at --ef (default 64)
//   --lookahead prefetch the next candidate's neighbours' codes as well
//   --from-mapping  a reads the library's mapping, not the copies
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../ann/baselines.hpp"
#include "../fashion_mnist.hpp"
#include "../side_by_side.hpp"
#include "../synthetic.hpp"
#include "distance/codes.hpp"
#include "distance/kernels.hpp"
#include "distance/prefetch.hpp"
#include "distance/unit.hpp"
#include "hnsw/search.hpp"
#include "hnsw/visited.hpp"
#include "index/vector_index.hpp"
#include "storage/storage.hpp"

namespace {

using namespace vantrel;
using bench::die;
using bench::seconds_since;
namespace codes = distance::codes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::uint32_t kEmpty = storage::kEmptySlot;
constexpr std::uint64_t kNoBound = ~std::uint64_t{0};
bool huge_pages = false;

// --- Memory ---

// Zeroed bytes aligned to 64, in their own mapping: 4 KiB pages unless
// --huge asked for transparent huge pages.
class Arena {
 public:
  Arena() = default;
  explicit Arena(std::size_t bytes) : bytes_(std::max<std::size_t>(bytes, 4096)) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) die("cannot map " + std::to_string(bytes_) + " bytes");
    (void)::madvise(p, bytes_, huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    data_ = static_cast<std::byte*>(p);
  }
  Arena(Arena&& other) noexcept : data_(std::exchange(other.data_, nullptr)), bytes_(other.bytes_) {}
  Arena& operator=(Arena&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~Arena() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  std::byte* data() const noexcept { return data_; }

 private:
  std::byte* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// --- Heaps, as the library's walks keep them ---

using hnsw::order_key;
using hnsw::pack;
using hnsw::replace_top;

inline void prefetch_lines(const std::byte* p, std::size_t t0, std::size_t lines) noexcept {
  std::size_t line = 0;
  for (; line < t0; ++line) __builtin_prefetch(p + 64 * line, 0, 3);
  for (; line < lines; ++line) __builtin_prefetch(p + 64 * line, 0, 2);
}

// --- The graph, copied out of the library's index ---

struct Graph {
  std::size_t n = 0, dim = 0;
  std::uint64_t entry = 0;
  std::size_t top = 0;
  std::size_t m0 = 0, m = 0;
  std::vector<std::uint8_t> layers;      // lists per slot
  std::vector<std::uint64_t> upper_at;   // where a slot's upper lists begin in `upper`
  std::vector<std::uint32_t> upper;      // (layers - 1) x m entries per slot
  Arena records;                         // n layer-0 records: an 8-byte word, then m0 slots
  std::size_t record_bytes = 0;
  Arena vectors;                         // n x dim floats, as stored (unit vectors for cosine)
  Arena codes8;                          // n 8-bit codes, as the library writes them
  std::size_t code8_bytes = 0;
  std::size_t upper_nodes = 0;
  double mean_degree = 0;
  // With --from-mapping: the records and 8-bit codes read in the library's
  // own mapping of the file instead of the copies.
  const storage::Storage* mapped = nullptr;

  const std::byte* record(std::uint64_t slot) const noexcept {
    return mapped != nullptr ? mapped->record_address(slot) : records.data() + slot * record_bytes;
  }
  const std::uint32_t* list0(std::uint64_t slot) const noexcept {
    return reinterpret_cast<const std::uint32_t*>(record(slot) + 8);
  }
  const std::uint32_t* upper_list(std::uint64_t slot, std::size_t layer) const noexcept {
    return upper.data() + upper_at[slot] + (layer - 1) * m;
  }
  const float* vector(std::uint64_t slot) const noexcept {
    return reinterpret_cast<const float*>(vectors.data()) + slot * dim;
  }
  const std::byte* code8(std::uint64_t slot) const noexcept {
    return mapped != nullptr ? mapped->code_bytes(slot) : codes8.data() + slot * code8_bytes;
  }
};

Graph copy_graph(const hnsw::HnswGraph& source) {
  const storage::Storage& s = source.storage();
  Graph g;
  g.n = source.node_count();
  g.dim = s.geometry().dimensions();
  if (!source.entry_point()) die("the index is empty");
  g.entry = *source.entry_point();
  g.top = source.top_layer();
  g.m0 = source.layer0_connections();
  g.m = source.max_connections();
  g.record_bytes = s.geometry().record_bytes();
  g.code8_bytes = s.geometry().code_bytes();
  g.records = Arena(g.n * g.record_bytes);
  g.vectors = Arena(g.n * g.dim * 4);
  g.codes8 = Arena(g.n * g.code8_bytes);
  g.layers.resize(g.n);
  g.upper_at.resize(g.n);
  std::size_t edges = 0;
  for (std::uint64_t slot = 0; slot < g.n; ++slot) {
    const std::byte* record = s.record_address(slot);
    std::memcpy(g.records.data() + slot * g.record_bytes, record, g.record_bytes);
    std::memcpy(g.vectors.data() + slot * g.dim * 4, s.vector_bytes(slot), g.dim * 4);
    std::memcpy(g.codes8.data() + slot * g.code8_bytes, s.code_bytes(slot), g.code8_bytes);
    const std::uint64_t layers = storage::record_layers(storage::load_shared_word(record));
    g.layers[slot] = static_cast<std::uint8_t>(layers);
    g.upper_at[slot] = g.upper.size();
    for (std::size_t layer = 1; layer < layers; ++layer) {
      auto list = source.neighbors_iter_from_mmap(slot, layer);
      if (!list) die(list.error().text());
      for (std::size_t i = 0; i < g.m; ++i) g.upper.push_back(i < list->capacity() ? (*list)[i] : kEmpty);
    }
    if (layers > 1) ++g.upper_nodes;
    for (std::size_t i = 0; i < g.m0; ++i) edges += g.list0(slot)[i] != kEmpty;
  }
  g.mean_degree = double(edges) / double(g.n);
  return g;
}

// --- 4-bit codes (b, c) ---
// A code: f32 low, f32 step, f32 |x^ - mean|^2, f32 |x - x^|, f32 |y^|, u32
// sum(c), then the nibbles, padded to a multiple of 32 bytes; y_i = (x_i -
// mean_i) / s_i with s_i a scale per component (1 for all, or the
// component's range over the index), y^_i = low + step c_i, c_i in [0, 15],
// x^_i = mean_i + s_i y^_i. The estimate adds |x - x^|^2: the residual is
// about orthogonal to q - x^, so |q - x|^2 ~ |q - x^|^2 + |x - x^|^2. The nibbles come in chunks of up to 128 components:
// a chunk of B bytes (64, or fewer for the last) holds component base + j in
// the low nibble of its byte j and base + B + j in the high one, so one
// masked load and two VPDPBUSD take a chunk against the query's levels at
// base and at base + B.
constexpr std::size_t kHead4 = 24;

std::size_t code4_bytes(std::size_t dim) { return (kHead4 + (dim + 1) / 2 + 31) & ~std::size_t{31}; }

struct Head4 {
  float low, step, norm, residual, scaled_norm;
  std::uint32_t sum;
};
inline Head4 head4(const std::byte* code) noexcept {
  Head4 h;
  std::memcpy(&h, code, kHead4);
  return h;
}

// Codes y - before (in the scaled space) into `code` and returns the
// reconstruction before + (the part coded); the head's norms are of that
// reconstruction against y. A second level codes what the first left.
std::vector<double> code_part(const std::vector<double>& y, const std::vector<double>& before, const float* scale,
                              std::byte* code) {
  const std::size_t dim = y.size();
  double low = 0, high = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    const double part = y[i] - before[i];
    low = i == 0 ? part : std::min(low, part);
    high = i == 0 ? part : std::max(high, part);
  }
  const auto low_f = static_cast<float>(low);
  const auto step = static_cast<float>((high - double{low_f}) / 15.0);
  std::vector<std::uint8_t> c(dim);
  std::vector<double> after(dim);
  double norm = 0, residual = 0, scaled_norm = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    long level = step > 0 ? std::lround((y[i] - before[i] - low_f) / step) : 0;
    c[i] = static_cast<std::uint8_t>(std::clamp(level, 0L, 15L));
    sum += c[i];
    const double value = double{low_f} + double{step} * c[i];
    after[i] = before[i] + value;
    scaled_norm += value * value;
    const double s = scale[i];
    norm += after[i] * after[i] * s * s;
    residual += (y[i] - after[i]) * (y[i] - after[i]) * s * s;
  }
  std::memset(code, 0, code4_bytes(dim));
  // The estimate's constant term: |x^ - mean|^2 + |x - x^|^2.
  const Head4 h{low_f, step, static_cast<float>(norm + residual), static_cast<float>(std::sqrt(residual) * (1 + 1e-6)),
                static_cast<float>(std::sqrt(scaled_norm) * (1 + 1e-6)), sum};
  std::memcpy(code, &h, kHead4);
  auto* nibbles = reinterpret_cast<std::uint8_t*>(code + kHead4);
  for (std::size_t base = 0; base < dim; base += 128) {
    const std::size_t bytes = std::min<std::size_t>(64, (dim - base + 1) / 2);
    for (std::size_t j = 0; j < bytes; ++j) {
      const std::size_t lo = base + j, hi = base + bytes + j;
      nibbles[base / 2 + j] = static_cast<std::uint8_t>((lo < dim ? c[lo] : 0) | (hi < dim ? c[hi] : 0) << 4);
    }
  }
  return after;
}

// The 4-bit code of x, and with `second` the code of what it leaves (LVQ's
// two levels, 4 x 4 bits).
void encode4(const float* x, const float* mean, const float* scale, std::size_t dim, std::byte* code,
             std::byte* second) {
  std::vector<double> y(dim);
  for (std::size_t i = 0; i < dim; ++i) y[i] = (double{x[i]} - double{mean[i]}) / double{scale[i]};
  const std::vector<double> first = code_part(y, std::vector<double>(dim, 0.0), scale, code);
  if (second != nullptr) (void)code_part(y, first, scale, second);
}

// sum(r_i c_i) over the nibbles; `levels` readable up to dim + 192.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) std::int32_t dot4(const std::int8_t* levels,
                                                                        const std::byte* nibbles,
                                                                        std::size_t dim) noexcept {
  const __m512i low_bits = _mm512_set1_epi8(0x0F);
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(nibbles);
  std::size_t base = 0;
  for (; base + 128 <= dim; base += 128) {
    const __m512i x = _mm512_loadu_si512(bytes + base / 2);
    acc0 = _mm512_dpbusd_epi32(acc0, _mm512_and_si512(x, low_bits), _mm512_loadu_si512(levels + base));
    acc1 = _mm512_dpbusd_epi32(acc1, _mm512_and_si512(_mm512_srli_epi16(x, 4), low_bits),
                               _mm512_loadu_si512(levels + base + 64));
  }
  if (base < dim) {
    const std::size_t b = (dim - base + 1) / 2;
    const __mmask64 mask = (std::uint64_t{1} << b) - 1;
    const __m512i x = _mm512_maskz_loadu_epi8(mask, bytes + base / 2);
    acc0 = _mm512_dpbusd_epi32(acc0, _mm512_and_si512(x, low_bits), _mm512_loadu_si512(levels + base));
    acc1 = _mm512_dpbusd_epi32(acc1, _mm512_and_si512(_mm512_srli_epi16(x, 4), low_bits),
                               _mm512_loadu_si512(levels + base + b));
  }
  // Reduced through memory: GCC 12's _mm512_reduce_add_epi32 reads an
  // undefined register, which -Werror refuses.
  alignas(64) std::int32_t lanes[16];
  _mm512_store_si512(lanes, _mm512_add_epi32(acc0, acc1));
  std::int32_t total = 0;
  for (std::int32_t lane : lanes) total += lane;
  return total;
}

// sum(f_i c_i) over the nibbles with the query in floats (the re-rank of f:
// no query coding error); `f` readable up to dim + 192.
__attribute__((target("avx2,fma"))) float dotf4(const float* f, const std::byte* nibbles, std::size_t dim) noexcept {
  const __m256i low_bits = _mm256_set1_epi32(0x0F);
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(nibbles);
  float tail = 0;
  for (std::size_t base = 0; base < dim; base += 128) {
    const std::size_t b = std::min<std::size_t>(64, (dim - base + 1) / 2);
    std::size_t j = 0;
    for (; j + 8 <= b; j += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, bytes + base / 2 + j, 8);
      const __m256i x = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(eight)));
      const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(x, low_bits));
      const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(x, 4));
      acc0 = _mm256_fmadd_ps(lo, _mm256_loadu_ps(f + base + j), acc0);
      acc1 = _mm256_fmadd_ps(hi, _mm256_loadu_ps(f + base + b + j), acc1);
    }
    for (; j < b; ++j) {
      const std::uint8_t x = bytes[base / 2 + j];
      tail += f[base + j] * float(x & 15) + f[base + b + j] * float(x >> 4);
    }
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(acc0, acc1));
  for (float lane : lanes) tail += lane;
  return tail;
}

// The query of a 4-bit walk: centred, times each component's scale (so that
// <q - mean, x^ - mean> = sum(f_i y^_i)), coded to 8-bit levels over its own range.
struct Query4 {
  std::vector<float> centred;
  std::vector<std::int8_t> levels;  // dim + 192, zero beyond dim
  std::vector<float> folded;        // f itself, dim + 192, zero beyond dim
  codes::CodeQuery coded;
  double squares = 0, sum = 0, middle = 0, scale = 0, error = 0;

  void prepare(const float* q, const float* mean, const float* scales, std::size_t dim) {
    centred.resize(dim);
    squares = 0;
    for (std::size_t i = 0; i < dim; ++i) {
      const float c = q[i] - mean[i];
      squares += double{c} * c;
      centred[i] = c * scales[i];
    }
    coded.prepare(centred);
    folded.assign(dim + 192, 0.0f);
    std::copy(centred.begin(), centred.end(), folded.begin());
    levels.assign(dim + 192, 0);
    std::memcpy(levels.data(), coded.levels(), dim);
    sum = coded.sum();
    middle = coded.middle();
    scale = coded.scale();
    error = coded.error();
  }
  // <f^, y^> of one level's code.
  double dot(const Head4& h, const std::byte* code, std::size_t dim) const noexcept {
    const double products = dot4(levels.data(), code + kHead4, dim);
    return double{h.low} * sum + double{h.step} * (middle * double(h.sum) + scale * products);
  }
  // |q - x|^2 estimated as |q'|^2 - 2 <f^, y^> + |x^ - mean|^2 (q' the centred query).
  float estimate(const std::byte* code, std::size_t dim) const noexcept {
    const Head4 h = head4(code);
    const double e = squares - 2.0 * dot(h, code, dim) + double{h.norm};
    return static_cast<float>(e > 0 ? e : 0);
  }
  // <f, y^> of one level's code, the query in floats.
  double dot_exact(const Head4& h, const std::byte* code, std::size_t dim) const noexcept {
    return double{h.low} * sum + double{h.step} * double{dotf4(folded.data(), code + kHead4, dim)};
  }
  // The estimate over both levels (y^ the first's reconstruction plus the
  // second's), with the query in floats: at 4 x 4 bits the query's 8-bit
  // coding error in the scaled space is larger than the codes'.
  float estimate2(const std::byte* code, const std::byte* second, std::size_t dim) const noexcept {
    const Head4 h2 = head4(second);
    const double e = squares - 2.0 * (dot_exact(head4(code), code, dim) + dot_exact(h2, second, dim)) + double{h2.norm};
    return static_cast<float>(e > 0 ? e : 0);
  }
  // No exact squared distance falls below this (ignoring the float kernels'
  // rounding, a few units of 2^-23 of it): |<f - f^, y^>| <= |f - f^| |y^|.
  float lower_bound(const std::byte* code, float estimate) const noexcept {
    const Head4 h = head4(code);
    const double residual = double{h.residual};
    const double squared = double{estimate} - residual * residual - 2.0 * error * double{h.scaled_norm};
    if (!(squared > 0)) return 0;
    const double distance = std::sqrt(squared) - double{h.residual};
    if (!(distance > 0)) return 0;
    return static_cast<float>(distance * distance * (1 - 1e-5));
  }
};

// --- The search state, one per engine ---

struct Pending {
  std::uint64_t slot;
  const std::byte* code;
};

struct Walk {
  std::vector<std::uint64_t> candidates, results, doubtful;
  std::vector<Pending> pending;
  std::uint64_t ranked = 0, coarse = 0, queries = 0;
  // With --residency: the 4 KiB pages of the vectors and of the 8-bit codes
  // the re-rank has read.
  std::vector<std::uint8_t> vector_pages, code_pages;
};

inline void touch(std::vector<std::uint8_t>& pages, const void* base, const void* at, std::size_t bytes) noexcept {
  if (pages.empty()) return;
  const auto first = static_cast<std::size_t>(static_cast<const std::byte*>(at) - static_cast<const std::byte*>(base));
  for (std::size_t page = first / 4096; page <= (first + bytes - 1) / 4096; ++page) pages[page] = 1;
}

// What each layout's walk reads of a candidate, as three functions: the
// distance estimate of slot v from code bytes, the layer-0 list with the
// place of each neighbour's code, and what to prefetch of an admitted
// candidate.
// One set of 4-bit codes: the index's mean, the scale of each component,
// a code per slot.
struct Code4Set {
  std::vector<float> mean, scale;
  Arena codes, seconds;  // seconds: the second level's codes (the scaled set)
  std::size_t bytes = 0;
  const std::byte* of(std::uint64_t slot) const noexcept { return codes.data() + slot * bytes; }
  const std::byte* second_of(std::uint64_t slot) const noexcept { return seconds.data() + slot * bytes; }
};

struct Layouts {
  const Graph* g = nullptr;
  Code4Set plain;   // b: the mean, every scale 1
  Code4Set scaled;  // b+s, c, d, e: each component divided by its range over the index
  Arena blocks;     // c: per node 32 ids, then 32 scaled codes of `scaled.bytes`
  std::size_t block_bytes = 0;
  const std::byte* block(std::uint64_t slot) const noexcept { return blocks.data() + slot * block_bytes; }
};

Code4Set code_set(const Graph& g, const std::vector<float>& mean, const std::vector<float>& scale, bool seconds) {
  Code4Set set;
  set.mean = mean;
  set.scale = scale;
  set.bytes = code4_bytes(g.dim);
  set.codes = Arena(g.n * set.bytes);
  if (seconds) set.seconds = Arena(g.n * set.bytes);
  for (std::uint64_t slot = 0; slot < g.n; ++slot) {
    encode4(g.vector(slot), mean.data(), scale.data(), g.dim, set.codes.data() + slot * set.bytes,
            seconds ? set.seconds.data() + slot * set.bytes : nullptr);
  }
  return set;
}

Layouts lay_out(const Graph& g, bool blocks) {
  Layouts l;
  l.g = &g;
  std::vector<double> mean(g.dim, 0.0);
  std::vector<float> low(g.dim, INFINITY), high(g.dim, -INFINITY);
  for (std::uint64_t slot = 0; slot < g.n; ++slot) {
    for (std::size_t i = 0; i < g.dim; ++i) {
      const float x = g.vector(slot)[i];
      mean[i] += x;
      low[i] = std::min(low[i], x);
      high[i] = std::max(high[i], x);
    }
  }
  std::vector<float> mean_f(g.dim), range(g.dim), ones(g.dim, 1.0f);
  float widest = 0;
  for (std::size_t i = 0; i < g.dim; ++i) {
    mean_f[i] = static_cast<float>(mean[i] / double(g.n));
    range[i] = high[i] - low[i];
    widest = std::max(widest, range[i]);
  }
  // A component that hardly varies (a border pixel) is not blown up.
  for (float& s : range) s = std::max(s, widest * 1e-3f);
  l.plain = code_set(g, mean_f, ones, false);
  l.scaled = code_set(g, mean_f, range, true);
  if (blocks) {
    l.block_bytes = (4 * g.m0 + g.m0 * l.scaled.bytes + 63) & ~std::size_t{63};
    l.blocks = Arena(g.n * l.block_bytes);
    for (std::uint64_t slot = 0; slot < g.n; ++slot) {
      std::byte* b = l.blocks.data() + slot * l.block_bytes;
      const std::uint32_t* list = g.list0(slot);
      std::memcpy(b, list, 4 * g.m0);
      for (std::size_t i = 0; i < g.m0; ++i) {
        if (list[i] != kEmpty) std::memcpy(b + 4 * g.m0 + i * l.scaled.bytes, l.scaled.of(list[i]), l.scaled.bytes);
      }
    }
  }
  return l;
}

// How a layout re-ranks its beam: the exact vectors of the first 3k, then of
// those whose bounds leave doubt; the first 3k alone; or the 8-bit codes of
// the first 3k (no vector read).
enum class Rerank { ExactBounds, Exact3k, Code8, Code4x4, Code4x4Exact };

struct Variant {
  const char* name;
  const char* title;
  bool eight_bit_walk;  // a: the walk over the 8-bit codes
  bool scaled;          // the 4-bit codes with a scale per component
  bool blocks;          // the neighbours' codes beside the lists
  Rerank rerank;
};

constexpr Variant kVariants[] = {
    {"a", "a: 8-bit apart", true, false, false, Rerank::ExactBounds},
    {"b", "b: 4-bit apart", false, false, false, Rerank::ExactBounds},
    {"bs", "b+s: 4-bit apart, scaled", false, true, false, Rerank::ExactBounds},
    {"bs3", "b+s, 3k only", false, true, false, Rerank::Exact3k},
    {"e", "e: b+s, 8-bit re-rank", false, true, false, Rerank::Code8},
    {"f", "f: b+s, 4x4-bit re-rank", false, true, false, Rerank::Code4x4},
    {"fx", "f, the k answers exact", false, true, false, Rerank::Code4x4Exact},
    {"c", "c: 4-bit beside lists", false, true, true, Rerank::ExactBounds},
    {"c3", "c, 3k only", false, true, true, Rerank::Exact3k},
    {"d", "d: c, 8-bit re-rank", false, true, true, Rerank::Code8},
};

// One layout's search: greedy descent through the upper layers, the beam on
// layer 0, the exact ranking. Mirrors hnsw/search.cpp's walks.
class Engine {
 public:
  Engine(const Layouts& l, const Variant& v)
      : l_(l), g_(*l.g), v_(v), four_(!v.eight_bit_walk), set_(v.scaled ? l.scaled : l.plain) {
    plan8_ = distance::plan_prefetch(distance::Prefetch::for_codes(), g_.code8_bytes);
    plan4_ = distance::plan_prefetch(distance::Prefetch::for_codes(), set_.bytes);
    record_lines_ = (4 * g_.m0 + 68) / 64;
    walk_.pending.resize(std::max(g_.m0, g_.m));
    exact_plan_ = distance::Prefetch::detect();
  }

  // The k nearest of `query` (unit length already for cosine) into out[0, k).
  // Prefetches, for the next candidate, the codes of its neighbours not yet
  // visited while this expansion's distances are computed.
  bool lookahead = false;

  void search(const float* query, std::size_t ef, std::size_t k, std::uint64_t* out, float* distances = nullptr) {
    if (!four_bit() || v_.rerank == Rerank::Code8) q8_.prepare(std::span(query, g_.dim));
    if (four_bit()) q4_.prepare(query, set_.mean.data(), set_.scale.data(), g_.dim);
    std::uint64_t at = g_.entry;
    for (std::size_t layer = g_.top; layer >= 1; --layer) at = greedy(at, layer);
    layer0(at, hnsw::code_beam(ef, k));
    rank(query, k);
    ++walk_.queries;
    for (std::size_t i = 0; i < k; ++i) {
      out[i] = i < walk_.results.size() ? walk_.results[i] & 0xFFFFFFFFu : ~std::uint64_t{0};
      if (distances != nullptr && i < walk_.results.size()) {
        distances[i] = std::sqrt(hnsw::ranked_of(walk_.results[i]));
      }
    }
  }

  Walk& walk() noexcept { return walk_; }

 private:
  bool four_bit() const noexcept { return four_; }
  const std::byte* own_code(std::uint64_t slot) const noexcept { return four_bit() ? set_.of(slot) : g_.code8(slot); }
  float estimate(const std::byte* code) const noexcept {
    if (four_bit()) return q4_.estimate(code, g_.dim);
    return codes::CodesVnni::squared(&q8_, reinterpret_cast<const codes::Code8*>(code), g_.dim);
  }
  void prefetch_code(const std::byte* code) const noexcept {
    const distance::PrefetchPlan& p = four_bit() ? plan4_ : plan8_;
    prefetch_lines(code, p.t0, p.lines);
  }

  std::uint64_t greedy(std::uint64_t entry, std::size_t layer) {
    float best = estimate(own_code(entry));
    std::uint64_t current = entry;
    hnsw::Visited visited = hnsw::Visited::take(g_.n);
    visited.insert(entry);
    Pending* pending = walk_.pending.data();
    for (;;) {
      const std::uint32_t* list = g_.upper_list(current, layer);
      std::size_t count = 0;
      for (std::size_t i = 0; i < g_.m; ++i) {
        const std::uint32_t v = list[i];
        if (v == kEmpty || !visited.insert(v)) continue;
        const std::byte* code = own_code(v);
        prefetch_code(code);
        pending[count++] = {v, code};
      }
      std::uint64_t next = current;
      for (std::size_t i = 0; i < count; ++i) {
        const float d = estimate(pending[i].code);
        if (d < best) {
          best = d;
          next = pending[i].slot;
        }
      }
      if (next == current) return current;
      current = next;
    }
  }

  void layer0(std::uint64_t entry, std::size_t ef) {
    auto& candidates = walk_.candidates;
    auto& results = walk_.results;
    candidates.clear();
    results.clear();
    hnsw::Visited visited = hnsw::Visited::take(g_.n);
    Pending* pending = walk_.pending.data();
    const bool in_blocks = v_.blocks;
    const float d0 = estimate(own_code(entry));
    candidates.push_back(pack(d0, entry));
    results.push_back(pack(d0, entry));
    visited.insert(entry);
    std::uint64_t bound = results.size() >= ef ? results.front() >> 32 : kNoBound;
    auto offer = [&](std::uint64_t slot, float ranked) {
      const std::uint64_t bits = order_key(ranked);
      if (bits >= bound) return;
      const std::uint64_t word = (bits << 32) | slot;
      candidates.push_back(word);
      std::push_heap(candidates.begin(), candidates.end(), std::greater<>{});
      if (in_blocks) {
        // The block's ids, and its first codes.
        prefetch_lines(l_.block(slot), 2, 2);
      } else {
        const std::byte* record = g_.record(slot);
        for (std::size_t line = 0; line < record_lines_; ++line) distance::prefetch_line(record + 64 * line);
      }
      if (results.size() < ef) {
        results.push_back(word);
        std::push_heap(results.begin(), results.end());
      } else {
        replace_top(results, word);
      }
      bound = results.size() >= ef ? results.front() >> 32 : kNoBound;
    };
    while (!candidates.empty()) {
      std::pop_heap(candidates.begin(), candidates.end(), std::greater<>{});
      const std::uint64_t nearest = candidates.back();
      candidates.pop_back();
      if ((nearest >> 32) > bound) break;
      const std::uint64_t u = nearest & 0xFFFFFFFFu;
      std::size_t count = 0;
      if (in_blocks) {
        const std::byte* b = l_.block(u);
        const auto* list = reinterpret_cast<const std::uint32_t*>(b);
        const std::byte* codes = b + 4 * g_.m0;
        for (std::size_t i = 0; i < g_.m0; ++i) {
          const std::uint32_t v = list[i];
          if (v == kEmpty || !visited.insert(v)) continue;
          const std::byte* code = codes + i * set_.bytes;
          prefetch_code(code);
          pending[count++] = {v, code};
        }
      } else {
        const std::uint32_t* list = g_.list0(u);
        for (std::size_t i = 0; i < g_.m0; ++i) {
          const std::uint32_t v = list[i];
          if (v == kEmpty || !visited.insert(v)) continue;
          const std::byte* code = own_code(v);
          prefetch_code(code);
          pending[count++] = {v, code};
        }
      }
      if (lookahead && !candidates.empty()) {
        const std::uint64_t w = candidates.front() & 0xFFFFFFFFu;
        if (in_blocks) {
          const std::byte* b = l_.block(w);
          const auto* list = reinterpret_cast<const std::uint32_t*>(b);
          for (std::size_t i = 0; i < g_.m0; ++i) {
            if (list[i] != kEmpty && !visited.contains(list[i])) prefetch_code(b + 4 * g_.m0 + i * set_.bytes);
          }
        } else {
          const std::uint32_t* list = g_.list0(w);
          for (std::size_t i = 0; i < g_.m0; ++i) {
            if (list[i] != kEmpty && !visited.contains(list[i])) prefetch_code(own_code(list[i]));
          }
        }
      }
      for (std::size_t i = 0; i < count; ++i) offer(pending[i].slot, estimate(pending[i].code));
    }
    std::sort(results.begin(), results.end());
  }

  // walk_.results (ascending by estimate) becomes the k nearest, ascending
  // by (distance, slot): exact distances for a, b, c; for d the 8-bit
  // estimates of the first 3k.
  void rank(const float* query, std::size_t k) {
    auto& results = walk_.results;
    auto& doubtful = walk_.doubtful;
    const std::size_t first = std::min(hnsw::ranked_first(k), results.size());
    const std::size_t wanted = std::min(k, results.size());
    std::vector<std::uint64_t>& top = walk_.candidates;
    top.clear();
    if (v_.rerank == Rerank::Code4x4 || v_.rerank == Rerank::Code4x4Exact) {
      for (std::size_t i = 0; i < first; ++i) prefetch_code(set_.second_of(results[i] & 0xFFFFFFFFu));
      for (std::size_t i = 0; i < first; ++i) {
        const std::uint64_t slot = results[i] & 0xFFFFFFFFu;
        top.push_back(pack(q4_.estimate2(set_.of(slot), set_.second_of(slot), g_.dim), slot));
      }
      std::sort(top.begin(), top.end());
      top.resize(wanted);
      if (v_.rerank == Rerank::Code4x4Exact) {
        // The k chosen by their codes, given their exact distances.
        for (std::uint64_t word : top) {
          distance::prefetch_vector(g_.vector(word & 0xFFFFFFFFu), 4 * g_.dim, exact_plan_);
        }
        for (std::uint64_t& word : top) {
          const std::uint64_t slot = word & 0xFFFFFFFFu;
          touch(walk_.vector_pages, g_.vectors.data(), g_.vector(slot), 4 * g_.dim);
          word = pack(distance::squared_avx2(query, g_.vector(slot), g_.dim), slot);
        }
        std::sort(top.begin(), top.end());
        walk_.ranked += top.size();
      }
      results.swap(top);
      return;
    }
    if (v_.rerank == Rerank::Code8) {
      for (std::size_t i = 0; i < first; ++i) {
        prefetch_lines(g_.code8(results[i] & 0xFFFFFFFFu), plan8_.t0, plan8_.lines);
      }
      for (std::size_t i = 0; i < first; ++i) {
        const std::uint64_t slot = results[i] & 0xFFFFFFFFu;
        touch(walk_.code_pages, g_.codes8.data(), g_.code8(slot), g_.code8_bytes);
        top.push_back(pack(codes::CodesVnni::squared(&q8_, reinterpret_cast<const codes::Code8*>(g_.code8(slot)),
                                                      g_.dim),
                           slot));
      }
      std::sort(top.begin(), top.end());
      top.resize(wanted);
      results.swap(top);
      return;
    }
    auto exact = [&](std::uint64_t slot) {
      touch(walk_.vector_pages, g_.vectors.data(), g_.vector(slot), 4 * g_.dim);
      return distance::squared_avx2(query, g_.vector(slot), g_.dim);
    };
    for (std::size_t i = 0; i < first; ++i) {
      distance::prefetch_vector(g_.vector(results[i] & 0xFFFFFFFFu), 4 * g_.dim, exact_plan_);
    }
    for (std::size_t i = 0; i < first; ++i) {
      const std::uint64_t slot = results[i] & 0xFFFFFFFFu;
      top.push_back(pack(exact(slot), slot));
    }
    std::make_heap(top.begin(), top.end());
    while (top.size() > wanted) {
      std::pop_heap(top.begin(), top.end());
      top.pop_back();
    }
    walk_.ranked += first;
    doubtful.clear();
    if (first < results.size() && v_.rerank == Rerank::ExactBounds) {
      const std::uint64_t reach = top.front() >> 32;
      for (std::size_t i = first; i < results.size(); ++i) {
        const std::uint64_t slot = results[i] & 0xFFFFFFFFu;
        const float estimate = hnsw::ranked_of(results[i]);
        const float bound = four_bit() ? q4_.lower_bound(set_.of(slot), estimate)
                                       : codes::lower_bound(q8_, g_.code8(slot), std::sqrt(estimate));
        const std::uint64_t word = pack(bound, i);
        if ((word >> 32) <= reach) doubtful.push_back(word);
      }
      for (std::uint64_t word : doubtful) {
        distance::prefetch_vector(g_.vector(results[word & 0xFFFFFFFFu] & 0xFFFFFFFFu), 4 * g_.dim, exact_plan_);
      }
      std::sort(doubtful.begin(), doubtful.end());
      for (std::uint64_t candidate : doubtful) {
        if ((candidate >> 32) > (top.front() >> 32)) break;
        const std::uint64_t slot = results[candidate & 0xFFFFFFFFu] & 0xFFFFFFFFu;
        const std::uint64_t word = pack(exact(slot), slot);
        ++walk_.ranked;
        if (word < top.front()) replace_top(top, word);
      }
    }
    std::sort(top.begin(), top.end());
    if (!four_bit() && !top.empty()) {
      const std::uint64_t last = top.back() & 0xFFFFFFFFu;
      const float distance = std::sqrt(hnsw::ranked_of(top.back()));
      if (distance > 0 && codes::error_bound(q8_, g_.code8(last)) > hnsw::kCoarseErrorShare * distance) {
        ++walk_.coarse;
      }
    }
    results.swap(top);
  }

  const Layouts& l_;
  const Graph& g_;
  const Variant v_;
  const bool four_;
  const Code4Set& set_;
  Walk walk_;
  codes::CodeQuery q8_;
  Query4 q4_;
  distance::PrefetchPlan plan8_, plan4_;
  distance::Prefetch exact_plan_;
  std::size_t record_lines_ = 0;
};

// --- Data ---

struct Data {
  std::vector<float> base, queries;
  std::size_t base_count = 0, query_count = 0, dim = 0;
  std::vector<std::uint32_t> truth;
  bool cosine = false;
  std::string stem, title;
};

bench::ClusteredSpec embedding_spec() {
  return bench::ClusteredSpec{.dim = 768, .clusters = 1000, .noise = 0.6f, .unit_length = true, .seed = 768};
}

Data load(const std::string& name, std::size_t base_wanted, std::size_t queries, const std::filesystem::path& work,
          bool with_truth) {
  Data d;
  std::string truth_name;
  if (name == "embeddings") {
    const auto spec = embedding_spec();
    d.base_count = base_wanted;
    d.query_count = std::max<std::size_t>(queries, 1000);
    d.base = bench::clustered_rows(spec, 1, d.base_count);
    d.queries = bench::clustered_rows(spec, 2, d.query_count);
    d.dim = spec.dim;
    d.cosine = true;
    d.stem = "qlayout-embeddings-" + std::to_string(d.base_count);
    d.title = "generated embeddings, " + std::to_string(d.base_count) + " x 768, cosine";
    truth_name = "embeddings-" + std::to_string(d.base_count) + "x768-seed768-clusters1000";
  } else if (name == "fashion") {
    d.base = bench::read_fashion_images("train-images-idx3-ubyte.gz", d.base_count);
    d.queries = bench::read_fashion_images("t10k-images-idx3-ubyte.gz", d.query_count);
    d.dim = bench::kFashionDim;
    d.stem = "qlayout-fashion";
    d.title = "Fashion-MNIST, 60,000 x 784, Euclidean";
    truth_name = "fashion-mnist";
  } else {
    die("--data is fashion or embeddings, not " + name);
  }
  if (queries == 0) queries = name == "fashion" ? 2000 : 1000;
  d.query_count = std::min(queries, d.query_count);
  d.queries.resize(d.query_count * d.dim);
  truth_name += "-" + std::to_string(d.query_count) + ".truth";
  if (!with_truth) {
    d.truth.assign(d.query_count * kK, 0);
  } else if (d.cosine) {
    d.truth = bench::exact_neighbours_any(d.base, d.base_count, d.queries, d.query_count, d.dim, kK,
                                          (work / truth_name).string());
  } else {
    d.truth = bench::exact_neighbours(d.base, d.base_count, d.queries, d.query_count, kK, (work / truth_name).string());
  }
  return d;
}

IndexOptions options(const Data& d, std::uint8_t precision) {
  IndexOptions o;
  o.max_connections = kM;
  o.ef_construction = kEfConstruction;
  o.precision = precision;
  if (d.cosine) o.metric = kMetricCosine;
  return o;
}

// An index of the data (quantized: the graph of every layout; half: the
// library's half precision beside them), built once on 8 threads and kept.
VectorIndex open_index(const Data& d, const std::filesystem::path& work, std::uint8_t precision) {
  const std::string path = (work / (d.stem + "-" + precision_name(precision) + ".index")).string();
  const bool built = std::filesystem::exists(path);
  auto opened = VectorIndex::open(path, static_cast<std::uint32_t>(d.dim), options(d, precision));
  if (!opened) die(opened.error().text());
  if (!built || opened->len() == 0) {
    std::fprintf(stderr, "building %s...\n", path.c_str());
    bench::keep_processors(8);
    const auto start = Clock::now();
    auto added = opened->add_batch(std::span(d.base.data(), d.base_count * d.dim));
    if (!added) die(added.error().text());
    if (auto flushed = opened->flush(); !flushed) die(flushed.error().text());
    std::fprintf(stderr, "built in %.1f s\n", seconds_since(start));
  }
  return std::move(*opened);
}

std::unique_ptr<bench::AnnBaseline> open_hnswlib(const Data& d, const std::filesystem::path& work) {
  const std::string path = (work / (d.stem + "-hnswlib.index")).string();
  auto peer = bench::make_hnswlib_baseline(d.cosine);
  if (std::filesystem::exists(path) && peer->load(path, d.dim)) return peer;
  std::fprintf(stderr, "building %s...\n", path.c_str());
  bench::keep_processors(8);
  peer->build(d.base.data(), d.base_count, d.dim, kM, kEfConstruction, 8);
  peer->save(path);
  return peer;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path work = std::filesystem::current_path() / "qlayout";
  std::string data_name = "fashion", layouts = "half,lib,a,b,bs,bs3,e,f,fx,c,c3,d", profile;
  std::size_t base = 100000, queries = 0, profile_ef = 64;
  double profile_seconds = 20;
  int rounds = 3;
  bool lookahead = false, residency = false, from_mapping = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--huge" || flag == "--lookahead" || flag == "--residency" || flag == "--from-mapping") {
      (flag == "--huge"        ? huge_pages
       : flag == "--lookahead" ? lookahead
       : flag == "--residency" ? residency
                               : from_mapping) = true;
      continue;
    }
    if (i + 1 >= argc) die("usage: see the comment at the top of bench/qlayout/qlayout_bench.cpp");
    const std::string value = argv[++i];
    if (flag == "--data") data_name = value;
    else if (flag == "--base") base = std::stoul(value);
    else if (flag == "--queries") queries = std::stoul(value);
    else if (flag == "--rounds") rounds = std::max(1, std::stoi(value));
    else if (flag == "--work") work = value;
    else if (flag == "--layouts") layouts = value;
    else if (flag == "--profile") profile = value;
    else if (flag == "--ef") profile_ef = std::stoul(value);
    else if (flag == "--seconds") profile_seconds = std::stod(value);
    else die("unknown flag " + flag);
  }
  std::filesystem::create_directories(work);
  Data d = load(data_name, base, queries, work, !residency);
  VectorIndex index = open_index(d, work, kPrecisionQuantized);
  std::optional<VectorIndex> half;
  const auto wants_early = [&](const std::string& name) {
    return ("," + layouts + ",").find("," + name + ",") != std::string::npos;
  };
  if (wants_early("half") && profile.empty() && !residency) half = open_index(d, work, kPrecisionHalf);
  auto peer = open_hnswlib(d, work);
  bench::keep_processors(1);
  Graph g = copy_graph(index.graph());
  if (from_mapping) g.mapped = &index.graph().storage();
  const auto wants = [&](const std::string& name) {
    return ("," + layouts + ",").find("," + name + ",") != std::string::npos;
  };
  const bool blocks = wants("c") || wants("c3") || wants("d") || profile.starts_with("c") || profile == "d";
  const Layouts l = lay_out(g, blocks);
  std::vector<float>().swap(d.base);

  // Queries as the layouts take them: at unit length for cosine, as the
  // library makes them.
  std::vector<float> prepared(d.queries);
  if (d.cosine) {
    for (std::size_t q = 0; q < d.query_count; ++q) {
      auto unit = distance::unit(std::span(d.queries.data() + q * d.dim, d.dim));
      if (!unit) die(unit.error().text());
      std::copy(unit->begin(), unit->end(), prepared.begin() + q * d.dim);
    }
  }
  std::printf("%s; %zu queries; graph: %zu nodes, %zu above layer 0, top layer %zu, layer-0 degree %.1f of %zu\n",
              d.title.c_str(), d.query_count, g.n, g.upper_nodes, g.top, g.mean_degree, g.m0);
  const double upper_share = double(g.upper_nodes) / double(g.n);
  const double full_bytes = 4.0 * g.dim + double(g.record_bytes);
  const double code4 = double(l.scaled.bytes);
  const double in_blocks = double(g.m0) * code4 + upper_share * code4;
  std::printf("bytes a vector adds beyond full precision's vectors and records (%.0f): a %zu (8-bit code), b %.0f "
              "(4-bit code), e %.0f (4-bit and 8-bit codes), f %.0f (two 4-bit levels), c %.0f (%zu x %.0f in the block + %.3f x %.0f for "
              "upper-layer nodes; %.0f with only the %.1f neighbours a node has), d %.0f (c + the 8-bit code)\n",
              full_bytes, g.code8_bytes, code4, code4 + g.code8_bytes, 2 * code4, in_blocks, g.m0, code4, upper_share, code4,
              g.mean_degree * code4 + upper_share * code4, g.mean_degree, in_blocks + g.code8_bytes);

  std::vector<const Variant*> kinds;
  for (const Variant& v : kVariants) {
    if (profile.empty() ? wants(v.name) : profile == v.name) kinds.push_back(&v);
  }
  std::vector<std::unique_ptr<Engine>> engines;
  for (const Variant* v : kinds) {
    engines.push_back(std::make_unique<Engine>(l, *v));
    engines.back()->lookahead = lookahead;
  }

  const auto library_answer = [&](std::size_t first, std::size_t last, std::size_t ef, std::uint64_t* out,
                                  float* distances, VectorIndex* other = nullptr) {
    VectorIndex& searched = other != nullptr ? *other : index;
    for (std::size_t q = first; q < last; ++q) {
      auto found = searched.search(std::span(d.queries.data() + q * d.dim, d.dim), kK, std::nullopt, ef);
      if (!found) die(found.error().text());
      for (std::size_t i = 0; i < kK; ++i) {
        out[q * kK + i] = i < found->size() ? (*found)[i].id : ~std::uint64_t{0};
        // Back to the Euclidean distance of the unit vectors for cosine.
        if (distances != nullptr && i < found->size()) {
          const float f = (*found)[i].distance;
          distances[q * kK + i] = d.cosine ? std::sqrt(2.0f * f) : f;
        }
      }
    }
  };
  const auto layout_answer = [&](Engine& e, std::size_t first, std::size_t last, std::size_t ef, std::uint64_t* out,
                                 float* distances) {
    for (std::size_t q = first; q < last; ++q) {
      e.search(prepared.data() + q * d.dim, ef, kK, out + q * kK, distances ? distances + q * kK : nullptr);
    }
  };

  if (residency) {
    // What the re-rank of each layout reads over every query at ef 64: the
    // share of the vectors' pages and of the 8-bit codes' pages.
    std::vector<std::uint64_t> out(d.query_count * kK);
    const std::size_t vector_pages = (g.n * 4 * g.dim + 4095) / 4096, code_pages = (g.n * g.code8_bytes + 4095) / 4096;
    std::printf("pages read by the re-rank over %zu queries at ef %zu (vectors %zu pages, 8-bit codes %zu):\n",
                d.query_count, profile_ef, vector_pages, code_pages);
    for (std::size_t e = 0; e < engines.size(); ++e) {
      Walk& w = engines[e]->walk();
      w.vector_pages.assign(vector_pages, 0);
      w.code_pages.assign(code_pages, 0);
      layout_answer(*engines[e], 0, d.query_count, profile_ef, out.data(), nullptr);
      const auto share = [](const std::vector<std::uint8_t>& pages) {
        return double(std::count(pages.begin(), pages.end(), 1)) / double(pages.size());
      };
      std::printf("  %-4s vectors %.3f, 8-bit codes %.3f, vectors ranked %.1f a query\n", kinds[e]->name,
                  share(w.vector_pages), share(w.code_pages), double(w.ranked) / double(w.queries));
    }
    return 0;
  }

  if (!profile.empty()) {
    std::vector<std::uint64_t> out(d.query_count * kK);
    const auto start = Clock::now();
    std::size_t answered = 0;
    while (seconds_since(start) < profile_seconds) {
      if (profile == "hnswlib") {
        peer->search_into(d.queries.data(), d.query_count, kK, profile_ef, 1, out.data());
      } else if (profile == "lib") {
        library_answer(0, d.query_count, profile_ef, out.data(), nullptr);
      } else {
        layout_answer(*engines.at(0), 0, d.query_count, profile_ef, out.data(), nullptr);
      }
      answered += d.query_count;
    }
    std::printf("%s at ef %zu: %.0f queries/s, recall %.4f\n", profile.c_str(), profile_ef,
                double(answered) / seconds_since(start), bench::recall_at(out, d.truth, d.query_count, kK));
    return 0;
  }

  // --- Checks: a equals the library; exact distances equal the library's; a
  // wide beam recalls nearly everything.
  {
    const std::size_t n = std::min<std::size_t>(d.query_count, 500);
    std::vector<std::uint64_t> lib(n * kK), mine(n * kK);
    std::vector<float> lib_d(n * kK), mine_d(n * kK);
    for (std::size_t ef : {std::size_t{16}, std::size_t{64}, std::size_t{2000}}) {
      library_answer(0, n, ef, lib.data(), lib_d.data());
      std::printf("check at ef %zu over %zu queries: library recall %.4f", ef, n, bench::recall_at(lib, d.truth, n, kK));
      for (std::size_t e = 0; e < engines.size(); ++e) {
        engines[e]->walk() = Walk{};
        engines[e]->walk().pending.resize(std::max(g.m0, g.m));
        layout_answer(*engines[e], 0, n, ef, mine.data(), mine_d.data());
        std::size_t same_lists = 0, common = 0, equal_distances = 0;
        for (std::size_t q = 0; q < n; ++q) {
          bool same = true;
          for (std::size_t i = 0; i < kK; ++i) {
            const std::size_t at = q * kK + i;
            same = same && lib[at] == mine[at] && std::memcmp(&lib_d[at], &mine_d[at], 4) == 0;
            for (std::size_t j = 0; j < kK; ++j) {
              if (mine[at] == lib[q * kK + j]) {
                ++common;
                // The cosine round trip (1 - cos, then back) costs a few bits.
                const float a = mine_d[at], b = lib_d[q * kK + j];
                if (d.cosine ? std::abs(a - b) <= 1e-5f * std::max(a, 1e-3f) : a == b) ++equal_distances;
              }
            }
          }
          same_lists += same;
        }
        const Walk& w = engines[e]->walk();
        std::printf("\n  %-4s recall %.4f, same answers as the library %zu/%zu, equal distances %zu/%zu, vectors "
                    "ranked %.1f a query, coarse %llu",
                    kinds[e]->name, bench::recall_at(mine, d.truth, n, kK), same_lists, n,
                    equal_distances, common, double(w.ranked) / double(std::max<std::uint64_t>(w.queries, 1)),
                    static_cast<unsigned long long>(w.coarse));
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  // --- The sweep ---
  std::vector<bench::Engine> sweep;
  sweep.push_back({"hnswlib", &d.truth,
                   [&](std::size_t first, std::size_t last, std::size_t ef, std::size_t, std::uint64_t* out) {
                     peer->search_into(d.queries.data() + first * d.dim, last - first, kK, ef, 1, out + first * kK);
                   }});
  if (half) {
    sweep.push_back({"library half", &d.truth,
                     [&](std::size_t first, std::size_t last, std::size_t ef, std::size_t, std::uint64_t* out) {
                       library_answer(first, last, ef, out, nullptr, &*half);
                     }});
  }
  if (wants("lib")) {
    sweep.push_back({"library", &d.truth,
                     [&](std::size_t first, std::size_t last, std::size_t ef, std::size_t, std::uint64_t* out) {
                       library_answer(first, last, ef, out, nullptr);
                     }});
  }
  for (std::size_t e = 0; e < engines.size(); ++e) {
    Engine* engine = engines[e].get();
    sweep.push_back({kinds[e]->title, &d.truth,
                     [&, engine](std::size_t first, std::size_t last, std::size_t ef, std::size_t, std::uint64_t* out) {
                       layout_answer(*engine, first, last, ef, out, nullptr);
                     }});
  }
  const bench::Interleaved measured =
      bench::interleaved(sweep, d.query_count, kK, bench::kEfs, 1, rounds,
                         [&](std::size_t ef, const std::vector<bench::SweepPoint>&) {
                           std::fprintf(stderr, "  ef %zu measured\n", ef);
                         });
  std::printf("\nrecall@10 and queries/s on 1 thread, best of %d rounds (+%d), load average %.2f\n", rounds,
              measured.extra_rounds, bench::load_average());
  std::printf("%-5s", "ef");
  for (const auto& e : sweep) std::printf(" | %-24s", e.name.c_str());
  std::printf("\n");
  for (std::size_t i = 0; i < std::size(bench::kEfs); ++i) {
    std::printf("%-5zu", bench::kEfs[i]);
    for (std::size_t e = 0; e < sweep.size(); ++e) {
      const auto& p = measured.curves[e][i];
      const double ratio = p.qps / measured.curves[0][i].qps;
      std::printf(" | %.4f %6.0f %5.2fx", p.recall, p.qps, ratio);
    }
    std::printf("\n");
  }
  for (const double target : {0.95, 0.99}) {
    const auto h = bench::qps_at(measured.curves[0], target);
    std::printf("at recall %.2f: hnswlib %s q/s", target, h ? std::to_string(int(*h)).c_str() : "-");
    for (std::size_t e = 1; e < sweep.size(); ++e) {
      const auto v = bench::qps_at(measured.curves[e], target);
      if (v && h) {
        std::printf("; %s %.0f (%.2fx)", sweep[e].name.c_str(), *v, *v / *h);
      } else {
        std::printf("; %s -", sweep[e].name.c_str());
      }
    }
    std::printf("\n");
  }
  for (const std::string& note : measured.unsettled) std::printf("unsettled: %s\n", note.c_str());
  index.release();
  if (half) half->release();
  return 0;
}
