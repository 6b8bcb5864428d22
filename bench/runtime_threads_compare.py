#!/usr/bin/python3
"""A cheap GaxRuntime method from 8 Python threads, against a Python client on python3-websockets.

Starts `bench_daemon_roundtrip --serve` (a JSON-RPC echo WebSocket server on 127.0.0.1: the result
of every call is its params), then, one after another against that same server:
  - GaxRuntime.state_get from 8 Python threads sharing one runtime: calls per second;
  - a Python client on python3-websockets making the same `state.get` calls from the same 8
    threads: one connection driven by an asyncio loop on a thread of its own, each thread
    handing its call to the loop and waiting for the reply (routed to its future by id);
  - the same two figures for GaxRuntime.coder_get, a forwarding method whose params the
    method builds (the echoed reply carries the session id back);
  - one thread, one call at a time: the p50 of GaxRuntime.state_get and the p50 of the C++
    client's own call (DaemonClient_Sequential of the same binary, driven on a plain
    thread), so the Python method's own overhead shows as their difference.
Prints the figures and the ratio GaxRuntime / websockets (aim: at least 3x).

Usage: bench/runtime_threads_compare.py [build dir]   (default: build; needs <build>/python on
the module path, which this script adds)
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import websockets

THREADS = 8
CALLS_PER_THREAD = 4000
SEQUENTIAL_CALLS = 5000


def percentile(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(q * len(s)))]


def run_threads(call):
    """Runs call(thread_index, seq) CALLS_PER_THREAD times on each of THREADS threads: calls/s."""
    start = threading.Barrier(THREADS + 1)
    errors = []

    def body(t):
        start.wait()
        try:
            for seq in range(CALLS_PER_THREAD):
                call(t, seq)
        except Exception as e:  # reported after the run
            errors.append(e)

    threads = [threading.Thread(target=body, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    start.wait()
    t0 = time.perf_counter()
    for th in threads:
        th.join()
    elapsed = time.perf_counter() - t0
    if errors:
        raise errors[0]
    return THREADS * CALLS_PER_THREAD / elapsed


# The measured methods: each takes a key and answers the echoed params as JSON text.
METHODS = {
    "state_get": (lambda rt, key: rt.state_get(key), "key"),
    # A forwarding row of the coder family: params built from the arguments, whole reply rendered.
    "coder_get": (lambda rt, key: rt.coder_get(key), "session_id"),
}


def runtime_figures(gax_runtime, method="state_get"):
    rt = gax_runtime.GaxRuntime()
    invoke, member = METHODS[method]

    def call(t, seq):
        key = f"k{t}-{seq}"
        got = json.loads(invoke(rt, key))
        if got.get(member) != key:
            raise RuntimeError(f"wrong reply {got}")

    call(0, 0)  # connects
    run_threads(call)  # warm-up round
    out = {"calls_per_s": run_threads(call)}
    lat = []
    for seq in range(SEQUENTIAL_CALLS):
        t0 = time.perf_counter()
        invoke(rt, "k")
        lat.append((time.perf_counter() - t0) * 1e6)
    out["p50_us"] = percentile(lat, 0.5)
    rt.close()
    return out


class WebsocketsClient:
    """A JSON-RPC client on python3-websockets usable from any thread."""

    def __init__(self, port):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.pending = {}
        self.next_id = 3
        asyncio.run_coroutine_threadsafe(self._open(port), self.loop).result(10)

    async def _open(self, port):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{port}", compression=None, ping_interval=None,
                                           max_size=None, max_queue=None)
        self.reader = asyncio.ensure_future(self._read())
        await self._call("server.handshake", {"protocol_version": 3, "required_capabilities": []})

    async def _read(self):
        async for msg in self.ws:
            reply = json.loads(msg)
            fut = self.pending.pop(reply.get("id"), None)
            if fut is not None:
                fut.set_result(reply)

    async def _call(self, method, params):
        call_id = self.next_id
        self.next_id += 1
        fut = self.loop.create_future()
        self.pending[call_id] = fut
        await self.ws.send(json.dumps({"id": call_id, "jsonrpc": "2.0", "method": method, "params": params},
                                      separators=(",", ":"), sort_keys=True))
        reply = await fut
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["result"]

    def call(self, method, params):
        return asyncio.run_coroutine_threadsafe(self._call(method, params), self.loop).result(30)

    def close(self):
        async def shut():
            self.reader.cancel()
            await self.ws.close()
        asyncio.run_coroutine_threadsafe(shut(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def websockets_figures(port):
    client = WebsocketsClient(port)

    def call(t, seq):
        key = f"k{t}-{seq}"
        got = client.call("state.get", {"key": key})
        if got.get("key") != key:
            raise RuntimeError(f"wrong reply {got}")

    run_threads(call)  # warm-up round
    out = {"calls_per_s": run_threads(call)}
    client.close()
    return out


def cpp_sequential_p50(binary, env):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.json")
        subprocess.run([binary, f"--benchmark_out={path}", "--benchmark_out_format=json",
                        "--benchmark_filter=DaemonClient_Sequential$|DaemonClient_Sequential/"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path, encoding="utf-8") as f:
            runs = json.load(f)["benchmarks"]
    return runs[0]["p50_us"]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    sys.path.insert(0, os.path.join(build, "python"))
    binary = os.path.join(build, "bench", "bench_daemon_roundtrip")
    server = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ws_port, tcp_port = map(int, server.stdout.readline().split())
        with tempfile.TemporaryDirectory() as runtime_dir:
            # No token files and no inherited credentials: the echo server needs none.
            for var in ("GAX_AUTH_TOKEN", "GAX_AGENT_ID", "GAX_AGENT_TOKEN"):
                os.environ.pop(var, None)
            os.environ.update(GAX_DAEMON_URL=f"ws://127.0.0.1:{ws_port}", XDG_RUNTIME_DIR=runtime_dir,
                              GAX_NO_VERSION_WARNING="1")
            import gax_runtime
            ours = runtime_figures(gax_runtime)
            fwd = runtime_figures(gax_runtime, "coder_get")
            peer = websockets_figures(ws_port)
            env = dict(os.environ, GAX_BENCH_WS_PORT=str(ws_port), GAX_BENCH_TCP_PORT=str(tcp_port))
            cpp_p50 = cpp_sequential_p50(binary, env)
    finally:
        server.stdin.close()
        server.wait(10)

    print(f"python3-websockets {websockets.__version__}; {THREADS} threads x {CALLS_PER_THREAD} state.get calls; "
          f"echo server: bench_daemon_roundtrip --serve on 127.0.0.1")
    print(f"GaxRuntime.state_get, {THREADS} threads:        {ours['calls_per_s']:10.0f} calls/s")
    print(f"websockets client, same {THREADS} threads:       {peer['calls_per_s']:10.0f} calls/s")
    print(f"throughput GaxRuntime / websockets: {ours['calls_per_s'] / peer['calls_per_s']:.2f}x (aim: >= 3x)")
    print(f"p50 one call at a time: GaxRuntime.state_get {ours['p50_us']:.1f} us, "
          f"C++ DaemonClient::call from a plain thread {cpp_p50:.1f} us; "
          f"difference (Python method minus C++ call; noise shows when it is negative) {ours['p50_us'] - cpp_p50:+.1f} us")
    print(f"GaxRuntime.coder_get, {THREADS} threads:        {fwd['calls_per_s']:10.0f} calls/s "
          f"({fwd['calls_per_s'] / peer['calls_per_s']:.2f}x websockets); p50 one call at a time {fwd['p50_us']:.1f} us")


if __name__ == "__main__":
    main()
