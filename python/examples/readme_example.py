import subprocess
import sys

import numpy as np
import vantrel

rng = np.random.default_rng(7)
vectors = rng.random((1000, 64), dtype=np.float32)

with vantrel.Index("demo.vantrel", 64, metric="cosine") as index:
    ids = index.add(vectors)  # uint64 ids 0 to 999
    found, distances = index.search(vectors[:3], k=5)  # shape (3, 5) each
    print(found[:, 0], distances[:, 0].round(3))

    even, _ = index.search(vectors[0], k=3, allowed=ids[::2])
    others, _ = index.search(vectors[0], k=3, excluded=[0])
    print(even % 2, 0 in others)

    index.delete(1)
    index.flush()

    # Another process reads the flushed index while this one keeps adding.
    reader = subprocess.Popen(
        [sys.executable, "-c",
         "import vantrel\n"
         "with vantrel.Index('demo.vantrel', 64, read_only=True) as index:\n"
         "    print(len(index), 1 in index, index.metric)"],
        stdout=subprocess.PIPE, text=True)
    index.add(rng.random((500, 64), dtype=np.float32))
    print(reader.communicate()[0].strip())
    index.flush()
    print(len(index), index.deleted_count)
