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
