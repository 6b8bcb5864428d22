#!/usr/bin/python3
"""One browse script run 50 times: gax_runtime's browser_run against puppeteer-core, both driving the
Debian browser (headless, 1280 x 720) against the same loopback page in the same run; and the text
recognition of one screenshot, gax_runtime's against running tesseract directly.

Both sides run the same steps: navigate, wait until the page has loaded, capture the accessibility
tree, click the button, type into the field, capture the tree again. This side's captures are its
observe steps (the tree and the UI map built from it); the peer's are accessibility snapshots. Each
side launches its browser once before timing; the times are per script run, the mean and the best.

Text recognition is timed on its own: the peer's last screenshot of the page, read by vision_ocr
(the recogniser the observe step with OCR uses) and by the tesseract program run directly with the
same arguments and environment, each 10 times.

Printed: each side's mean and best, and the ratios of the peer's mean to this side's (above 1: ahead).

Usage: PYTHONPATH=build/python bench/browser_script_compare.py [runs]
Needs the Debian packages chromium and tesseract-ocr, and `npm ci` in bench/node (puppeteer-core).
"""
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import gax_runtime as g

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = b"""<html><head><title>Bench</title></head><body><h1>Sign in</h1>
<input aria-label="Email"><button onclick="document.title='clicked'">Continue</button>
<p>Some text to read.</p></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def ocr_times(png, runs):
    """Mean seconds of vision_ocr and of tesseract run directly on `png`."""
    ours, direct = [], []
    # The program as vision_ocr runs it: one recognition thread (OpenMP's own pool of threads only
    # contends with the rest of the machine on one small image).
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    for _ in range(runs):
        t0 = time.perf_counter()
        got = json.loads(g.vision_ocr(json.dumps({"image_path": png})))
        ours.append(time.perf_counter() - t0)
        if not got.get("available"):
            sys.exit("vision_ocr: no recogniser available")
        t0 = time.perf_counter()
        out = subprocess.run(["tesseract", png, "stdout", "tsv"], capture_output=True, timeout=120, env=env)
        direct.append(time.perf_counter() - t0)
        if out.returncode != 0:
            sys.exit(f"tesseract failed: {out.stderr[-500:]}")
    return statistics.mean(ours), statistics.mean(direct)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    script = json.dumps({"operations": [
        {"op": "navigate", "url": url},
        {"op": "wait", "condition": "page_loaded", "timeout_ms": 10000},
        {"op": "observe"},
        {"op": "click", "element_id": "el_1"},
        {"op": "type", "element_id": "el_0", "text": "me"},
        {"op": "observe"},
    ]})
    rt = g.GaxRuntime()
    try:
        rt.browser_run('{"operations": []}', width=1280, height=720)
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            steps = json.loads(rt.browser_run(script))["steps"]
            times.append(time.perf_counter() - t0)
            if [s["status"] for s in steps] != ["ok"] * 6:
                sys.exit(f"a step failed: {steps}")
    finally:
        rt.browser_close()
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "page.png")
        out = subprocess.run(["node", os.path.join(HERE, "node", "browser_script.js"), url, str(runs), png],
                             capture_output=True, text=True, cwd=os.path.join(HERE, "node"), timeout=600)
        if out.returncode != 0:
            sys.exit(f"puppeteer-core side failed: {out.stderr[-2000:]}")
        peer = json.loads(out.stdout)
        ocr_ours, ocr_direct = ocr_times(png, 10)
    server.shutdown()
    ours = statistics.mean(times)
    print(f"gax_runtime.browser_run: mean {ours * 1000:.1f} ms, best {min(times) * 1000:.1f} ms ({runs} runs)")
    print(f"puppeteer-core:          mean {peer['mean_s'] * 1000:.1f} ms, best {peer['best_s'] * 1000:.1f} ms")
    print(f"ratio (puppeteer-core / gax_runtime, mean): {peer['mean_s'] / ours:.2f}x")
    print(f"vision_ocr:              mean {ocr_ours * 1000:.1f} ms (10 runs)")
    print(f"tesseract run directly:  mean {ocr_direct * 1000:.1f} ms")
    print(f"ratio (tesseract directly / vision_ocr, mean): {ocr_direct / ocr_ours:.2f}x")


if __name__ == "__main__":
    main()
