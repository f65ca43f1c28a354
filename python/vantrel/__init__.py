"""Vantrel: an embedded vector index in one memory-mapped file.

Open an index with ``vantrel.Index(path, dimensions)`` (a writer, creating
the file when absent) or ``vantrel.Index(path, dimensions, read_only=True)``
(a reader following the writer's commits), add numpy arrays of vectors and
search them for their nearest neighbours. Failures raise subclasses of
``vantrel.Error``. See ``help(vantrel.Index)``.
"""

from __future__ import annotations

from ._errors import (
    CorruptError,
    DimensionMismatchError,
    Error,
    FullError,
    IdInUseError,
    InvalidArgumentError,
    IoError,
    LockedError,
    NotAnIndexError,
    NotFoundError,
    OptionsMismatchError,
    OtherError,
    PanicError,
    ReadOnlyError,
)
from ._vantrel import NO_ID, Index, __version__

__all__ = [
    "Index",
    "NO_ID",
    "__version__",
    "Error",
    "InvalidArgumentError",
    "DimensionMismatchError",
    "OptionsMismatchError",
    "NotFoundError",
    "NotAnIndexError",
    "IdInUseError",
    "LockedError",
    "ReadOnlyError",
    "CorruptError",
    "FullError",
    "IoError",
    "OtherError",
    "PanicError",
]
