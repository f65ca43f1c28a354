"""Vantrel: an embedded vector index in one memory-mapped file.

Open an index with ``vantrel.Index(path, dimensions)`` (a writer, creating
the file when absent), ``vantrel.Index(path)`` (a writer of an existing
index, with the settings its file keeps) or ``vantrel.Index(path,
read_only=True)`` (a reader following the writer's commits), add numpy
arrays of vectors and search them for their nearest neighbours. A ``with``
block flushes a writer when it ends without an exception. Failures raise
subclasses of ``vantrel.Error``. See ``help(vantrel.Index)``.
"""

from __future__ import annotations

from ._errors import (
    ArgumentTypeError,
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


def _open_reader(path, ef_search):
    """Opens the reader a pickled reader stands for (see Index.__reduce__)."""
    return Index(path, read_only=True, ef_search=ef_search)


__all__ = [
    "Index",
    "NO_ID",
    "__version__",
    "Error",
    "InvalidArgumentError",
    "ArgumentTypeError",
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
