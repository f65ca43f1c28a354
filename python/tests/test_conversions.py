import numpy as np
import pytest

import vantrel
from vantrel import _vantrel
from conftest import DIMENSIONS


def test_float32_in_c_order_is_used_in_place():
    vectors = np.ones((3, DIMENSIONS), np.float32)
    assert _vantrel._as_float32(vectors) is vectors
    converted = _vantrel._as_float32(vectors.astype(np.float64))
    assert converted.dtype == np.float32 and converted.flags.c_contiguous


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(np.float64),
        lambda a: np.asfortranarray(a),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],  # strided columns
        lambda a: a.tolist(),
    ],
    ids=["float64", "fortran", "strided", "list"],
)
def test_other_float_layouts_give_the_same_answers(index, vectors, convert):
    queries = vectors[20:25]
    expected = index.search(queries, k=3)
    got = index.search(convert(queries), k=3)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_allclose(got[1], expected[1], rtol=1e-6)


def test_float16_is_widened(path):
    halves = np.array([[0.5, 0.25, 1.0, 2.0, 0.125, 4.0, 8.0, 0.0]], np.float16)
    with vantrel.Index(path, DIMENSIONS) as index:
        index.add(halves)
        np.testing.assert_array_equal(index.get(0), halves[0].astype(np.float32))


def test_integers_a_float_holds_are_taken(path):
    """Integer input (lists of ints, any integer dtype) is taken as float32
    when every value converts exactly, as Node, the command and hnswlib take
    it; so is float64, rounded as numpy rounds it."""
    exact = [0, 1, -2, 2**24, -(2**24), 2**40, 3 * 2**60, 127]
    with vantrel.Index(path, DIMENSIONS) as index:
        index.add([1, 2, 3, 4, 5, 6, 7, 8])
        for dtype in [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32]:
            index.add(np.arange(DIMENSIONS, dtype=dtype))
        index.add(np.array(exact, np.int64))
        index.add(np.array([abs(x) for x in exact], np.uint64))
        index.add(np.full(DIMENSIONS, 3.4028235e38))  # rounds to float32's largest
        rows = index.get(list(range(len(index))))
        np.testing.assert_array_equal(rows[0], np.arange(1, 9, dtype=np.float32))
        np.testing.assert_array_equal(rows[7], np.array(exact, np.float64).astype(np.float32))
        assert rows[7].astype(np.float64).tolist() == exact
        assert index.search([1, 2, 3, 4, 5, 6, 7, 8], k=1)[0] == 0
        assert index.search(np.arange(1, 9, dtype=np.int64), k=1)[0] == 0


@pytest.mark.parametrize(
    "given, message",
    [
        (np.array([0] * 7 + [2**24 + 1]), r"holds 16777217 at position 7, which a 32-bit float cannot hold exactly"),
        (np.array([[0] * 8, [0] * 5 + [-(2**24) - 3, 0, 0]]), r"holds -16777219 at row 1, column 5"),
        (np.array([2**40 + 1] + [0] * 7, np.uint64), r"holds 1099511627777 at position 0.*become 1099511627776"),
        (np.array([2**31 - 1] + [0] * 7, np.int32), r"holds 2147483647 at position 0"),
        (np.array([2**32 - 1] + [0] * 7, np.uint32), r"holds 4294967295 at position 0"),
        (np.array([0.5] * 7 + [1e39]), r"holds 1e\+39 at position 7, which is beyond the range of a 32-bit float"),
        (np.array([[0.5] * 8, [-3.5e38] + [0.5] * 7]), r"holds -3.5e\+38 at row 1, column 0"),
        (np.array([0.5] * 7 + [1e300], np.longdouble), r"holds 1e\+300 at position 7, which is beyond the range"),
    ],
    ids=["int64", "int64-rows", "uint64", "int32", "uint32", "float64", "float64-rows", "longdouble"],
)
def test_values_a_float_would_change_are_refused(index, given, message):
    """A value float32 would round (an integer beyond its 24 bits) or make
    infinite (a finite float beyond its range) is refused with its position,
    by add and search alike, and nothing is added."""
    for call in [index.add, index.search]:
        with pytest.raises(vantrel.InvalidArgumentError, match=message):
            call(given)
    assert len(index) == 200


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ix: ix.add(np.ones(DIMENSIONS, bool)), TypeError, "dtype bool, but has to hold real numbers"),
        (lambda ix: ix.add(np.ones(DIMENSIONS, complex)), TypeError, "dtype complex128, but has to hold real"),
        (lambda ix: ix.add("abc"), TypeError, "real numbers"),
        (lambda ix: ix.add([1] * 7 + [2**70]), TypeError, "dtype object"),
        (lambda ix: ix.add(np.zeros((2, 2, DIMENSIONS), np.float32)), ValueError, r"shape \(2, 2, 8\)"),
        (lambda ix: ix.add(np.zeros(())), ValueError, r"shape \(\)"),
        (lambda ix: ix.add(np.zeros((2, 4), np.float32)), vantrel.DimensionMismatchError, "rows of 4 floats"),
        (lambda ix: ix.search(np.zeros((2, 4), np.float32)), vantrel.DimensionMismatchError, "rows of 4 floats"),
        (lambda ix: ix.add(np.zeros(4, np.float32)), vantrel.DimensionMismatchError, "The vector has 4 components"),
        (lambda ix: ix.add(np.zeros((2, DIMENSIONS)), ids=[1, -2]), ValueError, "holds -2 at position 1"),
        (lambda ix: ix.add(np.zeros((1, DIMENSIONS)), ids=[1.5]), TypeError, "dtype float64, but has to hold int"),
        (lambda ix: ix.add(np.zeros((1, DIMENSIONS)), ids=[[1]]), ValueError, "list of ids"),
        (lambda ix: ix.get(-1), ValueError, "id is -1, but ids go from 0"),
        (lambda ix: ix.delete(2**64), ValueError, "ids go from 0 to 18446744073709551614"),
        (lambda ix: ix.get("3"), TypeError, "id is a str"),
        (lambda ix: ix.search(np.zeros(DIMENSIONS), k="3"), TypeError, "k is a str"),
        (lambda ix: ix.search(np.zeros(DIMENSIONS), allowed=["a"]), TypeError, "allowed has dtype"),
        (lambda ix: ix.search(np.zeros(DIMENSIONS), k=2**63), ValueError, "k is 9223372036854775808"),
        (lambda ix: ix.search(np.zeros(DIMENSIONS), k=-1), ValueError, "k is -1, but has to be at least 1"),
        (lambda ix: ix.get(1.0), TypeError, "id is a float, but has to be an int"),
        (lambda ix: ix.add(np.zeros(DIMENSIONS), ids=[1, 2]), ValueError, "ids holds 2 ids for one vector"),
        (lambda ix: ix.add(np.zeros(DIMENSIONS), ids=1.0), TypeError, "ids is a float"),
        (lambda ix: vantrel.Index(5, DIMENSIONS), TypeError, "path is a int, but has to be a str"),
    ],
)
def test_refused_arguments(index, call, error, message):
    """Every refusal of an argument is a vantrel.Error, of the kind
    InvalidArgumentError (a ValueError; ArgumentTypeError, also a TypeError,
    for a wrong type), or one naming the mismatch."""
    with pytest.raises(error, match=message) as raised:
        call(index)
    assert isinstance(raised.value, vantrel.Error)
    if error is TypeError:
        assert isinstance(raised.value, vantrel.ArgumentTypeError)
        assert isinstance(raised.value, vantrel.InvalidArgumentError)
    assert len(index) == 200


def test_integral_floats_and_one_element_lists(index, vectors):
    """`in` follows a set of ints: 1.0 is the id 1. An argument that names an
    id wants an int, as list and numpy indexing do; one vector takes its id
    alone or as a list of one, as a batch of one row does."""
    assert 1.0 in index and np.float32(2.0) in index and np.float64(199.0) in index
    assert 1.5 not in index and -1.0 not in index and float("nan") not in index and float("inf") not in index
    assert 2.0**70 not in index and "1" not in index and None not in index
    assert (1.0 in index) == (1.0 in set(range(200)))
    given = index.add(vectors[0] + 1, ids=[6000])
    assert type(given) is int and given == 6000
    assert index.add(vectors[1] + 1, ids=np.array([6001])) == 6001
    assert index.add((vectors[2] + 1)[None, :], ids=[6002]).tolist() == [6002]
    assert 6000.0 in index and len(index) == 203
