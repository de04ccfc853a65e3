#!/usr/bin/env python3
"""What a signed list costs: kandrelo with KANDRELO_MANIFEST_KEY set against the same
kandrelo without it, on the suite's fresh-mirror case of small files and its verify
case, over plain HTTP from the suite's nginx on loopback.

    python3 bench/signed_list.py [--quick] [--rounds N] [--runs N] [--case NAME] [KANDRELO]

The list of each tree is signed by minisign (a key of the run's own, -W), and the
signature file sits beside it on the server; a run without the setting never asks
for it. The two commands are timed with hyperfine in rounds of turning order (as
bench/run.py times the durable cases), so that a change of the machine's load
falls on both alike. Prints each command's median over all runs, the ratio of the
medians, and the middle half of the rounds' ratios. KANDRELO defaults to
build/kandrelo; a copy is timed.
"""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

import cases as C
import fixtures
import measure

BENCH = os.path.dirname(os.path.abspath(__file__))

# (case name, the tree, its state)
WORK = (("small", "small", "fresh"), ("verify", "verify", "present"))
TARGET = 1.02


def arguments(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("kandrelo", nargs="?", default=os.path.join(fixtures.TOP, "build", "kandrelo"))
    p.add_argument("--quick", action="store_true", help="the quick scale's trees")
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--runs", type=int, default=5, help="runs of each command a round")
    p.add_argument("--case", action="append", choices=[w[0] for w in WORK],
                   help="only this case (may be given again)")
    return p.parse_args(argv)


def main(argv):
    args = arguments(argv)
    for tool in ("hyperfine", "minisign"):
        if shutil.which(tool) is None:
            sys.exit("signed_list.py: %s not found (apt-get install %s)" % (tool, tool))
    params = dict(C.PARAMS, **C.SCALES["quick" if args.quick else "full"])
    scratch = tempfile.mkdtemp(prefix="kandrelo-bench-signed.",
                               dir=os.environ.get("BENCH_TMPDIR", "/tmp"))
    nginx = None
    try:
        kandrelo = os.path.join(scratch, "kandrelo")
        shutil.copy2(args.kandrelo, kandrelo)
        pub, key = os.path.join(scratch, "bench.pub"), os.path.join(scratch, "bench.key")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True,
                       capture_output=True)
        trees = fixtures.Trees(scratch, params)
        work = [w for w in WORK if not args.case or w[0] in args.case]
        for _, tree, _ in work:
            trees.build(tree)
            served = os.path.join(trees.www, "dl", tree, "md5sums.md5")
            subprocess.run(["minisign", "-S", "-s", key, "-m", served], check=True,
                           capture_output=True)
        cert, tls_key = fixtures.make_certificate(scratch)
        nginx = fixtures.BenchNginx(trees.www, cert, tls_key).start()
        q = shlex.quote
        print("load average at start: %s" % (measure.load_average(),))
        for name, tree, state in work:
            url = "http://127.0.0.1:%d/dl/%s/" % (nginx.port, tree)
            home = os.path.join(scratch, "work", name)
            commands = []
            for label, env in (("unsigned", ""), ("signed", "KANDRELO_MANIFEST_KEY=%s " % q(pub))):
                folder = home if state == "present" else os.path.join(home, label)
                prepare = None
                if state == "present":
                    if not os.path.isdir(home):
                        fixtures.place(trees, tree, "present", home)
                else:
                    prepare = "rm -rf %s && mkdir -p %s" % (q(folder), q(folder))
                commands.append((label, prepare, "cd %s && %s%s -u %s >/dev/null"
                                 % (q(folder), env, q(kandrelo), url)))
            os.makedirs(home, exist_ok=True)
            with open(os.path.join(scratch, name + ".log"), "w") as log:
                figures = measure.hyperfine_rounds(
                    os.path.join(scratch, name + ".round{}.json"), commands, args.rounds,
                    args.runs, 1, output=log)
            plain, signed = figures
            ratios = sorted(s / p for s, p in zip(signed["round_medians"],
                                                  plain["round_medians"]))
            quarter = len(ratios) // 4
            middle = ratios[quarter:len(ratios) - quarter] or ratios
            ratio = signed["median"] / plain["median"]
            print("%-7s unsigned %.4f s, signed %.4f s (medians of %d runs each): %.3f x, "
                  "rounds' middle half %.3f..%.3f (median %.3f); target <= %.2f: %s"
                  % (name, plain["median"], signed["median"], len(plain["times"]), ratio,
                     middle[0], middle[-1], statistics.median(ratios), TARGET,
                     "met" if statistics.median(ratios) <= TARGET else "NOT met"))
            if state != "present":
                for label, _, _ in commands:
                    folder = os.path.join(home, label)
                    if not measure.tree_valid(folder):
                        sys.exit("signed_list.py: the %s run left %s incomplete" % (label, folder))
        print("load average at end: %s" % (measure.load_average(),))
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
