/*
 * Vantrel: an embedded vector index in one memory-mapped file.
 *
 * Conventions of this interface:
 * - Every function may be called from any thread.
 * - A function that fails returns its error value (NULL, -1, 0 or UINT64_MAX,
 *   as documented per function) and records an error for the calling thread:
 *   read it with vantrel_last_error_code() and vantrel_last_error_message().
 *   A call that succeeds clears it (except where noted).
 * - Where a success value can equal the error value, a last error code of 0
 *   (VANTREL_OK) tells success apart.
 * - Pointers to caller memory are only read or written during the call.
 * - Error codes: VANTREL_ERROR_* below; the message is a sentence saying what
 *   went wrong, then a line "help: ..." saying what to do.
 *
 * Valid C99 and C++.
 */
#ifndef VANTREL_H
#define VANTREL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VANTREL_BUILDING_LIBRARY)
#define VANTREL_EXPORT __attribute__((visibility("default")))
#else
#define VANTREL_EXPORT
#endif

#define VANTREL_VERSION "0.8.0"

/* Distance metrics. */
#define VANTREL_METRIC_EUCLIDEAN 0
#define VANTREL_METRIC_COSINE 1

/* Precision in which vectors are stored. */
#define VANTREL_PRECISION_FULL 0
#define VANTREL_PRECISION_HALF 1

/* Error codes, as returned by vantrel_last_error_code(). */
#define VANTREL_OK 0
#define VANTREL_ERROR_INVALID_ARGUMENT 1
#define VANTREL_ERROR_DIMENSION_MISMATCH 2
#define VANTREL_ERROR_OPTIONS_MISMATCH 3
#define VANTREL_ERROR_NOT_FOUND 4
#define VANTREL_ERROR_NOT_AN_INDEX 5
#define VANTREL_ERROR_ID_IN_USE 6
#define VANTREL_ERROR_LOCKED 7
#define VANTREL_ERROR_READ_ONLY 8
#define VANTREL_ERROR_CORRUPT 9
#define VANTREL_ERROR_FULL 10
#define VANTREL_ERROR_IO 11
#define VANTREL_ERROR_OTHER 12 /* also internal faults and poisoned handles */

/* An open index: a writer or a reader. Owned by the caller from a successful
 * open until vantrel_free. */
typedef struct vantrel_index vantrel_index;

/* The library's version, "0.8.0". Valid forever; never changes the last error. */
VANTREL_EXPORT const char* vantrel_version(void);

/* The calling thread's last error code, 0 when none is recorded. */
VANTREL_EXPORT int32_t vantrel_last_error_code(void);

/* The calling thread's last error message, or NULL when none is recorded. The
 * library owns the text; it stays valid until this thread's next call that
 * sets or clears the last error. Do not free it. */
VANTREL_EXPORT const char* vantrel_last_error_message(void);

/* Releases an index: stops its background work, unmaps and closes its file and
 * releases its lock. Nothing is flushed. NULL does nothing. */
VANTREL_EXPORT void vantrel_free(vantrel_index* index);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VANTREL_H */
