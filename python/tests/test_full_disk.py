"""A full disk on a real small file system: adding fails with IoError, which
a program catches and carries on from, and the index keeps what it held."""
import os
import subprocess

import numpy as np
import pytest

import vantrel

DIMENSIONS = 64


@pytest.fixture
def small_disk(tmp_path):
    """A 4 MiB tmpfs mounted over a fresh directory (root only)."""
    if os.geteuid() != 0:
        pytest.skip(f"mounting a small tmpfs needs root, and this test runs as uid {os.geteuid()}")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "vantrel-test", str(tmp_path)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"mounting a small tmpfs failed: {mounted.stderr.strip()}")
    try:
        yield tmp_path
    finally:
        subprocess.run(["umount", "-l", str(tmp_path)], check=True)


def test_adding_until_the_disk_is_full_raises_io_error_and_keeps_the_index(small_disk):
    path = small_disk / "index.vantrel"
    rng = np.random.default_rng(5)
    index = vantrel.Index(path, DIMENSIONS)
    added = 0
    with pytest.raises(vantrel.IoError) as raised:
        for _ in range(1000):
            index.add(rng.random((500, DIMENSIONS), dtype=np.float32))
            added += 500
            if added % 2000 == 0:
                index.flush()
    assert "No space left on device" in str(raised.value)
    assert "\nhelp: " in str(raised.value)
    assert added > 0
    assert len(index) == added
    index.flush()  # a commit needs no new room
    index.close()

    with vantrel.Index(path, read_only=True) as reader:
        assert len(reader) == added
        assert reader.search(reader.get(added - 1), k=1)[0][0] == added - 1
    assert sorted(os.listdir(small_disk)) == ["index.vantrel"]
