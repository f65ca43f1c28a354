/* The C side of the Node.js benchmark (bench/node/bench.mjs), over the
 * installed libvantrel.so:
 *
 *   search_c search INDEX DIMENSIONS EF QUERIES.f32 K ROUNDS
 *     opens INDEX as a reader with ef_search EF, times one vantrel_search
 *     call per query of a raw float32 file, after a warm-up pass, and prints
 *     the best of ROUNDS passes as JSON on one line.
 *   search_c drop FILE...
 *     syncs each file and drops its pages from the page cache, as after a
 *     restart (for the open-to-first-answer times).
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vantrel.h>

static void die(const char* what) {
  const char* message = vantrel_last_error_message();
  fprintf(stderr, "search_c: %s%s%s\n", what, message != NULL ? ": " : "", message != NULL ? message : "");
  exit(1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static float* read_floats(const char* path, size_t* count) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) die("can't open the queries");
  fseek(file, 0, SEEK_END);
  const long bytes = ftell(file);
  fseek(file, 0, SEEK_SET);
  float* floats = malloc((size_t)bytes);
  if (floats == NULL || fread(floats, 1, (size_t)bytes, file) != (size_t)bytes) die("can't read the queries");
  fclose(file);
  *count = (size_t)bytes / sizeof(float);
  return floats;
}

static int search(int argc, char** argv) {
  if (argc != 8) die("usage: search_c search INDEX DIMENSIONS EF QUERIES.f32 K ROUNDS");
  const uint32_t dimensions = (uint32_t)strtoul(argv[3], NULL, 10);
  const uint32_t ef = (uint32_t)strtoul(argv[4], NULL, 10);
  const size_t k = strtoul(argv[6], NULL, 10);
  const int rounds = atoi(argv[7]);
  size_t floats = 0;
  float* queries = read_floats(argv[5], &floats);
  const size_t count = floats / dimensions;

  vantrel_index* index = vantrel_open_reader(argv[2], dimensions, 16, ef);
  if (index == NULL) die("open");
  uint64_t* ids = malloc(k * sizeof(uint64_t));
  float* distances = malloc(k * sizeof(float));
  if (ids == NULL || distances == NULL) die("out of memory");

  double best = 1e300;
  uint64_t checksum = 0;
  for (int round = 0; round <= rounds; ++round) { /* round 0 warms up */
    const double start = now();
    for (size_t q = 0; q < count; ++q) {
      if (vantrel_search(index, queries + q * dimensions, dimensions, k, ids, distances) == 0) die("search");
      checksum += ids[0];
    }
    const double elapsed = now() - start;
    if (round > 0 && elapsed < best) best = elapsed;
  }
  vantrel_free(index);
  printf("{\"queries\": %zu, \"seconds\": %.9f, \"checksum\": \"%llu\"}\n", count, best, (unsigned long long)checksum);
  free(ids);
  free(distances);
  free(queries);
  return 0;
}

static int drop(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const int fd = open(argv[i], O_RDONLY);
    if (fd < 0 || fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
      perror(argv[i]);
      return 1;
    }
    close(fd);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "search") == 0) return search(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "drop") == 0) return drop(argc, argv);
  fprintf(stderr, "usage: search_c search INDEX DIMENSIONS EF QUERIES.f32 K ROUNDS | search_c drop FILE...\n");
  return 2;
}
