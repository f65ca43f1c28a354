import numpy as np
import pytest

import vantrel
from conftest import DIMENSIONS


def test_add_returns_an_int_for_one_vector_and_an_array_for_rows(path, vectors):
    with vantrel.Index(path, DIMENSIONS) as index:
        first = index.add(vectors[0])
        assert type(first) is int and first == 0
        rest = index.add(vectors[1:4])
        assert rest.dtype == np.uint64 and rest.tolist() == [1, 2, 3]
        assert index.add(np.empty((0, DIMENSIONS), np.float32)).tolist() == []
        assert index.add(vectors[4], ids=100) == 100
        given = index.add(vectors[5:7], ids=np.array([7, 9], dtype=np.int32))
        assert given.dtype == np.uint64 and given.tolist() == [7, 9]
        assert index.ids().tolist() == [0, 1, 2, 3, 100, 7, 9]
        assert len(index) == 7


def test_search_shapes_results_and_padding(index, vectors):
    ids, distances = index.search(vectors[5], k=3)
    assert ids.shape == (3,) and ids.dtype == np.uint64
    assert distances.shape == (3,) and distances.dtype == np.float32
    assert ids[0] == 5 and distances[0] == 0
    assert (np.diff(distances) >= 0).all()

    ids, distances = index.search(vectors[10:14], k=2)
    assert ids.shape == (4, 2) and distances.shape == (4, 2)
    assert ids[:, 0].tolist() == [10, 11, 12, 13]

    # More results asked than there are vectors: the rest is padding.
    small = index.search(vectors[0], k=300, allowed=[0, 1, 2])
    assert sorted(small[0][:3].tolist()) == [0, 1, 2]
    assert (small[0][3:] == vantrel.NO_ID).all() and np.isinf(small[1][3:]).all()
    assert vantrel.NO_ID == 2**64 - 1


@pytest.mark.parametrize("threads", [1, 2, 7, None])
def test_2d_search_on_any_number_of_threads_matches_single_queries(index, vectors, threads):
    ids, distances = index.search(vectors, k=4, threads=threads)
    for row in range(0, len(vectors), 37):
        one_ids, one_distances = index.search(vectors[row], k=4)
        assert ids[row].tolist() == one_ids.tolist()
        assert distances[row].tolist() == one_distances.tolist()


def test_filters(index, vectors):
    allowed = np.arange(0, 200, 2, dtype=np.uint64)
    ids, _ = index.search(vectors[1], k=5, allowed=allowed)
    assert all(i % 2 == 0 for i in ids)
    ids, _ = index.search(vectors[1:3], k=5, excluded=[1, 2])
    assert 1 not in ids and 2 not in ids
    ids, distances = index.search(vectors[1], k=3, allowed=[])
    assert (ids == vantrel.NO_ID).all() and np.isinf(distances).all()
    # An empty exclusion list searches everything.
    assert index.search(vectors[1], k=1, excluded=[])[0][0] == 1


def test_get_delete_contains_and_counts(index, vectors):
    np.testing.assert_array_equal(index.get(7), vectors[7])
    assert index.get(np.uint64(7)).dtype == np.float32
    assert index.get(12345) is None
    assert 7 in index and 12345 not in index
    assert "7" not in index and -1 not in index and 2**70 not in index

    assert index.delete(7) is True
    assert index.delete(7) is False
    assert 7 not in index and index.get(7) is None
    assert len(index) == 199 and index.deleted_count == 1
    assert 7 not in index.search(vectors[7], k=5)[0]

    index.compact()
    assert len(index) == 199 and index.deleted_count == 0
    assert index.search(vectors[8], k=1)[0][0] == 8


def test_settings_and_reopen(path, vectors):
    with vantrel.Index(path, DIMENSIONS, metric="cosine", precision="half", max_connections=8) as index:
        assert (index.dimensions, index.metric, index.precision, index.read_only) == (8, "cosine", "half", False)
        index.add(vectors[:10])
        stored = index.get(3)
        assert np.linalg.norm(stored) == pytest.approx(1, abs=1e-3)
        index.flush()
    assert index.closed
    with vantrel.Index(str(path), DIMENSIONS, metric="cosine", precision="half", max_connections=8) as again:
        assert len(again) == 10 and again.path == str(path)
    with vantrel.Index(path, DIMENSIONS, max_connections=8, read_only=True) as reader:
        assert (reader.metric, reader.precision, reader.read_only) == ("cosine", "half", True)
        assert reader.search(vectors[4], k=1)[0][0] == 4


@pytest.mark.parametrize("precision, other", [("full", "half"), ("half", "quantized"), ("quantized", "full")])
def test_each_precision_answers_exactly_and_keeps_its_precision(path, precision, other):
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((300, 16), dtype=np.float32)
    queries = rng.standard_normal((20, 16), dtype=np.float32)
    with vantrel.Index(path, 16, precision=precision) as index:
        assert index.precision == precision
        index.add(vectors)
        # Against what the index keeps (half precision rounds the vectors).
        stored = index.get(np.arange(300))
        exact = np.sqrt(((queries[:, None, :].astype(np.float64) - stored[None, :, :]) ** 2).sum(-1))
        expected = np.argsort(exact, axis=1, kind="stable")[:, :10]
        ids, distances = index.search(queries, k=10, ef=300)
        np.testing.assert_array_equal(ids, expected)
        np.testing.assert_allclose(distances, np.take_along_axis(exact, expected, axis=1), rtol=1e-5)
    with vantrel.Index(path, read_only=True) as reader:
        assert (reader.precision, len(reader)) == (precision, 300)
        np.testing.assert_array_equal(reader.search(queries, k=10, ef=300)[0], expected)
    for read_only in (False, True):
        with pytest.raises(vantrel.OptionsMismatchError,
                           match=f"keeps its vectors in {precision} precision, .*not {other}\n"):
            vantrel.Index(path, precision=other, read_only=read_only)


@pytest.mark.parametrize("precision", ["full", "half", "quantized"])
def test_inner_metric_answers_one_minus_the_product_of_vectors_as_given(path, precision):
    rng = np.random.default_rng(8)
    # Lengths from 0.1 to 3, and a zero vector: nothing is normalised.
    vectors = rng.standard_normal((300, 16), dtype=np.float32) * rng.uniform(0.1, 3, (300, 1)).astype(np.float32)
    vectors[7] = 0
    queries = np.vstack([rng.standard_normal((20, 16), dtype=np.float32), 2 * vectors[11], np.zeros(16, np.float32)])
    with vantrel.Index(path, 16, metric="inner", precision=precision) as index:
        assert index.metric == "inner"
        index.add(vectors)
        stored = index.get(np.arange(300))
        assert (stored[7] == 0).all()
        if precision != "half":
            np.testing.assert_array_equal(stored, vectors)
        exact = 1 - queries.astype(np.float64) @ stored.T.astype(np.float64)
        expected = np.argsort(exact, axis=1, kind="stable")[:, :10]
        ids, distances = index.search(queries, k=10, ef=300)
        np.testing.assert_allclose(distances, np.take_along_axis(exact, expected, axis=1), rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(np.take_along_axis(exact, ids.astype(np.int64), axis=1), distances,
                                   rtol=1e-5, atol=1e-5)
        assert distances[20, 0] < 0  # 1 - 2|v|^2 or less
        assert (distances[21] == 1).all()
    with vantrel.Index(path, read_only=True) as reader:
        assert reader.metric == "inner"
        np.testing.assert_array_equal(reader.search(queries, k=10, ef=300)[0], ids)
    with pytest.raises(vantrel.OptionsMismatchError, match="was created with inner distance, .*not euclidean\n"):
        vantrel.Index(path, metric="euclidean", precision=precision)


def test_reader_follows_the_writers_commits(path, vectors):
    with vantrel.Index(path, DIMENSIONS) as writer:
        writer.add(vectors[:50])
        writer.flush()
        with vantrel.Index(path, DIMENSIONS, read_only=True) as reader:
            assert len(reader) == 50
            writer.add(vectors[50:60])
            writer.delete(3)
            assert len(reader) == 50 and 3 in reader and 55 not in reader
            writer.flush()
            assert len(reader) == 59 and 3 not in reader and 55 in reader
            writer.compact()
            assert reader.deleted_count == 0 and reader.ids().tolist() == writer.ids().tolist()


def test_close_is_final_and_idempotent(path, vectors):
    index = vantrel.Index(path, DIMENSIONS)
    index.add(vectors[0])
    with pytest.warns(ResourceWarning):
        index.close()
    index.close()
    assert "closed" in repr(index)
    with pytest.raises(vantrel.InvalidArgumentError, match="The index is closed"):
        len(index)
    with pytest.raises(vantrel.InvalidArgumentError, match="The index is closed"):
        index.add(vectors[1])
    # The lock went with it: a new writer opens.
    vantrel.Index(path, DIMENSIONS).close()
