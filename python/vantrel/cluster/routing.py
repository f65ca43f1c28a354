"""Routing: which shard holds an id. An id lives in shard mix64(id) % S,
where mix64 is SplitMix64's output function, so routing depends on the id
and S alone."""

from __future__ import annotations

import numpy as np

_MIX_ADD = np.uint64(0x9E3779B97F4A7C15)
_MIX_1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX_2 = np.uint64(0x94D049BB133111EB)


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

