"""The error a collection raises for shards whose worker is gone."""

from __future__ import annotations

from .. import IoError


class ShardUnavailableError(IoError):
    """Shards whose worker is gone (listed in ``.shards``); ``recover()``
    reopens them on a live worker of their machine."""

    def __init__(self, message: str, shards: list[int] | None = None):
        super().__init__(message)
        self.shards = sorted(shards or [])



class ReplicaLagError(IoError):
    """Replicas that did not receive a flush (listed in ``.replicas`` as
    (shard, machine) pairs). The writers committed; those replicas keep the
    commit they held and are not searched until a later flush reaches them."""

    def __init__(self, message: str, replicas: list[tuple[int, str]] | None = None):
        super().__init__(message)
        self.replicas = sorted(replicas or [])
