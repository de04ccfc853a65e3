"""--profile: where kandrelo's time goes, on reduced cases of the run's trees.

User-space instructions under callgrind, and system calls counted by perf on
the kernel's tracepoints where the kernel lets us; each part is left out, with
the reason on standard error, where its tool is missing.  Returns Markdown.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys

import fixtures

SYSCALLS = ("newstat newfstatat statx newfstat openat read write close fadvise64 lseek"
            " rt_sigprocmask rename renameat2 unlink getrandom socket connect sendto recvfrom"
            " poll ppoll fcntl getsockopt setsockopt mmap munmap brk clock_gettime").split()

TIDY = ((r"  +", " "), (r"\[/usr/lib/x86_64-linux-gnu/([^]]*)\]", r"[\1]"),
        (r"\[[^]]*/kandrelo\]", "[kandrelo]"),
        (r"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
         "std::string"),
        (r"std::basic_string_view<char, std::char_traits<char> >", "std::string_view"))


def top_entries(annotated, n=10):
    """The totals line and the first n entries of callgrind_annotate's output."""
    out, rules = [], 0
    for line in annotated.splitlines():
        if "PROGRAM TOTALS" in line:
            out.append(line)
        elif re.fullmatch(r"-+", line):
            rules += 1
        elif rules >= 3 and line.strip():
            out.append(line)
            if len(out) > n:
                break
    for pattern, repl in TIDY:
        out = [re.sub(pattern, repl, line) for line in out]
    return out


def syscall_counts(csv_text):
    """{system call: count} from `perf stat -x,` output ("all" for every call)."""
    counts = {}
    for line in csv_text.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].isdigit():
            name = re.sub(r"^(raw_)?syscalls:sys_enter_?", "", fields[2]) or "all"
            counts[name] = int(fields[0])
    return counts


def syscall_table(title, entries, a, a_name, b, b_name):
    """The calls either program makes at least once per ten entries."""
    lines = ["#### system calls: %s (per entry: divided by %d)" % (title, entries), "",
             "| system call | %s | per entry | %s | per entry |" % (a_name, b_name),
             "|---|---:|---:|---:|---:|"]
    for call in a:
        x, y = a.get(call, 0), b.get(call, 0)
        if call == "all" or x >= entries / 10 or y >= entries / 10:
            lines.append("| %s | %d | %.2f | %d | %.2f |" % (call, x, x / entries, y, y / entries))
    return lines + [""]


def _sh(command, cwd):
    return subprocess.run(["sh", "-c", command], cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode


def profile(run):
    p, K = run.params, run.K
    base = "http://127.0.0.1:%d/dl/" % run.nginx.port
    work = os.path.join(run.work, "profile")
    mib = min(p["big_mib"], 64)
    # A slice of the large file, served and present.
    served = os.path.join(run.trees.www, "dl", "cg-large")
    os.makedirs(served)
    run.trees.build("big")
    with open(os.path.join(run.trees.path("big"), "big.bin"), "rb") as f:
        data = f.read(mib << 20)
    with open(os.path.join(served, "slice.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(served, "md5sums.md5"), "w") as f:
        f.write("%s  slice.bin\n" % hashlib.md5(data).hexdigest())
    del data
    present = os.path.join(work, "cg-verify")
    os.makedirs(present)
    fixtures.link_files(served, present, ["slice.bin"])
    run.trees.build("small")
    scale = os.path.join(work, "scale-a")
    fixtures.place(run.trees, "scale-a", "present", scale)
    fresh = os.path.join(work, "fresh")
    n = p["scale_a"]
    runs = (("verify one %d MiB file" % mib, present, False, base + "cg-large/"),
            ("fresh mirror of one %d MiB file" % mib, fresh, True, base + "cg-large/"),
            ("fresh mirror of %d x %d KiB" % (p["small_n"], p["small_kib"]), fresh, True,
             base + "small/"),
            ("verify a %d-line manifest" % n, scale, False, base + "scale-a/"))
    out = ["From `--profile`, on reduced cases of the same trees. Callgrind: kandrelo under",
           "`valgrind --tool=callgrind`, the top entries by own (exclusive) instruction count;",
           "it sees user space only (`???:0x...` is a function of a library without symbols).",
           "System calls: counted with `perf stat` on the kernel's system call tracepoints,",
           "for the calls made at least once per ten entries.", ""]

    def empty(folder):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

    if shutil.which("valgrind") and shutil.which("callgrind_annotate"):
        for title, folder, is_fresh, url in runs:
            if is_fresh:
                empty(folder)
            cg = os.path.join(run.raw, "callgrind." + re.sub(r"\W+", "-", title))
            _sh("valgrind --tool=callgrind --callgrind-out-file=%s %s -u %s" % (cg, K, url), folder)
            annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", cg],
                                       capture_output=True, text=True).stdout
            out += ["#### callgrind: " + title, "", "```"] + top_entries(annotated) + ["```", ""]
            os.remove(cg)
    else:
        print("valgrind is not installed: no callgrind profile", file=sys.stderr)
    if shutil.which("perf") and _sh("perf stat -e raw_syscalls:sys_enter true", "/") == 0:
        events = ["-e", "raw_syscalls:sys_enter"]
        for call in SYSCALLS:
            if any(os.path.isdir("%s/events/syscalls/sys_enter_%s" % (t, call))
                   for t in ("/sys/kernel/tracing", "/sys/kernel/debug/tracing")):
                events += ["-e", "syscalls:sys_enter_" + call]

        def counts(folder, command, is_fresh):
            if is_fresh:
                empty(folder)
            csv = os.path.join(run.raw, "perf.csv")
            subprocess.run(["perf", "stat", "-x,", "-o", csv] + events
                           + ["--", "sh", "-c", command],
                           cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(csv) as f:
                return syscall_counts(f.read())

        out += syscall_table("verify a %d-line manifest" % n, n,
                             counts(scale, "%s -u %sscale-a/" % (K, base), False), "kandrelo",
                             counts(scale, "md5sum -c md5sums.md5", False), "md5sum -c")
        curl_list, _ = fixtures.write_lists(base + "small/", os.path.join(
            run.trees.path("small"), "md5sums.md5"), os.path.join(run.lists, "profile-small"))
        out += syscall_table(
            "fresh mirror of %d x %d KiB" % (p["small_n"], p["small_kib"]), p["small_n"],
            counts(fresh, "%s -u %ssmall/" % (K, base), True), "kandrelo",
            counts(fresh, "curl -q -sS --fail -K %s && md5sum -c md5sums.md5" % curl_list, True),
            "curl -K + md5sum -c")
    else:
        print("perf cannot count system calls here: no system call counts", file=sys.stderr)
    return "\n".join(out)
