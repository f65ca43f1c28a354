/*
 * Gives each thread its own generator, made on the thread's first draw. The draw counter starts at
 * zero, so that first draw seeds the state, and the 32-bit function takes the upper half of a draw
 * from the same stream.
 */
#include "index/thread_random.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <span>

#include "os/thread.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t kDrawsPerSeed = std::uint64_t{1} << 20;

std::uint64_t split_mix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class Generator {
 public:
  std::uint64_t next() noexcept {
    if (draws_left_ == 0) reseed();
    --draws_left_;
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    // The shift needs the old `s_[1]`, so it is taken before the mixing below changes that word.
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

 private:
  void reseed() noexcept {
    std::array<std::uint64_t, 4> seed{};
    if (!os::random_bytes(std::as_writable_bytes(std::span(seed)))) {
      // Without kernel randomness the old state joins the mix, and `split_mix` advances `mix` on
      // each call, so the four words differ.
      std::uint64_t mix = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          reinterpret_cast<std::uintptr_t>(this) ^ (s_[0] + s_[3]);
      for (std::uint64_t& word : seed) word = split_mix(mix);
    }
    // The all-zero state would repeat forever.
    if ((seed[0] | seed[1] | seed[2] | seed[3]) == 0) seed[0] = 1;
    s_ = seed;
    draws_left_ = kDrawsPerSeed;
  }

  std::array<std::uint64_t, 4> s_{};
  std::uint64_t draws_left_ = 0;
};

Generator& this_thread_generator() noexcept {
  thread_local Generator generator;
  return generator;
}

}  // namespace

std::uint64_t random_u64() noexcept { return this_thread_generator().next(); }

std::uint32_t random_u32() noexcept { return static_cast<std::uint32_t>(random_u64() >> 32); }

}  // namespace vantrel
