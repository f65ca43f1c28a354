// The docstrings of vantrel.Index and its members (what help() shows).
#pragma once

namespace vantrel::python::docs {

// The defaults in this signature are copies kept by hand: 200, 50, 0.5 and 0.0 stand in the
// py::arg list of module.cpp, while 16, "euclidean" and "full" are the constructor's fallbacks
// when no file supplies a setting. Change both places together. A raw literal ends at the first
// closing parenthesis followed directly by a double quote, so the text must not contain that pair.
inline constexpr const char* kIndex = R"(An index of float32 vectors under 64-bit ids, in one memory-mapped file.

Index(path, dimensions=None, *, metric=None, precision=None,
      max_connections=None, ef_construction=200, ef_search=50, read_only=False,
      compact_above=0.5, timeout=0.0)

read_only=False opens the index as its writer, creating the file when absent
(then dimensions is needed; metric "euclidean", precision "full" and
max_connections 16 when not given). Only one writer may hold a file at a
time (LockedError). While another writer holds it, the open tries again for
up to `timeout` seconds before it raises LockedError (as sqlite3.connect
waits for a locked database); a writer process that died may hold its lock
for some tens of milliseconds after it is reaped. A reader takes no lock
and ignores it.

read_only=True opens a reader of an existing index (NotFoundError when there
is none): it takes no lock, only searches, and follows the writer's commits
(flush, compact) without being reopened.

Settings left out (dimensions, metric, precision, max_connections) are taken
from an existing file; settings given must agree with it.

compact_above (a writer's, for this open; above 0 and at most 1): a flush
that leaves more than that fraction of the file's slots held by deleted or
replaced vectors compacts the index after its commit, so a stream of upserts
keeps the file and the cost of a search bounded; 1 never compacts by itself.
len() counts live vectors, each id once; deleted_count() counts the deleted
and replaced ones still in the file.

Vectors and queries may be numpy arrays or lists: float32 in C order is used
in place without a copy; other floats and integers, and arrays in Fortran
order or strided, are converted to C-ordered float32. An integer a float32
cannot hold exactly (beyond 2**24 with more than 24 significant bits) and a
finite float beyond float32's range are refused with InvalidArgumentError,
naming the value and its position; float64 is rounded to the nearest float32,
as numpy rounds it. Booleans, complex numbers, text and objects are refused
with ArgumentTypeError.

Every argument refused raises a vantrel.Error: InvalidArgumentError (also a
ValueError) for a value out of range or of the wrong shape, and its subclass
ArgumentTypeError (also a TypeError) for a value of the wrong type, such as a
float where an id is wanted.

The index may be used from several Python threads at once; the GIL is
released while it works. On a writer, searches and lookups run in parallel
with each other, and writes one at a time; a reader answers one call at a
time. A process that forks keeps the index to itself: in the child every
call raises InvalidArgumentError (open the index again there); a reader
pickles as its path and opens the file again when unpickled, a writer
refuses to be pickled.

Changes are durable only after flush() or compact(). Used as a context
manager, a writer flushes when the `with` block ends without an exception,
and discards its unflushed changes when the block raises; either way the
index is closed. close() and the garbage collector discard unflushed
changes, with a ResourceWarning; close(flush=True) flushes first,
close(flush=False) discards without a warning.)";

// The largest id is 2**64 - 2 because 2**64 - 1 is NO_ID, which pads missing search results.
// Ctrl-C works through a progress callback that checks Python's signals between runs of linking; a
// 1-D add passes no such callback. A threads value outside 1 to 1024 is refused, even for a 1-D
// vector.
inline constexpr const char* kAdd = R"(Stores vectors and returns their ids.

vectors: one vector (1-D, `dimensions` floats) or one vector per row (2-D,
shape (count, dimensions)).
ids: None to let the index give the next free ids; else the id of the one
vector (an int, or a list of one int), or one id per row (distinct, from 0
to 2**64 - 2, not in use).
threads: how many threads link a 2-D batch (None: one per processor).
Returns the id as an int for a 1-D vector, a uint64 array of ids for 2-D.
A batch is stored all or nothing: Ctrl-C during a long batch stops it within
a fraction of a second with KeyboardInterrupt, adding nothing. Raises IdInUseError, DimensionMismatchError,
InvalidArgumentError (NaN or infinite component, reserved or repeated id),
FullError, ReadOnlyError on a reader.)";

// The width w is min(k, len()), fixed before the arrays are allocated: k=10 over 3 vectors gives
// w=3, and five queries then give shape (5, 3). Each row is first filled with NO_ID and inf, then
// overwritten by what was found. On an empty index w is 0, but a search for one result still runs
// so that a 1-D query is checked. An empty `allowed` admits no id, unlike None, which sets no
// limit; an empty `excluded` acts as None.
inline constexpr const char* kSearch = R"(The k nearest stored vectors of each query.

queries: one query (1-D) or one per row (2-D).
allowed: ids the results may have (only these are searched); excluded: ids
to leave out; both: the allowed ids that are not excluded. Any iterable of
ints: an array, a list, a set.
threads: how many threads a 2-D search uses (None: one per processor); a
reader follows its writer once, and its threads search that commit.
ef: the beam width of this call only (None: the index's ef_search); wider
finds more of the true neighbours and takes longer. The search looks at
max(ef, k) candidates.
Returns (ids, distances) as uint64 and float32 arrays of shape (w,) for a 1-D
query or (count, w) for 2-D, nearest first, where w is k or, when the index
holds fewer vectors than k, that number (a huge k never makes huge arrays):
Euclidean distances (the square root of the summed squared differences, not
its square as hnswlib and FAISS report), or under cosine 1 - the cosine
similarity (0 for the same direction, up to 2 for opposite ones), or under
inner 1 - the inner product, as hnswlib's "ip" space reports it (vectors are
kept as given, so it goes below 0 where the product exceeds 1). Missing results (a filter or
deletions leaving fewer than w) have id NO_ID (2**64 - 1) and distance inf.
A failing row of a 2-D search raises with "Query {row} of the batch".)";

// A missing id gives None alone but NaN among many, since a float32 row has no way to hold None.
// The choice follows the argument's type, so a list of one id still returns a 2-D array.
inline constexpr const char* kGet =
    "The stored vector of an id as a float32 array (unit length under cosine), or None when it is not present.\n\n"
    "Given many ids (an array, a list, a set), a float32 array of one row per id; the row of an id that is not "
    "present is all NaN (no stored vector holds a NaN).";
// Unlike add(), `ids` has no default here. One vector goes through the same core batch call as
// many, but without the signal check. Replacing id 7 leaves len() as it was and raises
// deleted_count by one.
inline constexpr const char* kUpsert = R"(Stores vectors under the given ids, replacing the vectors of ids in use.

vectors: one vector (1-D) or one vector per row (2-D), as for add().
ids: the id of the one vector (an int, or a list of one int), or one id per
row (distinct, from 0 to 2**64 - 2). An id not in use is added; an id in use
gets the new vector, and its old one no longer answers (it counts in
deleted_count until compact(), or until a flush compacts by itself past the
index's compact_above).
threads: how many threads link a 2-D batch (None: one per processor).
Returns the id as an int for a 1-D vector, a uint64 array of ids for 2-D. All
or nothing, as add(): a failed or interrupted call leaves every id with the
vector it had. Raises DimensionMismatchError, InvalidArgumentError (NaN or
infinite component, reserved or repeated id), FullError, ReadOnlyError on a
reader.)";
// The return type follows the argument, not the number of ids: 5 gives a bool, [5] gives the int 0
// or 1. Only a call that removed something marks the index as having unflushed changes.
inline constexpr const char* kDelete =
    "Deletes the vector of an id (True if it was present) or of each id in a sequence or 1-D array (the number "
    "that were present; absent ones are passed over). Durable after flush(); the space is reclaimed by compact().";
// The mark for unflushed changes is cleared only once the commit succeeds, so closing after a
// failed flush still warns.
inline constexpr const char* kFlush = "Makes every change durable (a commit); readers see it on their next call.";
// Because this commits too, it clears the unflushed mark just as flush() does.
inline constexpr const char* kCompact =
    "Flushes, then rewrites the file without its deleted vectors (ids stay); readers follow on their next call.";
// The array is a fresh copy, so later writes to the index do not alter it.
inline constexpr const char* kIds = "The live ids, in insertion order, as a uint64 array.";
// search() also calls this to bound k, so a reader catches up with its writer before the result
// arrays are sized.
inline constexpr const char* kLen =
    "The number of live vectors, each id once however often it was upserted (a reader follows its writer first).";
// A value that equals no id returns False before the index is consulted at all. get() is stricter:
// it refuses a float, even 1.0.
inline constexpr const char* kContains = "Whether a live vector has this id. As `in` on a set of ints: 1.0 is the id 1, and anything that equals no "
    "id (1.5, -1, a str) is not in the index.";
// With compact_above at 0.5, 6 dead slots of 10 make a flush compact, while exactly 5 do not,
// since the fraction has to be exceeded.
inline constexpr const char* kDeletedCount =
    "The number of deleted and replaced (upserted over) vectors still in the file, until a compaction.";
// Answered from a field set at construction, without the lock, so it still works after close().
inline constexpr const char* kDimensions = "The length of the index's vectors.";
// Read from the index on each access, so it raises once the index is closed. These words have to
// match metric_name(), which the constructor compares its argument with.
inline constexpr const char* kMetric = "\"euclidean\", \"cosine\" or \"inner\" (1 - the inner product).";
// The words have to match precision_name() in the same way.
inline constexpr const char* kPrecision =
    "\"full\" (float32 in the file), \"half\" (float16 in the file) or \"quantized\" (float32 in the file and an "
    "8-bit code per vector, which searches walk; answers are re-ranked exactly).";
// Fixed at construction from the argument's truth value, with None taken as False.
inline constexpr const char* kReadOnly = "Whether this is a reader.";
// Kept as os.fsencode's bytes and decoded on access, so a path given as bytes or os.PathLike comes
// back as a str.
inline constexpr const char* kPath = "The path the index was opened with.";
// Reads an atomic flag without the lock, so it can answer while a long batch is running.
inline constexpr const char* kClosed = "Whether close() has been called.";
// Starting takes the lock exclusively, on a reader too, so the call waits for those in progress.
inline constexpr const char* kWarm = "Starts reading the file's pages into memory on a background thread.";
// Also takes the lock exclusively on either kind of index. It returns None, so the caller is not
// told whether the kernel complied.
inline constexpr const char* kUseHugePages =
    "Asks the kernel for transparent huge pages over the vectors, now and as the index grows.";
// A failed flush=True leaves the index open because the error is raised before the release step is
// reached. Leaving a `with` block differs: there a failed flush still closes the index, then
// raises. On a reader, or in a forked child, the flush argument has no effect.
inline constexpr const char* kClose =
    "Releases the file and its lock; waits for calls in progress. Closing twice does nothing.\n\n"
    "flush=None discards a writer's unflushed changes, with a ResourceWarning when there are any; flush=True "
    "flushes first (and raises, leaving the index open, if that fails); flush=False discards them silently.";

}  // namespace vantrel::python::docs
