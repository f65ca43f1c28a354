import os

import numpy as np
import pytest

import vantrel
from conftest import DIMENSIONS

KINDS = [
    ("InvalidArgument", 1), ("DimensionMismatch", 2), ("OptionsMismatch", 3), ("NotFound", 4),
    ("NotAnIndex", 5), ("IdInUse", 6), ("Locked", 7), ("ReadOnly", 8), ("Corrupt", 9), ("Full", 10),
    ("Io", 11), ("Other", 12),
]


@pytest.mark.parametrize("kind, code", KINDS)
def test_one_class_per_kind(kind, code):
    error_class = getattr(vantrel, kind + "Error")
    assert issubclass(error_class, vantrel.Error)
    assert (error_class.kind, error_class.code) == (kind, code)
    assert issubclass(vantrel.PanicError, vantrel.OtherError)


def test_the_librarys_message_is_the_text(index, vectors):
    with pytest.raises(vantrel.IdInUseError) as raised:
        index.add(vectors[0], ids=3)
    assert str(raised.value) == "Id 3 is already in use\nhelp: delete it first to replace its vector, or use another id"
    assert (raised.value.kind, raised.value.code) == ("IdInUse", 6)

    with pytest.raises(vantrel.InvalidArgumentError) as raised:
        index.search(vectors[0], k=0)
    assert str(raised.value) == "k is 0, but has to be at least 1\nhelp: pass how many results to return, such as 10"


def test_a_failing_row_of_a_2d_search_is_named(index, vectors):
    queries = vectors[:4].copy()
    queries[2, 5] = np.nan
    for threads in (1, 2):
        with pytest.raises(vantrel.InvalidArgumentError, match="^Query 2 of the batch has NaN at component 5"):
            index.search(queries, k=3, threads=threads)


def test_id_limits(path, vectors):
    with vantrel.Index(path, DIMENSIONS) as index:
        with pytest.raises(vantrel.InvalidArgumentError, match="Id 18446744073709551615 is reserved"):
            index.add(vectors[0], ids=2**64 - 1)
        with pytest.raises(vantrel.InvalidArgumentError, match="Id 4 is given twice in the batch"):
            index.add(vectors[:3], ids=[4, 5, 4])
        assert len(index) == 0
        index.add(vectors[0], ids=2**64 - 2)
        with pytest.raises(vantrel.FullError, match="No ids are left"):
            index.add(vectors[1])


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(dimensions=0), vantrel.InvalidArgumentError, "dimensions is 0, but has to be between 1 and 4096"),
        (dict(dimensions=5000), vantrel.InvalidArgumentError, "dimensions is 5000"),
        (dict(metric="manhattan"), vantrel.InvalidArgumentError, "metric is 'manhattan', which is no metric"),
        (dict(metric="ip"), vantrel.InvalidArgumentError,
         "^metric is 'ip', which is no metric\nhelp: pass \"euclidean\", \"cosine\" or \"inner\"$"),
        (dict(precision="double"), vantrel.InvalidArgumentError,
         "^precision is 'double', which is no precision\nhelp: pass \"full\", \"half\" or \"quantized\"$"),
        (dict(metric=1), TypeError, "metric is a int"),
        (dict(max_connections=1), vantrel.InvalidArgumentError, "max_connections is 1, but has to be between 2"),
        (dict(ef_search=0), vantrel.InvalidArgumentError, "ef_search is 0"),
        (dict(read_only=True), vantrel.NotFoundError, "There is no index at"),
    ],
)
def test_opening_refuses_bad_settings(path, arguments, error, message):
    arguments = dict(dict(dimensions=DIMENSIONS), **arguments)
    with pytest.raises(error, match=message):
        vantrel.Index(path, arguments.pop("dimensions"), **arguments)
    assert not path.exists()


def test_opening_an_existing_file(path, tmp_path, vectors):
    with vantrel.Index(path, DIMENSIONS) as writer:
        writer.flush()
        with pytest.raises(vantrel.LockedError) as raised:
            vantrel.Index(path, DIMENSIONS)
        assert raised.value.code == 7
    with pytest.raises(vantrel.OptionsMismatchError, match="created with euclidean distance"):
        vantrel.Index(path, DIMENSIONS, metric="cosine")
    with pytest.raises(vantrel.OptionsMismatchError, match="euclidean distance, not cosine"):
        vantrel.Index(path, DIMENSIONS, metric="cosine", read_only=True)
    with pytest.raises(vantrel.DimensionMismatchError):
        vantrel.Index(path, DIMENSIONS + 1, read_only=True)
    garbage = tmp_path / "garbage"
    garbage.write_bytes(b"not an index at all" * 1000)
    with pytest.raises(vantrel.NotAnIndexError):
        vantrel.Index(garbage, DIMENSIONS, read_only=True)


@pytest.mark.parametrize(
    "write",
    [lambda ix, v: ix.add(v[0]), lambda ix, v: ix.add(v[:2], ids=[7, 8]), lambda ix, v: ix.delete(0),
     lambda ix, v: ix.flush(), lambda ix, v: ix.compact()],
    ids=["add", "add-with-ids", "delete", "flush", "compact"],
)
def test_a_reader_refuses_writes(index, path, vectors, write):
    index.flush()
    with vantrel.Index(path, DIMENSIONS, read_only=True) as reader:
        with pytest.raises(vantrel.ReadOnlyError, match="opened as a reader, which only searches"):
            write(reader, vectors)
        assert len(reader) == 200


def test_both_filters_give_the_allowed_ids_that_are_not_excluded(index, vectors):
    """As the vantrel command's --allowed with --excluded."""
    ids, _ = index.search(vectors[0], k=5, allowed=[0, 1, 2, 3], excluded={0, 2})
    assert sorted(ids[:2].tolist()) == [1, 3] and (ids[2:] == vantrel.NO_ID).all()
    ids, _ = index.search(vectors[:2], k=3, allowed=range(10), excluded=range(10))
    assert (ids == vantrel.NO_ID).all()


def test_ctrl_c_stops_a_long_add_between_chunks_adding_nothing(path):
    """A SIGINT while a long batch links raises KeyboardInterrupt from add
    once the batch notices it, and the batch adds nothing (as a failed batch)."""
    import os
    import signal
    import threading

    rng = np.random.default_rng(11)
    with vantrel.Index(path, 32, ef_construction=400) as index:
        index.add(rng.random((100, 32), dtype=np.float32))
        index.flush()
        many = rng.random((60_000, 32), dtype=np.float32)
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                index.add(many, threads=1)
        finally:
            timer.cancel()
        assert len(index) == 100 and index.ids().tolist() == list(range(100))
        assert index.add(many[:10]).tolist() == list(range(100, 110))


@pytest.mark.parametrize("read_only", [True, False], ids=["reader", "writer"])
def test_a_damaged_file_is_a_corrupt_error(path, read_only):
    """Random bytes written into an index, at one place after another (graph
    records, lists, slot entries, vectors, tables), make every open or search
    that meets them raise CorruptError with the advice to check the file."""
    vectors = np.random.default_rng(4).random((3000, DIMENSIONS), dtype=np.float32)
    with vantrel.Index(path, DIMENSIONS) as index:
        index.add(vectors)
    pristine = open(path, "rb").read()
    raised = 0
    for seed in range(16):
        rng = np.random.default_rng(seed)
        at = int(rng.integers(65536, len(pristine) - 2048))
        with open(path, "wb") as file:
            file.write(pristine[:at] + rng.bytes(2048) + pristine[at + 2048:])
        try:
            with vantrel.Index(path, read_only=read_only) as index:
                index.search(vectors[:500], k=10)
        except vantrel.Error as error:
            assert isinstance(error, vantrel.CorruptError) and error.code == 9, (seed, at, error)
            assert "\nhelp: vantrel check lists what is damaged; restore the index" in str(error), (seed, at, error)
            raised += 1
    assert raised > 0
