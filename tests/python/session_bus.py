"""Programs run on a private session bus of the test's own (dbus-run-session).

The bus daemon hands the environment it was started with to every service it activates (the
keyring, the accessibility bus a browser asks for): in a sanitized run that environment must hold
none of the sanitizer's variables, or its runtime is preloaded into programs not built for it,
which can hang them. Only the interpreter inside the session gets them. Every test that starts a
bus builds its command here.

The run goes through subreaper.py: what the session leaves behind is adopted, listed and killed,
and the output goes to files, so that a process that keeps the session's output open (an activated
service inherits it) holds no pipe the test waits on.
"""
import json
import os
import shlex
import subprocess
import sys
from dataclasses import dataclass, field
from xml.sax.saxutils import escape

from sanitizer_env import interpreter_inside, without_sanitizer

SUBREAPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "subreaper.py")


def on_bus(inside, env, config=None, session=None):
    """(argv, env) that run `inside`, an interpreter's argv, on a private session bus (from the bus
    configuration file `config`, else the default), after the shell text `session` (which ends by
    exec "$@") when given. `env` is the interpreter's environment; the bus, the shell and what the
    bus activates get it without the sanitizer's variables."""
    argv = ["dbus-run-session"] + ([f"--config-file={config}"] if config else []) + ["--"]
    if session is not None:
        argv += ["sh", "-c", session, "session"]
    return argv + interpreter_inside(inside, env), without_sanitizer(env)


# Shell text for on_bus's `session`: starts an unlocked keyring (password "pw") on the session bus
# and waits, bounded, until it owns the Secret Service name, so that bus activation never starts a
# second, locked one; then runs the command (exit 97 when the keyring does not come).
UNLOCKED_KEYRING_SESSION = r"""
printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || exit 97
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  i=$((i+1)); [ $i -lt 400 ] || exit 97
  sleep 0.05
done
exec "$@"
"""


# The bytes a value of a D-Bus address may hold as they are; any other is written as %XX. A
# folder's name may hold a blank, which the bus refuses in an address as it is.
_ADDRESS_PLAIN = frozenset(b"-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_/.\\*")


def address_value(text):
    """`text` (a path) as a value of a D-Bus address."""
    return "".join(chr(b) if b in _ADDRESS_PLAIN else f"%{b:02x}" for b in os.fsencode(str(text)))


def bus_address(transport, **keys):
    """A D-Bus address of `transport` with `keys` as its values, e.g. bus_address("unix",
    path=folder / "bus")."""
    return transport + ":" + ",".join(f"{k}={address_value(v)}" for k, v in keys.items())


def _escaped_address(address):
    """`address` ("unix:tmpdir=/a folder", its values as they are) with its values escaped."""
    transport, _, pairs = address.partition(":")
    keys = dict(pair.split("=", 1) for pair in pairs.split(",") if pair)
    return bus_address(transport, **keys)


def service_file(folder, name, program):
    """Declares in `folder` the service `name`, which the bus activates by running `program` (a
    path, quoted: the bus splits its Exec line at blanks as a shell would)."""
    (folder / f"{name}.service").write_text(f"[D-BUS Service]\nName={name}\nExec={shlex.quote(str(program))}\n")


def private_bus_config(listen, services, extra=""):
    """A session bus configuration whose clients may talk to and own any name, listening on
    `listen` (a D-Bus address whose values are written as they are, e.g. "unix:tmpdir=/some dir";
    they are escaped here) and activating the services that `services` (a folder) declares;
    `extra` holds more elements (an <auth>, a <limit>)."""
    return f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{escape(_escaped_address(listen))}</listen>
  <servicedir>{escape(str(services))}</servicedir>{extra}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


@dataclass
class BusRun:
    returncode: int
    stdout: str
    stderr: str
    # The processes still running `grace` seconds after the session ended, each {"pid", "argv",
    # "sanitizer"}; killed since.
    left: list = field(default_factory=list)


def run_on_bus(folder, inside, env, config=None, session=None, limit=120, grace=30):
    """Runs `inside` on a private session bus (as on_bus) for at most `limit` seconds, its output
    in files of `folder`; what the session leaves running gets `grace` seconds to end, then is
    listed in the result and killed. A run past its limit is a failure of the calling test."""
    argv, bus_env = on_bus(inside, env, config=config, session=session)
    report = os.path.join(folder, "subreaper.json")
    out_path, err_path = os.path.join(folder, "session.out"), os.path.join(folder, "session.err")
    command = [sys.executable, SUBREAPER, report, str(limit), str(grace), "--"] + argv
    with open(out_path, "w") as out, open(err_path, "w") as err:
        # The subreaper ends its tree at its own limit; this one only bounds the subreaper.
        done = subprocess.run(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=bus_env,
                              timeout=limit + grace + 60)
    with open(out_path, errors="replace") as f:
        stdout = f.read()
    with open(err_path, errors="replace") as f:
        stderr = f.read()
    try:
        with open(report) as f:
            reaped = json.load(f)
    except (OSError, ValueError):
        raise AssertionError(f"the subreaper ended with {done.returncode} and no report:\n{stderr[-3000:]}")
    assert done.returncode != 124, f"the session ran past {limit} s:\n{stderr[-3000:]}"
    return BusRun(done.returncode, stdout, stderr, reaped["left"])
