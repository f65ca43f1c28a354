/* Threads on one writer handle: several search while one adds and one
 * deletes (all calls succeed, each thread sees only its own last error), and
 * a failure on one thread is never seen on another. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>

#include "c_api_check.h"

/* kAdded has to be a multiple of 5, the number of vectors one round of add_loop adds, or the final
   counts would not match. Half of kInitial is deleted, so at least 100 vectors stay live
   throughout. */
enum { kDimensions = 8, kInitial = 200, kAdded = 200, kSearchers = 3, kSearchesEach = 300 };

struct shared {
  vantrel_index* index;
};

static void* search_loop(void* arg) {
  const struct shared* s = arg;
  float query[kDimensions];
  uint64_t ids[10];
  float distances[10];
  int i;
  for (i = 0; i < kSearchesEach; ++i) {
    size_t found;
    /* The extra 0.25 keeps the query off the midpoint between two vectors, so the nearest is not
       tied with the next. */
    line_vector(query, kDimensions, (float)(i % kInitial) + 0.25f);
    found = vantrel_search(s->index, query, kDimensions, 10, ids, distances);
    CHECK(found == 10);
    CHECK_NO_ERROR();
    if (found > 1) CHECK(distances[0] <= distances[1]);
    /* Every search also fails once, on this thread only. */
    if (i % 50 == 0) {
      CHECK(vantrel_search(s->index, query, kDimensions - 1, 10, ids, distances) == 0);
      CHECK(vantrel_last_error_code() == VANTREL_ERROR_DIMENSION_MISMATCH);
    }
    /* The deleter may or may not have reached this id yet, so 0 and 1 are both right; -1 would be
       a failure. */
    CHECK(vantrel_contains(s->index, (uint64_t)(i % kInitial)) >= 0);
    /* Even if the deleter finishes before the adder starts, 200 - 100 vectors remain. */
    CHECK(vantrel_len(s->index) >= kInitial / 2);
  }
  return NULL;
}

static void* add_loop(void* arg) {
  const struct shared* s = arg;
  float vectors[4 * kDimensions];
  uint64_t ids[4];
  int i;
  /* Each round adds one vector and then a batch of four. Round i = 0 takes positions 200 and 201
     to 204, and the last, i = 195, ends at 399. */
  for (i = 0; i < kAdded; i += 5) {
    int j;
    line_vector(vectors, kDimensions, (float)(kInitial + i));
    CHECK(vantrel_add(s->index, vectors, kDimensions) != UINT64_MAX);
    for (j = 0; j < 4; ++j) line_vector(vectors + j * kDimensions, kDimensions, (float)(kInitial + i + 1 + j));
    CHECK(vantrel_add_batch(s->index, vectors, 4, kDimensions, ids) == 4);
    CHECK_NO_ERROR();
  }
  return NULL;
}

static void* delete_loop(void* arg) {
  const struct shared* s = arg;
  uint64_t id;
  /* Ids 0 to 99 are deleted once each, so each call has to return 1. The flushes after ids 0, 25,
     50 and 75 run beside the searches and adds. */
  for (id = 0; id < kInitial / 2; ++id) {
    CHECK(vantrel_delete(s->index, id) == 1);
    CHECK_NO_ERROR();
    if (id % 25 == 0) CHECK(vantrel_flush(s->index) == 0);
  }
  return NULL;
}

static void test_searches_beside_writes(void) {
  struct shared s;
  pthread_t searchers[kSearchers];
  pthread_t adder;
  pthread_t deleter;
  int i;
  s.index = line_writer(5, "concurrent", kDimensions, kInitial);
  if (s.index == NULL) return;
  /* The threads share s, which lives on this stack frame, so all of them have to be joined before
     the function returns. */
  for (i = 0; i < kSearchers; ++i) CHECK(pthread_create(&searchers[i], NULL, search_loop, &s) == 0);
  CHECK(pthread_create(&adder, NULL, add_loop, &s) == 0);
  CHECK(pthread_create(&deleter, NULL, delete_loop, &s) == 0);
  for (i = 0; i < kSearchers; ++i) CHECK(pthread_join(searchers[i], NULL) == 0);
  CHECK(pthread_join(adder, NULL) == 0);
  CHECK(pthread_join(deleter, NULL) == 0);

  /* 100 survivors and 200 added vectors make 300. Ids continue from the initial ones, so the last
     added is 399. */
  CHECK(vantrel_len(s.index) == kInitial / 2 + kAdded);
  CHECK(vantrel_deleted_count(s.index) == kInitial / 2);
  CHECK(vantrel_contains(s.index, kInitial / 2 - 1) == 0);
  CHECK(vantrel_contains(s.index, kInitial + kAdded - 1) == 1);
  vantrel_free(s.index);
}

/* Two threads take turns: each fails or succeeds while the other holds a
 * different outcome, and each reads back only its own. */
struct turns {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int turn;
};

/* The loop rechecks turn under the lock, so a spurious wakeup does no harm, and a turn passed
   before this call is not missed. */
static void wait_turn(struct turns* t, int turn) {
  pthread_mutex_lock(&t->lock);
  while (t->turn != turn) pthread_cond_wait(&t->changed, &t->lock);
  pthread_mutex_unlock(&t->lock);
}

static void pass_turn(struct turns* t, int turn) {
  pthread_mutex_lock(&t->lock);
  t->turn = turn;
  pthread_cond_broadcast(&t->changed);
  pthread_mutex_unlock(&t->lock);
}

#define NULL_PATH "The path is NULL\nhelp: pass the index file's path as a NUL-terminated string"

static void* other_thread(void* arg) {
  struct turns* t = arg;
  wait_turn(t, 1);
  /* The main thread's failure is not seen here. */
  CHECK_NO_ERROR();
  CHECK(vantrel_len(NULL) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  pass_turn(t, 2);
  wait_turn(t, 3);
  /* Nor its success since. */
  CHECK_ERROR(1, NULL_HANDLE);
  return NULL;
}

/* The turns run 0, 1, 2, 3: this thread fails, the other checks that it sees nothing and then
   fails in its own way, this thread reads its old error and clears it, and the other checks that
   its error survived. */
static void test_last_error_is_per_thread(void) {
  struct turns t;
  pthread_t other;
  vantrel_index* index = line_writer(5, "per-thread", 2, 1);
  pthread_mutex_init(&t.lock, NULL);
  pthread_cond_init(&t.changed, NULL);
  /* Set before the thread starts, so the other thread waits until this one has failed. */
  t.turn = 0;
  CHECK(pthread_create(&other, NULL, other_thread, &t) == 0);
  CHECK(vantrel_open(NULL, 2) == NULL);
  CHECK_ERROR(1, NULL_PATH);
  pass_turn(&t, 1);
  wait_turn(&t, 2);
  CHECK_ERROR(1, NULL_PATH);
  CHECK(vantrel_len(index) == 1);
  CHECK_NO_ERROR();
  pass_turn(&t, 3);
  /* The other thread uses the mutex and the condition until it ends, so the join has to come
     before they are destroyed. */
  CHECK(pthread_join(other, NULL) == 0);
  pthread_cond_destroy(&t.changed);
  pthread_mutex_destroy(&t.lock);
  vantrel_free(index);
}

void test_concurrent_calls(void) {
  test_searches_beside_writes();
  test_last_error_is_per_thread();
}
