"""Upserts and deletions of several ids: present ids get their new vectors,
absent ones are added, and a refused call changes nothing."""

import numpy as np
import pytest

import vantrel
from conftest import DIMENSIONS


def test_upsert_replaces_present_ids_and_adds_absent_ones(path, vectors):
    with vantrel.Index(path, DIMENSIONS) as index:
        index.add(vectors[:20], ids=np.arange(100, 120))
        fresh = vectors[20:24]
        ids = index.upsert(fresh, [105, 7, 110, 8])
        assert ids.tolist() == [105, 7, 110, 8]
        assert len(index) == 22
        assert index.deleted_count == 2
        assert np.array_equal(index.get([105, 7, 110, 8]), fresh)
        # The replaced vector no longer answers.
        found, distances = index.search(vectors[5], k=1, ef=100)
        assert not (found[0] == 105 and distances[0] == 0.0)
        # One vector under one id, as add() takes it.
        assert index.upsert(vectors[30], 7) == 7
        assert np.array_equal(index.get(7), vectors[30])
    with vantrel.Index(path, read_only=True) as reader:
        assert len(reader) == 22
        assert np.array_equal(reader.get(7), vectors[30])


@pytest.mark.parametrize(
    "ids, error",
    [
        ([101, 101], vantrel.InvalidArgumentError),
        ([101, 2**64 - 1], vantrel.InvalidArgumentError),
        ([101], vantrel.InvalidArgumentError),
    ],
)
def test_a_refused_upsert_changes_nothing(path, vectors, ids, error):
    with vantrel.Index(path, DIMENSIONS) as index:
        index.add(vectors[:4], ids=[100, 101, 102, 103])
        with pytest.raises(error):
            index.upsert(vectors[10:12], ids)
        assert len(index) == 4
        assert index.deleted_count == 0
        assert np.array_equal(index.get([100, 101, 102, 103]), vectors[:4])


def test_delete_takes_one_id_or_several(path, vectors):
    with vantrel.Index(path, DIMENSIONS) as index:
        index.add(vectors[:10])
        assert index.delete(3) is True
        assert index.delete(3) is False
        assert index.delete([1, 2, 3, 2, 99]) == 2
        assert index.delete(np.array([4, 5], dtype=np.uint64)) == 2
        assert len(index) == 5
        with pytest.raises(vantrel.InvalidArgumentError):
            index.delete([6, 2**64 - 1])
        assert 6 in index


def test_compact_above_bounds_the_replaced_slots_a_flush_leaves(path, vectors):
    # Ten vectors replaced four times over: with the default bound a flush
    # compacts once more than half of the slots hold old vectors; with 1 the
    # old vectors stay until compact().
    for bound, deleted_after in [(0.5, [10, 0, 10, 0]), (1, [10, 20, 30, 40]), (0.95, [10, 20, 30, 40])]:
        with vantrel.Index(path, DIMENSIONS, compact_above=bound) as index:
            index.add(vectors[:10], ids=np.arange(10))
            index.flush()
            seen = []
            for round in range(1, 5):
                index.upsert(vectors[10 * round : 10 * round + 10], np.arange(10))
                index.flush()
                seen.append(index.deleted_count)
            assert seen == deleted_after, bound
            assert len(index) == 10
            assert np.array_equal(index.get(np.arange(10)), vectors[40:50])
        path.unlink()


@pytest.mark.parametrize(
    "bound, error, message",
    [
        (0, vantrel.InvalidArgumentError, "compact_above is 0, but has to be above 0 and at most 1\nhelp: "),
        (1.5, vantrel.InvalidArgumentError, "compact_above is 1.5, but has to be above 0 and at most 1"),
        (float("nan"), vantrel.InvalidArgumentError, "compact_above is nan,"),
        (-0.5, vantrel.InvalidArgumentError, "compact_above is -0.5,"),
        ("0.5", vantrel.ArgumentTypeError, "compact_above is a str, but has to be a float"),
        (True, vantrel.ArgumentTypeError, "compact_above is a bool, but has to be a float"),
    ],
)
def test_compact_above_out_of_range_is_refused_before_anything_is_made(path, bound, error, message):
    with pytest.raises(error) as raised:
        vantrel.Index(path, DIMENSIONS, compact_above=bound)
    assert str(raised.value).startswith(message), str(raised.value)
    assert not path.exists()
