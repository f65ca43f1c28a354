/* The calls that take size-first records: records of an older (smaller) and
 * a newer (larger) release, NULL records, each refusal in its order;
 * settings taken from the file; the writer's lock wait; the search's ef,
 * allowed and excluded ids together, and a batch on threads that answers
 * exactly as one thread does. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "c_api_check.h"

#define NULL_PATH "The path is NULL\nhelp: pass the index file's path as a NUL-terminated string"
#define BAD_UTF8 "The path isn't valid UTF-8\nhelp: pass the path encoded as UTF-8"
#define OPEN_FLAGS_HELP "\nhelp: combine VANTREL_OPEN_READER, VANTREL_OPEN_WARM and VANTREL_OPEN_HUGE_PAGES"
#define NEWER_BYTE(offset, record, known)                                                         \
  "options sets byte " offset " of " record ", beyond the " known " bytes this release (0.8.0) " \
  "knows\nhelp: leave the fields of a newer release at 0, or link the release whose vantrel.h you "  \
  "compiled with"

/* A record as a newer release would declare it: this release's fields, then
 * one it does not know. */
struct newer_open_options {
  vantrel_open_options known;
  uint64_t later_field;
};
struct newer_search_options {
  vantrel_search_options known;
  uint64_t later_field;
};

/* ---- Records --------------------------------------------------------------*/

struct record_case {
  const char* what;
  size_t size;      /* the record's size field */
  int later_field;  /* nonzero: the field a newer release would know is set */
  uint32_t flags;
  uint32_t max_connections, metric;
  int null_path;
  int32_t code;
  const char* message; /* NULL: the open succeeds */
};

/* Each refusal of an open's record, and the order of the checks: the first
 * failing one is reported, before the path is looked at. */
static void test_open_record_checks(void) {
  static const struct record_case cases[] = {
      {"a size below its own field", 0, 0, 0, 0, 0, 1, VANTREL_ERROR_INVALID_ARGUMENT,
       "options->size is 0, but a vantrel_open_options holds at least its size field (8 bytes)\nhelp: set size = "
       "sizeof(vantrel_open_options)"},
      {"a size of half the field", 4, 0, 0, 0, 0, 0, VANTREL_ERROR_INVALID_ARGUMENT,
       "options->size is 4, but a vantrel_open_options holds at least its size field (8 bytes)\nhelp: set size = "
       "sizeof(vantrel_open_options)"},
      {"a size beyond any record", 4097, 0, 0, 0, 0, 0, VANTREL_ERROR_INVALID_ARGUMENT,
       "options->size is 4097, larger than any vantrel_open_options can be (4096 bytes)\nhelp: set size = "
       "sizeof(vantrel_open_options); is the record initialised?"},
      {"a newer record whose unknown field is set, before bad flags", sizeof(struct newer_open_options), 1, 0x80,
       0, 0, 1, VANTREL_ERROR_INVALID_ARGUMENT, NEWER_BYTE("48", "vantrel_open_options", "48")},
      {"unknown flags, before max_connections", sizeof(vantrel_open_options), 0, 0x10, 70000, 0, 1,
       VANTREL_ERROR_INVALID_ARGUMENT, "options->flags is 0x10, which sets bits this release doesn't know" OPEN_FLAGS_HELP},
      {"max_connections beyond 16 bits, before the metric", sizeof(vantrel_open_options), 0, 0, 70000, 9, 1,
       VANTREL_ERROR_INVALID_ARGUMENT,
       "max_connections is 70000, but has to be between 2 and 32,767\nhelp: 16 suits most indexes; 32 gives "
       "higher recall for more memory"},
      {"no metric, before the path", sizeof(vantrel_open_options), 0, 0, 0, 9, 1, VANTREL_ERROR_INVALID_ARGUMENT,
       "metric is 9, which is no metric\nhelp: pass VANTREL_METRIC_EUCLIDEAN (0), VANTREL_METRIC_COSINE (1) or "
       "VANTREL_METRIC_INNER (2)"},
      {"a NULL path", sizeof(vantrel_open_options), 0, 0, 0, 0, 1, VANTREL_ERROR_INVALID_ARGUMENT, NULL_PATH},
      {"a newer record whose unknown field is 0", sizeof(struct newer_open_options), 0, 0, 0, 0, 0, 0, NULL},
      {"an older record: the size field alone", sizeof(size_t), 0, 0, 0, 0, 0, 0, NULL},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct record_case* c = &cases[i];
    struct newer_open_options record;
    vantrel_index* index;
    memset(&record, 0, sizeof record);
    record.known.size = c->size;
    record.known.flags = c->flags;
    record.known.max_connections = c->max_connections;
    record.known.metric = c->metric;
    record.later_field = c->later_field ? 1 : 0;
    /* The tests that succeed open an existing index of 4 dimensions, so the
     * record's zero dimensions take the file's. */
    index = vantrel_open_v2(c->null_path ? NULL : temp_path(6, "rec-records"), &record.known);
    if (c->message == NULL) {
      if (index == NULL) fprintf(stderr, "case: %s\n", c->what);
      CHECK(index != NULL);
      CHECK_NO_ERROR();
      CHECK(vantrel_dimensions(index) == 4);
      vantrel_free(index);
    } else {
      if (index != NULL) fprintf(stderr, "case: %s\n", c->what);
      CHECK(index == NULL);
      CHECK_ERROR(c->code, c->message);
    }
  }
}

/* compact_above: 0 takes 0.5, a value in (0, 1] is the writer's bound, and
 * one outside, or NaN, is refused before the file is touched. */
static void test_compact_above(void) {
  static const double refused[] = {-0.5, 1.5, 0.0 / 0.0};
  vantrel_open_options options;
  vantrel_index* index;
  float vector[4] = {1, 2, 3, 4};
  uint64_t ids[3] = {0, 1, 2};
  float vectors[12] = {0};
  size_t i;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.dimensions = 4;
  for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    options.compact_above = refused[i];
    CHECK(vantrel_open_v2(temp_path(6, "rec-compact"), &options) == NULL);
    CHECK_ERROR_START(VANTREL_ERROR_INVALID_ARGUMENT, "options->compact_above is ");
  }
  /* Replacing 3 of 4 vectors leaves 3 of 7 slots deleted: more than 0.4, so
   * the flush compacts; at 1 it never does. */
  for (i = 0; i < 2; ++i) {
    options.compact_above = i == 0 ? 0.4 : 1.0;
    index = vantrel_open_v2(temp_path(6, i == 0 ? "rec-compact-4" : "rec-compact-10"), &options);
    CHECK(index != NULL);
    CHECK(vantrel_add_batch(index, vectors, 3, 4, ids) == 3);
    CHECK(vantrel_add(index, vector, 4) == 3);
    CHECK(vantrel_flush(index) == 0);
    CHECK(vantrel_upsert_batch(index, ids, vectors, 3, 4, NULL) == 0);
    CHECK(vantrel_flush(index) == 0);
    CHECK(vantrel_deleted_count(index) == (i == 0 ? 0u : 3u));
    CHECK(vantrel_len(index) == 4);
    vantrel_free(index);
  }
}

/* A record of the size field alone (an older release's), a NULL one and a
 * whole one with zeros all mean the same: the defaults, settings from the
 * file. */
static void test_open_defaults(void) {
  const char* path = temp_path(6, "rec-defaults");
  vantrel_open_options options;
  vantrel_index* index;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;

  /* No file: a writer needs dimensions, a reader a file. */
  CHECK(vantrel_open_v2(path, NULL) == NULL);
  CHECK_ERROR_START(VANTREL_ERROR_INVALID_ARGUMENT, "There is no index at /");
  {
    const char* message = vantrel_last_error_message();
    CHECK(message != NULL && strstr(message, "rec-defaults yet, and dimensions is 0\nhelp: pass dimensions, the length of "
                                             "the vectors it will hold, such as 384, 768 or 1536") != NULL);
  }
  options.flags = VANTREL_OPEN_READER;
  CHECK(vantrel_open_v2(path, &options) == NULL);
  CHECK(vantrel_last_error_code() == VANTREL_ERROR_NOT_FOUND);
  CHECK(access(path, F_OK) != 0);

  /* A writer given only dimensions makes an index with the defaults. */
  options.flags = 0;
  options.dimensions = 3;
  index = vantrel_open_v2(path, &options);
  CHECK(index != NULL);
  CHECK(vantrel_metric(index) == VANTREL_METRIC_EUCLIDEAN && vantrel_precision(index) == VANTREL_PRECISION_FULL);
  vantrel_free(index);
  /* The others take everything from it. */
  index = vantrel_open_v2(path, NULL);
  CHECK(index != NULL);
  CHECK_NO_ERROR();
  CHECK(vantrel_dimensions(index) == 3);
  vantrel_free(index);
}

/* Settings left 0 come from the file for writers and readers alike; those
 * given must agree with it. */
static void test_settings_from_the_file(void) {
  const char* path = temp_path(6, "rec-settings");
  vantrel_open_options options;
  vantrel_index* made = vantrel_open_with_precision(path, 5, 8, 100, 20, VANTREL_METRIC_COSINE, VANTREL_PRECISION_HALF);
  vantrel_index* index;
  float vector[5] = {1, 2, 3, 4, 5};
  CHECK(made != NULL);
  CHECK(vantrel_add(made, vector, 5) == 0);
  CHECK(vantrel_flush(made) == 0);
  vantrel_free(made);

  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  index = vantrel_open_v2(path, &options);
  CHECK(index != NULL);
  CHECK(vantrel_dimensions(index) == 5 && vantrel_metric(index) == VANTREL_METRIC_COSINE &&
        vantrel_precision(index) == VANTREL_PRECISION_HALF && vantrel_len(index) == 1);
  vantrel_free(index);

  options.flags = VANTREL_OPEN_READER;
  index = vantrel_open_v2(path, &options);
  CHECK(index != NULL);
  CHECK(vantrel_dimensions(index) == 5 && vantrel_metric(index) == VANTREL_METRIC_COSINE);
  vantrel_free(index);
  options.metric = VANTREL_METRIC_COSINE;
  options.precision = VANTREL_PRECISION_HALF;
  options.max_connections = 8;
  options.dimensions = 5;
  index = vantrel_open_v2(path, &options);
  CHECK(index != NULL);
  vantrel_free(index);

  {
    static const struct {
      uint32_t flags, dimensions, max_connections, precision;
      int32_t code;
      const char* message;
    } refused[] = {
        {VANTREL_OPEN_READER, 0, 0, VANTREL_PRECISION_QUANTIZED, VANTREL_ERROR_OPTIONS_MISMATCH,
         " keeps its vectors in half precision, not quantized\nhelp: leave precision 0 to take the file's, or "
         "open another index"},
        {VANTREL_OPEN_READER, 0, 16, 0, VANTREL_ERROR_OPTIONS_MISMATCH,
         "This index was created with max_connections 8, so it has to be opened with 8 too, not 16"},
        {0, 0, 16, 0, VANTREL_ERROR_OPTIONS_MISMATCH,
         "This index was created with max_connections 8, so it has to be opened with 8 too, not 16"},
        {0, 6, 0, 0, VANTREL_ERROR_DIMENSION_MISMATCH, " holds vectors of 5 dimensions, not 6"},
        {0, 0, 0, VANTREL_PRECISION_QUANTIZED, VANTREL_ERROR_OPTIONS_MISMATCH,
         " keeps its vectors in half precision, so it has to be opened with half precision too"},
    };
    size_t i;
    for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
      const char* message;
      memset(&options, 0, sizeof options);
      options.size = sizeof options;
      options.flags = refused[i].flags;
      options.dimensions = refused[i].dimensions;
      options.max_connections = refused[i].max_connections;
      options.precision = refused[i].precision;
      CHECK(vantrel_open_v2(path, &options) == NULL);
      CHECK(vantrel_last_error_code() == refused[i].code);
      message = vantrel_last_error_message();
      if (message == NULL || strstr(message, refused[i].message) == NULL) {
        fprintf(stderr, "case %d: %s\n", (int)i, message != NULL ? message : "(none)");
        CHECK(0);
      }
    }
  }
}

/* A path of bad UTF-8 is refused before the file is read for its settings. */
static void test_open_path_checks(void) {
  vantrel_open_options options;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.flags = VANTREL_OPEN_READER;
  CHECK(vantrel_open_v2(temp_path(6, "rec-bad-\xff-name"), &options) == NULL);
  CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, BAD_UTF8);
}

/* ---- Lock wait ------------------------------------------------------------*/

static vantrel_index* open_waiting(const char* path, uint32_t wait_ms) {
  vantrel_open_options options;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.dimensions = 4;
  options.lock_wait_ms = wait_ms;
  return vantrel_open_v2(path, &options);
}

/* A child holds the writer's lock until told, then lets it go some 200 ms
 * later. A writer open that does not wait fails at once; one that waits
 * 5 seconds gets the index. No timing is judged beyond that. */
static void test_lock_wait(void) {
  const char* path = temp_path(6, "rec-waited-for");
  int locked[2], release[2];
  char byte = 0;
  int status = 0;
  pid_t child;
  vantrel_index* index;
  CHECK(pipe(locked) == 0 && pipe(release) == 0);
  fflush(stderr);
  child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    struct timespec pause = {0, 200 * 1000 * 1000};
    vantrel_index* holder = vantrel_open(path, 4);
    char go = 1;
    if (holder == NULL) _exit(2);
    if (write(locked[1], &go, 1) != 1) _exit(3);
    if (read(release[0], &go, 1) != 1) _exit(4);
    nanosleep(&pause, NULL);
    vantrel_free(holder);
    _exit(0);
  }
  CHECK(read(locked[0], &byte, 1) == 1);
  CHECK(open_waiting(path, 0) == NULL);
  CHECK_ERROR_START(VANTREL_ERROR_LOCKED, path);
  CHECK(write(release[1], &byte, 1) == 1);
  index = open_waiting(path, 5000);
  CHECK(index != NULL);
  CHECK_NO_ERROR();
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  vantrel_free(index);
  close(locked[0]);
  close(locked[1]);
  close(release[0]);
  close(release[1]);
}

/* A supervisor restarting a writer that was killed: once the child is
 * reaped its lock may linger a while; the wait covers that. */
static void test_lock_wait_after_a_killed_writer(void) {
  const char* path = temp_path(6, "rec-killed-writer");
  int locked[2];
  char byte = 0;
  int status = 0;
  pid_t child;
  vantrel_index* index;
  CHECK(pipe(locked) == 0);
  fflush(stderr);
  child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    vantrel_index* holder = vantrel_open(path, 4);
    char go = 1;
    if (holder == NULL) _exit(2);
    if (write(locked[1], &go, 1) != 1) _exit(3);
    for (;;) pause();
  }
  CHECK(read(locked[0], &byte, 1) == 1);
  CHECK(kill(child, SIGKILL) == 0);
  CHECK(waitpid(child, &status, 0) == child);
  index = open_waiting(path, 5000);
  CHECK(index != NULL);
  CHECK_NO_ERROR();
  vantrel_free(index);
  close(locked[0]);
  close(locked[1]);
}

/* ---- Searches -------------------------------------------------------------*/

static uint64_t random_state = 88172645463325252ull;
static float random_float(void) {
  random_state ^= random_state << 13;
  random_state ^= random_state >> 7;
  random_state ^= random_state << 17;
  return (float)(random_state >> 40) / (float)(1 << 24) - 0.5f;
}

/* The defaults, written as the header suggests. */
static vantrel_search_options search_options(void) {
  vantrel_search_options options = {.size = sizeof options};
  return options;
}

/* Each refusal of a search's record and id lists, in order; none is
 * reported before a refusal of the record itself. */
static void test_search_record_checks(void) {
  vantrel_index* index = line_writer(6, "rec-search-checks", 4, 10);
  float query[4] = {0, 0, 0, 0};
  uint64_t ids[10];
  float distances[10];
  const uint64_t some[2] = {1, 2};
  struct {
    const char* what;
    size_t size;
    int later_field;
    uint32_t flags;
    const uint64_t* allowed;
    size_t allowed_count;
    const uint64_t* excluded;
    size_t excluded_count;
    const char* message;
  } cases[] = {
      {"size 0", 0, 0, 0, NULL, 1, NULL, 0,
       "options->size is 0, but a vantrel_search_options holds at least its size field (8 bytes)\nhelp: set size = "
       "sizeof(vantrel_search_options)"},
      {"a newer field set", sizeof(struct newer_search_options), 1, 0x8, NULL, 1, NULL, 0,
       NEWER_BYTE("56", "vantrel_search_options", "56")},
      {"unknown flags", sizeof(vantrel_search_options), 0, 0x9, NULL, 1, NULL, 0,
       "options->flags is 0x9, which sets bits this release doesn't know\nhelp: combine VANTREL_SEARCH_ALLOWED"},
      {"allowed NULL", sizeof(vantrel_search_options), 0, VANTREL_SEARCH_ALLOWED, NULL, 1, NULL, 1,
       "allowed_ids is NULL\nhelp: pass the ids a result may have, or clear VANTREL_SEARCH_ALLOWED to search them "
       "all"},
      {"allowed without the flag", sizeof(vantrel_search_options), 0, 0, some, 2, NULL, 1,
       "allowed_count is 2, but flags lacks VANTREL_SEARCH_ALLOWED\nhelp: set VANTREL_SEARCH_ALLOWED to keep only "
       "those ids, or pass allowed_count 0 to search them all"},
      {"excluded NULL", sizeof(vantrel_search_options), 0, 0, NULL, 0, NULL, 1,
       "excluded_ids is NULL\nhelp: pass the ids to leave out, or excluded_count 0"},
      {"excluded beyond any array", sizeof(vantrel_search_options), 0, 0, NULL, 0, some, SIZE_MAX,
       "excluded_count is 18446744073709551615, more ids than any array holds\nhelp: pass the number of ids in "
       "excluded_ids"},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    struct newer_search_options record;
    memset(&record, 0, sizeof record);
    record.known.size = cases[i].size;
    record.known.flags = cases[i].flags;
    record.known.allowed_ids = cases[i].allowed;
    record.known.allowed_count = cases[i].allowed_count;
    record.known.excluded_ids = cases[i].excluded;
    record.known.excluded_count = cases[i].excluded_count;
    record.later_field = cases[i].later_field ? 7 : 0;
    /* Also before a NULL handle, and the batch after its own handle check. */
    CHECK(vantrel_search_v2(NULL, query, 4, 3, &record.known, ids, distances) == 0);
    CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, cases[i].message);
    CHECK(vantrel_search_batch_v2(index, query, 1, 4, 3, &record.known, NULL, distances) == 0);
    if (vantrel_last_error_message() == NULL || strcmp(vantrel_last_error_message(), cases[i].message) != 0) {
      fprintf(stderr, "case: %s\n", cases[i].what);
    }
    CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, cases[i].message);
  }
  /* Then the checks of the plain search: the handle, buffers, k, the query. */
  {
    vantrel_search_options options = search_options();
    CHECK(vantrel_search_v2(NULL, query, 4, 3, &options, ids, distances) == 0);
    CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, NULL_HANDLE);
    CHECK(vantrel_search_v2(index, query, 4, 3, &options, NULL, distances) == 0);
    CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, BUFFER_IS_NULL);
    CHECK(vantrel_search_v2(index, query, 4, 0, &options, ids, distances) == 0);
    CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, "k is 0\nhelp: pass how many results to return, at least 1");
    CHECK(vantrel_search_v2(index, query, 3, 3, &options, ids, distances) == 0);
    CHECK_ERROR_START(VANTREL_ERROR_DIMENSION_MISMATCH, "The query has 3 components");
    CHECK(vantrel_search_batch_v2(NULL, query, 0, 4, 3, &options, ids, distances) == 0);
    CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, NULL_HANDLE);
    /* A batch of no queries looks at nothing else, not even the record. */
    options.size = 0;
    CHECK(vantrel_search_batch_v2(index, NULL, 0, 0, 0, &options, NULL, NULL) == 0);
    CHECK_NO_ERROR();
    options.size = sizeof options;
    CHECK(vantrel_search_batch_v2(index, query, 1, 0, 3, &options, ids, distances) == 0);
    CHECK_ERROR_START(VANTREL_ERROR_INVALID_ARGUMENT, "dim is 0 and k is 3, but both have to be at least 1");
    CHECK(vantrel_search_batch_v2(index, query, SIZE_MAX, 4, 3, &options, ids, distances) == 0);
    CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, "count times dim or k overflows\nhelp: search in smaller batches");
  }
  /* An older record (the size field alone) and NULL are plain searches. */
  {
    size_t older = sizeof(size_t);
    CHECK(vantrel_search_v2(index, query, 4, 3, (const vantrel_search_options*)&older, ids, distances) == 3);
    CHECK(ids[0] == 0 && ids[1] == 1 && ids[2] == 2);
    CHECK(vantrel_search_v2(index, query, 4, 3, NULL, ids, distances) == 3);
    CHECK(ids[0] == 0 && ids[1] == 1 && ids[2] == 2 && distances[2] == 2.0f);
    CHECK_NO_ERROR();
  }
  vantrel_free(index);
}

/* Allowed and excluded ids together: the allowed that are not excluded. */
static void test_allowed_and_excluded(void) {
  vantrel_index* writer = line_writer(6, "rec-filters", 4, 10);
  vantrel_index* reader;
  float query[4] = {0, 0, 0, 0};
  static const uint64_t allowed[] = {1, 2, 3, 4, 5, 77};
  static const uint64_t excluded[] = {2, 4, 0, 99};
  static const struct {
    uint32_t flags;
    size_t allowed_count, excluded_count;
    size_t found;
    uint64_t ids[6];
  } cases[] = {
      {VANTREL_SEARCH_ALLOWED, 6, 4, 3, {1, 3, 5}},
      {VANTREL_SEARCH_ALLOWED, 6, 0, 5, {1, 2, 3, 4, 5}},
      {VANTREL_SEARCH_ALLOWED, 0, 0, 0, {0}},
      {VANTREL_SEARCH_ALLOWED, 0, 4, 0, {0}},
      {0, 0, 4, 6, {1, 3, 5, 6, 7, 8}},
      {0, 0, 0, 6, {0, 1, 2, 3, 4, 5}},
  };
  size_t i, j, handle;
  CHECK(vantrel_flush(writer) == 0);
  reader = vantrel_open_reader(temp_path(6, "rec-filters"), 4, 16, 50);
  CHECK(reader != NULL);
  for (handle = 0; handle < 2; ++handle) {
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      vantrel_search_options options = search_options();
      uint64_t ids[6], batch_ids[12];
      float distances[6], batch_distances[12], queries[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      options.flags = cases[i].flags;
      options.allowed_ids = allowed;
      options.allowed_count = cases[i].allowed_count;
      options.excluded_ids = excluded;
      options.excluded_count = cases[i].excluded_count;
      options.threads = 2;
      CHECK(vantrel_search_v2(handle == 0 ? writer : reader, query, 4, 6, &options, ids, distances) ==
            cases[i].found);
      CHECK_NO_ERROR();
      CHECK(vantrel_search_batch_v2(handle == 0 ? writer : reader, queries, 2, 4, 6, &options, batch_ids,
                                    batch_distances) == 2);
      for (j = 0; j < cases[i].found; ++j) {
        if (ids[j] != cases[i].ids[j]) fprintf(stderr, "case %d, handle %d\n", (int)i, (int)handle);
        CHECK(ids[j] == cases[i].ids[j]);
        CHECK(batch_ids[j] == cases[i].ids[j] && batch_ids[6 + j] == cases[i].ids[j]);
      }
      for (; j < 6; ++j) CHECK(batch_ids[j] == UINT64_MAX && isinf(batch_distances[j]));
    }
  }
  vantrel_free(reader);
  vantrel_free(writer);
}

#define SPREAD_COUNT 2000
#define SPREAD_DIMS 16
#define QUERIES 64
#define K 10

static float spread_vectors[SPREAD_COUNT * SPREAD_DIMS];
static float spread_queries[QUERIES * SPREAD_DIMS];

/* An index of random vectors opened with ef_search 1, and a reader of it
 * opened with a wide one. */
static vantrel_index* spread_writer(const char* name) {
  uint64_t* ids = malloc(SPREAD_COUNT * sizeof *ids);
  size_t i;
  vantrel_index* index = vantrel_open_with_options(temp_path(7, name), SPREAD_DIMS, 8, 100, 1);
  CHECK(index != NULL && ids != NULL);
  for (i = 0; i < SPREAD_COUNT * SPREAD_DIMS; ++i) spread_vectors[i] = random_float();
  for (i = 0; i < QUERIES * SPREAD_DIMS; ++i) spread_queries[i] = random_float();
  CHECK(vantrel_add_batch(index, spread_vectors, SPREAD_COUNT, SPREAD_DIMS, ids) == SPREAD_COUNT);
  CHECK(vantrel_flush(index) == 0);
  free(ids);
  return index;
}

/* ef for one call searches as a handle opened with that ef_search does, and
 * 0 keeps the handle's own. */
static void test_ef_per_call(void) {
  vantrel_index* writer = spread_writer("rec-ef");
  vantrel_index* wide = vantrel_open_reader(temp_path(7, "rec-ef"), SPREAD_DIMS, 8, 400);
  size_t q, differing = 0;
  CHECK(wide != NULL);
  for (q = 0; q < QUERIES; ++q) {
    const float* query = spread_queries + q * SPREAD_DIMS;
    uint64_t narrow_ids[K], wide_ids[K], ids[K];
    float narrow_distances[K], wide_distances[K], distances[K];
    vantrel_search_options options = search_options();
    CHECK(vantrel_search(writer, query, SPREAD_DIMS, K, narrow_ids, narrow_distances) == K);
    CHECK(vantrel_search(wide, query, SPREAD_DIMS, K, wide_ids, wide_distances) == K);
    if (memcmp(narrow_ids, wide_ids, sizeof wide_ids) != 0) ++differing;

    CHECK(vantrel_search_v2(writer, query, SPREAD_DIMS, K, &options, ids, distances) == K);
    CHECK(memcmp(ids, narrow_ids, sizeof ids) == 0 && memcmp(distances, narrow_distances, sizeof distances) == 0);
    options.ef = 400;
    CHECK(vantrel_search_v2(writer, query, SPREAD_DIMS, K, &options, ids, distances) == K);
    CHECK(memcmp(ids, wide_ids, sizeof ids) == 0 && memcmp(distances, wide_distances, sizeof distances) == 0);
    options.ef = 1;
    CHECK(vantrel_search_v2(wide, query, SPREAD_DIMS, K, &options, ids, distances) == K);
    CHECK(memcmp(ids, narrow_ids, sizeof ids) == 0);
  }
  /* The width matters at all on this index: a beam of 10 misses true
   * neighbours of some of the 64 queries that one of 400 finds. */
  CHECK(differing > 0);
  vantrel_free(wide);
  vantrel_free(writer);
}

/* A batch answers exactly as single searches do, on any number of threads,
 * on writers and readers, with and without filters. */
static void test_threaded_batch(void) {
  vantrel_index* writer = spread_writer("rec-batch");
  vantrel_index* reader = vantrel_open_reader(temp_path(7, "rec-batch"), SPREAD_DIMS, 8, 50);
  static uint64_t single_ids[QUERIES * K], batch_ids[QUERIES * K];
  static float single_distances[QUERIES * K], batch_distances[QUERIES * K];
  static const uint32_t thread_counts[] = {1, 0, 3, 64};
  uint64_t excluded[100];
  size_t h, f, t, q, i;
  CHECK(reader != NULL);
  for (i = 0; i < 100; ++i) excluded[i] = i * 7;
  for (h = 0; h < 2; ++h) {
    vantrel_index* index = h == 0 ? writer : reader;
    for (f = 0; f < 2; ++f) {
      vantrel_search_options options = search_options();
      options.ef = 60;
      if (f == 1) {
        options.excluded_ids = excluded;
        options.excluded_count = 100;
      }
      for (q = 0; q < QUERIES; ++q) {
        CHECK(vantrel_search_v2(index, spread_queries + q * SPREAD_DIMS, SPREAD_DIMS, K, &options,
                                single_ids + q * K, single_distances + q * K) == K);
      }
      for (t = 0; t < sizeof thread_counts / sizeof thread_counts[0]; ++t) {
        memset(batch_ids, 0, sizeof batch_ids);
        options.threads = thread_counts[t];
        CHECK(vantrel_search_batch_v2(index, spread_queries, QUERIES, SPREAD_DIMS, K, &options, batch_ids,
                                      batch_distances) == QUERIES);
        CHECK_NO_ERROR();
        if (memcmp(batch_ids, single_ids, sizeof batch_ids) != 0 ||
            memcmp(batch_distances, single_distances, sizeof batch_distances) != 0) {
          fprintf(stderr, "handle %d, filter %d, threads %u: the batch differs\n", (int)h, (int)f,
                  (unsigned)thread_counts[t]);
          CHECK(0);
        }
      }
    }
  }
  vantrel_free(reader);
  vantrel_free(writer);
}

/* A failing query fails the batch with the lowest failing query's error;
 * every row before it is written. */
static void test_batch_failure(void) {
  vantrel_index* writer = line_writer(6, "rec-batch-failure", 4, 10);
  float queries[10 * 4];
  uint64_t ids[10 * 2];
  float distances[10 * 2];
  size_t q;
  vantrel_search_options options = search_options();
  for (q = 0; q < 10; ++q) line_vector(queries + q * 4, 4, (float)q);
  queries[7 * 4 + 1] = (float)NAN;
  queries[3 * 4 + 2] = (float)NAN;
  for (options.threads = 1; options.threads <= 4; options.threads += 3) {
    memset(ids, 0, sizeof ids);
    CHECK(vantrel_search_batch_v2(writer, queries, 10, 4, 2, &options, ids, distances) == 0);
    CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT,
                "Query 3 of the batch has NaN at component 2, but every component has to be a finite number\nhelp: "
                "check how it was made; a division by zero, as in normalizing a zero vector, gives NaN");
    for (q = 0; q < 3; ++q) CHECK(ids[q * 2] == q);
  }
  vantrel_free(writer);
}

void test_records(void) {
  test_compact_above();
  vantrel_index* existing = vantrel_open(temp_path(6, "rec-records"), 4);
  CHECK(existing != NULL);
  vantrel_free(existing);
  test_open_record_checks();
  test_open_defaults();
  test_settings_from_the_file();
  test_open_path_checks();
  test_lock_wait();
  test_lock_wait_after_a_killed_writer();
  test_search_record_checks();
  test_allowed_and_excluded();
  test_ef_per_call();
  test_threaded_batch();
  test_batch_failure();
}
