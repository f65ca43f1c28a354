/* The C interface as a C99 program uses it, through libvantrel.so: every
 * function's argument checks in order, its success path and its failure
 * value. This file holds the shared checks and the last error's basics. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_api_check.h"

/* Runs the test groups against one scratch directory and turns the number of failed checks into
   the exit status. Both reporters print a failed check to stderr, count it and return, so the run
   goes on after it. The mutex guards the count and keeps reports from different threads apart.
   main makes the directory first, because temp_path builds its names inside it, and removes it
   last. */
static pthread_mutex_t failures_lock = PTHREAD_MUTEX_INITIALIZER;
static int failures = 0;
static char temp_dir[64];

void check_failed(const char* file, int line, const char* what) {
  pthread_mutex_lock(&failures_lock);
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  ++failures;
  pthread_mutex_unlock(&failures_lock);
}

int failures_so_far(void) {
  int count;
  pthread_mutex_lock(&failures_lock);
  count = failures;
  pthread_mutex_unlock(&failures_lock);
  return count;
}

/* A NULL message matches only when none is recorded, and a missing message fails before strcmp
   could be handed NULL. With prefix set, only the first strlen(message) characters are compared. */
void check_last_error(const char* file, int line, int32_t code, const char* message, int prefix) {
  const int32_t actual_code = vantrel_last_error_code();
  const char* actual = vantrel_last_error_message();
  int matches = actual_code == code;
  if (message == NULL) {
    matches = matches && actual == NULL;
  } else if (actual == NULL) {
    matches = 0;
  } else if (prefix) {
    matches = matches && strncmp(actual, message, strlen(message)) == 0;
  } else {
    matches = matches && strcmp(actual, message) == 0;
  }
  if (!matches) {
    pthread_mutex_lock(&failures_lock);
    fprintf(stderr, "%s:%d: last error is %d \"%s\", expected %d \"%s\"%s\n", file, line, (int)actual_code,
            actual != NULL ? actual : "(none)", (int)code, message != NULL ? message : "(none)",
            prefix ? " at its start" : "");
    ++failures;
    pthread_mutex_unlock(&failures_lock);
  }
}

/* The path lives in the slot's static buffer until that slot is used again, so paths needed
   together take different slots, 0 to 7. */
const char* temp_path(int slot, const char* name) {
  static char paths[8][256];
  snprintf(paths[slot], sizeof paths[slot], "%s/%s", temp_dir, name);
  return paths[slot];
}

void line_vector(float* out, size_t dimensions, float position) {
  size_t i;
  for (i = 0; i < dimensions; ++i) out[i] = 0.0f;
  out[0] = position;
}

/* Vector i lies at i and must be given id i, which holds only for a new file. dimensions can be at
   most 64, the size of the local buffer. The caller frees the handle; nothing is flushed yet. */
vantrel_index* line_writer(int slot, const char* name, uint32_t dimensions, size_t count) {
  float vector[64];
  size_t i;
  vantrel_index* index = vantrel_open(temp_path(slot, name), dimensions);
  CHECK(index != NULL);
  if (index == NULL) return NULL;
  for (i = 0; i < count; ++i) {
    line_vector(vector, dimensions, (float)i);
    CHECK(vantrel_add(index, vector, dimensions) == i);
  }
  return index;
}

/* Goes one level deep: what unlink refuses is tried as an empty directory. */
static void remove_temp_dir(void) {
  DIR* dir = opendir(temp_dir);
  struct dirent* entry;
  char path[512];
  if (dir == NULL) return;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    snprintf(path, sizeof path, "%s/%s", temp_dir, entry->d_name);
    if (unlink(path) != 0) rmdir(path);
  }
  closedir(dir);
  rmdir(temp_dir);
}

static void* fresh_thread(void* unused) {
  (void)unused;
  CHECK_NO_ERROR();
  return NULL;
}

static void test_last_error_basics(void) {
  pthread_t thread;
  CHECK(strcmp(vantrel_version(), "0.8.0") == 0);
  CHECK(strcmp(vantrel_version(), VANTREL_VERSION) == 0);
  CHECK_NO_ERROR();

  vantrel_free(NULL);
  CHECK_NO_ERROR();

  CHECK(pthread_create(&thread, NULL, fresh_thread, NULL) == 0);
  CHECK(pthread_join(thread, NULL) == 0);

  /* C callers compile these numbers in, so changing one would alter what an already built program
     asks for. */
  CHECK(VANTREL_METRIC_EUCLIDEAN == 0 && VANTREL_METRIC_COSINE == 1 && VANTREL_METRIC_INNER == 2);
  CHECK(VANTREL_PRECISION_FULL == 0 && VANTREL_PRECISION_HALF == 1 && VANTREL_PRECISION_QUANTIZED == 2);

  /* vantrel_free(NULL) and the version leave a recorded failure alone. */
  CHECK(vantrel_len(NULL) == 0);
  CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, NULL_HANDLE);
  vantrel_free(NULL);
  CHECK(vantrel_version() != NULL);
  CHECK_ERROR(VANTREL_ERROR_INVALID_ARGUMENT, NULL_HANDLE);
}

int main(void) {
  /* mkdtemp replaces the X's in place, so the template has to sit in a writable array. */
  strcpy(temp_dir, "/tmp/vantrel-c-api-XXXXXX");
  if (mkdtemp(temp_dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  test_last_error_basics();
  test_opening();
  test_writing();
  test_reading();
  test_reader_handles();
  test_concurrent_calls();
  test_records();
  remove_temp_dir();
  if (failures == 0) printf("c api: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
