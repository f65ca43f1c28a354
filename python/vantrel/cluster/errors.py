"""The error a collection raises for shards whose worker is gone."""

from __future__ import annotations

from .. import IoError


class ShardUnavailableError(IoError):
    """Shards whose worker is gone (listed in ``.shards``); ``recover()``
    reopens them on a live worker of their machine."""

    def __init__(self, message: str, shards: list[int] | None = None):
        super().__init__(message)
        self.shards = sorted(shards or [])

