"""External coding agents end to end: fake agent programs written by the tests, pinned through
the GAX_*_BIN variables, driven through the four module functions. Each scenario runs in a child
interpreter of its own, so its environment and the process-wide detection cache are its own."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from fake_agents import host_env, write_agent
from waiting import eventually

RESULT_LINE = '{"type":"result","subtype":"success","is_error":false,"session_id":"S","result":"%s","duration_ms":3}'


def processes_mentioning(text):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if text.encode() in cmdline and not gone(int(entry)):
            found.append(int(entry))
    return found


@pytest.fixture
def box(tmp_path):
    yield {"dir": tmp_path, "env": host_env(tmp_path)}
    # Nothing the scenario started is left running: no fake agent, no probe.
    assert eventually(lambda: not processes_mentioning(str(tmp_path / "bin"))), processes_mentioning(str(tmp_path / "bin"))


def run_child(box, code, extra_env=None, timeout=60):
    env = dict(box["env"])
    env.update(extra_env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def test_nothing_installed(box):
    out = run_child(box, """
        import json, gax_runtime as g
        try:
            g.agents_health_external("x")
            err = None
        except RuntimeError as e:
            err = str(e)
        print(json.dumps([g.agents_list_external(), g.agents_detect_external(), g.agents_health_external(), err]))
    """)
    assert out == ["[]", "[]", "[]", "no detected external agent with id `x`"]


def test_listing_comes_from_the_cache_until_detection_replaces_it(box):
    codex = write_agent(box["dir"] / "bin" / "codex", "exit 0\n")
    gemini = box["dir"] / "bin" / "gemini"
    out = run_child(box, f"""
        import json, os, gax_runtime as g
        ids = lambda t: [a["id"] for a in json.loads(t)]
        first = ids(g.agents_list_external())
        with open({str(gemini)!r}, "w") as f:
            f.write("#!/bin/sh\\necho 0.1\\n")
        os.chmod({str(gemini)!r}, 0o755)
        os.environ["GAX_GEMINI_BIN"] = {str(gemini)!r}
        cached = ids(g.agents_list_external())
        detected = ids(g.agents_detect_external())
        after = ids(g.agents_list_external())
        print(json.dumps([first, cached, detected, after]))
    """, {"GAX_CODEX_BIN": str(codex)})
    assert out == [["codex"], ["codex"], ["codex", "gemini"], ["codex", "gemini"]]


def test_health_reports_and_their_cache(box):
    count = box["dir"] / "count"
    claude = write_agent(box["dir"] / "bin" / "claude",
                         f'echo x >> "{count}"\necho \'{{"loggedIn":true}}\'\n')
    broken = box["dir"] / "bin" / "codex"
    broken.write_text("not executable")
    out = run_child(box, """
        import json, gax_runtime as g
        runs = []
        count = lambda: sum(1 for _ in open(COUNT)) if __import__("os").path.exists(COUNT) else 0
        a = json.loads(g.agents_list_external(True))
        b = json.loads(g.agents_list_external(True))
        runs.append(count())
        d = json.loads(g.agents_detect_external(True))
        runs.append(count())
        plain = json.loads(g.agents_list_external())
        one = json.loads(g.agents_health_external("codex", True))
        print(json.dumps([a, b, d, plain, one, runs]))
    """.replace("COUNT", repr(str(count))), {"GAX_CLAUDE_CODE_BIN": str(claude), "GAX_CODEX_BIN": str(broken)})
    a, b, d, plain, one, runs = out
    assert runs == [1, 2], "a listing within 29 s reuses the report; detection forces a probe"
    assert a[0]["health"]["status"] == "ready" and a[0]["health"]["details"] == {"loggedIn": True}
    assert a[1]["execution"]["state"] == "unusable"
    assert a[1]["execution"]["reason"].startswith("file is not executable (no +x bit) (pinned by $GAX_CODEX_BIN) at ")
    assert d[0]["health"]["status"] == "ready"
    assert "health" not in plain[0], "a listing never shows a live report it did not fetch"
    assert plain[1]["health"]["status"] == "not_executable"
    assert one["status"] == "not_executable" and one["details"] == {"binary_path": str(broken)}
    assert list(a[0]) == ["id", "display_name", "binary_path", "version", "auth_kind", "capabilities",
                          "detected_at", "health", "execution"]


def test_invoke_claude_code_stream(box):
    stdin_copy = box["dir"] / "stdin"
    claude = write_agent(box["dir"] / "bin" / "claude", textwrap.dedent(f"""\
        cat > "{stdin_copy}"
        echo '{{"type":"system","subtype":"init","session_id":"S"}}'
        printf 'not \\377 utf8\\n'
        head -c 100000000 /dev/zero | tr '\\0' a
        echo
        echo '{RESULT_LINE % "answer"}'
        """))
    out = run_child(box, """
        import gax_runtime as g
        print(g.agents_invoke_external("claude-code", "fix it", '{"unknown": 1}'))
    """, {"GAX_CLAUDE_CODE_BIN": str(claude), "HOST_SECRET": "x"})
    assert out["answer"] == "answer" and out["session_id"] == "S" and out["is_error"] is False
    assert out["error"].startswith("malformed JSON: "), "a bad line is noted, never the end of the run"
    assert json.loads(stdin_copy.read_text()) == {"message": {"content": "fix it", "role": "user"}, "type": "user"}


def test_invoke_errors(box):
    gemini = write_agent(box["dir"] / "bin" / "gemini", "kill -9 $$\n")
    out = run_child(box, """
        import json, gax_runtime as g
        errs = []
        for call in (lambda: g.agents_invoke_external("gemini", "t", "[false,false,null,null,null,null,null,null,[],null,1]"),
                     lambda: g.agents_invoke_external("gemini", "t", "7"),
                     lambda: g.agents_invoke_external("codex", "t"),
                     lambda: g.agents_invoke_external("gemini", "t", '{"isolate_config": true}')):
            try:
                call()
                errs.append(None)
            except RuntimeError as e:
                errs.append(str(e))
        print(json.dumps([errs, json.loads(g.agents_invoke_external("gemini", "t"))]))
    """, {"GAX_GEMINI_BIN": str(gemini)})
    errs, killed = out
    assert errs[0].startswith("invalid options: invalid length 11")
    assert errs[1].startswith("invalid options: invalid type: integer `7`, expected struct InvokeOptions")
    assert errs[2] == "subprocess spawn failed: no detected external agent with id `codex`"
    assert errs[3].startswith("subprocess setup failed: external agent `gemini` cannot be run without its user's")
    assert killed["is_error"] is True and killed["error"] == "exit code -1: "


def test_public_timeout_policy_reaches_the_agent(box):
    args = box["dir"] / "args"
    mini = write_agent(box["dir"] / "bin" / "mini", textwrap.dedent(f"""\
        echo "$@" >> "{args}"
        while [ "$1" != -o ]; do shift; done
        echo '{{"info":{{"exit_status":"Submitted","submission":"ok"}},"messages":[]}}' > "$2"
        """))
    run_child(box, """
        import json, gax_runtime as g
        for opts in (None, "  ", "{}", '{"timeout_secs": 0}', '{"timeout_secs": 99999}'):
            r = json.loads(g.agents_invoke_external("mini-swe-agent", "t", opts) if opts is not None
                           else g.agents_invoke_external("mini-swe-agent", "t"))
            assert r["answer"] == "ok", r
        print("[]")
    """, {"GAX_MINI_SWE_AGENT_BIN": str(mini), "MSWEA_MODEL_NAME": "m"})
    limits = [line.split("agent.wall_time_limit_seconds=")[1].split()[0] for line in args.read_text().splitlines()]
    assert limits == ["285", "285", "285", "1", "3585"]


def agent_with_grandchild(box, name):
    pids = box["dir"] / "pids"
    body = textwrap.dedent(f"""\
        trap '' TERM
        cat > /dev/null
        (trap '' TERM; exec sleep 120) &
        echo "$$ $!" > "{pids}.tmp"; mv "{pids}.tmp" "{pids}"
        sleep 120
        """)
    return write_agent(box["dir"] / "bin" / name, body), pids


def test_timeout_ends_the_agent_and_its_grandchild(box):
    codex, pids = agent_with_grandchild(box, "codex")
    out = run_child(box, """
        import json, gax_runtime as g
        try:
            g.agents_invoke_external("codex", "t", '{"timeout_secs": 1}')
            print(json.dumps(None))
        except RuntimeError as e:
            print(json.dumps(str(e)))
    """, {"GAX_CODEX_BIN": str(codex)})
    assert out == "subprocess timed out after 1s"
    for pid in map(int, pids.read_text().split()):
        assert eventually(lambda: gone(pid)), f"process {pid} survived the time-out"


def test_no_descendant_outlives_a_successful_run(box):
    """A descendant that double-forked and called setsid (out of the agent's group and session)
    and one left in the background are ended by the time the call returns."""
    bindir = box["dir"] / "bin"
    pids = box["dir"] / "pids"
    gemini = write_agent(bindir / "gemini", textwrap.dedent(f"""\
        (setsid sh -c 'echo $$ >> "{pids}"; exec sleep 60' "{bindir}/detached" &)
        sh -c 'echo $$ >> "{pids}"; exec sleep 60' "{bindir}/background" &
        while [ "$(wc -l < "{pids}" 2>/dev/null)" != 2 ]; do sleep 0.01; done
        echo done
        """))
    out = run_child(box, f"""
        import json, os, gax_runtime as g
        result = json.loads(g.agents_invoke_external("gemini", "t"))
        left = []
        for pid in open({str(pids)!r}).read().split():
            try:
                os.kill(int(pid), 0)
                left.append(int(pid))
            except ProcessLookupError:
                pass
        print(json.dumps({{"answer": result["answer"], "left": left}}))
    """, {"GAX_GEMINI_BIN": str(gemini)})
    assert out == {"answer": "done", "left": []}


def test_ctrl_c_stops_the_invocation_and_its_process_group(box):
    codex, pids = agent_with_grandchild(box, "codex")
    env = dict(box["env"], GAX_CODEX_BIN=str(codex))
    code = textwrap.dedent("""
        import gax_runtime as g
        try:
            g.agents_invoke_external("codex", "t")
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert eventually(pids.exists, 30), "the agent never started"
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert "interrupted" in out, err
    assert time.monotonic() - started < 10
    for pid in map(int, pids.read_text().split()):
        assert eventually(lambda: gone(pid)), f"process {pid} survived Ctrl-C"
