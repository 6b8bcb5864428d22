"""The sanitizer's variables in the environments of the children the tests start.

scripts/sanitize.sh runs the tests with the sanitizer's runtime preloaded into the interpreter
(LD_PRELOAD) and its options set (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS): a child interpreter
that loads the sanitized module needs both, or the module fails to load, and its reports must go
where the others go. The programs around such an interpreter (a session bus and what it
activates, a shell that starts a keyring, setpriv, espeak-ng) are not built for that runtime and
must get neither: a runtime preloaded into them can hang them. In a normal run the preload holds
no sanitizer runtime and every helper here gives back what it was given.
"""
import os
import re

OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
# The runtimes as the dynamic loader is given them, and the C++ runtime preloaded with them (the
# sanitizer wraps functions of it only when it is loaded first); the same list gax_process keeps.
_RUNTIME = re.compile(r"^(libasan\.|libubsan\.|libclang_rt\.asan|libclang_rt\.ubsan|libstdc\+\+\.so)")


def _is_runtime(entry):
    return bool(_RUNTIME.match(os.path.basename(entry)))


def _entries(preload):
    return [e for e in re.split(r"[:\s]+", preload or "") if e]


def sanitizer_env(environ=None):
    """The sanitizer's variables of `environ` (this process's by default): the preloaded runtimes
    and the options, when the preload holds a runtime; empty otherwise."""
    environ = os.environ if environ is None else environ
    runtimes = [e for e in _entries(environ.get("LD_PRELOAD")) if _is_runtime(e)]
    if not runtimes:
        return {}
    out = {"LD_PRELOAD": ":".join(runtimes)}
    out.update({k: environ[k] for k in OPTIONS if k in environ})
    return out


def for_interpreter(env):
    """`env`, built for a child interpreter, with this run's sanitizer variables: the runtimes
    first in its preload, the options unless `env` sets its own."""
    wanted = sanitizer_env()
    if not wanted:
        return dict(env)
    out = dict(env)
    rest = [e for e in _entries(out.get("LD_PRELOAD")) if not _is_runtime(e)]
    out["LD_PRELOAD"] = ":".join([wanted.pop("LD_PRELOAD")] + rest)
    for k, v in wanted.items():
        out.setdefault(k, v)
    return out


def without_sanitizer(env):
    """`env` without the sanitizer's runtimes and options, for a program that is not the
    interpreter; the rest of its preload stays. Unchanged when its preload holds no runtime."""
    if not sanitizer_env(env):
        return dict(env)
    out = {k: v for k, v in env.items() if k not in OPTIONS}
    rest = [e for e in _entries(out.pop("LD_PRELOAD", "")) if not _is_runtime(e)]
    if rest:
        out["LD_PRELOAD"] = ":".join(rest)
    return out


def interpreter_inside(argv, environ=None):
    """`argv`, an interpreter started by a program that must not get the sanitizer (that program
    run with without_sanitizer's environment), led by `env` setting the sanitizer's variables of
    `environ` for the interpreter alone. Unchanged in a normal run."""
    environ = os.environ if environ is None else environ
    wanted = sanitizer_env(environ)
    if not wanted:
        return list(argv)
    wanted["LD_PRELOAD"] = for_interpreter({"LD_PRELOAD": environ.get("LD_PRELOAD", "")})["LD_PRELOAD"]
    return ["env"] + [f"{k}={v}" for k, v in wanted.items()] + list(argv)


def sanitized():
    """Whether this interpreter runs with a sanitizer's runtime loaded."""
    with open("/proc/self/maps") as f:
        return any(lib in f.read() for lib in ("libasan", "libtsan"))


# A sanitizer's allocator has a lock of its own that fork copies held into the child, where the
# threads the child starts then wait on it for ever (gcc 12's runtime takes no care of it around a
# fork): a test of forked children would measure the sanitizer, not the module.
FORKED_THREADS_SKIP = "a sanitizer's allocator lock is inherited held by forked children"
