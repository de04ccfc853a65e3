#!/usr/bin/env python3
"""kandrelo's benchmark driver: the cases of cases.py, side by side with curl, wget,
wget2, aria2c, rclone, md5sum and openssl doing the same work, against a private
nginx on loopback (plain HTTP, HTTPS with HTTP/2, and both behind a relay that
delays each direction), timed with hyperfine; and beside older revisions of
kandrelo, built in the run: the verify case beside the one before the vector
digests, the durable cases beside the one before durable writes, on a tmpfs and
on XFS in an image on a loop device that the run makes (as root; without root or
a free loop device those cases are skipped, and said so), and in a folder on the
machine's own disk (in /var/tmp), there also beside the durable scripts of curl,
md5sum and sync -f, alone and with another program's dirty data on the same file
system (bench/dirty_load.py); and kandrelo writing its run reports (KANDRELO_REPORT,
KANDRELO_METRICS) beside the same binary without them, on a million-line list too,
whose 900,000 empty files go on a tmpfs (about 0.8 GiB of memory for their inodes).
The cold cases drop the page cache before each run, their trees on the disk (in the
scratch directory where that is on a disk, else in /var/tmp); where the cache cannot
be dropped (it takes root) they are skipped, and said so.

  python3 bench/run.py [--quick] [--case NAME ...] [--publish] [--profile]
                       [--baseline REVISION|none] [--durable-baseline REVISION|none]
  python3 bench/run.py --from RESULTS.json [--publish]

Environment: KANDRELO_BIN (default: build/kandrelo, built when missing), BENCH_RUNS
and BENCH_WARMUP (hyperfine's --runs and --warmup), WAN_RUNS, WAN_FILES and
WAN_DELAY_MS (the wide-area cases), DURABLE_RUNS, DURABLE_ROUNDS and
DURABLE_SMALL_ROUNDS (the durable cases' runs per round, and their rounds with the
large file and with the small files alone), BENCH_TMPDIR (where the scratch directory goes;
the full suite needs about 3.6 GiB there, default /tmp). The durable cases' image
goes in /var/tmp (up to 4 GiB) and their tmpfs takes up to as much memory; the disk
cases' folder in /var/tmp takes the dirty data's file (1 GiB) and a few copies of
their 256 MiB file; the image's
loop device reads and writes it with direct I/O, as a disk takes what is written
(BENCH_LOOP_DIRECT_IO=0: through the page cache of the image's own file system).
Results go to bench/results/: results.json, results.md, the charts, and hyperfine's
JSON exports in raw/. The hand-written part of the page is bench/notes.md.
These are benchmarks, not tests: nothing here is part of CTest.
"""

import argparse
import dataclasses
import datetime
import hashlib
import json
import math
import os
import platform
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import cases as C
import fixtures
import measure
import profiling
import report

BENCH = fixtures.BENCH
TOP = fixtures.TOP
RESULTS = os.path.join(BENCH, "results")
DOCS = os.path.join(TOP, "doc")
NOTES = os.path.join(BENCH, "notes.md")

# Each program the suite runs, and the Debian package it comes in.
PACKAGES = {"hyperfine": "hyperfine", "gnuplot": "gnuplot-nox", "curl": "curl",
            "wget": "wget", "wget2": "wget2", "aria2c": "aria2", "rclone": "rclone",
            "md5sum": "coreutils", "openssl": "openssl", "nginx": "nginx-light",
            "/usr/bin/time": "time", "mkfs.xfs": "xfsprogs"}

# Loopback only: no proxy may change what any tool does.
PROXY_VARS = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
              "ALL_PROXY", "no_proxy", "NO_PROXY")


def log(text):
    print("\n== " + text, flush=True)


def arguments(argv):
    doc = __doc__.split("\n\n")
    p = argparse.ArgumentParser(prog="bench/run.py", description=doc[0], epilog=doc[2],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="a small smoke version of every case (64 MiB instead of 1 GiB, 200"
                        " instead of 2,000 files, ...); also BENCH_SCALE=quick")
    p.add_argument("--case", action="extend", nargs="+", default=[], metavar="NAME",
                   help="only these cases, or the cases of these groups: %s"
                        % ", ".join([c.name for c in C.CASES] + sorted(C.GROUPS)))
    p.add_argument("--publish", action="store_true",
                   help="also write doc/benchmarks.md, its charts and doc/benchmarks.json"
                        " (from a full run of every case, or from --from's results)")
    p.add_argument("--profile", action="store_true",
                   help="also profile kandrelo on reduced cases: callgrind (valgrind) and"
                        " system call counts (perf), where those are installed")
    p.add_argument("--baseline", metavar="REVISION", default=C.BASELINE_REVISION,
                   help="the git revision of kandrelo the verify case also runs, built as"
                        " that revision builds (default %s, before the vector digests;"
                        " none: leave it out)" % C.BASELINE_REVISION)
    p.add_argument("--durable-baseline", metavar="REVISION",
                   default=C.DURABLE_BASELINE_REVISION,
                   help="the git revision of kandrelo the durable cases also run, built as"
                        " kandrelo is (default %s, before durable writes; none: leave it out)"
                        % C.DURABLE_BASELINE_REVISION)
    p.add_argument("--from", dest="source", metavar="FILE",
                   help="run nothing: write the page and charts again from saved results")
    args = p.parse_args(argv)
    args.baselines = {key: getattr(args, b.option[2:].replace("-", "_"))
                      for key, b in C.BASELINES.items()}
    args.quick = args.quick or os.environ.get("BENCH_SCALE") == "quick"
    try:
        args.cases = C.select(args.case)
    except KeyError as e:
        p.error("no case or group %s" % e)
    if args.publish and not args.source and (args.quick or args.case):
        p.error("--publish records a full run of every case; leave out --quick, --case"
                " and BENCH_SCALE=quick")
    if args.source and (args.quick or args.case or args.profile):
        p.error("--from runs nothing: it takes only --publish")
    return args


def parameters(scale):
    """The run's parameters: the scale's, the shared ones, the environment's."""
    params = dict(C.PARAMS, **C.SCALES[scale])
    for var, key in (("BENCH_RUNS", "runs"), ("BENCH_WARMUP", "warmup"),
                     ("WAN_RUNS", "wan_runs"), ("WAN_FILES", "wan_files"),
                     ("WAN_DELAY_MS", "wan_delay_ms"), ("DURABLE_RUNS", "durable_runs"),
                     ("DURABLE_ROUNDS", "durable_rounds"),
                     ("DURABLE_SMALL_ROUNDS", "durable_small_rounds")):
        if os.environ.get(var):
            params[key] = int(os.environ[var])
    params["wan_rtt_ms"] = 2 * params["wan_delay_ms"]
    params["loop_direct_io"] = os.environ.get("BENCH_LOOP_DIRECT_IO", "1") != "0"
    return params


def install_missing():
    apt_install(sorted({pkg for tool, pkg in PACKAGES.items()
                        if not shutil.which(tool) and not os.access("/usr/sbin/" + tool, os.X_OK)}))


def apt_install(missing):
    if not missing:
        return
    log("installing: " + " ".join(missing))
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "update"], check=True)
    subprocess.run(sudo + ["apt-get", "install", "-y"] + missing, check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if "nginx-light" in missing:
        # The package starts the system-wide service; the suite runs its own.
        subprocess.run(sudo + ["service", "nginx", "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def kandrelo_binary():
    given = os.environ.get("KANDRELO_BIN")
    path = given or os.path.join(TOP, "build", "kandrelo")
    if not os.access(path, os.X_OK):
        if given:
            sys.exit("run.py: KANDRELO_BIN=%s is not an executable" % given)
        log("building kandrelo")
        subprocess.run(["cmake", "-S", TOP, "-B", os.path.join(TOP, "build")]
                       + KANDRELO_CONFIG + static_curl_config(), check=True)
        subprocess.run(["cmake", "--build", os.path.join(TOP, "build"), "-j2",
                        "--target", "kandrelo"], check=True)
    return path


# How kandrelo is built here, and a baseline built as it is: a Release build with
# the minimal libcurl the tests and the release are built with.
KANDRELO_CONFIG = ["-DCMAKE_BUILD_TYPE=Release", "-DKANDRELO_STATIC_CURL=ON"]


def static_curl_config():
    """cmake's option that finds the minimal static libcurl, which is built when missing."""
    curl = subprocess.run(["bash", os.path.join(TOP, "scripts", "native-curl.sh")],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    return ["-DCMAKE_PREFIX_PATH=" + curl]


def build_read_floor(scratch):
    """bench/read_floor.cpp built in scratch: the binary's path."""
    log("building the floor reader (bench/read_floor.cpp)")
    binary = os.path.join(scratch, "read_floor")
    subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-std=c++17", "-pthread", "-Wall",
                    "-Wextra", "-Werror", "-o", binary, os.path.join(BENCH, "read_floor.cpp")],
                   check=True)
    return binary


def first_line(argv, fields=None):
    """The first line argv prints (standard output, else error), its first
    fields words only when given; "unknown" when it cannot run."""
    try:
        out = subprocess.run(argv, capture_output=True, text=True)
    except OSError:
        return "unknown"
    lines = (out.stdout.strip() or out.stderr.strip() or "unknown").splitlines()
    return " ".join(lines[0].split()[:fields])


def binary_notes(source, copy):
    """Where the binary came from, as things stood when it was copied."""
    git = ["git", "-C", TOP]
    rev = subprocess.run(git + ["rev-parse", "--short", "HEAD"], capture_output=True,
                         text=True).stdout.strip() or "unknown"
    notes = ""
    if subprocess.run(git + ["diff", "--quiet", "HEAD", "--", "src", "CMakeLists.txt"]).returncode:
        notes += "; src/ or CMakeLists.txt had uncommitted changes"
    built = os.path.getmtime(source)
    newer = any(os.path.getmtime(os.path.join(d, f)) > built
                for d, _, files in os.walk(os.path.join(TOP, "src")) for f in files)
    if newer or os.path.getmtime(os.path.join(TOP, "CMakeLists.txt")) > built:
        notes += "; some source is newer than the binary"
    with open(copy, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    out = subprocess.run([copy, "-V"], capture_output=True, text=True)
    lines = (out.stdout + out.stderr).splitlines()
    version = next((line[len("Version:"):].strip() for line in lines
                    if line.startswith("Version:")), "unknown")
    shown = os.path.relpath(source, TOP) if source.startswith(TOP + os.sep) else source
    return ("%s; binary `%s` built %s, sha256 %s…; tree at commit %s when the run started%s"
            % (version, shown, utc(built), digest, rev, notes))


def utc(when=None):
    when = time.time() if when is None else when
    return datetime.datetime.fromtimestamp(when, datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M:%S UTC")


def machine(kandrelo):
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f
                    if line.startswith("model name")), "unknown")
    with open("/proc/meminfo") as f:
        mem_kib = next(int(line.split()[1]) for line in f if line.startswith("MemTotal"))
    system = platform.freedesktop_os_release().get("PRETTY_NAME", "Linux")
    return {
        "CPU": "%s, %d cores (nproc)" % (cpu, os.cpu_count()),
        "memory": "%.1f GiB" % (mem_kib / 1048576),
        "system": "%s, Linux %s" % (system, platform.release()),
        "kandrelo": kandrelo,
        "peers": ", ".join(first_line(argv, n) for argv, n in (
            (["curl", "--version"], 2), (["wget", "--version"], 3), (["wget2", "--version"], 3),
            (["aria2c", "--version"], None), (["rclone", "--version"], 2),
            (["md5sum", "--version"], None), (["openssl", "version"], 2))),
        "server": "nginx %s on 127.0.0.1 (sendfile on, connections kept alive; access log"
                  " only for the wide-area timeline)" % fixtures.BenchNginx.version(),
        "tools": ", ".join((first_line(["hyperfine", "--version"]),
                            "GNU time " + first_line(["dpkg-query", "-W", "-f=${Version}", "time"]),
                            first_line(["gnuplot", "--version"]),
                            "Python " + platform.python_version())),
    }


def build_baseline(revision, scratch, static_curl=False, tag="baseline"):
    """kandrelo built at a git revision of this checkout, in scratch/TAG-src and
    TAG-build, as that revision builds by default or, with static_curl, as
    kandrelo_binary builds today's: the binary's path, or None, said why, where
    there is no such revision here or it does not build."""
    log("building kandrelo at %s, the %s" % (revision, tag))
    if not shutil.which("git"):
        print("run.py: no git here; the baseline is left out")
        return None
    git = ["git", "-C", TOP]
    found = subprocess.run(git + ["rev-parse", "--verify", "-q", revision + "^{commit}"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if found.returncode != 0:
        print("run.py: no revision %s in %s; the baseline is left out" % (revision, TOP))
        return None
    src, build = os.path.join(scratch, tag + "-src"), os.path.join(scratch, tag + "-build")
    os.makedirs(src)
    archive = subprocess.Popen(git + ["archive", found.stdout.strip()], stdout=subprocess.PIPE)
    untar = subprocess.run(["tar", "-x", "-C", src], stdin=archive.stdout)
    archive.stdout.close()
    if static_curl:
        config = KANDRELO_CONFIG + static_curl_config()
    else:
        config = ["-DCMAKE_BUILD_TYPE=Release"]
        # Revisions of then link Debian's libcurl; its development package brings
        # curl-config.
        if not shutil.which("curl-config"):
            apt_install(["libcurl4-openssl-dev"])
    steps = (["cmake", "-S", src, "-B", build] + config,
             ["cmake", "--build", build, "-j%d" % os.cpu_count(), "--target", "kandrelo"])
    built = archive.wait() == 0 and untar.returncode == 0 and all(
        subprocess.run(step, stdout=subprocess.DEVNULL).returncode == 0 for step in steps)
    if not built:
        print("run.py: kandrelo at %s did not build; the baseline is left out" % revision)
        return None
    return os.path.join(build, "kandrelo")


def preparation(case, folder, damaged=None, wait=None):
    """The shell command that sets folder up before each run of a case, or None.

    On a file system of the run's own every file system is synced too: what one
    command left dirty would otherwise be written back in the next one's time.
    wait: a command that waits for another program's dirty data after the sync."""
    q = shlex.quote
    steps = []
    if case.state == "fresh":
        steps.append("rm -rf %s && mkdir %s" % (q(folder), q(folder)))
    elif case.state == "damaged":
        steps.append("cp %s/* %s/" % (q(damaged), q(folder)))
    if case.cold:
        steps.append("sync && echo 3 > %s" % fixtures.DROP_CACHES)
    elif case.fs:
        steps.append("sync")
    if wait:
        steps.append(wait)
    return " && ".join(steps) or None


def drop_caches():
    """Writes back every file system and drops the page cache, as the cold cases'
    preparation does."""
    subprocess.run(["sync"], check=True)
    with open(fixtures.DROP_CACHES, "w") as f:
        f.write("3\n")


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


class Run:
    """One run of the suite in a scratch directory of its own."""

    def __init__(self, args, params, kandrelo_src):
        self.args, self.params = args, params
        parent = os.environ.get("BENCH_TMPDIR", "/tmp")
        free_mib = shutil.disk_usage(parent).free // (1 << 20)
        if free_mib < params["need_mib"]:
            sys.exit("run.py: %s has %d MiB free; this suite needs about %d MiB"
                     % (parent, free_mib, params["need_mib"]))
        self.S = tempfile.mkdtemp(prefix="kandrelo-bench.", dir=parent)
        self.raw = os.path.join(self.S, "raw")
        self.work = os.path.join(self.S, "work")
        self.lists = os.path.join(self.S, "lists")
        for d in (self.raw, self.work, self.lists):
            os.makedirs(d)
        # A copy: a rebuild in the tree during the run changes nothing.
        self.K = os.path.join(self.S, "kandrelo")
        shutil.copy2(kandrelo_src, self.K)
        self.kandrelo_src = kandrelo_src
        self.trees = fixtures.Trees(self.S, params)
        self.baselines = {}  # key of C.BASELINES: its binary, once built
        self.fs = fixtures.FileSystems(self.S, direct_io=params["loop_direct_io"],
                                       flush_hold_ms=params["flush_hold_ms"])
        self.cold = fixtures.ColdDisk(self.work)
        self.read_floor = None  # bench/read_floor.cpp's binary, once built
        self.nginx = None
        self.relays = {}
        self.results = {"cases": {}, "rss": [], "checks": [], "timeline": None,
                        "md5_kbs": None, "profile": None, "skipped": [], "file_systems": {}}

    def close(self):
        for relay in self.relays.values():
            relay.stop()
        if self.nginx:
            self.nginx.stop()
        try:
            self.fs.close()
            self.cold.close()
        finally:
            shutil.rmtree(self.S, ignore_errors=True)

    # ------------------------------------------------------------------ set-up
    def start_servers(self, selected):
        log("starting nginx on loopback")
        self.cert, key = fixtures.make_certificate(self.S)
        for attempt in range(3):
            try:
                self.nginx = fixtures.BenchNginx(self.trees.www, self.cert, key).start()
                break
            except RuntimeError:
                if attempt == 2:
                    raise
        if any(c.server.startswith("wan-") for c in selected):
            delay = self.params["wan_delay_ms"]
            self.relays["wan-http"] = fixtures.Relay(self.nginx.port, delay)
            self.relays["wan-https"] = fixtures.Relay(self.nginx.tls_port, delay)

    def url(self, case):
        port = {"http": self.nginx.port, "https": self.nginx.tls_port}.get(case.server)
        if port is None:
            port = self.relays[case.server].port
        scheme = "https" if case.server.endswith("https") else "http"
        return "%s://127.0.0.1:%d/dl/%s/" % (scheme, port, case.tree)

    def fields(self, case):
        """What a case's command templates are filled with, quoted for the shell."""
        url = self.url(case)
        curl_list, url_list = fixtures.write_lists(
            url, os.path.join(self.trees.path(case.tree), "md5sums.md5"),
            os.path.join(self.lists, case.name))
        q = shlex.quote
        tls = case.server.endswith("https")
        ca = q(self.cert)
        files = len(self.trees.build(case.tree))
        cores = os.cpu_count()
        readers = self.params[case.readers] if case.readers else 1
        return {"cores": cores, "per_core": math.ceil(files / cores), "readers": readers,
                "per_reader": math.ceil(files / readers),
                "read_floor": q(self.read_floor or "false"), "kandrelo": q(self.K), "url": url,
                "curl_list": q(curl_list), "url_list": q(url_list), "bench": q(BENCH),
                "check": C.CHECK, "ca": ca, "tree": q(self.trees.path(case.tree)),
                "baseline": q(self.baselines.get(case.baseline) or "false"),
                "kandrelo_env": "SSL_CERT_FILE=%s " % ca if tls else "",
                "curl_tls": "--cacert %s --http2" % ca if tls else "",
                "wget2_tls": "--ca-certificate=" + ca if tls else "",
                "aria2_tls": "--ca-certificate=" + ca if tls else "",
                "rclone_tls": "--ca-cert " + ca if tls else ""}

    # ------------------------------------------------------------------ one case
    def run_case(self, case):
        p = self.params
        log("case %s" % case.name)
        work = self.work
        if case.fs:
            work, why = self.fs.folder(case.fs)
            if why:
                print("run.py: case %s skipped: %s" % (case.name, why))
                self.results["skipped"].append({"case": case.name, "why": why})
                return
            self.results["file_systems"][case.fs] = self.fs.describe(case.fs)
        if case.cold:
            work, why = self.cold.folder()
            if why:
                print("run.py: case %s skipped: %s" % (case.name, why))
                self.results["skipped"].append({"case": case.name, "why": why})
                return
            self.results["cold_disk"] = measure.shown(
                "%s, in %s" % (self.cold.describe(), work), self.S, BENCH)
        load_avg = measure.load_average()
        self.trees.build(case.tree)
        fields = self.fields(case)
        home = os.path.join(work, case.name)
        reports = None
        if any("{reports}" in c.run for c in case.commands) or any(
                "{reports}" in r.argv for r in case.rss):
            # Beside the directory, on its file system: what is timed is what a mirror's
            # own disk takes to make them durable.
            reports = home + ".reports"
            os.makedirs(reports)
            fields["reports"] = shlex.quote(reports)
        damaged = None
        if case.state == "damaged":
            damaged, p["damaged_n"] = self.trees.damaged(case.tree)
        if case.state == "present":
            fixtures.place(self.trees, case.tree, "present", home)
        commands = case.commands
        if case.baseline in self.baselines:
            # An older kandrelo ends a run of the same work as today's does.
            commands += (dataclasses.replace(C.BASELINES[case.baseline].command,
                                             status=case.commands[0].status),)
        load = None
        if case.dirty:
            log("keeping %d MiB of dirty data in %s" % (p[case.dirty], work))
            load = fixtures.DirtyLoad(work, p[case.dirty]).start()
        try:
            figures, timed = self.time_case(case, commands, home, fields, damaged, load)
        finally:
            if load:
                readings = load.readings()
                load.stop()
        for (name, prepare, shell, folder), fig in zip(timed, figures):
            fig["shell"] = measure.shown(shell, self.S, BENCH)
            fig["prepare"] = measure.shown(prepare, self.S, BENCH) if prepare else ""
            if case.state != "present" and folder:
                self.check("%s: %s" % (case.name, name), folder)
        self.results["cases"][case.name] = {
            "title": case.title.format(**p), "about": case.about, "state": case.state,
            "server": case.server, "runs": p[case.runs] * (p[case.rounds] if case.rounds else 1),
            "warmup": p[case.warmup], "rounds": p[case.rounds] if case.rounds else 0,
            "fs": case.fs, "load": load_avg, "commands": figures}
        if load:
            self.results["cases"][case.name]["dirty_kib"] = readings
        for rss in case.rss:
            self.peak_memory(case, rss, fields, home)
        if reports:
            self.check_reports(case, reports)
        if case.timeline:
            self.timeline(case, fields, home)
        if case.state != "present" or case.fs or case.cold:
            shutil.rmtree(home)  # the large file's copies take gigabytes, here of memory
            if reports:
                shutil.rmtree(reports)

    def time_case(self, case, commands, home, fields, damaged, load):
        """hyperfine's figures of each command of a case, and what each ran:
        [(name, prepare, shell, the folder to check or None)]."""
        p = self.params
        timed = []
        for command in commands:
            folder = home if case.state == "present" else os.path.join(home, slug(command.name))
            if case.state == "damaged":
                fixtures.place(self.trees, case.tree, "damaged", folder)
            prepare = preparation(case, folder, damaged, load and load.wait_command())
            shell = "cd %s && %s" % (shlex.quote(folder), command.run.format(**fields))
            if command.status:
                shell += "; test $? -eq %d" % command.status
            timed.append((command.name, prepare, re.sub(" {2,}", " ", shell),
                          folder if command.makes_tree else None))
        os.makedirs(home, exist_ok=True)
        if case.rounds:
            figures = measure.hyperfine_rounds(
                os.path.join(self.raw, case.name + ".round{}.json"), [t[:3] for t in timed],
                p[case.rounds], p[case.runs], p[case.warmup])
        else:
            figures = measure.hyperfine(os.path.join(self.raw, case.name + ".json"),
                                        [t[:3] for t in timed], p[case.runs], p[case.warmup])
        return figures, timed

    def flush_latency(self):
        """How long the machine's disk takes to flush, timed in the disk cases' folder:
        the machine table's line, or None where there is no such folder."""
        top, why = self.fs.folder("disk")
        if why:
            return None
        got = measure.flush_latency(top)
        return measure.flush_latency_text(got, self.fs.describe("disk"))

    def check(self, what, folder):
        ok = measure.tree_valid(folder)
        self.results["checks"].append({"what": what, "ok": ok})
        if not ok:
            raise RuntimeError("%s left %s incomplete or wrong" % (what, folder))

    def check_reports(self, case, folder):
        """Reads back the reports that the case's last run with them left, which must
        account for every entry of the list as it ended; records their sizes."""
        entries, missing = self.trees.build(case.tree), self.trees.missing[case.tree]
        report_path = os.path.join(folder, "report.json")
        metrics_path = os.path.join(folder, "kandrelo.prom")
        with open(report_path) as f:
            doc = json.load(f)
        with open(metrics_path) as f:
            metrics = f.read()
        got = measure.report_problems(doc, metrics, len(entries), missing,
                                      "fetched" if case.state == "fresh" else "valid")
        what = "%s: the report and the metrics as the last run left them" % case.name
        self.results["checks"].append({"what": what + ("; " + got if got else ""),
                                       "ok": not got})
        if got:
            raise RuntimeError("%s: %s" % (what, got))
        self.results.setdefault("reports", {})[case.name] = {
            "report_bytes": os.path.getsize(report_path),
            "metrics_bytes": os.path.getsize(metrics_path),
            "entries": len(doc["entries"]), "entries_left_out": doc["entries_left_out"],
            "counts": {k: v for k, v in doc["counts"].items() if v}}

    def peak_memory(self, case, rss, fields, home):
        folder = os.path.join(home, "rss") if case.state != "present" else home
        os.makedirs(folder, exist_ok=True)

        def empty():
            shutil.rmtree(folder)
            os.makedirs(folder)

        prepare = empty if rss.fresh else drop_caches if case.cold else None
        kib = measure.peak_rss(shlex.split(rss.argv.format(**fields)), folder,
                               self.params["rss_reps"], prepare)
        label = rss.label.format(**self.params)
        self.results["rss"].append({"case": case.name, "label": label, "tool": rss.tool,
                                    "kib": kib})
        print("%-40s %-14s %8d KiB" % (label, rss.tool, kib))

    def timeline(self, case, fields, home):
        """One kandrelo run more, read from the server's log: when each answer
        was complete there, from the moment kandrelo started."""
        folder = os.path.join(home, "timeline")
        os.makedirs(folder)
        env = dict(os.environ, SSL_CERT_FILE=self.cert)
        start = time.time()
        subprocess.run([self.K, "-u", fields["url"]], cwd=folder, env=env, check=True,
                       stdout=subprocess.DEVNULL)
        end = time.time()
        times, conns = measure.parse_timeline(self.nginx.log_lines(), start)
        self.check("%s: kandrelo, the timeline's run" % case.name, folder)
        self.results["timeline"] = {"case": case.name, "answers": times,
                                    "connections": len(conns), "run": end - start}

    # ------------------------------------------------------------------ the rest
    def md5_speed(self):
        log("MD5 speed of one core (openssl speed)")
        self.results["md5_kbs"] = measure.md5_speed()
        print("md5: %s kB/s (1 MiB blocks)" % self.results["md5_kbs"])

    def profile(self):
        log("profiling kandrelo")
        self.results["profile"] = profiling.profile(self)


def baseline_notes(b, revision, binary):
    how = ("as kandrelo is here (Release, the minimal static libcurl of"
           " scripts/native-curl.sh)" if b.static_curl
           else "as it builds by default (Release, Debian's libcurl)")
    with open(binary, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    return "kandrelo at %s, %s, built in the run %s; sha256 %s…" % (revision, b.about, how,
                                                                    digest)


def run_suite(args):
    scale = "quick" if args.quick else "full"
    params = parameters(scale)
    install_missing()
    kandrelo_src = kandrelo_binary()
    for var in PROXY_VARS:
        os.environ.pop(var, None)
    os.environ["LC_ALL"] = "C"
    run = Run(args, params, kandrelo_src)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started, load_start = time.time(), measure.load_average()
    try:
        info = machine(binary_notes(kandrelo_src, run.K))
        flush = run.flush_latency()
        if flush:
            info["flush latency of the disk"] = flush
        for key, b in C.BASELINES.items():
            revision = args.baselines[key]
            params[b.param] = revision
            if revision == "none" or not any(c.baseline == key for c in args.cases):
                continue
            binary = build_baseline(revision, run.S, b.static_curl, key + "-baseline")
            if binary:
                run.baselines[key] = binary
                info[b.label] = baseline_notes(b, revision, binary)
        if any(C.READ_FLOOR in c.commands for c in args.cases):
            run.read_floor = build_read_floor(run.S)
        log("building the fixture trees in %s (%s)" % (run.S, scale))
        for case in args.cases:
            run.trees.build(case.tree)
        params["verify_bytes"] = run.trees.size("verify") if "verify" in run.trees.built else 0
        run.start_servers(args.cases)
        for case in args.cases:
            run.run_case(case)
        run.md5_speed()
        if args.profile:
            run.profile()
        results = run.results
        results["run"] = {
            "id": time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(started)),
            "command": " ".join(["python3 bench/run.py"] + sys.argv[1:]), "scale": scale,
            "partial": bool(args.case), "started": utc(started), "finished": utc(),
            "load_start": load_start, "load_end": measure.load_average(),
            "cores": os.cpu_count()}
        results["params"] = params
        results["machine"] = info
        os.makedirs(RESULTS, exist_ok=True)
        raw = os.path.join(RESULTS, "raw")
        shutil.rmtree(raw, ignore_errors=True)
        shutil.copytree(run.raw, raw)
    finally:
        run.close()
    return results


def write_outputs(results, publish):
    """results.json, results.md and the charts in bench/results/; with publish,
    the same in doc/ as benchmarks.json, benchmarks.md and its charts."""
    with open(NOTES) as f:
        notes = f.read()
    targets = [(RESULTS, "results", "ratios.png")]
    if publish:
        targets.append((DOCS, "benchmarks", "benchmarks.png"))
    for folder, stem, chart in targets:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, stem + ".json"), "w") as f:
            json.dump(results, f, indent=1, ensure_ascii=False)
            f.write("\n")
        charts = report.write_charts(results, folder, chart, BENCH)
        page = report.render(results, notes, charts)
        with open(os.path.join(folder, stem + ".md"), "w") as f:
            f.write(page)
        print("wrote %s" % os.path.join(folder, stem + ".md"))
    return page


def main(argv):
    args = arguments(argv)
    if args.source:
        with open(args.source) as f:
            results = json.load(f)
        # Results of an older suite lack the parameters of cases added since: those
        # cases show as not measured, their titles written with today's values.
        scale = C.SCALES[results["run"]["scale"]]
        results["params"] = {**C.PARAMS, **scale, **results["params"]}
        if args.publish and (results["run"]["scale"] != "full" or results["run"]["partial"]):
            sys.exit("run.py: %s is not a full run of every case" % args.source)
    else:
        results = run_suite(args)
    log("done")
    print(write_outputs(results, args.publish))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except KeyboardInterrupt:
        sys.exit(130)
