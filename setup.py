"""Builds the extension with the project's CMake and installs it with its
type stubs. Offline: everything comes from Debian packages already present
(scripts/setup.sh installs them)."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(os.environ.get("GAX_PIP_BUILD_DIR", ROOT / "build-pip")).resolve()
        env = dict(os.environ)
        env.setdefault("CCACHE_DIR", str(Path.home() / ".cache" / "ccache"))
        env.setdefault("CCACHE_BASEDIR", str(ROOT))
        # The interpreter the module is built for: a venv's base interpreter,
        # which outlives the (possibly temporary) venv the build runs in.
        python = getattr(sys, "_base_executable", None) or sys.executable
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DGAX_BUILD_TESTS=OFF", "-DGAX_BUILD_BENCH=OFF", f"-DPython3_EXECUTABLE={python}"]
        if not (build / "build.ninja").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True, env=env)
        jobs = os.environ.get("GAX_JOBS", str(os.cpu_count() or 2))
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "-t", "gax_runtime"], check=True, env=env)
        built = sorted((build / "python").glob("gax_runtime*.so"))
        if not built:
            raise RuntimeError(f"the CMake build left no module in {build / 'python'}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)
        # The stubs sit beside the module they describe (editors read them
        # there) and, since type checkers look for the stubs of a single-file
        # module only in a stub package, in gax_runtime-stubs as well.
        src = ROOT / "src" / "gax_runtime"
        for name in ("gax_runtime.pyi", "py.typed"):
            shutil.copyfile(src / name, target.parent / name)
        stubs = target.parent / "gax_runtime-stubs"
        stubs.mkdir(exist_ok=True)
        shutil.copyfile(src / "gax_runtime.pyi", stubs / "__init__.pyi")
        shutil.copyfile(src / "py.typed", stubs / "py.typed")


setup(
    ext_modules=[Extension("gax_runtime", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    # Keep setuptools' own build tree out of the CMake build directory.
    options={"build": {"build_base": os.environ.get("GAX_PIP_BUILD_DIR", str(ROOT / "build-pip")) + "/setuptools"}},
)
