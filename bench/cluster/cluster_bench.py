"""Sharded collections on Dask against one index, on Fashion-MNIST.

On a LocalCluster of 2 worker processes (1 thread each) it builds
collections of 1, 2 and 4 shards from the 60,000 training images, and one
vantrel.Index in one process (all its threads), all with the default
settings (max_connections 16, ef_construction 200, ef_search 50). It reports:
  - build time: add of all 60,000 rows (sent from this process) and flush;
  - throughput of a batch search of the 10,000 test images at k 10, the
    engines alternating over several rounds (the median counts);
  - single-query calls per second (200 calls of one 1-D query each), which
    show what a call through the cluster costs;
  - recall@10 at ef 50 against exact neighbours, over the first 1,000 test
    images (numpy's exact search is slow with Debian's reference BLAS; the
    neighbours are computed once and cached in /tmp);
  - peak memory (VmHWM) of each worker process while it builds, the workers
    started anew for every collection, and of the process that builds the
    one index.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/cluster/cluster_bench.py \
        [--work-dir /tmp/vantrel-cluster-bench] [--rounds 3]
"""

from __future__ import annotations

import argparse
import gzip
import json
import multiprocessing
import os
import pathlib
import shutil
import statistics
import time

import numpy as np

import vantrel

DATA = pathlib.Path("/usr/share/datasets/fashion-mnist")
DIMENSIONS = 784
K = 10
SHARDS = (1, 2, 4)


def images(name: str) -> np.ndarray:
    """An IDX image file of the dataset as float32 rows scaled to [0, 1]."""
    raw = gzip.open(DATA / name).read()
    if int.from_bytes(raw[0:4], "big") != 0x803:
        raise SystemExit(f"{name} is no IDX image file (apt-get install dataset-fashion-mnist)")
    count = int.from_bytes(raw[4:8], "big")
    return (np.frombuffer(raw, np.uint8, offset=16).reshape(count, DIMENSIONS) / np.float32(255)).astype(np.float32)


def exact_neighbours(base: np.ndarray, queries: np.ndarray, cache: pathlib.Path) -> np.ndarray:
    if cache.exists():
        return np.load(cache)
    print("computing exact neighbours...", flush=True)
    norms = (base.astype(np.float64) ** 2).sum(1)
    truth = np.empty((len(queries), K), np.int64)
    for start in range(0, len(queries), 500):
        block = queries[start:start + 500].astype(np.float64)
        distances = norms[None, :] - 2 * block @ base.T.astype(np.float64)
        nearest = np.argpartition(distances, K, axis=1)[:, :K]
        order = np.take_along_axis(distances, nearest, 1).argsort(1)
        truth[start:start + 500] = np.take_along_axis(nearest, order, 1)
    np.save(cache, truth)
    return truth


def label(shards: int) -> str:
    return f"{shards} shard{'s' if shards > 1 else ''}"


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean([len(set(f.tolist()) & set(t.tolist())) / K for f, t in zip(found, truth)]))


def peak_memory_mib() -> float:
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def build_one_index(path: str, train_file: str, result) -> None:
    """In a child process, so its peak memory is its own: the rows, the index, nothing else."""
    train = np.load(train_file)
    start = time.perf_counter()
    with vantrel.Index(path, DIMENSIONS) as index:
        index.add(train)
        index.flush()
    result.put((time.perf_counter() - start, peak_memory_mib()))


def _worker_peak(dask_worker=None) -> float:
    return peak_memory_mib()


def prepare(description: str, work_dir: str):
    """The command line, an empty work directory, the data (train, test
    rows, and the exact neighbours of the first judged test rows)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--work-dir", default=work_dir, type=pathlib.Path)
    parser.add_argument("--rounds", default=3, type=int)
    parser.add_argument("--rows", default=60_000, type=int, help="training rows to use (a smaller run to try it out)")
    parser.add_argument("--threads", default=1, type=int, help="threads of each worker process (replica_bench.py)")
    arguments = parser.parse_args()
    work = arguments.work_dir
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    train, test = images("train-images-idx3-ubyte.gz"), images("t10k-images-idx3-ubyte.gz")
    if arguments.rows < len(train):
        train, test = train[:arguments.rows], test[:arguments.rows // 6]
    judged = min(len(test), 1000)
    truth = exact_neighbours(train, test[:judged], pathlib.Path(f"/tmp/vantrel-fashion-truth-k10-{len(train)}.npy"))
    load = os.getloadavg()
    print(f"load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; {os.cpu_count()} processors", flush=True)
    return arguments, work, train, test, truth


def search_rounds(engines: dict, test: np.ndarray, truth: np.ndarray, rounds: int, results: dict) -> None:
    """Recall of each engine (in a warm-up search), then batch searches of
    the test rows, the engines alternating; the median time counts."""
    times: dict[str, list[float]] = {name: [] for name in engines}
    for name, engine in engines.items():  # warm-up: pages in, recall
        found, _ = engine.search(test, k=K)
        results[name]["recall_at_10"] = recall(found[:len(truth)], truth)
    for _ in range(rounds):
        for name, engine in engines.items():
            start = time.perf_counter()
            engine.search(test, k=K)
            times[name].append(time.perf_counter() - start)
    for name in engines:
        results[name]["search_s"] = statistics.median(times[name])
        results[name]["queries_per_s"] = len(test) / results[name]["search_s"]


def main() -> None:
    arguments, work, train, test, truth = prepare(__doc__.splitlines()[0], "/tmp/vantrel-cluster-bench")

    import dask
    import distributed
    from vantrel.cluster import Collection

    np.save(work / "train.npy", train)

    results: dict[str, dict] = {}
    queue = multiprocessing.get_context("spawn").Queue()
    child = multiprocessing.get_context("spawn").Process(
        target=build_one_index, args=(str(work / "one.vantrel"), str(work / "train.npy"), queue))
    child.start()
    seconds, peak = queue.get()
    child.join()
    results["one index"] = {"build_s": seconds, "peak_mib": [peak]}
    print(f"one index: built in {seconds:.1f} s, peak {peak:.0f} MiB", flush=True)

    with dask.config.set({"distributed.deploy.lost-worker-timeout": "600s"}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
    client = distributed.Client(cluster)
    try:
        for shards in SHARDS:
            client.restart()  # fresh worker processes: each peak belongs to this collection
            client.wait_for_workers(2, timeout=120)
            start = time.perf_counter()
            collection = Collection.create(client, work / f"shards-{shards}", DIMENSIONS, shards=shards,
                                           timeout=3600)
            collection.add(train)
            collection.flush()
            seconds = time.perf_counter() - start
            peaks = sorted(client.run(_worker_peak).values())
            collection.close()
            results[label(shards)] = {"build_s": seconds, "peak_mib": peaks}
            print(f"{label(shards)}: built in {seconds:.1f} s, worker peaks "
                  f"{', '.join(f'{p:.0f}' for p in peaks)} MiB", flush=True)

        client.restart()
        client.wait_for_workers(2, timeout=120)
        # Writers: a writer's batch search uses the threads it may (the one index all processors,
        # a shard its worker's one thread); a reader would search one query after another.
        engines = {"one index": vantrel.Index(work / "one.vantrel", DIMENSIONS)}
        for shards in SHARDS:
            engines[label(shards)] = Collection.open(client, work / f"shards-{shards}", timeout=3600)
        search_rounds(engines, test, truth, arguments.rounds, results)
        for name, engine in engines.items():
            start = time.perf_counter()
            for query in test[:200]:
                engine.search(query, k=K)
            results[name]["single_calls_per_s"] = 200 / (time.perf_counter() - start)
        for name, engine in engines.items():
            engine.close(flush=False)
    finally:
        client.close()
        cluster.close()

    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    base = results["one index"]
    print(f"\n{'engine':<11} {'build s':>8} {'vs one':>7} {'queries/s':>10} {'vs one':>7} {'calls/s':>8} "
          f"{'recall@10':>10}  peak MiB")
    for name, row in results.items():
        print(f"{name:<11} {row['build_s']:>8.1f} {row['build_s'] / base['build_s']:>7.2f} "
              f"{row['queries_per_s']:>10.0f} {row['queries_per_s'] / base['queries_per_s']:>7.2f} "
              f"{row['single_calls_per_s']:>8.0f} "
              f"{row['recall_at_10']:>10.4f}  {' / '.join(f'{p:.0f}' for p in row['peak_mib'])}")
    (work / "results.json").write_text(json.dumps(results, indent=1))
    print(f"\n{work / 'results.json'}")


if __name__ == "__main__":
    main()
