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
 * - A handle belongs to the process that opened it. In the child of a fork
 *   every call on an inherited handle fails (VANTREL_ERROR_INVALID_ARGUMENT)
 *   and vantrel_free only frees it; the child lets go of its copies of the
 *   index's descriptors and mappings as fork returns, so it holds neither the
 *   writer's lock nor the file: once the parent frees its writer, a new
 *   writer opens at once, in the parent or in the child. A child made without
 *   the fork handlers (_Fork, a raw clone) keeps the inherited descriptors,
 *   mappings and the writer's lock until it execs or exits, and its calls on
 *   inherited handles are not refused: it must not use them.
 *
 * Valid C99 and C++.
 */
#ifndef VANTREL_H
#define VANTREL_H

#include <stdbool.h>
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
/* Inner product, as hnswlib's "ip" space and FAISS's METRIC_INNER_PRODUCT:
 * vectors are stored as given (not normalised; zero vectors are allowed), and
 * searches rank and report the distance 1 - <query, vector>, which is below 0
 * where the product exceeds 1. A file of this metric keeps its format
 * version; a release that knows only metrics 0 and 1 refuses it with
 * VANTREL_ERROR_CORRUPT, naming metric 2 and asking for a newer release. */
#define VANTREL_METRIC_INNER 2

/* Precision in which vectors are stored. */
#define VANTREL_PRECISION_FULL 0
#define VANTREL_PRECISION_HALF 1
#define VANTREL_PRECISION_QUANTIZED 2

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
 * releases its lock. Nothing is flushed. NULL does nothing. Changes the last
 * error only if an internal fault is caught on the way (code 12); the handle
 * is freed all the same and must not be used again. */
VANTREL_EXPORT void vantrel_free(vantrel_index* index);

/* ---- Opening ------------------------------------------------------------
 * Each open returns a new handle, or NULL with the last error set. A writer
 * open creates the index file when `path` names none, and takes the file's
 * exclusive lock (a second writer fails with VANTREL_ERROR_LOCKED). `path` is
 * a NUL-terminated UTF-8 string; `dimensions` is 1 to 4096 and must match an
 * existing file (VANTREL_ERROR_DIMENSION_MISMATCH). `max_connections` (2 to
 * 32767; 16 by default) and, for writers, the metric and precision must match
 * an existing file (VANTREL_ERROR_OPTIONS_MISMATCH). `ef_construction` (200
 * by default) and `ef_search` (50 by default) are the beam widths of
 * insertion and search, for this open only. Bad arguments give
 * VANTREL_ERROR_INVALID_ARGUMENT. Failing opens leave nothing open. */

/* A writer with the defaults: max_connections 16, ef_construction 200,
 * ef_search 50, euclidean, full precision. */
VANTREL_EXPORT vantrel_index* vantrel_open(const char* path, uint32_t dimensions);

/* A writer with the given graph parameters, euclidean, full precision. */
VANTREL_EXPORT vantrel_index* vantrel_open_with_options(const char* path, uint32_t dimensions,
                                                        uint32_t max_connections, uint32_t ef_construction,
                                                        uint32_t ef_search);

/* A writer with the given graph parameters and metric (VANTREL_METRIC_*),
 * full precision. */
VANTREL_EXPORT vantrel_index* vantrel_open_with_metric(const char* path, uint32_t dimensions,
                                                       uint32_t max_connections, uint32_t ef_construction,
                                                       uint32_t ef_search, uint32_t metric);

/* A writer with every setting given; `precision` is VANTREL_PRECISION_FULL
 * (32-bit floats in the file), VANTREL_PRECISION_HALF (16-bit) or
 * VANTREL_PRECISION_QUANTIZED (32-bit floats plus an 8-bit code of each
 * vector: searches walk the graph on the codes and rank their answers with
 * the exact vectors; a release that reads formats up to 4 refuses such a
 * file). */
VANTREL_EXPORT vantrel_index* vantrel_open_with_precision(const char* path, uint32_t dimensions,
                                                          uint32_t max_connections, uint32_t ef_construction,
                                                          uint32_t ef_search, uint32_t metric,
                                                          uint32_t precision);

/* A reader of an existing index (VANTREL_ERROR_NOT_FOUND when there is none).
 * It takes no lock, only searches, and follows the writer's commits (also
 * across a compaction); metric and precision are the file's. */
VANTREL_EXPORT vantrel_index* vantrel_open_reader(const char* path, uint32_t dimensions,
                                                  uint32_t max_connections, uint32_t ef_search);

/* ---- Writing (writer handles only) ---------------------------------------
 * Each call runs alone and takes the writer's lock exclusively, except that
 * a batch (vantrel_add_batch, vantrel_add_batch_with_ids, and the record
 * calls' batches) gives the lock up while it checks its ids, while it
 * appends its vectors (but for an append that grows the file by a region)
 * and while it links them into the graph, a single add while it links its
 * vector, vantrel_delete_batch while it deletes, and a flush once the
 * changed lists are in the file, for its syncs; searches on the same handle
 * run meanwhile (see Reading), on the graph as it stands. A reader handle gives
 * VANTREL_ERROR_READ_ONLY; a NULL handle VANTREL_ERROR_INVALID_ARGUMENT. A
 * call or a batch is checked completely before anything changes, and a
 * failed one changes nothing. Changes are durable only after vantrel_flush or
 * vantrel_compact. Vectors are `dimensions` floats, all finite. */

/* Stores `len` floats under the next free id and returns it; UINT64_MAX on
 * failure (codes 1 bad vector, 2 wrong length, 10 no ids left, 11 I/O). */
VANTREL_EXPORT uint64_t vantrel_add(vantrel_index* index, const float* vector, size_t len);

/* Stores `len` floats under `id` (0 to UINT64_MAX - 1). 0, or -1 on failure
 * (codes 1 bad vector or reserved id, 2 wrong length, 6 id in use). */
VANTREL_EXPORT int32_t vantrel_add_with_id(vantrel_index* index, uint64_t id, const float* vector, size_t len);

/* Stores `count` vectors of `dim` floats, back to back in `vectors`, under
 * consecutive new ids written in order to `out_ids` (room for `count`).
 * Returns `count`; 0 on failure, with `out_ids` untouched. All or nothing.
 * `count` 0 succeeds at once. Codes 1 (NULL buffer, dim 0, bad vector),
 * 2 (`dim` is not the index's dimensions), 10 (no ids left). */
VANTREL_EXPORT size_t vantrel_add_batch(vantrel_index* index, const float* vectors, size_t count, size_t dim,
                                        uint64_t* out_ids);

/* Stores `count` vectors of `dim` floats under `ids[0..count)` (distinct,
 * not in use). 0, or -1 on failure. All or nothing. Codes 1 (NULL buffer,
 * reserved or repeated id, bad vector), 2 (`dim` is not the index's
 * dimensions), 6 (id in use). */
VANTREL_EXPORT int32_t vantrel_add_batch_with_ids(vantrel_index* index, const uint64_t* ids, const float* vectors,
                                                  size_t count, size_t dim);

/* Deletes the vector of `id`: 1 if it was present, 0 if not (a success),
 * -1 on failure. The vector leaves the file at the next compaction. */
VANTREL_EXPORT int32_t vantrel_delete(vantrel_index* index, uint64_t id);

/* The settings of a batch write (vantrel_upsert_batch, vantrel_delete_batch),
 * a size-first record that grows as the open and search options do: a NULL
 * pointer means every default, an older caller's shorter record gets the
 * defaults for the fields it lacks, a newer caller's longer one is taken when
 * the bytes beyond this release's fields are all 0, and a size below the size
 * field's own or above 4096 is refused (code 1), with the messages of
 * vantrel_open_v2's record. */
typedef struct vantrel_write_options {
  size_t size;    /* sizeof(vantrel_write_options) */
  size_t threads; /* threads that link a batch; 0 (the default): one per processor */
} vantrel_write_options;

/* Stores `count` vectors of `dim` floats under `ids[0..count)` (distinct):
 * an id not in use is added, an id in use gets the new vector in place of its
 * old one, which no longer answers and counts in vantrel_deleted_count until
 * a compaction (vantrel_len counts live vectors: each id once). Searches
 * beside the batch find a replaced id's old vector until its new one is
 * linked, then the new one: each id once, never neither. 0, or -1 on
 * failure. All or nothing: a failed call leaves every id with the vector it
 * had, and after a crash each id holds its vector of the last flush or of
 * the one under way, never both and never none. `count` 0 succeeds at once.
 * Checks, in order: the handle (a reader: code 8), the options record, NULL
 * buffers (code 1), count × dim overflowing (code 1), `dim` (code 2), then
 * every id (reserved or repeated: code 1) and every vector (code 1). */
VANTREL_EXPORT int32_t vantrel_upsert_batch(vantrel_index* index, const uint64_t* ids, const float* vectors,
                                            size_t count, size_t dim, const vantrel_write_options* options);

/* Deletes the vectors of `ids[0..count)` and returns how many of them were
 * present (ids not in use, or given twice, are passed over); -1 on failure.
 * Searches beside it find each vector until it is deleted.
 * The reserved id UINT64_MAX is refused (code 1) before anything is deleted;
 * NULL `ids` with `count` > 0 is refused (code 1). */
VANTREL_EXPORT int64_t vantrel_delete_batch(vantrel_index* index, const uint64_t* ids, size_t count,
                                            const vantrel_write_options* options);

/* Makes every change durable (a commit). 0, or -1 on failure (code 11). */
VANTREL_EXPORT int32_t vantrel_flush(vantrel_index* index);

/* Flushes, then rewrites the index without its deleted vectors into a new
 * file renamed over the old one; ids stay. The handle then refers to the new
 * file, and readers switch to it on their next call. 0, or -1 on failure.
 * A failure before the rename leaves the index working on the old file. Once
 * the new file is renamed over the old one the switch stays, even when the
 * directory sync that makes the rename durable fails: the handle refers to
 * the new file, and every later vantrel_flush (and vantrel_compact) retries
 * that sync first and fails with its error until it succeeds. */
VANTREL_EXPORT int32_t vantrel_compact(vantrel_index* index);

/* ---- Reading (writers and readers) ----------------------------------------
 * On a writer, reading calls share its lock and run in parallel, also beside
 * a batch while it links: a search then sees the graph as it stands, the
 * batch's vectors from the moment each is linked (under its id), and
 * answers exactly for what it sees; vantrel_len, vantrel_contains,
 * vantrel_get and vantrel_ids count a batch only once it has returned. On a
 * reader
 * every call takes its mutex, one at a time. A reader first follows the
 * writer to its latest commit. Results go to `out_ids` and `out_distances`
 * (room for `k` entries each) in ascending distance: the euclidean distance,
 * or 1 - cosine similarity. Count results are 0 on failure: tell an empty
 * answer apart with vantrel_last_error_code(). */

/* The at most `k` vectors nearest to the `len` floats of `query`. Returns the
 * number n written; entries n to k - 1 are untouched. Codes 1 (NULL buffer,
 * k 0, non-finite query, zero query under cosine), 2 (`len` is not the
 * index's dimensions). */
VANTREL_EXPORT size_t vantrel_search(vantrel_index* index, const float* query, size_t len, size_t k,
                                     uint64_t* out_ids, float* out_distances);

/* Searches `count` queries of `dim` floats, back to back in `queries`, one
 * after another. Row q (entries q*k to q*k + k - 1) gets query q's results,
 * padded with UINT64_MAX ids and infinite distances. Returns `count`, or 0 at
 * the first failing query; rows before it are written, later ones untouched.
 * A failing query's message that begins "The query" (a wrong length, a
 * non-finite component) begins "Query {q} of the batch" instead; other
 * failures (a zero query under the cosine metric, a reader that cannot
 * follow the writer, a handle unusable after a panic) keep their own text. */
VANTREL_EXPORT size_t vantrel_search_batch(vantrel_index* index, const float* queries, size_t count, size_t dim,
                                           size_t k, uint64_t* out_ids, float* out_distances);

/* As vantrel_search, returning only vectors whose id is among the
 * `allowed_count` ids at `allowed_ids` (none when `allowed_count` is 0). */
VANTREL_EXPORT size_t vantrel_search_filtered(vantrel_index* index, const float* query, size_t len, size_t k,
                                              const uint64_t* allowed_ids, size_t allowed_count,
                                              uint64_t* out_ids, float* out_distances);

/* As vantrel_search, leaving out vectors whose id is among the
 * `excluded_count` ids at `excluded_ids`. */
VANTREL_EXPORT size_t vantrel_search_excluding(vantrel_index* index, const float* query, size_t len, size_t k,
                                               const uint64_t* excluded_ids, size_t excluded_count,
                                               uint64_t* out_ids, float* out_distances);

/* Copies the stored vector of `id` (unit length under cosine) to `out`, which
 * has room for `len` = vantrel_dimensions(index) floats (code 2 otherwise).
 * 1 if found, 0 if absent (`out` untouched), -1 on failure. */
VANTREL_EXPORT int32_t vantrel_get(vantrel_index* index, uint64_t id, float* out, size_t len);

/* Copies the first min(cap, total) live ids, in insertion order, to `out` and
 * returns the total number of live ids; `cap` 0 (with `out` NULL) only counts
 * them. 0 on failure. */
VANTREL_EXPORT size_t vantrel_ids(vantrel_index* index, uint64_t* out, size_t cap);

/* 1 if a live vector has `id`, 0 if not, -1 on failure. */
VANTREL_EXPORT int32_t vantrel_contains(vantrel_index* index, uint64_t id);

/* The number of live vectors; 0 on failure. A reader that cannot follow the
 * writer records why but still answers from the last commit it saw. */
VANTREL_EXPORT size_t vantrel_len(vantrel_index* index);

/* Whether vantrel_len would be 0; false on failure. */
VANTREL_EXPORT bool vantrel_is_empty(vantrel_index* index);

/* The number of deleted vectors still in the file (until a compaction); 0 on
 * failure. A reader answers as in vantrel_len. */
VANTREL_EXPORT size_t vantrel_deleted_count(vantrel_index* index);

/* The index's settings: its dimensions (0 on failure), metric
 * (VANTREL_METRIC_*, -1 on failure) and precision (VANTREL_PRECISION_*, -1
 * on failure). These three leave the last error as it was on success, so an
 * earlier failure can still be read after them. */
VANTREL_EXPORT uint32_t vantrel_dimensions(vantrel_index* index);
VANTREL_EXPORT int32_t vantrel_metric(vantrel_index* index);
VANTREL_EXPORT int32_t vantrel_precision(vantrel_index* index);

/* Starts reading the index file's pages into memory on a background thread,
 * so the first searches do not wait for the disk. Takes the handle
 * exclusively. 0, or -1 on failure. */
VANTREL_EXPORT int32_t vantrel_warm(vantrel_index* index);

/* Asks the kernel for transparent huge pages over the vectors, now and as
 * the index grows. Takes the handle exclusively. 0, or -1 on failure. */
VANTREL_EXPORT int32_t vantrel_use_huge_pages(vantrel_index* index);

/* ---- Records that grow -----------------------------------------------------
 * The functions below take their settings in a record whose first field,
 * `size`, is the record's size as the caller's header declares it: set it to
 * sizeof the record, and every other field to 0 for its default
 * (vantrel_open_options options = {.size = sizeof options}; in C). A later release
 * adds fields only at the end and gives each the default 0, so:
 * - a record of an older release (a smaller size) works unchanged: the
 *   fields it does not have take their defaults;
 * - a record of a newer release (a larger size) is accepted while every
 *   byte this release does not know is 0; one that is not is refused
 *   (VANTREL_ERROR_INVALID_ARGUMENT), since the caller asked for something
 *   this release cannot do;
 * - a NULL record takes every default.
 * A size below sizeof(size_t) or above 4096 is refused. Flags bits this
 * release does not know are refused as well. The library reads the record
 * only during the call.
 *
 * Checks of a record, in this order, each failing with code 1 (`record` is
 * vantrel_open_options or vantrel_search_options):
 * 1. "options->size is {size}, but a {record} holds at least its size field
 *    ({sizeof(size_t)} bytes)\nhelp: set size = sizeof({record})".
 * 2. "options->size is {size}, larger than any {record} can be (4096
 *    bytes)\nhelp: set size = sizeof({record}); is the record initialised?".
 * 3. "options sets byte {offset} of {record}, beyond the {known} bytes this
 *    release (0.8.0) knows\nhelp: leave the fields of a newer release at 0, or
 *    link the release whose vantrel.h you compiled with".
 * 4. "options->flags is {flags in hexadecimal, 0x...}, which sets bits this
 *    release doesn't know\nhelp: combine {the flags below}". */

/* Flags of vantrel_open_options. */
#define VANTREL_OPEN_READER 0x1u     /* a reader, not the writer */
#define VANTREL_OPEN_WARM 0x2u       /* start vantrel_warm right after opening */
#define VANTREL_OPEN_HUGE_PAGES 0x4u /* vantrel_use_huge_pages right after opening */

typedef struct vantrel_open_options {
  size_t size;              /* sizeof(vantrel_open_options) */
  uint32_t flags;           /* VANTREL_OPEN_*; 0: the writer */
  uint32_t dimensions;      /* 1 to 4096; 0: the file's (a new index needs it) */
  uint32_t max_connections; /* 2 to 32767; 0: the file's, or 16 for a new index */
  uint32_t metric;          /* VANTREL_METRIC_*; 0: the file's, or euclidean */
  uint32_t precision;       /* VANTREL_PRECISION_*; 0: the file's, or full */
  uint32_t ef_construction; /* 0: 200 */
  uint32_t ef_search;       /* 0: 50 */
  uint32_t lock_wait_ms;    /* writer: how long to wait for another writer's
                             * lock; 0: fail at once */
  double compact_above;     /* writer: above 0 and at most 1; 0: 0.5 */
} vantrel_open_options;

/* Opens the index at `path` as its writer, or as a reader with
 * VANTREL_OPEN_READER, and returns a new handle, or NULL with the last error
 * set. What vantrel_open_with_precision and vantrel_open_reader do, with
 * every setting optional where the file already says it: a field left 0
 * takes the file's value (a setting given must agree with the file, as for
 * those functions: VANTREL_ERROR_DIMENSION_MISMATCH, or
 * VANTREL_ERROR_OPTIONS_MISMATCH, for a reader too). Since 0 is also
 * euclidean and full precision, an existing file's metric and precision are
 * taken whatever they are unless others are given: read them back with
 * vantrel_metric and vantrel_precision.
 *
 * `lock_wait_ms`: while another writer holds the index's lock, a writer open
 * tries again, a few milliseconds apart, for up to that long, then fails
 * with VANTREL_ERROR_LOCKED, as it does at once with 0. A supervisor that
 * restarts a writer which died may need it: the kernel can keep a dead
 * process's lock for some tens of milliseconds after it is reaped. A reader
 * takes no lock and ignores it.
 *
 * `compact_above`: a writer's bound on the replaced and deleted vectors its
 * file keeps. A flush that leaves more than that fraction of the index's
 * slots deleted compacts the index after its commit (the commit stands
 * whatever the compaction does; one that fails is tried again at the next
 * flush); 1 never compacts by itself; 0 takes 0.5. A reader ignores it.
 *
 * Checks, in this order (the first failing is reported; none touches the
 * file system before step 6):
 * 1. The record's checks above (flags: VANTREL_OPEN_READER, VANTREL_OPEN_WARM
 *    and VANTREL_OPEN_HUGE_PAGES).
 * 2. max_connections above 65535: code 1, as for vantrel_open_with_options.
 * 3. A metric or precision that is none: code 1, as for
 *    vantrel_open_with_precision. Then compact_above below 0, above 1 or NaN:
 *    code 1, "options->compact_above is {value}, but has to be above 0 and at
 *    most 1\nhelp: pass the fraction of deleted slots past which a flush
 *    compacts, such as 0.5; 1 never compacts, 0 takes 0.5".
 * 4. `path` NULL: code 1, as for vantrel_open.
 * 5. The path isn't valid UTF-8: code 1, as for vantrel_open.
 * 6. When dimensions, max_connections, metric or precision is 0, the file's
 *    settings are read (without a lock). A reader reports what a reader open
 *    does (no file: VANTREL_ERROR_NOT_FOUND). A writer with dimensions 0 and
 *    no file: code 1, "There is no index at {path} yet, and dimensions is
 *    0\nhelp: pass dimensions, the length of the vectors it will hold, such as
 *    384, 768 or 1536"; with dimensions 0 and a file it cannot read, that
 *    file's error. A writer given its dimensions takes the defaults when it
 *    cannot read the file, and the open judges the file.
 * 7. The open itself, with every failure of vantrel_open_with_precision
 *    (writer) or vantrel_open_reader (reader). A reader given a metric or
 *    precision other than the file's then fails with code 3, "The index at
 *    {path} was created with {stored} distance, not {given}\nhelp: leave metric
 *    0 to take the file's, or open another index" or "The index at {path}
 *    keeps its vectors in {stored} precision, not {given}\nhelp: leave
 *    precision 0 to take the file's, or open another index".
 * A failing open leaves nothing open and, as every refused writer open,
 * creates no file. */
VANTREL_EXPORT vantrel_index* vantrel_open_v2(const char* path, const vantrel_open_options* options);

/* Flags of vantrel_search_options. */
#define VANTREL_SEARCH_ALLOWED 0x1u /* return only ids among allowed_ids */

typedef struct vantrel_search_options {
  size_t size;                 /* sizeof(vantrel_search_options) */
  uint32_t flags;              /* VANTREL_SEARCH_* */
  uint32_t threads;            /* batch: 0 one per available processor, 1 the
                                * calling thread alone (at most one per query
                                * and 1024); a single search ignores it */
  size_t ef;                   /* beam width of this call; 0: the handle's ef_search */
  const uint64_t* allowed_ids; /* with VANTREL_SEARCH_ALLOWED: the ids a result
                                * may have (allowed_count 0 allows none) */
  size_t allowed_count;
  const uint64_t* excluded_ids; /* ids no result may have */
  size_t excluded_count;
} vantrel_search_options;

/* vantrel_search with settings: the beam width `ef` for this call (as
 * ef_search would be; wider finds more of the true neighbours, slower), and
 * the id filters together: with VANTREL_SEARCH_ALLOWED, results are ids among
 * allowed_ids that are not among excluded_ids; without, ids not among
 * excluded_ids. Results, return value and untouched entries as for
 * vantrel_search.
 *
 * Checks, in this order (the first failing is reported):
 * 1. The record's checks above (flags: VANTREL_SEARCH_ALLOWED).
 * 2. allowed_ids NULL while allowed_count > 0: code 1, "allowed_ids is
 *    NULL\nhelp: pass the ids a result may have, or clear
 *    VANTREL_SEARCH_ALLOWED to search them all"; allowed_count > 0 without
 *    VANTREL_SEARCH_ALLOWED: code 1, "allowed_count is {allowed_count}, but
 *    flags lacks VANTREL_SEARCH_ALLOWED\nhelp: set VANTREL_SEARCH_ALLOWED to
 *    keep only those ids, or pass allowed_count 0 to search them all".
 * 3. excluded_ids NULL while excluded_count > 0: code 1, "excluded_ids is
 *    NULL\nhelp: pass the ids to leave out, or excluded_count 0".
 * 4. A count larger than any array of ids: code 1, "{allowed_count or
 *    excluded_count} is {count}, more ids than any array holds\nhelp: pass the
 *    number of ids in {allowed_ids or excluded_ids}".
 * 5. Then as vantrel_search: the handle NULL, the handle's guard (poisoned:
 *    code 12), a NULL buffer, k 0, and the query's own checks (code 2 for a
 *    wrong len, code 1 for a non-finite component or a zero query under
 *    cosine).
 * A failure writes nothing. */
VANTREL_EXPORT size_t vantrel_search_v2(vantrel_index* index, const float* query, size_t len, size_t k,
                                        const vantrel_search_options* options, uint64_t* out_ids,
                                        float* out_distances);

/* vantrel_search_batch with settings: `count` queries of `dim` floats, each
 * searched as vantrel_search_v2 would with the same record, on up to
 * `threads` threads (the calling thread among them). The batch holds the
 * handle's lock throughout, so every query sees the same index; a reader
 * follows the writer once, before the first query. Row q (entries q*k to
 * q*k + k - 1) gets query q's results, padded with UINT64_MAX ids and
 * infinite distances; the answers are the same whatever `threads` is.
 * Returns `count`.
 *
 * Checks, in this order: the handle NULL (code 1); `count` 0 succeeds with
 * 0 and looks at nothing else; the record's and the id lists' checks of
 * vantrel_search_v2; then as vantrel_search_batch: a NULL buffer, dim or k 0,
 * count times dim or k overflowing, the handle's guard.
 * A failing query fails the batch: it returns 0 with the error of the
 * lowest-numbered query that failed, its text beginning "Query {q} of the
 * batch" where a single search's would begin "The query" (as for
 * vantrel_search_batch). Every row before that query is written; rows after
 * it may or may not be. */
VANTREL_EXPORT size_t vantrel_search_batch_v2(vantrel_index* index, const float* queries, size_t count,
                                              size_t dim, size_t k, const vantrel_search_options* options,
                                              uint64_t* out_ids, float* out_distances);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VANTREL_H */
