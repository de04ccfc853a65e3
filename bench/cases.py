"""kandrelo's benchmark cases, as data.

A case names the tree it works on, the state each timed run starts from, the
server it talks to, and its commands: kandrelo first, then each peer doing the
same work.  The ratios compare kandrelo with a peer (or with the fastest or the
slowest of several), and a ratio or a peak memory may carry a target.  Text in
titles, labels and targets is a template over the run's parameters (PARAMS,
then the scale's), which the results keep, so a page can be written again from
them alone.  The driver (run.py) runs what is here; report.py reads the same
definitions to judge and show the results.
"""

from dataclasses import dataclass

KIB = 1024
MIB = 1024 * 1024

# The sizes of the suite; --quick is a smoke run of the same cases.
SCALES = {
    "full": dict(big_mib=1024, small_n=2000, scale_a=20000, scale_b=200000,
                 wan_files=300, runs=10, warmup=2, durable_runs=5, durable_rounds=6,
                 durable_small_rounds=20, few_mib=256, many_n=120000, cold_n=20000,
                 cold_runs=5, cold_warmup=1, need_mib=6000, disk_big_mib=256, dirty_mib=1024,
                 disk_rounds=6, huge_n=1000000, huge_missing=100000, huge_runs=3,
                 huge_warmup=1, report_runs=10, report_rounds=6),
    "quick": dict(big_mib=64, small_n=200, scale_a=2000, scale_b=20000,
                  wan_files=60, runs=3, warmup=1, durable_runs=2, durable_rounds=2,
                  durable_small_rounds=2, few_mib=16, many_n=12000, cold_n=2000,
                  cold_runs=2, cold_warmup=1, need_mib=600, disk_big_mib=16, dirty_mib=256,
                  disk_rounds=2, huge_n=100000, huge_missing=10000, huge_runs=2,
                  huge_warmup=0, report_runs=3, report_rounds=2),
}

# kandrelo as it was before the MD5 lanes, built by run.py (--baseline), to tell in one
# run whether a case is no slower than it was then: a ratio to md5sum -c alone moves
# with the load and the machine (the verify case's 0.77 came from a noisy two-core
# run whose md5sum -c median was a third above its fastest run).
BASELINE_REVISION = "e19ff78"
# kandrelo as it was before it made each file durable before its rename: what the
# durable cases cost is their time over this revision's, on the same file system.
DURABLE_BASELINE_REVISION = "059e454"

# What both scales share.
PARAMS = dict(
    baseline_revision=BASELINE_REVISION,
    durable_baseline_revision=DURABLE_BASELINE_REVISION,
    durable_warmup=1,   # per round of a durable case
    small_kib=4,        # each file of the small-file sets
    mid_kib=256,        # each file of the medium-file set
    scale_file_b=1024,  # each file of the scale sets
    scale_folders=200,  # the folders the scale sets are spread over
    large_n=16,         # the set of large files
    large_mib=24,
    few_a=4,            # the few large files of a release directory (few_mib each),
    few_b=8,            # in two sets: the first few_a of few_b
    cold_kib=16,        # each file of the small set read from the disk (cold_n of them)
    cold_mid_threads=16,    # the readers of the cold floors: medium files,
    cold_small_threads=4,   # and small ones
    wan_kib=16,         # each file of the wide-area set
    wan_delay_ms=25,    # the relay's delay in each direction
    wan_runs=3,         # timed runs of the wide-area cases (a run costs seconds)
    wan_warmup=0,
    damaged_every=10,   # repair: every tenth file is damaged
    # The slow-flush case's disk holds each flush this long, as a hard disk's or a
    # consumer SSD's cache flush may take (tests/e2e/harness/faultdisk.py).
    flush_hold_ms=10,
    rss_reps=3,         # peak memory: the largest of this many runs
    rss_limit_kib=16 * KIB,
)


@dataclass(frozen=True)
class Files:
    """count files of size × unit bytes each, named name.format(index,
    folder=index % folders); count, size and missing are numbers or the names of
    parameters.  missing of the count, spread evenly among them, are listed (with
    the digest of bytes that are nowhere) but neither made nor served: their
    fetches fail with 404."""
    count: object
    size: object
    unit: int
    name: str
    folders: int = 0
    missing: object = 0


@dataclass(frozen=True)
class Tree:
    """A set of files and its md5sums.md5.

    files: the files made for it; include: trees whose files it holds too;
    prefix_of and count: the first count entries of another tree.
    serve: "files" puts the files behind the server, "manifest" only the list
    (the files are present where the case runs, so nothing is fetched).
    """
    files: tuple = ()
    include: tuple = ()
    prefix_of: str = ""
    count: object = 0
    serve: str = "files"


TREES = {
    "big": Tree(files=(Files(1, "big_mib", MIB, "big.bin"),)),
    "disk-big": Tree(files=(Files(1, "disk_big_mib", MIB, "big.bin"),)),
    "small": Tree(files=(Files("small_n", "small_kib", KIB, "f{:05d}.dat"),)),
    "verify": Tree(include=("big", "small")),
    "mid": Tree(files=(Files("small_n", "mid_kib", KIB, "m{:05d}.dat"),)),
    "large16": Tree(files=(Files("large_n", "large_mib", MIB, "g{:02d}.dat"),)),
    "few-b": Tree(files=(Files("few_b", "few_mib", MIB, "r{:02d}.iso"),)),
    "few-a": Tree(prefix_of="few-b", count="few_a"),
    "cold-small": Tree(files=(Files("cold_n", "cold_kib", KIB, "c{:05d}.dat"),)),
    "scale-b": Tree(files=(Files("scale_b", "scale_file_b", 1, "d{folder:03d}/s{:06d}.dat",
                                 folders="scale_folders"),),
                    serve="manifest"),
    "scale-a": Tree(prefix_of="scale-b", count="scale_a", serve="manifest"),
    "many": Tree(prefix_of="scale-b", count="many_n", serve="manifest"),
    # Empty files, so that a million entries cost inodes only (see fixtures.place).
    "huge": Tree(files=(Files("huge_n", 0, 1, "d{folder:03d}/h{:07d}.dat",
                              folders="scale_folders", missing="huge_missing"),),
                 serve="manifest"),
    "wan": Tree(files=(Files("wan_files", "wan_kib", KIB, "f{:04d}.bin"),)),
}


@dataclass(frozen=True)
class Command:
    """One timed command, a shell template run in the command's directory.

    The template's fields: kandrelo (the binary), url (the tree's base URL, with
    its slash), curl_list and url_list (the checksum list and every file, for
    curl -K and for -i), bench (this folder), check (md5sum -c of the list),
    baseline (the binary of the case's baseline), cores (the machine's), per_core
    (the tree's files over the cores, rounded up), readers and per_reader (the same
    over the case's readers), read_floor (bench/read_floor.cpp, built in the run),
    reports (the case's folder for kandrelo's run reports, beside its directory),
    and per server kandrelo_env,
    curl_tls, wget2_tls, aria2_tls, rclone_tls (what TLS under the run's own
    authority needs; empty over plain HTTP).
    """
    name: str
    run: str
    status: int = 0  # the exit status of a good run
    makes_tree: bool = True  # False: a measure of one part (a digest) that fetches nothing
    # False: not a peer doing the case's whole work (a floor, one part of the work, or
    # a row kept beside the peers that skips a step kandrelo takes, such as the flush).
    peer: bool = True


@dataclass(frozen=True)
class Rss:
    """A peak memory reading: the largest of rss_reps runs of argv
    (a template as Command's, split as a shell would), in the case's own
    directory, emptied before each run when fresh."""
    label: str
    tool: str
    argv: str
    fresh: bool = False
    target: str = ""  # the targets table's wording; empty for none


@dataclass(frozen=True)
class Case:
    """A benchmark case.

    state: "present" (the files are there and valid, every command works in
    one directory), "fresh" (each command starts from an empty directory of
    its own), "damaged" (each command's own copy has every damaged_every-th
    file damaged again before each run).  After the timings the directory of
    every command of a fresh or damaged case must hold a valid tree.
    server: "http", "https" (HTTP/2 over TLS), "wan-http", "wan-https" (the
    same behind a relay that delays each direction by wan_delay_ms).
    On a file system of FILE_SYSTEMS, the directory is emptied (fresh) and every
    file system synced before each run, so that no run flushes another's writes.
    With rounds, hyperfine times the commands that many times over, runs runs
    each, the order reversed every other round, so that a change of the machine's
    load falls on both sides alike; the figures are those of all rounds together.
    cold: the files are on a disk file system and the page cache is dropped before
    each run, the peak memory runs' too (skipped, and said why, where either cannot
    be had).
    """
    name: str
    title: str
    tree: str
    state: str
    server: str
    commands: tuple
    about: str = ""
    group: str = ""   # cases shown side by side (see GROUPS)
    column: str = ""  # this case's column in its group's table
    runs: str = "runs"  # the parameters that give hyperfine's runs and warm-ups
    warmup: str = "warmup"
    rss: tuple = ()
    timeline: bool = False  # also one kandrelo run read from the server's log
    baseline: str = ""  # also the command of this entry of BASELINES, where the run built it
    fs: str = ""  # where the commands run: "" the scratch directory, or a key of FILE_SYSTEMS
    rounds: str = ""  # the parameter that gives the rounds the commands are timed in, in turn
    row: str = ""  # this case's row in its group's table
    cold: bool = False
    readers: str = ""  # the parameter that gives the readers of a cold case's floor
    # The parameter that gives the MiB of dirty data another program keeps on the case's
    # file system through its runs (bench/dirty_load.py), waited for before each run.
    dirty: str = ""

@dataclass(frozen=True)
class Ratio:
    """kandrelo's figure over a peer's, in one case.

    peers: the commands divided by (of peer_case where given: the same command in
    another case); with several, the fastest ("min") or the slowest ("max") of them,
    as combine says.  time: "wall" divides the
    medians of the elapsed times, "cpu" the mean user + system times.
    limit: the target, at most (strict: below it); 0 for a ratio shown only.
    floor: for a ratio to the least the case's work can take here, its key in
    FLOORS; empty for any other.
    """
    id: str
    case: str
    peers: tuple
    label: str
    target: str = ""
    limit: float = 0
    strict: bool = False
    combine: str = "min"
    time: str = "wall"
    floor: str = ""
    peer_case: str = ""  # the case the peers are taken from, where not case itself
    chart: bool = True  # False: left out of the chart of ratios kandrelo / peer


@dataclass(frozen=True)
class Group:
    """Cases shown side by side: "tools" a command a row and a case a column,
    with a chart (bench/NAME.gp); "baseline" a case a row, kandrelo beside its
    baseline."""
    title: str
    about: str
    chart_title: str = ""
    layout: str = "tools"


@dataclass(frozen=True)
class Baseline:
    """An older revision of kandrelo that cases time beside today's, built by
    run.py in the run (option: its command-line option, param: the parameter
    that records the revision, label: its row in the page's machine table).
    static_curl: built against the minimal static libcurl of
    scripts/native-curl.sh, as today's kandrelo is; otherwise as the revision
    builds by default, with Debian's libcurl."""
    command: object
    revision: str
    option: str
    param: str
    label: str
    static_curl: bool
    about: str


CHECK = "md5sum -c md5sums.md5 >/dev/null"
# openssl over every file of the list, in as few runs as the argument limit allows.
OPENSSL_LIST = Command("openssl dgst -md5",
                       "cut -c35- md5sums.md5 | xargs -d '\\n' openssl dgst -md5 >/dev/null")
KANDRELO = Command("kandrelo", "{kandrelo_env}{kandrelo} -u {url} >/dev/null")
MD5SUM = Command("md5sum -c", CHECK)
# md5sum over every core: the files of the list shared among as many md5sum at once as
# there are cores, their lines then checked against the list (every file listed, each
# with its digest), so that the work is that of md5sum -c.
MD5SUM_CORES = Command(
    "md5sum on every core",
    "cut -c35- md5sums.md5 | xargs -d '\\n' -P {cores} -n {per_core} md5sum"
    " | awk 'NR == FNR {{ want[substr($0, 35)] = substr($0, 1, 32); n++; next }}"
    " want[substr($0, 35)] == substr($0, 1, 32) {{ ok++ }} END {{ exit ok != n }}'"
    " md5sums.md5 -")
BASELINE = Command("kandrelo before the lanes", "{baseline} -u {url} >/dev/null")
DURABLE_BASELINE = Command("kandrelo before durable writes", "{baseline} -u {url} >/dev/null")
CURL_PAIR = "-o md5sums.md5 {url}md5sums.md5 -o big.bin {url}big.bin"

BASELINES = {
    "lanes": Baseline(BASELINE, BASELINE_REVISION, "--baseline", "baseline_revision",
                      "baseline", static_curl=False, about="before the vector digests"),
    # Built as today's binary is, so that the two differ only in their sources.
    "durable": Baseline(DURABLE_BASELINE, DURABLE_BASELINE_REVISION, "--durable-baseline",
                        "durable_baseline_revision", "durable baseline", static_curl=True,
                        about="before durable writes"),
}

# Where the durable cases run, each a file system of the run's own, or a folder of
# the run's own on the machine's root file system: its label.
FILE_SYSTEMS = {"tmpfs": "tmpfs", "xfs": "XFS on a loop device", "disk": "the machine's disk",
                "slow-flush": "a disk whose flushes take {flush_hold_ms} ms"}

# The durable cases' work: (name, row, tree, state, the target on kandrelo / baseline,
# the parameter that gives its rounds).  A run of the small files takes a tenth of a
# second, which the load moves by half: they take more rounds.
DURABLE_WORK = (
    ("small", "fresh mirror: {small_n} × {small_kib} KiB", "small", "fresh", 1.25,
     "durable_small_rounds"),
    ("big", "fresh mirror: 1 × {big_mib} MiB", "big", "fresh", 1.05, "durable_rounds"),
    ("rest", "at rest: {small_n} × {small_kib} KiB present", "small", "present", 1.02,
     "durable_small_rounds"),
    ("rest-verify", "at rest: {big_mib} MiB + {small_n} × {small_kib} KiB present", "verify",
     "present", 1.02, "durable_rounds"),
)


WAN_PEERS = (
    Command("curl -Z --parallel-max 8 -K",
            "curl -sS --fail {curl_tls} -Z --parallel-max 8 -K {curl_list} && {check}"),
    Command("wget2 --max-threads=8 -i",
            "wget2 -q {wget2_tls} --no-robots --max-threads=8 -i {url_list} && {check}"),
    Command("aria2c -j8 -i",
            "aria2c -q {aria2_tls} -j8 --allow-overwrite=true -i {url_list} && {check}"),
    Command("rclone copy --transfers 8",
            "rclone copy -q {rclone_tls} --transfers 8 --http-url {url} :http: . && {check}"),
)
WAN_PEER_NAMES = tuple(c.name for c in WAN_PEERS)


# The least a verify of a few large files can take: no lane can split a file's single
# stream, so the slowest core's share of whole files, each digested at one core's pace.
ONE_FILE = Command("openssl dgst -md5, one file", "openssl dgst -md5 r00.iso >/dev/null",
                   peer=False)
EVERY_CORE = Command("openssl dgst -md5 on every core",
                     "cut -c35- md5sums.md5 | xargs -d '\\n' -P {cores} -n {per_core}"
                     " openssl dgst -md5 >/dev/null", peer=False)
# The least a verify of a cold tree can take: its files read from the disk by the
# case's readers at once, nothing digested; the faster of a reader of the suite's own
# and as many cat at once, so that the floor is never a slow reader's.
READ_FLOOR = Command("read_floor", "{read_floor} {readers}", peer=False)
CAT_FLOOR = Command("xargs -P cat",
                    "cut -c35- md5sums.md5 | xargs -d '\\n' -P {readers} -n {per_reader} cat"
                    " >/dev/null", peer=False)
FLOOR_PEERS = (READ_FLOOR.name, CAT_FLOOR.name)


def _few(name, count):
    """A release directory's few large files present, beside their floor."""
    what = "{%s} × {few_mib} MiB" % count
    return Case(name, "verify: %s present" % what, tree=name[len("verify-"):], state="present",
                server="http", commands=(KANDRELO, MD5SUM, MD5SUM_CORES, ONE_FILE, EVERY_CORE),
                rss=(Rss("verify " + what, "kandrelo", "{kandrelo} -u {url}",
                         target="peak RSS ≤ 16 MiB, verifying " + what),))


def _cold(name, tree, what, readers):
    """A tree on the disk, verified with the page cache dropped before each run."""
    return Case(name, "cold: %s present, the page cache dropped" % what, tree=tree,
                state="present", server="http", cold=True, readers=readers,
                runs="cold_runs", warmup="cold_warmup",
                about="Before each run every file system is synced and the page cache dropped"
                      " (`echo 3 > /proc/sys/vm/drop_caches`): the tree is read from the"
                      " disk, with whatever else each program needs from it.",
                commands=(KANDRELO, MD5SUM, MD5SUM_CORES, READ_FLOOR, CAT_FLOOR),
                rss=(Rss("verify %s, cold" % what, "kandrelo", "{kandrelo} -u {url}",
                         target="peak RSS ≤ 16 MiB, verifying %s from the disk" % what),))


def _wan(name, server, column):
    """The wide-area case over one protocol: the same tree and commands."""
    return Case(name, "wide area: {wan_files} × {wan_kib} KiB, " + column,
                tree="wan", state="fresh", server=server, group="wan", column=column,
                runs="wan_runs", warmup="wan_warmup", commands=(KANDRELO,) + WAN_PEERS,
                about="Behind the relay; parallelism 8 for every peer, kandrelo's defaults.",
                timeline=server == "wan-https")


def _durable(work, fs):
    """kandrelo beside the revision before durable writes, on one file system."""
    name, row, tree, state, _, rounds = work
    return Case("durable-%s-%s" % (name, fs),
                "%s on %s, beside {durable_baseline_revision}" % (row, FILE_SYSTEMS[fs]),
                tree=tree, state=state, server="http", commands=(KANDRELO,), baseline="durable",
                group="durable", row=row, column=FILE_SYSTEMS[fs], fs=fs, runs="durable_runs",
                warmup="durable_warmup", rounds=rounds)


# The file systems of the durable cases beside the baseline alone; the disk has cases
# of its own (DISK_CASES).
DURABLE_FS = ("tmpfs", "xfs")
DURABLE_CASES = tuple(_durable(work, fs) for work in DURABLE_WORK for fs in DURABLE_FS)

# The cheapest durable scripts a user would write, each beside the same script without
# its flush (kept for reference, not a peer: it leaves its files in the page cache).
FRESH_SCRIPT = "curl -q -sS --fail -K {curl_list} && {check}"
REPAIR_SCRIPT = "sh {bench}/peer-repair.sh {url} >/dev/null"
SYNC = " && sync -f ."
DISK_PEERS = {
    "fresh": (Command("curl -K + md5sum -c + sync -f", FRESH_SCRIPT + SYNC),
              Command("curl -K + md5sum -c, no flush", FRESH_SCRIPT, peer=False)),
    "damaged": (Command("md5sum -c + curl -K + md5sum -c + sync -f", REPAIR_SCRIPT + SYNC),
                Command("md5sum -c + curl -K + md5sum -c, no flush", REPAIR_SCRIPT, peer=False)),
}
DISK_PEER = {state: peers[0].name for state, peers in DISK_PEERS.items()}

# The durable work timed on the machine's own disk: (name, row, tree, state).
DISK_WORK = (
    ("small", "fresh mirror: {small_n} × {small_kib} KiB", "small", "fresh"),
    ("repair", "repair: {small_n} × {small_kib} KiB, one in {damaged_every} damaged", "small",
     "damaged"),
    ("big", "fresh mirror: 1 × {disk_big_mib} MiB", "disk-big", "fresh"),
)
DIRTY_COLUMN = "{dirty_mib} MiB dirty beside"


def _disk(work, dirty):
    """The durable work in a folder on the machine's root file system, beside the
    revision before durable writes and the scripts, with or without another program's
    dirty data on the same file system."""
    name, row, tree, state = work
    column = DIRTY_COLUMN if dirty else "alone"
    return Case("disk-%s%s" % (name, "-dirty" if dirty else ""),
                "%s, on %s%s" % (row, FILE_SYSTEMS["disk"], ", " + column if dirty else ""),
                tree=tree, state=state, server="http",
                commands=(Command("kandrelo", KANDRELO.run, status=5 if state == "damaged" else 0),)
                + DISK_PEERS[state], baseline="durable", group="disk", row=row, column=column,
                fs="disk", runs="durable_runs", warmup="durable_warmup", rounds="disk_rounds",
                dirty="dirty_mib" if dirty else "")


DISK_CASES = tuple(_disk(work, dirty) for work in DISK_WORK for dirty in (False, True))
# The fresh small files once more on a disk whose every flush takes flush_hold_ms: ext4
# on a loop device whose image a FUSE process of the run's own serves.
SLOW_FLUSH_CASE = Case(
    "slow-flush-small",
    "fresh mirror: {small_n} × {small_kib} KiB, on " + FILE_SYSTEMS["slow-flush"],
    tree="small", state="fresh", server="http", commands=(KANDRELO,) + DISK_PEERS["fresh"],
    baseline="durable", group="disk", row=DISK_WORK[0][1],
    column="flushes take {flush_hold_ms} ms", fs="slow-flush", runs="durable_runs", warmup="durable_warmup", rounds="disk_rounds",
    about="Each write of the loop device goes through the FUSE process (Python) on its way to"
          " the image, so every command's writes cost more than on the disk itself; the ratios"
          " are those of this disk alone.")

# kandrelo with both run reports written, a JSON document and Prometheus metrics, into
# the case's folder for them (on the same file system as the mirror), beside the same
# binary without them. The files of the run before are there, as for a service run
# again and again: the metrics carry a time over from them.
REPORTS_ENV = "KANDRELO_REPORT={reports}/report.json KANDRELO_METRICS={reports}/kandrelo.prom "
WITH_REPORTS = Command("kandrelo", "{kandrelo_env}%s{kandrelo} -u {url} >/dev/null" % REPORTS_ENV)
WITHOUT_REPORTS = Command("kandrelo without reports", KANDRELO.run, peer=False)
HUGE_RSS = "{huge_n} entries, {huge_missing} not on the server"


def _report(name, title, tree, state, **more):
    return Case(name, title, tree=tree, state=state, server="http",
                commands=(WITH_REPORTS, WITHOUT_REPORTS), group="report", **more)


# Two series of 40 runs of the same kandrelo at rest, the first and the last of one
# hyperfine run, differed by 3 % here: a drift of the load alone misses a target of 2 %.
# Rounds of turning order put it on both sides alike.
REPORT_CASES = (
    _report("report-rest", "reports, at rest: {many_n} × {scale_file_b} B present in"
            " {scale_folders} folders", "many", "present", row="at rest: {many_n} ×"
            " {scale_file_b} B present", runs="report_runs", warmup="durable_warmup",
            rounds="report_rounds"),
    _report("report-small", "reports, fresh mirror: {small_n} × {small_kib} KiB", "small",
            "fresh", row="fresh mirror: {small_n} × {small_kib} KiB", runs="report_runs",
            warmup="durable_warmup", rounds="report_rounds"),
    # The report lists 1,000 entries and counts the rest: what grows with the list
    # must not be kept for it. Empty files, on a tmpfs, keep the fixture cheap.
    _report("report-huge", "reports: %s, the rest present (empty files on a tmpfs)" % HUGE_RSS,
            "huge", "present", row=HUGE_RSS, fs="tmpfs", runs="huge_runs", warmup="huge_warmup",
            rss=(Rss(HUGE_RSS, "kandrelo", "env %s{kandrelo} -u {url}" % REPORTS_ENV,
                     target="peak RSS ≤ 16 MiB, %s, both reports written" % HUGE_RSS),
                 Rss(HUGE_RSS, WITHOUT_REPORTS.name, "{kandrelo} -u {url}"))),
)

CASES = (
    Case("verify", "verify: {big_mib} MiB + {small_n} × {small_kib} KiB present",
         tree="verify", state="present", server="http",
         about="The peers do not fetch the checksum list; kandrelo does.", baseline="lanes",
         commands=(KANDRELO, MD5SUM, MD5SUM_CORES,
                   Command("openssl dgst -md5", "openssl dgst -md5 big.bin f*.dat >/dev/null"))),
    Case("verify-mid", "verify: {small_n} × {mid_kib} KiB present",
         tree="mid", state="present", server="http",
         commands=(KANDRELO, MD5SUM, MD5SUM_CORES, OPENSSL_LIST),
         rss=(Rss("verify {small_n} × {mid_kib} KiB", "kandrelo", "{kandrelo} -u {url}",
                  target="peak RSS ≤ 16 MiB, verifying {small_n} × {mid_kib} KiB"),)),
    Case("verify-large", "verify: {large_n} × {large_mib} MiB present",
         tree="large16", state="present", server="http",
         commands=(KANDRELO, MD5SUM, MD5SUM_CORES, OPENSSL_LIST),
         rss=(Rss("verify {large_n} large files", "kandrelo", "{kandrelo} -u {url}",
                  target="peak RSS ≤ 16 MiB, verifying {large_n} × {large_mib} MiB"),)),
    _few("verify-few-a", "few_a"),
    _few("verify-few-b", "few_b"),
    Case("small", "fresh mirror: {small_n} × {small_kib} KiB",
         tree="small", state="fresh", server="http",
         about="The first three peers fetch the checksum list and every file over one"
               " connection reused, then check them; the last three fetch them over eight"
               " connections at once, as kandrelo does, then check them.",
         commands=(
             KANDRELO,
             Command("curl -K + md5sum -c", "curl -q -sS --fail -K {curl_list} && {check}"),
             Command("wget -i + md5sum -c", "wget --no-config -q -i {url_list} && {check}"),
             Command("aria2c -j1 + md5sum -c",
                     "aria2c --no-conf -q -j1 -i {url_list} && {check}")) + WAN_PEERS[:3],
         rss=(Rss("mirror {small_n} small files", "kandrelo", "{kandrelo} -u {url}", fresh=True,
                  target="peak RSS ≤ 16 MiB, mirroring {small_n} small files"
                         " (8 transfers in flight)"),)),
    Case("repair", "repair: {damaged_n} of {small_n} damaged",
         tree="small", state="damaged", server="http",
         about="kandrelo's status is 5, as a mismatch was seen. The peer (bench/peer-repair.sh)"
               " fetches the list, runs md5sum -c, fetches the failed files with curl -K and"
               " checks them again.",
         commands=(Command("kandrelo", KANDRELO.run, status=5),
                   Command("md5sum -c + curl -K + md5sum -c",
                           "sh {bench}/peer-repair.sh {url} >/dev/null"))),
    Case("large", "fresh mirror: 1 × {big_mib} MiB",
         tree="big", state="fresh", server="http",
         commands=(KANDRELO,
                   Command("curl -o + md5sum -c", "curl -q -sS --fail %s && {check}" % CURL_PAIR),
                   Command("curl -o", "curl -q -sS --fail " + CURL_PAIR, peer=False),
                   Command("openssl dgst -md5", "openssl dgst -md5 {tree}/big.bin >/dev/null",
                           makes_tree=False, peer=False)),
         rss=(Rss("mirror the {big_mib} MiB file", "kandrelo", "{kandrelo} -u {url}", fresh=True,
                  target="peak RSS ≤ 16 MiB, mirroring the {big_mib} MiB file"),
              Rss("mirror the {big_mib} MiB file", "curl -o",
                  "curl -q -sS --fail -o big.bin {url}big.bin", fresh=True),
              Rss("mirror the {big_mib} MiB file", "md5sum", "md5sum big.bin"))),
    Case("large-tls", "fresh mirror: 1 × {big_mib} MiB over HTTPS (HTTP/2)",
         tree="big", state="fresh", server="https",
         commands=(KANDRELO,
                   Command("curl --http2 -o + md5sum -c",
                           "curl -q -sS --fail {curl_tls} %s && {check}" % CURL_PAIR),
                   Command("curl --http2 -o", "curl -q -sS --fail {curl_tls} " + CURL_PAIR,
                           peer=False))),
    Case("scale-a", "scale: {scale_a} × {scale_file_b} B present",
         tree="scale-a", state="present", server="http",
         commands=(KANDRELO, MD5SUM, MD5SUM_CORES),
         rss=(Rss("verify a {scale_a}-line manifest", "kandrelo", "{kandrelo} -u {url}"),
              Rss("verify a {scale_a}-line manifest", "md5sum -c", "md5sum -c md5sums.md5"))),
    Case("scale-b", "scale: {scale_b} × {scale_file_b} B present in {scale_folders} folders",
         tree="scale-b", state="present", server="http",
         commands=(KANDRELO, MD5SUM, MD5SUM_CORES, OPENSSL_LIST),
         rss=(Rss("verify a {scale_b}-line manifest", "kandrelo", "{kandrelo} -u {url}",
                  target="peak RSS ≤ 16 MiB, verifying a {scale_b}-line manifest"),
              Rss("verify a {scale_b}-line manifest", "md5sum -c", "md5sum -c md5sums.md5"))),
    Case("verify-many", "verify: {many_n} × {scale_file_b} B present in {scale_folders} folders",
         tree="many", state="present", server="http",
         commands=(KANDRELO, MD5SUM, MD5SUM_CORES, OPENSSL_LIST),
         rss=(Rss("verify a {many_n}-line manifest", "kandrelo", "{kandrelo} -u {url}",
                  target="peak RSS ≤ 16 MiB, verifying a {many_n}-line manifest"),
              Rss("verify a {many_n}-line manifest", "md5sum -c", "md5sum -c md5sums.md5"))),
    _cold("cold-mid", "mid", "{small_n} × {mid_kib} KiB", "cold_mid_threads"),
    _cold("cold-small", "cold-small", "{cold_n} × {cold_kib} KiB", "cold_small_threads"),
    _wan("wan-h1", "wan-http", "HTTP/1.1"),
    _wan("wan-h2", "wan-https", "HTTP/2 over TLS"),
) + DURABLE_CASES + DISK_CASES + (SLOW_FLUSH_CASE,) + REPORT_CASES

GROUPS = {
    "wan": Group(
        title="Wide area: {wan_files} files of {wan_kib} KiB, {wan_delay_ms} ms each way",
        about="Behind a relay on loopback (bench/relay.py) that delays each direction by"
              " {wan_delay_ms} ms; median of {wan_runs} runs, each from an empty directory;"
              " every peer is followed by md5sum -c, as kandrelo checks every digest itself.",
        chart_title="{wan_files} x {wan_kib} KiB at {wan_rtt_ms} ms round trip, parallelism 8"
                    " (median of {wan_runs}; lower is better)"),
    "durable": Group(
        title="Durable writes: kandrelo beside {durable_baseline_revision}, before them",
        about="Each case on a file system of the run's own, the same one for both binaries:"
              " a tmpfs, and XFS in an image file on a loop device. The median of all runs"
              " of each binary, timed in rounds of {durable_runs} runs ({durable_warmup}"
              " warm-up) each, the order reversed every other round: {durable_small_rounds}"
              " rounds for the small files alone, {durable_rounds} with the large file."
              " Before each run the directory is emptied (fresh) and every file system"
              " synced. The rounds' ratios are those of each round's medians: the middle"
              " half of them, and in brackets the lowest and the highest.",
        layout="baseline"),
    "disk": Group(
        title="Durable writes on the machine's disk",
        about="Each case in a folder of the run's own on the root file system, beside"
              " {durable_baseline_revision} (before durable writes) and the cheapest durable"
              " script a user would write: the files fetched as the other cases fetch them,"
              " then `md5sum -c`, then `sync -f` on the folder; the same script without its"
              " flush is shown beside it, and is no peer. The median of all runs of each"
              " command, timed in {disk_rounds} rounds of {durable_runs} runs"
              " ({durable_warmup} warm-up) each, the order reversed every other round. Before"
              " each run the folder is emptied (fresh) or its damaged files put back, and every"
              " file system synced. With dirty data beside, a program of the run's own"
              " (bench/dirty_load.py) keeps rewriting a {dirty_mib} MiB file on the same file"
              " system without a flush, from before the case's first run to after its last,"
              " and each run starts only once /proc/meminfo's Dirty: is back to nine tenths"
              " of that after the sync. Where flushes take {flush_hold_ms} ms, the folder is on"
              " ext4 on a loop device whose image a FUSE process of the run's own serves,"
              " holding each flush (the loop device's cache flush) that long.",
        layout="disk"),
    "report": Group(
        title="Run reports: kandrelo with KANDRELO_REPORT and KANDRELO_METRICS set, beside"
              " the same binary without them",
        about="Both files are written into a folder of the case's own beside its directory,"
              " on the same file system, and are there from the run before, as for a run"
              " started again and again by a timer. The cases with a target are timed in"
              " {report_rounds} rounds of {report_runs} runs ({durable_warmup} warm-up) of"
              " each command, the order reversed every other round, the other in one"
              " hyperfine run of {huge_runs} runs ({huge_warmup} warm-up); the ratio divides"
              " the medians of all runs. After the runs, the report and"
              " the metrics the last run left are read back and must count every entry of the"
              " list as it ended.",
        layout="report"),
}

@dataclass(frozen=True)
class Floor:
    """The least a case's work can take on this machine: label, its column in the
    floors table, and how, the page's words for how it is measured (templates)."""
    label: str
    how: str


FLOORS = {
    "every-core": Floor(
        "MD5 of each file on a core of its own",
        "`openssl dgst -md5`, one core's single-stream MD5, of every file at once, as many"
        " processes as there are cores (`xargs -P`), the files shared among them as evenly as"
        " whole files go: the time of the slowest core's share, as no lane can split a file's"
        " single stream. Beside it, `openssl dgst -md5` of one file alone."),
    "read": Floor(
        "read by {readers} readers, nothing digested",
        "the same files read from the disk by as many readers at once, with the page cache"
        " dropped before each run as for kandrelo, nothing digested: the faster of"
        " bench/read_floor.cpp (a native program, whose threads take the files in the list's"
        " order and read each to its end in 256 KiB reads) and as many `cat` at once"
        " (`xargs -P`, the files shared evenly), so that the floor is never a slow reader's."),
}

# In the chart's order; the targets table takes those with a limit, in the same order.
def _few_ratios(which, limit):
    """A release directory's few large files: beside md5sum -c (its target limit), in
    CPU time, and beside their floor."""
    case, files = "verify-few-" + which, "{few_%s} x {few_mib} MiB" % which
    return (Ratio("few-%s-md5sum" % which, case, ("md5sum -c",), "verify %s / md5sum -c" % files,
                  "verify {few_%s} × {few_mib} MiB ≤ %.2f × `md5sum -c`" % (which, limit), limit),
            Ratio("few-%s-md5sum-cpu" % which, case, ("md5sum -c",),
                  "verify %s / md5sum -c, CPU time" % files, time="cpu"),
            Ratio("few-%s-floor" % which, case, (EVERY_CORE.name,),
                  "verify %s / its floor" % files, floor="every-core"))


RATIOS = (
    Ratio("verify-md5sum", "verify", ("md5sum -c",), "verify / md5sum -c",
          "verify {big_mib} MiB + {small_n} × {small_kib} KiB ≤ 0.77 × `md5sum -c`"
          " (one noisy run's figure from before the vector digests)", 0.77),
    Ratio("verify-baseline", "verify", (BASELINE.name,), "verify / kandrelo before the lanes",
          "verify {big_mib} MiB + {small_n} × {small_kib} KiB no slower than kandrelo before"
          " the vector digests ({baseline_revision}), in the same run", 1.0),
    Ratio("verify-md5sum-cpu", "verify", ("md5sum -c",), "verify / md5sum -c, CPU time",
          time="cpu"),
    Ratio("verify-openssl", "verify", ("openssl dgst -md5",), "verify / openssl dgst -md5",
          "aim: verify within 5 % of `openssl dgst -md5`", 1.05),
    Ratio("small-curl", "small", ("curl -K + md5sum -c",), "small mirror / curl -K",
          "small-file mirror ≤ 1.0 × `curl -K` + `md5sum -c`", 1.0),
    Ratio("small-wget", "small", ("wget -i + md5sum -c",), "small mirror / wget -i",
          "small-file mirror faster than `wget -i` + `md5sum -c`", 1.0, strict=True),
    Ratio("small-aria2c", "small", ("aria2c -j1 + md5sum -c",), "small mirror / aria2c -j1"),
    Ratio("mid-md5sum", "verify-mid", ("md5sum -c",),
          "verify {small_n} x {mid_kib} KiB / md5sum -c",
          "verify {small_n} × {mid_kib} KiB ≤ 0.07 × `md5sum -c`", 0.07),
    Ratio("mid-md5sum-cpu", "verify-mid", ("md5sum -c",),
          "verify {small_n} x {mid_kib} KiB / md5sum -c, CPU time", time="cpu"),
    Ratio("mid-openssl", "verify-mid", ("openssl dgst -md5",),
          "verify {small_n} x {mid_kib} KiB / openssl dgst -md5"),
    Ratio("large16-md5sum", "verify-large", ("md5sum -c",),
          "verify {large_n} x {large_mib} MiB / md5sum -c",
          "verify {large_n} × {large_mib} MiB ≤ 0.35 × `md5sum -c`", 0.35),
    Ratio("large16-md5sum-cpu", "verify-large", ("md5sum -c",),
          "verify {large_n} x {large_mib} MiB / md5sum -c, CPU time", time="cpu"),
    *_few_ratios("a", 0.28),
    *_few_ratios("b", 0.17),
    Ratio("large-curl-md5sum", "large", ("curl -o + md5sum -c",),
          "large mirror / curl -o + md5sum",
          "large-file mirror ≤ 1.05 × `curl -o` + `md5sum`", 1.05),
    Ratio("large-curl", "large", ("curl -o",), "large mirror / curl -o alone"),
    Ratio("large-floor", "large", ("curl -o", "openssl dgst -md5"),
          "large mirror / slower of curl -o and openssl alone",
          "fresh {big_mib} MiB ≤ 1.10 × the slower of `curl -o` alone and"
          " `openssl dgst -md5` alone", 1.10, combine="max"),
    Ratio("large-tls-curl", "large-tls", ("curl --http2 -o",),
          "large mirror over HTTPS, HTTP/2 / curl -o alone",
          "large-file mirror over HTTPS (HTTP/2) ≤ 1.10 × `curl --http2 -o` alone", 1.10),
    Ratio("repair-peer", "repair", ("md5sum -c + curl -K + md5sum -c",),
          "repair / md5sum+curl"),
    Ratio("scale-a", "scale-a", ("md5sum -c",), "{scale_a} entries / md5sum -c"),
    Ratio("scale-b", "scale-b", ("md5sum -c",), "{scale_b} entries / md5sum -c",
          "verify {scale_b} × {scale_file_b} B in {scale_folders} folders"
          " ≤ 0.60 × `md5sum -c`", 0.60),
    Ratio("scale-b-cpu", "scale-b", ("md5sum -c",), "{scale_b} entries / md5sum -c, CPU time",
          "same, CPU time ≤ 1.25 × `md5sum -c`", 1.25, time="cpu"),
    Ratio("many-md5sum", "verify-many", ("md5sum -c",), "{many_n} entries / md5sum -c",
          "verify {many_n} × {scale_file_b} B in {scale_folders} folders"
          " ≤ 0.45 × `md5sum -c`", 0.45),
    Ratio("many-md5sum-cpu", "verify-many", ("md5sum -c",),
          "{many_n} entries / md5sum -c, CPU time",
          "same, CPU time ≤ 1.00 × `md5sum -c`", 1.00, time="cpu"),
    Ratio("cold-mid-floor", "cold-mid", FLOOR_PEERS,
          "cold {small_n} x {mid_kib} KiB / reading them",
          "cold {small_n} × {mid_kib} KiB ≤ 1.25 × reading the files with"
          " {cold_mid_threads} readers", 1.25, floor="read"),
    Ratio("cold-mid-md5sum", "cold-mid", ("md5sum -c",),
          "cold {small_n} x {mid_kib} KiB / md5sum -c"),
    Ratio("cold-small-floor", "cold-small", FLOOR_PEERS,
          "cold {cold_n} x {cold_kib} KiB / reading them",
          "cold {cold_n} × {cold_kib} KiB ≤ 1.15 × reading the files with"
          " {cold_small_threads} readers", 1.15, floor="read"),
    Ratio("cold-small-md5sum", "cold-small", ("md5sum -c",),
          "cold {cold_n} x {cold_kib} KiB / md5sum -c"),
    Ratio("wan-h1", "wan-h1", WAN_PEER_NAMES, "wide area HTTP/1.1 / fastest peer",
          "wide area, HTTP/1.1: ≤ 1.0 × the fastest of the four peers", 1.0),
    Ratio("wan-h2", "wan-h2", WAN_PEER_NAMES, "wide area HTTP/2 / fastest peer",
          "wide area, HTTP/2 over TLS: ≤ 1.0 × the fastest of the four peers", 1.0),
)


def _durable_ratio(work, fs):
    name, row, _, _, limit, _ = work
    case = "durable-%s-%s" % (name, fs)
    return Ratio(case, case, (DURABLE_BASELINE.name,),
                 "durable %s on %s / {durable_baseline_revision}" % (name, fs),
                 "%s on %s ≤ %.2f × kandrelo before durable writes"
                 " ({durable_baseline_revision}), in the same run" % (row, FILE_SYSTEMS[fs], limit),
                 limit)


RATIOS += tuple(_durable_ratio(work, fs) for work in DURABLE_WORK for fs in DURABLE_FS)


def _disk_ratios(work):
    """The work on the disk beside the durable script and beside the baseline, alone and
    with dirty data beside; and kandrelo with the dirty data over kandrelo without."""
    name, _, _, state = work
    alone, dirty = "disk-" + name, "disk-%s-dirty" % name
    script = DISK_PEER[state]
    out = ()
    for case, what in ((alone, ""), (dirty, ", dirty data beside")):
        out += (Ratio(case + "-script", case, (script,), "disk %s%s / %s" % (name, what, script)),
                Ratio(case + "-baseline", case, (DURABLE_BASELINE.name,),
                      "disk %s%s / {durable_baseline_revision}" % (name, what)))
    return out + (Ratio(dirty, dirty, ("kandrelo",), "disk %s: with dirty data / without" % name,
                        peer_case=alone, chart=False),)


RATIOS += tuple(r for work in DISK_WORK for r in _disk_ratios(work))
RATIOS += (Ratio("slow-flush-small-script", "slow-flush-small", (DISK_PEER["fresh"],),
                 "small, flushes of {flush_hold_ms} ms / %s" % DISK_PEER["fresh"]),
           Ratio("slow-flush-small-baseline", "slow-flush-small", (DURABLE_BASELINE.name,),
                 "small, flushes of {flush_hold_ms} ms / {durable_baseline_revision}"))
RATIOS += (
    Ratio("report-rest", "report-rest", (WITHOUT_REPORTS.name,),
          "reports at rest, {many_n} entries / without",
          "both reports, at rest: {many_n} × {scale_file_b} B present ≤ 1.02 × kandrelo"
          " without them", 1.02),
    Ratio("report-small", "report-small", (WITHOUT_REPORTS.name,),
          "reports, fresh {small_n} x {small_kib} KiB / without",
          "both reports, fresh mirror: {small_n} × {small_kib} KiB ≤ 1.02 × kandrelo"
          " without them", 1.02),
    Ratio("report-huge", "report-huge", (WITHOUT_REPORTS.name,),
          "reports, {huge_n} entries, {huge_missing} not found / without"),
)


def _peers(case):
    """The commands of a case that do its whole work, kandrelo's peers."""
    return tuple(c.name for c in case.commands if c.peer and c.name != "kandrelo")


# Each case beside its strongest peer, the fastest of those that do its whole work.
BEST_RATIOS = tuple(Ratio(c.name + "-best", c.name, _peers(c), c.name + " / fastest peer")
                    for c in CASES if _peers(c))

# The scale section: the cases of a growing manifest, with their peak memory rows.
SCALE_CASES = (("scale-a", "scale_a", "verify a {scale_a}-line manifest"),
               ("verify-many", "many_n", "verify a {many_n}-line manifest"),
               ("scale-b", "scale_b", "verify a {scale_b}-line manifest"))


def case_named(name):
    for case in CASES:
        if case.name == name:
            return case
    raise KeyError(name)


def select(names):
    """The cases named, or of the groups named, in the suite's order; all for none."""
    if not names:
        return CASES
    unknown = set(names) - {c.name for c in CASES} - {c.group for c in CASES if c.group}
    if unknown:
        raise KeyError(", ".join(sorted(unknown)))
    return tuple(c for c in CASES if c.name in names or (c.group and c.group in names))
