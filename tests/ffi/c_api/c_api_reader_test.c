/* Reader handles: they follow the writer's commits (and its compaction), and
 * still answer counts from the last commit they saw when they cannot follow.
 * Handles of either kind stay with the process that opened them. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_api_check.h"

static void test_reader_follows_commits(void) {
  float vector[4];
  float out[5];
  uint64_t ids[4];
  float distances[4];
  vantrel_index* writer = line_writer(4, "follow", 4, 0);
  vantrel_index* reader = vantrel_open_reader(temp_path(4, "follow"), 4, 16, 50);
  size_t i;
  CHECK(reader != NULL);
  CHECK(vantrel_is_empty(reader) == 1);
  CHECK_NO_ERROR();

  for (i = 0; i < 3; ++i) {
    line_vector(vector, 4, (float)i);
    CHECK(vantrel_add(writer, vector, 4) == i);
  }
  /* Nothing unflushed is seen. */
  CHECK(vantrel_len(reader) == 0);
  CHECK(vantrel_search(reader, vector, 4, 4, ids, distances) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_contains(reader, 1) == 0);
  CHECK(vantrel_get(reader, 1, out, 4) == 0);
  CHECK(vantrel_ids(reader, NULL, 0) == 0);

  CHECK(vantrel_flush(writer) == 0);
  CHECK(vantrel_len(reader) == 3);
  CHECK(vantrel_is_empty(reader) == 0);
  CHECK(vantrel_search(reader, vector, 4, 4, ids, distances) == 3);
  CHECK(ids[0] == 2 && ids[2] == 0);
  CHECK(vantrel_search_filtered(reader, vector, 4, 4, (const uint64_t[]){0}, 1, ids, distances) == 1);
  CHECK(ids[0] == 0);
  CHECK(vantrel_search_excluding(reader, vector, 4, 4, (const uint64_t[]){2}, 1, ids, distances) == 2);
  CHECK(ids[0] == 1);
  CHECK(vantrel_search_batch(reader, vector, 1, 4, 4, ids, distances) == 1);
  CHECK(ids[0] == 2 && ids[3] == UINT64_MAX);
  CHECK(vantrel_get(reader, 1, out, 4) == 1);
  CHECK(out[0] == 1);
  CHECK(vantrel_ids(reader, ids, 4) == 3);
  CHECK(vantrel_get(reader, 1, out, 5) == -1);
  CHECK_ERROR_START(VANTREL_ERROR_DIMENSION_MISMATCH, "out has space for 5 floats");

  /* A deletion shows once committed. */
  CHECK(vantrel_delete(writer, 1) == 1);
  CHECK(vantrel_contains(reader, 1) == 1);
  CHECK(vantrel_deleted_count(reader) == 0);
  CHECK(vantrel_flush(writer) == 0);
  CHECK(vantrel_contains(reader, 1) == 0);
  CHECK(vantrel_len(reader) == 2);
  CHECK(vantrel_deleted_count(reader) == 1);
  CHECK_NO_ERROR();

  CHECK(vantrel_warm(reader) == 0);
  CHECK(vantrel_use_huge_pages(reader) == 0);
  CHECK_NO_ERROR();

  /* After a compaction the reader moves to the new file; the ids stay. */
  CHECK(vantrel_compact(writer) == 0);
  CHECK(vantrel_deleted_count(reader) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_len(reader) == 2);
  CHECK(vantrel_ids(reader, ids, 4) == 2);
  CHECK(ids[0] == 0 && ids[1] == 2);
  vantrel_free(reader);
  vantrel_free(writer);
}

static void test_reader_that_cannot_follow(void) {
  float vector[4];
  uint64_t ids[4];
  float distances[4];
  vantrel_index* writer = line_writer(4, "vanishing", 4, 3);
  vantrel_index* reader;
  CHECK(vantrel_delete(writer, 0) == 1);
  CHECK(vantrel_flush(writer) == 0);
  reader = vantrel_open_reader(temp_path(4, "vanishing"), 4, 16, 50);
  CHECK(reader != NULL);
  CHECK(vantrel_len(reader) == 2);

  /* The writer compacts, then the compacted file disappears: the reader has
   * to reopen the path and cannot. */
  CHECK(vantrel_compact(writer) == 0);
  vantrel_free(writer);
  CHECK(unlink(temp_path(4, "vanishing")) == 0);

  CHECK(vantrel_len(reader) == 2);
  CHECK(vantrel_last_error_code() != 0);
  CHECK(vantrel_deleted_count(reader) == 1);
  CHECK(vantrel_last_error_code() != 0);
  CHECK(vantrel_is_empty(reader) == 0);
  CHECK(vantrel_last_error_code() != 0);
  /* The calls that need the data fail. */
  line_vector(vector, 4, 1);
  CHECK(vantrel_search(reader, vector, 4, 4, ids, distances) == 0);
  CHECK(vantrel_last_error_code() != 0);
  CHECK(vantrel_contains(reader, 1) == -1);
  {
    const uint64_t wanted[1] = {1};
    float out[4];
    CHECK(vantrel_search_filtered(reader, vector, 4, 4, wanted, 1, ids, distances) == 0);
    CHECK(vantrel_last_error_code() != 0);
    CHECK(vantrel_search_excluding(reader, vector, 4, 4, wanted, 1, ids, distances) == 0);
    CHECK(vantrel_last_error_code() != 0);
    CHECK(vantrel_search_batch(reader, vector, 1, 4, 4, ids, distances) == 0);
    CHECK(vantrel_last_error_code() != 0);
    CHECK(vantrel_get(reader, 1, out, 4) == -1);
    CHECK(vantrel_ids(reader, ids, 4) == 0);
    CHECK(vantrel_last_error_code() != 0);
  }
  /* The settings answer without following the writer. */
  CHECK(vantrel_dimensions(reader) == 4);
  vantrel_free(reader);
}

#define OTHER_PROCESS "This index was opened by process "

/* What a forked child sees of its parent's handles: every call refused with
 * code 1 before any lock, and vantrel_free harmless. The child reports its
 * failed checks through its exit status. */
static int child_uses_inherited_handles(vantrel_index* writer, vantrel_index* reader) {
  float vector[4];
  uint64_t ids[4];
  float distances[4];
  line_vector(vector, 4, 9);
  CHECK(vantrel_add(writer, vector, 4) == UINT64_MAX);
  CHECK_ERROR_START(VANTREL_ERROR_INVALID_ARGUMENT, OTHER_PROCESS);
  CHECK(strstr(vantrel_last_error_message(), "\nhelp: open the index again in this process") != NULL);
  CHECK(vantrel_add_with_id(writer, 100, vector, 4) == -1);
  CHECK_ERROR_START(VANTREL_ERROR_INVALID_ARGUMENT, OTHER_PROCESS);
  CHECK(vantrel_delete(writer, 0) == -1);
  CHECK(vantrel_flush(writer) == -1);
  CHECK_ERROR_START(VANTREL_ERROR_INVALID_ARGUMENT, OTHER_PROCESS);
  CHECK(vantrel_compact(writer) == -1);
  CHECK(vantrel_search(writer, vector, 4, 4, ids, distances) == 0);
  CHECK_ERROR_START(VANTREL_ERROR_INVALID_ARGUMENT, OTHER_PROCESS);
  CHECK(vantrel_len(writer) == 0);
  CHECK_ERROR_START(VANTREL_ERROR_INVALID_ARGUMENT, OTHER_PROCESS);
  CHECK(vantrel_warm(writer) == -1);
  CHECK(vantrel_search(reader, vector, 4, 4, ids, distances) == 0);
  CHECK_ERROR_START(VANTREL_ERROR_INVALID_ARGUMENT, OTHER_PROCESS);
  CHECK(vantrel_contains(reader, 0) == -1);
  /* A reader the child opens itself works. */
  {
    vantrel_index* own = vantrel_open_reader(temp_path(5, "forked"), 4, 16, 50);
    CHECK(own != NULL);
    CHECK(vantrel_len(own) == 3);
    CHECK_NO_ERROR();
    vantrel_free(own);
  }
  vantrel_free(reader);
  vantrel_free(writer);
  return 0;
}

static void test_handles_do_not_cross_fork(void) {
  float vector[4];
  int status = 0;
  pid_t child;
  vantrel_index* writer = line_writer(5, "forked", 4, 3);
  vantrel_index* reader;
  CHECK(vantrel_flush(writer) == 0);
  reader = vantrel_open_reader(temp_path(5, "forked"), 4, 16, 50);
  CHECK(reader != NULL);
  fflush(stderr);
  child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    int before = failures_so_far();
    child_uses_inherited_handles(writer, reader);
    _exit(failures_so_far() == before ? 0 : 1);
  }
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  /* The parent's handles are untouched: ids go on where they were. */
  line_vector(vector, 4, 3);
  CHECK(vantrel_add(writer, vector, 4) == 3);
  CHECK(vantrel_flush(writer) == 0);
  CHECK(vantrel_len(reader) == 4);
  CHECK_NO_ERROR();
  vantrel_free(reader);
  vantrel_free(writer);
}

void test_reader_handles(void) {
  test_reader_follows_commits();
  test_reader_that_cannot_follow();
  test_handles_do_not_cross_fork();
}
