import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).parent.parent / "examples" / "readme_example.py"


def test_the_readme_example_runs_as_shown(tmp_path):
    # The example writes demo.vantrel where it runs, and its reader runs in
    # another process while the writer keeps adding.
    run = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, env=dict(os.environ),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "[0 1 2] [0. 0. 0.]",
        "[0 0 0] False",
        "999 False cosine",
        "1499 1",
    ]
