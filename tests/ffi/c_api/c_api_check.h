/* What the C99 tests of the public interface share: checks that count
 * failures (from any thread), the last-error checks, the messages the C layer
 * gives for its own checks, and a temporary directory for index files. */
#ifndef VANTREL_C_API_CHECK_H
#define VANTREL_C_API_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include "vantrel.h"

#define NULL_HANDLE "The index pointer is NULL\nhelp: pass the handle vantrel_open returned"
#define READER_CANNOT_WRITE                                                                           \
  "This index was opened as a reader, which only searches\nhelp: to add, delete, flush or compact, " \
  "open it as a writer (vantrel_open); an index has one writer at a time"
#define BUFFER_IS_NULL "A buffer pointer is NULL\nhelp: pass a pointer to each buffer"

void check_failed(const char* file, int line, const char* what);
/* The number of failed checks so far in this process. */
int failures_so_far(void);
/* Compares the calling thread's last error with `code` and `message`: the
 * whole text, or only its beginning when `prefix` is nonzero. A NULL
 * message with code 0 means no error is recorded. */
void check_last_error(const char* file, int line, int32_t code, const char* message, int prefix);

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) check_failed(__FILE__, __LINE__, #cond);        \
  } while (0)
#define CHECK_ERROR(code, message) check_last_error(__FILE__, __LINE__, (code), (message), 0)
#define CHECK_ERROR_START(code, start) check_last_error(__FILE__, __LINE__, (code), (start), 1)
#define CHECK_NO_ERROR() check_last_error(__FILE__, __LINE__, 0, NULL, 0)

/* A path `name` inside this run's temporary directory (a static buffer per
 * slot: slot 0 to 7). */
const char* temp_path(int slot, const char* name);

/* Vector i of the test indexes: (i, 0, ..., 0), so distances along the first
 * axis are plain differences. */
void line_vector(float* out, size_t dimensions, float position);
/* A writer of `dimensions` at temp_path(slot, name) holding `count` line
 * vectors under ids 0 to count - 1. */
vantrel_index* line_writer(int slot, const char* name, uint32_t dimensions, size_t count);

void test_opening(void);
void test_writing(void);
void test_reading(void);
void test_reader_handles(void);
void test_concurrent_calls(void);
void test_records(void);

#endif
