/* What the kernel does with a shared read-only mapping of a cold file under
 * each kind of advice, without the library: whether a fault reads around the
 * page it needs, and how many pages a skewed access pattern reads under a
 * memory limit (which shows whether reclaim keeps the pages used often).
 *
 *   vantrel_advice_probe MODE FILE [CGROUP_PROCS [ACCESSES]]
 *
 * MODE: madv (MADV_RANDOM on the mapping), fadv (POSIX_FADV_RANDOM on the
 * descriptor the mapping is made from), ask (no advice; MADV_WILLNEED on each
 * page before it is touched, as the library's walks ask on a cold file),
 * none (no advice). First 200 single-page touches at random on the cold file;
 * then the process moves itself into the memory cgroup whose cgroup.procs is
 * given (v1 or v2), drops the file's pages again and touches ACCESSES pages
 * (default 1,000,000): 9 in 10 in the first 64 MiB, the rest anywhere. Prints
 * major faults and the bytes read from the disk (/proc/self/io) for each. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

static long major_faults(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_majflt;
}

static long long read_bytes(void) {
  FILE* io = fopen("/proc/self/io", "r");
  char line[128];
  long long value = -1;
  if (io == NULL) return -1;
  while (fgets(line, sizeof line, io)) {
    if (strncmp(line, "read_bytes:", 11) == 0) value = atoll(line + 11);
  }
  fclose(io);
  return value;
}

static uint64_t state = 88172645463325252ull;
static uint64_t next_random(void) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vantrel_advice_probe madv|fadv|ask|none FILE [CGROUP_PROCS [ACCESSES]]\n");
    return 2;
  }
  const char* mode = argv[1];
  const int ask = strcmp(mode, "ask") == 0;
  const long accesses = argc > 4 ? atol(argv[4]) : 1000000;
  const int fd = open(argv[2], O_RDONLY);
  if (fd < 0) return perror("open"), 1;
  const size_t length = (size_t)lseek(fd, 0, SEEK_END);
  const size_t pages = length / 4096, hot = (64ul << 20) / 4096;
  if (pages < 2 * hot) return fprintf(stderr, "the file must be at least 128 MiB\n"), 1;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (strcmp(mode, "fadv") == 0) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  volatile unsigned char* map = mmap(NULL, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return perror("mmap"), 1;
  if (strcmp(mode, "madv") == 0) madvise((void*)map, length, MADV_RANDOM);
  unsigned sum = 0;

  long faults = major_faults();
  long long bytes = read_bytes();
  for (int i = 0; i < 200; ++i) {
    const size_t page = next_random() % pages;
    if (ask) madvise((void*)(map + page * 4096), 4096, MADV_WILLNEED);
    sum += map[page * 4096];
  }
  printf("%s: 200 touches of a cold file: %ld major faults, %.1f MiB read\n", mode, major_faults() - faults,
         (read_bytes() - bytes) / 1048576.0);

  if (argc > 3) {
    FILE* procs = fopen(argv[3], "w");
    if (procs == NULL) return perror(argv[3]), 1;
    fprintf(procs, "%d\n", getpid());
    if (fclose(procs) != 0) return perror(argv[3]), 1;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  faults = major_faults();
  bytes = read_bytes();
  for (long i = 0; i < accesses; ++i) {
    const size_t page = next_random() % 10 < 9 ? next_random() % hot : next_random() % pages;
    if (ask) madvise((void*)(map + page * 4096), 4096, MADV_WILLNEED);
    sum += map[page * 4096];
  }
  printf("%s: %ld skewed touches: %ld major faults, %.1f MiB read (checksum %u)\n", mode, accesses,
         major_faults() - faults, (read_bytes() - bytes) / 1048576.0, sum);
  return 0;
}
