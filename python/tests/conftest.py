import numpy as np
import pytest

import vantrel

DIMENSIONS = 8


@pytest.fixture
def path(tmp_path):
    return tmp_path / "index.vantrel"


@pytest.fixture
def vectors():
    """200 distinct vectors; each one's nearest stored vector is itself."""
    return np.random.default_rng(3).random((200, DIMENSIONS), dtype=np.float32)


@pytest.fixture
def index(path, vectors):
    """A writer holding `vectors` under ids 0 to 199."""
    with vantrel.Index(path, DIMENSIONS) as opened:
        opened.add(vectors)
        yield opened
