"""The package as a trainer installs it: the README's install commands, run on a copy of the sources
(pip into a fresh virtual environment, without network or build isolation), the import from outside
the source tree with the version's metadata, a wheel from python3 -m build installed into another
environment, and the README's example checked by mypy against the package's stubs and run there.
RYK_PIP_BUILD_DIR keeps the copy and the CMake build that pip drives between runs (else they are
the test's own)."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import EXAMPLE_MODEL, SOURCE

# What a clone holds that the package's build reads.
PARTS = ["CMakeLists.txt", "setup.py", "pyproject.toml", "README.md", "cmake", "include", "src", "programs", "python"]


def readme_blocks(language):
    readme = open(os.path.join(SOURCE, "README.md")).read()
    section = readme[readme.index("## Python\n"):readme.index("## The model file\n")]
    return re.findall(rf"```{language}\n(.*?)```", section, re.S)


def environment(tmp):
    """This process's environment without what would let the build tree's module or the network in."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME") and not k.startswith("PIP_")}
    env["RYK_CMAKE_BUILD_DIR"] = os.path.join(os.environ.get("RYK_PIP_BUILD_DIR") or tmp, "cmake")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, os.cpu_count() or 1)))
    env["HOME"] = str(tmp / "home")
    return env


def call(args, **options):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **options)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The README's install commands run in a copy of the sources: the venv's interpreter and the
    folders of the test."""
    if subprocess.run([sys.executable, "-c", "import ensurepip, venv"]).returncode != 0:
        pytest.skip("this Python has no venv module (Debian's python3-venv)")
    tmp = tmp_path_factory.mktemp("package")
    # A kept CMake build needs its sources where they were: copied with their times, so that
    # only what changed is built again.
    kept = os.environ.get("RYK_PIP_BUILD_DIR")
    clone = Path(kept, "clone") if kept else tmp / "clone"
    shutil.rmtree(clone, ignore_errors=True)
    clone.mkdir(parents=True)
    for part in PARTS:
        origin = os.path.join(SOURCE, part)
        if os.path.isdir(origin):
            shutil.copytree(origin, clone / part, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy(origin, clone / part)
    env = environment(tmp)
    (tmp / "home").mkdir()
    commands = readme_blocks("sh")[0].replace("/usr/bin/python3", sys.executable)
    call(["bash", "-euc", commands], cwd=clone, env=env)
    venv = tmp / "home" / "venv"
    return venv / "bin" / "python", tmp, clone, env


def test_installs_and_imports_from_outside_the_sources(installed):
    python, tmp, _, env = installed
    out = call([python, "-c", """import importlib.metadata, sys
import numpy as np
import ryk
assert ryk.__file__.startswith(sys.prefix), ryk.__file__
assert importlib.metadata.version("ryk") == ryk.__version__, ryk.__version__
assert ryk.load(sys.argv[1]).process(np.zeros(64)).shape == (64,)
print(ryk.__version__)""", EXAMPLE_MODEL], cwd=tmp, env=env)
    cmake = open(os.path.join(SOURCE, "CMakeLists.txt")).read()
    assert out.strip() == re.search(r"project\(ryk VERSION ([0-9.]+)", cmake).group(1)


def test_a_wheel_installs_into_another_environment(installed):
    python, tmp, clone, env = installed
    if call([python, "-c", "import importlib.util; print(importlib.util.find_spec('build') is not None)"],
            env=env).strip() != "True":
        pytest.skip("no python3 -m build (Debian's python3-build)")
    call([python, "-m", "build", "--no-isolation", "--wheel", "--outdir", tmp / "dist", clone], cwd=clone, env=env)
    wheels = list((tmp / "dist").glob("ryk-*.whl"))
    assert len(wheels) == 1
    other = tmp / "other"
    call([sys.executable, "-m", "venv", "--system-site-packages", other], env=env)
    call([other / "bin" / "pip", "install", "--no-index", wheels[0]], cwd=tmp, env=env)
    call([other / "bin" / "python", "-c", "import sys, ryk; assert ryk.__file__.startswith(sys.prefix)"], cwd=tmp,
         env=env)


def test_the_readme_example_type_checks_and_runs(installed):
    python, tmp, _, env = installed
    example = readme_blocks("python")[0]
    (tmp / "example.py").write_text(example)
    (tmp / "wrong.py").write_text('import ryk\nryk.load("a.ryk").process([0.0], layout=1)\nryk.compare(3, 0, 0)\n')
    if shutil.which("mypy") is None:
        print("mypy is not installed (Debian's mypy): the stubs are not checked")
    else:
        # torch is Any here: the check is of this package's stubs, not of torch's.
        (tmp / "mypy.ini").write_text("[mypy]\n[mypy-torch.*]\nfollow_imports = skip\n")
        done = subprocess.run(["mypy", "--strict", "--config-file", tmp / "mypy.ini", "--cache-dir", tmp / "mypy",
                               "--python-executable", python, "--no-error-summary", "example.py", "wrong.py"],
                              cwd=tmp, env=env, capture_output=True, text=True)
        errors = done.stdout.splitlines()
        assert [e.split(":")[0] for e in errors] == ["wrong.py", "wrong.py"], done.stdout + done.stderr
        assert 'Argument "layout" to "process" of "Model" has incompatible type "int"' in errors[0]
        assert 'Argument 1 to "compare" has incompatible type "int"' in errors[1]
    if subprocess.run([python, "-c", "import torch"], env=env).returncode != 0:
        pytest.skip("torch is not installed: the README's example does not run")
    call([python, "example.py"], cwd=tmp, env=env)
