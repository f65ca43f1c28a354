/* The five open calls: the C layer's checks in their order, the index's own
 * refusals that follow from the arguments, and what a successful open gives. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_api_check.h"

/* `value` has to be a quoted string such as "70000", because the text is built by joining adjacent
   literals. The rows using it compare the whole message, so the commas and the line break count
   too. */
#define MAX_CONNECTIONS_RANGE(value)                                                                  \
  "max_connections is " value ", but has to be between 2 and 32,767\nhelp: 16 suits most indexes; " \
  "32 gives higher recall for more memory"
#define NO_METRIC(value) \
  "metric is " value ", which is no metric\nhelp: pass VANTREL_METRIC_EUCLIDEAN (0), VANTREL_METRIC_COSINE (1) " \
  "or VANTREL_METRIC_INNER (2)"
#define NO_PRECISION(value)                                                                        \
  "precision is " value ", which is no precision\nhelp: pass VANTREL_PRECISION_FULL (0), "  \
  "VANTREL_PRECISION_HALF (1) or VANTREL_PRECISION_QUANTIZED (2)"
#define NULL_PATH "The path is NULL\nhelp: pass the index file's path as a NUL-terminated string"
/* The 4097 row expects "help: give the length" where this text says "help: pass the length", so
   the exact comparison also tells the two refusals apart. */
#define ZERO_DIMENSIONS                                                                                   \
  "dimensions is 0, but has to be between 1 and 4096\nhelp: pass the length of the vectors the index " \
  "will hold, such as 384, 768 or 1536"
#define BAD_UTF8 "The path isn't valid UTF-8\nhelp: pass the path encoded as UTF-8"

/* Picks the function in call_open, and with it which columns of a row matter. OPEN passes on only
   the path and dimensions, so the 16 standing in its max_connections column has no effect. */
enum open_call { OPEN, WITH_OPTIONS, WITH_METRIC, WITH_PRECISION, READER };

/* One refused open. Columns the chosen call has no parameter for are ignored, and a row with
   several bad arguments expects the message of whichever check runs first. */
struct open_case {
  const char* what;
  enum open_call call;
  const char* path; /* a name in the temporary directory, or a special value below */
  uint32_t dimensions, max_connections, metric, precision;
  int32_t code;
  const char* message; /* the whole text, or its start when `prefix` */
  /* With prefix 1 and an empty message any text is accepted, and the row pins only the code. */
  int prefix;
};

/* Stand-ins for paths that are not names in the temporary directory. */
static const char kNullPath[] = "<NULL>";
/* These are recognised by address, not by text, so a row has to name the constant itself: a
   literal spelling "<bad utf-8>" would be taken as a file name. Being static arrays, their
   addresses are constants that the static table can be initialised with. */
static const char kBadUtf8[] = "<bad utf-8>";
static const char kDirectory[] = "<directory>";

/* Makes the one open a row describes and hands the handle, if there is one, to the caller to free.
   The path is built before the open, so the error left behind is the open's own. */
static vantrel_index* call_open(const struct open_case* c) {
  const char* path = c->path;
  if (path == kNullPath) {
    path = NULL;
  } else if (path == kBadUtf8) {
    /* The bytes ff and fe occur in no valid UTF-8. The hyphen after them also ends the escape: a
       hex digit there would be read as part of \xfe. */
    path = temp_path(1, "bad-\xff\xfe-name");
  } else if (path == kDirectory) {
    /* The directory has to exist by now; test_refused_opens makes it before its loop. */
    path = temp_path(1, "a-directory");
  } else {
    path = temp_path(1, c->path);
  }
  switch (c->call) {
    case OPEN:
      return vantrel_open(path, c->dimensions);
    case WITH_OPTIONS:
      /* 200 and 50 are the same for every row, so no refusal in the table comes from varying them. */
      return vantrel_open_with_options(path, c->dimensions, c->max_connections, 200, 50);
    case WITH_METRIC:
      return vantrel_open_with_metric(path, c->dimensions, c->max_connections, 200, 50, c->metric);
    case WITH_PRECISION:
      return vantrel_open_with_precision(path, c->dimensions, c->max_connections, 200, 50, c->metric,
                                         c->precision);
    case READER:
      return vantrel_open_reader(path, c->dimensions, c->max_connections, 50);
  }
  /* Reached only with a value outside the enum, as each enumerator returns above. */
  return NULL;
}

/* The order of the checks is pinned by rows that break more than one rule. The first has both a
   NULL path and max_connections 70000 and expects the max_connections text; another has a NULL
   path and 0 dimensions and expects the path's text. */
static void test_refused_opens(void) {
  /* "existing" is a euclidean, full-precision index of 4 dimensions and
   * max_connections 16, held open by a writer; "not-an-index" is a file of
   * other bytes. */
  static const struct open_case cases[] = {
      {"max_connections beyond 16 bits, before the path", WITH_OPTIONS, kNullPath, 384, 70000, 0, 0, 1,
       MAX_CONNECTIONS_RANGE("70000"), 0},
      {"max_connections beyond 16 bits, reader", READER, kNullPath, 0, 65536, 0, 0, 1,
       MAX_CONNECTIONS_RANGE("65536"), 0},
      {"max_connections below 2 when the file is made", WITH_OPTIONS, "small-m", 384, 1, 0, 0, 1,
       MAX_CONNECTIONS_RANGE("1"), 0},
      {"max_connections in 16 bits but above 32,767 when the file is made", WITH_OPTIONS, "large-m", 4, 32768, 0,
       0, 1, MAX_CONNECTIONS_RANGE("32768"), 0},
      {"max_connections at 16 bits' largest when the file is made", WITH_PRECISION, "largest-m", 4, 65535, 0, 0, 1,
       MAX_CONNECTIONS_RANGE("65535"), 0},
      {"metric before the path and dimensions", WITH_PRECISION, kNullPath, 0, 16, 3, 0, 1, NO_METRIC("3"), 0},
      {"metric through vantrel_open_with_metric", WITH_METRIC, "m", 4, 16, 7, 0, 1, NO_METRIC("7"), 0},
      {"precision before the path", WITH_PRECISION, kNullPath, 0, 16, 1, 3, 1, NO_PRECISION("3"), 0},
      {"NULL path before zero dimensions", OPEN, kNullPath, 0, 16, 0, 0, 1, NULL_PATH, 0},
      {"NULL path, reader", READER, kNullPath, 4, 16, 0, 0, 1, NULL_PATH, 0},
      {"zero dimensions before the path's encoding", OPEN, kBadUtf8, 0, 16, 0, 0, 1, ZERO_DIMENSIONS, 0},
      {"path not UTF-8", OPEN, kBadUtf8, 4, 16, 0, 0, 1, BAD_UTF8, 0},
      {"path not UTF-8, reader", READER, kBadUtf8, 4, 16, 0, 0, 1, BAD_UTF8, 0},
      {"dimensions above 4096", OPEN, "wide", 4097, 16, 0, 0, 1,
       "dimensions is 4097, but has to be between 1 and 4096\nhelp: give the length of the vectors the index "
       "will hold, such as 384, 768 or 1536",
       0},
      {"a reader of a missing file", READER, "missing", 4, 16, 0, 0, VANTREL_ERROR_NOT_FOUND, "There is no index at ",
       1},
      {"a directory", OPEN, kDirectory, 4, 16, 0, 0, VANTREL_ERROR_INVALID_ARGUMENT, "", 1},
      {"a file that is no index", OPEN, "not-an-index", 4, 16, 0, 0, VANTREL_ERROR_NOT_AN_INDEX, "", 1},
      {"a file that is no index, reader", READER, "not-an-index", 4, 16, 0, 0, VANTREL_ERROR_NOT_AN_INDEX, "", 1},
      {"other dimensions, reader", READER, "existing", 8, 16, 0, 0, VANTREL_ERROR_DIMENSION_MISMATCH, "", 1},
      {"other max_connections, reader", READER, "existing", 4, 32, 0, 0, VANTREL_ERROR_OPTIONS_MISMATCH,
       "This index was created with max_connections 16, so it has to be opened with 16 too, not 32\n", 1},
      {"a second writer", OPEN, "existing", 4, 16, 0, 0, VANTREL_ERROR_LOCKED, "", 1},
  };
  size_t i;
  FILE* junk = fopen(temp_path(0, "not-an-index"), "w");
  /* Stays open through the whole loop, because the "a second writer" row needs its lock held. No
     max_connections is given here, so the row expecting "max_connections 16" relies on
     vantrel_open's default. */
  vantrel_index* existing = vantrel_open(temp_path(0, "existing"), 4);
  CHECK(existing != NULL);
  CHECK(junk != NULL);
  if (junk != NULL) {
    /* 26 bytes a line, 26,000 in all, so the file is far from empty when it is refused. */
    for (i = 0; i < 1000; ++i) fputs("this is not an index file\n", junk);
    /* Closing writes out what stdio still buffers, so the opens below read the full file. */
    fclose(junk);
  }
  /* mkdir fails if the name is already taken, so this needs a temporary directory no earlier run
     has filled. */
  CHECK(mkdir(temp_path(0, "a-directory"), 0700) == 0);

  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct open_case* c = &cases[i];
    vantrel_index* index = call_open(c);
    /* An open that wrongly succeeds has left no error to compare. The CHECK below is bound to fail
       and records that, and the handle is freed so that its lock can't disturb later rows. */
    if (index != NULL) {
      fprintf(stderr, "open case \"%s\" succeeded\n", c->what);
      CHECK(index == NULL);
      vantrel_free(index);
      continue;
    }
    /* Every row reports the same __LINE__ below, so the name printed here is what ties a wrong
       code to its row. */
    if (vantrel_last_error_code() != c->code) fprintf(stderr, "open case \"%s\":\n", c->what);
    check_last_error(__FILE__, __LINE__, c->code, c->message, c->prefix);
  }
  /* A reader of a missing file makes none. */
  CHECK(vantrel_open_reader(temp_path(0, "missing"), 4, 16, 50) == NULL);
  /* F_OK asks only whether the name exists, whatever its permissions. */
  CHECK(access(temp_path(0, "missing"), F_OK) != 0);
  vantrel_free(existing);
}

/* Makes a file, closes it, then reopens it with one setting changed at a time, so that each
   refusal can have only one cause. */
static void test_settings_must_match_the_file(void) {
  vantrel_index* index = vantrel_open_with_precision(temp_path(0, "settings"), 4, 16, 200, 50,
                                                     VANTREL_METRIC_EUCLIDEAN, VANTREL_PRECISION_FULL);
  CHECK(index != NULL);
  /* Nothing was added or flushed, yet the settings have to be in the file from here on. Freeing
     also gives up the lock, which would otherwise be a reason to refuse the opens below. */
  vantrel_free(index);

  CHECK(vantrel_open(temp_path(0, "settings"), 5) == NULL);
  CHECK_ERROR_START(VANTREL_ERROR_DIMENSION_MISMATCH, "");
  /* Only max_connections differs, 24 against the file's 16. */
  CHECK(vantrel_open_with_options(temp_path(0, "settings"), 4, 24, 200, 50) == NULL);
  CHECK_ERROR_START(VANTREL_ERROR_OPTIONS_MISMATCH, "This index was created with max_connections 16");
  CHECK(vantrel_open_with_metric(temp_path(0, "settings"), 4, 16, 200, 50, VANTREL_METRIC_COSINE) == NULL);
  CHECK_ERROR_START(VANTREL_ERROR_OPTIONS_MISMATCH, "The index at ");
  /* The words between the start and this phrase aren't fixed by the test, so the phrase is
     searched for anywhere in the message. */
  CHECK(strstr(vantrel_last_error_message(), "was created with euclidean distance") != NULL);
  CHECK(vantrel_open_with_precision(temp_path(0, "settings"), 4, 16, 200, 50, VANTREL_METRIC_EUCLIDEAN,
                                    VANTREL_PRECISION_HALF) == NULL);
  CHECK_ERROR_START(VANTREL_ERROR_OPTIONS_MISMATCH, "The index at ");
  CHECK(strstr(vantrel_last_error_message(), "keeps its vectors in full precision") != NULL);

  /* A successful open clears the failure before it. */
  index = vantrel_open_with_options(temp_path(0, "settings"), 4, 16, 10, 5);
  CHECK(index != NULL);
  CHECK_NO_ERROR();
  vantrel_free(index);
}

/* Reads the settings back through the handle, both those passed in and the defaults of the calls
   that take fewer arguments. */
static void test_each_open_sets_its_settings(void) {
  vantrel_index* index = vantrel_open_with_precision(temp_path(0, "cosine-half"), 3, 8, 100, 20,
                                                     VANTREL_METRIC_COSINE, VANTREL_PRECISION_HALF);
  vantrel_index* reader;
  CHECK(index != NULL);
  CHECK(vantrel_dimensions(index) == 3);
  CHECK(vantrel_metric(index) == VANTREL_METRIC_COSINE);
  CHECK(vantrel_precision(index) == VANTREL_PRECISION_HALF);
  CHECK(vantrel_flush(index) == 0);

  /* A reader takes the metric and precision from the file. */
  reader = vantrel_open_reader(temp_path(0, "cosine-half"), 3, 8, 20);
  /* The writer is still open here. A reader may share the file with it, where a second writer
     would be refused as locked. */
  CHECK(reader != NULL);
  CHECK_NO_ERROR();
  CHECK(vantrel_metric(reader) == VANTREL_METRIC_COSINE);
  CHECK(vantrel_precision(reader) == VANTREL_PRECISION_HALF);
  CHECK(vantrel_dimensions(reader) == 3);
  vantrel_free(reader);
  vantrel_free(index);

  index = vantrel_open_with_metric(temp_path(0, "cosine"), 3, 16, 200, 50, VANTREL_METRIC_COSINE);
  CHECK(index != NULL);
  CHECK(vantrel_metric(index) == VANTREL_METRIC_COSINE);
  /* vantrel_open_with_metric has no precision parameter, so this pins its default, full precision. */
  CHECK(vantrel_precision(index) == VANTREL_PRECISION_FULL);
  vantrel_free(index);

  index = vantrel_open_with_precision(temp_path(0, "quantized"), 3, 8, 100, 20, VANTREL_METRIC_EUCLIDEAN,
                                      VANTREL_PRECISION_QUANTIZED);
  CHECK(index != NULL);
  CHECK(vantrel_precision(index) == VANTREL_PRECISION_QUANTIZED);
  CHECK(vantrel_flush(index) == 0);
  reader = vantrel_open_reader(temp_path(0, "quantized"), 3, 8, 20);
  CHECK(reader != NULL);
  /* The precision comes from the file even though no vector was ever added. */
  CHECK(vantrel_precision(reader) == VANTREL_PRECISION_QUANTIZED);
  vantrel_free(reader);
  vantrel_free(index);

  /* Freeing releases the file's lock: the next writer gets it. */
  index = vantrel_open(temp_path(0, "reopened"), 2);
  CHECK(index != NULL);
  vantrel_free(index);
  index = vantrel_open(temp_path(0, "reopened"), 2);
  CHECK(index != NULL);
  /* vantrel_open takes no metric; euclidean is its default. */
  CHECK(vantrel_metric(index) == VANTREL_METRIC_EUCLIDEAN);
  vantrel_free(index);
}

/* The three tests use different file names, so none depends on what another leaves behind. */
void test_opening(void) {
  test_refused_opens();
  test_settings_must_match_the_file();
  test_each_open_sets_its_settings();
}
