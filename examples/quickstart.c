/* Vantrel in one page: create an index, add vectors in a batch, search,
 * delete, flush, then reopen the file as a reader and search again.
 *
 *   quickstart [path]     (default: quickstart.vantrel in the current directory)
 */
#include <stdio.h>
#include <stdlib.h>

#include <vantrel.h>

enum { kDimensions = 4, kCount = 100, kNearest = 3 };

/* Every call records why it failed; print it and stop. */
static void fail(const char* what) {
  fprintf(stderr, "%s failed (code %d): %s\n", what, (int)vantrel_last_error_code(),
          vantrel_last_error_message());
  exit(1);
}

static void print_results(const char* title, const uint64_t* ids, const float* distances, size_t n) {
  size_t i;
  printf("%s:\n", title);
  for (i = 0; i < n; ++i) printf("  id %llu at distance %.3f\n", (unsigned long long)ids[i], distances[i]);
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "quickstart.vantrel";
  static float vectors[kCount * kDimensions];
  uint64_t ids[kCount];
  const float query[kDimensions] = {10.2f, 0.0f, 1.0f, 0.5f};
  uint64_t found_ids[kNearest];
  float distances[kNearest];
  size_t i, n;
  vantrel_index* index;

  /* Vector i points along (i, i mod 3, 1, 0.5). */
  for (i = 0; i < kCount; ++i) {
    vectors[i * kDimensions + 0] = (float)i;
    vectors[i * kDimensions + 1] = (float)(i % 3);
    vectors[i * kDimensions + 2] = 1.0f;
    vectors[i * kDimensions + 3] = 0.5f;
  }

  /* The writer: creates the file, or opens the one left by an earlier run. */
  index = vantrel_open(path, kDimensions);
  if (index == NULL) fail("vantrel_open");
  if (vantrel_add_batch(index, vectors, kCount, kDimensions, ids) != kCount) fail("vantrel_add_batch");
  printf("added ids %llu to %llu; the index holds %zu vectors\n", (unsigned long long)ids[0],
         (unsigned long long)ids[kCount - 1], vantrel_len(index));

  n = vantrel_search(index, query, kDimensions, kNearest, found_ids, distances);
  if (n == 0 && vantrel_last_error_code() != VANTREL_OK) fail("vantrel_search");
  print_results("nearest", found_ids, distances, n);

  /* Delete the nearest one, then make everything durable. */
  if (vantrel_delete(index, found_ids[0]) < 0) fail("vantrel_delete");
  if (vantrel_flush(index) != 0) fail("vantrel_flush");
  vantrel_free(index);

  /* A reader: any number may follow the writer, in this or other processes. */
  index = vantrel_open_reader(path, kDimensions, 16, 50);
  if (index == NULL) fail("vantrel_open_reader");
  n = vantrel_search(index, query, kDimensions, kNearest, found_ids, distances);
  if (n == 0 && vantrel_last_error_code() != VANTREL_OK) fail("vantrel_search");
  print_results("nearest after the deletion, through a reader", found_ids, distances, n);
  printf("the reader sees %zu vectors, %zu deleted\n", vantrel_len(index), vantrel_deleted_count(index));
  vantrel_free(index);
  return 0;
}
