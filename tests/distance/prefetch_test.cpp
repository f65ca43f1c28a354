/*
 * Checks how a processor's identity is turned into a prefetch policy, how that policy and a
 * vector's size give the number of cache lines to fetch, and which group width a vector size gets.
 * Made-up identities and sizes carry fixed expected numbers, so those cases hold on whatever
 * machine runs them. Where the real processor is read, one way of asking is compared with another.
 */
#include "distance/prefetch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::distance {
namespace {

// A CPUID leaf-1 signature from its fields.
constexpr std::uint32_t signature(unsigned base_family, unsigned extended_family, unsigned model) {
  // Stepping stays 0. For (0xF, 0xA, 0x61) the parts are 0xA00000, 0x60000, 0xF00 and 0x10,
  // together 0xA60F10; the family is the sum 0xF + 0xA = 25.
  return (extended_family << 20) | ((model >> 4) << 16) | (base_family << 8) | ((model & 0xF) << 4);
}

TEST(Prefetch, PolicyFollowsTheProcessor) {
  struct Case {
    const char* name;
    CpuIdentity identity;
    Prefetch policy;
    bool zen5;
  };
  // The second case has the same signature as "AMD family 26", so only the amd flag can explain
  // their different policies. Within family 25 the model decides: neighbours such as 0x11 and 0x21
  // differ.
  const Case cases[] = {
      {"Intel", {.amd = false, .signature = signature(0x6, 0, 0x8F)}, {0, 8}, false},
      {"not AMD, whatever its family", {.amd = false, .signature = signature(0xF, 0xB, 0x02)}, {0, 8}, false},
      {"AMD Zen 2 (family 23)", {.amd = true, .signature = signature(0xF, 0x8, 0x31)}, {0, 8}, false},
      {"AMD family 25, model 0x01", {.amd = true, .signature = signature(0xF, 0xA, 0x01)}, {0, 8}, false},
      {"AMD family 25, model 0x11", {.amd = true, .signature = signature(0xF, 0xA, 0x11)}, {0, 32}, false},
      {"AMD family 25, model 0x61", {.amd = true, .signature = signature(0xF, 0xA, 0x61)}, {0, 32}, false},
      {"AMD family 25, model 0xA0", {.amd = true, .signature = signature(0xF, 0xA, 0xA0)}, {0, 32}, false},
      {"AMD family 25, model 0x21", {.amd = true, .signature = signature(0xF, 0xA, 0x21)}, {0, 8}, false},
      {"AMD family 25, model 0xB0", {.amd = true, .signature = signature(0xF, 0xA, 0xB0)}, {0, 8}, false},
      {"AMD family 26", {.amd = true, .signature = signature(0xF, 0xB, 0x02)}, {8, 8}, true},
      {"AMD family 27", {.amd = true, .signature = signature(0xF, 0xC, 0x00)}, {8, 8}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Prefetch::for_processor(c.identity), c.policy) << c.name;
    EXPECT_EQ(zen_5_or_later(c.identity), c.zen5) << c.name;
  }
}

TEST(Prefetch, ThisProcessorsPolicyIsFixedOnce) {
  const CpuIdentity identity = read_cpu_identity();
  EXPECT_EQ(Prefetch::for_this_cpu(), Prefetch::for_processor(identity));
  EXPECT_EQ(Prefetch::detect(), Prefetch::for_this_cpu());
  EXPECT_EQ(static_cast<bool>(ZEN_5_OR_LATER), zen_5_or_later(identity));
}

TEST(Prefetch, PlanCapsTheLinesOfOneVector) {
  struct Case {
    const char* name;
    Prefetch policy;
    std::size_t vector_bytes;
    PrefetchPlan plan;
  };
  // A line is 64 bytes and a partial line counts: 400 bytes make 7 lines and 200 make 4. 6144
  // bytes make 96, which the policy's second number cuts to 8 or 32. t0 is cut to the vector's
  // lines too, so (8, 8) gives 7 for 400 bytes.
  const Case cases[] = {
      {"100 floats, second level", {0, 8}, 400, {.t0 = 0, .lines = 7}},
      {"100 floats, all levels", {8, 8}, 400, {.t0 = 7, .lines = 7}},
      {"100 halves", {0, 8}, 200, {.t0 = 0, .lines = 4}},
      {"1536 floats under (0, 8)", {0, 8}, 6144, {.t0 = 0, .lines = 8}},
      {"1536 floats under (8, 8)", {8, 8}, 6144, {.t0 = 8, .lines = 8}},
      {"1536 floats under (0, 32)", {0, 32}, 6144, {.t0 = 0, .lines = 32}},
      {"one float", {8, 8}, 4, {.t0 = 1, .lines = 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_prefetch(c.policy, c.vector_bytes), c.plan) << c.name;

  // Prefetching is only a hint: any address is fine, even one past the buffer.
  std::vector<float> vector(100);
  prefetch_vector(vector.data(), vector.size() * sizeof(float), Prefetch::detect());
}

TEST(Dispatch, GroupWidthStartsAtOneKilobyte) {
  // The limit is in bytes, not components: 255 floats are 1020 bytes and stay at 1, 256 floats are
  // 1024 and get a group.
  EXPECT_EQ(group_width(255 * 4, false), 1u);
  EXPECT_EQ(group_width(256 * 4, false), 4u);
  EXPECT_EQ(group_width(256 * 4, true), 8u);
  EXPECT_EQ(group_width(511 * 2, true), 1u);
  EXPECT_EQ(group_width(512 * 2, true), 8u);
  EXPECT_EQ(group_width(4096 * 4, zen_5_or_later({.amd = false, .signature = signature(0xF, 0xB, 0)})), 4u);
  // Without the flag argument, the width follows the processor running the test.
  EXPECT_EQ(group_width(1024), static_cast<bool>(ZEN_5_OR_LATER) ? 8u : 4u);
  EXPECT_EQ(group_width(1023), 1u);
}

}  // namespace
}  // namespace vantrel::distance
