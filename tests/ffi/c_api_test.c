/* The C interface as a C99 program uses it. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "vantrel.h"

static int failures = 0;

/* The do-while makes the macro a single statement, so it needs its semicolon and fits an unbraced
   if. A failing check is counted and the run goes on, so one run can report several failures. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,    \
              __LINE__, #cond);                                  \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* Counting in the plain int is sound here because main only waits in pthread_join while this
   thread runs. */
static void* fresh_thread(void* unused) {
  (void)unused;
  CHECK(vantrel_last_error_code() == VANTREL_OK);
  CHECK(vantrel_last_error_message() == NULL);
  return NULL;
}

int main(void) {
  pthread_t thread;
  CHECK(strcmp(vantrel_version(), "0.8.0") == 0);
  CHECK(strcmp(vantrel_version(), VANTREL_VERSION) == 0);
  CHECK(vantrel_last_error_code() == 0);
  CHECK(vantrel_last_error_message() == NULL);

  /* Freeing NULL is allowed and does nothing, so it must not leave an error behind. */
  vantrel_free(NULL);
  CHECK(vantrel_last_error_code() == 0);

  CHECK(pthread_create(&thread, NULL, fresh_thread, NULL) == 0);
  CHECK(pthread_join(thread, NULL) == 0);

  CHECK(VANTREL_METRIC_EUCLIDEAN == 0 && VANTREL_METRIC_COSINE == 1);
  CHECK(VANTREL_PRECISION_FULL == 0 && VANTREL_PRECISION_HALF == 1);
  if (failures == 0) printf("c api: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
