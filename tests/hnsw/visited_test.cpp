/*
 * Checks a set of visited slots that keeps one bit per slot in 64-bit words, along with a list of
 * the words it has touched. A set obtained from take goes back to its thread's cache when it
 * leaves scope, and a later take clears it through that list. Block scopes therefore decide when
 * the arrays are reused, and running each body on a new thread keeps one test's arrays out of the
 * next.
 */
#include "hnsw/visited.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantrel::hnsw {
namespace {

// Each test runs on a thread of its own, so it starts from a fresh cache.
template <class Body>
void on_new_thread(Body body) {
  std::thread thread(body);
  // Destroying a thread that is still joinable would terminate the process.
  thread.join();
}

TEST(Visited, FirstTakeGrowsTheCacheToTheCapacity) {
  on_new_thread([] {
    Visited visited = Visited::take(130);
    // 130 slots need three words (64 + 64 + 2); the touched list has one entry more than that.
    EXPECT_EQ(visited.filter().words.size(), 3u);
    EXPECT_EQ(visited.filter().touched.size(), 4u);
    EXPECT_EQ(visited.capacity(), 130u);
  });
}

TEST(Visited, InsertMarksOnceAndCountsTouchedWords) {
  on_new_thread([] {
    Visited visited = Visited::take(200);
    EXPECT_TRUE(visited.insert(3));
    EXPECT_FALSE(visited.insert(3));
    EXPECT_TRUE(visited.insert(5));   // same word
    EXPECT_TRUE(visited.insert(64));  // a second word
    EXPECT_TRUE(visited.insert(199));
    // Slots 3 and 5 share word 0, 64 is in word 1 and 199 in word 3, so four marks touch three
    // words.
    EXPECT_EQ(visited.filter().touched_len, 3u);
    EXPECT_TRUE(visited.contains(5));
    EXPECT_FALSE(visited.contains(6));
    // At or beyond the capacity: never marked, never new.
    EXPECT_FALSE(visited.insert(200));
    EXPECT_FALSE(visited.contains(200));
    EXPECT_EQ(visited.filter().touched_len, 3u);
  });
}

TEST(Visited, TheNextTakeClearsOnlyWhatWasTouched) {
  on_new_thread([] {
    {
      Visited large = Visited::take(1000);
      for (std::uint64_t slot : {0, 70, 999}) large.insert(slot);
    }
    {
      Visited same = Visited::take(1000);
      for (std::uint64_t slot = 0; slot < 1000; ++slot) ASSERT_FALSE(same.contains(slot)) << slot;
      same.insert(500);
    }
    // A smaller walk keeps the larger arrays, and the marks are still cleared.
    Visited small = Visited::take(10);
    // 1000 slots round up to 16 words, where 10 slots alone would need one.
    EXPECT_EQ(small.filter().words.size(), 16u);
    for (std::uint64_t word : small.filter().words) EXPECT_EQ(word, 0u);
  });
}

TEST(Visited, EmptyCapacityRefusesEverySlot) {
  on_new_thread([] {
    Visited visited = Visited::take(0);
    EXPECT_TRUE(visited.filter().words.empty());
    EXPECT_FALSE(visited.insert(0));
  });
}

TEST(Visited, NestedTakesEachGetAWholeSet) {
  on_new_thread([] {
    Visited outer = Visited::take(100);
    outer.insert(1);
    {
      Visited inner = Visited::take(100);
      EXPECT_FALSE(inner.contains(1));
      inner.insert(2);
    }
    EXPECT_TRUE(outer.contains(1));
    EXPECT_FALSE(outer.contains(2));
  });
  // Whichever set went back last is cleared correctly by its own list.
  on_new_thread([] {
    {
      Visited outer = Visited::take(100);
      outer.insert(1);
      // Declared after outer, so it is destroyed first and outer goes back last.
      Visited inner = Visited::take(100);
      inner.insert(2);
    }
    Visited next = Visited::take(100);
    EXPECT_FALSE(next.contains(1));
    EXPECT_FALSE(next.contains(2));
  });
}

TEST(Visited, ConcurrentThreadsUseTheirOwnCaches) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 200; ++round) {
        Visited visited = Visited::take(4096);
        for (std::uint64_t slot = t; slot < 4096; slot += 7) {
          // Slots within a round are distinct, so a refused insert means a mark survived from
          // earlier. Each thread writes only its own element of failures, which needs no lock.
          if (!visited.insert(slot)) ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vantrel::hnsw
