"""The client side: Collection, which routes each call's ids to the shards,
runs one task per shard on the shard's worker, waits for them (naming the
shards whose worker is gone) and merges their answers.

A Collection handle is used from one thread at a time.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import json
import math
import os
import time
import uuid
import warnings

import dask
import dask.array
import distributed
import numpy as np

from .. import (
    DimensionMismatchError,
    Error,
    InvalidArgumentError,
    NotAnIndexError,
    NotFoundError,
    OtherError,
    ReadOnlyError,
)
from .checks import _LARGEST_ID, _as_ids, _as_rows, _check_new_ids, _message, _positive
from .errors import ShardUnavailableError
from .manifest import (
    _FORMAT_NAME,
    _ROUTING,
    FORMAT_VERSION,
    MANIFEST_NAME,
    _parse_manifest,
    _task_prepare,
    _task_read_manifest,
    _task_remove,
    _task_write_manifest,
)
from .registry import _install_registry, _Shard, live_clients
from .routing import shard_of
from .tasks import (
    _task_add,
    _task_add_parts,
    _task_close,
    _task_compact,
    _task_contains,
    _task_delete,
    _task_flush,
    _task_get,
    _task_ids,
    _task_open,
    _task_pick,
    _task_route,
    _task_search,
    _task_counts,
    _task_largest_id,
)

_POLL_SECONDS = 0.5
_INLINE_BYTES = 256 * 1024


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
        self._client_id = client.id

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
        made = collection._wait(_on_machines(client, hosts, _task_prepare, path, files), owners=hosts)
        collection._raise_first(made)
        try:
            collection._open_shards(create=True)
            collection._write_manifest()
        except BaseException:
            collection._undo_open(remove=(files, made, hosts))
            raise
        return collection

    @classmethod
    def open(cls, client, path, *, read_only: bool = False, ef_search: int | None = None, take_over: bool = False,
             timeout: float = 300) -> Collection:
        """Opens an existing collection: as its writer, or with
        ``read_only=True`` as readers that follow the writers' commits. Each
        shard opens on the worker the manifest names, or, when that worker is
        gone, on a live worker of the same machine; a writer's open repairs a
        shard whose worker died during a commit. ``ef_search`` overrides the
        collection's for this handle.

        A writer refuses a collection another handle writes to (LockedError)
        while that handle's client is connected to the scheduler; the shards
        of a client that left are released. ``take_over=True`` takes the
        collection over from another handle on purpose (its client hung, or
        the scheduler has not yet seen it go): that handle's unflushed
        changes are discarded and its calls fail from then on."""
        path = os.path.abspath(os.fspath(path))
        _install_registry(client, timeout)
        live = _live_workers(client)
        if not live:
            raise OtherError(_message("The cluster has no workers", "start workers, or wait for them to connect"))
        hosts = {}
        for address, host in sorted(live.items()):
            hosts.setdefault(host, address)
        probe = cls(client, path, {"shards": 0, "next_id": 0}, [], "", True, timeout, 0)
        found = probe._wait(_on_machines(client, hosts, _task_read_manifest, path), owners=hosts)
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
            collection._open_shards(create=False, take_over=take_over)
            largest = collection._each_shard(_task_largest_id)
            collection._next_id = max([collection._written_next_id] + [i + 1 for i in largest.values()])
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
            # Reserved before any task starts: whatever happens to this add, its ids are not given again.
            self._next_id = max(self._next_id, int(given.max()) + 1)
            owner = shard_of(given, self.shards)
            futures, outcome = {}, {}
            try:
                for s in np.unique(owner).tolist():
                    sent = self._send([rows[owner == s], given[owner == s]], self._owners[s])
                    if sent is None:
                        outcome[s] = self._unavailable([s])
                        continue
                    futures[s] = self._submit(s, _task_add, *sent)
            except BaseException:
                self._settle_add(futures, outcome, failed=True)
                raise
            self._settle_add(futures, outcome)
        return int(given[0]) if one else given

    def _add_dask(self, vectors, ids):
        if vectors.ndim != 2:
            raise ValueError(_message(f"vectors has shape {vectors.shape}, but a dask array has to hold one "
                                      "vector per row (2-D)", "reshape it to (count, dimensions)"))
        if vectors.shape[1] != self.dimensions:
            raise DimensionMismatchError(_message(
                f"vectors has rows of {vectors.shape[1]} floats, but this collection holds vectors of "
                f"{self.dimensions}", f"pass an array of shape (count, {self.dimensions})"))
        if vectors.dtype.kind != "f":
            raise TypeError(_message(f"vectors has dtype {vectors.dtype}, but has to hold floating-point numbers",
                                     "convert it with .astype(numpy.float32)"))
        if any(math.isnan(c) for c in vectors.chunks[0]):
            raise InvalidArgumentError(_message("vectors has blocks of unknown length",
                                                "call vectors.compute_chunk_sizes() first"))
        vectors = vectors.rechunk({1: -1})
        lengths = vectors.chunks[0]
        starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        count = int(starts[-1])
        first = self._next_id
        if ids is None:
            if first + count > _LARGEST_ID + 1:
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
        # Reserved before any task starts, as for an add of numpy rows.
        if ids is None:
            self._next_id = first + count
        elif not isinstance(ids, dask.array.Array):
            self._next_id = max(first, int(given.max()) + 1)
        blocks = vectors.to_delayed().ravel()
        routed, picked, futures, outcome = [], {}, {}, {}
        try:
            routed = self._client.compute([
                dask.delayed(_task_route, pure=False)(block, id_blocks[b], first + int(starts[b]), int(starts[b]),
                                                      self.shards)
                for b, block in enumerate(blocks)])
            picked = {s: [self._client.submit(_task_pick, part, s, pure=False) for part in routed]
                      for s in range(self.shards)}
            for s in range(self.shards):
                futures[s] = self._submit(s, _task_add_parts, picked[s])
        except BaseException:
            self._settle_add(futures, outcome, failed=True)
            self._release(routed, picked)
            raise
        try:
            added = self._settle_add(futures, outcome)
            if ids is None:
                result = np.arange(first, first + count, dtype=np.uint64)
            else:
                result = given if not isinstance(ids, dask.array.Array) else np.concatenate(
                    [f.result(timeout=self._timeout) for f in self._client.compute(id_blocks)])
                result = _as_ids(result)[0]
            largest = max((int(a.max()) for a in added.values() if a.size), default=-1)
            self._next_id = max(self._next_id, largest + 1)
            return result
        finally:
            self._release(routed, picked)

    @staticmethod
    def _release(routed: list, picked: dict) -> None:
        for future in routed + [f for fs in picked.values() for f in fs]:
            future.release()

    def _settle_add(self, futures: dict, outcome: dict, failed: bool = False) -> dict:
        """Waits for every shard's part of an add until it finished or its
        worker is gone, however long past the timeout that takes; then, if
        any part failed, the add timed out or the caller failed (failed),
        deletes the parts that were stored and raises. Returns each shard's
        stored ids. Deleting leaves deleted entries in the shards until they
        are compacted."""
        late = None
        try:
            outcome.update(self._wait(futures, settle=True))
        except TimeoutError as error:
            outcome.update(error.outcome)
            late = error
        stored = {s: r for s, r in outcome.items() if not isinstance(r, BaseException)}
        refused = {s: r for s, r in outcome.items() if isinstance(r, BaseException)}
        if not (failed or late or refused):
            return stored
        undo = {s: ids for s, ids in stored.items() if len(ids)}
        if undo:
            try:
                # Shards whose worker died meanwhile lost the part with their unflushed changes.
                self._wait({s: self._submit(s, _task_delete, ids) for s, ids in undo.items()}, settle=True)
            except TimeoutError:
                pass  # the deletes finished (or their worker went) before this returned
        if failed:
            return stored
        if late is not None:
            waited_for = str(late).split("\n")[0]
            raise TimeoutError(_message(
                f"{waited_for}; the add waited for them to finish and was undone: none of its "
                "vectors are stored and its ids are not given again",
                "open the collection with a longer timeout, or add in smaller batches")) from None
        unavailable = sorted(s for s, r in refused.items() if isinstance(r, ShardUnavailableError))
        others = sorted(s for s in refused if s not in unavailable)
        error = refused[others[0]] if others else self._unavailable(unavailable)
        error.failures = refused
        raise error

    def delete(self, ids):
        """Deletes the vectors of ids (one id or a list): for one id, True if
        it was present; for a list, a bool array. Durable after flush()."""
        self._check_writable()
        array, one = _as_ids(ids)
        present = self._by_shard(array, _task_delete)
        return bool(present[0]) if one else present

    def flush(self) -> None:
        """Makes every shard's changes durable. Commits every shard it can
        reach even when some fail (their worker gone, say); then raises the
        first failure's class with every failed shard named (``.failures``
        maps shard to error)."""
        self._commit(_task_flush, "Flush")

    def compact(self) -> None:
        """Flushes and compacts every shard (as ``vantrel.Index.compact``),
        reporting failed shards as flush() does."""
        self._commit(_task_compact, "Compaction")

    def _commit(self, task, what: str) -> None:
        """The manifest (when the next id moved) on every machine with a live
        worker, then task on every shard; a failure of either is raised once
        both ran, the shards' first."""
        self._check_writable()
        manifest_failure = None
        if self._next_id != self._written_next_id:
            try:
                self._write_manifest()
            except Exception as error:  # the shards commit all the same
                manifest_failure = error
        self._on_all(task, what)
        if manifest_failure is not None:
            raise manifest_failure

    # -- reading

    def search(self, queries, k: int = 10, *, allowed=None, excluded=None, ef: int | None = None,
               partial: bool = False):
        """The k nearest stored vectors of each query over all shards.

        One task per shard searches the whole batch on its worker; the k best
        of the shards' lists are merged here (by distance, then id). Returns
        (ids, distances) shaped as ``vantrel.Index.search``'s (k columns, or
        as many as the shards hold vectors when that is fewer). ``allowed``
        and ``excluded`` are routed so each shard gets only its own ids;
        ``ef`` is each shard's beam width for this call. With
        ``partial=True`` shards whose worker is gone are left out and a third
        item lists them: (ids, distances, missing); otherwise such a shard
        raises ShardUnavailableError."""
        self._check_open()
        rows, one = _as_rows(queries, self.dimensions, "queries")
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
            raise TypeError(_message(f"k is {k!r}, but has to be an integer", "pass how many results to return"))
        if k < 1:
            raise InvalidArgumentError(_message(f"k is {k}, but has to be at least 1",
                                                "pass how many results to return, such as 10"))
        if allowed is not None and excluded is not None:
            raise InvalidArgumentError(_message("Both allowed and excluded ids are given",
                                                "pass the ids a result may have, or those to leave out, not both"))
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
        return sum(live for live, _ in self._each_shard(_task_counts).values())

    def shard_sizes(self) -> list[tuple[int, int]]:
        """(live, deleted) vectors of each shard."""
        counts = self._each_shard(_task_counts)
        return [tuple(counts[s]) for s in range(self.shards)]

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
                      self._handle, self._read_only, self._client_id)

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
        live = _live_workers(self._client)
        # A machine without a live worker keeps its older copy; open takes the newest copy it finds.
        hosts = {host: address for host, address in self._host_workers().items() if address in live}
        outcome = self._wait(_on_machines(self._client, hosts, _task_write_manifest, self._path, text), owners=hosts)
        if any(not isinstance(r, BaseException) for r in outcome.values()):
            self._manifest = manifest
            self._written_next_id = next_id
        self._raise_first(outcome)

    def _open_shards(self, create: bool, take_over: bool = False) -> None:
        """Opens every shard on its worker (a no-op where it is open already).
        An existing shard whose new worker dies before it opens is placed
        again, a few times. A writer releases the shards of handles whose
        client is gone, or, with take_over, of any other handle."""
        shards = list(range(self.shards))
        clients = None if self._read_only else live_clients(self._client)
        for attempt in range(3):
            outcome = self._wait({s: self._submit(s, _task_open, create, clients, take_over) for s in shards})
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

    def _wait(self, futures: dict, owners: dict | None = None, raise_first: bool = False,
              settle: bool = False) -> dict:
        """Waits for futures keyed by shard (or machine, with their workers
        in owners); returns each one's result or exception. A future whose
        worker leaves the cluster is cancelled and answered with
        ShardUnavailableError. Past the timeout every pending one is
        cancelled and TimeoutError raised; with settle, the pending ones are
        waited for until they finish or their worker is gone, and then
        TimeoutError raised with every one's outcome in ``.outcome``."""
        owners = owners if owners is not None else {s: self._owners[s] for s in futures}
        deadline = time.monotonic() + self._timeout
        outcome: dict = {}
        pending = dict(futures)
        late = None
        while pending:
            key, future = next(iter(pending.items()))
            poll = _POLL_SECONDS if late else min(_POLL_SECONDS, max(0.01, deadline - time.monotonic()))
            cancelled = False
            try:
                # The result is fetched from the worker, which may die first: that waits with a timeout too.
                outcome[key] = future.result(timeout=poll)
                del pending[key]
                continue
            except (concurrent.futures.CancelledError, asyncio.CancelledError):
                cancelled = True
            except Exception as error:
                if future.status == "error":  # the task's own error, unless fetching it took longer than the poll
                    if isinstance(error, (TimeoutError, asyncio.TimeoutError)):
                        try:
                            error = future.exception(timeout=poll)
                        except (TimeoutError, asyncio.TimeoutError):
                            error = None  # fetched on a later turn
                    if error is not None:
                        outcome[key] = error
                        del pending[key]
                        continue
                # A result that turns cancelled while fetched raises other errors in some releases of Dask.
                elif future.status == "cancelled":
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
            if pending and late is None and time.monotonic() >= deadline:
                late = TimeoutError(_message(
                    f"The cluster did not answer within {self._timeout} s for "
                    f"{'shards' if isinstance(next(iter(pending)), int) else 'machines'} "
                    f"{', '.join(map(str, pending))}",
                    "check the workers (dashboard, logs), or open the collection with a longer timeout"))
                if not settle:
                    for future in pending.values():
                        future.cancel()
                    raise late
        if late is not None:
            late.outcome = outcome
            raise late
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


def _on_machines(client, hosts: dict[str, str], task, *args) -> dict:
    """Runs task(*args) on the given worker of each machine: futures by machine."""
    return {host: client.submit(task, *args, workers=[address], allow_other_workers=False, pure=False)
            for host, address in hosts.items()}


def _live_workers(client) -> dict[str, str]:
    """Address to machine of every worker in the cluster now."""
    workers = client.scheduler_info()["workers"]
    return {address: info.get("host") or address.split("://")[-1].rsplit(":", 1)[0]
            for address, info in workers.items()}
