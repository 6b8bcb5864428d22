#!/usr/bin/python3
"""Personalised PageRank of the memory graph against networkx on the same graphs.

Runs the memory retrieval benchmark binary with --export to obtain, for graphs of 1,000, 10,000
and 50,000 nodes, the edges with their effective strengths (both-ways kinds listed in both
directions), the teleport vector retrieval builds from its seeds, this side's median time and its
ranking. networkx then computes PageRank on the same weighted graph with the same damping,
teleport vector (personalization, start vector and dangling distribution) and iteration limit.
Printed: both times, the sweeps this side ran (marked ! when it stopped at the limit without
meeting its stop rule), the speed ratio, and the overlap of the two top-10 and top-20 lists (live
nodes only). The rankings need not match exactly: here rank that reaches a node without
out-strength is not passed on, while networkx hands it back through the teleport vector.

Usage: bench/memory_retrieval_compare.py [path to bench_memory_retrieval]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import networkx as nx


def networkx_pagerank():
    try:
        import scipy  # noqa: F401
        return nx.pagerank, "pagerank (scipy)"
    except ImportError:
        from networkx.algorithms.link_analysis import pagerank_alg
        return pagerank_alg._pagerank_python, "pagerank (pure python)"


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench", "bench_memory_retrieval")
    pagerank, flavour = networkx_pagerank()
    with tempfile.TemporaryDirectory() as tmp:
        export = os.path.join(tmp, "graphs.jsonl")
        subprocess.run([binary, f"--export={export}"], check=True)
        with open(export, encoding="utf-8") as f:
            runs = [json.loads(line) for line in f if line.strip()]

    print(f"networkx {nx.__version__}, {flavour}")
    print(f"{'nodes':>7} {'edges':>8} {'ours ms':>9} {'sweeps':>7} {'networkx ms':>12} {'ratio':>8} {'top10':>7} "
          f"{'top20':>7}")
    for run in runs:
        n = run["nodes"]
        graph = nx.DiGraph()
        graph.add_nodes_from(range(n))
        weights = {}
        for u, v, w in run["edges"]:
            weights[(u, v)] = weights.get((u, v), 0.0) + w
        graph.add_weighted_edges_from((u, v, w) for (u, v), w in weights.items())
        personalization = {int(k): v for k, v in run["teleport"].items()}
        start_vector = {node: personalization.get(node, 0.0) for node in range(n)}
        times = []
        ranks = None
        for _ in range(3):
            start = time.perf_counter()
            ranks = pagerank(graph, alpha=run["damping"], personalization=personalization, max_iter=run["max_iter"],
                             tol=1e-6 / max(n, 1), nstart=start_vector, weight="weight",
                             dangling=personalization)
            times.append((time.perf_counter() - start) * 1000.0)
        theirs_ms = statistics.median(times)
        dead = set(run["dead"])
        theirs = [node for node, _ in sorted(ranks.items(), key=lambda kv: -kv[1]) if node not in dead]
        ours = run["top"]
        agree10 = len(set(ours[:10]) & set(theirs[:10]))
        agree20 = len(set(ours[:20]) & set(theirs[:20]))
        ratio = theirs_ms / run["cpp_ms"] if run["cpp_ms"] > 0 else float("inf")
        sweeps = f"{run['cpp_iterations']}{'' if run['cpp_converged'] else '!'}"
        print(f"{n:>7} {len(weights):>8} {run['cpp_ms']:>9.3f} {sweeps:>7} {theirs_ms:>12.1f} {ratio:>7.0f}x "
              f"{agree10:>4}/10 {agree20:>4}/20")


if __name__ == "__main__":
    main()
