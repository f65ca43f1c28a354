"""Replicas of a sharded collection against one index, on Fashion-MNIST.

Starts a scheduler and 4 worker processes (1 thread each, or --threads), each on an
address of its own (127.0.0.1 to 127.0.0.4), which the scheduler takes for 4
machines. Builds collections of one shard kept on 1, 2 and 4 machines
(replicas=1, 2, 4), and one of 2 shards with 2 replicas each (4 machines),
from the training images, and one vantrel.Index in one process (all its
threads), all with the default settings. It reports:
  - build time: add of all rows (sent from this process), and the first
    flush, which copies each shard's file to its replicas;
  - throughput of a batch search of the test images at k 10, the engines
    alternating over several rounds (the median counts);
  - recall@10 at ef 50 against exact neighbours, over the first 1,000 test
    images (cached in /tmp, as bench/cluster/cluster_bench.py does);
  - the time of a flush after an add of 100 rows (a replica receives the
    shard's whole file);
  - the time recover() takes to promote a replica to writer after the
    writer's worker is killed (1 shard, 2 replicas), and that the promoted
    shard holds every vector.

The 4 workers share this machine's cores: with fewer cores than workers the
copies compete for them, and the throughput shown is a floor of what 4
machines give.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/cluster/replica_bench.py \
        [--work-dir /tmp/vantrel-replica-bench] [--rounds 3] [--rows 60000] [--threads 1]
"""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import vantrel

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cluster_bench import DIMENSIONS, prepare, search_rounds  # noqa: E402

LAYOUTS = [(1, 1), (1, 2), (1, 4), (2, 2)]  # (shards, replicas)
MACHINES = 4


def label(shards: int, replicas: int) -> str:
    return f"{shards} shard{'s' if shards > 1 else ''} x {replicas}"


def start_workers(address: str, threads: int) -> list[subprocess.Popen]:
    return [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--host",
                              f"127.0.0.{m + 1}", "--nthreads", str(threads), "--no-nanny", "--no-dashboard"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for m in range(MACHINES)]


def main() -> None:
    arguments, work, train, test, truth = prepare(__doc__.splitlines()[0], "/tmp/vantrel-replica-bench")

    import distributed
    from vantrel.cluster import Collection

    results: dict[str, dict] = {}
    start = time.perf_counter()
    with vantrel.Index(work / "one.vantrel", DIMENSIONS) as index:
        index.add(train)
        index.flush()
    results["one index"] = {"build_s": time.perf_counter() - start}

    cluster = distributed.LocalCluster(n_workers=0, dashboard_address=":0", host="127.0.0.1")
    client = distributed.Client(cluster)
    workers = start_workers(cluster.scheduler_address, arguments.threads)
    try:
        client.wait_for_workers(MACHINES, timeout=120)
        engines = {"one index": vantrel.Index(work / "one.vantrel", DIMENSIONS)}
        for shards, replicas in LAYOUTS:
            start = time.perf_counter()
            collection = Collection.create(client, work / f"{shards}x{replicas}", DIMENSIONS, shards=shards,
                                           replicas=replicas, timeout=3600)
            collection.add(train)
            collection.flush()
            name = label(shards, replicas)
            results[name] = {"build_s": time.perf_counter() - start}
            engines[name] = collection
            print(f"{name}: built in {results[name]['build_s']:.1f} s", flush=True)
        search_rounds(engines, test, truth, arguments.rounds, results)
        for name, engine in engines.items():  # a small change, then a flush: which ships whole files
            engine.add(test[:100])
            start = time.perf_counter()
            engine.flush()
            results[name]["flush_s"] = time.perf_counter() - start

        # Promotion: kill the writer's worker of the 1-shard collection with 2 replicas.
        collection = engines[label(1, 2)]
        writer = collection.placement[0]["worker"]
        pid = client.run(os.getpid, workers=[writer])[writer]
        os.kill(pid, signal.SIGKILL)
        while writer in client.scheduler_info()["workers"]:
            time.sleep(0.05)
        start = time.perf_counter()
        moved = collection.recover()
        results["promotion"] = {"recover_s": time.perf_counter() - start, "moved": moved,
                                "vectors": len(collection)}
        print(f"promotion: recover() took {results['promotion']['recover_s']:.2f} s, shards moved {moved}, "
              f"{results['promotion']['vectors']} vectors held", flush=True)
        for name, engine in engines.items():
            engine.close(flush=False)
    finally:
        client.close()
        cluster.close()
        for worker in workers:
            worker.kill()
            worker.wait()

    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    base = results["one index"]
    print(f"\n{'engine':<14} {'build s':>8} {'vs one':>7} {'queries/s':>10} {'vs one':>7} {'recall@10':>10} "
          f"{'flush s':>8}")
    for name, row in results.items():
        if name == "promotion":
            continue
        print(f"{name:<14} {row['build_s']:>8.1f} {row['build_s'] / base['build_s']:>7.2f} "
              f"{row['queries_per_s']:>10.0f} {row['queries_per_s'] / base['queries_per_s']:>7.2f} "
              f"{row['recall_at_10']:>10.4f} {row['flush_s']:>8.2f}")
    (work / "results.json").write_text(json.dumps(results, indent=1))
    print(f"\n{work / 'results.json'}")


if __name__ == "__main__":
    main()
