#!/usr/bin/env python3
"""Times each benchmark script under brindle and its Python 3 twin.

Usage: bench/compare.py [--brindle PATH] [--runs N] [name ...]

Each scripts/NAME.lua has an equivalent scripts/NAME.py doing the same work
and printing the same checksum.  Both are run N times (best time kept), the
outputs are compared, and the table shows the times and the speed-up of
brindle over Python (python time / brindle time).
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "scripts")


def run(cmd):
    start = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, text=True, check=False)
    elapsed = time.perf_counter() - start
    if out.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(cmd), out.stderr))
    return elapsed, " ".join(out.stdout.split())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--brindle", default=os.path.join(HERE, "..", "build", "brindle"))
    ap.add_argument("--python", default=sys.executable or "python3")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    names = args.names or sorted(
        f[:-4] for f in os.listdir(SCRIPTS) if f.endswith(".lua"))
    print("%-10s %10s %10s %8s  %s" % ("script", "brindle s", "python s", "ratio", "checksum"))
    worst = None
    for name in names:
        lua = os.path.join(SCRIPTS, name + ".lua")
        py = os.path.join(SCRIPTS, name + ".py")
        bt, bout = min(run([args.brindle, lua]) for _ in range(args.runs))
        pt, pout = min(run([args.python, py]) for _ in range(args.runs))
        same = "same" if bout == pout else "DIFFERENT: %r vs %r" % (bout, pout)
        ratio = pt / bt if bt > 0 else float("inf")
        worst = ratio if worst is None else min(worst, ratio)
        print("%-10s %10.3f %10.3f %7.2fx  %s" % (name, bt, pt, ratio, same))
    if worst is not None:
        print("lowest ratio: %.2fx" % worst)


if __name__ == "__main__":
    main()
