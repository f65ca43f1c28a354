"""A program with a typing fault the stubs must let mypy find
(python/tests/test_typing.py); never run."""

import numpy as np
import numpy.typing as npt

import vantrel


def first_id(index: vantrel.Index, vector: npt.NDArray[np.float32]) -> int:
    ids = index.add(vector)  # one 1-D vector gives an int
    return int(ids[0])  # line 12: an int can't be indexed
