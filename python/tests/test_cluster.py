"""Sharded collections on a real Dask LocalCluster of two worker processes."""

import contextlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import vantrel

distributed = pytest.importorskip("distributed")
import dask  # noqa: E402
import dask.array as da  # noqa: E402

from vantrel.cluster import Collection, ShardUnavailableError, mix64, shard_of  # noqa: E402

DIMENSIONS = 16
TIMEOUT = 60


@pytest.fixture(scope="module")
def client():
    # A LocalCluster closes the nanny of a worker that is not back within this
    # time of its death; on a busy machine a restart after SIGKILL can take longer.
    with dask.config.set({"distributed.deploy.lost-worker-timeout": "600s"}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
        with distributed.Client(cluster, timeout=TIMEOUT) as opened:
            opened.wait_for_workers(2, timeout=TIMEOUT)
            yield opened
        cluster.close(timeout=TIMEOUT)


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def brute_force(vectors, queries, k):
    distances = np.sqrt(((queries[:, None, :].astype(np.float64) - vectors[None, :, :]) ** 2).sum(-1))
    order = np.argsort(distances, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(distances, order, axis=1)


def shard_ids(collection):
    """The ids each shard's file holds at its last commit, read by readers in this process."""
    held = []
    for place in collection.placement:
        with vantrel.Index(place["file"], collection.dimensions, read_only=True) as reader:
            held.append(reader.ids())
    return held


def splitmix64(x):
    """SplitMix64's output function on Python's integers."""
    z = (x + 0x9E3779B97F4A7C15) % 2**64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % 2**64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % 2**64
    return z ^ (z >> 31)


def test_the_mixer_is_splitmix64_and_routing_depends_on_the_id_alone():
    # SplitMix64's first output from seed 0, as published with the generator.
    assert mix64(0).tolist() == [0xE220A8397B1DCDAF]
    ids = [0, 1, 2, 3, 1000, 2**32, 2**63 + 5, 2**64 - 2] + list(range(10, 2000, 7))
    assert mix64(ids).tolist() == [splitmix64(i) for i in ids]
    for shards in (1, 3, 4, 7):
        assert shard_of(ids, shards).tolist() == [splitmix64(i) % shards for i in ids]
    # Consecutive ids spread evenly.
    assert np.bincount(shard_of(np.arange(10_000), 4)).min() > 2300


@pytest.mark.parametrize("precision", ["full", "quantized"])
def test_four_shards_return_exactly_brute_force_with_ef_at_least_the_size(client, tmp_path, rng, precision):
    vectors = rng.random((600, DIMENSIONS), dtype=np.float32)
    queries = rng.random((40, DIMENSIONS), dtype=np.float32)
    with Collection.create(client, tmp_path / "exact", DIMENSIONS, shards=4, precision=precision,
                           timeout=TIMEOUT) as collection:
        assert collection.precision == precision
        assert collection.add(vectors).tolist() == list(range(600))
        assert len({place["worker"] for place in collection.placement}) == 2
        found, distances = collection.search(queries, k=10, ef=600)
        expected, expected_distances = brute_force(vectors, queries, 10)
        np.testing.assert_array_equal(found, expected)
        np.testing.assert_allclose(distances, expected_distances, rtol=1e-5, atol=1e-6)
        assert found.dtype == np.uint64 and distances.dtype == np.float32

        one, one_distances = collection.search(queries[3], k=10, ef=600)
        assert one.shape == (10,) and one.tolist() == expected[3].tolist()
        # More results asked than there are vectors: as many columns as vectors.
        every, _ = collection.search(queries[:2], k=10_000)
        assert every.shape == (2, 600) and sorted(every[0].tolist()) == list(range(600))

        # Filters are routed to the shards that hold their ids.
        even = np.arange(0, 600, 2)
        found, _ = collection.search(queries, k=10, allowed=even, ef=600)
        np.testing.assert_array_equal(found, even[brute_force(vectors[even], queries, 10)[0]])
        found, _ = collection.search(queries, k=10, excluded=expected[:, 0])
        assert not np.isin(found, expected[:, 0]).any()
        found, distances = collection.search(queries[0], k=3, allowed=[])
        assert (found == vantrel.NO_ID).all() and np.isinf(distances).all()
    with Collection.open(client, tmp_path / "exact", read_only=True, timeout=TIMEOUT) as reopened:
        assert reopened.precision == precision
        np.testing.assert_array_equal(reopened.search(queries, k=10, ef=600)[0], expected)
        # Every shard keeps its vectors in the collection's precision.
        for place in reopened.placement:
            with vantrel.Index(place["file"], read_only=True) as reader:
                assert reader.precision == precision


def test_an_inner_metric_collection_merges_one_minus_the_product_across_shards(client, tmp_path, rng):
    # Lengths from 0.1 to 3, so distances go below zero on some shards.
    vectors = rng.standard_normal((400, DIMENSIONS), dtype=np.float32) * rng.uniform(0.1, 3, (400, 1)).astype(np.float32)
    queries = rng.standard_normal((20, DIMENSIONS), dtype=np.float32)
    exact = 1 - queries.astype(np.float64) @ vectors.T.astype(np.float64)
    expected = np.argsort(exact, axis=1, kind="stable")[:, :10]
    with Collection.create(client, tmp_path / "inner", DIMENSIONS, shards=3, metric="inner",
                           timeout=TIMEOUT) as collection:
        assert collection.metric == "inner"
        collection.add(vectors)
        found, distances = collection.search(queries, k=10, ef=400)
        np.testing.assert_allclose(distances, np.take_along_axis(exact, expected, axis=1), rtol=1e-5, atol=1e-5)
        np.testing.assert_array_equal(found, expected)
        assert (distances[:, 0] < 0).all()
    with Collection.open(client, tmp_path / "inner", read_only=True, timeout=TIMEOUT) as reopened:
        assert reopened.metric == "inner"
        np.testing.assert_array_equal(reopened.search(queries, k=10, ef=400)[0], expected)


def test_ties_are_merged_by_id(client, tmp_path):
    with Collection.create(client, tmp_path / "ties", 2, shards=3, timeout=TIMEOUT) as collection:
        # Twelve copies of one vector spread over the shards: every distance ties.
        collection.add(np.ones((12, 2), np.float32), ids=np.arange(100, 112))
        found, distances = collection.search(np.ones(2, np.float32), k=5)
        assert found.tolist() == [100, 101, 102, 103, 104] and (distances == 0).all()


def test_recall_within_a_hundredth_of_one_index(client, tmp_path, rng):
    centres = rng.random((40, 32), dtype=np.float32)
    vectors = (centres[rng.integers(0, 40, 4000)] + 0.1 * rng.random((4000, 32), dtype=np.float32))
    queries = (centres[rng.integers(0, 40, 200)] + 0.1 * rng.random((200, 32), dtype=np.float32))
    truth, _ = brute_force(vectors, queries, 10)

    def recall(found):
        return np.mean([len(set(f.tolist()) & set(t.tolist())) / 10 for f, t in zip(found, truth)])

    settings = dict(max_connections=8, ef_construction=64, ef_search=20)
    with vantrel.Index(tmp_path / "one.vantrel", 32, **settings) as index:
        index.add(vectors)
        single = recall(index.search(queries, k=10)[0])
    with Collection.create(client, tmp_path / "recall", 32, shards=4, timeout=TIMEOUT, **settings) as collection:
        collection.add(vectors)
        sharded = recall(collection.search(queries, k=10)[0])
    assert sharded >= single - 0.01, (sharded, single)


def test_ids_given_and_assigned_deletes_and_readds_across_shards(client, tmp_path, rng):
    path = tmp_path / "ids"
    vectors = rng.random((300, DIMENSIONS), dtype=np.float32)
    with Collection.create(client, path, DIMENSIONS, shards=3, timeout=TIMEOUT) as collection:
        assert collection.add(vectors[:100]).tolist() == list(range(100))
        given = collection.add(vectors[100:150], ids=np.arange(1000, 1050, dtype=np.int64))
        assert given.dtype == np.uint64 and given.tolist() == list(range(1000, 1050))
        assert collection.add(vectors[150]) == 1050  # assigned ids continue above every id given
        assert collection.add(vectors[151], ids=7_000_000_000_000) == 7_000_000_000_000
        assert collection.add(vectors[152:154]).tolist() == [7_000_000_000_001, 7_000_000_000_002]
        assert len(collection) == 154

        assert collection.delete(5) is True and collection.delete(5) is False
        assert collection.delete([6, 7, 5, 123456]).tolist() == [True, True, False, False]
        assert collection.contains([4, 5, 1000, 123456]).tolist() == [True, False, True, False]
        assert 4 in collection and 5 not in collection and "4" not in collection and -1 not in collection
        assert len(collection) == 151
        assert collection.get(5) is None
        np.testing.assert_array_equal(collection.get(1001), vectors[101])
        assert 5 not in collection.search(vectors[5], k=5)[0]

        # A deleted id may be given again; the largest assigned id stays used after its deletion.
        assert collection.add(vectors[200], ids=5) == 5
        np.testing.assert_array_equal(collection.get(5), vectors[200])
        assert collection.delete(7_000_000_000_002) is True
        collection.flush()

        held = shard_ids(collection)
        assert sum(len(h) for h in held) == len(collection) == 151
        for s, ids in enumerate(held):
            assert (shard_of(ids, 3) == s).all() and len(ids) > 20
        assert sorted(np.concatenate(held).tolist()) == sorted(collection.ids().tolist())
        assert [live for live, _ in collection.shard_sizes()] == [len(h) for h in held]

        # A dask array's blocks are routed on the workers, with ids assigned or given (as numpy or dask).
        more = collection.add(da.from_array(vectors[210:250], chunks=7))
        assert more.tolist() == list(range(7_000_000_000_003, 7_000_000_000_043))
        dask_ids = da.from_array(np.arange(5000, 5030, dtype=np.uint64), chunks=11)
        assert collection.add(da.from_array(vectors[250:280], chunks=9), ids=dask_ids).tolist() == \
            list(range(5000, 5030))
        np.testing.assert_array_equal(collection.get(5013), vectors[263])
        np.testing.assert_array_equal(collection.get(7_000_000_000_010), vectors[217])
        assert len(collection) == 151 + 40 + 30
        assert collection.delete(7_000_000_000_042) is True

    with Collection.open(client, path, timeout=TIMEOUT) as reopened:
        assert len(reopened) == 220 and reopened.shards == 3 and reopened.dimensions == DIMENSIONS
        # Ids handed out before stay used after a reopen, deleted or not.
        assert reopened.add(vectors[299]) == 7_000_000_000_043


def test_readers_follow_the_writers_commits(client, tmp_path, rng):
    path = tmp_path / "readers"
    vectors = rng.random((80, DIMENSIONS), dtype=np.float32)
    with Collection.create(client, path, DIMENSIONS, shards=2, timeout=TIMEOUT) as writer:
        writer.add(vectors[:50])
        writer.flush()
        with Collection.open(client, path, read_only=True, timeout=TIMEOUT) as reader:
            assert len(reader) == 50 and reader.read_only
            writer.add(vectors[50:])
            writer.delete(0)
            assert len(reader) == 50
            writer.flush()
            assert len(reader) == 79 and 0 not in reader
            assert reader.search(vectors[60], k=1)[0][0] == 60
            with pytest.raises(vantrel.ReadOnlyError, match="opened read-only"):
                reader.add(vectors[0])
            with pytest.raises(vantrel.ReadOnlyError):
                reader.flush()
        # A second writer of the same collection is refused; the first keeps working.
        with pytest.raises(vantrel.LockedError, match=r"Shard \d of the collection"):
            Collection.open(client, path, timeout=TIMEOUT)
        assert len(writer) == 79


def test_closing_flushes_or_discards_as_an_index_does(client, tmp_path, rng):
    path = tmp_path / "closing"
    vectors = rng.random((30, DIMENSIONS), dtype=np.float32)
    with Collection.create(client, path, DIMENSIONS, shards=3, timeout=TIMEOUT) as collection:
        collection.add(vectors[:10])  # flushed by the with block
    with pytest.raises(RuntimeError):
        with Collection.open(client, path, timeout=TIMEOUT) as collection:
            collection.add(vectors[10:20])
            raise RuntimeError  # discarded, silently
    collection = Collection.open(client, path, timeout=TIMEOUT)
    assert len(collection) == 10
    collection.add(vectors[20:21], ids=[20])
    with pytest.warns(ResourceWarning, match=f"unflushed changes on shard {shard_of([20], 3)[0]}, which"):
        collection.close()
    assert collection.closed
    with pytest.raises(vantrel.InvalidArgumentError, match="closed"):
        len(collection)
    collection = Collection.open(client, path, timeout=TIMEOUT)
    assert len(collection) == 10
    collection.add(vectors[20])
    collection.close(flush=True)
    with Collection.open(client, path, read_only=True, timeout=TIMEOUT) as reader:
        assert len(reader) == 11
        np.testing.assert_array_equal(reader.get([0, 10, 99]), np.vstack([vectors[0], vectors[20], np.full(DIMENSIONS, np.nan)]))


def worker_pids(client):
    return client.run(os.getpid)


def wait_until_gone(client, address):
    deadline = time.monotonic() + TIMEOUT
    while address in client.scheduler_info()["workers"]:
        assert time.monotonic() < deadline, f"the scheduler still lists {address}"
        time.sleep(0.1)


def check_every_shard(collection):
    """The command's integrity check on every shard file: sound, and the vectors counted."""
    command = os.environ.get("VANTREL_CLI") or str(Path(vantrel.__file__).parents[2] / "cli" / "vantrel")
    counted = 0
    for place in collection.placement:
        result = subprocess.run([command, "check", place["file"]], capture_output=True, text=True,
                                timeout=TIMEOUT)
        assert result.returncode == 0 and "is sound" in result.stdout, result.stdout + result.stderr
        counted += int(result.stdout.split(": ")[1].split(" vectors")[0])
    return counted


def assert_holds(collection, flushed, vectors):
    ids = np.array(sorted(flushed), dtype=np.int64)
    assert collection.contains(ids).all()
    np.testing.assert_array_equal(collection.get(ids), vectors[ids])


@pytest.mark.parametrize("seed", [1, 2])
def test_a_worker_killed_during_adds_and_flushes_loses_nothing_flushed(client, tmp_path, seed):
    chance = random.Random(seed)
    path = tmp_path / "killed"
    vectors = np.random.default_rng(seed).random((20_000, DIMENSIONS), dtype=np.float32)
    client.wait_for_workers(2, timeout=TIMEOUT)  # the worker an earlier kill restarted
    collection = Collection.create(client, path, DIMENSIONS, shards=4, timeout=TIMEOUT)
    pids = worker_pids(client)
    victim = sorted(pids)[seed % 2]
    held = [s for s, place in enumerate(collection.placement) if place["worker"] == victim]
    killer = threading.Timer(chance.uniform(0.3, 1.0), os.kill, (pids[victim], signal.SIGKILL))
    killer.start()
    flushed, added, failure = set(), 0, None
    try:
        while added + 200 <= len(vectors):
            batch = chance.randint(20, 200)
            collection.add(vectors[added:added + batch])
            added += batch
            if chance.random() < 0.5:
                collection.flush()
                flushed = set(range(added))
    except vantrel.Error as error:
        failure = error
    finally:
        killer.join()
    assert failure is not None, "the loop ended before the kill"
    assert isinstance(failure, ShardUnavailableError) and set(failure.shards) <= set(held), failure
    wait_until_gone(client, victim)

    # The same handle: searches name the missing shards, or leave them out; flush names its failures.
    with pytest.raises(ShardUnavailableError, match=f"Shards? {held[0]} \\(worker {victim}\\)") as raised:
        collection.search(vectors[0], k=3)
    assert raised.value.shards == held
    *_, missing = collection.search(vectors[0], k=3, partial=True)
    assert missing == held
    with pytest.raises(ShardUnavailableError) as raised:
        collection.flush()
    assert sorted(raised.value.failures) == held
    assert f"Flush failed on {len(held)} of 4 shards ({', '.join(map(str, held))})" in str(raised.value)

    # recover() reopens them on a live worker of the machine (the file repaired as any writer open does).
    assert collection.recover() == held
    assert victim not in {place["worker"] for place in collection.placement}
    assert_holds(collection, flushed, vectors)
    collection.close(flush=False)

    with Collection.open(client, path, timeout=TIMEOUT) as reopened:
        assert_holds(reopened, flushed, vectors)
        assert len(reopened) >= len(flushed)
        assert check_every_shard(reopened) == len(reopened)
        found, _ = reopened.search(vectors[:5], k=1)
        if len(flushed) >= 5:
            assert found[:, 0].tolist() == [0, 1, 2, 3, 4]


def test_bad_input_gives_clear_errors_and_changes_nothing(client, tmp_path, rng):
    path = tmp_path / "bad"
    vectors = rng.random((60, DIMENSIONS), dtype=np.float32)
    collection = Collection.create(client, path, DIMENSIONS, shards=3, timeout=TIMEOUT)
    collection.add(vectors[:40])
    collection.flush()
    nan_row = vectors[40:50].copy()
    nan_row[3, 5] = np.nan
    in_use = np.arange(100, 110)
    in_use[7] = 12  # every shard gets part of the batch; one part holds a live id
    cases = [
        (lambda: collection.add(vectors[:3, :8]), vantrel.DimensionMismatchError, "rows of 8 floats"),
        (lambda: collection.add(da.from_array(vectors[:3, :8])), vantrel.DimensionMismatchError, "rows of 8"),
        (lambda: collection.search(vectors[0, :8]), vantrel.DimensionMismatchError, "rows of 8 floats"),
        (lambda: collection.add(nan_row), vantrel.InvalidArgumentError, "Vector 3 of the batch has nan"),
        (lambda: collection.add(da.from_array(nan_row, chunks=2)), vantrel.InvalidArgumentError,
         "Vector 3 of the batch has nan"),
        (lambda: collection.search(nan_row), vantrel.InvalidArgumentError, "Query 3 of the batch has nan"),
        (lambda: collection.add(vectors[40:50], ids=in_use), vantrel.IdInUseError,
         r"Shard \d of the collection at .*: Id 12 is already in use"),
        (lambda: collection.add(vectors[40:42], ids=[70, 70]), vantrel.InvalidArgumentError, "given twice"),
        (lambda: collection.add(vectors[40:42], ids=[70]), vantrel.InvalidArgumentError, "1 ids were given"),
        (lambda: collection.add(vectors[40], ids=2**64 - 1), vantrel.InvalidArgumentError, "is reserved"),
        (lambda: collection.add(vectors[40:41].astype(np.int32)), vantrel.ArgumentTypeError, "floating-point"),
        (lambda: collection.search(vectors[0], k=0), vantrel.InvalidArgumentError, "k is 0"),
        (lambda: collection.search(vectors[0], k="3"), vantrel.ArgumentTypeError, "k is '3'"),
        (lambda: Collection.create(client, path, DIMENSIONS, shards=2, timeout=TIMEOUT),
         vantrel.InvalidArgumentError, "already holds a collection"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match=message):
            call()
        assert len(collection) == 40
    assert not collection.contains(np.arange(100, 110)).any()
    # Both filters: the allowed ids that are not excluded, as on one index.
    found, _ = collection.search(vectors[0], k=5, allowed=[0, 1, 2, 3], excluded=[0, 2])
    assert sorted(found[:2].tolist()) == [1, 3] and (found[2:] == vantrel.NO_ID).all()
    with pytest.raises(vantrel.IdInUseError) as raised:
        collection.add(vectors[40:50], ids=in_use)
    assert raised.value.shard == int(shard_of([12], 3)[0])
    collection.close(flush=False)

    # Settings a shard refuses: nothing is left of the new collection.
    for settings, message in [(dict(max_connections=1), "max_connections is 1"),
                              (dict(metric="ip"), "^metric is 'ip', which is no metric\n"
                                                  'help: pass "euclidean", "cosine" or "inner"$'),
                              (dict(precision="double"), "^precision is 'double', which is no precision\n"
                                                         'help: pass "full", "half" or "quantized"$')]:
        with pytest.raises(vantrel.InvalidArgumentError, match=message):
            Collection.create(client, tmp_path / "refused", DIMENSIONS, shards=2, timeout=TIMEOUT, **settings)
        assert not (tmp_path / "refused").exists()

    (tmp_path / "empty").mkdir()
    (tmp_path / "file").write_text("x")
    (tmp_path / "garbage").mkdir()
    (tmp_path / "garbage" / "collection.json").write_text("{not json")
    newer = tmp_path / "newer"
    shutil.copytree(path, newer)
    manifest = json.loads((newer / "collection.json").read_text())
    (newer / "collection.json").write_text(json.dumps({**manifest, "version": 2}))
    elsewhere = tmp_path / "elsewhere"
    shutil.copytree(path, elsewhere)
    manifest["placement"][1]["host"] = "192.0.2.1"  # a machine without workers
    (elsewhere / "collection.json").write_text(json.dumps(manifest))
    for where, kind, message in [
        (tmp_path / "absent", vantrel.NotFoundError, "There is no collection at"),
        (tmp_path / "empty", vantrel.NotAnIndexError, "has no collection.json"),
        (tmp_path / "file", vantrel.NotAnIndexError, "not a Vantrel collection"),
        (tmp_path / "garbage", vantrel.NotAnIndexError, "not a Vantrel collection manifest"),
        (newer, vantrel.OtherError, "is in format 2, and this release of Vantrel reads up to 1"),
        (elsewhere, ShardUnavailableError, r"Shard 1 of the collection at .* lies on 192.0.2.1, where no worker runs"),
    ]:
        with pytest.raises(kind, match=message):
            Collection.open(client, where, timeout=TIMEOUT)
    assert not (tmp_path / "absent").exists() and sorted(os.listdir(tmp_path / "empty")) == []

    # A shard file missing: the open fails naming it, creates nothing and leaves no shard open.
    missing = path / "shard-00001.vantrel"

    def committed():
        shards = {}
        for file in sorted(path.glob("shard-*.vantrel")):
            with vantrel.Index(file, DIMENSIONS, read_only=True) as reader:
                shards[file.name] = reader.ids().tolist()
        return shards, (path / "collection.json").read_bytes()

    before = committed()
    missing.rename(tmp_path / "aside")
    with pytest.raises(vantrel.NotFoundError, match=r"Shard 1 of the collection at .*: There is no shard file"):
        Collection.open(client, path, timeout=TIMEOUT)
    assert not missing.exists()
    (tmp_path / "aside").rename(missing)
    assert committed() == before
    with Collection.open(client, path, timeout=TIMEOUT) as reopened:
        assert len(reopened) == 40


def test_importing_vantrel_needs_no_dask_and_the_cluster_module_names_the_packages():
    blocker = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] in ('dask', 'distributed'):\n"
        "            raise ImportError('No module named ' + repr(name))\n"
        "sys.meta_path.insert(0, Block())\n"
        "import vantrel\n"
        "try:\n"
        "    import vantrel.cluster\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", blocker], capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert "apt-get install python3-distributed python3-dask" in result.stdout


@contextlib.contextmanager
def worker_on(client, host, threads=1):
    """A worker process of its own on host (127.0.0.2, say), which the
    scheduler knows as another machine (without a nanny: once killed it
    stays gone); yields (process, address)."""
    before = set(client.scheduler_info()["workers"])
    process = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", client.scheduler.address,
                                "--host", host, "--nthreads", str(threads), "--no-nanny", "--no-dashboard"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT
    try:
        while True:
            joined = [a for a, info in client.scheduler_info()["workers"].items()
                      if a not in before and info["host"] == host]
            if joined:
                break
            assert time.monotonic() < deadline and process.poll() is None, f"the worker on {host} did not join"
            time.sleep(0.1)
        yield process, joined[0]
    finally:
        process.kill()
        process.wait()
        if "joined" in locals() and joined:
            wait_until_gone(client, joined[0])


@pytest.fixture
def far_worker(client):
    """A worker on 127.0.0.2, another machine for the scheduler."""
    with worker_on(client, "127.0.0.2") as started:
        yield started


def committed_ids(collection, shards):
    """The ids the given shards' files hold at their last commit."""
    held = shard_ids(collection)
    return {s: sorted(held[s].tolist()) for s in shards}


def test_a_machine_down_flush_and_compact_commit_every_other_shard_and_errors_name_every_shard(
        client, far_worker, tmp_path, rng):
    process, far = far_worker
    vectors = rng.random((600, DIMENSIONS), dtype=np.float32)
    collection = Collection.create(client, tmp_path / "down", DIMENSIONS, shards=6, timeout=TIMEOUT)
    down = [s for s, place in enumerate(collection.placement) if place["worker"] == far]
    live = [s for s in range(6) if s not in down]
    assert len(down) == 2
    collection.add(vectors[:300])
    collection.flush()
    collection.add(vectors[300:])
    collection.delete(np.arange(0, 600, 3))
    process.kill()
    process.wait()
    wait_until_gone(client, far)

    expected = np.setdiff1d(np.arange(600), np.arange(0, 600, 3))
    for call, what in [(collection.flush, "Flush"), (collection.compact, "Compaction")]:
        with pytest.raises(ShardUnavailableError) as raised:
            call()
        assert raised.value.shards == down and sorted(raised.value.failures) == down
        assert f"{what} failed on 2 of 6 shards ({down[0]}, {down[1]})" in str(raised.value)
        # Every shard on a live machine committed what it holds.
        assert committed_ids(collection, live) == {s: expected[shard_of(expected, 6) == s].tolist() for s in live}
    for s in live:
        with vantrel.Index(collection.placement[s]["file"], DIMENSIONS, read_only=True) as reader:
            assert reader.deleted_count == 0  # compacted

    # An add names every shard that is down, and leaves nothing on the others.
    for batch in (vectors[:40], da.from_array(vectors[:40], chunks=15)):
        with pytest.raises(ShardUnavailableError) as raised:
            collection.add(batch, ids=np.arange(10_000, 10_040))
        assert raised.value.shards == down
        assert f"Shards {down[0]} (worker {far}), {down[1]} (worker {far})" in str(raised.value)
        *_, missing = collection.search(vectors[0], k=3, partial=True)
        assert missing == down
        assert not collection.contains(np.arange(10_000, 10_040)[np.isin(shard_of(np.arange(10_000, 10_040), 6),
                                                                          live)]).any()
    collection.close(flush=False)


def test_an_add_that_times_out_is_undone_and_its_ids_are_not_given_again(client, tmp_path, rng):
    path = tmp_path / "late"
    vectors = rng.random((8_000, DIMENSIONS), dtype=np.float32)
    collection = Collection.create(client, path, DIMENSIONS, shards=2, ef_construction=400, timeout=TIMEOUT)
    collection.add(vectors[:100])
    collection.flush()
    # A timeout far shorter than the shards take to insert their parts (each
    # small enough to travel inside its task): the tasks run on when the call
    # gives up waiting.
    collection._timeout = 0.1
    try:
        with pytest.raises(TimeoutError, match="undone"):
            collection.add(vectors[100:])
    finally:
        collection._timeout = TIMEOUT
    assert len(collection) == 100
    assert not collection.contains(np.arange(100, 8_000)).any()
    # The ids the failed add was given are not given again.
    assert collection.add(vectors[:3]).tolist() == [8_000, 8_001, 8_002]
    collection.close(flush=True)
    with Collection.open(client, path, read_only=True, timeout=TIMEOUT) as reader:
        assert len(reader) == 103 and reader.ids().max() == 8_002


ABANDONING_CLIENT = """
import os, signal, sys
import numpy as np
from distributed import Client
from vantrel.cluster import Collection

client = Client(sys.argv[1], timeout=60)
collection = Collection.open(client, sys.argv[2], timeout=60)
collection.add(np.ones((5, int(sys.argv[4])), np.float32), ids=np.arange(1000, 1005))
print("added", client.id, flush=True)
sys.stdin.readline()
if sys.argv[3] == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
"""


def writers_held(client, path):
    """The shards of the collection at path the workers hold open as writers."""
    return sum(client.run(lambda dask_worker: sum(file.startswith(str(path)) for file in
                                                  dask_worker.plugins["vantrel-shards"]._writers)).values())


def test_a_client_gone_without_close_releases_its_writers_and_a_live_one_can_be_taken_over(
        client, tmp_path, rng):
    path = tmp_path / "orphan"
    vectors = rng.random((50, DIMENSIONS), dtype=np.float32)
    with Collection.create(client, path, DIMENSIONS, shards=2, timeout=TIMEOUT) as collection:
        collection.add(vectors)
    for ending in ("kill", "exit"):
        abandoning = subprocess.Popen([sys.executable, "-c", ABANDONING_CLIENT, client.scheduler.address, str(path),
                                       ending, str(DIMENSIONS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
        said = abandoning.stdout.readline().split()
        assert said[:1] == ["added"], said
        departed = said[1]
        if ending == "kill":
            # Without the scheduler's plugin, the next writer open releases what a departed client held.
            client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.remove_plugin(name="vantrel-clients"))
        abandoning.communicate("go\n", timeout=TIMEOUT)
        deadline = time.monotonic() + TIMEOUT
        if ending == "kill":
            while departed in client.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.clients)):
                assert time.monotonic() < deadline, "the scheduler still lists the killed client"
                time.sleep(0.1)
            assert writers_held(client, path) == 2
            with Collection.open(client, path, timeout=TIMEOUT) as reopened:
                assert len(reopened) == 50 and 1000 not in reopened
        else:
            # The scheduler saw the client go: its writers are closed, their unflushed changes discarded.
            while writers_held(client, path):
                assert time.monotonic() < deadline, "writers still held after the client's exit"
                time.sleep(0.1)
            # A collection made again at the path of one whose client went away.
            shutil.rmtree(path)
            with Collection.create(client, path, DIMENSIONS, shards=2, timeout=TIMEOUT) as again:
                again.add(vectors)

    # A writer whose client still runs is taken over on purpose; its handle then fails.
    with distributed.Client(client.scheduler.address, timeout=TIMEOUT) as other:
        holder = Collection.open(other, path, timeout=TIMEOUT)
        holder.add(vectors[0], ids=2000)
        with pytest.raises(vantrel.LockedError, match="take_over=True"):
            Collection.open(client, path, timeout=TIMEOUT)
        with Collection.open(client, path, take_over=True, timeout=TIMEOUT) as taken:
            assert len(taken) == 50 and 2000 not in taken
            with pytest.raises(vantrel.OtherError, match="not open on this worker"):
                holder.add(vectors[1], ids=2001)
            taken.add(vectors[2], ids=3000)
        holder.close(flush=False)
    with Collection.open(client, path, read_only=True, timeout=TIMEOUT) as reader:
        assert len(reader) == 51 and 3000 in reader


def test_len_and_shard_sizes_count_without_reading_the_ids(client, tmp_path, rng):
    vectors = rng.random((90, DIMENSIONS), dtype=np.float32)
    with Collection.create(client, tmp_path / "counts", DIMENSIONS, shards=3, timeout=TIMEOUT) as collection:
        collection.add(vectors)
        collection.delete([0, 1, 2])

        def forbid(dask_worker):
            def ids(self):
                raise AssertionError("a shard's id list was read")
            vantrel.Index._cluster_test_ids, vantrel.Index.ids = vantrel.Index.ids, ids

        def allow(dask_worker):
            vantrel.Index.ids = vantrel.Index._cluster_test_ids

        client.run(forbid)
        try:
            assert len(collection) == 87
            sizes = collection.shard_sizes()
        finally:
            client.run(allow)
        assert sum(live for live, _ in sizes) == 87 and sum(deleted for _, deleted in sizes) == 3


def test_replicas_answer_while_a_machine_is_gone_and_a_promoted_replica_holds_every_flushed_vector(
        client, far_worker, tmp_path, rng):
    process, far = far_worker
    # A flush ships the blocks that changed (the first flush every block): the copy is the writer's file.
    blocks = Collection.create(client, tmp_path / "blocks", 256, shards=1, replicas=2, timeout=TIMEOUT)
    for part in np.split(rng.random((3000, 256), dtype=np.float32), [2950]):
        blocks.add(part)
        blocks.flush()
        writer, replica = blocks.copies()[0]
        assert os.path.getsize(writer["file"]) > 2 << 20 and replica["in_sync"]
        assert Path(writer["file"]).read_bytes() == Path(replica["file"]).read_bytes()
    blocks.close()

    vectors = rng.random((700, DIMENSIONS), dtype=np.float32)
    queries = rng.random((30, DIMENSIONS), dtype=np.float32)
    collection = Collection.create(client, tmp_path / "copies", DIMENSIONS, shards=4, replicas=2, timeout=TIMEOUT)
    down = [s for s, place in enumerate(collection.placement) if place["worker"] == far]
    assert down and len(down) < 4
    collection.add(vectors[:600])
    collection.flush()
    copies = collection.copies()
    assert all(len(c) == 2 and c[1]["in_sync"] and {c[0]["host"], c[1]["host"]} == {"127.0.0.1", "127.0.0.2"}
               for c in copies)
    exact = brute_force(vectors[:600], queries, 10)[0]
    assert collection.search(queries, k=10, ef=700)[0].tolist() == exact.tolist()
    # Unflushed adds are searched: their shards answer from the writer alone.
    collection.add(vectors[600:])
    exact = brute_force(vectors, queries, 10)[0]
    assert collection.search(queries, k=10, ef=700)[0].tolist() == exact.tolist()
    collection.flush()

    answers, stop = [], threading.Event()

    def search_on():
        while not stop.is_set():
            answers.append(collection.search(queries, k=10, ef=700)[0].tolist())

    searching = threading.Thread(target=search_on)
    searching.start()
    try:
        time.sleep(0.5)
        process.kill()
        process.wait()
        wait_until_gone(client, far)
        time.sleep(0.5)
    finally:
        stop.set()
        searching.join()
    assert len(answers) >= 2 and all(a == exact.tolist() for a in answers)
    assert collection.search(queries, k=10, ef=700)[0].tolist() == exact.tolist()
    for s in down:
        writer, replica = collection.copies()[s]
        assert not writer["live"] and replica["live"] and replica["commit"] == 3  # create, then two flushes

    # Promotion: the replica on the live machine becomes the shard's writer, holding every flushed vector.
    assert collection.recover() == down
    assert all(collection.placement[s]["host"] == "127.0.0.1" for s in down)
    assert len(collection) == 700 and sorted(np.concatenate(shard_ids(collection)).tolist()) == list(range(700))
    collection.add(vectors[:5] + 10, ids=np.arange(1000, 1005))  # far from every query
    with pytest.raises(vantrel.cluster.ReplicaLagError) as raised:
        collection.flush()  # the other shards' replicas lie on the machine that is gone
    assert sorted({s for s, _ in raised.value.replicas}) == [s for s in range(4) if s not in down]
    collection.close(flush=False)
    reopened = Collection.open(client, tmp_path / "copies", timeout=TIMEOUT)
    assert len(reopened) == 705
    assert reopened.search(queries, k=10, ef=800)[0].tolist() == exact.tolist()
    reopened.close(flush=False)


def test_upsert_replaces_held_ids_in_their_shards_and_a_refused_part_undoes_the_others(client, tmp_path, rng):
    path = tmp_path / "upsert"
    vectors = rng.random((120, DIMENSIONS), dtype=np.float32)
    with Collection.create(client, path, DIMENSIONS, shards=3, precision="half", timeout=TIMEOUT) as collection:
        collection.add(vectors[:60])
        # 50 to 59 are replaced, 60 to 69 added, in every shard.
        ids = np.arange(50, 70, dtype=np.uint64)
        assert collection.upsert(vectors[60:80], ids).tolist() == ids.tolist()
        assert len(collection) == 70
        assert sum(deleted for _, deleted in collection.shard_sizes()) == 10
        np.testing.assert_allclose(collection.get(55), vectors[65], atol=1e-3)
        np.testing.assert_allclose(collection.get(69), vectors[79], atol=1e-3)
        # The replaced vector no longer answers.
        found, distances = collection.search(vectors[55], k=1, ef=100)
        assert not (found[0] == 55 and distances[0] < 1e-3)
        assert collection.upsert(vectors[80], 3) == 3
        np.testing.assert_allclose(collection.get(3), vectors[80], atol=1e-3)
        # Assigned ids continue above every id an upsert added.
        assert collection.add(vectors[81]) == 70
        collection.flush()
        before = {i: collection.get(i) for i in range(0, 71)}

        # A value beyond half precision's range is refused by its shard alone:
        # the parts the other shards stored are undone.
        batch = vectors[90:110].copy()
        batch_ids = np.concatenate([np.arange(40, 50), np.arange(200, 210)]).astype(np.uint64)
        batch[4, 2] = 1e6
        with pytest.raises(vantrel.InvalidArgumentError) as raised:
            collection.upsert(batch, batch_ids)
        assert raised.value.shard == int(shard_of([batch_ids[4]], 3)[0])
        assert len(collection) == 71
        assert not collection.contains(np.arange(200, 210)).any()
        for i in range(0, 71):
            np.testing.assert_array_equal(collection.get(i), before[i])

        for call, kind, message in [
            (lambda: collection.upsert(vectors[:2], [5, 5]), vantrel.InvalidArgumentError, "given twice"),
            (lambda: collection.upsert(vectors[:2], [5]), vantrel.InvalidArgumentError, "1 ids were given for 2"),
            (lambda: collection.upsert(vectors[0], [5, 6]), vantrel.InvalidArgumentError, "2 ids were given for one"),
            (lambda: collection.upsert(vectors[0], 2**64 - 1), vantrel.InvalidArgumentError, "is reserved"),
            (lambda: collection.upsert(vectors[:2, :8], [5, 6]), vantrel.DimensionMismatchError, "rows of 8"),
            (lambda: collection.upsert(da.from_array(vectors[:2]), [5, 6]), vantrel.ArgumentTypeError,
             "not a dask array"),
        ]:
            with pytest.raises(kind, match=message):
                call()
        assert len(collection) == 71
        np.testing.assert_array_equal(collection.get(5), before[5])


def far_writer_collection(client, far, path, vectors):
    """3 shards with 2 replicas on two machines, the first 200 vectors
    flushed; the shards whose writer is on the far worker (their replicas
    are on 127.0.0.1)."""
    collection = Collection.create(client, path, DIMENSIONS, shards=3, replicas=2, timeout=TIMEOUT)
    far_shards = [s for s, place in enumerate(collection.placement) if place["worker"] == far]
    assert far_shards and all(collection.copies()[s][1]["host"] == "127.0.0.1" for s in far_shards)
    collection.add(vectors[:200])
    collection.flush()
    return collection, far_shards


def test_a_reader_follows_the_replicas_commits_and_opens_while_a_writers_machine_is_gone(
        client, far_worker, tmp_path, rng):
    process, far = far_worker
    vectors = rng.random((400, DIMENSIONS), dtype=np.float32)
    path = tmp_path / "follow"
    writer, far_shards = far_writer_collection(client, far, path, vectors)
    reader = Collection.open(client, path, read_only=True, timeout=TIMEOUT)
    writer.add(vectors[200:])
    writer.flush()  # the replicas' files are replaced by a new copy under the reader
    process.kill()
    process.wait()
    wait_until_gone(client, far)

    on_far = [i for i in range(200, 400) if shard_of([i], 3)[0] in far_shards][:10]
    assert reader.search(vectors[on_far], k=1)[0][:, 0].tolist() == on_far
    assert writer.search(vectors[on_far], k=1)[0][:, 0].tolist() == on_far
    for s in far_shards:
        answering = reader.copies()[s]
        assert not answering[0]["live"] and answering[1]["live"] and answering[1]["in_sync"]
    assert len(reader) == 400

    # With the writer's machine gone, a reader opens and recovers on the replicas that hold the last commit.
    assert reader.recover() == []
    with Collection.open(client, path, read_only=True, timeout=TIMEOUT) as late:
        assert late.search(vectors, k=1)[0][:, 0].tolist() == list(range(400))
        assert len(late) == 400 and late.contains(on_far).all()
        np.testing.assert_array_equal(late.get(on_far), vectors[on_far])
    reader.close()
    writer.close(flush=False)


def test_a_new_worker_on_a_replicas_machine_is_taken_up_by_the_next_flush(client, far_worker, tmp_path, rng):
    process, far = far_worker
    vectors = rng.random((200, DIMENSIONS), dtype=np.float32)
    path = tmp_path / "taken-up"
    collection = Collection.create(client, path, DIMENSIONS, shards=2, replicas=2, timeout=TIMEOUT)
    assert all(copies[1]["worker"] == far for copies in collection.copies())
    collection.add(vectors[:100])
    collection.flush()
    process.kill()
    process.wait()
    wait_until_gone(client, far)
    collection.add(vectors[100:])
    with pytest.raises(vantrel.cluster.ReplicaLagError, match="start a worker on their machines and flush again"):
        collection.flush()
    with worker_on(client, "127.0.0.2") as (_, second):
        collection.flush()
        for writer, replica in collection.copies():
            assert replica["worker"] == second and replica["live"] and replica["in_sync"]
            assert Path(writer["file"]).read_bytes() == Path(replica["file"]).read_bytes()
        manifest = json.loads((path / "collection.json").read_text())
        assert all(p["replicas"][0]["worker"] == second for p in manifest["placement"])
        collection.close()


def test_a_writer_that_dies_while_its_commit_is_read_for_the_replicas_is_named_with_what_it_committed(
        client, far_worker, tmp_path, rng):
    process, far = far_worker
    vectors = rng.random((400, DIMENSIONS), dtype=np.float32)
    collection, far_shards = far_writer_collection(client, far, tmp_path / "dies", vectors)
    collection.add(vectors[200:])
    writer_files = [os.path.basename(collection.placement[s]["file"]) for s in far_shards]

    def die_reading_the_commit_again(dask_worker):
        # The flush's task reads the committed file once, the copy for the replicas a second time.
        import os
        import signal
        from vantrel.cluster import tasks
        read, seen = tasks._read, []

        def reading(path):
            if os.path.basename(path) in writer_files:
                seen.append(path)
                if len(seen) == 2:
                    os.kill(os.getpid(), signal.SIGKILL)
            return read(path)
        tasks._read = reading

    client.run(die_reading_the_commit_again, workers=[far])
    with pytest.raises(vantrel.cluster.ReplicaLagError) as raised:
        collection.flush()
    message = str(raised.value)
    for s in far_shards:
        assert (s, "127.0.0.1") in raised.value.replicas
        assert f"the writer's worker {far} left the cluster while its commit was read for the replicas" in message
        assert "the shard committed this flush on 127.0.0.2, and the replica keeps commit 2" in message
    assert all(s in far_shards or host == "127.0.0.2" for s, host in raised.value.replicas)
    # What the writer committed is in its file, on the machine that is gone.
    held = shard_ids(collection)
    expected = np.arange(400)
    for s in far_shards:
        assert sorted(held[s].tolist()) == expected[shard_of(expected, 3) == s].tolist()
        writer, replica = collection.copies()[s]
        assert not writer["live"] and replica["commit"] == 2 and not replica["in_sync"]
    collection.close(flush=False)


def test_a_replica_whose_commit_record_fails_keeps_serving_its_last_good_commit(client, far_worker, tmp_path, rng):
    process, far = far_worker
    vectors = rng.random((400, DIMENSIONS), dtype=np.float32)
    collection, far_shards = far_writer_collection(client, far, tmp_path / "record", vectors)
    collection.add(vectors[200:])

    def fail_commit_records(dask_worker):
        from vantrel.cluster import tasks
        tasks._original_replace_durably = replace = tasks._replace_durably

        def replacing(target, data, check=None):
            if target.endswith(".commit"):
                raise OSError(28, "No space left on device", target)
            return replace(target, data, check)
        tasks._replace_durably = replacing

    def restore(dask_worker):
        from vantrel.cluster import tasks
        tasks._replace_durably = tasks._original_replace_durably

    local = [a for a, info in client.scheduler_info()["workers"].items() if info["host"] == "127.0.0.1"]
    client.run(fail_commit_records, workers=local)
    try:
        with pytest.raises(vantrel.cluster.ReplicaLagError) as raised:
            collection.flush()
    finally:
        client.run(restore, workers=local)
    assert {(s, "127.0.0.1") for s in far_shards} <= set(raised.value.replicas)
    process.kill()
    process.wait()
    wait_until_gone(client, far)

    first = [i for i in range(200) if shard_of([i], 3)[0] in far_shards][:10]
    for partial in (False, True):
        found = collection.search(vectors[first], k=1, partial=partial)
        assert found[0][:, 0].tolist() == first and (not partial or found[2] == [])
    for s in far_shards:
        assert collection.copies()[s][1]["commit"] == 2
    collection.close(flush=False)


def test_replicas_spread_over_the_machines_so_that_every_worker_searches_a_share(client, tmp_path, rng):
    vectors = rng.random((300, DIMENSIONS), dtype=np.float32)
    queries = rng.random((40, DIMENSIONS), dtype=np.float32)
    with worker_on(client, "127.0.0.2") as (_, second), worker_on(client, "127.0.0.3") as (_, third):
        # Both writers land on 127.0.0.1's two workers; their replicas go one to each other machine.
        with Collection.create(client, tmp_path / "spread", DIMENSIONS, shards=2, replicas=2,
                               timeout=TIMEOUT) as collection:
            workers = [copy["worker"] for copies in collection.copies() for copy in copies]
            assert len(set(workers)) == 4 and {second, third} <= set(workers)
            collection.add(vectors)
            collection.flush()
            exact = brute_force(vectors, queries, 10)[0].tolist()
            for _ in range(3):  # the rows split by each worker's measured rate
                assert collection.search(queries, k=10, ef=300)[0].tolist() == exact


def test_a_replica_on_a_worker_of_several_threads_searches_on_a_reader_for_each(client, tmp_path, rng):
    vectors = rng.random((400, DIMENSIONS), dtype=np.float32)
    queries = rng.random((200, DIMENSIONS), dtype=np.float32)
    exact = brute_force(vectors, queries, 10)[0].tolist()
    with worker_on(client, "127.0.0.2", threads=3) as (_, far):
        with Collection.create(client, tmp_path / "threads", DIMENSIONS, shards=1, replicas=2,
                               timeout=TIMEOUT) as collection:
            assert collection.copies()[0][1]["worker"] == far
            for part in (vectors[:300], vectors[300:]):  # a first copy, then a new one the readers move to
                collection.add(part)
                collection.flush()
                held = client.run(lambda dask_worker: {key[0]: 1 + len(spares) for key, spares in
                                                       dask_worker.plugins["vantrel-shards"]._spares.items()},
                                  workers=[far])[far]
                assert held == {collection.copies()[0][1]["file"]: 3}
                for _ in range(3):
                    assert collection.search(queries, k=10, ef=400)[0].tolist() == \
                        brute_force(vectors[:len(collection)], queries, 10)[0].tolist()
            assert collection.search(queries, k=10, ef=400)[0].tolist() == exact
