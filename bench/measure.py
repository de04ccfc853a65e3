"""Measurements: hyperfine's timings, peak memory, MD5 speed, the checks."""

import ctypes
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

# What the results keep of each command from hyperfine's JSON export (1.15:
# user and system are means over the runs, times are the elapsed seconds).
HYPERFINE_FIELDS = ("median", "mean", "stddev", "min", "max", "user", "system", "times",
                    "exit_codes")


def parse_hyperfine(text, names):
    """The results of hyperfine's --export-json, one dict a command, in the
    order of names, which must be the commands' names as given to -n."""
    results = json.loads(text)["results"]
    got = [r["command"] for r in results]
    if got != list(names):
        raise ValueError("hyperfine's export names %r, not %r" % (got, list(names)))
    return [dict({"name": r["command"]}, **{k: r[k] for k in HYPERFINE_FIELDS})
            for r in results]


def hyperfine(export, commands, runs, warmup, output=None):
    """Times commands [(name, prepare, shell)] in one hyperfine run, its report
    going to output (a file; None: this process's own streams)."""
    args = ["hyperfine", "--style", "basic", "--runs", str(runs), "--warmup", str(warmup),
            "--export-json", export]
    # hyperfine pairs --prepare options with the commands in order: all or none.
    prepared = any(prepare for _, prepare, _ in commands)
    for name, prepare, shell in commands:
        args += ["-n", name]
        if prepared:
            args += ["--prepare", prepare or "true"]
        args.append(shell)
    subprocess.run(args, check=True, stdout=output, stderr=output)
    with open(export) as f:
        return parse_hyperfine(f.read(), [name for name, _, _ in commands])


def hyperfine_rounds(export, commands, rounds, runs, warmup, output=None):
    """Times commands [(name, prepare, shell)] in rounds hyperfine runs, the order
    reversed every other round; the figures of all rounds together, in the order
    of commands.  export is a template of the JSON exports' paths over the round."""
    figures = []
    for i in range(rounds):
        order = commands if i % 2 == 0 else commands[::-1]
        got = hyperfine(export.format(i + 1), order, runs, warmup, output)
        figures.append(got if i % 2 == 0 else got[::-1])
    return merge_rounds(figures)


def merge_rounds(rounds):
    """One figure a command from rounds [[figure per command]] of hyperfine's runs:
    the statistics of all its times, the mean user and system times over all its
    runs, and the median of each round in round_medians."""
    merged = []
    for figs in zip(*rounds):
        times = [t for f in figs for t in f["times"]]
        runs = [len(f["times"]) for f in figs]

        def mean_of(key):
            return sum(f[key] * n for f, n in zip(figs, runs)) / sum(runs)

        merged.append({
            "name": figs[0]["name"], "median": statistics.median(times),
            "mean": statistics.fmean(times),
            "stddev": statistics.stdev(times) if len(times) > 1 else 0.0,
            "min": min(times), "max": max(times), "user": mean_of("user"),
            "system": mean_of("system"), "times": times,
            "exit_codes": [c for f in figs for c in f["exit_codes"]],
            "round_medians": [f["median"] for f in figs]})
    return merged


def peak_rss(argv, cwd, reps, prepare=None, status=0):
    """The largest peak resident set size of reps runs of argv in cwd, in KiB:
    GNU time's %M.  Not wait4 from here: a child's peak counts the memory of
    the process it was forked from until its exec, and this one is large."""
    best = 0
    with tempfile.NamedTemporaryFile("r") as out:
        for _ in range(reps):
            if prepare:
                prepare()
            got = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv, cwd=cwd,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode
            if got != status:
                raise RuntimeError("peak memory run of %s ended with %d" % (argv, got))
            out.seek(0)
            best = max(best, int(out.read().split()[-1]))
    return best


def tree_valid(folder):
    """Whether every file that folder's md5sums.md5 lists is there and valid."""
    return subprocess.run(["md5sum", "-c", "--quiet", "md5sums.md5"], cwd=folder,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


# How many entries kandrelo's report lists at most; it counts the rest.
REPORT_ENTRIES = 1000


def metric_files(text):
    """The kandrelo_files samples of Prometheus text: {outcome: count}."""
    got = {}
    for line in text.splitlines():
        m = re.match(r'kandrelo_files\{.*outcome="([a-z_]+)"\} (\d+)$', line)
        if m:
            got[m.group(1)] = int(m.group(2))
    return got


def report_problems(doc, metrics, present, missing, outcome):
    """What is wrong with a run's JSON report (parsed) and its metrics (text), for a
    list of present entries that each ended as outcome ("valid" or "fetched") and
    missing entries that the server does not have: "" for nothing."""
    want = dict.fromkeys(doc["counts"], 0)
    want.update({outcome: present, "fetch_failed": missing})
    problems = []
    if doc["counts"] != want:
        problems.append("counts %s, not %s" % (doc["counts"], want))
    if metric_files(metrics) != want:
        problems.append("metrics count %s" % metric_files(metrics))
    unusual = sum(n for k, n in want.items() if k != "valid")
    listed = doc["entries"]
    if len(listed) != min(unusual, REPORT_ENTRIES) or (
            len(listed) + doc["entries_left_out"] != unusual):
        problems.append("%d entries listed and %d left out, of %d"
                        % (len(listed), doc["entries_left_out"], unusual))
    wrong = [e for e in listed if e["outcome"] == "valid" or
             (e["outcome"] == "fetch_failed") != ("error" in e)]
    if wrong:
        problems.append("entries such as %s" % wrong[0])
    return "; ".join(problems)


def parse_openssl_speed(text):
    """kB/s of MD5 over the largest block size from `openssl speed -evp md5`."""
    rates = [line.split()[-1] for line in text.splitlines() if line.startswith("md5 ")]
    if not rates or not rates[-1].endswith("k"):
        return None
    return float(rates[-1][:-1])


def md5_speed():
    """The MD5 speed of one core without any file reading, in kB/s (1 MiB blocks)."""
    out = subprocess.run(["openssl", "speed", "-seconds", "3", "-bytes", "1048576", "-evp", "md5"],
                         capture_output=True, text=True)
    return parse_openssl_speed(out.stdout)


def flush_latency(folder, reps=9):
    """How long a flush of folder's file system takes, each timed reps times after a
    sync of every file system, in seconds: {"syncfs": the flush of the idle file
    system, the call sync -f makes; "fdatasync": that of a 4 KiB file just written
    in folder, the file new each time}."""
    libc = ctypes.CDLL(None, use_errno=True)
    got = {"syncfs": [], "fdatasync": []}
    top = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(reps):
            os.sync()
            start = time.perf_counter()
            if libc.syncfs(top) != 0:
                raise OSError(ctypes.get_errno(), "syncfs %s" % folder)
            got["syncfs"].append(time.perf_counter() - start)
            os.sync()
            path = os.path.join(folder, ".flush-latency-%d" % i)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            try:
                os.write(fd, b"\0" * 4096)
                start = time.perf_counter()
                os.fdatasync(fd)
                got["fdatasync"].append(time.perf_counter() - start)
            finally:
                os.close(fd)
                os.unlink(path)
    finally:
        os.close(top)
    return got


def flush_latency_text(got, where):
    """The machine table's line for flush_latency's figures (milliseconds)."""
    def one(times):
        ms = [t * 1000 for t in times]
        return "median %.2f ms (%.2f–%.2f, %d times)" % (statistics.median(ms), min(ms),
                                                           max(ms), len(ms))
    return ("`sync -f` (syncfs) of the idle file system: %s; `fdatasync` of a 4 KiB file"
            " just written: %s; in %s, each after a `sync`"
            % (one(got["syncfs"]), one(got["fdatasync"]), where))


def load_average():
    """The 1, 5 and 15 minute load averages, as /proc/loadavg has them."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def parse_timeline(lines, start, protocol="HTTP/2.0"):
    """From access log lines ($msec $request_time $connection $server_protocol
    $request_uri), those of protocol at or after start: (seconds from start at
    which each answer was complete, sorted; the connections used)."""
    rows = [line.split() for line in lines]
    rows = [r for r in rows if len(r) >= 5 and r[3] == protocol and float(r[0]) >= start]
    return sorted(float(r[0]) - start for r in rows), sorted({r[2] for r in rows})


def shown(shell, scratch, bench):
    """A command as the page shows it: the scratch folder as $S, this folder as
    bench, ports as PORT."""
    shell = shell.replace(scratch, "$S").replace(bench + "/", "bench/")
    return re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", shell)
