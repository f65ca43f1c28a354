"""The exceptions of vantrel: one class per kind of error, plus PanicError.

Every class derives from vantrel.Error and carries the kind's name as
``.kind`` (such as ``"IdInUse"``) and the C interface's code as ``.code``;
``str(error)`` is the library's message: a sentence saying what went wrong,
then a line ``help: ...`` saying what to do.
"""

from __future__ import annotations


class Error(Exception):
    """Base class of every error vantrel raises."""

    kind: str = "Other"
    code: int = 12


class InvalidArgumentError(Error, ValueError):
    """An argument is out of range or malformed (also a ValueError)."""

    kind = "InvalidArgument"
    code = 1


class ArgumentTypeError(InvalidArgumentError, TypeError):
    """An argument is of a type that can't stand for what it names, such as
    a str for a number or an integer array for vectors (also a TypeError)."""


class DimensionMismatchError(Error, ValueError):
    """A vector or query has another length than the index's dimensions (also a ValueError)."""

    kind = "DimensionMismatch"
    code = 2


class OptionsMismatchError(Error):
    """The index was created with another metric, precision or max_connections."""

    kind = "OptionsMismatch"
    code = 3


class NotFoundError(Error):
    """There is no index at the path (a reader opens only an existing index)."""

    kind = "NotFound"
    code = 4


class NotAnIndexError(Error):
    """The file exists but is no index file."""

    kind = "NotAnIndex"
    code = 5


class IdInUseError(Error):
    """An id to be inserted is already present."""

    kind = "IdInUse"
    code = 6


class LockedError(Error):
    """Another writer holds the index."""

    kind = "Locked"
    code = 7


class ReadOnlyError(Error):
    """A write was attempted on an index opened with read_only=True."""

    kind = "ReadOnly"
    code = 8


class CorruptError(Error):
    """The file's contents contradict themselves."""

    kind = "Corrupt"
    code = 9


class FullError(Error):
    """A limit of the file or of the id space is reached."""

    kind = "Full"
    code = 10


class IoError(Error):
    """The operating system reported an I/O failure."""

    kind = "Io"
    code = 11


class OtherError(Error):
    """Any other failure."""

    kind = "Other"
    code = 12


class PanicError(OtherError):
    """An internal fault: a bug in vantrel. An index that was being changed
    when it happened refuses every later call; close it and open it again."""

    kind = "Other"
    code = 12


ERROR_CLASSES: dict[str, type[Error]] = {
    cls.kind: cls
    for cls in (
        InvalidArgumentError,
        DimensionMismatchError,
        OptionsMismatchError,
        NotFoundError,
        NotAnIndexError,
        IdInUseError,
        LockedError,
        ReadOnlyError,
        CorruptError,
        FullError,
        IoError,
        OtherError,
    )
}
