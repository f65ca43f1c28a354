from os import PathLike
from types import TracebackType
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from . import IoError

MANIFEST_NAME: str
FORMAT_VERSION: int

_Floats = npt.ArrayLike
_Ids = npt.ArrayLike
_Id = int | np.integer
_Path = str | PathLike[str]
_IdArray = npt.NDArray[np.uint64]
_FloatArray = npt.NDArray[np.float32]

class ShardUnavailableError(IoError):
    shards: list[int]
    def __init__(self, message: str, shards: list[int] | None = None) -> None: ...

class ReplicaLagError(IoError):
    replicas: list[tuple[int, str]]
    def __init__(self, message: str, replicas: list[tuple[int, str]] | None = None) -> None: ...

def mix64(ids: _Id | _Ids) -> _IdArray:
    """SplitMix64's output function of each id (wrapping uint64 arithmetic)."""

def shard_of(ids: _Id | _Ids, shards: int) -> npt.NDArray[np.intp]:
    """mix64(id) % shards for each id."""

class ShardRegistry:
    name: str
    def setup(self, worker: Any = None) -> None: ...
    def teardown(self, worker: Any = None) -> None: ...
    def release_client(self, client: str) -> int: ...

class Collection:
    @classmethod
    def create(
        cls,
        client: Any,
        path: _Path,
        dimensions: int,
        *,
        shards: int,
        metric: Literal["euclidean", "cosine", "inner"] | None = None,
        precision: Literal["full", "half", "quantized"] | None = None,
        max_connections: int = 16,
        ef_construction: int = 200,
        ef_search: int = 50,
        replicas: int = 1,
        timeout: float = 300,
    ) -> Collection:
        """replicas=R keeps each shard's committed file on R machines (the writer's and R-1 others)."""
    @classmethod
    def open(
        cls,
        client: Any,
        path: _Path,
        *,
        read_only: bool = False,
        ef_search: int | None = None,
        take_over: bool = False,
        timeout: float = 300,
    ) -> Collection:
        """take_over=True releases a writer another handle holds (its unflushed changes are discarded)."""
    def recover(self) -> list[int]:
        """Reopens shards whose worker is gone on a live worker of their machine, or promotes the replica
        holding the newest commit when no worker runs there; the shards that moved."""
    def add(self, vectors: _Floats | Any, ids: _Id | _Ids | Any | None = None) -> int | _IdArray:
        """One 1-D vector gives its id as an int; rows (numpy or dask.array) give a uint64 array."""
    def upsert(self, vectors: _Floats, ids: _Id | _Ids) -> int | _IdArray:
        """Ids held get the new vectors, the others are added; all or nothing across shards."""
    @overload
    def delete(self, ids: _Id) -> bool: ...
    @overload
    def delete(self, ids: _Ids) -> npt.NDArray[np.bool_]: ...
    def flush(self) -> None: ...
    def compact(self) -> None: ...
    @overload
    def search(
        self,
        queries: _Floats,
        k: int = 10,
        *,
        allowed: _Ids | None = None,
        excluded: _Ids | None = None,
        ef: int | None = None,
        partial: Literal[False] = False,
    ) -> tuple[_IdArray, _FloatArray]: ...
    @overload
    def search(
        self,
        queries: _Floats,
        k: int = 10,
        *,
        allowed: _Ids | None = None,
        excluded: _Ids | None = None,
        ef: int | None = None,
        partial: Literal[True],
    ) -> tuple[_IdArray, _FloatArray, list[int]]:
        """The third item lists the shards left out because their worker is gone."""
    @overload
    def get(self, id: _Id) -> _FloatArray | None: ...
    @overload
    def get(self, id: _Ids) -> _FloatArray:
        """One row per id; NaN rows for ids not present."""
    @overload
    def contains(self, ids: _Id) -> bool: ...
    @overload
    def contains(self, ids: _Ids) -> npt.NDArray[np.bool_]: ...
    def __contains__(self, id: object) -> bool: ...
    def __len__(self) -> int: ...
    def shard_sizes(self) -> list[tuple[int, int]]:
        """(live, deleted) vectors of each shard."""
    def ids(self) -> _IdArray: ...
    @property
    def path(self) -> str: ...
    @property
    def shards(self) -> int: ...
    @property
    def dimensions(self) -> int: ...
    @property
    def metric(self) -> Literal["euclidean", "cosine", "inner"]: ...
    @property
    def precision(self) -> Literal["full", "half", "quantized"]: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    @property
    def placement(self) -> list[dict[str, Any]]:
        """Each shard's number, file, machine and worker address."""
    def copies(self) -> list[list[dict[str, Any]]]:
        """Each shard's copies, the writer first: role, host, worker, file, live; for a replica, commit
        (its sequence number) and in_sync."""
    def close(self, *, flush: bool | None = None) -> None: ...
    def __enter__(self) -> Collection: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None: ...
