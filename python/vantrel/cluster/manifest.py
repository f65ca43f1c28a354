"""The manifest, collection.json: its parsing, and the tasks that read and
write it, make a collection's directory on a machine and remove a failed
create's files. The client never touches the files itself."""

from __future__ import annotations

import glob
import json
import os

from .. import CorruptError, InvalidArgumentError, NotAnIndexError, OtherError
from .checks import _message
from .tasks import _replace_durably

MANIFEST_NAME = "collection.json"
"""The manifest's file name inside a collection's directory."""

FORMAT_VERSION = 1
"""The manifest format this release writes and the newest it reads."""

_FORMAT_NAME = "vantrel-collection"
_ROUTING = "splitmix64(id) mod shards"
_PRECISIONS = ("full", "half", "quantized")
_METRICS = ("euclidean", "cosine", "inner")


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
    _replace_durably(os.path.join(path, MANIFEST_NAME), text.encode("utf-8"))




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
            manifest["metric"] in _METRICS,
            manifest["precision"] in _PRECISIONS,
            all(isinstance(manifest[k], int) for k in ("max_connections", "ef_construction", "ef_search",
                                                       "next_id", "generation")),
            isinstance(shards, int) and shards >= 1,
            manifest["routing"] == _ROUTING,
            isinstance(manifest["placement"], list) and len(manifest["placement"]) == shards,
            all(isinstance(p, dict) and isinstance(p.get("file"), str) and isinstance(p.get("host"), str)
                and isinstance(p.get("worker"), str) and os.sep not in p["file"] for p in manifest["placement"]),
            all(isinstance(p.get("replicas", []), list) and all(
                isinstance(r, dict) and isinstance(r.get("file"), str) and isinstance(r.get("host"), str)
                and isinstance(r.get("worker"), str) and os.sep not in r["file"] and r["host"] != p["host"]
                for r in p.get("replicas", [])) for p in manifest["placement"]),
        ]
    except (KeyError, TypeError):
        checks = [False]
    if not all(checks):
        raise CorruptError(_message(f"The collection manifest {where} is damaged: a field is missing or out of range",
                                    "restore it from a backup"))
    return manifest
