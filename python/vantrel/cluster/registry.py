"""The worker side: the plugin that holds a worker's shards open, and its
installation on the cluster's workers.

A ShardRegistry lives in each worker process; tasks of every Collection
handle reach it from the worker's threads, so it guards its tables with a
lock. It owns the indexes it opened and closes them without flushing.
"""

from __future__ import annotations

import os
import threading
import warnings
from dataclasses import dataclass

from distributed import get_worker
from distributed.diagnostics.plugin import WorkerPlugin

from .. import Index, LockedError, NotFoundError, OtherError
from .checks import _message

_PLUGIN_NAME = "vantrel-shards"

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
