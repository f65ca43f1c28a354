import threading

import numpy as np

import vantrel
from conftest import DIMENSIONS


def run_all(workers):
    """Runs the callables on threads at once; re-raises the first failure."""
    failures = []
    start = threading.Barrier(len(workers))

    def run(work):
        try:
            start.wait()
            work()
        except BaseException as failure:  # noqa: BLE001 - handed to the main thread
            failures.append(failure)

    threads = [threading.Thread(target=run, args=(work,)) for work in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def test_threads_share_a_writer(index, vectors):
    more = np.random.default_rng(9).random((400, DIMENSIONS), dtype=np.float32)

    def search_rows():
        for _ in range(5):
            # Rows 150 to 199 are being deleted meanwhile.
            ids, _ = index.search(vectors[:150], k=3, threads=2)
            assert (ids[:, 0] == np.arange(150)).all()

    def search_single():
        for row in range(0, 150, 3):
            assert index.search(vectors[row], k=1)[0][0] == row
            assert row in index

    def add():
        for chunk in np.split(more, 8):
            index.add(chunk)

    def delete():
        for id in range(150, 200):
            assert index.delete(id)

    search_for_deleted = lambda: [index.get(id) for id in range(150, 200)]  # noqa: E731
    run_all([search_rows, search_single, add, delete, search_for_deleted])
    assert len(index) == 200 + 400 - 50 and index.deleted_count == 50
    assert sorted(index.ids().tolist()) == list(range(150)) + list(range(200, 600))


def test_threads_share_a_reader_while_the_writer_commits(index, path, vectors):
    index.flush()
    with vantrel.Index(path, DIMENSIONS, read_only=True) as reader:

        def read():
            for _ in range(20):
                ids, _ = reader.search(vectors[:50], k=1)
                assert (ids[:, 0] == np.arange(50)).all()
                assert len(reader) >= 200

        def write():
            for chunk in np.split(np.random.default_rng(5).random((100, DIMENSIONS), dtype=np.float32), 5):
                index.add(chunk)
                index.flush()

        run_all([read, read, read, write])
        assert len(reader) == 300


def test_other_threads_run_while_the_index_works(index, vectors):
    # While another thread runs a long search, this one keeps running: it
    # could not if the search held the GIL.
    queries = np.tile(vectors, (100, 1))
    entered, finished = threading.Event(), threading.Event()

    def search():
        entered.set()
        index.search(queries, k=1, threads=1)
        finished.set()

    worker = threading.Thread(target=search)
    worker.start()
    entered.wait()
    steps = 0
    while not finished.is_set():
        finished.wait(0.001)
        steps += 1
    worker.join()
    assert steps >= 20


def test_a_readers_batch_on_threads_answers_as_one_thread_does(path):
    rng = np.random.default_rng(9)
    base = rng.random((3000, 16), dtype=np.float32)
    queries = rng.random((400, 16), dtype=np.float32)
    with vantrel.Index(path, 16, max_connections=8) as writer:
        writer.add(base)
    with vantrel.Index(path, read_only=True) as reader:
        one = reader.search(queries, k=10, threads=1, ef=40)
        single = np.stack([reader.search(q, k=10, ef=40)[0] for q in queries])
        assert (one[0] == single).all()
        for threads in (2, 7, None):
            ids, distances = reader.search(queries, k=10, threads=threads, ef=40, excluded=range(0, 3000, 3))
            alone = reader.search(queries, k=10, threads=1, ef=40, excluded=range(0, 3000, 3))
            assert (ids == alone[0]).all() and (distances == alone[1]).all()
        # The batch follows the writer's latest commit first.
        with vantrel.Index(path) as writer:
            writer.add(queries[:5] + 100)
        ids, _ = reader.search(queries[:5] + 100, k=1, threads=4)
        assert ids[:, 0].tolist() == list(range(3000, 3005))
