import pathlib
import shutil
import subprocess
import sys

import pytest

TYPED = pathlib.Path(__file__).parent / "typed" / "typed_example.py"


def mypy_command():
    try:
        import mypy  # noqa: F401
    except ImportError:
        return None
    return [sys.executable, "-m", "mypy"]


def test_the_stubs_type_a_users_program(tmp_path):
    command = mypy_command()
    if command is None:
        pytest.skip("mypy is not installed (Debian's python3-mypy)")
    package = pathlib.Path(__import__("vantrel").__file__).parent
    # mypy reads the package's stubs from a copy, so its cache stays out of the build.
    shutil.copytree(package, tmp_path / "vantrel", ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    run = subprocess.run(command + ["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(TYPED)],
                         cwd=tmp_path, env={"MYPYPATH": str(tmp_path), "PATH": "/usr/bin:/bin"},
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_stubs_let_mypy_find_a_fault(tmp_path):
    """add of a 1-D array gives an int: a program that indexes the result
    without narrowing it is refused."""
    command = mypy_command()
    if command is None:
        pytest.skip("mypy is not installed (Debian's python3-mypy)")
    package = pathlib.Path(__import__("vantrel").__file__).parent
    shutil.copytree(package, tmp_path / "vantrel", ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    wrong = TYPED.parent / "wrong_example.py"
    run = subprocess.run(command + ["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(wrong)],
                         cwd=tmp_path, env={"MYPYPATH": str(tmp_path), "PATH": "/usr/bin:/bin"},
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stdout + run.stderr
    assert "wrong_example.py:12: error:" in run.stdout and "not indexable" in run.stdout, run.stdout
