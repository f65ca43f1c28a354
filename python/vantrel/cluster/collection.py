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
import re
import warnings
from dataclasses import replace

import dask
import dask.array
import distributed
import numpy as np

from .. import (
    NO_ID,
    ArgumentTypeError,
    DimensionMismatchError,
    Error,
    InvalidArgumentError,
    NotAnIndexError,
    NotFoundError,
    OtherError,
    ReadOnlyError,
)
from .checks import _LARGEST_ID, _as_ids, _as_rows, _check_new_ids, _message, _positive
from .errors import ReplicaLagError, ShardUnavailableError
from .manifest import (
    _FORMAT_NAME,
    _METRICS,
    _PRECISIONS,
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
    _Stale,
    _task_commit,
    _task_receive,
    _task_replica_state,
    _task_snapshot,
    _task_add,
    _task_add_parts,
    _task_close,
    _task_contains,
    _task_delete,
    _task_restore,
    _task_upsert,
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
        placement = manifest.get("placement", [])
        # Each shard's replicas: their workers, and the commit (sequence, digest) each holds as far as known.
        self._replica_owners = [[r["worker"] for r in p.get("replicas", [])] for p in placement]
        self._replica_held: list[list] = [[None] * len(p.get("replicas", [])) for p in placement]
        self._replica_blocks: list[list] = [[None] * len(p.get("replicas", [])) for p in placement]
        self._latest: list = [None] * len(placement)  # (sequence, digest) of each writer's last commit shipped
        self._dirty: set[int] = set()  # shards changed through this handle since their last commit
        self._promoted = False
        self._rates: dict[str, float] = {}  # worker: rows a second its searches answered lately

    # -- making and opening

    @classmethod
    def create(cls, client, path, dimensions: int, *, shards: int, metric: str | None = None,
               precision: str | None = None, max_connections: int = 16, ef_construction: int = 200,
               ef_search: int = 50, replicas: int = 1, timeout: float = 300) -> Collection:
        """Creates a collection of ``shards`` shards at ``path`` (a directory on
        the workers' machines; a relative path is taken from this process's
        working directory) and opens it as its writer. Shards are placed on
        the cluster's workers in turn. The settings are those of
        ``vantrel.Index``. Refuses a path that holds a collection already.

        ``replicas=R`` keeps each shard's committed file on R machines: the
        writer's and R-1 others, each a reader of its own copy, which every
        flush brings up to date. Searches spread their rows over the copies
        of a shard without unflushed changes; when a shard's writer is gone
        its replicas answer, and ``recover()`` (or a writer's ``open``)
        promotes the replica holding the newest commit to writer."""
        path = os.path.abspath(os.fspath(path))
        dimensions = _positive(dimensions, "dimensions", 1, 4096,
                               "pass the length of the vectors the collection will hold, such as 384")
        shards = _positive(shards, "shards", 1, 65536, "a few shards per worker suit most collections")
        settings = {"metric": metric or "euclidean", "precision": precision or "full",
                    "max_connections": max_connections, "ef_construction": ef_construction,
                    "ef_search": ef_search}
        for name in ("max_connections", "ef_construction", "ef_search"):
            _positive(settings[name], name, 1, 2**31 - 1, "see help(vantrel.Index)")
        if settings["metric"] not in _METRICS:
            raise InvalidArgumentError(_message(f"metric is {metric!r}, which is no metric",
                                                'pass "euclidean", "cosine" or "inner"'))
        if settings["precision"] not in _PRECISIONS:
            raise InvalidArgumentError(_message(f"precision is {precision!r}, which is no precision",
                                                'pass "full", "half" or "quantized"'))
        _install_registry(client, timeout)
        workers = sorted(_live_workers(client).items(), key=lambda item: (item[1], item[0]))
        if not workers:
            raise OtherError(_message("The cluster has no workers", "start workers, or wait for them to connect"))
        machines = sorted({host for _, host in workers})
        replicas = _positive(replicas, "replicas", 1, 64, "pass how many machines keep each shard, such as 2")
        if replicas > len(machines):
            raise InvalidArgumentError(_message(
                f"replicas is {replicas}, but the cluster's workers run on {len(machines)} "
                f"machine{'s' if len(machines) > 1 else ''}, and each copy of a shard needs a machine of its own",
                "start workers on more machines, or pass fewer replicas"))
        # Writers go to the workers in turn; each replica to the machine (and there the worker) holding the
        # fewest copies so far, the machines after the writer's first among equals, so that every machine
        # searches its share of the rows.
        writers = [workers[s % len(workers)] for s in range(shards)]
        machine_load = {host: 0 for host in machines}
        worker_load = {address: 0 for address, _ in workers}
        for address, host in writers:
            machine_load[host] += 1
            worker_load[address] += 1
        placement = []
        for s, (address, host) in enumerate(writers):
            copies, used = [], {host}
            after = [machines[(machines.index(host) + step) % len(machines)] for step in range(1, len(machines))]
            for _ in range(1, replicas):
                other = min((m for m in after if m not in used), key=lambda m: machine_load[m])
                chosen = min((a for a, h in workers if h == other), key=lambda a: worker_load[a])
                used.add(other)
                machine_load[other] += 1
                worker_load[chosen] += 1
                copies.append({"file": _replica_file(s, other), "host": other, "worker": chosen})
            placement.append({"file": f"shard-{s:05d}.vantrel", "host": host, "worker": address,
                              "replicas": copies})
        files = [p["file"] for p in placement] + [r["file"] for p in placement for r in p["replicas"]]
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
            if replicas > 1:
                collection.flush()  # the replicas' first copies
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
        try:
            collection._place_replicas(live)
            collection._place(live, promote=not read_only)
            collection._open_shards(create=False, take_over=take_over)
            largest = collection._each_shard(_task_largest_id)
            collection._next_id = max([collection._written_next_id] + [i + 1 for i in largest.values()])
            if not read_only and collection._placement_changed():
                collection._write_manifest()
            if not read_only and collection._has_replicas():
                collection._sync_replicas()
        except BaseException:
            collection._undo_open()
            raise
        return collection

    def recover(self) -> list[int]:
        """Reopens every shard whose worker is gone on a live worker of the
        same machine (the file's repair runs as for any writer open), and any
        shard its worker no longer holds. A writer's shard whose machine has
        no worker left is promoted to the replica holding the newest commit:
        it holds what the last flush it received covered, and becomes the
        shard's file in the manifest. Returns the shards that moved to
        another worker."""
        self._check_open()
        before = list(self._owners)
        live = _live_workers(self._client)
        self._place_replicas(live)
        self._place(live, promote=not self._read_only)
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
            self._store_routed(rows, given, _task_add)
        return int(given[0]) if one else given

    def _store_routed(self, rows, given, task, undo=None):
        """Sends each shard its rows and ids and runs `task` there; settles
        the parts as one write (a part a shard refuses undoes the others)."""
        owner = shard_of(given, self.shards)
        self._dirty.update(np.unique(owner).tolist())
        futures, outcome = {}, {}
        try:
            for s in np.unique(owner).tolist():
                sent = self._send([rows[owner == s], given[owner == s]], self._owners[s])
                if sent is None:
                    outcome[s] = self._unavailable([s])
                    continue
                futures[s] = self._submit(s, task, *sent)
        except BaseException:
            self._settle_add(futures, outcome, failed=True, undo=undo)
            raise
        self._settle_add(futures, outcome, undo=undo)

    def upsert(self, vectors, ids):
        """Stores vectors under ids, routed by id as add routes them: an id
        the collection holds gets the new vector in place of its old one
        (which then counts as deleted in its shard until a compaction), an
        id it does not hold is added. Returns the ids as add does. All or
        nothing: if a shard refuses its part, the parts other shards stored
        are undone (the old vectors put back, the added ids deleted) before
        the error."""
        self._check_writable()
        if isinstance(vectors, dask.array.Array):
            raise ArgumentTypeError(_message("upsert takes numpy rows, not a dask array",
                                             "call vectors.compute() first, or add a dask array's new ids with add"))
        rows, one = _as_rows(vectors, self.dimensions)
        given, one_id = _as_ids(ids)
        if one != one_id or len(given) != len(rows):
            raise InvalidArgumentError(_message(
                f"{'one id' if one_id else f'{len(given)} ids'} were given for "
                f"{'one vector' if one else f'{len(rows)} vectors'}", "give one id per vector, in the same order"))
        _check_new_ids(given)
        if len(rows):
            # Ids added here are not given by a later add.
            self._next_id = max(self._next_id, int(given.max()) + 1)
            self._store_routed(rows, given, _task_upsert,
                               undo=lambda s, stored: self._submit(s, _task_restore, *stored))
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
        self._dirty.update(range(self.shards))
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

    def _settle_add(self, futures: dict, outcome: dict, failed: bool = False, undo=None) -> dict:
        """Waits for every shard's part of an add until it finished or its
        worker is gone, however long past the timeout that takes; then, if
        any part failed, the add timed out or the caller failed (failed),
        deletes the parts that were stored and raises. Returns each shard's
        stored ids. Deleting leaves deleted entries in the shards until they
        are compacted. An upsert passes its own undo(shard, stored part),
        which returns the future of that part's undoing."""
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
        if undo is None:
            undo = lambda s, ids: self._submit(s, _task_delete, ids)  # noqa: E731
        undone = {s: part for s, part in stored.items() if len(part)}
        if undone:
            try:
                # Shards whose worker died meanwhile lost the part with their unflushed changes.
                self._wait({s: undo(s, part) for s, part in undone.items()}, settle=True)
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
        self._dirty.update(np.unique(shard_of(array, self.shards)).tolist())
        present = self._by_shard(array, _task_delete)
        return bool(present[0]) if one else present

    def flush(self) -> None:
        """Makes every shard's changes durable. Commits every shard it can
        reach even when some fail (their worker gone, say); then raises the
        first failure's class with every failed shard named (``.failures``
        maps shard to error). Then each shard's new commit goes to its
        replicas (the whole file, checked and put in place durably); a
        replica that did not receive it raises ReplicaLagError naming it."""
        self._commit("flush", "Flush")

    def compact(self) -> None:
        """Flushes and compacts every shard (as ``vantrel.Index.compact``),
        reporting failed shards as flush() does."""
        self._commit("compact", "Compaction")

    def _commit(self, action: str, what: str) -> None:
        """The manifest (when the next id moved) on every machine with a live
        worker, then the commit on every shard, then the replicas; a failure
        of any is raised once all ran: the shards', the replicas', the
        manifest's."""
        self._check_writable()
        manifest_failure = None
        self._place_replicas(_live_workers(self._client), lost_only=True)
        if self._next_id != self._written_next_id or self._placement_changed():
            try:
                self._write_manifest()
            except Exception as error:  # the shards commit all the same
                manifest_failure = error
        # A flush without changes still rewrites a file's header: a shard with replicas and no changes
        # through this handle is not flushed, so that its file stays the commit its replicas hold.
        tasks = {}
        for s in range(self.shards):
            if not self._replica_owners[s]:
                tasks[s] = (action, False)
            elif action == "compact" or s in self._dirty or self._latest[s] is None:
                tasks[s] = (action, True)
            else:
                tasks[s] = (None, any(held != self._latest[s] for held in self._replica_held[s]))
        outcome = self._wait({s: self._submit(s, _task_commit, *task) for s, task in tasks.items()})
        committed = {s for s, r in outcome.items() if not isinstance(r, BaseException)}
        self._dirty.difference_update(committed)
        shipped = {s: outcome[s] for s in committed if tasks[s][1]}
        lagging = self._replicate(shipped) if shipped else None
        self._raise_failures(outcome, what)
        for failure in (lagging, manifest_failure):
            if failure is not None:
                raise failure

    # -- reading

    def search(self, queries, k: int = 10, *, allowed=None, excluded=None, ef: int | None = None,
               partial: bool = False):
        """The k nearest stored vectors of each query over all shards.

        Each shard searches the batch on its writer's worker, or, when it has
        replicas holding its last commit and no unflushed changes, the
        batch's rows are split over the writer and those replicas by the
        rate each one's worker answered recent searches at (a copy that
        dies meanwhile has its rows searched by another). When a shard's
        writer is gone, its live replicas holding the newest commit among
        them answer (``copies()`` says which). The k best of the shards' lists
        are merged here (by distance, then id). Returns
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
        found, missing = [], []
        if len(rows):
            found, missing = self._search_copies(rows, int(k), filters, ef)
            if missing and not partial:
                raise self._unavailable(missing)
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
            return self._read({s: (int(array[0]),)}, _task_get)[s]
        rows = np.full((len(array), self.dimensions), np.nan, dtype=np.float32)
        for s, found in self._read({s: (array[owner == s],) for s in np.unique(owner).tolist()}, _task_get).items():
            rows[owner == s] = found
        return rows

    def contains(self, ids):
        """Whether each id is live: a bool for one id, a bool array for a list."""
        self._check_open()
        array, one = _as_ids(ids)
        present = self._by_shard(array, _task_contains, read=True)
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

    def _replica_spec(self, s: int, r: int) -> _Shard:
        replica = self._manifest["placement"][s]["replicas"][r]
        return replace(self._spec(s), file=os.path.join(self._path, replica["file"]), read_only=True)

    def _has_replicas(self) -> bool:
        return any(self._replica_owners)

    def copies(self) -> list[list[dict]]:
        """Each shard's copies, the writer's first: role ("writer" or
        "replica"), machine, worker, file, whether its worker is live, and
        for a replica the commit it holds (its sequence number, counted by
        the flushes it received; None if unknown) and whether that is the
        writer's last commit as this handle knows it (for a read-only
        handle, which cannot know it, the newest commit any of the shard's
        replicas holds, asked anew)."""
        self._check_open()
        live = _live_workers(self._client)
        if self._read_only:
            self._refresh_replicas([s for s in range(self.shards) if self._replica_owners[s]], live)
        shown = []
        for s, p in enumerate(self._manifest["placement"]):
            copies = [{"role": "writer", "host": p["host"], "worker": self._owners[s],
                       "file": os.path.join(self._path, p["file"]), "live": self._owners[s] in live}]
            for r, replica in enumerate(p.get("replicas", [])):
                held = self._replica_held[s][r]
                copies.append({"role": "replica", "host": replica["host"], "worker": self._replica_owners[s][r],
                               "file": os.path.join(self._path, replica["file"]),
                               "live": self._replica_owners[s][r] in live,
                               "commit": held[0] if held is not None else None,
                               "in_sync": held is not None and held == self._latest[s]})
            shown.append(copies)
        return shown

    def _search_copies(self, rows: np.ndarray, k: int, filters: dict, ef) -> tuple[list, list[int]]:
        """Searches rows on every shard, spread over its copies; each
        shard's (ids, distances) and the shards no copy could answer. A
        replica answers only from the commit the plan chose it for; one
        that holds another (a flush reached it meanwhile, or a failed one
        left it without a reader) has the shard's rows planned again."""
        live = _live_workers(self._client)
        if self._read_only:
            self._refresh_replicas([s for s in range(self.shards)
                                    if self._owners[s] not in live and self._replica_owners[s]], live)
        plan = {s: self._searchable(s, live) for s in range(self.shards)}
        missing = sorted(s for s, copies in plan.items() if not copies)
        parts: dict = {}  # (shard, part): (copy, rows of the part)
        for s, copies in plan.items():
            parts.update(_split(s, copies, len(rows), self._weights(copies, plan)))
        answers: dict = {}
        tried: dict = {}
        replanned = 0
        while parts:
            futures, owners, sent, submitted = {}, {}, {}, {}
            # A part's time counts from the start of the round: the parts sent before it delay it too.
            started = time.monotonic()
            for key, (copy, chunk) in parts.items():
                spec, worker, commit = copy[:3]
                where = (worker, int(chunk[0]), len(chunk))  # rows sent once to a worker with several shards
                if where not in sent:
                    sent[where] = self._send([rows[chunk]], worker)
                placed = sent[where]
                if placed is None:
                    futures[key] = None
                    continue
                owners[key] = worker
                submitted[key] = started
                futures[key] = _pinned(self._client, worker, _task_search, spec, placed[0], k, *filters[key[0]], ef,
                                       commit)
            outcome = {key: ShardUnavailableError("gone") for key, f in futures.items() if f is None}
            finished: dict = {}
            for key, future in futures.items():
                if future is not None:
                    future.add_done_callback(lambda _, key=key: finished.setdefault(key, time.monotonic()))
            outcome.update(self._wait({key: f for key, f in futures.items() if f is not None}, owners=owners))
            self._measure({key: (owners[key], submitted[key], finished[key], len(parts[key][1]))
                           for key, result in outcome.items()
                           if key in finished and key in submitted and not isinstance(result, (BaseException, _Stale))})
            for placed in sent.values():
                if placed is not None and isinstance(placed[0], distributed.Future):
                    placed[0].release()
            retry, stale = {}, set()
            for key, result in outcome.items():
                s = key[0]
                copy = parts[key][0]
                if isinstance(result, _Stale):
                    r = copy[3]
                    if self._replica_held[s][r] == copy[2]:
                        self._replica_held[s][r] = result.commit
                        if result.commit is None:
                            self._replica_blocks[s][r] = None
                    stale.add(s)
                elif isinstance(result, ShardUnavailableError):
                    # Its rows go to another copy of the shard; the shard is missing when none is left.
                    tried.setdefault(s, set()).add(copy[1])
                    plan[s] = [c for c in plan[s] if c[1] != copy[1]]
                    if not plan[s]:  # a writer gone with unflushed changes: its replicas answer now
                        plan[s] = [c for c in self._searchable(s, _live_workers(self._client))
                                   if c[1] not in tried[s]]
                    if not plan[s] and s not in missing:
                        missing.append(s)
                    if plan[s]:
                        retry[key] = (plan[s][key[1] % len(plan[s])], parts[key][1])
                elif isinstance(result, BaseException):
                    raise result
                else:
                    answers[key] = result
            if stale:
                replanned += 1
                if replanned > 8:
                    raise OtherError(_message(
                        f"The replicas of shard{'s' if len(stale) > 1 else ''} {', '.join(map(str, sorted(stale)))} "
                        f"of the collection at {self._path} changed their commit during every try of this search",
                        "search again once the flushes that reach them are done"))
                now = _live_workers(self._client)
                for s in stale:
                    answers = {key: a for key, a in answers.items() if key[0] != s}
                    retry = {key: part for key, part in retry.items() if key[0] != s}
                    plan[s] = [c for c in self._searchable(s, now) if c[1] not in tried.get(s, ())]
                    if plan[s]:
                        retry.update(_split(s, plan[s], len(rows), self._weights(plan[s], plan)))
                    elif s not in missing:
                        missing.append(s)
            parts = {key: part for key, part in retry.items() if key[0] not in missing}
        found = []
        for s in range(self.shards):
            if s in missing:
                continue
            pieces = [answers[key] for key in sorted(key for key in answers if key[0] == s)]
            if pieces:
                found.append(_stack(pieces))
        return found, sorted(missing)

    def _weights(self, copies: list, plan: dict) -> list[float]:
        """How many rows each copy of a shard gets, relatively: its worker's
        measured rate (rows a second over recent searches) shared among the
        copies the plan puts on that worker, so a slower or busier worker
        (fewer threads, or a machine with other work) does not hold up the
        batch. Unknown workers count as the mean."""
        known = [self._rates[c[1]] for c in copies if c[1] in self._rates]
        mean = sum(known) / len(known) if known else 1.0
        sharing: dict = {}
        for each in plan.values():
            for c in each:
                sharing[c[1]] = sharing.get(c[1], 0) + 1
        # Bounded around the mean, so that every copy keeps a share that measures it.
        return [min(4 * mean, max(mean / 4, self._rates.get(c[1], mean))) / sharing.get(c[1], 1) for c in copies]

    def _measure(self, done: dict) -> None:
        """Updates each worker's rate from a search's parts: (worker,
        started, finished, rows) by part; a worker's rows over the time
        from the start of the round to its last part's end."""
        spans: dict = {}
        for worker, submitted, finished, rows in done.values():
            first, last, total = spans.get(worker, (submitted, finished, 0))
            spans[worker] = (min(first, submitted), max(last, finished), total + rows)
        for worker, (first, last, total) in spans.items():
            if total >= 64 and last > first:  # small parts measure Dask's round trip, not the search
                rate = total / (last - first)
                self._rates[worker] = rate if worker not in self._rates else (self._rates[worker] + rate) / 2

    def _searchable(self, s: int, live: dict) -> list[tuple]:
        """The copies of shard s a search may use, as (spec, worker, commit,
        replica number; the last two None for the writer): the writer, and,
        for a writer's handle, the replicas holding its last commit when the
        shard has no unflushed changes; with the writer gone, the live
        replicas holding the newest commit among them."""
        writer = (self._spec(s), self._owners[s], None, None)
        held = self._replica_held[s] if s < len(self._replica_held) else []
        known = [r for r in range(len(held)) if held[r] is not None and self._replica_owners[s][r] in live]

        def replica(r):
            return (self._replica_spec(s, r), self._replica_owners[s][r], held[r], r)

        if self._owners[s] in live:
            if self._read_only or s in self._dirty or self._latest[s] is None:
                return [writer]
            return [writer] + [replica(r) for r in known if held[r] == self._latest[s]]
        if not known:
            return [writer]  # a writer that is gone answers ShardUnavailableError
        newest = max((held[r] for r in known), key=lambda commit: commit[0])
        return [replica(r) for r in known if held[r] == newest]

    def _place_replicas(self, live: dict[str, str], lost_only: bool = False) -> None:
        """Keeps each replica on its worker while that lives on the
        replica's machine, else moves it to a live worker of that machine;
        then opens the replicas' readers and learns which commit each holds
        (None for one that cannot be reached). With lost_only, only the
        replicas whose worker is gone, where their machine has a live one."""
        moved = []
        for s, p in enumerate(self._manifest["placement"]):
            for r, replica in enumerate(p.get("replicas", [])):
                if live.get(self._replica_owners[s][r]) != replica["host"]:
                    on_host = sorted(a for a, host in live.items() if host == replica["host"])
                    if on_host:
                        self._replica_owners[s][r] = on_host[s % len(on_host)]
                        self._promoted = True  # the manifest names the new worker
                    elif lost_only:
                        continue
                elif lost_only:
                    continue
                moved.append((s, r))
        self._learn_replicas(moved, live)

    def _refresh_replicas(self, shards: list[int], live: dict[str, str]) -> None:
        """Learns again which commit the live replicas of the shards hold."""
        self._learn_replicas([(s, r) for s in shards for r in range(len(self._replica_owners[s]))], live)

    def _learn_replicas(self, replicas: list[tuple[int, int]], live: dict[str, str]) -> None:
        futures, owners = {}, {}
        for s, r in replicas:
            self._replica_held[s][r] = self._replica_blocks[s][r] = None
            if self._replica_owners[s][r] in live:
                owners[(s, r)] = self._replica_owners[s][r]
                futures[(s, r)] = self._client.submit(_task_replica_state, self._replica_spec(s, r),
                                                      workers=[owners[(s, r)]], allow_other_workers=False,
                                                      pure=False)
        if futures:
            for (s, r), held in self._wait(futures, owners=owners).items():
                if not isinstance(held, BaseException) and held[0] is not None:
                    self._replica_held[s][r], self._replica_blocks[s][r] = tuple(held[0]), held[1]
        if self._read_only:
            # A reader cannot know a writer's last commit: the newest its replicas hold stands for it.
            for s in {s for s, _ in replicas}:
                self._latest[s] = max((h for h in self._replica_held[s] if h is not None),
                                      key=lambda commit: commit[0], default=None)

    def _promote(self, s: int, live: dict[str, str]) -> bool:
        """Makes the live replica of shard s holding the newest commit the
        shard's file (its writer opens on the next _open_shards); the
        machine that is gone leaves the shard's copies. False if no live
        replica holds a commit."""
        held = self._replica_held[s]
        known = [r for r in range(len(held)) if held[r] is not None and self._replica_owners[s][r] in live]
        if not known:
            return False
        chosen = max(known, key=lambda r: held[r][0])
        worker = self._replica_owners[s][chosen]
        self._wait({s: self._client.submit(_task_close, self._replica_spec(s, chosen), workers=[worker],
                                           allow_other_workers=False, pure=False)}, owners={s: worker})
        placement = [dict(p) for p in self._manifest["placement"]]
        replicas = placement[s]["replicas"]
        placement[s] = {"file": replicas[chosen]["file"], "host": replicas[chosen]["host"], "worker": worker,
                        "replicas": [r for i, r in enumerate(replicas) if i != chosen]}
        self._manifest = {**self._manifest, "placement": placement}
        self._owners[s] = worker
        self._latest[s] = held[chosen]
        del self._replica_owners[s][chosen], self._replica_held[s][chosen], self._replica_blocks[s][chosen]
        self._dirty.discard(s)
        self._promoted = True
        return True

    def _replicate(self, digests: dict) -> ReplicaLagError | None:
        """Ships each committed shard's file (digests: shard to the file's
        digest and its blocks' digests) to its replicas that do not hold that
        commit: the blocks that differ from the replica's copy travel from
        the writer's worker to the replica's (never through here), every
        block to a replica whose blocks are unknown. The lagging replicas'
        error, if any."""
        live = _live_workers(self._client)
        futures, owners, names, snapshots, failed = {}, {}, {}, [], {}
        writer_gone = False
        for s, (digest, blocks) in digests.items():
            held = self._replica_held[s]
            if self._latest[s] is None or self._latest[s][1] != digest:
                same = [h for h in held if h is not None and h[1] == digest]
                newest = max((h[0] for h in held if h is not None), default=0)
                self._latest[s] = same[0] if same else (newest + 1, digest)
            behind = [r for r in range(len(held)) if held[r] != self._latest[s]]
            if not behind:
                continue
            by_wanted: dict = {}  # one snapshot for the replicas that want the same blocks
            for r in behind:
                worker = self._replica_owners[s][r]
                if worker not in live:
                    failed[(s, r)] = "no worker runs on its machine"
                    continue
                had = self._replica_blocks[s][r]
                wanted = None if had is None else tuple(
                    i for i, block in enumerate(blocks) if i >= len(had) or had[i] != block)
                if wanted not in by_wanted:
                    by_wanted[wanted] = self._submit(s, _task_snapshot, digest,
                                                     None if wanted is None else list(wanted))
                    snapshots.append(by_wanted[wanted])
                snapshot = by_wanted[wanted]
                # The copy needs the writer's worker (its blocks) and the replica's: either leaving ends the wait.
                owners[(s, r)] = (self._owners[s], worker)
                names[(s, r)] = f"shard {s}'s replica on {self._manifest['placement'][s]['replicas'][r]['host']}"
                futures[(s, r)] = self._client.submit(_task_receive, self._replica_spec(s, r), snapshot, digest,
                                                      self._latest[s][0], workers=[worker],
                                                      allow_other_workers=False, pure=False)
        if futures:
            outcome = self._wait(futures, owners=owners, names=names)
            now = _live_workers(self._client)
            for (s, r), result in outcome.items():
                if isinstance(result, BaseException):
                    held = self._replica_held[s][r]
                    if isinstance(result, ShardUnavailableError) and self._owners[s] not in now:
                        writer_gone = True
                        failed[(s, r)] = (
                            f"the writer's worker {self._owners[s]} left the cluster while its commit was read for "
                            f"the replicas: the shard committed this flush on {self._manifest['placement'][s]['host']}, "
                            f"and the replica keeps commit {held[0] if held is not None else 'none'}")
                    elif isinstance(result, ShardUnavailableError):
                        failed[(s, r)] = f"its worker {self._replica_owners[s][r]} left the cluster during the copy"
                    else:
                        failed[(s, r)] = str(result).split("\nhelp:")[0]
                    self._replica_blocks[s][r] = None  # the next flush sends it every block
                else:
                    self._replica_held[s][r], self._replica_blocks[s][r] = tuple(result[:2]), result[2]
        for snapshot in snapshots:
            snapshot.release()
        if not failed:
            return None
        named = [(s, self._manifest["placement"][s]["replicas"][r]["host"]) for s, r in sorted(failed)]
        lines = "; ".join(f"shard {s} on {host}: {failed[key]}" for key, (s, host) in zip(sorted(failed), named))
        advice = "start a worker on their machines and flush again"
        if writer_gone:
            advice += ("; where a writer's worker left, a worker started on its machine and recover() bring back "
                       "its file, which holds the flush, while promoting a replica (recover() with no worker "
                       "there) keeps only the replica's commit")
        return ReplicaLagError(_message(
            f"{len(failed)} replica{'s' if len(failed) > 1 else ''} of the collection at {self._path} did not "
            f"receive the flush ({lines}); the writers committed, and those replicas keep their older commit and "
            "are not searched while their writer lives until a flush reaches them", advice), named)

    def _sync_replicas(self) -> None:
        """After a writer's open: learns each shard's committed file's digest
        and brings the replicas that missed commits up to date; those it
        cannot reach stay out of searches until a flush reaches them."""
        outcome = self._wait({s: self._submit(s, _task_commit, None, True) for s in range(self.shards)
                              if self._replica_owners[s]})
        self._replicate({s: r for s, r in outcome.items() if not isinstance(r, BaseException)})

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
            for r, replica in enumerate(p.get("replicas", [])):
                hosts.setdefault(replica["host"], self._replica_owners[s][r])
        for address, host in sorted(live.items()):
            if host in hosts and hosts[host] not in live:
                hosts[host] = address
        return hosts

    def _place(self, live: dict[str, str], promote: bool = False) -> None:
        """Keeps each shard on its worker while that lives on the shard's
        machine; else chooses the live worker of that machine that holds the
        fewest shards; else, with promote, promotes a replica."""
        load = {address: 0 for address in live}
        for owner in self._owners:
            if owner in load:
                load[owner] += 1
        orphans = []
        for s, p in enumerate(self._manifest["placement"]):
            if live.get(self._owners[s]) != p["host"]:
                candidates = sorted((load[a], a) for a, host in live.items() if host == p["host"])
                if not candidates:
                    if self._read_only and self._searchable(s, live)[0][3] is not None:
                        continue  # a reader answers from the replicas holding the newest commit
                    if not (promote and self._promote(s, live)):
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
        return self._promoted or any(p["worker"] != self._owners[s] for s, p in enumerate(self._manifest["placement"]))

    def _write_manifest(self) -> None:
        next_id = self._next_id
        manifest = {**self._manifest, "next_id": next_id, "generation": self._manifest["generation"] + 1,
                    "placement": [{**p, "worker": self._owners[s],
                                   **({"replicas": [{**r, "worker": self._replica_owners[s][i]}
                                                    for i, r in enumerate(p["replicas"])]} if "replicas" in p else {})}
                                  for s, p in enumerate(self._manifest["placement"])]}
        text = json.dumps(manifest, indent=1) + "\n"
        live = _live_workers(self._client)
        # A machine without a live worker keeps its older copy; open takes the newest copy it finds.
        hosts = {host: address for host, address in self._host_workers().items() if address in live}
        outcome = self._wait(_on_machines(self._client, hosts, _task_write_manifest, self._path, text), owners=hosts)
        if any(not isinstance(r, BaseException) for r in outcome.values()):
            self._manifest = manifest
            self._written_next_id = next_id
            self._promoted = False
        self._raise_first(outcome)

    def _open_shards(self, create: bool, take_over: bool = False) -> None:
        """Opens every shard on its worker (a no-op where it is open already).
        An existing shard whose new worker dies before it opens is placed
        again, a few times. A writer releases the shards of handles whose
        client is gone, or, with take_over, of any other handle."""
        live = _live_workers(self._client)
        # A reader's shard whose writer's machine is gone reads its replicas (placed before this).
        shards = [s for s in range(self.shards) if not self._read_only or self._owners[s] in live]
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
        readers = {(s, r): worker for s, workers in enumerate(self._replica_owners)
                   for r, worker in enumerate(workers) if worker in live}
        if readers:
            self._wait({key: self._client.submit(_task_close, self._replica_spec(*key), workers=[worker],
                                                 allow_other_workers=False, pure=False)
                        for key, worker in readers.items()}, owners=readers)
        futures = {s: self._submit(s, _task_close) for s in range(self.shards) if self._owners[s] in live}
        outcome = self._wait(futures) if futures else {}
        return sorted(s for s, discarded in outcome.items() if discarded is True)

    def _each_shard(self, task) -> dict:
        self._check_open()
        return self._read({s: () for s in range(self.shards)}, task)

    def _read(self, arguments: dict, task) -> dict:
        """Runs task(spec, *arguments[s]) on each shard s that reads: on its
        writer, or, while the writer is gone, on the replica a search would
        use (the live replica holding the newest commit among them)."""
        live = _live_workers(self._client)
        gone = [s for s in arguments if self._owners[s] not in live and self._replica_owners[s]]
        if gone and self._read_only:
            self._refresh_replicas(gone, live)
        futures, owners = {}, {}
        for s, args in arguments.items():
            spec, owners[s] = self._searchable(s, live)[0][:2] if s in gone else (self._spec(s), self._owners[s])
            futures[s] = self._client.submit(task, spec, *args, workers=[owners[s]], allow_other_workers=False,
                                             pure=False)
        return self._wait(futures, owners=owners, raise_first=True)

    def _raise_failures(self, outcome: dict, what: str) -> None:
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

    def _by_shard(self, ids: np.ndarray, task, read: bool = False) -> np.ndarray:
        """Runs task(spec, ids of the shard) on each shard with ids (on a
        copy that reads, with read) and puts the per-id answers back in the
        ids' order."""
        answer = np.zeros(len(ids), dtype=bool)
        if not len(ids):
            return answer
        owner = shard_of(ids, self.shards)
        if read:
            outcome = self._read({s: (ids[owner == s],) for s in np.unique(owner).tolist()}, task)
        else:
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
            # Straight to the worker: through the scheduler the bytes would travel twice.
            return self._client.scatter(values, workers=[owner], hash=False, direct=True, timeout=self._timeout)
        except Exception:
            if owner in _live_workers(self._client):
                raise
            return None

    def _gone(self, key, owner) -> ShardUnavailableError:
        if isinstance(key, int):
            return self._unavailable([key])
        return ShardUnavailableError(_message(f"The worker {owner} for {key} left the cluster during a call",
                                              "call it again"))

    def _wait(self, futures: dict, owners: dict | None = None, raise_first: bool = False,
              settle: bool = False, names: dict | None = None) -> dict:
        """Waits for futures keyed by shard (or machine, or another key,
        with their workers in owners: an address, or a tuple of the
        addresses a call needs, and names saying what each key is); returns
        each one's result or exception. A future whose worker (any of them)
        leaves the cluster is cancelled and answered with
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
                if not _alive(owners[key], _live_workers(self._client)):
                    outcome[key] = self._gone(key, owners[key])
                else:
                    outcome[key] = OtherError(_message("The cluster cancelled a call of the collection",
                                                       "call it again"))
                continue
            live = _live_workers(self._client)
            for key in [k for k in pending if not _alive(owners[k], live)]:
                pending.pop(key).cancel()
                outcome[key] = self._gone(key, owners[key])
            if pending and late is None and time.monotonic() >= deadline:
                waited_for = (", ".join(names.get(key, str(key)) for key in pending) if names else
                              f"{'shards' if isinstance(next(iter(pending)), int) else 'machines'} "
                              f"{', '.join(map(str, pending))}")
                late = TimeoutError(_message(
                    f"The cluster did not answer within {self._timeout} s for {waited_for}",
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


def _split(s: int, copies: list, count: int, weights: list[float] | None = None) -> dict:
    """The rows of a batch of count rows split over the copies of shard s
    in proportion to their weights (evenly without): (s, part) to (copy,
    row numbers)."""
    if not copies:
        return {}
    weights = np.asarray(weights if weights is not None else [1.0] * len(copies), dtype=np.float64)
    bounds = np.rint(np.concatenate([[0.0], np.cumsum(weights)]) / weights.sum() * count).astype(np.int64)
    return {(s, j): (copies[j], np.arange(bounds[j], bounds[j + 1])) for j in range(len(copies))
            if bounds[j + 1] > bounds[j]}


def _alive(owner, live: dict) -> bool:
    """Whether a call's worker (or every one of a tuple of workers it needs) lives."""
    return all(o in live for o in owner) if isinstance(owner, tuple) else owner in live


def _stack(pieces: list) -> tuple[np.ndarray, np.ndarray]:
    """One shard's answers for consecutive parts of a batch's rows, joined."""
    width = max(np.asarray(p[0]).shape[1] for p in pieces)
    ids = [np.pad(np.asarray(p[0]), ((0, 0), (0, width - np.asarray(p[0]).shape[1])), constant_values=NO_ID)
           for p in pieces]
    distances = [np.pad(np.asarray(p[1]), ((0, 0), (0, width - np.asarray(p[1]).shape[1])), constant_values=np.inf)
                 for p in pieces]
    return np.concatenate(ids), np.concatenate(distances)


def _replica_file(shard: int, host: str) -> str:
    """A replica's file name: its own on each machine, for machines that share a disk."""
    return f"shard-{shard:05d}@{re.sub(r'[^A-Za-z0-9._-]', '_', host)}.vantrel"


def _pinned(client, worker: str, task, *args):
    """task(*args) submitted to run on worker alone. Dask keeps the source
    of the function that submits a task for its dashboard, read anew on
    every call: this one is short to read."""
    return client.submit(task, *args, workers=[worker], allow_other_workers=False, pure=False)


def _on_machines(client, hosts: dict[str, str], task, *args) -> dict:
    """Runs task(*args) on the given worker of each machine: futures by machine."""
    return {host: client.submit(task, *args, workers=[address], allow_other_workers=False, pure=False)
            for host, address in hosts.items()}


def _live_workers(client) -> dict[str, str]:
    """Address to machine of every worker in the cluster now."""
    workers = client.scheduler_info()["workers"]
    return {address: info.get("host") or address.split("://")[-1].rsplit(":", 1)[0]
            for address, info in workers.items()}
