"""What runs on a worker for a collection: one function per call on a
shard (through the worker's ShardRegistry), and the split of a dask array's
block by shard. Each raises the library's errors with the shard named."""

from __future__ import annotations

import concurrent.futures
import hashlib
import json
import os
import threading
import time
import uuid

import numpy as np
from distributed import get_worker

from .. import NO_ID, CorruptError, Error, Index, InvalidArgumentError, IoError, OtherError
from .checks import _LARGEST_ID, _as_ids, _message
from .registry import _registry, _Shard
from .routing import shard_of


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


def _task_open(spec: _Shard, create: bool, live_clients=None, take_over: bool = False) -> str:
    try:
        _registry().open(spec, create, live_clients, take_over)
    except Error as error:
        raise _named(spec, error) from None
    return get_worker().address


def _task_close(spec: _Shard) -> bool:
    return _registry().close(spec)


def _threads() -> int:
    """The threads a shard's batch may use: as many as its worker runs tasks on."""
    worker = get_worker()
    return max(1, getattr(getattr(worker, "state", worker), "nthreads", 1))


def _task_add(spec: _Shard, vectors: np.ndarray, ids: np.ndarray) -> np.ndarray:
    """Adds this shard's part of a batch; returns the ids added."""
    threads = _threads()
    _on_shard(spec, lambda index: index.add(vectors, ids=ids, threads=threads))
    return ids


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


def _task_upsert(spec: _Shard, vectors: np.ndarray, ids: np.ndarray) -> tuple:
    """Upserts this shard's part of a batch; returns what undoing it takes:
    the ids, which of them were present and their vectors before."""
    threads = _threads()

    def upsert(index):
        present = np.array([int(i) in index for i in ids], dtype=bool)
        before = index.get(ids[present]) if present.any() else None
        index.upsert(vectors, ids, threads=threads)
        return ids, present, before

    return _on_shard(spec, upsert)


def _task_restore(spec: _Shard, ids: np.ndarray, present: np.ndarray, before) -> None:
    """Undoes an upsert: ids that were present get their vectors back, the others are deleted."""
    def restore(index):
        if present.any():
            index.upsert(before, ids[present])
        if not present.all():
            index.delete(ids[~present])

    _on_shard(spec, restore)


def _task_delete(spec: _Shard, ids: np.ndarray) -> np.ndarray:
    return _on_shard(spec, lambda index: np.array([index.delete(int(i)) for i in ids], dtype=bool))


class _Stale:
    """What a replica's search answers when its reader does not hold the
    commit the search asked for: the commit it holds (None when it has no
    reader, or one of unknown commit)."""

    def __init__(self, commit):
        self.commit = commit


def _task_search(spec: _Shard, queries: np.ndarray, k: int, allowed, excluded, ef, commit=None):
    """The shard's k-lists for queries; on a replica (commit given), only
    from readers that hold that commit, else _Stale. A replica's readers
    each search a part of the rows, side by side."""
    threads = None if spec.read_only else _threads()
    if commit is None:
        return _on_shard(spec, lambda index: index.search(queries, k, allowed=allowed, excluded=excluded,
                                                          threads=threads, ef=ef))
    for _ in range(2):  # readers replaced by a new copy between the lookup and the search: the new ones
        held = _registry().reader(spec)
        if held is None or held[1] != tuple(commit):
            return _Stale(held[1] if held is not None else None)
        readers = held[0][:max(1, len(queries) // 16)]  # a part of fewer rows gains less than a thread costs
        try:
            if len(readers) == 1:
                return readers[0].search(queries, k, allowed=allowed, excluded=excluded, ef=ef)
            parts = np.array_split(np.arange(len(queries)), len(readers))
            found = list(_searchers(len(readers)).map(
                lambda pair: pair[0].search(queries[pair[1]], k, allowed=allowed, excluded=excluded, ef=ef),
                zip(readers, parts)))
            return np.concatenate([f[0] for f in found]), np.concatenate([f[1] for f in found])
        except Error as error:
            if not any(reader.closed for reader in readers):
                raise _named(spec, error) from None
    return _Stale(None)


_searcher_pool = None
_searcher_lock = threading.Lock()


def _searchers(count: int) -> concurrent.futures.ThreadPoolExecutor:
    """This worker's threads for a replica's readers: as many as it runs
    tasks on (a replica opens that many readers), made once."""
    global _searcher_pool
    with _searcher_lock:
        if _searcher_pool is None:
            _searcher_pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(count, _threads()),
                                                                   thread_name_prefix="vantrel-replica-search")
        return _searcher_pool


def _task_get(spec: _Shard, ids):
    return _on_shard(spec, lambda index: index.get(ids))


def _task_contains(spec: _Shard, ids: np.ndarray) -> np.ndarray:
    return _on_shard(spec, lambda index: np.array([int(i) in index for i in ids], dtype=bool))


def _task_counts(spec: _Shard) -> tuple[int, int]:
    """(live vectors, deleted vectors)."""
    return _on_shard(spec, lambda index: (len(index), index.deleted_count))


def _task_largest_id(spec: _Shard) -> int:
    """The largest live id, or -1 for a shard without vectors."""
    def largest(index):
        ids = index.ids()
        return int(ids.max()) if ids.size else -1
    return _on_shard(spec, largest)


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


# -- replicas: a shard's committed file copied to readers on other machines

_DIGEST_BLOCK = 1 << 20


def _digests(data: bytes) -> tuple[str, list[str]]:
    """The digest of a file's bytes, and of each of its 1 MiB blocks."""
    view = memoryview(data)
    blocks = [hashlib.blake2b(view[i:i + _DIGEST_BLOCK], digest_size=16).hexdigest()
              for i in range(0, len(data), _DIGEST_BLOCK)]
    return hashlib.blake2b(data, digest_size=16).hexdigest(), blocks


def _read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def _task_commit(spec: _Shard, action: str | None, digest: bool):
    """Flushes ("flush"), compacts ("compact") or leaves (None) the shard;
    with digest, returns the digests of its committed file (whole, and of
    each block), read right after the commit in the same task, so no other
    call of the handle changes the file in between."""
    def commit(index):
        if action == "compact":
            index.compact()
        elif action == "flush":
            index.flush()
        return _digests(_read(spec.file)) if digest else None
    return _on_shard(spec, commit)


def _task_snapshot(spec: _Shard, digest: str, wanted: list[int] | None) -> tuple[int, dict]:
    """The committed file's size and the wanted blocks' bytes by block
    number (None: every block), refused if the file is no longer the commit
    of that digest (another handle took the collection over and committed)."""
    def read(index):
        data = _read(spec.file)
        if hashlib.blake2b(data, digest_size=16).hexdigest() != digest:
            raise OtherError(_message(f"{spec.file} changed after its flush, before its copy to the replicas",
                                      "flush again"))
        numbers = range(-(-len(data) // _DIGEST_BLOCK)) if wanted is None else wanted
        return len(data), {i: data[i * _DIGEST_BLOCK:(i + 1) * _DIGEST_BLOCK] for i in numbers}
    return _on_shard(spec, read)


def _commit_file(path: str) -> str:
    return path + ".commit"


def _replace_durably(target: str, data: bytes, check=None) -> None:
    """data into a new file beside target, synced, checked (check(path)
    raises to refuse it), renamed over target, the directory synced."""
    temporary = f"{target}.{uuid.uuid4().hex}.tmp"
    try:
        with open(temporary, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        if check is not None:
            check(temporary)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    _sync_directory(os.path.dirname(target))


def _sync_directory(path: str) -> None:
    directory = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def _task_receive(spec: _Shard, patch: tuple[int, dict], digest: str, sequence: int):
    """On a replica's machine: makes the new copy from the replica's file
    and the blocks that changed (patch: the size and the blocks by number),
    checks it (its digest, and that it opens as an index), puts it in place
    of the replica's file durably, records which commit it holds beside it
    (sequence, digests) and reopens every handle's reader of the file on
    it. The record is removed before the rename and written after it, so a
    copy never lies beside the record of another commit; until the new
    copy and its record are in place the readers of the old copy serve it.
    Returns (sequence, digest, block digests)."""
    size, blocks = patch
    if len(blocks) == -(-size // _DIGEST_BLOCK):
        data = b"".join(blocks[i] for i in sorted(blocks))
    else:
        copy = bytearray(_read(spec.file)[:size])
        copy.extend(bytes(size - len(copy)))
        for i, block in blocks.items():
            copy[i * _DIGEST_BLOCK:i * _DIGEST_BLOCK + len(block)] = block
        data = bytes(copy)
    found, block_digests = _digests(data)
    if found != digest:
        raise _named(spec, CorruptError(f"The copy for the replica {spec.file} does not match its commit "
                                        "(it arrived damaged, or the replica's file changed)"))
    record = _commit_file(spec.file)

    def check(copy: str) -> None:
        Index(copy, spec.dimensions, read_only=True).close(flush=False)
        try:
            os.unlink(record)
        except FileNotFoundError:
            pass
        _sync_directory(os.path.dirname(record))

    try:
        _replace_durably(spec.file, data, check)
        state = json.dumps({"sequence": sequence, "digest": digest, "blocks": block_digests,
                            "flushed_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}).encode()
        _replace_durably(record, state)
        _registry().replace_readers(spec, (sequence, digest), readers=_threads())
    except Error as error:
        raise _named(spec, error) from None
    except OSError as error:
        raise _named(spec, IoError(_message(
            f"The copy for the replica {spec.file} could not be put in place: {error}",
            "free space on that machine's disk (or mend what the error names); its reader keeps serving the "
            "commit it held, and the next flush sends the copy again"))) from None
    return sequence, digest, block_digests


def _task_replica_state(spec: _Shard):
    """Opens a replica's reader (unless this handle has one); (commit,
    block digests): the (sequence, digest) its reader holds, or None for a
    copy that never received one (or whose record is lost), and the block
    digests of the file on the disk, or None when unknown."""
    try:
        with open(_commit_file(spec.file), encoding="utf-8") as file:
            state = json.load(file)
        recorded = (int(state["sequence"]), str(state["digest"]))
        blocks = list(map(str, state["blocks"]))
    except (OSError, ValueError, KeyError, TypeError):
        recorded, blocks = None, None
    if not os.path.exists(spec.file):
        return None, None
    registry = _registry()
    try:
        registry.open(spec, create=False, commit=recorded, readers=_threads())
    except Error as error:
        raise _named(spec, error) from None
    held = registry.reader(spec)
    serving = held[1] if held is not None else None
    return serving, blocks if serving is not None and serving == recorded else None
