#!/usr/bin/python3
"""The observation of a page of 100,000 paragraphs: gax_runtime's observe step (the accessibility
tree with every node's box, and the UI map built from it) against puppeteer-core's accessibility
snapshot of every node, both on the Debian browser (headless, 1280 x 720) against the same loopback
page in the same run. Each side loads the page once, then observes it `runs` times.

Printed: each side's mean and best, the ratio of the peer's mean to this side's (above 1: ahead),
and this side's mean against the 30 s a capture's command may take.

Usage: PYTHONPATH=build/python bench/browser_big_page_compare.py [runs] [paragraphs]
Needs the Debian package chromium and `npm ci` in bench/node (puppeteer-core).
"""
import http.server
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import gax_runtime as g

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    paragraphs = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    page = ("<html><head><title>Big</title></head><body>"
            + "".join(f"<p>item {i}</p>" for i in range(paragraphs)) + "</body></html>").encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    rt = g.GaxRuntime()
    times = []
    try:
        steps = json.loads(rt.browser_run(json.dumps({"operations": [{"op": "navigate", "url": url}]}),
                                          width=1280, height=720))["steps"]
        if steps[0]["status"] != "ok":
            sys.exit(f"the page did not load: {steps}")
        observe = json.dumps({"operations": [{"op": "observe"}]})
        for _ in range(runs):
            t0 = time.perf_counter()
            steps = json.loads(rt.browser_run(observe))["steps"]
            times.append(time.perf_counter() - t0)
            if steps[0]["status"] != "ok":
                sys.exit(f"the observation failed: {steps}")
        elements = steps[0]["data"]["element_count"]
        notes = steps[0].get("notes", [])
    finally:
        rt.browser_close()
    out = subprocess.run(["node", os.path.join(HERE, "node", "browser_big_page.js"), url, str(runs)],
                         capture_output=True, text=True, cwd=os.path.join(HERE, "node"), timeout=1800)
    if out.returncode != 0:
        sys.exit(f"puppeteer-core side failed: {out.stderr[-2000:]}")
    peer = json.loads(out.stdout)
    server.shutdown()
    ours = statistics.mean(times)
    print(f"gax_runtime observe:  mean {ours:.2f} s, best {min(times):.2f} s ({runs} runs, {elements} elements)"
          + (f"; notes: {notes}" if notes else ""))
    print(f"puppeteer-core:       mean {peer['mean_s']:.2f} s, best {peer['best_s']:.2f} s ({peer['nodes']} nodes)")
    print(f"ratio (puppeteer-core / gax_runtime, mean): {peer['mean_s'] / ours:.2f}x")
    print(f"this side's mean against the 30 s capture limit: {ours / 30:.0%}")


if __name__ == "__main__":
    main()
