"""What a user's habits do to an index: leaving a `with` block, closing,
dropping the object, forking, pickling, reopening without restating the
settings; and the search and lookup conveniences users expect."""

import gc
import multiprocessing
import os
import pickle
import time
import warnings

import numpy as np
import pytest

import vantrel
from conftest import DIMENSIONS


def stored_count(path):
    with vantrel.Index(path, read_only=True) as reader:
        return len(reader)


# ---- Leaving a `with` block, closing, garbage collection -------------------


def test_with_block_flushes_on_success_and_discards_on_an_exception(path, vectors):
    with vantrel.Index(path, DIMENSIONS) as index:
        index.add(vectors[:10])
    assert stored_count(path) == 10

    with pytest.raises(RuntimeError, match="boom"):
        with vantrel.Index(path) as index:
            index.add(vectors[10:20])
            raise RuntimeError("boom")
    assert stored_count(path) == 10
    assert index.closed

    # A reader's block just closes it.
    with vantrel.Index(path, read_only=True) as reader:
        assert len(reader) == 10
    assert reader.closed


@pytest.mark.parametrize(
    "how, flush, kept, warned",
    [
        ("close", None, 10, True),
        ("close", False, 10, False),
        ("close", True, 15, False),
        ("garbage collection", None, 10, True),
    ],
)
def test_unflushed_changes_dropped_without_a_choice_warn(path, vectors, how, flush, kept, warned):
    with vantrel.Index(path, DIMENSIONS) as index:
        index.add(vectors[:10])
    index = vantrel.Index(path)
    index.add(vectors[10:15])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if how == "close":
            index.close(flush=flush)
        else:
            del index
            gc.collect()
    resource = [w for w in caught if issubclass(w.category, ResourceWarning)]
    assert len(resource) == (1 if warned else 0)
    if warned:
        assert "unflushed changes, which are discarded" in str(resource[0].message)
    assert stored_count(path) == kept


def test_nothing_to_discard_gives_no_warning(path, vectors):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        index = vantrel.Index(path, DIMENSIONS)
        index.add(vectors[:3])
        index.flush()
        index.close()
        reader = vantrel.Index(path, read_only=True)
        del reader
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


# ---- Processes: fork and pickle ---------------------------------------------


def add_through_inherited(index_and_row):
    index, row = index_and_row
    try:
        index.add(row)
    except vantrel.Error as error:
        return type(error).__name__, str(error)
    return "added", ""


_inherited = None


def use_inherited_writer(row):
    try:
        _inherited.add(row)
        _inherited.flush()
    except vantrel.Error as error:
        return type(error).__name__, str(error)
    return "added", ""


def test_a_forked_child_cannot_use_the_parents_writer(path, vectors):
    global _inherited
    _inherited = vantrel.Index(path, DIMENSIONS)
    try:
        _inherited.add(vectors[:5])
        _inherited.flush()
        with multiprocessing.get_context("fork").Pool(2) as pool:
            outcomes = pool.map(use_inherited_writer, list(vectors[5:9]))
        for kind, message in outcomes:
            assert kind == "InvalidArgumentError"
            assert message.startswith("This index was opened by process %d, and this is process " % os.getpid())
            assert "\nhelp: open the index again in this process" in message
        # The parent's ids go on from where they were; nothing of the children's arrived.
        assert _inherited.add(vectors[9]) == 5
        assert len(_inherited) == 6
    finally:
        _inherited.close(flush=False)
        _inherited = None


def test_a_forked_child_is_refused_every_call_and_may_close(path, vectors):
    writer = vantrel.Index(path, DIMENSIONS)
    writer.add(vectors[:4])
    writer.flush()
    reader = vantrel.Index(path, read_only=True)
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        status = 0
        for call in (lambda: writer.add(vectors[4]), writer.flush, lambda: len(writer),
                     lambda: reader.search(vectors[0], k=1), lambda: 1 in reader):
            try:
                call()
                status = 1
            except vantrel.InvalidArgumentError:
                pass
            except BaseException:
                status = 2
        try:
            with vantrel.Index(path, read_only=True) as own:
                if len(own) != 4:
                    status = 3
            writer.close()
            reader.close()
        except BaseException:
            status = 4
        os._exit(status)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert writer.add(vectors[4]) == 4
    writer.flush()
    assert len(reader) == 5
    writer.close()
    reader.close()


def test_a_writer_waits_for_anothers_lock_up_to_its_timeout(path):
    """Another process holds the index until told, then lets it go some 200 ms
    later: an open that does not wait is refused, one that waits gets it.
    Nothing about time is judged beyond that."""
    locked_read, locked_write = os.pipe()
    release_read, release_write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        status = 0
        try:
            holder = vantrel.Index(path, DIMENSIONS)
            os.write(locked_write, b"x")
            os.read(release_read, 1)
            time.sleep(0.2)
            holder.close()
        except BaseException:
            status = 1
        os._exit(status)
    try:
        assert os.read(locked_read, 1) == b"x"
        with pytest.raises(vantrel.LockedError):
            vantrel.Index(path, DIMENSIONS)
        with pytest.raises(vantrel.LockedError):
            vantrel.Index(path, DIMENSIONS, timeout=0)
        # A reader takes no lock and ignores the timeout.
        vantrel.Index(path, read_only=True, timeout=0.01).close()
        for timeout, error, words in [(-1, vantrel.InvalidArgumentError, "timeout is -1, but has to be"),
                                      (float("nan"), vantrel.InvalidArgumentError, "timeout is nan, but has to be"),
                                      ("5", vantrel.ArgumentTypeError, "timeout is a str, but has to be a number"),
                                      (True, vantrel.ArgumentTypeError, "timeout is a bool, but has to be a number")]:
            with pytest.raises(error, match=words):
                vantrel.Index(path, DIMENSIONS, timeout=timeout)
        os.write(release_write, b"x")
        with vantrel.Index(path, timeout=5.0) as index:
            assert index.dimensions == DIMENSIONS
    finally:
        _, status = os.waitpid(child, 0)
        for fd in (locked_read, locked_write, release_read, release_write):
            os.close(fd)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_readers_pickle_as_their_path_and_writers_refuse(path, vectors):
    with vantrel.Index(path, DIMENSIONS) as writer:
        writer.add(vectors[:20])
        writer.flush()
        with pytest.raises(TypeError, match="A writer cannot be pickled"):
            pickle.dumps(writer)
        with vantrel.Index(path, read_only=True, ef_search=70) as reader:
            copy = pickle.loads(pickle.dumps(reader))
            assert copy is not reader and copy.read_only and copy.path == reader.path
            assert copy.search(vectors[3], k=2)[0].tolist() == reader.search(vectors[3], k=2)[0].tolist()
            copy.close()


# ---- Opening without restating the settings ---------------------------------


def test_an_existing_index_opens_with_the_settings_its_file_keeps(path, vectors):
    with vantrel.Index(path, DIMENSIONS, metric="cosine", precision="half", max_connections=8) as index:
        index.add(vectors[:10])
    for read_only in (False, True):
        with vantrel.Index(path, read_only=read_only) as again:
            assert (again.dimensions, again.metric, again.precision) == (DIMENSIONS, "cosine", "half")
            assert len(again) == 10 and again.search(vectors[4], k=1)[0][0] == 4
    # Settings given must still agree with the file.
    with pytest.raises(vantrel.OptionsMismatchError, match="max_connections 8"):
        vantrel.Index(path, max_connections=16, read_only=True)
    with pytest.raises(vantrel.OptionsMismatchError):
        vantrel.Index(path, metric="euclidean")
    with pytest.raises(vantrel.DimensionMismatchError):
        vantrel.Index(path, DIMENSIONS + 1)


def test_a_new_index_needs_its_dimensions(tmp_path):
    missing = tmp_path / "new.vantrel"
    with pytest.raises(vantrel.InvalidArgumentError, match="no dimensions were given"):
        vantrel.Index(missing)
    with pytest.raises(vantrel.NotFoundError):
        vantrel.Index(missing, read_only=True)
    assert not missing.exists()


# ---- Searching and looking up --------------------------------------------------


def test_ef_applies_to_one_call(index, vectors):
    queries = vectors[:40] + np.float32(0.05)
    narrow, _ = index.search(queries, k=10, ef=10)
    wide, _ = index.search(queries, k=10, ef=400)
    exact = np.argsort(((vectors[None, :, :] - queries[:, None, :]) ** 2).sum(-1), axis=1)[:, :10]
    recall = lambda found: np.mean([len(set(f) & set(e)) / 10 for f, e in zip(found.tolist(), exact.tolist())])
    assert recall(wide) == 1.0
    assert recall(narrow) <= recall(wide)
    # A one-query call takes its ef as a 2-D call does: at ef 1 the walk is
    # greedy and misses some nearest neighbours that ef 400 finds.
    others = np.random.default_rng(9).random((200, DIMENSIONS), dtype=np.float32)
    greedy, _ = index.search(others, k=1, ef=1)
    assert (greedy != index.search(others, k=1, ef=400)[0]).any()
    assert [index.search(row, k=1, ef=1)[0][0] for row in others] == greedy[:, 0].tolist()
    for bad in (0, -3):
        with pytest.raises(vantrel.InvalidArgumentError, match="ef is %d, but has to be at least 1" % bad):
            index.search(vectors[0], k=3, ef=bad)
    index.flush()
    with vantrel.Index(index.path, read_only=True) as reader:
        assert reader.search(queries, k=10, ef=400)[0].tolist() == wide.tolist()


def test_k_beyond_the_index_size_never_sizes_the_arrays(index, vectors, path):
    ids, distances = index.search(vectors[0], k=10**12)
    assert ids.shape == (200,) and distances.shape == (200,)
    assert sorted(ids.tolist()) == list(range(200))
    ids, _ = index.search(vectors[:3], k=10**9)
    assert ids.shape == (3, 200)


def test_an_empty_index_gives_empty_rows_and_still_checks_queries(tmp_path):
    with vantrel.Index(tmp_path / "empty.vantrel", 4) as empty:
        ids, distances = empty.search(np.ones(4, np.float32), k=5)
        assert ids.shape == (0,) and distances.shape == (0,)
        with pytest.raises(vantrel.InvalidArgumentError, match="NaN"):
            empty.search(np.array([1, np.nan, 0, 0], np.float32), k=5)


def test_get_of_many_ids_gives_rows(index, vectors):
    rows = index.get([3, 12345, 7])
    assert rows.shape == (3, DIMENSIONS) and rows.dtype == np.float32
    np.testing.assert_array_equal(rows[0], vectors[3])
    np.testing.assert_array_equal(rows[2], vectors[7])
    assert np.isnan(rows[1]).all()
    assert index.get(np.array([5], np.uint64)).shape == (1, DIMENSIONS)
    assert index.get([]).shape == (0, DIMENSIONS)


def test_filters_take_any_iterable_of_ints(index, vectors):
    allowed = {0, 2, 4, 6}
    for given in (allowed, frozenset(allowed), (i for i in sorted(allowed)), dict.fromkeys(allowed).keys()):
        ids, _ = index.search(vectors[1], k=3, allowed=given)
        assert set(ids.tolist()) <= allowed
    ids, _ = index.search(vectors[1], k=1, excluded={1})
    assert ids[0] != 1
    with pytest.raises(TypeError):
        index.search(vectors[1], k=1, allowed={"a"})


@pytest.mark.parametrize("threads", [1, 3])
def test_add_on_a_chosen_number_of_threads(path, vectors, threads):
    with vantrel.Index(path, DIMENSIONS) as index:
        ids = index.add(vectors, threads=threads)
        assert ids.tolist() == list(range(200))
        assert index.search(vectors[150], k=1)[0][0] == 150
        with pytest.raises(vantrel.InvalidArgumentError, match="threads is 0"):
            index.add(vectors[:2], threads=0)


@pytest.mark.parametrize("options", [["-X", "dev"], ["-W", "error"], []])
def test_a_writer_left_unflushed_at_exit_warns_and_the_interpreter_exits_cleanly(tmp_path, options):
    # The destructor then runs while the interpreter shuts down, when no
    # module can be imported any more.
    import subprocess
    import sys

    script = (
        "import numpy as np, vantrel\n"
        "index = vantrel.Index(%r, 4)\n"
        "index.add(np.ones((3, 4), np.float32))\n"
        "reader = vantrel.Index(%r, read_only=True)\n" % (str(tmp_path / "left.vantrel"), str(tmp_path / "left.vantrel"))
    )
    run = subprocess.run([sys.executable, *options, "-c", script], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    if options:
        assert "was garbage-collected with unflushed changes, which are discarded" in run.stderr
    assert "Fatal" not in run.stderr and "terminate" not in run.stderr
