/* The reading calls on a writer handle: their checks in order, their failure
 * values, what they write into the caller's arrays and what they leave
 * untouched, and which of them keep an earlier failure readable. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "c_api_check.h"

#define K_IS_ZERO "k is 0\nhelp: pass how many results to return, at least 1"
/* Markers no result can produce: the shared index has ids 0 to 3, and a euclidean distance is
   never negative. -7 is exact in a float, so the tests can compare it with ==. */
#define UNTOUCHED_ID 4242u
#define UNTOUCHED_DISTANCE -7.0f

/* Both arrays need room for n entries. */
static void fill_untouched(uint64_t* ids, float* distances, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) {
    ids[i] = UNTOUCHED_ID;
    distances[i] = UNTOUCHED_DISTANCE;
  }
}

/* Expects the index test_reading sets up: vectors 0, 1 and 2 live at those places on a line, and 3
   deleted. A return of 0 can mean no results or a failure, so each call is followed by a look at
   the error. */
static void test_search(vantrel_index* index) {
  float query[4];
  uint64_t ids[5];
  float distances[5];
  line_vector(query, 4, 1.25f);

  /* Handle, then buffers, then k, then the query's length. */
  CHECK(vantrel_search(NULL, NULL, 4, 0, ids, distances) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  /* k is 0 as well, so the buffer message shows that buffers are checked before k. */
  CHECK(vantrel_search(index, NULL, 4, 0, ids, distances) == 0);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_search(index, query, 4, 5, NULL, distances) == 0);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_search(index, query, 4, 5, ids, NULL) == 0);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  /* Both the length 3 and k 0 are wrong here, and k is the one reported. */
  CHECK(vantrel_search(index, query, 3, 0, ids, distances) == 0);
  CHECK_ERROR(1, K_IS_ZERO);
  CHECK(vantrel_search(index, query, 3, 5, ids, distances) == 0);
  CHECK_ERROR(VANTREL_ERROR_DIMENSION_MISMATCH,
              "The query has 3 components, but this index holds vectors of 4\n"
              "help: make the query with the same model as the index's vectors");
  /* An empty query gets no message of its own; it is a length mismatch like any other. */
  CHECK(vantrel_search(index, query, 0, 5, ids, distances) == 0);
  CHECK_ERROR_START(VANTREL_ERROR_DIMENSION_MISMATCH, "The query has 0 components");
  /* The message counts components from 0, so query[2] is "component 2". */
  query[2] = NAN;
  CHECK(vantrel_search(index, query, 4, 5, ids, distances) == 0);
  CHECK_ERROR_START(1, "The query has NaN at component 2");
  /* Put back, or the searches below would be refused for the NaN as well. */
  query[2] = 0;

  /* Three live vectors (0, 1 and 2; 3 is deleted): k 5 writes three entries
   * and leaves the last two alone. */
  fill_untouched(ids, distances, 5);
  CHECK(vantrel_search(index, query, 4, 5, ids, distances) == 3);
  CHECK_NO_ERROR();
  /* From 1.25 the distances are 0.25 to vector 1, 0.75 to 2 and 1.25 to 0. They are plain
     distances, not squares: 0.75 squared would be 0.5625. The deleted vector 3 would have come
     last, at 1.75. */
  CHECK(ids[0] == 1 && ids[1] == 2 && ids[2] == 0);
  CHECK(fabsf(distances[0] - 0.25f) < 1e-6f && fabsf(distances[1] - 0.75f) < 1e-6f &&
        fabsf(distances[2] - 1.25f) < 1e-6f);
  /* A single search doesn't pad; the caller has to go by the returned count. vantrel_search_batch
     does pad its rows. */
  CHECK(ids[3] == UNTOUCHED_ID && ids[4] == UNTOUCHED_ID);
  CHECK(distances[3] == UNTOUCHED_DISTANCE && distances[4] == UNTOUCHED_DISTANCE);
}

/* Three queries of four floats lie end to end in 12 floats, and with k 5 their results take 15
   entries, row q starting at 5 * q. */
static void test_search_batch(vantrel_index* index) {
  float queries[12];
  uint64_t ids[15];
  float distances[15];
  size_t q;
  /* The queries stand at 0, 0.9 and 1.8 on the line. */
  for (q = 0; q < 3; ++q) line_vector(queries + 4 * q, 4, (float)q * 0.9f);

  CHECK(vantrel_search_batch(NULL, queries, 0, 4, 5, ids, distances) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  /* With a count of 0 nothing else is looked at: NULL arrays, dim 0 and k 0 all pass. The handle
     still is, as the call above shows. */
  CHECK(vantrel_search_batch(index, NULL, 0, 0, 0, NULL, NULL) == 0);
  CHECK_NO_ERROR();
  /* dim and k are 0 too, but the missing distances array is reported first. */
  CHECK(vantrel_search_batch(index, queries, 3, 0, 0, ids, NULL) == 0);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_search_batch(index, NULL, 3, 4, 5, ids, distances) == 0);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_search_batch(index, queries, 3, 4, 5, NULL, distances) == 0);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_search_batch(index, queries, 3, 0, 5, ids, distances) == 0);
  CHECK_ERROR(1,
              "dim is 0 and k is 5, but both have to be at least 1\nhelp: pass the index's dimensions as dim, and "
              "how many results to return per query as k");
  CHECK(vantrel_search_batch(index, queries, 3, 4, 0, ids, distances) == 0);
  CHECK_ERROR_START(1, "dim is 4 and k is 0, but both have to be at least 1\n");
  /* SIZE_MAX / 2 times dim 4 overflows. */
  CHECK(vantrel_search_batch(index, queries, SIZE_MAX / 2, 4, 5, ids, distances) == 0);
  CHECK_ERROR(1, "count times dim or k overflows\nhelp: search in smaller batches");
  /* With dim 1 the first product is just SIZE_MAX / 2 and fits; count times k, with k 5, is what
     overflows. */
  CHECK(vantrel_search_batch(index, queries, SIZE_MAX / 2, 1, 5, ids, distances) == 0);
  CHECK_ERROR(1, "count times dim or k overflows\nhelp: search in smaller batches");
  /* A row of k results is filled in whole, so a k no array can hold is refused. */
  CHECK(vantrel_search_batch(index, queries, 1, 4, SIZE_MAX, ids, distances) == 0);
  /* 1 * SIZE_MAX doesn't wrap as a number of entries, but at 8 bytes an id the size of the row
     does. */
  CHECK_ERROR(1, "count times dim or k overflows\nhelp: search in smaller batches");
  /* count × dim fits in memory, and count × k wraps 64 bits to 0, which the
   * byte checks would pass: only the multiplication's overflow says so. */
  CHECK(vantrel_search_batch(index, queries, (SIZE_MAX / 64) + 1, 4, 64, ids, distances) == 0);
  /* With a 64-bit size_t the count is 2^58: times 4 it is 2^60, and times 64 it is 2^64, which
     wraps to 0. */
  CHECK_ERROR(1, "count times dim or k overflows\nhelp: search in smaller batches");

  /* A failing query is named by its place; the kind stays. */
  CHECK(vantrel_search_batch(index, queries, 4, 3, 5, ids, distances) == 0);
  /* Four queries of 3 components read exactly the 12 floats of the array. The first one already
     fails, hence "Query 0". */
  CHECK_ERROR(VANTREL_ERROR_DIMENSION_MISMATCH,
              "Query 0 of the batch has 3 components, but this index holds vectors of 4\n"
              "help: make the query with the same model as the index's vectors");
  fill_untouched(ids, distances, 15);
  /* 9 is 2 * 4 + 1, so this is component 1 of query 2. */
  queries[9] = NAN;
  CHECK(vantrel_search_batch(index, queries, 3, 4, 5, ids, distances) == 0);
  CHECK_ERROR_START(1, "Query 2 of the batch has NaN at component 1, but every component has to be a finite number");
  /* The call returned 0, yet rows 0 and 1 were filled before query 2 failed. A caller can't take a
     failed batch to have left its arrays alone. */
  CHECK(ids[0] == 0 && ids[5] == 1);
  /* Row 2 starts at entry 10 and was never written. */
  CHECK(ids[10] == UNTOUCHED_ID && ids[14] == UNTOUCHED_ID && distances[10] == UNTOUCHED_DISTANCE);
  queries[9] = 0;

  /* Rows are padded beyond the three live vectors. */
  fill_untouched(ids, distances, 15);
  /* The return value counts queries answered, not results. That it equals the three live vectors
     is chance; test_empty_index gets 1 for one query without results. */
  CHECK(vantrel_search_batch(index, queries, 3, 4, 5, ids, distances) == 3);
  CHECK_NO_ERROR();
  for (q = 0; q < 3; ++q) {
    CHECK(ids[q * 5 + 3] == UINT64_MAX && ids[q * 5 + 4] == UINT64_MAX);
    /* isinf accepts either sign, so the comparison with 0 is what makes the padding positive
       infinity, which sorts after every real distance. */
    CHECK(isinf(distances[q * 5 + 3]) && distances[q * 5 + 4] > 0 && isinf(distances[q * 5 + 4]));
  }
  CHECK(ids[0] == 0 && ids[5] == 1 && ids[10] == 2);
  /* Query 1 stands at 0.9, and its nearest vector, 1, is 0.1 away. */
  CHECK(fabsf(distances[5] - 0.1f) < 1e-6f);
}

static void test_filtered_searches(vantrel_index* index) {
  /* One component longer than the index's vectors, so that the call passing length 5 below still
     reads inside the array. */
  float query[5] = {0, 0, 0, 0, 0};
  uint64_t ids[5];
  float distances[5];
  /* A repeated id and one the index doesn't hold, 99: neither may add a result or cause a failure. */
  const uint64_t allowed[] = {2, 0, 2, 99};
  const uint64_t excluded[] = {1, 1};
  const char* allowed_null =
      "allowed_ids is NULL\nhelp: pass the ids a result may have, or call vantrel_search to search them all";
  const char* excluded_null =
      "excluded_ids is NULL\nhelp: pass the ids to leave out, or call vantrel_search to search them all";
  line_vector(query, 4, 1.25f);

  /* The id list is checked before the handle. */
  CHECK(vantrel_search_filtered(NULL, query, 4, 5, NULL, 1, ids, distances) == 0);
  CHECK_ERROR(1, allowed_null);
  CHECK(vantrel_search_excluding(NULL, query, 4, 5, NULL, 1, ids, distances) == 0);
  CHECK_ERROR(1, excluded_null);
  CHECK(vantrel_search_filtered(NULL, query, 4, 5, allowed, 4, ids, distances) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  /* A NULL list is accepted when its count is 0, so the handle is the next thing found wrong. */
  CHECK(vantrel_search_excluding(NULL, query, 4, 5, NULL, 0, ids, distances) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  /* So is a count of ids no array can hold. */
  CHECK(vantrel_search_filtered(index, query, 4, 5, allowed, SIZE_MAX, ids, distances) == 0);
  CHECK_ERROR(1, "allowed_count is 18446744073709551615, more ids than any array holds\nhelp: pass the number of "
                 "ids in allowed_ids");
  /* SIZE_MAX / 8 + 1 is 2^61, the smallest count whose size at 8 bytes an id reaches 2^64 and
     wraps. The number in the message assumes a 64-bit size_t, as does the one above. */
  CHECK(vantrel_search_excluding(index, query, 4, 5, excluded, SIZE_MAX / 8 + 1, ids, distances) == 0);
  CHECK_ERROR_START(1, "excluded_count is 2305843009213693952, more ids than any array holds\n");
  CHECK(vantrel_search_filtered(index, query, 4, 5, allowed, 4, ids, NULL) == 0);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_search_excluding(index, query, 4, 0, excluded, 2, ids, distances) == 0);
  CHECK_ERROR(1, K_IS_ZERO);
  CHECK(vantrel_search_filtered(index, query, 5, 5, allowed, 4, ids, distances) == 0);
  CHECK_ERROR_START(VANTREL_ERROR_DIMENSION_MISMATCH, "The query has 5 components");

  fill_untouched(ids, distances, 5);
  /* Of 2, 0, 2 and 99 only two different live ids remain: 2 at distance 0.75, then 0 at 1.25.
     Vector 1 is nearer than both but isn't allowed. */
  CHECK(vantrel_search_filtered(index, query, 4, 5, allowed, 4, ids, distances) == 2);
  CHECK_NO_ERROR();
  CHECK(ids[0] == 2 && ids[1] == 0 && ids[2] == UNTOUCHED_ID);
  /* No allowed ids: no results, and no failure. */
  CHECK(vantrel_search_filtered(index, query, 4, 5, NULL, 0, ids, distances) == 0);
  CHECK_NO_ERROR();
  /* A deleted id stays out even when allowed. */
  CHECK(vantrel_search_filtered(index, query, 4, 5, (const uint64_t[]){3}, 1, ids, distances) == 0);
  CHECK_NO_ERROR();

  fill_untouched(ids, distances, 5);
  CHECK(vantrel_search_excluding(index, query, 4, 5, excluded, 2, ids, distances) == 2);
  CHECK_NO_ERROR();
  CHECK(ids[0] == 2 && ids[1] == 0 && ids[2] == UNTOUCHED_ID);
  /* An empty exclusion list leaves everything in, whereas an empty list of allowed ids leaves
     nothing. */
  CHECK(vantrel_search_excluding(index, query, 4, 5, NULL, 0, ids, distances) == 3);
  CHECK_NO_ERROR();
  CHECK(ids[0] == 1 && ids[1] == 2 && ids[2] == 0);
}

/* vantrel_get and vantrel_contains answer 1 for present, 0 for absent and -1 for a failure, so
   absence is no error. vantrel_ids has only 0 for a failure, which is also the answer for an empty
   index. */
static void test_lookups(vantrel_index* index) {
  float out[4] = {9, 9, 9, 9};
  uint64_t ids[4] = {UNTOUCHED_ID, UNTOUCHED_ID, UNTOUCHED_ID, UNTOUCHED_ID};

  /* Here the output buffer is checked before the handle, the other way round from vantrel_search. */
  CHECK(vantrel_get(NULL, 1, NULL, 4) == -1);
  CHECK_ERROR(1, "out is NULL\nhelp: pass space for vantrel_dimensions(index) floats");
  CHECK(vantrel_get(NULL, 1, out, 4) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_get(index, 1, out, 3) == -1);
  CHECK_ERROR(VANTREL_ERROR_DIMENSION_MISMATCH,
              "out has space for 3 floats, but this index holds vectors of 4\nhelp: pass len = "
              "vantrel_dimensions(index), with space for that many");
  /* The refused call wrote nothing, not even the 3 floats there was room for. */
  CHECK(out[0] == 9);
  CHECK(vantrel_get(index, 3, out, 4) == 0); /* deleted */
  CHECK_NO_ERROR();
  CHECK(vantrel_get(index, 99, out, 4) == 0);
  /* An absent id leaves the buffer as it was, so a caller that ignores the 0 would read old
     values. */
  CHECK(out[0] == 9 && out[3] == 9);
  CHECK(vantrel_get(index, 2, out, 4) == 1);
  CHECK_NO_ERROR();
  CHECK(out[0] == 2 && out[1] == 0 && out[3] == 0);

  CHECK(vantrel_ids(NULL, NULL, 1) == 0);
  CHECK_ERROR(1, "out is NULL\nhelp: pass space for cap ids, or cap 0 to count them");
  /* With cap 0 a NULL out is allowed, which moves the failure on to the handle. */
  CHECK(vantrel_ids(NULL, NULL, 0) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_ids(index, NULL, 0) == 3);
  CHECK_NO_ERROR();
  /* The return value is the number of live ids, not the number written: 3 here, although cap let
     only two through. A result above cap tells the caller that the list was cut short. */
  CHECK(vantrel_ids(index, ids, 2) == 3);
  CHECK(ids[0] == 0 && ids[1] == 1 && ids[2] == UNTOUCHED_ID);
  CHECK(vantrel_ids(index, ids, 4) == 3);
  CHECK(ids[0] == 0 && ids[1] == 1 && ids[2] == 2 && ids[3] == UNTOUCHED_ID);

  CHECK(vantrel_contains(NULL, 1) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_contains(index, 1) == 1);
  CHECK_NO_ERROR();
  CHECK(vantrel_contains(index, 3) == 0);
  /* UINT64_MAX pads batch rows and is vantrel_add's failure value, but looking it up is an
     ordinary miss. */
  CHECK(vantrel_contains(index, UINT64_MAX) == 0);
  CHECK_NO_ERROR();
}

static void test_counts_and_settings(vantrel_index* index) {
  const char* message;
  CHECK(vantrel_len(NULL) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  /* For a NULL handle 0 would read as "not empty"; only the error shows that the call failed. */
  CHECK(vantrel_is_empty(NULL) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_deleted_count(NULL) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_len(index) == 3);
  CHECK_NO_ERROR();
  CHECK(vantrel_deleted_count(index) == 1);
  CHECK(vantrel_is_empty(index) == 0);
  CHECK_NO_ERROR();

  CHECK(vantrel_dimensions(NULL) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  /* -1 rather than 0, because 0 is a real answer: it is the value of the euclidean metric and of
     full precision. */
  CHECK(vantrel_metric(NULL) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_precision(NULL) == -1);
  CHECK_ERROR(1, NULL_HANDLE);

  /* The settings leave a failure readable, through the same pointer; the
   * counts clear it. */
  CHECK(vantrel_get(index, 1, NULL, 4) == -1);
  message = vantrel_last_error_message();
  CHECK(vantrel_dimensions(index) == 4);
  CHECK(vantrel_metric(index) == VANTREL_METRIC_EUCLIDEAN);
  CHECK(vantrel_precision(index) == VANTREL_PRECISION_FULL);
  /* Compares the pointers, not the text: a caller may hold on to the message across these three
     calls. */
  CHECK(vantrel_last_error_message() == message);
  CHECK_ERROR(1, "out is NULL\nhelp: pass space for vantrel_dimensions(index) floats");
  CHECK(vantrel_len(index) == 3);
  CHECK_NO_ERROR();

  CHECK(vantrel_warm(NULL) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_use_huge_pages(NULL) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_warm(index) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_use_huge_pages(index) == 0);
  CHECK_NO_ERROR();
}

static void test_empty_index(void) {
  float query[2] = {1, 0};
  uint64_t ids[2];
  float distances[2];
  vantrel_index* index = vantrel_open(temp_path(3, "empty"), 2);
  CHECK(index != NULL);
  /* k is checked even when the index has nothing to return. */
  CHECK(vantrel_search(index, query, 2, 0, ids, distances) == 0);
  CHECK_ERROR(1, K_IS_ZERO);
  CHECK(vantrel_search(index, query, 2, 2, ids, distances) == 0);
  CHECK_NO_ERROR();
  /* One query answered, though its row is nothing but padding. */
  CHECK(vantrel_search_batch(index, query, 1, 2, 2, ids, distances) == 1);
  CHECK(ids[0] == UINT64_MAX && isinf(distances[1]));
  CHECK(vantrel_is_empty(index) == 1);
  CHECK(vantrel_len(index) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_ids(index, ids, 2) == 0);
  CHECK_NO_ERROR();
  /* Compacting with no vectors is a success, not a failure. */
  CHECK(vantrel_compact(index) == 0);
  CHECK(vantrel_is_empty(index) == 1);
  vantrel_free(index);
}

static void test_cosine(void) {
  const float a[3] = {3, 0, 0};
  const float opposite[3] = {-1, 0, 0};
  const float orthogonal[3] = {0, 0, 2};
  float out[3];
  uint64_t ids[3];
  float distances[3];
  vantrel_index* index = vantrel_open_with_metric(temp_path(3, "cosine"), 3, 16, 200, 50, VANTREL_METRIC_COSINE);
  CHECK(index != NULL);
  CHECK(vantrel_add(index, a, 3) == 0);
  CHECK(vantrel_add(index, opposite, 3) == 1);
  CHECK(vantrel_add(index, orthogonal, 3) == 2);
  /* A zero vector has no direction, so it can't be brought to unit length and is refused. */
  CHECK(vantrel_add(index, (const float[]){0, 0, 0}, 3) == UINT64_MAX);
  CHECK_ERROR_START(1, "");
  /* Stored at unit length. */
  CHECK(vantrel_get(index, 0, out, 3) == 1);
  CHECK(out[0] == 1 && out[1] == 0 && out[2] == 0);
  /* The query's own length, 0.5, doesn't matter. The distance is 1 minus the cosine: 0 for the
     same direction, 1 for the orthogonal vector and 2 for the opposite one. */
  CHECK(vantrel_search(index, (const float[]){0.5f, 0, 0}, 3, 3, ids, distances) == 3);
  CHECK(ids[0] == 0 && ids[1] == 2 && ids[2] == 1);
  CHECK(fabsf(distances[0]) < 1e-6f && fabsf(distances[1] - 1) < 1e-6f && fabsf(distances[2] - 2) < 1e-6f);
  vantrel_free(index);
}

/* Inner product: vectors kept as given, answers the exact top k by
 * 1 - <q, v> (below zero for long vectors), in every precision; a reader
 * takes the metric from the file, and a writer of another metric is refused
 * by name. */
static void test_inner_product(void) {
  /* Rows: (2, 0, 0), (0, 1, 0), (-1, 0, 0), zero, (1, 1, 1). */
  const float rows[15] = {2, 0, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 1, 1, 1};
  const float query[3] = {1.5f, 0.5f, 0};
  /* 1 - <q, v>: -2, 0.5, 2.5, 1, -1: ids 0, 4, 1, 3, 2. */
  const uint64_t order[5] = {0, 4, 1, 3, 2};
  /* The distances in the order of `order`, nearest first; the entry at r belongs to id order[r]. */
  const float expected[5] = {-2, -1, 0.5f, 1, 2.5f};
  const char* names[3] = {"inner-full", "inner-half", "inner-quantized"};
  uint64_t ids[5];
  float distances[5];
  float out[3];
  /* The values 0, 1 and 2 are full, half and quantized, and also pick the name. Each precision
     needs its own file, since a file keeps the one it was made with. */
  for (uint32_t precision = 0; precision < 3; ++precision) {
    vantrel_index* index =
        vantrel_open_with_precision(temp_path(3, names[precision]), 3, 16, 200, 50, VANTREL_METRIC_INNER, precision);
    vantrel_index* reader;
    size_t r;
    CHECK(index != NULL);
    CHECK(vantrel_metric(index) == VANTREL_METRIC_INNER);
    CHECK(vantrel_add_batch(index, rows, 5, 3, ids) == 5);
    CHECK(vantrel_get(index, 0, out, 3) == 1);
    CHECK(out[0] == 2 && out[1] == 0 && out[2] == 0); /* not normalised */
    CHECK(vantrel_search(index, query, 3, 5, ids, distances) == 5);
    for (r = 0; r < 5; ++r) CHECK(ids[r] == order[r] && fabsf(distances[r] - expected[r]) < 1e-6f);
    /* A reader sees only what has been committed, so without this its search below would find
       nothing. */
    CHECK(vantrel_flush(index) == 0);
    reader = vantrel_open_reader(temp_path(3, names[precision]), 3, 16, 50);
    CHECK(reader != NULL);
    CHECK(vantrel_metric(reader) == VANTREL_METRIC_INNER);
    CHECK(vantrel_search(reader, query, 3, 2, ids, distances) == 2);
    CHECK(ids[0] == 0 && ids[1] == 4);
    vantrel_free(reader);
    /* The writer has to be gone before the next open, or its lock could be the reason for the
       refusal instead of the metric. */
    vantrel_free(index);
    CHECK(vantrel_open_with_precision(temp_path(3, names[precision]), 3, 16, 200, 50, VANTREL_METRIC_EUCLIDEAN,
                                      precision) == NULL);
    CHECK_ERROR_START(VANTREL_ERROR_OPTIONS_MISMATCH, "The index at ");
    CHECK(strstr(vantrel_last_error_message(), "was created with inner distance") != NULL);
  }
}

/* Ids chosen by the caller, deliberately out of order, have to come back from every call in place
   of the positions 0, 1 and 2. */
static void test_custom_ids(void) {
  const uint64_t given[3] = {900, 5, 70};
  float vectors[6] = {0, 0, 1, 0, 2, 0};
  uint64_t ids[3];
  float distances[3];
  vantrel_index* index = vantrel_open(temp_path(3, "custom-ids"), 2);
  CHECK(index != NULL);
  /* Returns 0 for success, unlike vantrel_add_batch, which returns how many it added. */
  CHECK(vantrel_add_batch_with_ids(index, given, vectors, 3, 2) == 0);
  CHECK(vantrel_search(index, (const float[]){1.9f, 0}, 2, 3, ids, distances) == 3);
  /* From 1.9 the distances are 0.1 to id 70, 0.9 to 5 and 1.9 to 900. */
  CHECK(ids[0] == 70 && ids[1] == 5 && ids[2] == 900);
  /* 2 is a position in the batch but no id in the index, so only 900 matches. */
  CHECK(vantrel_search_filtered(index, (const float[]){1.9f, 0}, 2, 3, (const uint64_t[]){900, 2}, 2, ids,
                                distances) == 1);
  CHECK(ids[0] == 900);
  CHECK(vantrel_ids(index, ids, 3) == 3);
  /* Ids are listed in the order they were added, not sorted. */
  CHECK(ids[0] == 900 && ids[1] == 5 && ids[2] == 70);
  CHECK(vantrel_delete(index, 5) == 1);
  CHECK(vantrel_contains(index, 5) == 0);
  /* The next automatic id is one past the largest given, 900. Neither the number of vectors nor
     the freed id 5 is used. */
  CHECK(vantrel_add(index, vectors, 2) == 901);
  vantrel_free(index);
}

/* The first five tests share one index and only read it. They all count on three live vectors and
   one deleted, so a test that adds or deletes needs a file of its own, like the four at the end. */
void test_reading(void) {
  /* Vectors 0 to 3 on a line; 3 deleted. */
  vantrel_index* index = line_writer(3, "reading", 4, 4);
  /* Never flushed: the writer's own reads have to see the deletion at once. */
  CHECK(vantrel_delete(index, 3) == 1);
  test_search(index);
  test_search_batch(index);
  test_filtered_searches(index);
  test_lookups(index);
  test_counts_and_settings(index);
  vantrel_free(index);
  test_empty_index();
  test_cosine();
  test_inner_product();
  test_custom_ids();
}
