#!/usr/bin/python3
"""Personalised PageRank of the memory graph against igraph (PRPACK), numpy and networkx.

Runs the memory retrieval benchmark binary with --export to obtain, for graphs of 1,000, 10,000
and 50,000 nodes, the edges with their effective strengths (both-ways kinds listed in both
directions), the teleport vector retrieval builds from its seeds, this side's median times (with
the propagation arrays cached, and right after a change to the graph, which rebuilds them), the
sweeps it ran and its ranking. In the same run the peers rank the same weighted graph with the
same damping and teleport vector:

- igraph's personalized_pagerank with the PRPACK solver (exact, no iteration limit);
- a vectorised numpy power iteration with this side's rules (start at the teleport share, skip
  ranks below 0.000001, stop when the total change falls below 0.000001, at most 30 sweeps), its
  arrays built before the clock starts;
- networkx's pagerank (same damping, teleport vector as personalization, start vector and
  dangling distribution, and iteration limit).

Printed per size: the times, the speed ratio of each peer to this side's cached call (and to the
call after a change), the sweeps of this side and of numpy (marked ! when the limit was reached
without meeting the stop rule), and the overlap of each peer's top-10 and top-20 lists with this
side's (live nodes only). igraph and networkx need not match exactly: here rank that reaches a node
without out-strength is not passed on, while they hand it back through the teleport vector.

Usage: bench/memory_retrieval_compare.py [path to bench_memory_retrieval]
Needs the Debian packages python3-igraph, python3-numpy and python3-networkx.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

# One thread, as this side runs: igraph's OpenMP threads spin on a busy machine and make PRPACK
# hundreds of times slower than it is.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import igraph  # noqa: E402
import networkx as nx  # noqa: E402
import numpy as np  # noqa: E402


def median_ms(fn, repeats):
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times), result


def networkx_pagerank():
    try:
        import scipy  # noqa: F401
        return nx.pagerank, "pagerank (scipy)"
    except ImportError:
        from networkx.algorithms.link_analysis import pagerank_alg
        return pagerank_alg._pagerank_python, "pagerank (pure python)"


def top_live(scores, dead):
    order = sorted(range(len(scores)), key=lambda v: (-scores[v], v))
    return [v for v in order if v not in dead]


def numpy_sweeps(n, src, dst, strength, teleport, damping, max_iter):
    """This side's rules, vectorised: returns (ranks, sweeps, converged)."""
    out_strength = np.bincount(src, weights=strength, minlength=n)
    factor = strength * damping / out_strength[src]
    base = (1.0 - damping) * teleport

    def run():
        r = base.copy()
        for sweep in range(1, max_iter + 1):
            active = r[src] >= 1e-6
            nxt = base + np.bincount(dst[active], weights=factor[active] * r[src][active], minlength=n)
            delta = np.abs(r - nxt).sum()
            r = nxt
            if delta < 1e-6:
                return r, sweep, True
        return r, max_iter, False

    return run


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench", "bench_memory_retrieval")
    nx_pagerank, nx_flavour = networkx_pagerank()
    with tempfile.TemporaryDirectory() as tmp:
        export = os.path.join(tmp, "graphs.jsonl")
        subprocess.run([binary, f"--export={export}"], check=True)
        with open(export, encoding="utf-8") as f:
            runs = [json.loads(line) for line in f if line.strip()]

    print(f"igraph {igraph.__version__} (PRPACK), numpy {np.__version__}, networkx {nx.__version__} {nx_flavour}")
    print(f"{'nodes':>7} {'edges':>7} {'ours ms':>8} {'changed':>8} {'sweeps':>6} | {'peer':<8} {'ms':>9} "
          f"{'ratio':>7} {'vs chg':>7} {'sweeps':>6} {'top10':>6} {'top20':>6}")
    for run in runs:
        n = run["nodes"]
        damping = run["damping"]
        merged = {}
        for u, v, w in run["edges"]:
            merged[(u, v)] = merged.get((u, v), 0.0) + w
        pairs = list(merged.items())
        teleport = np.zeros(n)
        for k, v in run["teleport"].items():
            teleport[int(k)] = v
        dead = set(run["dead"])
        ours = run["top"]
        ours_ms, cold_ms = run["cpp_ms"], run["cpp_cold_ms"]
        sweeps = f"{run['cpp_iterations']}{'' if run['cpp_converged'] else '!'}"
        rows = []

        # igraph, PRPACK.
        g = igraph.Graph(n=n, edges=[uv for uv, _ in pairs], directed=True)
        g.es["weight"] = [w for _, w in pairs]
        reset = teleport.tolist()
        ms, ranks = median_ms(lambda: g.personalized_pagerank(directed=True, damping=damping, reset=reset,
                                                              weights="weight", implementation="prpack"), 5)
        rows.append(("igraph", ms, "-", top_live(ranks, dead)))

        # numpy, this side's rules.
        src = np.array([u for (u, _), _ in pairs], dtype=np.int64)
        dst = np.array([v for (_, v), _ in pairs], dtype=np.int64)
        strength = np.array([w for _, w in pairs], dtype=np.float64)
        ms, (ranks, np_sweeps, np_converged) = median_ms(
            numpy_sweeps(n, src, dst, strength, teleport, damping, run["max_iter"]), 5)
        rows.append(("numpy", ms, f"{np_sweeps}{'' if np_converged else '!'}", top_live(ranks.tolist(), dead)))

        # networkx.
        graph = nx.DiGraph()
        graph.add_nodes_from(range(n))
        graph.add_weighted_edges_from((u, v, w) for (u, v), w in pairs)
        personalization = {v: float(teleport[v]) for v in range(n) if teleport[v] > 0}
        start_vector = {v: float(teleport[v]) for v in range(n)}
        ms, ranks = median_ms(lambda: nx_pagerank(graph, alpha=damping, personalization=personalization,
                                                  max_iter=run["max_iter"], tol=1e-6 / max(n, 1),
                                                  nstart=start_vector, weight="weight",
                                                  dangling=personalization), 3)
        rows.append(("networkx", ms, "-", top_live([ranks[v] for v in range(n)], dead)))

        for i, (peer, ms, peer_sweeps, theirs) in enumerate(rows):
            lead = (f"{n:>7} {len(pairs):>7} {ours_ms:>8.3f} {cold_ms:>8.3f} {sweeps:>6}" if i == 0
                    else " " * 40)
            agree10 = len(set(ours[:10]) & set(theirs[:10]))
            agree20 = len(set(ours[:20]) & set(theirs[:20]))
            ratio = ms / ours_ms if ours_ms > 0 else float("inf")
            ratio_cold = ms / cold_ms if cold_ms > 0 else float("inf")
            print(f"{lead} | {peer:<8} {ms:>9.3f} {ratio:>6.1f}x {ratio_cold:>6.1f}x {peer_sweeps:>6} "
                  f"{agree10:>3}/10 {agree20:>3}/20")


if __name__ == "__main__":
    main()
