"""The page and charts, written whole from a run's results and cases.py.

Every figure comes from the results; every verdict is computed from its figure,
so a target without one is "not measured", never met.  The hand-written part
(bench/notes.md) is included as it is, with its {{...}} fields filled in from
the same results (see fill_notes).
"""

import os
import re
import statistics
import subprocess
import tempfile

import cases as C

NOT_MEASURED = "**not measured**"


# ---------------------------------------------------------------------------- figures
def command(results, case, name):
    """The figures of one command of one case, or None where it did not run."""
    for c in results["cases"].get(case, {}).get("commands", ()):
        if c["name"] == name:
            return c
    return None


def seconds(fig, time="wall"):
    """A command's figure: the median elapsed time, or the mean CPU time."""
    return fig["median"] if time == "wall" else fig["user"] + fig["system"]


def ratio_parts(results, r):
    """(kandrelo's figure / the peer's, the peer's name, the peer's figure) for a
    Ratio; (None, None, None) where any of the figures it needs is missing."""
    k = command(results, r.case, "kandrelo")
    peers = [command(results, r.peer_case or r.case, p) for p in r.peers]
    if k is None or not peers or None in peers:
        return None, None, None
    pick = min if r.combine == "min" else max
    peer = pick(peers, key=lambda f: seconds(f, r.time))
    base = seconds(peer, r.time)
    if not base:
        return None, None, None
    return seconds(k, r.time) / base, peer["name"], base


def ratio(results, r):
    return ratio_parts(results, r)[0]


def verdict(value, limit, strict=False):
    """met / missed against a limit that value must not pass (strict: must stay under)."""
    if value is None:
        return NOT_MEASURED
    ok = value < limit if strict else value <= limit
    if ok:
        return "met (%.0f %% under)" % ((1 - value / limit) * 100)
    return "**missed by %.1f %%**" % ((value / limit - 1) * 100)


def rss_verdict(kib, limit_kib):
    if kib is None:
        return NOT_MEASURED
    if kib <= limit_kib:
        return "met (%.1f MiB)" % (kib / 1024)
    return "**missed by %.1f MiB (%.0f %%)**" % ((kib - limit_kib) / 1024,
                                                (kib / limit_kib - 1) * 100)


def rss_of(results, label, tool):
    for row in results["rss"]:
        if row["label"] == label and row["tool"] == tool:
            return row["kib"]
    return None


def fmt(template, results):
    return template.format(**results["params"])


# ---------------------------------------------------------------------------- tables
def table(head, align, rows):
    lines = ["| %s |" % " | ".join(head), "|%s|" % "|".join(align)]
    lines += ["| %s |" % " | ".join(str(c) for c in row) for row in rows]
    return lines


def measured(results):
    """(case, its results) for each case that ran, in the suite's order."""
    return [(c, results["cases"][c.name]) for c in C.CASES if c.name in results["cases"]]


def timing_rows(results):
    rows = []
    for case, got in measured(results):
        k = command(results, case.name, "kandrelo")
        for c in got["commands"]:
            if c is k or k is None:
                r = rc = "—"
            else:
                r, rc = (_quotient(seconds(k, t), seconds(c, t)) for t in ("wall", "cpu"))
            rows.append((got["title"], c["name"], "%.3f" % c["median"], "%.3f" % c["min"],
                         "%.3f" % c["max"], "%.3f" % c["user"], "%.3f" % c["system"], r, rc))
    return rows


def _quotient(a, b):
    return "%.3f" % (a / b) if b else "—"


def command_lines(results):
    out = []
    for case, got in measured(results):
        rounds = got.get("rounds")
        runs = ("%d runs in %d rounds" % (got["runs"], rounds) if rounds
                else "%d runs" % got["runs"])
        warmup = "%d warm-up%s" % (got["warmup"], " a round" if rounds else "")
        out.append("- **%s** (`%s`; %s; %s%s; load average %s as it began)%s"
                   % (got["title"], case.name, got["state"], runs,
                      ", " + warmup if got["warmup"] else "",
                      got["load"], " " + got["about"] if got["about"] else ""))
        for c in got["commands"]:
            out.append("  - %s: `%s`%s" % (c["name"], c["shell"],
                                           " (before each run: `%s`)" % c["prepare"]
                                           if c["prepare"] else ""))
    return out


def target_rows(results):
    rows = []
    for r in C.RATIOS:
        if r.limit:
            value = ratio(results, r)
            rows.append((fmt(r.target, results), "—" if value is None else "%.3f" % value,
                         verdict(value, r.limit, r.strict)))
    limit = results["params"]["rss_limit_kib"]
    for case in C.CASES:
        for rss in case.rss:
            if rss.target:
                kib = rss_of(results, fmt(rss.label, results), rss.tool)
                rows.append((fmt(rss.target, results), "—" if kib is None else "%d KiB" % kib,
                             rss_verdict(kib, limit)))
    reference = md5_reference(results)
    if reference:
        rows.append(reference)
    return rows


def md5_reference(results):
    """How the verify case compares with MD5 alone at one core's speed."""
    k = command(results, "verify", "kandrelo")
    kbs, size = results.get("md5_kbs"), results["params"].get("verify_bytes")
    if not (k and kbs and size):
        return None
    floor = size / (kbs * 1000)
    return ("(for reference) MD5 of the same %.0f MiB at `openssl speed`'s %.0f MiB/s: %.3f s"
            % (size / 1048576, mib_per_s(kbs), floor), "%.3f" % (k["median"] / floor), "—")


def mib_per_s(kbs):
    """MiB/s from openssl speed's figure, which counts thousands of bytes."""
    return kbs * 1000 / 1048576


def group_table(results, group):
    """Rows of a group's table (a command a row, a case a column), and the columns."""
    members = [c for c in C.CASES if c.group == group and c.name in results["cases"]]
    names = [c.name for c in members[0].commands] if members else []
    rows = []
    for name in names:
        cells = []
        for case in members:
            fig = command(results, case.name, name)
            cells.append(None if fig is None else fig["median"])
        rows.append((name, cells))
    return rows, [c.column for c in members]


def baseline_rows(results, group):
    """Rows of a "baseline" group's table: a case a row, kandrelo beside its
    baseline, their ratio, the range of the rounds' ratios, and its verdict."""
    ratios = {r.case: r for r in C.RATIOS if r.limit}
    skipped = {s["case"]: s["why"] for s in results.get("skipped", ())}
    rows = []
    for case in C.CASES:
        if case.group != group or (case.name not in results["cases"]
                                   and case.name not in skipped):
            continue
        head = (fmt(case.row, results), case.column)
        r = ratios.get(case.name)
        target = "≤ %.2f" % r.limit if r else "—"
        if case.name in skipped:
            rows.append(head + ("skipped: %s" % skipped[case.name], "—", "—", "—", target,
                                NOT_MEASURED))
            continue
        k = command(results, case.name, "kandrelo")
        b = command(results, case.name, C.BASELINES[case.baseline].command.name)
        value = ratio_parts(results, r)[0] if r else _ratio_of(k, b)
        rows.append(head + (_spread(k), _spread(b), "—" if value is None else "%.3f" % value,
                            _round_range(k, b), target,
                            verdict(value, r.limit, r.strict) if r else "—"))
    return rows


def _ratio_of(a, b):
    return a["median"] / b["median"] if a and b and b["median"] else None


def _spread(fig):
    """A command's median with its fastest and slowest runs."""
    if fig is None:
        return "—"
    return "%.3f (%.3f–%.3f)" % (fig["median"], fig["min"], fig["max"])


def _round_range(k, b):
    """The middle half of the rounds' ratios of medians (from four rounds on), and
    the lowest and the highest of them."""
    if not (k and b and k.get("round_medians") and b.get("round_medians")):
        return "—"
    got = [x / y for x, y in zip(k["round_medians"], b["round_medians"]) if y]
    if not got:
        return "—"
    extremes = "%.3f–%.3f" % (min(got), max(got))
    if len(got) < 4:
        return extremes
    q1, _, q3 = statistics.quantiles(got, n=4)
    return "%.3f–%.3f (%s)" % (q1, q3, extremes)


def baseline_group_lines(results, name, group):
    rows = baseline_rows(results, name)
    if not rows:
        return []
    members = [c for c in C.CASES if c.group == name]
    baseline = C.BASELINES[members[0].baseline].command.name
    out = ["", "## " + fmt(group.title, results), "", fmt(group.about, results), ""]
    out += table(("work", "file system", "kandrelo s (min–max)", "`%s` s (min–max)" % baseline,
                  "ratio of medians", "rounds' ratios: middle half (all)", "target",
                  "verdict"),
                 ("---", "---") + ("---:",) * 5 + ("---",), rows)
    out += file_system_lines(results, members)
    return out


def file_system_lines(results, members):
    """What each file system of a group's cases was, where any was made."""
    kinds = {c.fs for c in members}
    made = [(k, v) for k, v in results.get("file_systems", {}).items() if k in kinds]
    return [""] + ["- %s: %s" % (fmt(C.FILE_SYSTEMS.get(k, k), results), v)
                   for k, v in made] if made else []


def _seconds(fig):
    return "—" if fig is None else "%.3f" % fig["median"]


def _value(v):
    return "—" if v is None else "%.3f" % v


def dirty_range(kib):
    """Dirty: at the starts of the runs, in MiB: the lowest and the highest."""
    if not kib:
        return "—"
    return "%.0f–%.0f" % (min(kib) / 1024, max(kib) / 1024)


def disk_rows(results, group):
    """Rows of a "disk" group's table: a case a row, kandrelo beside its baseline, the
    durable script and the same without its flush; kandrelo over each, and with the
    dirty data over without (for kandrelo and for the script)."""
    skipped = {s["case"]: s["why"] for s in results.get("skipped", ())}
    ratios = {r.id: r for r in C.RATIOS}
    rows = []
    for case in C.CASES:
        if case.group != group or (case.name not in results["cases"]
                                   and case.name not in skipped):
            continue
        head = (fmt(case.row, results), fmt(case.column, results))
        if case.name in skipped:
            rows.append(head + ("skipped: %s" % skipped[case.name],) + ("—",) * 8)
            continue
        script, bare = (c.name for c in case.commands[1:3])
        k = command(results, case.name, "kandrelo")
        s = command(results, case.name, script)
        alone = ratios.get(case.name)  # the dirty case's ratio to the case alone
        if alone:
            against = (ratio(results, alone),
                       _ratio_of(s, command(results, alone.peer_case, script)))
        else:
            against = (None, None)
        rows.append(head + (
            _seconds(k),
            _seconds(command(results, case.name, C.BASELINES[case.baseline].command.name)),
            _seconds(s), _seconds(command(results, case.name, bare)),
            _value(ratio(results, ratios[case.name + "-script"])),
            _value(ratio(results, ratios[case.name + "-baseline"]))) + tuple(
            _value(v) for v in against) + (
            dirty_range(results["cases"][case.name].get("dirty_kib")),))
    return rows


def disk_group_lines(results, name, group):
    rows = disk_rows(results, name)
    if not rows:
        return []
    members = [c for c in C.CASES if c.group == name]
    revision = results["params"][C.BASELINES[members[0].baseline].param]
    out = ["", "## " + fmt(group.title, results), "", fmt(group.about, results), ""]
    out += table(("work", "beside", "kandrelo s", "`%s` s" % revision, "script + `sync -f` s",
                  "script, no flush s", "kandrelo / script + `sync -f`",
                  "kandrelo / `%s`" % revision, "dirty / alone: kandrelo",
                  "dirty / alone: script + `sync -f`", "Dirty: at the runs' starts, MiB"),
                 ("---", "---") + ("---:",) * 9, rows)
    out += ["", "Seconds are medians. The script is `%s` for a fresh mirror and `%s` for the"
            " repair (bench/peer-repair.sh); \"dirty / alone\" divides a command's median with"
            " the other program's dirty data beside by its median without."
            % (C.FRESH_SCRIPT.format(curl_list="LIST", check=C.CHECK) + C.SYNC,
               C.REPAIR_SCRIPT.format(bench="bench", url="URL") + C.SYNC)]
    return out + file_system_lines(results, members)


def report_rows(results, group):
    """Rows of a "report" group's table: a case a row, kandrelo with both reports beside
    itself without them, their ratio and verdict, what the reports held, and the peak
    memory of the case's runs with and without them."""
    ratios = {r.case: r for r in C.RATIOS}
    skipped = {s["case"]: s["why"] for s in results.get("skipped", ())}
    files = results.get("reports", {})
    rows = []
    for case in C.CASES:
        if case.group != group or (case.name not in results["cases"]
                                   and case.name not in skipped):
            continue
        r = ratios[case.name]
        head = (fmt(case.row, results), "≤ %.2f" % r.limit if r.limit else "—")
        if case.name in skipped:
            rows.append(head + ("skipped: %s" % skipped[case.name],) + ("—",) * 6
                        + (NOT_MEASURED if r.limit else "—",))
            continue
        value = ratio(results, r)
        got = files.get(case.name)
        kib = [rss_of(results, fmt(rss.label, results), rss.tool) for rss in case.rss]
        k, without = (command(results, case.name, n) for n in ("kandrelo", r.peers[0]))
        rows.append(head + (
            _spread(k), _spread(without), _value(value), _round_range(k, without),
            "—" if not got else "%d B, %d B" % (got["report_bytes"], got["metrics_bytes"]),
            "—" if not got else "%d + %d" % (got["entries"], got["entries_left_out"]),
            " / ".join("—" if x is None else "%d KiB" % x for x in kib) or "—",
            verdict(value, r.limit, r.strict) if r.limit else "—"))
    return rows


def report_group_lines(results, name, group):
    rows = report_rows(results, name)
    if not rows:
        return []
    out = ["", "## " + fmt(group.title, results), "", fmt(group.about, results), ""]
    out += table(("work", "target", "with both reports s (min–max)",
                  "without s (min–max)", "with / without",
                  "rounds' ratios: middle half (all)", "report.json, metrics",
                  "entries listed + left out", "peak RSS with / without", "verdict"),
                 ("---", "---") + ("---:",) * 7 + ("---",), rows)
    return out + file_system_lines(results, [c for c in C.CASES if c.group == name])


def best_rows(results):
    """Rows of the table of each case beside its strongest peer: the fastest of the
    commands that do the case's whole work, and the case's other ratios."""
    rows = []
    for r in C.BEST_RATIOS:
        value, peer, base = ratio_parts(results, r)
        if value is None:
            continue
        others = [(fmt(o.label, results), ratio(results, o)) for o in C.RATIOS
                  if o.case == r.case and not o.peer_case and o.time == "wall"
                  and set(o.peers) not in ({peer}, set(r.peers))]
        rows.append((results["cases"][r.case]["title"], "`%s`" % peer, "%.3f" % base,
                     _seconds(command(results, r.case, "kandrelo")), "%.3f" % value,
                     "; ".join("%s %.3f" % (label, v) for label, v in others if v is not None)
                     or "—"))
    return rows


def best_lines(results):
    rows = best_rows(results)
    if not rows:
        return []
    return ["", "## Beside the strongest peer", "",
            "Each case's fastest peer: the least median of the commands that do the case's"
            " whole work (fetch and check, or check), not counting floors, commands that do"
            " one part of it, nor scripts shown without the flush kandrelo makes.", ""] + table(
        ("case", "fastest peer", "its median s", "kandrelo s", "kandrelo / fastest peer",
         "the case's other ratios (wall time)"), ("---", "---", "---:", "---:", "---:", "---"),
        rows)


def timeline_lines(results):
    t = results.get("timeline")
    if not t or not t["answers"]:
        return []
    rtt = results["params"]["wan_rtt_ms"] / 1000
    floor = 4 * rtt
    return [
        "Timeline of one kandrelo run more over HTTP/2 (times from its start, at the server):",
        ""] + table(("event", "s"), ("---", "---:"), (
            ("manifest answered", "%.3f" % t["answers"][0]),
            ("last file answered", "%.3f" % t["answers"][-1]),
            ("run over (kandrelo exited)", "%.3f" % t["run"]))) + [
        "",
        "%d requests on %d connection(s). The round trips the protocol needs: TCP (1), TLS 1.3"
        " (1), the manifest (1), the files (1 at the least): %.2f s at %d ms; kandrelo took"
        " %.2f s, %.2f s past that floor." % (len(t["answers"]), t["connections"], floor,
                                              results["params"]["wan_rtt_ms"], t["run"],
                                              t["run"] - floor)]


def scale_lines(results):
    rows, per = [], []
    for case, count_key, rss_label in C.SCALE_CASES:
        k, m = command(results, case, "kandrelo"), command(results, case, "md5sum -c")
        if not (k and m):
            continue
        n = results["params"][count_key]
        kib = rss_of(results, fmt(rss_label, results), "kandrelo")
        per.append((n, k["median"] / n))
        rows.append((n, "%.3f" % k["median"], "%.2f" % (k["median"] / n * 1e6),
                     "%.3f" % m["median"], "%.2f" % (m["median"] / n * 1e6),
                     "—" if kib is None else "%d KiB" % kib))
    if not rows:
        return []
    out = table(("entries", "kandrelo median s", "µs per entry", "`md5sum -c` median s",
                 "µs per entry", "kandrelo peak RSS"), ("---:",) * 6, rows)
    if len(per) >= 2:
        out += ["", "Time per entry at %d entries / at %d entries: %.2f (1.00 is exactly linear)."
                % (per[-1][0], per[0][0], per[-1][1] / per[0][1])]
    return out


def floor_rows(results):
    """Rows of the floors table: a Ratio with a floor a row, the case's figures beside
    the floor's, or why the case was skipped."""
    skipped = {s["case"]: s["why"] for s in results.get("skipped", ())}
    limits = {}
    for r in C.RATIOS:
        if r.limit and r.time == "wall":
            limits.setdefault(r.case, []).append(
                "≤ %.2f × %s" % (r.limit, "the floor" if r.floor else
                                 " and ".join("`%s`" % p for p in r.peers)))
    rows = []
    for r in C.RATIOS:
        if not r.floor:
            continue
        case = C.case_named(r.case)
        title = results["cases"].get(r.case, {}).get("title") or fmt(case.title, results)
        how = C.FLOORS[r.floor].label.format(
            readers=results["params"].get(case.readers, "?") if case.readers else "?")
        targets = "; ".join(limits.get(r.case, ())) or "—"
        if r.case in skipped:
            rows.append((title, how, "skipped: %s" % skipped[r.case], "—", "—", "—", "—",
                         targets))
            continue
        value, peer, floor = ratio_parts(results, r)
        k, m = command(results, r.case, "kandrelo"), command(results, r.case, "md5sum -c")
        rows.append((title, how, "—" if peer is None else "%.3f (%s)" % (floor, peer),
                     "—" if k is None else "%.3f" % k["median"],
                     "—" if value is None else "%.3f" % value,
                     "—" if not (floor and m) else "%.3f" % (floor / m["median"]),
                     "—" if not (k and m) else "%.3f" % (k["median"] / m["median"]), targets))
    return rows


def floor_lines(results):
    rows = floor_rows(results)
    if not rows or all(row[3] == "—" and not row[2].startswith("skipped") for row in rows):
        return []
    out = ["", "## Floors", "",
           "The least each of these cases' work can take on this machine, timed in the same",
           "hyperfine run as kandrelo (median seconds): what no verify of those files can go",
           "below, whatever it does. \"floor / `md5sum -c`\" is the best ratio to `md5sum -c`",
           "this machine allows.", ""]
    used = dict.fromkeys(r.floor for r in C.RATIOS if r.floor)
    out += ["- %s: %s" % (C.FLOORS[key].label.replace("{readers}", "N"),
                          fmt(C.FLOORS[key].how, results)) for key in used]
    if results.get("cold_disk"):
        out += ["- The cold trees were on %s." % results["cold_disk"]]
    out += [""] + table(("case", "floor", "floor s", "kandrelo s",
                         "kandrelo / floor", "floor / `md5sum -c`", "kandrelo / `md5sum -c`",
                         "targets"), ("---", "---") + ("---:",) * 5 + ("---",), rows)
    return out


# ---------------------------------------------------------------------------- notes
def fill_notes(text, results):
    """The notes with each {{kind:argument}} replaced by its figure from results:
    ratio:ID, peer:ID and base:ID (a Ratio's value, the peer it divides by and
    that peer's seconds); median:, min:, user:, system:, cpu:CASE/COMMAND (seconds);
    param:NAME and run:FIELD (the run's load_start, load_end, ...); md5_mibs
    (one core's MD5 speed); md5_big_s (that core's time for
    the large file).  A field without a figure reads "(not measured)"; one the
    driver does not know is an error, so that a typo never reaches the page."""
    ratios = {r.id: r for r in C.RATIOS + C.BEST_RATIOS}

    def one(m):
        kind, _, arg = m.group(1).partition(":")
        if kind in ("ratio", "peer", "base"):
            if arg not in ratios:
                raise KeyError("notes: no ratio %r" % arg)
            value, peer, base = ratio_parts(results, ratios[arg])
            got = {"ratio": value, "peer": peer, "base": base}[kind]
            return got if isinstance(got, str) else _num(got)
        if kind in ("median", "min", "user", "system", "cpu"):
            case, _, name = arg.partition("/")
            fig = command(results, case, name)
            if fig is None:
                return _num(None)
            return _num(fig["user"] + fig["system"] if kind == "cpu" else fig[kind])
        if kind == "param":
            return str(results["params"][arg])
        if kind == "run":
            return str(results["run"][arg])
        kbs = results.get("md5_kbs")
        if kind == "md5_mibs":
            return _num(kbs and mib_per_s(kbs), "%.0f")
        if kind == "md5_big_s":
            big = results["params"]["big_mib"] * 1048576
            return _num(kbs and big / (kbs * 1000))
        raise KeyError("notes: no field %r" % m.group(1))

    return re.sub(r"\{\{([^{}]+)\}\}", one, text)


# The notes say which run they were written after, so that a later run can say
# that its words were not written for it.
NOTES_RUN = re.compile(r"^<!-- written after run (\S+) -->\n+", re.M)


def notes_section(notes, results):
    """The notes filled in, with a word where they were written for another run."""
    written_for = NOTES_RUN.search(notes)
    lines = fill_notes(NOTES_RUN.sub("", notes), results).strip().splitlines()
    if written_for and written_for.group(1) != results["run"]["id"]:
        at = 1 if lines and lines[0].startswith("#") else 0
        lines[at:at] = ["", "*Written after run `%s`, not this one: the figures are this"
                        " run's, the words may not fit them.*" % written_for.group(1)]
    return "\n".join(lines)


def _num(v, form="%.2f"):
    return "(not measured)" if v is None else form % v


# ---------------------------------------------------------------------------- page
def rounds_clause(results):
    """How the cases timed in rounds were timed, where any ran."""
    got = [c for c in results["cases"].values() if c.get("rounds")]
    if not got:
        return ""
    kinds = dict.fromkeys((c["runs"] // c["rounds"], c["warmup"]) for c in got)
    return "; the cases timed in rounds: rounds of %s" % " or ".join(
        "%d runs, %d warm-up each" % kind for kind in kinds)


def cold_clause(results):
    """How the cold cases were timed, where any ran."""
    got = [results["cases"][c.name] for c in C.CASES if c.cold and c.name in results["cases"]]
    if not got:
        return ""
    return "; the cold cases: %d runs, %d warm-up" % (got[0]["runs"], got[0]["warmup"])


def render(results, notes, charts):
    """The whole page; charts maps "ratios" and each group to its image, if made."""
    run, p = results["run"], results["params"]
    out = [
        "# kandrelo benchmarks", "",
        "Run `%s`: `%s`, %s suite%s, %s to %s, on this machine."
        % (run["id"], run["command"], run["scale"],
           " (only some cases)" if run["partial"] else "", run["started"], run["finished"]),
        "hyperfine %d warm-up and %d timed runs per command (the wide-area cases: %d runs,"
        " no warm-up%s); the figures are medians."
        % (p["warmup"], p["runs"], p["wan_runs"], rounds_clause(results) + cold_clause(results)),
        "The machine is shared and noisy: seconds are comparable only within one run, so the",
        "columns to read are the ratios kandrelo / peer (below 1: kandrelo is faster).",
        "Every file is in the page cache: the timings measure the programs, not the disk,",
        "but for the cold cases, which drop the page cache before each run and read their",
        "trees from the disk, and for what the durable cases flush to XFS on a loop device,",
        "whose image is on it.",
        "",
        "Reproduce with `bash bench/run.sh` (`--quick` for a smoke run, `--publish` to",
        "rewrite this page). The page is written whole from the run's results",
        "(doc/benchmarks.json) and the notes of bench/notes.md; `python3 bench/run.py --from",
        "doc/benchmarks.json --publish` writes it again without running anything. Each",
        "variant starts from the same state through hyperfine's `--prepare`, and afterwards",
        "every directory a command filled or repaired is checked with `md5sum -c`.", ""]
    if charts.get("ratios"):
        out += ["![ratios kandrelo / peer](%s)" % charts["ratios"], ""]
    m = dict(results["machine"])
    m["load average (1, 5, 15 min)"] = "%s at the start, %s at the end" % (run["load_start"],
                                                                         run["load_end"])
    out += ["## Machine and versions", ""] + table(("", ""), ("---", "---"), m.items())
    out += ["", "## Timings", ""] + table(
        ("case", "command", "median s", "min s", "max s", "user s (mean)", "system s (mean)",
         "kandrelo / this", "same, CPU time"),
        ("---", "---") + ("---:",) * 7, timing_rows(results))
    out += ["",
            "\"kandrelo / this\" divides the medians of the elapsed times, which the targets use;",
            "\"same, CPU time\" divides the mean user + system times of the same runs, which",
            "waiting for a core on a busy machine does not inflate.", "",
            "## Commands", "",
            "As they ran, each in its own directory (`$S` is the run's scratch directory, `PORT`",
            "the server's or the relay's). A case starts each run from its files present and",
            "valid, from an empty directory (fresh), or from one file in %d damaged again."
            % p["damaged_every"], ""]
    out += command_lines(results)
    out += ["", "## Targets", ""] + table(("target", "measured", "verdict"),
                                          ("---", "---:", "---"), target_rows(results))
    out += best_lines(results)
    out += floor_lines(results)
    for name, group in C.GROUPS.items():
        if group.layout == "baseline":
            out += baseline_group_lines(results, name, group)
            continue
        if group.layout == "disk":
            out += disk_group_lines(results, name, group)
            continue
        if group.layout == "report":
            out += report_group_lines(results, name, group)
            continue
        rows, columns = group_table(results, name)
        if not rows:
            continue
        out += ["", "## " + fmt(group.title, results), ""]
        if charts.get(name):
            out += ["![%s: kandrelo and its peers](%s)" % (name, charts[name]), ""]
        out += [fmt(group.about, results), ""]
        out += table(("tool",) + tuple(columns), ("---",) + ("---:",) * len(columns),
                     [("`%s`" % n,) + tuple("—" if v is None else "%.2f s" % v for v in cells)
                      for n, cells in rows])
        if name == "wan" and results.get("timeline"):
            out += [""] + timeline_lines(results)
    scale = scale_lines(results)
    if scale:
        out += ["", "## Scale", ""] + scale
    if results["rss"]:
        out += ["", "## Peak resident memory", "",
                "GNU time's `%%M`, the largest of %d runs, in KiB." % p["rss_reps"], ""]
        out += table(("work", "program", "peak RSS KiB"), ("---", "---", "---:"),
                     [(r["label"], r["tool"], r["kib"]) for r in results["rss"]])
    if results.get("profile"):
        out += ["", "## Where kandrelo's time goes", "", results["profile"].rstrip()]
    out += ["", "## Checks", "",
            "After the timings, each directory a command filled or repaired was checked with",
            "`md5sum -c`:", ""]
    out += ["- %s: %s" % ("ok" if c["ok"] else "FAILED", c["what"]) for c in results["checks"]]
    out += ["", notes_section(notes, results)]
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------- charts
def chart_data(results):
    """ratios.dat for chart.gp: a quoted label, the ratio, the target (0: none)."""
    lines = []
    for r in C.RATIOS:
        value = ratio(results, r) if r.chart else None
        if value is not None:
            lines.append('"%s" %.3f %s\n' % (fmt(r.label, results), value, r.limit or 0))
    return "".join(lines)


def group_data(results, group):
    """The group's data for its chart: a tool's first word, then its seconds per case."""
    rows, _ = group_table(results, group)
    return "".join('"%s" %s\n' % (name.split()[0], " ".join(
        "NaN" if v is None else "%.3f" % v for v in cells)) for name, cells in rows)


def write_charts(results, folder, chart, bench):
    """Draws the charts into folder with gnuplot: chart, and NAME.png for each
    group; returns the names of those made, by "ratios" and group."""
    made = {}
    terminals = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True,
                               text=True)
    term = "pngcairo" if "pngcairo" in terminals.stdout + terminals.stderr else "png"
    with tempfile.TemporaryDirectory() as tmp:
        dat = os.path.join(tmp, "ratios.dat")
        data = chart_data(results)
        if data:
            with open(dat, "w") as f:
                f.write(data)
            title = "kandrelo / peer, run %s (%s)" % (results["run"]["id"],
                                                      results["run"]["scale"])
            subprocess.run(["gnuplot", "-e", "data='%s'; out='%s'; term='%s'; title='%s'"
                            % (dat, os.path.join(folder, chart), term, title),
                            os.path.join(bench, "chart.gp")], check=True)
            made["ratios"] = chart
        for name, group in C.GROUPS.items():
            data = group.layout == "tools" and group_data(results, name)
            if not data:
                continue
            dat = os.path.join(tmp, name + ".dat")
            with open(dat, "w") as f:
                f.write(data)
            subprocess.run(["gnuplot", "-c", os.path.join(bench, name + ".gp"), dat,
                            os.path.join(folder, name + ".png"), fmt(group.chart_title, results),
                            term], check=True)
            made[name] = name + ".png"
    return made
