#!/usr/bin/env python3
"""Times each benchmark script under brindle and its twins in other languages.

Usage: bench/compare.py [--brindle PATH] [--runs N] [--peers a,b] [--gen]
                        [--baseline PATH] [name ...]

Each scripts/NAME.lua may have twins doing the same work and printing the
same checksum: NAME.py (Python 3), NAME.pl (Perl), NAME.rb (Ruby), NAME.tcl
(Tcl), NAME.mrb (mruby, Ruby source) and NAME.js (duktape).  Every installed
peer with a twin is run; the runs are interleaved (one round runs every
script under every implementation, then the next round starts), so a drift
in the machine's speed hits all of them alike.  The table shows the median
wall time over the rounds, the fastest peer and its time divided by
brindle's (above 1: brindle is faster), then brindle's peak memory (max RSS)
and the smallest peer's divided by it.  Outputs are compared with
whitespace normalised; a mismatch is reported and fails the run.  With
--gen, brindle runs each script a second time with the collector in
generational mode ("brgen"), with its own ratio and memory columns.  With
--baseline, another brindle binary (an older build, say) runs in the same
rounds ("base"); its time and peak memory are shown beside brindle's.
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "scripts")
TIME = "/usr/bin/time"  # GNU time, for the max RSS of each run

# name, twin extension, command
PEERS = [
    ("python", ".py", [sys.executable or "python3"]),
    ("perl", ".pl", ["perl"]),
    ("ruby", ".rb", ["ruby"]),
    ("tcl", ".tcl", ["tclsh"]),
    ("mruby", ".mrb", ["mruby"]),
    ("duktape", ".js", ["duk"]),
]


def run_rss(cmd):
    """Runs cmd; returns (wall seconds, max RSS in MB, normalised stdout).

    The command runs under GNU time, which reports the max RSS of its own
    child: a child forked straight from this script would carry the
    script's resident size over the exec as a floor on its figure.
    """
    fd, rss_file = tempfile.mkstemp(prefix="compare-rss-")
    os.close(fd)
    try:
        start = time.perf_counter()
        out = subprocess.run([TIME, "-f", "%M", "-o", rss_file] + cmd,
                             capture_output=True, check=False)
        elapsed = time.perf_counter() - start
        if out.returncode != 0:
            raise RuntimeError("%s failed:\n%s" %
                               (" ".join(cmd), out.stderr.decode()))
        with open(rss_file) as f:
            kb = int(f.read().split()[-1])
    finally:
        os.unlink(rss_file)
    return elapsed, kb / 1024.0, " ".join(
        out.stdout.decode(errors="replace").split())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--brindle",
                    default=os.path.join(HERE, "..", "build", "brindle"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--peers", default="",
                    help="comma-separated subset of: " +
                    ",".join(p[0] for p in PEERS))
    ap.add_argument("--gen", action="store_true",
                    help="also run brindle in generational mode")
    ap.add_argument("--baseline", default="",
                    help="another brindle binary to time in the same rounds")
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    names = args.names or sorted(
        f[:-4] for f in os.listdir(SCRIPTS) if f.endswith(".lua"))
    wanted = set(args.peers.split(",")) if args.peers else None
    peers = [p for p in PEERS
             if (wanted is None or p[0] in wanted) and shutil.which(p[2][0])]

    # jobs[name] = [(impl, cmd)], brindle first
    jobs = {}
    for name in names:
        script = os.path.join(SCRIPTS, name + ".lua")
        lst = [("brindle", [args.brindle, script])]
        if args.baseline:
            lst.append(("base", [args.baseline, script]))
        if args.gen:
            lst.append(("brgen", [args.brindle, "-e",
                                  'collectgarbage("generational")', script]))
        for pname, ext, cmd in peers:
            twin = os.path.join(SCRIPTS, name + ext)
            if os.path.exists(twin):
                lst.append((pname, cmd + [twin]))
        jobs[name] = lst

    times = {(n, i): [] for n in names for i, _ in jobs[n]}
    rss = {(n, i): 0.0 for n in names for i, _ in jobs[n]}
    outputs = {}
    for rnd in range(args.runs):
        for name in names:
            for impl, cmd in jobs[name]:
                t, m, out = run_rss(cmd)
                times[(name, impl)].append(t)
                rss[(name, impl)] = max(rss[(name, impl)], m)
                outputs.setdefault((name, impl), out)
        print("round %d of %d done" % (rnd + 1, args.runs), file=sys.stderr)

    ours = (["brindle"] + (["base"] if args.baseline else []) +
            (["brgen"] if args.gen else []))
    impls = ours + [p[0] for p in peers]
    head = "%-11s" % "script" + "".join("%9s" % i for i in impls)
    head += "  %-8s %6s %9s %9s %6s  %s" % (
        "fastest", "ratio", "brindleMB", "leastMB", "mem", "checksums")
    if args.gen:
        head += "  %6s %7s %6s" % ("gen", "brgenMB", "genmem")
    if args.baseline:
        head += "  %6s %7s" % ("base", "baseMB")
    print("times: median of %d interleaved runs, seconds; ratio = fastest "
          "peer / brindle (>1: brindle ahead); mem = brindle MB / smallest "
          "peer MB" % args.runs)
    print(head)
    bad = False
    logs = []
    gen_logs = []
    base_logs = []
    for name in names:
        med = {i: statistics.median(times[(name, i)]) for i, _ in jobs[name]}
        row = "%-11s" % name
        for i in impls:
            row += "%9.3f" % med[i] if i in med else "%9s" % "-"
        others = [i for i, _ in jobs[name] if i not in ours]
        ref = outputs[(name, "brindle")]
        diff = [i for i, _ in jobs[name] if outputs[(name, i)] != ref]
        if others:
            fast = min(others, key=lambda i: med[i])
            least = min(others, key=lambda i: rss[(name, i)])
            ratio = med[fast] / med["brindle"]
            logs.append(math.log(ratio))
            row += "  %-8s %5.2fx %9.1f %9.1f %5.2fx" % (
                fast, ratio, rss[(name, "brindle")], rss[(name, least)],
                rss[(name, "brindle")] / rss[(name, least)])
        row += "  " + ("same" if not diff else "DIFFERENT: " + ",".join(diff))
        if args.gen and others:
            gratio = med[fast] / med["brgen"]
            gen_logs.append(math.log(gratio))
            row += "  %5.2fx %7.1f %5.2fx" % (
                gratio, rss[(name, "brgen")],
                rss[(name, "brgen")] / rss[(name, least)])
        if args.baseline and others:
            bratio = med[fast] / med["base"]
            base_logs.append(math.log(bratio))
            row += "  %5.2fx %7.1f" % (bratio, rss[(name, "base")])
        bad = bad or bool(diff)
        print(row)
    if logs:
        print("geometric mean of ratios: %.2fx" %
              math.exp(sum(logs) / len(logs)))
    if base_logs:
        print("geometric mean of ratios, baseline: %.2fx" %
              math.exp(sum(base_logs) / len(base_logs)))
    if gen_logs:
        print("geometric mean of ratios, generational: %.2fx" %
              math.exp(sum(gen_logs) / len(gen_logs)))
    for name in names:
        ref = outputs[(name, "brindle")]
        for i, _ in jobs[name]:
            if outputs[(name, i)] != ref:
                print("%s/%s printed %r, brindle %r" %
                      (name, i, outputs[(name, i)], ref))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
