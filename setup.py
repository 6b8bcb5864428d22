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


# The interpreter the project's CMake builds for unless told (CMakeLists.txt): a tree configured
# for it is the one scripts/build.sh, scripts/test.sh and scripts/quickstart.sh use.
DEFAULT_PYTHON = "/usr/bin/python3"


def choose_build_dir(root, python, own=None, default_python=DEFAULT_PYTHON):
    """The CMake tree that builds the module for `python`, and whether it must be configured.

    One build serves the main job, the tests and the package: build/, which scripts/build.sh,
    scripts/test.sh and scripts/quickstart.sh configure and bring up to date. A tree already
    configured for this interpreter (`own`, from GAX_PIP_BUILD_DIR, else build/ or build-pip/) only
    has its module brought up to date, with the options it was configured with. In a fresh clone
    the install configures build/ itself, as the commands would, so that they reuse what it
    compiled. Only an install for another interpreter than the commands' gets a tree of its own
    (build-pip/, or `own`); one configured for yet another interpreter is left alone, since a
    module built there would not load here.
    """
    if own:
        build = Path(own).resolve()
        if same_file(cached_python(build) or "", python):
            return build, False
        if cached_python(build):
            build = build.with_name(build.name + "-" + Path(python).name)
        return build, True
    shared, own_tree = root / "build", root / "build-pip"
    for c in (shared, own_tree):
        if same_file(cached_python(c) or "", python):
            return c, False
    if same_file(python, default_python) and not (shared / "CMakeCache.txt").exists():
        return shared, True
    if cached_python(own_tree):
        return own_tree.with_name(own_tree.name + "-" + Path(python).name), True
    return own_tree, True


def configure_command(root, build, python):
    """The first configure of `build`: build/ as scripts/build.sh configures it (its tests are
    built by the test command), a tree of the install's own without tests and benchmarks."""
    cmd = ["cmake", "-S", str(root), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={python}"]
    if build != root / "build":
        cmd += ["-DGAX_BUILD_TESTS=OFF", "-DGAX_BUILD_BENCH=OFF"]
    if not (build / "build.ninja").exists():
        cmd += ["-G", "Ninja"]
    return cmd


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
            subprocess.run(configure_command(ROOT, build, python), check=True, env=env)
        jobs = os.environ.get("GAX_JOBS", str(os.cpu_count() or 2))
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "-t", "gax_runtime"], check=True, env=env)
        built = sorted((build / "python").glob("gax_runtime*.so"))
        if not built:
            raise RuntimeError(f"the CMake build left no module in {build / 'python'}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)
        # The module starts its child processes under its keeper program and reaches the keychain
        # through its keychain helper, both of which it looks for in its own directory (built with
        # the module: the gax_runtime target depends on them).
        for helper in ("gax-keeper", "gax-keychain"):
            program = build / "python" / helper
            if not program.exists():
                raise RuntimeError(f"the CMake build left no helper program {helper} at {program}")
            shutil.copyfile(program, target.parent / helper)
            os.chmod(target.parent / helper, 0o755)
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
