from collections.abc import Iterable, Sequence
from os import PathLike
from types import TracebackType
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

__version__: str
NO_ID: int
"""The id of a missing result: 2**64 - 1 (its distance is inf)."""

class Error(Exception):
    kind: str
    code: int

class InvalidArgumentError(Error, ValueError): ...
class ArgumentTypeError(InvalidArgumentError, TypeError): ...
class DimensionMismatchError(Error, ValueError): ...
class OptionsMismatchError(Error): ...
class NotFoundError(Error): ...
class NotAnIndexError(Error): ...
class IdInUseError(Error): ...
class LockedError(Error): ...
class ReadOnlyError(Error): ...
class CorruptError(Error): ...
class FullError(Error): ...
class IoError(Error): ...
class OtherError(Error): ...
class PanicError(OtherError): ...

_Floats = npt.ArrayLike
_Ids = npt.ArrayLike | Iterable[int]
_Id = int | np.integer
_Path = str | bytes | PathLike[str] | PathLike[bytes]
_IdArray = npt.NDArray[np.uint64]
_FloatArray = npt.NDArray[np.float32]

class Index:
    def __init__(
        self,
        path: _Path,
        dimensions: int | None = None,
        *,
        metric: Literal["euclidean", "cosine", "inner"] | None = None,
        precision: Literal["full", "half", "quantized"] | None = None,
        max_connections: int | None = None,
        ef_construction: int = 200,
        ef_search: int = 50,
        read_only: bool = False,
        compact_above: float = 0.5,
        timeout: float = 0.0,
    ) -> None: ...
    @overload
    def add(
        self, vectors: Sequence[float], ids: _Id | Sequence[_Id] | None = None, *, threads: int | None = None
    ) -> int:
        """One vector as a list of floats gives its id as an int."""
    @overload
    def add(
        self, vectors: Sequence[Sequence[float]], ids: _Ids | None = None, *, threads: int | None = None
    ) -> _IdArray:
        """Rows as lists give a uint64 array of ids."""
    @overload
    def add(
        self, vectors: npt.NDArray[Any], ids: _Id | _Ids | None = None, *, threads: int | None = None
    ) -> int | _IdArray:
        """A 1-D array (one vector) gives its id as an int; a 2-D array (a
        vector per row) a uint64 array of ids. An array's number of
        dimensions is not known to the type checker, so narrow the result
        (isinstance(ids, int)) or pass a list."""
    def search(
        self,
        queries: _Floats,
        k: int = 10,
        *,
        allowed: _Ids | None = None,
        excluded: _Ids | None = None,
        threads: int | None = None,
        ef: int | None = None,
    ) -> tuple[_IdArray, _FloatArray]:
        """Arrays of k columns, or as many as the index holds vectors when that is fewer."""
    @overload
    def get(self, id: _Id) -> _FloatArray | None: ...
    @overload
    def get(self, id: npt.NDArray[Any] | Iterable[int]) -> _FloatArray:
        """One row per id; NaN rows for ids not present."""
    @overload
    def upsert(self, vectors: Sequence[float], ids: _Id | Sequence[_Id], *, threads: int | None = None) -> int: ...
    @overload
    def upsert(self, vectors: Sequence[Sequence[float]], ids: _Ids, *, threads: int | None = None) -> _IdArray: ...
    @overload
    def upsert(
        self, vectors: npt.NDArray[Any], ids: _Id | _Ids, *, threads: int | None = None
    ) -> int | _IdArray: ...
    @overload
    def delete(self, id: _Id) -> bool: ...
    @overload
    def delete(self, id: _Ids) -> int: ...
    def flush(self) -> None: ...
    def compact(self) -> None: ...
    def ids(self) -> _IdArray: ...
    def __len__(self) -> int: ...
    def __contains__(self, id: object) -> bool: ...
    @property
    def deleted_count(self) -> int: ...
    @property
    def dimensions(self) -> int: ...
    @property
    def metric(self) -> Literal["euclidean", "cosine", "inner"]: ...
    @property
    def precision(self) -> Literal["full", "half", "quantized"]: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def path(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def warm(self) -> None: ...
    def use_huge_pages(self) -> None: ...
    def close(self, *, flush: bool | None = None) -> None:
        """flush=None discards unflushed changes with a ResourceWarning; True flushes first; False discards."""
    def __enter__(self) -> Index: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        """Flushes a writer when the block ends without an exception, discards when it raises; then closes."""
    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]: ...
