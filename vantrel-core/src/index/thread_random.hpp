// The calling thread's random generator: a xoshiro256** stream seeded from
// the kernel's random source on first use and reseeded from it every 2^20
// draws. It draws node levels and the seeds of id-table hashers. Each thread
// has its own generator, so any thread may call these at any time without
// locks; nothing here can fail (a kernel without a random source gives a seed
// mixed from the clock and the thread instead).
#pragma once

#include <cstdint>

namespace vantrel {

std::uint32_t random_u32() noexcept;
std::uint64_t random_u64() noexcept;

}  // namespace vantrel
