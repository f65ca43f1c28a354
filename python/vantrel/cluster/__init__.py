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

The package's modules: ``checks`` (arguments), ``routing`` (ids to shards),
``registry`` (the worker plugin that holds shards open), ``tasks`` (what runs
on a worker), ``manifest`` (collection.json and the collection's directory)
and ``collection`` (the client's Collection).
"""

try:
    import dask  # noqa: F401
    import dask.array  # noqa: F401
    import distributed  # noqa: F401
except ImportError as missing:  # pragma: no cover - depends on the machine
    raise ImportError(
        "vantrel.cluster needs Dask distributed, which is not installed: "
        f"{missing}\nhelp: apt-get install python3-distributed python3-dask"
    ) from missing

from .collection import Collection
from .errors import ReplicaLagError, ShardUnavailableError
from .manifest import FORMAT_VERSION, MANIFEST_NAME
from .registry import ShardRegistry
from .routing import mix64, shard_of

__all__ = [
    "Collection",
    "ShardUnavailableError",
    "ReplicaLagError",
    "ShardRegistry",
    "mix64",
    "shard_of",
    "MANIFEST_NAME",
    "FORMAT_VERSION",
]
