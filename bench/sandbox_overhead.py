#!/usr/bin/env python3
"""What the sandbox limits cost on the benchmark scripts.

Usage: bench/sandbox_overhead.py [--brindle PATH] [--runs N] [name ...]

Each scripts/NAME.lua runs N times (least processor time kept) three ways:
plain, under an execution budget (--time-limit, which counts instructions at
calls and backward jumps and reads the clock every slice), and under a
memory limit (--memory-limit, which puts the counting guard in front of the
allocator).
The outputs must match; the table shows the times and the extra cost of
each limit in percent of the plain run.
"""
import argparse
import os
import resource
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "scripts")

MODES = [
    ("plain", []),
    ("budget", ["--time-limit", "100000s"]),
    ("memory", ["--memory-limit", "16G"]),
]


def cpu_time():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def best(cmd, runs):
    # Processor time of the child, which a busy machine disturbs less than
    # the wall clock.
    times = []
    out = None
    for _ in range(runs):
        start = cpu_time()
        res = subprocess.run(cmd, capture_output=True, text=True, check=False)
        times.append(cpu_time() - start)
        if res.returncode != 0:
            raise RuntimeError("%s failed:\n%s" % (" ".join(cmd), res.stderr))
        out = " ".join(res.stdout.split())
    return min(times), out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--brindle", default="build/brindle")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    names = args.names or sorted(
        f[:-4] for f in os.listdir(SCRIPTS) if f.endswith(".lua"))
    print("%-10s %9s %9s %8s %9s %8s" %
          ("script", "plain s", "budget s", "budget", "memory s", "memory"))
    totals = {m: 0.0 for m, _ in MODES}
    for name in names:
        script = os.path.join(SCRIPTS, name + ".lua")
        results = {}
        for mode, flags in MODES:
            results[mode] = best([args.brindle] + flags + [script], args.runs)
        plain_t, plain_out = results["plain"]
        for mode, _ in MODES:
            if results[mode][1] != plain_out:
                print("%s: output differs under %s" % (name, mode))
                return 1
            totals[mode] += results[mode][0]
        b, m = results["budget"][0], results["memory"][0]
        print("%-10s %9.3f %9.3f %+7.1f%% %9.3f %+7.1f%%" %
              (name, plain_t, b, 100 * (b / plain_t - 1), m,
               100 * (m / plain_t - 1)))
    p = totals["plain"]
    print("%-10s %9.3f %9.3f %+7.1f%% %9.3f %+7.1f%%" %
          ("total", p, totals["budget"], 100 * (totals["budget"] / p - 1),
           totals["memory"], 100 * (totals["memory"] / p - 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
