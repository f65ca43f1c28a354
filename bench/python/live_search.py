"""Search latency on a Python writer while another thread adds a batch to it.

One thread searches every 10 ms while another adds --batch vectors to an
index of --base, against the same searches on the quiet index, in one run:

    PYTHONPATH=build/release/python python3 bench/python/live_search.py
"""

import argparse
import os
import statistics
import tempfile
import threading
import time

import numpy as np

import vantrel


def paced(index, queries, interval, count=None, stop=None):
    times = []
    i = 0
    next_at = time.perf_counter()
    while (count is not None and i < count) or (stop is not None and not stop.is_set()):
        began = time.perf_counter()
        index.search(queries[i % len(queries)], 10)
        times.append((time.perf_counter() - began) * 1000.0)
        i += 1
        next_at += interval
        time.sleep(max(0.0, next_at - time.perf_counter()))
    return times


def summary(name, times):
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
    print(f"{name:7} {len(times):6} searches  p50 {statistics.median(times):8.3f} ms  p99 {p99:8.3f} ms  "
          f"max {max(times):9.3f} ms")
    return p99


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", type=int, default=20000)
    parser.add_argument("--batch", type=int, default=100000)
    parser.add_argument("--dims", type=int, default=64)
    parser.add_argument("--interval-ms", type=float, default=10.0)
    parser.add_argument("--threads", type=int, default=None, help="linking threads (default: one per processor)")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as work:
        index = vantrel.Index(os.path.join(work, "live.vantrel"), args.dims)
        index.add(rng.uniform(-1, 1, (args.base, args.dims)).astype(np.float32))
        index.flush()
        queries = rng.uniform(-1, 1, (1000, args.dims)).astype(np.float32)
        batch = rng.uniform(-1, 1, (args.batch, args.dims)).astype(np.float32)
        interval = args.interval_ms / 1000.0
        quiet = paced(index, queries, interval, count=300)
        done = threading.Event()

        def add():
            index.add(batch, threads=args.threads)
            done.set()

        adder = threading.Thread(target=add)
        began = time.perf_counter()
        adder.start()
        busy = paced(index, queries, interval, stop=done)
        adder.join()
        print(f"base {args.base}, batch {args.batch} added in {time.perf_counter() - began:.2f} s, "
              f"{args.dims} dimensions, a search every {args.interval_ms} ms, linking threads {args.threads or os.cpu_count()}")
        quiet_p99 = summary("quiet", quiet)
        busy_p99 = summary("adding", busy)
        print(f"p99 while adding / p99 quiet: {busy_p99 / quiet_p99:.2f}x")
        index.close()


if __name__ == "__main__":
    main()
