"""The package ryk for pip: python/ryk's files, and the extension ryk._ryk built by this project's
CMake build (the library, the tool's resampler and the module alone), for the interpreter running
the build. RYK_CMAKE_BUILD_DIR names a build folder to keep between builds; CMAKE_BUILD_PARALLEL_LEVEL
the parallel jobs, as CMake reads it."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    """The version CMakeLists.txt declares: the one the module reports as ryk.__version__."""
    found = re.search(r"project\(ryk VERSION ([0-9][0-9.]*)", (ROOT / "CMakeLists.txt").read_text())
    if found is None:
        raise RuntimeError("CMakeLists.txt declares no version")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(os.environ.get("RYK_CMAKE_BUILD_DIR") or Path(self.build_temp) / "cmake").resolve()
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython_EXECUTABLE={sys.executable}", "-DRYK_BUILD_PYTHON=ON", "-DRYK_BUILD_PROGRAMS=OFF",
                     "-DRYK_BUILD_TOOL=OFF", "-DRYK_BUILD_TESTS=OFF", "-DRYK_BUILD_BENCHMARKS=OFF",
                     "-DRYK_BUILD_PLUGIN=OFF", "-DRYK_INSTALL=OFF"]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        build = ["cmake", "--build", str(build_dir), "--target", "ryk_python"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["--parallel", str(os.cpu_count() or 1)]
        subprocess.run(build, check=True)
        built = list((build_dir / "python" / "ryk").glob("_ryk*" + os.path.splitext(self.get_ext_filename("x"))[1]))
        if len(built) != 1:
            raise RuntimeError(f"the CMake build made no single extension module in {build_dir}/python/ryk")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    packages=["ryk"],
    package_dir={"ryk": "python/ryk"},
    package_data={"ryk": ["py.typed", "_ryk.pyi"]},
    ext_modules=[Extension("ryk._ryk", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
