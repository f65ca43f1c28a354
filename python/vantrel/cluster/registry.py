"""The worker side: the plugin that holds a worker's shards open, and its
installation on the cluster's workers.

A ShardRegistry lives in each worker process; tasks of every Collection
handle reach it from the worker's threads, so it guards its tables with a
lock. It owns the indexes it opened and closes them without flushing.
"""

from __future__ import annotations

import asyncio
import os
import threading
import warnings
from dataclasses import dataclass

from distributed import get_worker
from distributed.diagnostics.plugin import SchedulerPlugin, WorkerPlugin
from distributed.protocol.pickle import dumps

from .. import Index, LockedError, NotFoundError, OtherError
from .checks import _message

_PLUGIN_NAME = "vantrel-shards"
_WATCH_NAME = "vantrel-clients"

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
    client: str  # the id of the Dask client whose handle this is


class ShardRegistry(WorkerPlugin):
    """The shards a worker holds open, by file (writers) and by (file,
    handle) (readers), each with the client whose handle opened it.
    Installed on every worker under the name "vantrel-shards"; its teardown
    closes them (without flushing). ``release_client`` closes what a client
    that left the cluster held."""

    name = _PLUGIN_NAME

    def setup(self, worker=None) -> None:
        self._lock = threading.Lock()
        self._writers: dict[str, tuple[str, str, Index]] = {}  # file: (handle, client, index)
        # (file, handle): (client, index, commit, spec); commit is the (sequence, digest) a replica's
        # reader was opened on (None for a reader of a writer's file, or a copy of unknown commit).
        self._readers: dict[tuple[str, str], tuple[str, Index, tuple | None, _Shard]] = {}
        # (file, handle): more readers of a replica's file, opened with the first on the same copy, so that a
        # batch searches on as many threads as the worker has (a reader answers one call at a time).
        self._spares: dict[tuple[str, str], list[Index]] = {}

    def teardown(self, worker=None) -> None:
        with self._lock:
            opened = [held[2] for held in self._writers.values()] + [held[1] for held in self._readers.values()]
            opened += [index for spares in self._spares.values() for index in spares]
            self._writers.clear()
            self._readers.clear()
            self._spares.clear()
        for index in opened:
            index.close(flush=False)

    def open(self, spec: _Shard, create: bool, live_clients=None, take_over: bool = False,
             commit: tuple | None = None, readers: int = 1) -> None:
        """Opens the shard for spec's handle (a no-op if it has it open). A
        writer another handle holds is closed first, its unflushed changes
        discarded, when that handle's client is not among live_clients (a
        collection of client ids, None when unknown) or take_over is set;
        otherwise the open is refused. A reader records commit, the commit
        its file holds as far as its caller knows; readers > 1 opens that
        many readers of a replica's copy."""
        released = None
        with self._lock:
            if spec.read_only:
                if (spec.file, spec.handle) in self._readers:
                    return
            else:
                held = self._writers.get(spec.file)
                if held is not None:
                    if held[0] == spec.handle:
                        return
                    if not take_over and (live_clients is None or held[1] in live_clients):
                        raise LockedError(_message(
                            f"{spec.file} is already open as a writer through another Collection handle on this "
                            "worker", "close the other Collection first (close() or its with block); if its client "
                            "is gone or stuck, Collection.open(..., take_over=True) takes the collection over, "
                            "discarding that handle's unflushed changes"))
                    released = self._writers.pop(spec.file)[2]
            if released is not None:
                released.close(flush=False)
            if not create and not os.path.exists(spec.file):
                raise NotFoundError(_message(f"There is no shard file {spec.file}",
                                             "restore the file, or create the collection again"))
            metric, precision, max_connections, ef_construction, ef_search = spec.settings
            if spec.read_only:
                index, *spares = _open_readers(spec, readers)
                self._readers[(spec.file, spec.handle)] = (spec.client, index, commit, spec)
                self._spares[(spec.file, spec.handle)] = spares
            else:
                index = Index(spec.file, spec.dimensions, metric=metric, precision=precision,
                              max_connections=max_connections, ef_construction=ef_construction,
                              ef_search=ef_search)
                self._writers[spec.file] = (spec.handle, spec.client, index)

    def get(self, spec: _Shard) -> Index:
        with self._lock:
            if spec.read_only:
                held = self._readers.get((spec.file, spec.handle))
                held = held[1] if held is not None else None
            else:
                held = self._writers.get(spec.file)
                held = held[2] if held is not None and held[0] == spec.handle else None
        if held is None:
            raise OtherError(_message(f"{spec.file} is not open on this worker for this Collection",
                                      "call recover() on the Collection, or open it again; if another handle "
                                      "took the collection over, use that one"))
        return held

    def reader(self, spec: _Shard) -> tuple[list[Index], tuple | None] | None:
        """The readers spec's handle holds on spec's file (one, or more of a
        replica's copy) and the commit they were opened on, or None."""
        with self._lock:
            held = self._readers.get((spec.file, spec.handle))
            spares = self._spares.get((spec.file, spec.handle), [])
        return None if held is None else ([held[1], *spares], held[2])

    def replace_readers(self, spec: _Shard, commit: tuple, readers: int = 1) -> None:
        """After a new copy of a replica's file was renamed over it: every
        handle's reader of that file (and spec's handle's, opened if it has
        none) is reopened on the new file, recorded as holding commit. The
        old readers are closed once the new ones are in place, so a reader
        of the old copy serves it until then; if any new one fails to open,
        none replaces its old one."""
        with self._lock:
            specs = {key: held[3] for key, held in self._readers.items() if key[0] == spec.file}
        specs.setdefault((spec.file, spec.handle), spec)
        opened = {}
        try:
            for key, each in specs.items():
                opened[key] = _open_readers(each, readers)
        except BaseException:
            for indexes in opened.values():
                for index in indexes:
                    index.close(flush=False)
            raise
        replaced = []
        with self._lock:
            for key, (index, *spares) in opened.items():
                held = self._readers.get(key)
                if held is None and key != (spec.file, spec.handle):
                    replaced += [index, *spares]  # its handle closed it meanwhile
                    continue
                if held is not None:
                    replaced += [held[1], *self._spares.get(key, [])]
                self._readers[key] = (specs[key].client, index, commit, specs[key])
                self._spares[key] = spares
        for index in replaced:
            index.close(flush=False)

    def close(self, spec: _Shard) -> bool:
        """Closes the shard without flushing; True if that discarded changes."""
        with self._lock:
            if spec.read_only:
                held = self._readers.pop((spec.file, spec.handle), None)
                spares = self._spares.pop((spec.file, spec.handle), [])
            else:
                held = self._writers.get(spec.file)
                held = self._writers.pop(spec.file) if held is not None and held[0] == spec.handle else None
        if held is None:
            return False
        if spec.read_only:
            for index in spares:
                index.close(flush=False)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            held[1 if spec.read_only else 2].close()
        return any(issubclass(w.category, ResourceWarning) for w in caught)

    def release_client(self, client: str) -> int:
        """Closes, without flushing, every shard the client's handles hold
        open (as a process's end closes its indexes); how many it closed."""
        with self._lock:
            files = [f for f, held in self._writers.items() if held[1] == client]
            keys = [k for k, held in self._readers.items() if held[0] == client]
            released = [self._writers.pop(f)[2] for f in files] + [self._readers.pop(k)[1] for k in keys]
            released += [index for k in keys for index in self._spares.pop(k, [])]
        for index in released:
            index.close(flush=False)
        return len(released)


def _open_readers(spec: _Shard, count: int) -> list[Index]:
    """count readers of spec's file, all of the same file: a copy renamed
    over it meanwhile (its inode changes) has them opened again."""
    for _ in range(3):
        before = os.stat(spec.file).st_ino
        opened = []
        try:
            for _ in range(max(1, count)):
                opened.append(Index(spec.file, spec.dimensions, ef_search=spec.settings[4], read_only=True))
            if count <= 1 or os.stat(spec.file).st_ino == before:
                return opened
        except BaseException:
            for index in opened:
                index.close(flush=False)
            raise
        for index in opened:
            index.close(flush=False)
    raise OtherError(_message(f"{spec.file} was replaced again and again while its readers opened",
                              "call it again once the flushes to it are done"))


def _registry() -> ShardRegistry:
    registry = get_worker().plugins.get(_PLUGIN_NAME)
    if registry is None:
        raise OtherError(_message("This worker has no vantrel shard registry",
                                  "open the collection through Collection.create or Collection.open"))
    return registry



def _has_registry(dask_worker) -> bool:
    return _PLUGIN_NAME in dask_worker.plugins


def _release_client(client: str, dask_worker) -> int:
    registry = dask_worker.plugins.get(_PLUGIN_NAME)
    return registry.release_client(client) if registry is not None else 0


class ClientWatch(SchedulerPlugin):
    """On the scheduler: when a client leaves the cluster (closed, exited or
    killed, as the scheduler sees its connection end), every worker closes
    the shards that client's handles held, discarding unflushed changes."""

    name = _WATCH_NAME

    def __init__(self) -> None:
        self._releases: set = set()

    def remove_client(self, scheduler, client: str) -> None:
        message = {"op": "run", "function": dumps(_release_client), "args": dumps((client,)),
                   "kwargs": dumps({}), "wait": True}
        release = asyncio.ensure_future(scheduler.broadcast(msg=message, on_error="ignore"))
        self._releases.add(release)  # held until done: the loop keeps only weak references to tasks
        release.add_done_callback(self._released)

    def _released(self, release) -> None:
        self._releases.discard(release)
        if not release.cancelled():
            release.exception()  # a scheduler that closes meanwhile: nothing is left to release


_install_lock = threading.Lock()


def _install_registry(client, timeout: float) -> None:
    """Installs the shard registry on every worker (and, through the
    scheduler, on workers that join later) unless all have one already;
    installing anew would close the shards a registry holds. Then the
    scheduler's ClientWatch, where the scheduler can import this package
    (elsewhere a writer of a client that is gone is released when the
    collection is next opened)."""
    with _install_lock:
        present = client.run(_has_registry, wait=True)
        if not present or not all(present.values()):
            missing = [a for a, has in present.items() if not has]
            if len(missing) == len(present):
                client.register_worker_plugin(ShardRegistry(), name=_PLUGIN_NAME)
            else:
                client.run(_add_registry, workers=missing, wait=True)
        try:
            client.register_scheduler_plugin(ClientWatch(), name=_WATCH_NAME, idempotent=True)
        except Exception:  # a scheduler without vantrel cannot load the plugin
            pass


def live_clients(client) -> set[str]:
    """The ids of the clients the scheduler knows now."""
    # A lambda travels by value: the scheduler need not import vantrel.
    return set(client.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.clients)))


async def _add_registry(dask_worker) -> None:
    if _PLUGIN_NAME not in dask_worker.plugins:
        await dask_worker.plugin_add(ShardRegistry(), name=_PLUGIN_NAME)
