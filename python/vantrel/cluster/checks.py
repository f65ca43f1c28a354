"""Checks of a caller's arguments (vectors, ids, settings), with messages
in the library's form: a sentence, then "help: " and what to do."""

from __future__ import annotations

import numpy as np

from .. import NO_ID, ArgumentTypeError, DimensionMismatchError, InvalidArgumentError

_LARGEST_ID = 2**64 - 2


def _message(sentence: str, help_text: str) -> str:
    return f"{sentence}\nhelp: {help_text}"


def _as_rows(vectors, dimensions: int, name: str = "vectors") -> tuple[np.ndarray, bool]:
    """Float32 rows in C order and whether one vector (1-D) was given; checks
    shape, dimensions and finiteness as an index would, naming batch rows."""
    array = np.asarray(vectors)
    if array.dtype.kind != "f":
        raise ArgumentTypeError(_message(f"{name} has dtype {array.dtype}, but has to hold floating-point numbers",
                                 "convert it with .astype(numpy.float32)"))
    if array.ndim not in (1, 2):
        raise InvalidArgumentError(_message(f"{name} has shape {array.shape}, but has to be one vector (1-D) or one "
                                  "vector per row (2-D)", "reshape it to (count, dimensions)"))
    one = array.ndim == 1
    if array.shape[-1] != dimensions:
        raise DimensionMismatchError(_message(
            f"{name} has rows of {array.shape[-1]} floats, but this collection holds vectors of {dimensions}",
            f"pass an array of shape (count, {dimensions})"))
    rows = np.ascontiguousarray(array.reshape(-1, dimensions), dtype=np.float32)
    bad = ~np.isfinite(rows)
    if bad.any():
        row, column = (int(x) for x in np.argwhere(bad)[0])
        what = ("The query" if name == "queries" else "The vector") if one else \
            f"{'Query' if name == 'queries' else 'Vector'} {row} of the batch"
        raise InvalidArgumentError(_message(
            f"{what} has {rows[row, column]} at component {column}, but every component has to be a finite number",
            "check how it was made; a division by zero, as in normalizing a zero vector, gives NaN"))
    return rows, one


def _as_ids(ids, name: str = "ids") -> tuple[np.ndarray, bool]:
    """uint64 ids and whether one id (a scalar) was given; refuses non-integers
    and values outside 0 to 2**64 - 1."""
    if isinstance(ids, (bool, np.bool_)):
        raise ArgumentTypeError(_message(f"{name} is a bool, but has to be an integer", "pass the ids as ints"))
    if isinstance(ids, int):
        if not 0 <= ids <= 2**64 - 1:
            raise InvalidArgumentError(_message(f"{name} is {ids}, but ids go from 0 to {_LARGEST_ID}",
                                      "pass an id in that range"))
        return np.array([ids], dtype=np.uint64), True
    array = np.asarray(ids)
    one = array.ndim == 0
    if array.dtype == object:
        values = array.reshape(-1).tolist()
        if not all(isinstance(v, int) and not isinstance(v, bool) for v in values):
            raise ArgumentTypeError(_message(f"{name} holds something other than integers", "pass the ids as ints"))
        outside = [v for v in values if not 0 <= v <= 2**64 - 1]
        if outside:
            raise InvalidArgumentError(_message(f"{name} holds {outside[0]}, but ids go from 0 to {_LARGEST_ID}",
                                      "pass ids in that range"))
        return np.array(values, dtype=np.uint64), one
    if array.size == 0 and array.dtype.kind == "f":
        return np.empty(0, dtype=np.uint64), one
    if array.dtype.kind not in "iu":
        raise ArgumentTypeError(_message(f"{name} has dtype {array.dtype}, but has to hold integers",
                                 "pass the ids as ints, or convert them with .astype(numpy.uint64)"))
    if array.ndim > 1:
        raise InvalidArgumentError(_message(f"{name} has shape {array.shape}, but has to be one id or a list of ids",
                                  "pass a 1-D array of ids"))
    if array.dtype.kind == "i" and array.size and array.min() < 0:
        raise InvalidArgumentError(_message(f"{name} holds {int(array.min())}, but ids go from 0 to {_LARGEST_ID}",
                                  "pass ids in that range"))
    return array.reshape(-1).astype(np.uint64), one


def _check_new_ids(ids: np.ndarray) -> None:
    """Refuses the reserved id and ids repeated within one batch."""
    if ids.size and (ids == NO_ID).any():
        raise InvalidArgumentError(_message(f"Id {NO_ID} is reserved", f"ids go from 0 to {_LARGEST_ID}"))
    if ids.size > 1:
        ordered = np.sort(ids)
        twice = ordered[1:][ordered[1:] == ordered[:-1]]
        if twice.size:
            raise InvalidArgumentError(_message(f"Id {int(twice[0])} is given twice in the batch",
                                                "give each vector its own id"))


def _positive(value, name: str, low: int, high: int, help_text: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ArgumentTypeError(_message(f"{name} is {value!r}, but has to be an integer", help_text))
    if not low <= int(value) <= high:
        raise InvalidArgumentError(_message(f"{name} is {int(value)}, but has to be between {low} and {high}",
                                            help_text))
    return int(value)

