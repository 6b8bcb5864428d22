#!/usr/bin/python3
"""A mail folder walk of 64 Graph pages from a loopback server: GaxRuntime's
mail_mailboxes (the Graph client's folder walk, one connection kept alive for
the walk) against Python's urllib making the same 64 requests with the same
headers and decoding each page with json.loads, in the same run.

The server answers a top-level folder page of 63 folders, each with one child
page of 200 folders (about 30 KB of JSON a page): `bench_personal_mail_walk
--serve` (gax_testing's loopback server, in a process of its own) when it is
built, else an asyncio server in this process (slower, so both sides then
mostly measure it). Prints milliseconds per walk for both, their ratio (aim: at
least 3x ahead) and, with the in-process server, the connections each walk
opened (ours: 1).

Usage: PYTHONPATH=build/python bench/personal_mail_walk.py [rounds] [path to bench_personal_mail_walk]
"""
import asyncio
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

import gax_runtime

CHILDREN = 63
PER_CHILD_PAGE = 200


def folder(i, parent, children):
    return {"id": "%s-%d-%s" % (parent, i, "A" * 40), "displayName": "Folder %s %d" % (parent, i),
            "parentFolderId": parent, "childFolderCount": children, "unreadItemCount": i % 7,
            "totalItemCount": i * 3, "isHidden": False}


class Server:
    """Canned replies by request target; counts requests and connections."""

    def __init__(self):
        self.routes = {}
        self.requests = 0
        self.connections = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = self.server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        self.connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                target = head.split(b" ", 2)[1].decode()
                self.requests += 1
                writer.write(self.routes.get(target) or self.routes["404"])
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def add(self, target, body):
        data = json.dumps(body).encode()
        self.routes[target] = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                               % len(data)) + data


def build(server):
    top = [folder(i, "top", 1) for i in range(CHILDREN)]
    server.add("/v1.0/me/mailFolders?$top=200", {"value": top})
    for f in top:
        server.add("/v1.0/me/mailFolders/%s/childFolders?$top=200" % f["id"],
                   {"value": [folder(i, f["id"][:12], 0) for i in range(PER_CHILD_PAGE)]})
    server.routes["404"] = b"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"
    return top


def urllib_walk(base):
    headers = {"Authorization": "Bearer bench-token", "Prefer": 'outlook.timezone="UTC"'}
    get = lambda path: json.loads(urllib.request.urlopen(urllib.request.Request(base + path, headers=headers)).read())
    top = get("/me/mailFolders?$top=200")["value"]
    folders = list(top)
    for f in top:
        if f["childFolderCount"]:
            folders += get("/me/mailFolders/%s/childFolders?$top=200" % f["id"])["value"]
    return len(folders)


def timed(fn, server, rounds):
    times, conns = [], []
    for _ in range(rounds):
        c0, r0 = (server.connections, server.requests) if server else (0, 0)
        t0 = time.perf_counter()
        n = fn()
        times.append(time.perf_counter() - t0)
        if server:
            conns.append(server.connections - c0)
            assert server.requests - r0 == CHILDREN + 1, server.requests - r0
        assert n == CHILDREN + CHILDREN * PER_CHILD_PAGE, n
    return statistics.median(times) * 1000, (statistics.median(conns) if conns else None)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    binary = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench", "bench_personal_mail_walk")
    server, child = None, None
    if os.path.exists(binary):
        child = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(child.stdout.readline())
        print("server: %s --serve" % binary)
    else:
        server = Server()
        build(server)
        port = server.port
        print("server: asyncio in this process")
    base = "http://127.0.0.1:%d/v1.0" % port
    os.environ["GAX_MSGRAPH_ENDPOINT"] = base
    os.environ["GAX_MSGRAPH_TOKEN"] = "bench-token"
    rt = gax_runtime.GaxRuntime()
    # The walk returns the mailboxes as JSON text: the count is read from it without decoding it
    # (a host that decodes the 1.6 MB answer pays for that on top, shown below).
    ours = lambda: rt.mail_mailboxes().count('"account_id"')
    ours()
    urllib_walk(base)  # warm both
    ours_ms, ours_conns = timed(ours, server, rounds)
    py_ms, py_conns = timed(lambda: urllib_walk(base), server, rounds)
    text = rt.mail_mailboxes()
    t0 = time.perf_counter()
    json.loads(text)
    decode_ms = (time.perf_counter() - t0) * 1000
    conns = lambda c: "" if c is None else "  (%d connection(s) per walk)" % c
    print("mail folder walk, %d pages, median of %d rounds" % (CHILDREN + 1, rounds))
    print("  gax_runtime.mail_mailboxes: %8.2f ms%s" % (ours_ms, conns(ours_conns)))
    print("  urllib + json.loads:        %8.2f ms%s" % (py_ms, conns(py_conns)))
    print("  ratio urllib / ours: %.2fx (aim: >= 3x)" % (py_ms / ours_ms))
    print("  json.loads of our %d-byte answer: %.2f ms" % (len(text), decode_ms))
    if child:
        child.stdin.close()
        child.wait(10)


if __name__ == "__main__":
    main()
