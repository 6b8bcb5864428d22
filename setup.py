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


def cached_python(build):
    """The interpreter a configured CMake tree under `build` builds for, if any."""
    cache = build / "CMakeCache.txt"
    if not cache.exists():
        return None
    for line in cache.read_text(errors="replace").splitlines():
        # FindPython keeps what it found in an internal entry; a -D on the command line is a cache entry.
        if line.startswith(("_Python3_EXECUTABLE:", "Python3_EXECUTABLE:")):
            return line.split("=", 1)[1].strip()
    return None


def same_file(a, b):
    try:
        return Path(a).resolve() == Path(b).resolve()
    except OSError:
        return False


def choose_build_dir(root, python, own=None):
    """The CMake tree that builds the module for `python`, and whether it must be configured.

    One build serves the tests and the package: a tree already configured for this interpreter
    (`own`, from GAX_PIP_BUILD_DIR, else the build/ of scripts/build.sh) only has its module
    brought up to date, with the options it was configured with. Otherwise a tree of our own is
    configured (build-pip/, or `own`), without tests and benchmarks; one configured for another
    interpreter is left alone, since a module built there would not load here.
    """
    candidates = [Path(own).resolve()] if own else [root / "build", root / "build-pip"]
    for c in candidates:
        if same_file(cached_python(c) or "", python):
            return c, False
    build = candidates[-1]
    if cached_python(build):
        build = build.with_name(build.name + "-" + Path(python).name)
    return build, True


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        env = dict(os.environ)
        env.setdefault("CCACHE_DIR", str(Path.home() / ".cache" / "ccache"))
        env.setdefault("CCACHE_BASEDIR", str(ROOT))
        # The interpreter the module is built for: a venv's base interpreter,
        # which outlives the (possibly temporary) venv the build runs in.
        python = getattr(sys, "_base_executable", None) or sys.executable
        build, configure = choose_build_dir(ROOT, python, os.environ.get("GAX_PIP_BUILD_DIR"))
        if configure:
            cmd = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                   "-DGAX_BUILD_TESTS=OFF", "-DGAX_BUILD_BENCH=OFF", f"-DPython3_EXECUTABLE={python}"]
            if not (build / "build.ninja").exists():
                cmd += ["-G", "Ninja"]
            subprocess.run(cmd, check=True, env=env)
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
