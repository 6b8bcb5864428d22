#!/usr/bin/env python3
"""A scripted stand-in for the local daemon: a real WebSocket JSON-RPC 2.0
server on 127.0.0.1 that tests drive with a small script.

Use it in-process (pytest)::

    from daemon.scripted_daemon import ScriptedDaemon
    with ScriptedDaemon({"methods": {"state.get": {"result": {"v": 1}}}}) as d:
        os.environ["GAX_DAEMON_URL"] = d.url
        ...
        d.frames(method="state.get")      # frames the client sent, parsed
        d.call_client("tools.execute", {...})   # daemon -> client request

or as a subprocess (C++ tests, benchmarks)::

    python3 scripted_daemon.py --script script.json [--log events.jsonl]

which prints the port on the first line of stdout and serves until SIGTERM,
SIGINT or (with --exit-on-stdin-eof) the end of its standard input.

Script (a JSON object; every key optional)
------------------------------------------
``auth``: how ``session.auth`` is answered.
    ``{"mode": "accept"}`` (default) replies ``{"result": <result>}`` where
    ``result`` defaults to ``{"ok": true}``; ``"reject"`` replies with
    ``{"error": {"code": <code, default -32001>, "message": <message>}}``;
    ``"tokens"`` accepts when the ``token`` (or ``host_token``) param is in
    ``accept_tokens`` and otherwise rejects with ``message``; ``"never"``
    does not answer; ``"close"`` closes the socket; ``"drop"`` aborts the TCP
    connection.  ``before_reply``: a list of raw steps (below) sent before the
    reply, e.g. ``["ping", "binary", {"send_raw": "{oops"}]``.  ``delay``:
    seconds to wait before replying.  ``reply``: a whole frame object sent
    verbatim instead of the computed reply.
``handshake``: how ``server.handshake`` is answered.
    ``{"mode": "reply"}`` (default) with ``result`` defaulting to
    ``{"protocol_version": 3, "server_version": "0.57.0-nightly.20261009",
    "negotiated_capabilities": <the client's required_capabilities>}``;
    ``"error"`` (with ``code``/``message``), ``"never"``, ``"close"``,
    ``"drop"``; ``delay`` and ``before_reply`` as for ``auth``.
``methods``: method name -> reply spec; ``default``: the reply spec of any
    other method (default: JSON-RPC error -32601 "method not found").
``connections``: a list of partial scripts; entry *i* is merged over the base
    script for the *i*-th connection (0-based), so a test can make the first
    connection misbehave and the second one work.
``on_connect``: a list of steps run once a connection's handshake is
    answered (e.g. a daemon -> client call right away).
``tls``: ``{"cert": PEM file, "key": PEM file}`` serves wss:// with that
    certificate instead of ws://.
``receive_buffer``: bytes; every connection's socket receive buffer is that
    size (SO_RCVBUF on the listening socket, which the kernel then no longer
    grows), so that a client's writes back up once the daemon stops reading.

Reply spec: one of
    ``{"result": X}``; ``{"error": {"code": C, "message": M, "data": D}}``;
    ``{"echo": true}`` (result = the request's params);
    ``{"never": true}`` (no reply); ``{"close": true}``; ``{"drop": true}``;
    ``{"steps": [step, ...]}`` (run the steps in order);
    ``{"sequence": [spec, spec, ...]}`` (the n-th call of the method uses the
    n-th spec, the last one repeating).
    ``delay`` (seconds) may accompany any spec; ``progress`` may accompany any
    spec as ``{"count": N, "interval": S}``: N "infer.progress" notifications
    carrying the call's id, S seconds apart, before the reply.

Steps (in ``steps``, ``on_connect``, ``before_reply``)::

    {"sleep": S}
    {"progress": {...}}            infer.progress with params {...} + "id": call id
    {"notify": {"method": M, "params": P}}
    {"call": {"method": M, "params": P, "timeout": S}}
                                   daemon -> client request; its reply frame is
                                   recorded and kept as "the last client reply"
    {"reply": {"result": X}} | {"reply": {"error": {...}}}
                                   reply to the current request; "id" inside
                                   overrides the id; "result": "$last_client_reply"
                                   answers with the last client reply frame
    {"send_raw": "text"}           any text frame, verbatim
    {"reply_raw": "text"}          a text frame, verbatim but for each "$id", written as
                                   the current request's id: a reply no JSON writer makes
                                   (lone surrogate escapes such as \\ud800, for one)
    {"reply_raw_bytes": "hex"}     the same from bytes given in hex: a text frame whose
                                   payload need not be UTF-8
    {"write_file": {"path": P, "text": T}}
                                   writes a file (e.g. rotates a token file)
    "ping" | "pong" | "binary"     control frames / a binary frame
    "close" | "drop"               close handshake / abort the TCP connection
    "stop_reading"                 stop reading the socket (the connection stays open)

Events: every text frame received (``{"conn": i, "dir": "in", "text": ...}``),
every frame sent (``"dir": "out"``), ``{"conn": i, "event": "connect"}`` and
``"disconnect"`` are kept in ``events`` and, with ``--log``, written as JSON
lines (flushed before the frame's reply is sent).
"""

from __future__ import annotations

import argparse
import asyncio
import copy
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from typing import Any, Callable, Optional

import websockets
import websockets.exceptions
import websockets.frames
import websockets.server

CLIENT_VERSION = "0.57.0-nightly.20261009"
PROTOCOL_VERSION = 3


def _dump(obj: Any) -> str:
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def _merge(base: Any, over: Any) -> Any:
    if isinstance(base, dict) and isinstance(over, dict):
        out = dict(base)
        for k, v in over.items():
            out[k] = _merge(base.get(k), v) if k in base else copy.deepcopy(v)
        return out
    return copy.deepcopy(over)


class _Conn:
    def __init__(self, daemon: "ScriptedDaemon", index: int, ws) -> None:
        self.daemon = daemon
        self.index = index
        self.ws = ws
        self.script = daemon._script_for(index)
        self.next_id = 1000
        self.waiting: dict[Any, asyncio.Future] = {}
        self.last_client_reply: Any = None
        self.tasks: set[asyncio.Task] = set()

    async def send(self, obj_or_text: Any) -> None:
        text = obj_or_text if isinstance(obj_or_text, str) else _dump(obj_or_text)
        self.daemon._record({"conn": self.index, "dir": "out", "text": text})
        await self.ws.send(text)

    async def send_bytes_as_text(self, data: bytes) -> None:
        """A text frame of any bytes, UTF-8 or not (the library's send() takes only a str)."""
        self.daemon._record({"conn": self.index, "dir": "out",
                             "text": data.decode("utf-8", "backslashreplace")})
        await self.ws.write_frame(True, websockets.frames.Opcode.TEXT, data)

    async def step(self, step: Any, req: Optional[dict]) -> bool:
        """Runs one step; returns False when the connection is gone."""
        if step == "ping":
            await self.ws.ping()
        elif step == "pong":
            await self.ws.pong()
        elif step == "binary":
            await self.ws.send(b"\x00\x01binary")
        elif step == "close":
            await self.ws.close()
            return False
        elif step == "drop":
            self.ws.transport.abort()
            return False
        elif step == "stop_reading":
            # The socket is no longer read: the client's writes back up.
            self.ws.transport.pause_reading()
        elif isinstance(step, dict):
            (kind, arg), = step.items()
            if kind == "sleep":
                await asyncio.sleep(float(arg))
            elif kind == "progress":
                params = dict(arg or {})
                if req is not None and "id" not in params:
                    params["id"] = req.get("id")
                await self.send({"jsonrpc": "2.0", "method": "infer.progress", "params": params})
            elif kind == "notify":
                await self.send({"jsonrpc": "2.0", "method": arg["method"], "params": arg.get("params")})
            elif kind == "call":
                await self.call_client(arg["method"], arg.get("params"), arg.get("timeout", 10))
            elif kind == "reply":
                await self.reply(req, arg)
            elif kind == "send_raw":
                await self.send(str(arg))
            elif kind in ("reply_raw", "reply_raw_bytes"):
                rid = json.dumps(req.get("id") if req else None).encode()
                data = str(arg).encode() if kind == "reply_raw" else bytes.fromhex(str(arg))
                await self.send_bytes_as_text(data.replace(b"$id", rid))
            elif kind == "write_file":
                with open(arg["path"], "w", encoding="utf-8") as f:
                    f.write(arg["text"])
            else:
                raise ValueError(f"unknown step {kind!r}")
        else:
            raise ValueError(f"unknown step {step!r}")
        return True

    async def call_client(self, method: str, params: Any, timeout: float = 10) -> Any:
        rid = self.next_id
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[rid] = fut
        await self.send({"id": rid, "jsonrpc": "2.0", "method": method, "params": params})
        try:
            reply = await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            reply = None
        finally:
            self.waiting.pop(rid, None)
        self.last_client_reply = reply
        return reply

    async def reply(self, req: Optional[dict], spec: dict) -> None:
        frame: dict[str, Any] = {"jsonrpc": "2.0", "id": spec.get("id", req.get("id") if req else None)}
        if "error" in spec:
            frame["error"] = spec["error"]
        if "result" in spec:
            res = spec["result"]
            frame["result"] = self.last_client_reply if res == "$last_client_reply" else res
        elif "error" not in spec:
            frame["result"] = None
        await self.send(frame)

    async def run_spec(self, spec: Any, req: dict, method_count: int) -> None:
        if isinstance(spec, dict) and "sequence" in spec:
            seq = spec["sequence"]
            spec = seq[min(method_count, len(seq) - 1)]
        if not isinstance(spec, dict):
            spec = {"result": spec}
        if spec.get("delay"):
            await asyncio.sleep(float(spec["delay"]))
        prog = spec.get("progress")
        if prog:
            for _ in range(int(prog.get("count", 1))):
                await asyncio.sleep(float(prog.get("interval", 0)))
                if not await self.step({"progress": prog.get("params", {})}, req):
                    return
        if spec.get("never"):
            return
        if spec.get("close"):
            await self.step("close", req)
            return
        if spec.get("drop"):
            await self.step("drop", req)
            return
        if "steps" in spec:
            for st in spec["steps"]:
                if not await self.step(st, req):
                    return
            return
        if spec.get("echo"):
            await self.reply(req, {"result": req.get("params")})
        elif "error" in spec:
            await self.reply(req, {"error": spec["error"]})
        else:
            await self.reply(req, {"result": spec.get("result")})

    async def answer_auth(self, req: dict) -> None:
        a = self.script.get("auth", {})
        for st in a.get("before_reply", []):
            if not await self.step(st, req):
                return
        if a.get("delay"):
            await asyncio.sleep(float(a["delay"]))
        mode = a.get("mode", "accept")
        if "reply" in a:
            await self.send(a["reply"])
            return
        if mode in ("never",):
            return
        if mode in ("close", "drop"):
            await self.step(mode, req)
            return
        params = req.get("params") or {}
        ok = mode == "accept"
        if mode == "tokens":
            tok = params.get("token", params.get("host_token"))
            ok = tok in a.get("accept_tokens", [])
        if ok:
            await self.reply(req, {"result": a.get("result", {"ok": True})})
        else:
            await self.reply(req, {"error": {"code": a.get("code", -32001),
                                             "message": a.get("message", "unauthorized")}})

    async def answer_handshake(self, req: dict) -> None:
        h = self.script.get("handshake", {})
        for st in h.get("before_reply", []):
            if not await self.step(st, req):
                return
        if h.get("delay"):
            await asyncio.sleep(float(h["delay"]))
        if "reply" in h:
            await self.send(h["reply"])
            return
        mode = h.get("mode", "reply")
        if mode == "never":
            return
        if mode in ("close", "drop"):
            await self.step(mode, req)
            return
        if mode == "error":
            await self.reply(req, {"error": {"code": h.get("code", -32600),
                                             "message": h.get("message", "unsupported protocol")}})
            return
        params = req.get("params") or {}
        result = h.get("result")
        if result is None:
            result = {"protocol_version": PROTOCOL_VERSION, "server_version": CLIENT_VERSION,
                      "negotiated_capabilities": list(params.get("required_capabilities") or [])}
        await self.reply(req, {"result": result})
        for st in self.script.get("on_connect", []):
            t = asyncio.ensure_future(self.step(st, None))
            self.tasks.add(t)
            t.add_done_callback(self.tasks.discard)

    async def handle(self, req: dict) -> None:
        method = req.get("method")
        if method == "session.auth":
            await self.answer_auth(req)
            return
        if method == "server.handshake":
            await self.answer_handshake(req)
            return
        if "id" not in req or req.get("id") is None:
            return  # a client notification: recorded, never answered
        if not isinstance(method, str):
            # A method that is an array, an object, a number or null names nothing: refused as a
            # JSON-RPC server refuses it, and the connection goes on.
            await self.reply(req, {"error": {"code": -32600, "message": "invalid request: method must be a string"}})
            return
        count = self.daemon._count_call(method)
        methods = self.script.get("methods", {})
        spec = methods.get(method, self.script.get("default"))
        if spec is None:
            spec = {"error": {"code": -32601, "message": "method not found"}}
        await self.run_spec(spec, req, count)

    async def serve(self) -> None:
        try:
            async for msg in self.ws:
                if isinstance(msg, bytes):
                    self.daemon._record({"conn": self.index, "dir": "in", "binary": len(msg)})
                    continue
                self.daemon._record({"conn": self.index, "dir": "in", "text": msg})
                try:
                    frame = json.loads(msg)
                except ValueError:
                    continue
                if not isinstance(frame, dict):
                    continue
                if "method" not in frame:
                    # Ids the daemon did not issue may be arrays or objects
                    # (a client echoes any id): they match no waiting call.
                    rid = frame.get("id")
                    fut = self.waiting.get(rid) if isinstance(rid, (int, str)) else None
                    if fut is not None and not fut.done():
                        fut.set_result(frame)
                    self.daemon._record({"conn": self.index, "event": "client_reply", "frame": frame})
                    continue
                # session.auth is answered inline so that the handshake that
                # follows is read only after it (as a real daemon would).
                if frame.get("method") == "session.auth":
                    await self.handle(frame)
                    continue
                t = asyncio.ensure_future(self.handle(frame))
                self.tasks.add(t)
                t.add_done_callback(self.tasks.discard)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            for t in list(self.tasks):
                t.cancel()


class ScriptedDaemon:
    """The server; see the module docstring for the script."""

    def __init__(self, script: Optional[dict] = None, log_path: Optional[str] = None) -> None:
        self._script = copy.deepcopy(script or {})
        self._lock = threading.RLock()
        # Signalled whenever a record or a connection is added, so waiters wake on the event.
        self._changed = threading.Condition(self._lock)
        self.events: list[dict] = []
        self._log = open(log_path, "a", encoding="utf-8") if log_path else None
        self._conns: list[_Conn] = []
        self._counts: dict[str, int] = {}
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._server = None
        self._thread: Optional[threading.Thread] = None
        self.port = 0

    # -- script and records -------------------------------------------------
    def set_script(self, script: dict) -> None:
        """Replaces the script; applies to connections opened afterwards."""
        with self._lock:
            self._script = copy.deepcopy(script)

    def _script_for(self, index: int) -> dict:
        with self._lock:
            base = self._script
            per = base.get("connections") or []
            return _merge(base, per[index]) if index < len(per) else copy.deepcopy(base)

    def _count_call(self, method: str) -> int:
        with self._lock:
            n = self._counts.get(method, 0)
            self._counts[method] = n + 1
            return n

    def _record(self, ev: dict) -> None:
        ev = dict(ev, t=time.monotonic())
        with self._lock:
            self.events.append(ev)
            if self._log:
                self._log.write(_dump(ev) + "\n")
                self._log.flush()
            self._changed.notify_all()

    @property
    def url(self) -> str:
        return f"{'wss' if self._script.get('tls') else 'ws'}://127.0.0.1:{self.port}"

    def frames(self, method: Optional[str] = None, conn: Optional[int] = None) -> list:
        """Parsed text frames received from clients (unparsable ones as text)."""
        out = []
        with self._lock:
            evs = list(self.events)
        for ev in evs:
            if ev.get("dir") != "in" or "text" not in ev:
                continue
            if conn is not None and ev["conn"] != conn:
                continue
            try:
                fr = json.loads(ev["text"])
            except ValueError:
                fr = ev["text"]
            if method is None or (isinstance(fr, dict) and fr.get("method") == method):
                out.append(fr)
        return out

    def connection_count(self) -> int:
        with self._lock:
            return len(self._conns)

    def wait_for(self, pred: Callable[[], bool], timeout: float = 10.0) -> bool:
        """True as soon as `pred` (over this daemon's records) holds, woken by each new record;
        False if it still does not after `timeout` seconds."""
        with self._changed:
            return self._changed.wait_for(pred, timeout)

    # -- live commands (from any thread) --------------------------------------
    def _run(self, coro, timeout: float = 30):
        assert self._loop is not None
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def _conn(self, conn: Optional[int]) -> _Conn:
        with self._lock:
            return self._conns[-1 if conn is None else conn]

    def call_client(self, method: str, params: Any = None, timeout: float = 10, conn: Optional[int] = None) -> Any:
        """Sends a daemon -> client request and returns the client's reply frame (None on timeout)."""
        c = self._conn(conn)
        return self._run(c.call_client(method, params, timeout), timeout + 5)

    def notify_client(self, method: str, params: Any = None, conn: Optional[int] = None) -> None:
        c = self._conn(conn)
        self._run(c.send({"jsonrpc": "2.0", "method": method, "params": params}))

    def send_raw(self, text: str, conn: Optional[int] = None) -> None:
        c = self._conn(conn)
        self._run(c.send(text))

    def drop(self, conn: Optional[int] = None) -> None:
        c = self._conn(conn)
        self._loop.call_soon_threadsafe(c.ws.transport.abort)

    def close_connection(self, conn: Optional[int] = None) -> None:
        c = self._conn(conn)
        self._run(c.ws.close())

    # -- life cycle ----------------------------------------------------------
    async def _handler(self, ws, _path: str = "") -> None:
        with self._lock:
            conn = _Conn(self, len(self._conns), ws)
            self._conns.append(conn)
        self._record({"conn": conn.index, "event": "connect"})
        try:
            await conn.serve()
        finally:
            self._record({"conn": conn.index, "event": "disconnect"})

    async def start_async(self) -> "ScriptedDaemon":
        self._loop = asyncio.get_running_loop()
        tls = None
        if self._script.get("tls"):
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(self._script["tls"]["cert"], self._script["tls"]["key"])
        self._server = await websockets.server.serve(
            self._handler, "127.0.0.1", 0, ping_interval=None, compression=None,
            max_size=None, max_queue=None, ssl=tls)
        # Set before the port is known to anyone, so before any connection is accepted: the
        # accepted sockets inherit it.
        if self._script.get("receive_buffer"):
            for s in self._server.sockets:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(self._script["receive_buffer"]))
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop_async(self) -> None:
        if self._server is not None:
            self._server.close()
            for c in list(self._conns):
                c.ws.transport.abort()
            await self._server.wait_closed()
            self._server = None

    def start(self) -> "ScriptedDaemon":
        ready = threading.Event()
        failure: list[BaseException] = []

        def main() -> None:
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self.start_async())
            except BaseException as e:  # surfaced to start()
                failure.append(e)
                ready.set()
                return
            ready.set()
            loop.run_forever()
            loop.run_until_complete(self.stop_async())
            loop.close()

        self._thread = threading.Thread(target=main, name="scripted-daemon", daemon=True)
        self._thread.start()
        ready.wait(10)
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._loop is not None and self._thread is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._thread = None
        if self._log:
            self._log.close()
            self._log = None

    def __enter__(self) -> "ScriptedDaemon":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


async def _main_async(args) -> None:
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    d = ScriptedDaemon(script, args.log)
    await d.start_async()
    print(d.port, flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_on_stdin_eof:
        def on_stdin() -> None:
            if not os.read(sys.stdin.fileno(), 4096):
                loop.remove_reader(sys.stdin.fileno())
                stop.set()
        loop.add_reader(sys.stdin.fileno(), on_stdin)
    await stop.wait()
    await d.stop_async()


def main() -> None:
    ap = argparse.ArgumentParser(description="Scripted JSON-RPC WebSocket daemon for tests")
    ap.add_argument("--script", help="JSON script file (see the module docstring)")
    ap.add_argument("--log", help="append received/sent frames and events here as JSON lines")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    asyncio.run(_main_async(ap.parse_args()))


if __name__ == "__main__":
    main()
