"""`pip install --no-build-isolation .` at the repository root: python/setup.py builds the Python package."""

import runpy
from pathlib import Path

runpy.run_path(str(Path(__file__).resolve().parent / "python" / "setup.py"), run_name="__main__")
