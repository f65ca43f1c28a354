/* The writing calls: their checks in order (handle, reader, arguments, then
 * the index's own), their failure values, and what a success leaves. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "c_api_check.h"

/* Drives the writing calls through a writer and a reader open on the same file, comparing return
   values and the last error with what is expected. Many refused calls are wrong in more than one
   way, so the error reported shows which check runs first. Looks at the length, the ids or the
   vectors then show that a refusal stored nothing. Successes follow on the same handles, so the
   ids and counts expected at a step depend on the steps before it. */
#define NAN_IN_VECTOR_2                                                                            \
  "Vector 2 of the batch has NaN at component 0, but every component has to be a finite number\n" \
  "help: check how it was made; a division by zero, as in normalizing a zero vector, gives NaN"
#define DIM_3_NOT_4 \
  "dim is 3, but this index holds vectors of 4\nhelp: pass dim = 4, with the vectors back to back, 4 floats each"
/* The two escapes are the UTF-8 bytes of the multiplication sign. The space after them also ends
   the second escape: a hex escape takes in every hex digit that follows, and the d of dim is one. */
#define BATCH_OVERFLOWS "count \xc3\x97 dim overflows\nhelp: pass the batch in smaller pieces"

/* A writer and a reader of one file: the reader refuses every writing call. */
struct handles {
  vantrel_index* writer;
  vantrel_index* reader;
};

/* The flush commits the first count vectors, ids 0 to count - 1, before the reader opens the file.
   Both handles pass to the caller, which frees them. */
static struct handles open_handles(const char* name, size_t count) {
  struct handles h;
  h.writer = line_writer(2, name, 4, count);
  CHECK(vantrel_flush(h.writer) == 0);
  h.reader = vantrel_open_reader(temp_path(2, name), 4, 16, 50);
  CHECK(h.reader != NULL);
  return h;
}

/* The return value is the new id, and 0 is a valid id, so failure is told by UINT64_MAX, the one
   id that is reserved. */
static void test_add(void) {
  struct handles h = open_handles("add", 0);
  float v[4] = {1, 2, 3, 4};

  CHECK(vantrel_add(NULL, v, 4) == UINT64_MAX);
  CHECK_ERROR(1, NULL_HANDLE);
  /* Three things are wrong here: the handle's kind, the pointer and the length. The read-only
     error wins, so the kind is checked before the arguments. */
  CHECK(vantrel_add(h.reader, NULL, 0) == UINT64_MAX);
  CHECK_ERROR(VANTREL_ERROR_READ_ONLY, READER_CANNOT_WRITE);
  CHECK(vantrel_add(h.writer, NULL, 0) == UINT64_MAX);
  CHECK_ERROR(1, "The vector pointer is NULL\nhelp: pass a pointer to the vector's floats");
  CHECK(vantrel_add(h.writer, v, 0) == UINT64_MAX);
  CHECK_ERROR(1, "len is 0\nhelp: pass the number of floats in the vector: the index's dimensions");
  CHECK(vantrel_add(h.writer, v, 3) == UINT64_MAX);
  CHECK_ERROR(VANTREL_ERROR_DIMENSION_MISMATCH,
              "The vector has 3 components, but this index holds vectors of 4\n"
              "help: make the vector with the same model as the index's vectors");
  /* A length no array of floats can have is refused before a component is read. */
  CHECK(vantrel_add(h.writer, v, SIZE_MAX / 2) == UINT64_MAX);
  /* With a 64-bit size_t, SIZE_MAX / 2 is 2^63 - 1, the number in the message. */
  CHECK_ERROR_START(VANTREL_ERROR_DIMENSION_MISMATCH, "The vector has 9223372036854775807 components");
  v[1] = -INFINITY;
  CHECK(vantrel_add(h.writer, v, 4) == UINT64_MAX);
  CHECK_ERROR_START(1, "The vector has -inf at component 1, but every component has to be a finite number\n");
  CHECK(vantrel_len(h.writer) == 0);

  v[1] = 2;
  /* The first success gets id 0: the refused calls above used up no ids. */
  CHECK(vantrel_add(h.writer, v, 4) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_add(h.writer, v, 4) == 1);
  CHECK(vantrel_delete(h.writer, 1) == 1);
  CHECK(vantrel_add(h.writer, v, 4) == 2); /* a deleted id is not given again */
  /* Three vectors were added and one was deleted. */
  CHECK(vantrel_len(h.writer) == 2);
  vantrel_free(h.reader);
  vantrel_free(h.writer);
}

/* The caller chooses the id, so the result is a status: 0 for success, -1 for failure. The file
   starts with ids 0, 1 and 2, which leaves 5 free and makes 2 a duplicate. */
static void test_add_with_id(void) {
  struct handles h = open_handles("add-with-id", 3);
  float v[4] = {1, 2, 3, 4};
  /* One text answers both a NULL pointer and a length of 0. */
  const char* null_or_zero =
      "The query pointer is NULL or len is 0\nhelp: pass the query's floats and their number, the index's "
      "dimensions";

  CHECK(vantrel_add_with_id(NULL, 5, v, 4) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_add_with_id(h.reader, 5, NULL, 0) == -1);
  CHECK_ERROR(VANTREL_ERROR_READ_ONLY, READER_CANNOT_WRITE);
  CHECK(vantrel_add_with_id(h.writer, 5, NULL, 4) == -1);
  CHECK_ERROR(1, null_or_zero);
  CHECK(vantrel_add_with_id(h.writer, 5, v, 0) == -1);
  CHECK_ERROR(1, null_or_zero);
  CHECK(vantrel_add_with_id(h.writer, UINT64_MAX, v, 4) == -1);
  CHECK_ERROR(1, "Id 18446744073709551615 is reserved\nhelp: ids go from 0 to 18446744073709551614");
  /* The reserved id reads nothing, so it comes before a length no array can
   * have; that length comes before the finiteness scan would read that far. */
  CHECK(vantrel_add_with_id(h.writer, UINT64_MAX, v, SIZE_MAX / 2) == -1);
  CHECK_ERROR(1, "Id 18446744073709551615 is reserved\nhelp: ids go from 0 to 18446744073709551614");
  CHECK(vantrel_add_with_id(h.writer, 5, v, SIZE_MAX / 2) == -1);
  CHECK_ERROR_START(VANTREL_ERROR_DIMENSION_MISMATCH, "The vector has 9223372036854775807 components");
  v[3] = NAN;
  CHECK(vantrel_add_with_id(h.writer, 5, v, 4) == -1);
  CHECK_ERROR_START(1, "The vector has NaN at component 3, but every component has to be a finite number\n");
  v[3] = 4;
  CHECK(vantrel_add_with_id(h.writer, 2, v, 4) == -1);
  CHECK_ERROR(VANTREL_ERROR_ID_IN_USE, "Id 2 is already in use\nhelp: delete it first to replace its vector, or use "
                                       "another id");
  /* The array really has the five floats that the length claims, so the mismatch with the index is
     the only fault. */
  CHECK(vantrel_add_with_id(h.writer, 1000, (const float[]){1, 2, 3, 4, 5}, 5) == -1);
  CHECK_ERROR_START(VANTREL_ERROR_DIMENSION_MISMATCH, "The vector has 5 components");

  CHECK(vantrel_add_with_id(h.writer, 1000, v, 4) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_contains(h.writer, 1000) == 1);
  /* add continues above the largest id. */
  CHECK(vantrel_add(h.writer, v, 4) == 1001);
  /* This is the largest id allowed. Once it is taken, nothing is left above it for add, which then
     reports a full index although it holds only six vectors. */
  CHECK(vantrel_add_with_id(h.writer, UINT64_MAX - 1, v, 4) == 0);
  CHECK(vantrel_add(h.writer, v, 4) == UINT64_MAX);
  CHECK_ERROR_START(VANTREL_ERROR_FULL, "No ids are left for add to give");
  vantrel_free(h.reader);
  vantrel_free(h.writer);
}

/* The return value is the number of vectors added, so a refused batch and an empty one both return
   0. Only the last error tells them apart, which is why each call for an empty batch is followed
   by a look at it. */
static void test_add_batch(void) {
  struct handles h = open_handles("add-batch", 0);
  float vectors[12];
  /* 77 is a marker that no call here gives out, so finding it afterwards shows that the entry was
     not written. */
  uint64_t ids[3] = {77, 77, 77};
  size_t i;
  for (i = 0; i < 3; ++i) line_vector(vectors + 4 * i, 4, (float)i);

  CHECK(vantrel_add_batch(NULL, NULL, 0, 0, NULL) == 0);
  CHECK_ERROR(1, NULL_HANDLE);
  /* count 0 succeeds without looking at the rest, even on a reader. */
  CHECK(vantrel_add_batch(h.writer, NULL, 0, 0, NULL) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_add_batch(h.reader, NULL, 0, 0, NULL) == 0);
  CHECK_NO_ERROR();
  /* Pointers and dim are checked before the handle's kind. */
  CHECK(vantrel_add_batch(h.reader, NULL, 3, 4, ids) == 0);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_add_batch(h.writer, vectors, 3, 4, NULL) == 0);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_add_batch(h.reader, vectors, 3, 0, ids) == 0);
  CHECK_ERROR(1, "dim is 0\nhelp: pass the number of floats in each vector: the index's dimensions");
  CHECK(vantrel_add_batch(h.reader, vectors, 3, 4, ids) == 0);
  CHECK_ERROR(VANTREL_ERROR_READ_ONLY, READER_CANNOT_WRITE);
  /* The dimension check comes before the overflow check. */
  CHECK(vantrel_add_batch(h.writer, vectors, SIZE_MAX, 3, ids) == 0);
  CHECK_ERROR(VANTREL_ERROR_DIMENSION_MISMATCH, DIM_3_NOT_4);
  /* dim is right this time, so the product is reached: (2^63 - 1) × 4 is more than 64 bits hold. */
  CHECK(vantrel_add_batch(h.writer, vectors, SIZE_MAX / 2, 4, ids) == 0);
  CHECK_ERROR(1, BATCH_OVERFLOWS);
  /* count × dim fits 64 bits, but not as bytes of floats. */
  CHECK(vantrel_add_batch(h.writer, vectors, SIZE_MAX / 8, 4, ids) == 0);
  CHECK_ERROR(1, BATCH_OVERFLOWS);

  /* Element 8 is 2 × 4 + 0, component 0 of the last vector. The two vectors before it are good, so
     the length of 0 below shows that the whole batch is checked before any of it is stored. */
  vectors[8] = NAN;
  CHECK(vantrel_add_batch(h.writer, vectors, 3, 4, ids) == 0);
  CHECK_ERROR(1, NAN_IN_VECTOR_2);
  CHECK(ids[0] == 77 && ids[1] == 77 && ids[2] == 77);
  CHECK(vantrel_len(h.writer) == 0);

  vectors[8] = 2;
  CHECK(vantrel_add_batch(h.writer, vectors, 3, 4, ids) == 3);
  CHECK_NO_ERROR();
  CHECK(ids[0] == 0 && ids[1] == 1 && ids[2] == 2);
  CHECK(vantrel_add_batch(h.writer, vectors, 2, 4, ids) == 2);
  /* Only the first two entries are written; the third still holds 2 from the call before. */
  CHECK(ids[0] == 3 && ids[1] == 4 && ids[2] == 2);
  CHECK(vantrel_len(h.writer) == 5);

  /* Ids run out: the batch gives none and adds nothing. */
  CHECK(vantrel_add_with_id(h.writer, UINT64_MAX - 2, vectors, 4) == 0);
  ids[0] = ids[1] = ids[2] = 77;
  CHECK(vantrel_add_batch(h.writer, vectors, 3, 4, ids) == 0);
  CHECK_ERROR_START(VANTREL_ERROR_FULL, "No ids are left for add to give");
  CHECK(ids[0] == 77 && ids[1] == 77 && ids[2] == 77);
  CHECK(vantrel_len(h.writer) == 6);
  CHECK(vantrel_add_batch(h.writer, vectors, 1, 4, ids) == 1);
  CHECK(ids[0] == UINT64_MAX - 1);
  vantrel_free(h.reader);
  vantrel_free(h.writer);
}

/* Ids 0 and 1 are present from the start, and the batch brings 10, 11 and 12. The result is a
   status, so unlike vantrel_add_batch an empty batch (0) and a refusal (-1) differ in the return
   value. */
static void test_add_batch_with_ids(void) {
  struct handles h = open_handles("add-batch-with-ids", 2);
  float vectors[12];
  uint64_t ids[3] = {10, 11, 12};
  size_t i;
  for (i = 0; i < 3; ++i) line_vector(vectors + 4 * i, 4, 10.0f + (float)i);

  CHECK(vantrel_add_batch_with_ids(NULL, ids, vectors, 0, 4) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  /* The handle is checked first, even for an empty batch. */
  CHECK(vantrel_add_batch_with_ids(h.reader, NULL, NULL, 0, 0) == -1);
  CHECK_ERROR(VANTREL_ERROR_READ_ONLY, READER_CANNOT_WRITE);
  CHECK(vantrel_add_batch_with_ids(h.writer, NULL, NULL, 0, 0) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_add_batch_with_ids(h.writer, NULL, vectors, 3, 4) == -1);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, NULL, 3, 4) == -1);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  /* Here the overflow check comes before the dimension check. */
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, vectors, SIZE_MAX, 3) == -1);
  CHECK_ERROR(1, BATCH_OVERFLOWS);
  /* count × dim floats would fit in memory, but not count ids of 8 bytes. */
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, vectors, SIZE_MAX / 8, 1) == -1);
  CHECK_ERROR(1, BATCH_OVERFLOWS);
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, vectors, 3, 0) == -1);
  CHECK_ERROR(VANTREL_ERROR_DIMENSION_MISMATCH,
              "dim is 0, but this index holds vectors of 4\nhelp: pass dim = 4, with the vectors back to back, 4 "
              "floats each");
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, vectors, 3, 3) == -1);
  CHECK_ERROR(VANTREL_ERROR_DIMENSION_MISMATCH, DIM_3_NOT_4);

  /* From here on the fault sits in the last entry, behind two good ones. A call that stored
     vectors as it went would leave id 10 behind, which the checks after the last refusal rule out. */
  ids[2] = 10;
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, vectors, 3, 4) == -1);
  CHECK_ERROR(1, "Id 10 is given twice in the batch\nhelp: give each vector its own id");
  ids[2] = 1;
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, vectors, 3, 4) == -1);
  CHECK_ERROR_START(VANTREL_ERROR_ID_IN_USE, "Id 1 is already in use");
  ids[2] = UINT64_MAX;
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, vectors, 3, 4) == -1);
  CHECK_ERROR_START(1, "Id 18446744073709551615 is reserved");
  ids[2] = 12;
  /* Element 9 is 2 × 4 + 1, component 1 of vector 2. */
  vectors[9] = INFINITY;
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, vectors, 3, 4) == -1);
  CHECK_ERROR_START(1, "Vector 2 of the batch has inf at component 1");
  CHECK(vantrel_len(h.writer) == 2);
  CHECK(vantrel_contains(h.writer, 10) == 0);

  vectors[9] = 0;
  CHECK(vantrel_add_batch_with_ids(h.writer, ids, vectors, 3, 4) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_len(h.writer) == 5);
  CHECK(vantrel_contains(h.writer, 12) == 1);
  /* The largest id is now 12, so add goes on at 13. */
  CHECK(vantrel_add(h.writer, vectors, 4) == 13);
  vantrel_free(h.reader);
  vantrel_free(h.writer);
}

/* Ids 0 to 9 lie at positions 0 to 9, and the reader opened at that state. Deletion returns 1 for
   a present id, 0 for an absent one and -1 for a failure, so a caller must not take every nonzero
   value for a deletion. */
static void test_delete_flush_compact(void) {
  struct handles h = open_handles("delete", 10);
  float query[4];
  uint64_t ids[10];
  float distances[10];

  CHECK(vantrel_delete(NULL, 1) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_delete(h.reader, 1) == -1);
  CHECK_ERROR(VANTREL_ERROR_READ_ONLY, READER_CANNOT_WRITE);
  CHECK(vantrel_flush(NULL) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_flush(h.reader) == -1);
  CHECK_ERROR(VANTREL_ERROR_READ_ONLY, READER_CANNOT_WRITE);
  CHECK(vantrel_compact(NULL) == -1);
  CHECK_ERROR(1, NULL_HANDLE);
  CHECK(vantrel_compact(h.reader) == -1);
  CHECK_ERROR(VANTREL_ERROR_READ_ONLY, READER_CANNOT_WRITE);

  /* An absent id is a success that returns 0, also when deleted twice. */
  CHECK(vantrel_delete(h.writer, 1000) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_delete(h.writer, 3) == 1);
  CHECK_NO_ERROR();
  CHECK(vantrel_delete(h.writer, 3) == 0);
  CHECK_NO_ERROR();
  CHECK(vantrel_delete(h.writer, 4) == 1);
  CHECK(vantrel_len(h.writer) == 8);
  CHECK(vantrel_deleted_count(h.writer) == 2);
  CHECK(vantrel_flush(h.writer) == 0);
  CHECK_NO_ERROR();

  CHECK(vantrel_compact(h.writer) == 0);
  CHECK_NO_ERROR();
  /* The same handle now holds the compacted file. */
  CHECK(vantrel_len(h.writer) == 8);
  CHECK(vantrel_deleted_count(h.writer) == 0);
  CHECK(vantrel_contains(h.writer, 3) == 0);
  CHECK(vantrel_contains(h.writer, 9) == 1);
  /* With 3 and 4 gone, the neighbours of 3.2 are 2, at a distance of 1.2, and 5, at 1.8. That
     order also shows that vectors kept their ids through the compaction. */
  line_vector(query, 4, 3.2f);
  /* Ten results are asked for, but only the eight vectors left can be returned. */
  CHECK(vantrel_search(h.writer, query, 4, 10, ids, distances) == 8);
  CHECK(ids[0] == 2 && ids[1] == 5);
  CHECK(vantrel_add(h.writer, query, 4) == 10);
  /* So does the reader, on its next call. */
  CHECK(vantrel_len(h.reader) == 8);
  CHECK(vantrel_deleted_count(h.reader) == 0);
  CHECK_NO_ERROR();
  vantrel_free(h.reader);
  vantrel_free(h.writer);
}

/* Upserts and batch deletions: the options record grows at its end, present
 * ids get their new vectors, and a refused call changes nothing. */
static void test_upsert_and_delete_batch(void) {
  struct handles h = open_handles("upsert", 3); /* ids 0, 1, 2 */
  float vectors[12];
  float got[4];
  /* Ids 1 and 2 are present and 20 is new, so this batch replaces two vectors and adds one. */
  uint64_t ids[3] = {1, 20, 2};
  /* The eight extra bytes play the part of fields added to the end of the record. */
  unsigned char bigger[sizeof(vantrel_write_options) + 8];
  vantrel_write_options* options = (vantrel_write_options*)(void*)bigger;
  vantrel_write_options shorter;
  size_t i;
  for (i = 0; i < 3; ++i) line_vector(vectors + 4 * i, 4, 40.0f + (float)i);

  CHECK(vantrel_upsert_batch(h.reader, ids, vectors, 3, 4, NULL) == -1);
  CHECK_ERROR(VANTREL_ERROR_READ_ONLY, READER_CANNOT_WRITE);
  CHECK(vantrel_upsert_batch(h.writer, NULL, vectors, 3, 4, NULL) == -1);
  CHECK_ERROR(1, BUFFER_IS_NULL);
  CHECK(vantrel_upsert_batch(h.writer, ids, vectors, 3, 3, NULL) == -1);
  CHECK_ERROR(VANTREL_ERROR_DIMENSION_MISMATCH, DIM_3_NOT_4);
  ids[2] = 1;
  CHECK(vantrel_upsert_batch(h.writer, ids, vectors, 3, 4, NULL) == -1);
  CHECK_ERROR(1, "Id 1 is given twice in the batch\nhelp: give each vector its own id");
  ids[2] = 2;
  /* A record larger than this release knows: taken when the rest is zero. */
  memset(bigger, 0, sizeof bigger);
  options->size = sizeof bigger;
  /* A nonzero byte past the known record is a setting this library cannot honour, so the call is
     refused instead of ignoring it. */
  bigger[sizeof(vantrel_write_options) + 3] = 1;
  CHECK(vantrel_upsert_batch(h.writer, ids, vectors, 3, 4, options) == -1);
  CHECK_ERROR_START(1, "options sets byte");
  CHECK(vantrel_len(h.writer) == 3);
  CHECK(vantrel_deleted_count(h.writer) == 0);
  CHECK(vantrel_get(h.writer, 1, got, 4) == 1);
  CHECK(got[0] == 1.0f);
  bigger[sizeof(vantrel_write_options) + 3] = 0;
  CHECK(vantrel_upsert_batch(h.writer, ids, vectors, 3, 4, options) == 0);
  CHECK_NO_ERROR();
  /* Only id 20 adds to the length, 3 + 1 = 4. The replaced vectors of 1 and 2 count as deleted. */
  CHECK(vantrel_len(h.writer) == 4);
  CHECK(vantrel_deleted_count(h.writer) == 2);
  CHECK(vantrel_get(h.writer, 1, got, 4) == 1);
  CHECK(got[0] == 40.0f);
  CHECK(vantrel_get(h.writer, 20, got, 4) == 1);
  CHECK(got[0] == 41.0f);
  /* A record of an older, shorter form gets the defaults for the rest. */
  shorter.size = sizeof shorter.size;
  CHECK(vantrel_upsert_batch(h.writer, ids, vectors, 1, 4, &shorter) == 0);
  shorter.size = 1;
  CHECK(vantrel_upsert_batch(h.writer, ids, vectors, 1, 4, &shorter) == -1);
  CHECK_ERROR_START(1, "options->size is 1, but a vantrel_write_options holds at least its size field");

  /* Id 1 comes before the reserved id and is present. The length stays 4, so the ids are checked
     before the first deletion. */
  ids[1] = UINT64_MAX;
  CHECK(vantrel_delete_batch(h.writer, ids, 3, NULL) == -1);
  CHECK_ERROR_START(1, "Id 18446744073709551615 is reserved");
  CHECK(vantrel_len(h.writer) == 4);
  /* 77 is absent and is skipped without an error. 1 and 2 go, which leaves 0 and 20. */
  ids[1] = 77;
  CHECK(vantrel_delete_batch(h.writer, ids, 3, NULL) == 2);
  CHECK_NO_ERROR();
  CHECK(vantrel_len(h.writer) == 2);
  CHECK(vantrel_delete_batch(h.writer, NULL, 0, NULL) == 0);
  CHECK(vantrel_delete_batch(h.reader, ids, 3, NULL) == -1);
  CHECK_ERROR(VANTREL_ERROR_READ_ONLY, READER_CANNOT_WRITE);
  vantrel_free(h.reader);
  vantrel_free(h.writer);
}

/* Each test opens a file with a name of its own, so none depends on what another one left behind. */
void test_writing(void) {
  test_add();
  test_add_with_id();
  test_add_batch();
  test_add_batch_with_ids();
  test_delete_flush_compact();
  test_upsert_and_delete_batch();
}
