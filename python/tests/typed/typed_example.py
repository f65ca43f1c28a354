"""A program typed the way a user writes it, checked by mypy against the
package's stubs (python/tests/test_typing.py); never run."""

import numpy as np
import numpy.typing as npt

import vantrel


def build(path: str, vectors: npt.NDArray[np.float32]) -> int:
    with vantrel.Index(path, 64, metric="cosine", precision="quantized") as index:
        ids = index.add(vectors, threads=2)
        assert not isinstance(ids, int)  # a 2-D array: an array of ids
        first: int = int(ids[0])
        lone: int = index.add([0.25] * 64, ids=[9])
        one: int = index.add([0.5] * 64)
        found, distances = index.search(vectors[:3], k=5, ef=80, allowed={1, 2, 3})
        rows = index.get([1, 2])
        single = index.get(1)
        if single is not None:
            total = float(single.sum()) + float(rows.sum()) + float(distances.sum())
        index.close(flush=True)
        return first + one + lone + int(found[0, 0])


def reopen(path: str) -> str:
    with vantrel.Index(path, read_only=True) as reader:
        return reader.metric
