#!/usr/bin/python3
"""Daemon round trips: our client against a Python client (python3-websockets), a Node client
(the npm `ws` package) and raw TCP.

Starts `bench_daemon_roundtrip --serve` (a minimal JSON-RPC echo WebSocket server and a
length-prefixed TCP echo server on 127.0.0.1), then, one after another against those same
servers:
  - the C++ benchmarks (our DaemonClient: sequential p50/p99 from a plain thread as a Python caller makes them, 64 calls in
    flight dealt out to the runtime's workers, the same 64 on the connection's own worker, and
    on a single-threaded io_context of its own; raw TCP ping-pong of the same frame size as the
    physical floor);
  - a Python asyncio client with python3-websockets doing the same: sequential calls, and 64
    calls in flight on one connection (replies routed to futures by id, as a JSON-RPC client
    does).
Prints the figures and the ratios: throughput ours / Python (aim: at least 3x) and our
sequential p50 / raw TCP p50 (aim: at most 2.5x).

Usage: bench/daemon_roundtrip_compare.py [--rounds N] [path to bench_daemon_roundtrip]
With --rounds N the whole comparison runs N times (the echo server restarted each time) and
every figure printed is the median over the rounds; each ratio is taken within its round first.
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import websockets

PAYLOAD = "x" * 64  # the C++ benchmark sends the same params
SEQUENTIAL_CALLS = 5000
IN_FLIGHT = 64
IN_FLIGHT_CALLS = 20000


def frame(call_id, seq):
    return json.dumps({"id": call_id, "jsonrpc": "2.0", "method": "bench.echo",
                       "params": {"payload": PAYLOAD, "seq": seq}}, separators=(",", ":"), sort_keys=True)


def percentile(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(q * len(s)))]


async def python_client(port):
    out = {}
    async with websockets.connect(f"ws://127.0.0.1:{port}", compression=None, ping_interval=None,
                                  max_size=None, max_queue=None) as ws:
        await ws.send(json.dumps({"id": 2, "jsonrpc": "2.0", "method": "server.handshake",
                                  "params": {"protocol_version": 3, "required_capabilities": []}}))
        json.loads(await ws.recv())
        next_id = 3

        # Sequential: one call at a time.
        for warm in (True, False):
            lat = []
            for seq in range(500 if warm else SEQUENTIAL_CALLS):
                text = frame(next_id, seq)
                t0 = time.perf_counter()
                await ws.send(text)
                reply = json.loads(await ws.recv())
                lat.append((time.perf_counter() - t0) * 1e6)
                if reply.get("id") != next_id or reply["result"]["seq"] != seq:
                    raise RuntimeError(f"wrong reply {reply}")
                next_id += 1
        out["seq_p50_us"] = percentile(lat, 0.50)
        out["seq_p99_us"] = percentile(lat, 0.99)

        # 64 in flight: a reader task completes each call's future by id.
        loop = asyncio.get_running_loop()
        pending = {}

        async def reader():
            async for msg in ws:
                reply = json.loads(msg)
                fut = pending.pop(reply["id"], None)
                if fut is not None:
                    fut.set_result(reply)

        counter = iter(range(IN_FLIGHT_CALLS))

        async def worker():
            nonlocal next_id
            for seq in counter:
                call_id = next_id
                next_id += 1
                fut = loop.create_future()
                pending[call_id] = fut
                await ws.send(frame(call_id, seq))
                reply = await fut
                if reply["result"]["seq"] != seq:
                    raise RuntimeError(f"wrong reply {reply}")

        read_task = asyncio.ensure_future(reader())
        t0 = time.perf_counter()
        await asyncio.gather(*(worker() for _ in range(IN_FLIGHT)))
        out["inflight_calls_per_s"] = IN_FLIGHT_CALLS / (time.perf_counter() - t0)
        read_task.cancel()
    return out


NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")


def node_client(port):
    node = shutil.which("node")
    if node is None:
        return None
    if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "ws")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=NODE_DIR, check=True,
                       stdout=subprocess.DEVNULL)
    out = subprocess.run([node, os.path.join(NODE_DIR, "jsonrpc_client.js"), str(port)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def cpp_figures(binary, env):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.json")
        subprocess.run([binary, f"--benchmark_out={path}", "--benchmark_out_format=json",
                        "--benchmark_filter=DaemonClient_Sequential$|DaemonClient_Sequential/|"
                        "DaemonClient_InFlight64/|DaemonClient_InFlight64_Affine|OneThread|RawTcp_PingPong"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path, encoding="utf-8") as f:
            runs = json.load(f)["benchmarks"]
    by_name = {r["name"].split("/")[0]: r for r in runs}
    return {
        "seq_p50_us": by_name["DaemonClient_Sequential"]["p50_us"],
        "seq_p99_us": by_name["DaemonClient_Sequential"]["p99_us"],
        "inflight_calls_per_s": by_name["DaemonClient_InFlight64"]["items_per_second"],
        "affine_calls_per_s": by_name["DaemonClient_InFlight64_Affine"]["items_per_second"],
        "one_p50_us": by_name["DaemonClient_SequentialOneThread"]["p50_us"],
        "one_p99_us": by_name["DaemonClient_SequentialOneThread"]["p99_us"],
        "one_calls_per_s": by_name["DaemonClient_InFlight64_OneThread"]["items_per_second"],
        "tcp_p50_us": by_name["RawTcp_PingPong"]["p50_us"],
        "tcp_p99_us": by_name["RawTcp_PingPong"]["p99_us"],
    }


def one_round(binary):
    server = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ws_port, tcp_port = map(int, server.stdout.readline().split())
        env = dict(os.environ, GAX_BENCH_WS_PORT=str(ws_port), GAX_BENCH_TCP_PORT=str(tcp_port))
        ours = cpp_figures(binary, env)
        py = asyncio.run(python_client(ws_port))
        nd = node_client(ws_port)
    finally:
        server.stdin.close()
        server.wait(10)
    return ours, py, nd


def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def main():
    args = sys.argv[1:]
    rounds = 1
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    binary = args[0] if args else os.path.join("build", "bench", "bench_daemon_roundtrip")
    results = []
    for r in range(rounds):
        ours, py, nd = one_round(binary)
        results.append((ours, py, nd))
        if rounds > 1:
            node_ratio = f"{ours['inflight_calls_per_s'] / nd['inflight_calls_per_s']:.2f}x Node, " if nd else ""
            print(f"round {r + 1}: {node_ratio}{ours['inflight_calls_per_s'] / py['inflight_calls_per_s']:.2f}x Python, "
                  f"p50 {ours['seq_p50_us'] / ours['tcp_p50_us']:.2f}x raw TCP")
    # Each figure (and each ratio, taken within its own round) is the median over the rounds.
    ours = {k: median([o[k] for o, _, _ in results]) for k in results[0][0]}
    py = {k: median([p[k] for _, p, _ in results]) for k in results[0][1]}
    nd = None
    if all(n for _, _, n in results):
        nd = {k: median([n[k] for _, _, n in results]) for k in ("seq_p50_us", "seq_p99_us", "inflight_calls_per_s")}
        nd["version"] = results[0][2]["version"]
    within = {
        "node": median([o["inflight_calls_per_s"] / n["inflight_calls_per_s"] for o, _, n in results]) if nd else None,
        "python": median([o["inflight_calls_per_s"] / p["inflight_calls_per_s"] for o, p, _ in results]),
        "tcp": median([o["seq_p50_us"] / o["tcp_p50_us"] for o, _, _ in results]),
    }
    if rounds > 1:
        print(f"medians over {rounds} rounds:")

    node_version = f"node ws {nd['version']}" if nd else "node: not found, row skipped"
    print(f"python3-websockets {websockets.__version__}; {node_version}; echo server: bench_daemon_roundtrip --serve on 127.0.0.1")
    print(f"{'':28} {'p50 us':>9} {'p99 us':>9} {'calls/s (64 in flight)':>24}")
    print(f"{'raw TCP ping-pong':28} {ours['tcp_p50_us']:9.1f} {ours['tcp_p99_us']:9.1f} {'':>24}")
    print(f"{'DaemonClient (caller thread)':28} {ours['seq_p50_us']:9.1f} {ours['seq_p99_us']:9.1f} "
          f"{ours['inflight_calls_per_s']:24.0f}")
    print(f"{'DaemonClient (conn. worker)':28} {'':>9} {'':>9} {ours['affine_calls_per_s']:24.0f}")
    print(f"{'DaemonClient (own thread)':28} {ours['one_p50_us']:9.1f} {ours['one_p99_us']:9.1f} "
          f"{ours['one_calls_per_s']:24.0f}")
    print(f"{'Python websockets client':28} {py['seq_p50_us']:9.1f} {py['seq_p99_us']:9.1f} "
          f"{py['inflight_calls_per_s']:24.0f}")
    if nd:
        print(f"{'Node ws client':28} {nd['seq_p50_us']:9.1f} {nd['seq_p99_us']:9.1f} "
              f"{nd['inflight_calls_per_s']:24.0f}")
        print(f"throughput ours / Node:   {within['node']:.2f}x (aim: >= 1.5x)")
        print(f"p50 Node / ours:          {nd['seq_p50_us'] / ours['seq_p50_us']:.2f}x")
    print(f"throughput ours / Python: {within['python']:.2f}x (aim: >= 3x)")
    print(f"p50 ours / raw TCP:       {within['tcp']:.2f}x (aim: <= 2.5x)")
    print(f"p50 Python / ours:        {py['seq_p50_us'] / ours['seq_p50_us']:.2f}x")
    print(f"on its own thread: throughput {ours['one_calls_per_s'] / py['inflight_calls_per_s']:.2f}x Python, "
          f"p50 {ours['one_p50_us'] / ours['tcp_p50_us']:.2f}x raw TCP")


if __name__ == "__main__":
    main()
