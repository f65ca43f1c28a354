"""What the Python module costs over the C interface, on Fashion-MNIST.

Builds (once, kept in WORK_DIR) an index of the 60,000 training images
through Python, then in alternating rounds times:
  - a batch search of the 10,000 test images (k 10): through Python on one
    thread (Index.search of a 2-D array, threads=1) against the C interface's
    vantrel_search_batch (one thread), called through ctypes in the same
    process right before it, so that both meet the same load; and Python's
    default threads for reference;
  - single-query calls (Index.search of one 1-D query) against vantrel_search
    called from a C program (overhead_c.cpp), as calls per second.
All open the same file as its writer with the default settings and search
the same float32 queries. The best of the rounds counts.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/overhead.py \
        --build-dir build/release [--work-dir /tmp/vantrel-python-bench] [--rounds 3]
"""

from __future__ import annotations

import argparse
import ctypes
import gzip
import json
import pathlib
import subprocess
import sys
import time

import numpy as np
import vantrel

DATA = pathlib.Path("/usr/share/datasets/fashion-mnist")
DIMENSIONS = 784
K = 10


def images(name: str) -> np.ndarray:
    """An IDX image file of the dataset as float32 rows scaled to [0, 1]."""
    raw = gzip.open(DATA / name).read()
    count = int.from_bytes(raw[4:8], "big")
    return (np.frombuffer(raw, np.uint8, offset=16).reshape(count, DIMENSIONS) / np.float32(255)).astype(np.float32)


def c_batch_seconds(library: ctypes.CDLL, path: pathlib.Path, queries: np.ndarray) -> float:
    """One vantrel_search_batch of all the queries through the C interface."""
    handle = library.vantrel_open(str(path).encode(), DIMENSIONS)
    if not handle:
        sys.exit(library.vantrel_last_error_message().decode())
    try:
        ids = np.empty((len(queries), K), np.uint64)
        distances = np.empty((len(queries), K), np.float32)
        arguments = (handle, queries.ctypes.data, len(queries), DIMENSIONS, K, ids.ctypes.data, distances.ctypes.data)
        library.vantrel_search_batch(*arguments)  # warm-up
        start = time.perf_counter()
        if library.vantrel_search_batch(*arguments) != len(queries):
            sys.exit(library.vantrel_last_error_message().decode())
        return time.perf_counter() - start
    finally:
        library.vantrel_free(handle)


def c_library(build_dir: pathlib.Path) -> ctypes.CDLL:
    library = ctypes.CDLL(str(build_dir / "vantrel-ffi" / "libvantrel.so"))
    library.vantrel_open.restype = ctypes.c_void_p
    library.vantrel_open.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    library.vantrel_free.argtypes = [ctypes.c_void_p]
    library.vantrel_search_batch.restype = ctypes.c_size_t
    library.vantrel_search_batch.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t,
                                             ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p]
    library.vantrel_last_error_message.restype = ctypes.c_char_p
    return library


def python_round(path: pathlib.Path, queries: np.ndarray) -> dict[str, float]:
    with vantrel.Index(path, DIMENSIONS) as index:
        index.search(queries, K, threads=1)  # warm-up
        start = time.perf_counter()
        index.search(queries, K, threads=1)
        batch = time.perf_counter() - start
        start = time.perf_counter()
        index.search(queries, K)
        batch_threads = time.perf_counter() - start
        start = time.perf_counter()
        for query in queries:
            index.search(query, K)
        single = time.perf_counter() - start
    return {"batch_seconds": batch, "batch_threads_seconds": batch_threads,
            "single_calls_per_second": len(queries) / single}


def c_round(program: pathlib.Path, path: pathlib.Path, queries_file: pathlib.Path) -> dict[str, float]:
    run = subprocess.run([str(program), str(path), str(DIMENSIONS), str(queries_file), str(K), "1"],
                         check=True, capture_output=True, text=True)
    return json.loads(run.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=pathlib.Path, default=pathlib.Path("build/release"))
    parser.add_argument("--work-dir", type=pathlib.Path, default=pathlib.Path("/tmp/vantrel-python-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    program = arguments.build_dir / "bench" / "vantrel_python_overhead_c"
    if not program.exists():
        sys.exit(f"{program} is missing: build the target vantrel_python_overhead_c")

    arguments.work_dir.mkdir(parents=True, exist_ok=True)
    path = arguments.work_dir / "fashion.vantrel"
    queries = images("t10k-images-idx3-ubyte.gz")
    queries_file = arguments.work_dir / "queries.f32"
    queries.tofile(queries_file)
    if not path.exists():
        base = images("train-images-idx3-ubyte.gz")
        start = time.perf_counter()
        with vantrel.Index(path, DIMENSIONS) as index:
            index.add(base)
            index.flush()
        print(f"built the index of {len(base)} vectors in {time.perf_counter() - start:.1f} s", flush=True)

    library = c_library(arguments.build_dir)
    python_best: dict[str, float] = {}
    c_best: dict[str, float] = {}
    for round_number in range(arguments.rounds):
        c = c_round(program, path, queries_file)
        c["batch_seconds"] = c_batch_seconds(library, path, queries)
        py = python_round(path, queries)
        print(f"round {round_number + 1}: C batch {c['batch_seconds']:.3f} s, Python batch {py['batch_seconds']:.3f} s "
              f"({py['batch_threads_seconds']:.3f} s on its default threads); single calls/s C "
              f"{c['single_calls_per_second']:.0f}, Python {py['single_calls_per_second']:.0f}", flush=True)
        for best, got in ((c_best, c), (python_best, py)):
            for key in ("batch_seconds", "batch_threads_seconds"):
                if key in got:
                    best[key] = min(best.get(key, float("inf")), got[key])
            best["single_calls_per_second"] = max(best.get("single_calls_per_second", 0.0),
                                                  got["single_calls_per_second"])

    print(f"best of {arguments.rounds} rounds, {len(queries)} queries, k {K}:")
    print(f"  batch, one thread: C {c_best['batch_seconds']:.3f} s, Python {python_best['batch_seconds']:.3f} s, "
          f"Python / C = {python_best['batch_seconds'] / c_best['batch_seconds']:.3f}")
    print(f"  batch, Python on its default threads: {python_best['batch_threads_seconds']:.3f} s")
    print(f"  single-query calls per second: C {c_best['single_calls_per_second']:.0f}, Python "
          f"{python_best['single_calls_per_second']:.0f}, Python / C = "
          f"{python_best['single_calls_per_second'] / c_best['single_calls_per_second']:.3f}")


if __name__ == "__main__":
    main()
