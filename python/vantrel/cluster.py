"""Sharded collections of vectors over a Dask distributed cluster.

A collection is a directory holding S shard files (ordinary Vantrel index
files) and a manifest, ``collection.json``. Every shard is held open as a
writer by exactly one Dask worker, on whose machine its file lies, and every
call for that shard runs there; Dask schedules the calls and moves the
arrays, this module routes ids, opens shards and merges results.

An id lives in shard ``mix64(id) % S``, where ``mix64`` is SplitMix64's
output function (add 0x9E3779B97F4A7C15, then xor-shift 30, multiply by
0xBF58476D1CE4E5B9, xor-shift 27, multiply by 0x94D049BB133111EB, xor-shift
31, all modulo 2**64), so routing depends on the id and S alone.

    from distributed import Client
    from vantrel.cluster import Collection

    client = Client("tcp://scheduler:8786")
    with Collection.create(client, "/srv/vectors/news", 384, shards=8) as news:
        ids = news.add(vectors)
        found, distances = news.search(queries, k=10)

Importing this module needs Dask distributed (Debian's python3-distributed
and python3-dask); ``import vantrel`` alone does not.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import glob
import json
import math
import os
import threading
import time
import uuid
import warnings
from dataclasses import dataclass

import numpy as np

try:
    import dask
    import dask.array
    import distributed
    from distributed import get_worker
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError as missing:  # pragma: no cover - depends on the machine
    raise ImportError(
        "vantrel.cluster needs Dask distributed, which is not installed: "
        f"{missing}\nhelp: apt-get install python3-distributed python3-dask"
    ) from missing

from . import (
    NO_ID,
    ArgumentTypeError,
    DimensionMismatchError,
    Error,
    Index,
    InvalidArgumentError,
    IoError,
    LockedError,
    NotAnIndexError,
    NotFoundError,
    OtherError,
    CorruptError,
    ReadOnlyError,
)

__all__ = [
    "Collection",
    "ShardUnavailableError",
    "ShardRegistry",
    "mix64",
    "shard_of",
    "MANIFEST_NAME",
    "FORMAT_VERSION",
]

MANIFEST_NAME = "collection.json"
"""The manifest's file name inside a collection's directory."""

FORMAT_VERSION = 1
"""The manifest format this release writes and the newest it reads."""

_FORMAT_NAME = "vantrel-collection"
_ROUTING = "splitmix64(id) mod shards"
_PLUGIN_NAME = "vantrel-shards"
_LARGEST_ID = 2**64 - 2
_POLL_SECONDS = 0.5
_INLINE_BYTES = 256 * 1024
_MIX_ADD = np.uint64(0x9E3779B97F4A7C15)
_MIX_1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX_2 = np.uint64(0x94D049BB133111EB)


class ShardUnavailableError(IoError):
    """Shards whose worker is gone (listed in ``.shards``); ``recover()``
    reopens them on a live worker of their machine."""

    def __init__(self, message: str, shards: list[int] | None = None):
        super().__init__(message)
        self.shards = sorted(shards or [])


# --- Routing -----------------------------------------------------------------


def mix64(ids) -> np.ndarray:
    """SplitMix64's output function of each id, as uint64 (wrapping arithmetic)."""
    z = np.array(ids, dtype=np.uint64, copy=True, ndmin=1)
    with np.errstate(over="ignore"):
        z += _MIX_ADD
        z = (z ^ (z >> np.uint64(30))) * _MIX_1
        z = (z ^ (z >> np.uint64(27))) * _MIX_2
        z ^= z >> np.uint64(31)
    return z


def shard_of(ids, shards: int) -> np.ndarray:
    """The shard of each id in a collection of ``shards`` shards: mix64(id) % shards."""
    return (mix64(ids) % np.uint64(shards)).astype(np.intp)


# --- Arguments -----------------------------------------------------------------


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


# --- The worker side -----------------------------------------------------------


@dataclass(frozen=True)
class _Shard:
    """What a worker needs to find or open one shard for one Collection handle."""

    collection: str
    shard: int
    file: str
    dimensions: int
    settings: tuple  # (metric, precision, max_connections, ef_construction, ef_search)
    handle: str
    read_only: bool


class ShardRegistry(WorkerPlugin):
    """The shards a worker holds open, by file (writers) and by (file,
    handle) (readers). Installed on every worker under the name
    "vantrel-shards"; its teardown closes them (without flushing)."""

    name = _PLUGIN_NAME

    def setup(self, worker=None) -> None:
        self._lock = threading.Lock()
        self._writers: dict[str, tuple[str, Index]] = {}
        self._readers: dict[tuple[str, str], Index] = {}

    def teardown(self, worker=None) -> None:
        with self._lock:
            opened = [index for _, index in self._writers.values()] + list(self._readers.values())
            self._writers.clear()
            self._readers.clear()
        for index in opened:
            index.close(flush=False)

    def open(self, spec: _Shard, create: bool) -> None:
        with self._lock:
            if spec.read_only:
                if (spec.file, spec.handle) in self._readers:
                    return
            else:
                held = self._writers.get(spec.file)
                if held is not None:
                    if held[0] == spec.handle:
                        return
                    raise LockedError(_message(
                        f"{spec.file} is already open as a writer through another Collection handle on this worker",
                        "close the other Collection first (close() or its with block); if its client is gone, "
                        "restart the workers"))
            if not create and not os.path.exists(spec.file):
                raise NotFoundError(_message(f"There is no shard file {spec.file}",
                                             "restore the file, or create the collection again"))
            metric, precision, max_connections, ef_construction, ef_search = spec.settings
            if spec.read_only:
                index = Index(spec.file, spec.dimensions, ef_search=ef_search, read_only=True)
                self._readers[(spec.file, spec.handle)] = index
            else:
                index = Index(spec.file, spec.dimensions, metric=metric, precision=precision,
                              max_connections=max_connections, ef_construction=ef_construction,
                              ef_search=ef_search)
                self._writers[spec.file] = (spec.handle, index)

    def get(self, spec: _Shard) -> Index:
        with self._lock:
            if spec.read_only:
                index = self._readers.get((spec.file, spec.handle))
            else:
                held = self._writers.get(spec.file)
                index = held[1] if held is not None and held[0] == spec.handle else None
        if index is None:
            raise OtherError(_message(f"{spec.file} is not open on this worker for this Collection",
                                      "call recover() on the Collection, or open it again"))
        return index

    def close(self, spec: _Shard) -> bool:
        """Closes the shard without flushing; True if that discarded changes."""
        with self._lock:
            if spec.read_only:
                index = self._readers.pop((spec.file, spec.handle), None)
            else:
                held = self._writers.get(spec.file)
                index = None
                if held is not None and held[0] == spec.handle:
                    index = self._writers.pop(spec.file)[1]
        if index is None:
            return False
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            index.close()
        return any(issubclass(w.category, ResourceWarning) for w in caught)


def _registry() -> ShardRegistry:
    registry = get_worker().plugins.get(_PLUGIN_NAME)
    if registry is None:
        raise OtherError(_message("This worker has no vantrel shard registry",
                                  "open the collection through Collection.create or Collection.open"))
    return registry


def _named(spec: _Shard, error: Error) -> Error:
    """The same kind of error with the shard named in front of its message."""
    named = type(error)(f"Shard {spec.shard} of the collection at {spec.collection}: {error}")
    named.shard = spec.shard
    return named


def _on_shard(spec: _Shard, work):
    try:
        return work(_registry().get(spec))
    except Error as error:
        raise _named(spec, error) from None


def _task_open(spec: _Shard, create: bool) -> str:
    try:
        _registry().open(spec, create)
    except Error as error:
        raise _named(spec, error) from None
    return get_worker().address


def _task_close(spec: _Shard) -> bool:
    return _registry().close(spec)


def _threads() -> int:
    """The threads a shard's batch may use: as many as its worker runs tasks on."""
    worker = get_worker()
    return max(1, getattr(getattr(worker, "state", worker), "nthreads", 1))


def _task_add(spec: _Shard, vectors: np.ndarray, ids: np.ndarray) -> int:
    threads = _threads()
    return _on_shard(spec, lambda index: len(index.add(vectors, ids=ids, threads=threads)))


def _task_add_parts(spec: _Shard, parts: list) -> np.ndarray:
    """Adds this shard's parts of a dask array's blocks; returns the ids added."""
    vectors = [p[0] for p in parts if len(p[1])]
    ids = [p[1] for p in parts if len(p[1])]
    if not ids:
        return np.empty(0, dtype=np.uint64)
    joined = np.concatenate(ids)
    threads = _threads()
    _on_shard(spec, lambda index: index.add(np.concatenate(vectors), ids=joined, threads=threads))
    return joined


def _task_delete(spec: _Shard, ids: np.ndarray) -> np.ndarray:
    return _on_shard(spec, lambda index: np.array([index.delete(int(i)) for i in ids], dtype=bool))


def _task_flush(spec: _Shard) -> None:
    _on_shard(spec, lambda index: index.flush())


def _task_compact(spec: _Shard) -> None:
    _on_shard(spec, lambda index: index.compact())


def _task_search(spec: _Shard, queries: np.ndarray, k: int, allowed, excluded, ef):
    threads = None if spec.read_only else _threads()
    return _on_shard(spec, lambda index: index.search(queries, k, allowed=allowed, excluded=excluded,
                                                      threads=threads, ef=ef))


def _task_get(spec: _Shard, ids):
    return _on_shard(spec, lambda index: index.get(ids))


def _task_contains(spec: _Shard, ids: np.ndarray) -> np.ndarray:
    return _on_shard(spec, lambda index: np.array([int(i) in index for i in ids], dtype=bool))


def _task_stats(spec: _Shard) -> tuple[int, int, int]:
    """(live vectors, deleted vectors, largest live id or -1)."""
    def stats(index):
        ids = index.ids()
        return len(index), index.deleted_count, int(ids.max()) if ids.size else -1
    return _on_shard(spec, stats)


def _task_ids(spec: _Shard) -> np.ndarray:
    return _on_shard(spec, lambda index: index.ids())


def _task_route(vectors, ids, start, first_row: int, shards: int) -> list:
    """Splits one block of a dask array by shard: a list of (vectors, ids) per
    shard. ids is an array, or None with the block's first assigned id in start."""
    rows = np.ascontiguousarray(vectors, dtype=np.float32)
    bad = ~np.isfinite(rows)
    if bad.any():
        row, column = (int(x) for x in np.argwhere(bad)[0])
        raise InvalidArgumentError(_message(
            f"Vector {first_row + row} of the batch has {rows[row, column]} at component {column}, but every "
            "component has to be a finite number",
            "check how it was made; a division by zero, as in normalizing a zero vector, gives NaN"))
    if ids is None:
        ids = np.arange(start, start + len(rows), dtype=np.uint64)
    else:
        ids, _ = _as_ids(ids)
        if len(ids) != len(rows):
            raise InvalidArgumentError(_message(f"{len(ids)} ids were given for {len(rows)} vectors",
                                                "give one id per vector, in the same order"))
        if ids.size and (ids == NO_ID).any():
            raise InvalidArgumentError(_message(f"Id {NO_ID} is reserved", f"ids go from 0 to {_LARGEST_ID}"))
    owner = shard_of(ids, shards)
    return [(rows[owner == s], ids[owner == s]) for s in range(shards)]


def _task_pick(parts: list, shard: int):
    return parts[shard]


def _task_read_manifest(path: str):
    """What this machine holds at path: ("missing",), ("not a directory",),
    ("no manifest",) or ("manifest", text)."""
    if not os.path.exists(path):
        return ("missing",)
    if not os.path.isdir(path):
        return ("not a directory",)
    try:
        with open(os.path.join(path, MANIFEST_NAME), encoding="utf-8") as file:
            return ("manifest", file.read())
    except FileNotFoundError:
        return ("no manifest",)
    except UnicodeDecodeError:
        return ("manifest", None)


def _task_prepare(path: str, files: list[str]) -> bool:
    """Makes the collection's directory on this machine; refuses a path that
    holds a collection or shard files already. True if the directory was made."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise NotAnIndexError(_message(f"{path} is a file, not a collection's directory",
                                       "choose a path that is absent or an empty directory"))
    if os.path.exists(os.path.join(path, MANIFEST_NAME)):
        raise InvalidArgumentError(_message(f"{path} already holds a collection",
                                            "open it with Collection.open, or choose another path"))
    for name in files:
        if os.path.exists(os.path.join(path, name)):
            raise InvalidArgumentError(_message(f"{path} already holds the shard file {name}, but no manifest",
                                                "remove the directory's shard files, or choose another path"))
    made = not os.path.exists(path)
    os.makedirs(path, exist_ok=True)
    return made


def _task_remove(path: str, files: list[str], directory: bool) -> None:
    """Removes shard files (and the files an index makes beside them) of a
    failed create, and the directory if the create made it."""
    for name in files:
        for file in [os.path.join(path, name)] + glob.glob(glob.escape(os.path.join(path, name)) + ".*"):
            try:
                os.unlink(file)
            except FileNotFoundError:
                pass
    if directory:
        try:
            os.rmdir(path)
        except OSError:
            pass


def _task_write_manifest(path: str, text: str) -> None:
    """Replaces the manifest whole: a new file, synced, renamed over it, the
    directory synced."""
    target = os.path.join(path, MANIFEST_NAME)
    temporary = f"{target}.{uuid.uuid4().hex}.tmp"
    with open(temporary, "w", encoding="utf-8") as file:
        file.write(text)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, target)
    directory = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


# --- The manifest --------------------------------------------------------------


def _parse_manifest(path: str, text: str | None) -> dict:
    where = os.path.join(path, MANIFEST_NAME)
    try:
        manifest = json.loads(text) if text is not None else None
    except ValueError:
        manifest = None
    if not isinstance(manifest, dict) or manifest.get("format") != _FORMAT_NAME:
        raise NotAnIndexError(_message(f"{where} is not a Vantrel collection manifest",
                                       "open the directory Collection.create made"))
    version = manifest.get("version")
    if not isinstance(version, int):
        raise CorruptError(_message(f"The collection manifest {where} has no format version",
                                    "restore it from a backup"))
    if version > FORMAT_VERSION:
        raise OtherError(_message(
            f"The collection manifest {where} is in format {version}, and this release of Vantrel reads up "
            f"to {FORMAT_VERSION}", "open it with a newer release of Vantrel"))
    try:
        shards = manifest["shards"]
        checks = [
            isinstance(manifest["dimensions"], int) and 1 <= manifest["dimensions"] <= 4096,
            manifest["metric"] in ("euclidean", "cosine"),
            manifest["precision"] in ("full", "half"),
            all(isinstance(manifest[k], int) for k in ("max_connections", "ef_construction", "ef_search",
                                                       "next_id", "generation")),
            isinstance(shards, int) and shards >= 1,
            manifest["routing"] == _ROUTING,
            isinstance(manifest["placement"], list) and len(manifest["placement"]) == shards,
            all(isinstance(p, dict) and isinstance(p.get("file"), str) and isinstance(p.get("host"), str)
                and isinstance(p.get("worker"), str) and os.sep not in p["file"] for p in manifest["placement"]),
        ]
    except (KeyError, TypeError):
        checks = [False]
    if not all(checks):
        raise CorruptError(_message(f"The collection manifest {where} is damaged: a field is missing or out of range",
                                    "restore it from a backup"))
    return manifest


# --- The client side -----------------------------------------------------------


class Collection:
    """A sharded collection of vectors on a Dask distributed cluster.

    Make one with ``Collection.create`` or ``Collection.open``; every call
    waits at most ``timeout`` seconds for the cluster (TimeoutError). Vectors
    and queries are numpy arrays (or lists) as for ``vantrel.Index``; ``add``
    also takes a 2-D ``dask.array``. Errors of a shard raise the class of
    their kind (``vantrel.IdInUseError``, ...) with "Shard {s} of the
    collection at {path}: " before the library's message and ``.shard`` set.
    Use the collection from one thread at a time, and write to it through
    one handle at a time.
    """

    def __init__(self, client, path: str, manifest: dict, owners: list[str], handle: str, read_only: bool,
                 timeout: float, next_id: int):
        self._client = client
        self._path = path
        self._manifest = manifest
        self._owners = owners
        self._handle = handle
        self._read_only = read_only
        self._timeout = timeout
        self._next_id = next_id
        self._written_next_id = manifest["next_id"]
        self._closed = False

    # -- making and opening

    @classmethod
    def create(cls, client, path, dimensions: int, *, shards: int, metric: str | None = None,
               precision: str | None = None, max_connections: int = 16, ef_construction: int = 200,
               ef_search: int = 50, timeout: float = 300) -> Collection:
        """Creates a collection of ``shards`` shards at ``path`` (a directory on
        the workers' machines; a relative path is taken from this process's
        working directory) and opens it as its writer. Shards are placed on
        the cluster's workers in turn. The settings are those of
        ``vantrel.Index``. Refuses a path that holds a collection already."""
        path = os.path.abspath(os.fspath(path))
        dimensions = _positive(dimensions, "dimensions", 1, 4096,
                               "pass the length of the vectors the collection will hold, such as 384")
        shards = _positive(shards, "shards", 1, 65536, "a few shards per worker suit most collections")
        settings = {"metric": metric or "euclidean", "precision": precision or "full",
                    "max_connections": max_connections, "ef_construction": ef_construction,
                    "ef_search": ef_search}
        for name in ("max_connections", "ef_construction", "ef_search"):
            _positive(settings[name], name, 1, 2**31 - 1, "see help(vantrel.Index)")
        if settings["metric"] not in ("euclidean", "cosine"):
            raise InvalidArgumentError(_message(f"metric is {metric!r}, which is no metric",
                                                'pass "euclidean" or "cosine"'))
        if settings["precision"] not in ("full", "half"):
            raise InvalidArgumentError(_message(f"precision is {precision!r}, which is no precision",
                                                'pass "full" or "half"'))
        _install_registry(client, timeout)
        workers = sorted(_live_workers(client).items(), key=lambda item: (item[1], item[0]))
        if not workers:
            raise OtherError(_message("The cluster has no workers", "start workers, or wait for them to connect"))
        files = [f"shard-{s:05d}.vantrel" for s in range(shards)]
        placement = [{"file": files[s], "host": workers[s % len(workers)][1], "worker": workers[s % len(workers)][0]}
                     for s in range(shards)]
        manifest = {"format": _FORMAT_NAME, "version": FORMAT_VERSION, "dimensions": dimensions, **settings,
                    "shards": shards, "routing": _ROUTING, "next_id": 0, "generation": 0, "placement": placement}
        collection = cls(client, path, manifest, [p["worker"] for p in placement], uuid.uuid4().hex, False,
                         timeout, 0)
        hosts = collection._host_workers()
        made = collection._wait({host: client.submit(_task_prepare, path, files, workers=[address],
                                                     allow_other_workers=False, pure=False)
                                 for host, address in hosts.items()}, owners=hosts)
        collection._raise_first(made)
        try:
            collection._open_shards(create=True)
            collection._write_manifest()
        except BaseException:
            collection._undo_open(remove=(files, made, hosts))
            raise
        return collection

    @classmethod
    def open(cls, client, path, *, read_only: bool = False, ef_search: int | None = None,
             timeout: float = 300) -> Collection:
        """Opens an existing collection: as its writer, or with
        ``read_only=True`` as readers that follow the writers' commits. Each
        shard opens on the worker the manifest names, or, when that worker is
        gone, on a live worker of the same machine; a writer's open repairs a
        shard whose worker died during a commit. ``ef_search`` overrides the
        collection's for this handle."""
        path = os.path.abspath(os.fspath(path))
        _install_registry(client, timeout)
        live = _live_workers(client)
        if not live:
            raise OtherError(_message("The cluster has no workers", "start workers, or wait for them to connect"))
        hosts = {}
        for address, host in sorted(live.items()):
            hosts.setdefault(host, address)
        probe = cls(client, path, {"shards": 0, "next_id": 0}, [], "", True, timeout, 0)
        found = probe._wait({host: client.submit(_task_read_manifest, path, workers=[address],
                                                 allow_other_workers=False, pure=False)
                             for host, address in hosts.items()}, owners=hosts)
        probe._raise_first(found)
        manifests = [_parse_manifest(path, answer[1]) for answer in found.values() if answer[0] == "manifest"]
        if not manifests:
            states = {answer[0] for answer in found.values()}
            if states == {"missing"}:
                raise NotFoundError(_message(f"There is no collection at {path} on the workers' machines",
                                             "create it with Collection.create, or check the path"))
            raise NotAnIndexError(_message(f"{path} is not a Vantrel collection: it has no {MANIFEST_NAME}",
                                           "open the directory Collection.create made"))
        manifest = max(manifests, key=lambda m: m["generation"])
        if ef_search is not None:
            manifest = {**manifest, "ef_search": _positive(ef_search, "ef_search", 1, 2**31 - 1,
                                                           "see help(vantrel.Index)")}
        collection = cls(client, path, manifest, [p["worker"] for p in manifest["placement"]],
                         uuid.uuid4().hex, read_only, timeout, manifest["next_id"])
        collection._written_next_id = max(m["next_id"] for m in manifests)
        collection._place(live)
        try:
            collection._open_shards(create=False)
            stats = collection._each_shard(_task_stats)
            collection._next_id = max([collection._written_next_id] + [s[2] + 1 for s in stats.values()])
            if not read_only and collection._placement_changed():
                collection._write_manifest()
        except BaseException:
            collection._undo_open()
            raise
        return collection

    def recover(self) -> list[int]:
        """Reopens every shard whose worker is gone on a live worker of the
        same machine (the file's repair runs as for any writer open), and any
        shard its worker no longer holds. Returns the shards that moved to
        another worker."""
        self._check_open()
        before = list(self._owners)
        self._place(_live_workers(self._client))
        self._open_shards(create=False)
        gone = [s for s in range(self.shards) if self._owners[s] != before[s]]
        if not self._read_only and self._placement_changed():
            self._write_manifest()
        return gone

    def close(self, *, flush: bool | None = None) -> None:
        """Closes the shards on their workers, as ``vantrel.Index.close``:
        flush=None discards unflushed changes with a ResourceWarning naming
        the shards that had any; flush=True flushes first (and raises,
        leaving the collection open, if that fails); flush=False discards
        them silently. Closing twice does nothing."""
        if self._closed:
            return
        if flush and not self._read_only:
            self.flush()
        self._closed = True
        discarded = self._close_shards()
        if discarded and flush is None:
            warnings.warn(_message(
                f"The collection at {self._path} was closed with unflushed changes on shard"
                f"{'s' if len(discarded) > 1 else ''} {', '.join(map(str, discarded))}, which are discarded",
                "call flush() to keep them, or close(flush=False) to discard them without this warning; a `with` "
                "block flushes when it ends without an exception"), ResourceWarning, stacklevel=2)

    def __enter__(self) -> Collection:
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        """Flushes a writer when the block ends without an exception,
        discards its unflushed changes when it raises; then closes."""
        self.close(flush=exc_type is None)

    # -- writing

    def add(self, vectors, ids=None):
        """Stores vectors in their shards and returns their ids, as
        ``vantrel.Index.add`` does (an int for one 1-D vector, else a uint64
        array). ``vectors`` may be a 2-D ``dask.array``: its blocks are split
        by shard on the workers and sent to the shards' workers, never
        gathered here. Ids the collection gives are unique across shards.
        A batch is checked whole first; if a shard still refuses its part,
        the parts other shards stored are deleted again before the error."""
        self._check_writable()
        if isinstance(vectors, dask.array.Array):
            return self._add_dask(vectors, ids)
        rows, one = _as_rows(vectors, self.dimensions)
        if ids is None:
            given = np.arange(self._next_id, self._next_id + len(rows), dtype=np.uint64)
            if self._next_id + len(rows) > _LARGEST_ID + 1:
                raise InvalidArgumentError(_message("No ids are left for add to give",
                                                    "choose free ids yourself with ids="))
        else:
            given, one_id = _as_ids(ids)
            if one and not one_id or not one and one_id:
                raise InvalidArgumentError(_message(
                    f"{'one id' if one_id else f'{len(given)} ids'} were given for "
                    f"{'one vector' if one else f'{len(rows)} vectors'}", "give one id per vector, in the same order"))
            if len(given) != len(rows):
                raise InvalidArgumentError(_message(f"{len(given)} ids were given for {len(rows)} vectors",
                                                    "give one id per vector, in the same order"))
            _check_new_ids(given)
        if len(rows):
            owner = shard_of(given, self.shards)
            parts = {s: (rows[owner == s], given[owner == s]) for s in np.unique(owner).tolist()}
            futures, outcome = {}, {}
            for s, (part, part_ids) in parts.items():
                sent = self._send([part, part_ids], self._owners[s])
                if sent is None:
                    outcome[s] = self._unavailable([s])
                    continue
                futures[s] = self._client.submit(_task_add, self._spec(s), *sent, workers=[self._owners[s]],
                                                 allow_other_workers=False, pure=False)
            outcome.update(self._wait(futures))
            self._undo_failed_add(outcome, {s: p[1] for s, p in parts.items()})
            self._next_id = max(self._next_id, int(given.max()) + 1)
        return int(given[0]) if one else given

    def _add_dask(self, vectors, ids):
        if vectors.ndim != 2:
            raise InvalidArgumentError(_message(f"vectors has shape {vectors.shape}, but a dask array has to hold one "
                                      "vector per row (2-D)", "reshape it to (count, dimensions)"))
        if vectors.shape[1] != self.dimensions:
            raise DimensionMismatchError(_message(
                f"vectors has rows of {vectors.shape[1]} floats, but this collection holds vectors of "
                f"{self.dimensions}", f"pass an array of shape (count, {self.dimensions})"))
        if vectors.dtype.kind != "f":
            raise ArgumentTypeError(_message(f"vectors has dtype {vectors.dtype}, but has to hold floating-point numbers",
                                     "convert it with .astype(numpy.float32)"))
        if any(math.isnan(c) for c in vectors.chunks[0]):
            raise InvalidArgumentError(_message("vectors has blocks of unknown length",
                                                "call vectors.compute_chunk_sizes() first"))
        vectors = vectors.rechunk({1: -1})
        lengths = vectors.chunks[0]
        starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        count = int(starts[-1])
        if ids is None:
            if self._next_id + count > _LARGEST_ID + 1:
                raise InvalidArgumentError(_message("No ids are left for add to give",
                                                    "choose free ids yourself with ids="))
            id_blocks = [None] * len(lengths)
        elif isinstance(ids, dask.array.Array):
            if ids.shape != (count,):
                raise InvalidArgumentError(_message(f"ids has shape {ids.shape} for {count} vectors",
                                                    "give one id per vector, in the same order"))
            id_blocks = list(ids.rechunk((lengths,)).to_delayed().ravel())
        else:
            given, _ = _as_ids(ids)
            if len(given) != count:
                raise InvalidArgumentError(_message(f"{len(given)} ids were given for {count} vectors",
                                                    "give one id per vector, in the same order"))
            _check_new_ids(given)
            id_blocks = [given[starts[b]:starts[b + 1]] for b in range(len(lengths))]
        if count == 0:
            return np.empty(0, dtype=np.uint64)
        blocks = vectors.to_delayed().ravel()
        routed = self._client.compute([
            dask.delayed(_task_route, pure=False)(block, id_blocks[b], self._next_id + int(starts[b]),
                                                  int(starts[b]), self.shards)
            for b, block in enumerate(blocks)])
        picked = {s: [self._client.submit(_task_pick, part, s, pure=False) for part in routed]
                  for s in range(self.shards)}
        futures = {s: self._client.submit(_task_add_parts, self._spec(s), picked[s], workers=[self._owners[s]],
                                          allow_other_workers=False, pure=False) for s in range(self.shards)}
        try:
            outcome = self._wait(futures)
            added = {s: r for s, r in outcome.items() if not isinstance(r, BaseException)}
            self._undo_failed_add(outcome, added)
            if ids is None:
                result = np.arange(self._next_id, self._next_id + count, dtype=np.uint64)
            else:
                result = given if not isinstance(ids, dask.array.Array) else np.concatenate(
                    [f.result(timeout=self._timeout) for f in self._client.compute(id_blocks)])
                result = _as_ids(result)[0]
            largest = max((int(a.max()) for a in added.values() if a.size), default=-1)
            self._next_id = max(self._next_id + (count if ids is None else 0), largest + 1)
            return result
        finally:
            for future in routed + [f for fs in picked.values() for f in fs]:
                future.release()

    def _undo_failed_add(self, outcome: dict, ids: dict) -> None:
        failed = {s: r for s, r in outcome.items() if isinstance(r, BaseException)}
        if not failed:
            return
        stored = {s: ids[s] for s in outcome if s not in failed and len(ids[s])}
        if stored:
            self._wait({s: self._client.submit(_task_delete, self._spec(s), part, workers=[self._owners[s]],
                                               allow_other_workers=False, pure=False)
                        for s, part in stored.items()})
        raise failed[min(failed)]

    def delete(self, ids):
        """Deletes the vectors of ids (one id or a list): for one id, True if
        it was present; for a list, a bool array. Durable after flush()."""
        self._check_writable()
        array, one = _as_ids(ids)
        present = self._by_shard(array, _task_delete)
        return bool(present[0]) if one else present

    def flush(self) -> None:
        """Makes every shard's changes durable. Runs on every shard even when
        some fail; then raises the first failure's class with every failed
        shard named (``.failures`` maps shard to error)."""
        self._check_writable()
        if self._next_id != self._written_next_id:
            self._write_manifest()
        self._on_all(_task_flush, "Flush")

    def compact(self) -> None:
        """Flushes and compacts every shard (as ``vantrel.Index.compact``),
        reporting failed shards as flush() does."""
        self._check_writable()
        if self._next_id != self._written_next_id:
            self._write_manifest()
        self._on_all(_task_compact, "Compaction")

    # -- reading

    def search(self, queries, k: int = 10, *, allowed=None, excluded=None, ef: int | None = None,
               partial: bool = False):
        """The k nearest stored vectors of each query over all shards.

        One task per shard searches the whole batch on its worker; the k best
        of the shards' lists are merged here (by distance, then id). Returns
        (ids, distances) shaped as ``vantrel.Index.search``'s (k columns, or
        as many as the shards hold vectors when that is fewer). ``allowed``
        and ``excluded`` are routed so each shard gets only its own ids
        (both given: the allowed ids that are not excluded);
        ``ef`` is each shard's beam width for this call. With
        ``partial=True`` shards whose worker is gone are left out and a third
        item lists them: (ids, distances, missing); otherwise such a shard
        raises ShardUnavailableError."""
        self._check_open()
        rows, one = _as_rows(queries, self.dimensions, "queries")
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
            raise ArgumentTypeError(_message(f"k is {k!r}, but has to be an integer", "pass how many results to return"))
        if k < 1:
            raise InvalidArgumentError(_message(f"k is {k}, but has to be at least 1",
                                                "pass how many results to return, such as 10"))
        filters = {s: (None, None) for s in range(self.shards)}
        for position, given in ((0, allowed), (1, excluded)):
            if given is not None:
                array, _ = _as_ids(given, "allowed" if position == 0 else "excluded")
                owner = shard_of(array, self.shards)
                for s in range(self.shards):
                    pair = list(filters[s])
                    pair[position] = array[owner == s]
                    filters[s] = tuple(pair)
        # A shard whose worker is gone shows as such while its task waits (_wait).
        missing: list[int] = []
        reachable = list(range(self.shards))
        found = []
        if reachable and len(rows):
            sent = {owner: self._send([rows], owner) for owner in sorted({self._owners[s] for s in reachable})}
            outcome = {s: self._unavailable([s]) for s in reachable if sent[self._owners[s]] is None}
            futures = {s: self._client.submit(_task_search, self._spec(s), sent[self._owners[s]][0], int(k),
                                              *filters[s], ef, workers=[self._owners[s]], allow_other_workers=False,
                                              pure=False)
                       for s in reachable if s not in outcome}
            outcome.update(self._wait(futures))
            for placed in sent.values():
                if placed is not None and isinstance(placed[0], distributed.Future):
                    placed[0].release()
            lost = sorted(s for s, r in outcome.items() if isinstance(r, ShardUnavailableError))
            if lost and not partial:
                raise self._unavailable(lost)
            for s in sorted(outcome):
                if isinstance(outcome[s], BaseException) and s not in lost:
                    raise outcome[s]
            missing = sorted(missing + lost)
            found = [outcome[s] for s in sorted(outcome) if s not in lost]
        ids, distances = _merge(found, len(rows), int(k))
        if one:
            ids, distances = ids[0], distances[0]
        return (ids, distances, missing) if partial else (ids, distances)

    def get(self, id):
        """The stored vector of one id (float32), or None when it is not
        present; given many ids, a float32 array of one row per id, all NaN
        for an id that is not present."""
        self._check_open()
        array, one = _as_ids(id, "id")
        owner = shard_of(array, self.shards)
        if one:
            s = int(owner[0])
            return self._wait({s: self._submit(s, _task_get, int(array[0]))}, raise_first=True)[s]
        rows = np.full((len(array), self.dimensions), np.nan, dtype=np.float32)
        futures = {s: self._submit(s, _task_get, array[owner == s]) for s in np.unique(owner).tolist()}
        for s, found in self._wait(futures, raise_first=True).items():
            rows[owner == s] = found
        return rows

    def contains(self, ids):
        """Whether each id is live: a bool for one id, a bool array for a list."""
        self._check_open()
        array, one = _as_ids(ids)
        present = self._by_shard(array, _task_contains)
        return bool(present[0]) if one else present

    def __contains__(self, id) -> bool:
        try:
            return self.contains(id) is True
        except (TypeError, ValueError):
            return False

    def __len__(self) -> int:
        return sum(s[0] for s in self._each_shard(_task_stats).values())

    def shard_sizes(self) -> list[tuple[int, int]]:
        """(live, deleted) vectors of each shard."""
        stats = self._each_shard(_task_stats)
        return [(stats[s][0], stats[s][1]) for s in range(self.shards)]

    def ids(self) -> np.ndarray:
        """Every live id, shard by shard (gathered here: 8 bytes an id)."""
        found = self._each_shard(_task_ids)
        return np.concatenate([found[s] for s in range(self.shards)]) if found else np.empty(0, np.uint64)

    # -- settings

    @property
    def path(self) -> str:
        return self._path

    @property
    def shards(self) -> int:
        return self._manifest["shards"]

    @property
    def dimensions(self) -> int:
        return self._manifest["dimensions"]

    @property
    def metric(self) -> str:
        return self._manifest["metric"]

    @property
    def precision(self) -> str:
        return self._manifest["precision"]

    @property
    def read_only(self) -> bool:
        return self._read_only

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def placement(self) -> list[dict]:
        """Each shard's file, machine and worker address."""
        return [{"shard": s, "file": os.path.join(self._path, p["file"]), "host": p["host"],
                 "worker": self._owners[s]} for s, p in enumerate(self._manifest["placement"])]

    def __repr__(self) -> str:
        return (f"<vantrel.cluster.Collection {self._path!r} shards={self.shards} dimensions={self.dimensions} "
                f"{'reader' if self._read_only else 'writer'}{' closed' if self._closed else ''}>")

    # -- plumbing

    def _spec(self, s: int) -> _Shard:
        m = self._manifest
        return _Shard(self._path, s, os.path.join(self._path, m["placement"][s]["file"]), m["dimensions"],
                      (m["metric"], m["precision"], m["max_connections"], m["ef_construction"], m["ef_search"]),
                      self._handle, self._read_only)

    def _submit(self, s: int, task, *args):
        return self._client.submit(task, self._spec(s), *args, workers=[self._owners[s]],
                                   allow_other_workers=False, pure=False)

    def _check_open(self) -> None:
        if self._closed:
            raise InvalidArgumentError(_message("The collection is closed", "open it again"))

    def _check_writable(self) -> None:
        self._check_open()
        if self._read_only:
            raise ReadOnlyError(_message(f"The collection at {self._path} was opened read-only",
                                         "open it without read_only=True to change it"))

    def _host_workers(self) -> dict[str, str]:
        """One worker per machine that holds shards: a live one when there is."""
        live = _live_workers(self._client)
        hosts: dict[str, str] = {}
        for s, p in enumerate(self._manifest["placement"]):
            hosts.setdefault(p["host"], self._owners[s])
        for address, host in sorted(live.items()):
            if host in hosts and hosts[host] not in live:
                hosts[host] = address
        return hosts

    def _place(self, live: dict[str, str]) -> None:
        """Keeps each shard on its worker while that lives on the shard's
        machine; else chooses the live worker of that machine that holds the
        fewest shards."""
        load = {address: 0 for address in live}
        for owner in self._owners:
            if owner in load:
                load[owner] += 1
        orphans = []
        for s, p in enumerate(self._manifest["placement"]):
            if live.get(self._owners[s]) != p["host"]:
                candidates = sorted((load[a], a) for a, host in live.items() if host == p["host"])
                if not candidates:
                    orphans.append(s)
                    continue
                self._owners[s] = candidates[0][1]
                load[candidates[0][1]] += 1
        if orphans:
            hosts = sorted({self._manifest["placement"][s]["host"] for s in orphans})
            several = len(orphans) > 1
            raise ShardUnavailableError(_message(
                f"Shard{'s' if several else ''} {', '.join(map(str, orphans))} of the collection at {self._path} "
                f"{'lie' if several else 'lies'} on {', '.join(hosts)}, where no worker runs",
                "start a worker there (dask worker <scheduler address>), then open the collection again"), orphans)

    def _placement_changed(self) -> bool:
        return any(p["worker"] != self._owners[s] for s, p in enumerate(self._manifest["placement"]))

    def _write_manifest(self) -> None:
        next_id = self._next_id
        manifest = {**self._manifest, "next_id": next_id, "generation": self._manifest["generation"] + 1,
                    "placement": [{**p, "worker": self._owners[s]}
                                  for s, p in enumerate(self._manifest["placement"])]}
        text = json.dumps(manifest, indent=1) + "\n"
        hosts = self._host_workers()
        self._wait({host: self._client.submit(_task_write_manifest, self._path, text, workers=[address],
                                              allow_other_workers=False, pure=False)
                    for host, address in hosts.items()}, owners=hosts, raise_first=True)
        self._manifest = manifest
        self._written_next_id = next_id

    def _open_shards(self, create: bool) -> None:
        """Opens every shard on its worker (a no-op where it is open already).
        An existing shard whose new worker dies before it opens is placed
        again, a few times."""
        shards = list(range(self.shards))
        for attempt in range(3):
            outcome = self._wait({s: self._submit(s, _task_open, create) for s in shards})
            lost = [s for s, r in outcome.items() if isinstance(r, ShardUnavailableError)]
            if not lost or create or attempt == 2:
                self._raise_first(outcome)
                return
            self._place(_live_workers(self._client))
            shards = lost

    def _undo_open(self, remove=None) -> None:
        """After a failed create or open: closes what opened (and, for a
        create, removes its files); the first error stays the one raised."""
        try:
            self._close_shards()
            if remove is not None:
                files, made, hosts = remove
                self._wait({host: self._client.submit(_task_remove, self._path, files, made[host], workers=[address],
                                                      allow_other_workers=False, pure=False)
                            for host, address in hosts.items()}, owners=hosts)
        except Exception:
            pass

    def _close_shards(self) -> list[int]:
        """Closes every shard whose worker lives; the shards that had unflushed changes."""
        live = _live_workers(self._client)
        futures = {s: self._submit(s, _task_close) for s in range(self.shards) if self._owners[s] in live}
        outcome = self._wait(futures) if futures else {}
        return sorted(s for s, discarded in outcome.items() if discarded is True)

    def _each_shard(self, task) -> dict:
        self._check_open()
        return self._wait({s: self._submit(s, task) for s in range(self.shards)}, raise_first=True)

    def _on_all(self, task, what: str) -> None:
        outcome = self._wait({s: self._submit(s, task) for s in range(self.shards)})
        failures = {s: r for s, r in outcome.items() if isinstance(r, BaseException)}
        if failures:
            first = failures[min(failures)]
            kind = type(first) if isinstance(first, Error) else OtherError
            lines = "; ".join(str(failures[s]).split("\nhelp:")[0] for s in sorted(failures))
            error = kind(_message(f"{what} failed on {len(failures)} of {self.shards} shards "
                                  f"({', '.join(map(str, sorted(failures)))}): {lines}",
                                  "the other shards are done; see each shard's error, then call "
                                  f"{what.lower() if what == 'Flush' else 'compact'}() again"))
            error.failures = failures
            if isinstance(first, ShardUnavailableError):
                error.shards = sorted(failures)
            raise error from first

    def _by_shard(self, ids: np.ndarray, task) -> np.ndarray:
        """Runs task(spec, ids of the shard) on each shard with ids and puts
        the per-id answers back in the ids' order."""
        answer = np.zeros(len(ids), dtype=bool)
        if not len(ids):
            return answer
        owner = shard_of(ids, self.shards)
        futures = {s: self._submit(s, task, ids[owner == s]) for s in np.unique(owner).tolist()}
        outcome = self._wait(futures, raise_first=True)
        for s, values in outcome.items():
            answer[owner == s] = values
        return answer

    def _unavailable(self, shards: list[int]) -> ShardUnavailableError:
        gone = ", ".join(f"{s} (worker {self._owners[s]})" for s in shards)
        return ShardUnavailableError(_message(
            f"Shard{'s' if len(shards) > 1 else ''} {gone} of the collection at {self._path} "
            f"{'are' if len(shards) > 1 else 'is'} unavailable: the worker is gone",
            "call recover() to reopen them on a live worker of the same machine, or search with partial=True"),
            shards)

    def _send(self, values: list, owner: str) -> list | None:
        """Places arrays on the owner's worker straight from here (futures
        of them), or None when that worker is gone. Small ones are returned
        as they are, to travel inside the task: a round trip less."""
        if sum(getattr(v, "nbytes", 0) for v in values) <= _INLINE_BYTES:
            return values
        try:
            return self._client.scatter(values, workers=[owner], hash=False, timeout=self._timeout)
        except Exception:
            if owner in _live_workers(self._client):
                raise
            return None

    def _gone(self, key, owner: str) -> ShardUnavailableError:
        if isinstance(key, int):
            return self._unavailable([key])
        return ShardUnavailableError(_message(f"The worker {owner} on {key} left the cluster during a call",
                                              "call it again"))

    def _wait(self, futures: dict, owners: dict | None = None, raise_first: bool = False) -> dict:
        """Waits for futures keyed by shard (or machine, with their workers
        in owners); returns each one's result or exception. A future whose
        worker leaves the cluster is cancelled and answered with
        ShardUnavailableError; past the timeout every pending one is
        cancelled and TimeoutError raised."""
        owners = owners if owners is not None else {s: self._owners[s] for s in futures}
        deadline = time.monotonic() + self._timeout
        outcome: dict = {}
        pending = dict(futures)
        while pending:
            key, future = next(iter(pending.items()))
            poll = min(_POLL_SECONDS, max(0.01, deadline - time.monotonic()))
            cancelled = False
            try:
                # The result is fetched from the worker, which may die first: that waits with a timeout too.
                outcome[key] = future.result(timeout=poll)
                del pending[key]
                continue
            except (concurrent.futures.CancelledError, asyncio.CancelledError):
                cancelled = True
            except Exception as error:
                if future.status == "error":  # the task's own error
                    outcome[key] = error
                    del pending[key]
                    continue
                # A result that turns cancelled while fetched raises other errors in some releases of Dask.
                if future.status == "cancelled":
                    cancelled = True
                elif not isinstance(error, (TimeoutError, asyncio.TimeoutError)):
                    raise
            if cancelled:
                # The scheduler cancels a task whose input was lost with its worker.
                del pending[key]
                if owners[key] not in _live_workers(self._client):
                    outcome[key] = self._gone(key, owners[key])
                else:
                    outcome[key] = OtherError(_message("The cluster cancelled a call of the collection",
                                                       "call it again"))
                continue
            live = _live_workers(self._client)
            for key in [k for k in pending if owners[k] not in live]:
                pending.pop(key).cancel()
                outcome[key] = self._gone(key, owners[key])
            if pending and time.monotonic() >= deadline:
                for future in pending.values():
                    future.cancel()
                raise TimeoutError(_message(
                    f"The cluster did not answer within {self._timeout} s for "
                    f"{'shards' if isinstance(next(iter(pending)), int) else 'machines'} "
                    f"{', '.join(map(str, pending))}",
                    "check the workers (dashboard, logs), or open the collection with a longer timeout"))
        if raise_first:
            self._raise_first(outcome)
        return outcome

    @staticmethod
    def _raise_first(outcome: dict) -> None:
        for key in sorted(outcome, key=str):
            if isinstance(outcome[key], BaseException):
                raise outcome[key]


def _merge(found: list, count: int, k: int) -> tuple[np.ndarray, np.ndarray]:
    """The k best of each row over the shards' lists, by distance, then id."""
    if not found:
        return np.empty((count, 0), dtype=np.uint64), np.empty((count, 0), dtype=np.float32)
    ids = np.concatenate([np.asarray(f[0]).reshape(count, -1) for f in found], axis=1)
    distances = np.concatenate([np.asarray(f[1]).reshape(count, -1) for f in found], axis=1)
    order = np.lexsort((ids, distances))[:, :k]
    return np.take_along_axis(ids, order, axis=1), np.take_along_axis(distances, order, axis=1)


def _live_workers(client) -> dict[str, str]:
    """Address to machine of every worker in the cluster now."""
    workers = client.scheduler_info()["workers"]
    return {address: info.get("host") or address.split("://")[-1].rsplit(":", 1)[0]
            for address, info in workers.items()}


def _has_registry(dask_worker) -> bool:
    return _PLUGIN_NAME in dask_worker.plugins


_install_lock = threading.Lock()


def _install_registry(client, timeout: float) -> None:
    """Installs the shard registry on every worker (and, through the
    scheduler, on workers that join later) unless all have one already;
    installing anew would close the shards a registry holds."""
    with _install_lock:
        present = client.run(_has_registry, wait=True)
        if not present or not all(present.values()):
            missing = [a for a, has in present.items() if not has]
            if len(missing) == len(present):
                client.register_worker_plugin(ShardRegistry(), name=_PLUGIN_NAME)
            else:
                client.run(_add_registry, workers=missing, wait=True)


async def _add_registry(dask_worker) -> None:
    if _PLUGIN_NAME not in dask_worker.plugins:
        await dask_worker.plugin_add(ShardRegistry(), name=_PLUGIN_NAME)
