"""Run reports (KANDRELO_REPORT) and metrics (KANDRELO_METRICS) of real runs: what
each outcome and status leaves in them, checked against doc/report.schema.json with
python3-jsonschema and against Prometheus' own promtool; the time of the last
success carried from run to run; the bound on the entries kept; KANDRELO_STRICT;
places a report cannot be written to; runs killed at any moment, which must leave
the last whole files; and Debian's prometheus-node-exporter reading the metrics of
two mirrors from one folder.

What cannot be made here: a file that still differs and then cannot be removed
(remove_failed). On Linux putting the second fetch in place and removing it take
the same permission on the folder, so no run gets one without the other; that outcome
is left to the unit tests of the report.
"""

import datetime
import itertools
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import BANNER, Reply, md5hex, read_file, write_file  # noqa: E402

try:
    import jsonschema
except ImportError:  # Debian: python3-jsonschema
    jsonschema = None

PROMTOOL = shutil.which("promtool")
NODE_EXPORTER = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
MINISIGN = shutil.which("minisign")
if MINISIGN:
    from signed_list_e2e_test import Signer  # noqa: E402
NOBODY = (65534, 65534)
SITES = itertools.count()

LIST = "md5sums.md5"
OUTCOMES = ("valid", "fetched", "repaired", "removed", "kept", "fetch_failed",
            "digest_failed", "remove_failed", "invalid_line", "skipped")
GAUGES = ("kandrelo_run_timestamp_seconds", "kandrelo_last_success_timestamp_seconds",
          "kandrelo_exit_status", "kandrelo_run_duration_seconds", "kandrelo_fetched_bytes",
          "kandrelo_retries", "kandrelo_list_signed", "kandrelo_list_verified")
NOT_FOUND = h.DL_FAIL + "HTTP status 404 Not Found"
A = b"alpha\n"
B = bytes(range(256)) * 16
C = b"the bytes the server has\n"


def schema_validator():
    with open(os.path.join(h.SOURCE_ROOT, "doc", "report.schema.json")) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def program_path(path):
    """A path as the program under test is handed it."""
    return h.windows_path(path) if h.WINDOWS else path


def directory_label(work):
    """The directory a run in work reports: its absolute path as the program sees it."""
    return program_path(os.path.realpath(work))


def epoch_ms(stamp):
    """Milliseconds since 1970 of a report's "2027-01-04T20:21:28.000Z"."""
    t = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
    return round(t.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)


_SAMPLE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)( -?[0-9]+)?")
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(?:,|$)')


def parse_metrics(text):
    """{(name, frozenset of (label, value)): value} of Prometheus text; a line
    that is neither a comment nor a sample, or a sample given twice, raises."""
    samples = {}
    for line in text.split("\n"):
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.fullmatch(line)
        if not m:
            raise ValueError("not a sample: %r" % line)
        labels, at = {}, 0
        inside = m.group(2) or ""
        while at < len(inside):
            lm = _LABEL.match(inside, at)
            if not lm or lm.group(1) in labels:
                raise ValueError("bad labels: %r" % line)
            labels[lm.group(1)] = re.sub(r"\\(.)", lambda e: "\n" if e.group(1) == "n"
                                         else e.group(1), lm.group(2))
            at = lm.end()
        key = (m.group(1), frozenset(labels.items()))
        if key in samples:
            raise ValueError("sample given twice: %r" % line)
        samples[key] = float(m.group(3))
    return samples


def key_pair(folder, name, led_by_zero):
    """A new minisign key pair whose id's first hex digit is 0, or is not."""
    for attempt in range(300):
        signer = Signer(folder, "%s-%d" % (name, attempt))
        # minisign's .pub shows the id without its leading zeros.
        if (len(signer.key_id) < 16) == led_by_zero:
            return signer
    raise RuntimeError("no key pair of the kind asked for in 300")


def no_duplicate_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("a key given twice: %r" % keys)
    return dict(pairs)


def report_temps(folder):
    """kandrelo's temporary files beside the reports in folder."""
    return sorted(n for n in os.listdir(folder)
                  if n.startswith(".kandrelo-") and n.endswith(".tmp"))


class Setup:
    """How one run of the table is made: its URL and folder, what it is given, and
    what is done while it runs (during, with events that let it go on)."""

    def __init__(self, url, work, args=(), env=None, as_user=None, umask=None,
                 during=None, events=()):
        self.url, self.work, self.args = url, work, list(args)
        self.env, self.as_user, self.umask = env or {}, as_user, umask
        self.during, self.events = during, events


class Expect:
    """What the report of one run must say. counts: the outcomes that are not 0;
    entries: (name, outcome, error or None) in the list's order; listed: the list's
    bytes as the folder holds them after the run, None for no list in place;
    key_set: KANDRELO_MANIFEST_KEY was set; signer and comment: whose signature
    verified, with its trusted comment."""

    def __init__(self, status, counts=None, entries=(), success=None, listed=None,
                 changed=True, key_set=False, signer=None, comment=None, bytes_fetched=0,
                 retries=0):
        self.status = status
        self.counts = dict.fromkeys(OUTCOMES, 0)
        self.counts.update(counts or {})
        self.entries = list(entries)
        self.success = status == 0 if success is None else success
        self.listed, self.changed, self.key_set = listed, changed, key_set
        self.signer, self.comment = signer, comment
        self.bytes_fetched, self.retries = bytes_fetched, retries


class Reported(h.KandreloCase):
    """Runs with a report and metrics in a folder of their own, against an nginx
    serving a folder for each test and a scripted origin for what nginx cannot do."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if jsonschema is None:
            raise unittest.SkipTest("python3-jsonschema not found")
        if PROMTOOL is None:
            raise unittest.SkipTest("promtool not found (Debian: apt-get install prometheus)")
        cls.validator = schema_validator()
        cls.www = h.new_tempdir("kandrelo-e2e-www-")
        os.chmod(cls.www, 0o755)
        cls.nginx = h.Nginx(cls.www).start()
        cls.origin = h.Origin().start()

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        cls.nginx.stop()
        h.remove_tree(cls.www)
        super().tearDownClass()

    def site(self, files, manifest=None):
        """Publishes files and their list (or manifest) in a folder of their own;
        returns (the folder, its URL)."""
        name = "s%d" % next(SITES)
        folder = os.path.join(self.www, name)
        h.make_tree(folder, files, manifest)
        return folder, "%s/dl/%s/" % (self.nginx.url, name)

    def place(self, files, manifest=None):
        """Scripted answers for files and their list on the origin: (prefix, URL)."""
        prefix = "/s%d/" % next(SITES)
        self.origin.serve_files(prefix, files, manifest)
        return prefix, self.origin.url + prefix

    def requests_to(self, url):
        path = url.split(self.nginx.url, 1)[1]
        return self.nginx.uris(path)

    def reports_folder(self, owner=None):
        folder = self.workdir()
        if owner is not None:
            os.chown(folder, *owner)
        return folder

    def report_env(self, folder, env=None):
        """env with the report and the metrics in folder, unless env names them."""
        env = dict(env or {})
        env.setdefault("KANDRELO_REPORT", program_path(os.path.join(folder, "report.json")))
        env.setdefault("KANDRELO_METRICS", program_path(os.path.join(folder, "kandrelo.prom")))
        return env

    def run_setup(self, setup, folder):
        """Runs setup with its reports in folder: (status, out, err, when started,
        when ended) in seconds since 1970."""
        env = self.report_env(folder, setup.env)
        args = setup.args + ["-u", setup.url]
        began = time.time()
        if setup.during is None:
            status, out, err = self.kandrelo(args, setup.work, env=env, as_user=setup.as_user,
                                             umask=setup.umask)
        else:
            proc = h.spawn_kandrelo(args, setup.work, env=env, as_user=setup.as_user,
                                    umask=setup.umask)
            with h.reaping(proc, *setup.events):
                setup.during()
                out, err = h.finish(proc, args=args)
            status = proc.returncode
            self.assertEqual(h.temp_leftovers(setup.work), [])
        return status, out, err, began, time.time()

    def load_report(self, path):
        """The report at path, which must be one JSON object that the schema takes."""
        data = read_file(path)
        report = json.loads(data.decode("utf-8"), object_pairs_hook=no_duplicate_keys)
        problems = ["%s: %s" % (list(e.absolute_path), e.message)
                    for e in self.validator.iter_errors(report)]
        self.assertEqual(problems, [], data.decode("utf-8", "replace"))
        return report

    def load_metrics(self, path):
        """The samples of the metrics file at path, which promtool must pass."""
        data = read_file(path)
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=data,
                               capture_output=True, timeout=60)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""),
                         data.decode("utf-8", "replace"))
        return parse_metrics(data.decode("utf-8"))

    def assertMetricsOf(self, samples, report, work, last_success=None, key_set=None):
        """The metrics say what report does, each sample labelled with work; the last
        success is this run's end when it succeeded, else last_success (default 0)."""
        label = directory_label(work)
        self.assertEqual({name for name, _ in samples}, set(GAUGES) | {"kandrelo_files"})
        files = {}
        for (name, labels), value in samples.items():
            labels = dict(labels)
            self.assertEqual(labels.pop("directory"), label, name)
            if name == "kandrelo_files":
                files[labels.pop("outcome")] = value
            self.assertEqual(labels, {}, name)
        self.assertEqual(files, report["counts"])

        def gauge(name):
            return samples[(name, frozenset({("directory", label)}))]

        listed = report["list"] or {}
        ended = epoch_ms(report["ended"]) / 1000
        if key_set is None:
            key_set = listed.get("signed", False)
        want = {"kandrelo_run_timestamp_seconds": ended,
                "kandrelo_last_success_timestamp_seconds":
                    ended if report["success"] else (last_success or 0.0),
                "kandrelo_exit_status": report["status"],
                "kandrelo_run_duration_seconds": report["duration_seconds"],
                "kandrelo_fetched_bytes": report["bytes_fetched"],
                "kandrelo_retries": report["retries"],
                "kandrelo_list_signed": int(key_set),
                "kandrelo_list_verified": int("key_id" in listed)}
        self.assertEqual({n: gauge(n) for n in GAUGES}, {n: float(v) for n, v in want.items()})

    def assertReport(self, report, expect, setup, began, ended):
        """report is that of setup's run, which ran from began to ended, as expect says."""
        got_entries = [(e["name"], e["outcome"], e.get("error")) for e in report["entries"]]
        listed = None
        if expect.listed is not None:
            listed = {"bytes": len(expect.listed), "changed": expect.changed,
                      "signed": expect.signer is not None}
            if expect.signer is not None:
                listed.update(key_id=expect.signer.key_id, trusted_comment=expect.comment)
        got_list = report["list"]
        if expect.signer is not None and got_list and "key_id" in got_list:
            # minisign shows a key's id without its leading zeros: as a number it is one.
            self.assertEqual(int(got_list["key_id"], 16), int(expect.signer.key_id, 16))
            got_list = dict(got_list, key_id=expect.signer.key_id)
        self.assertEqual(
            {k: report[k] for k in ("status", "counts", "success", "bytes_fetched", "retries",
                                    "entries_left_out")} |
            {"entries": got_entries, "list": got_list},
            {"status": expect.status, "counts": expect.counts, "success": expect.success,
             "list": listed, "bytes_fetched": expect.bytes_fetched, "retries": expect.retries,
             "entries_left_out": 0, "entries": expect.entries})
        self.assertEqual((report["version"], report["base_url"], report["directory"]),
                         (h.VERSION_LINE.rstrip("\n"), setup.url, directory_label(setup.work)))
        start, end = epoch_ms(report["started"]), epoch_ms(report["ended"])
        self.assertLessEqual(began * 1000 - 5, start)
        self.assertLessEqual(start, end)
        self.assertLessEqual(end, ended * 1000 + 5)
        self.assertEqual(round(report["duration_seconds"] * 1000), end - start)


class Outcomes(Reported):

    # Each case makes its run and says what its report must hold: (Setup, Expect).
    # One that cannot be made here raises SkipTest, which skips that case alone.

    def clean(self):
        files = {"a.txt": A, "b.bin": B}
        folder, url = self.site(files)
        work = self.workdir()
        h.make_tree(work, files)
        return Setup(url, work), Expect(0, {"valid": 2}, listed=read_file(
            os.path.join(folder, LIST)), changed=False)

    def fetched(self):
        files = {"a.txt": A, "sub/b.bin": B}
        folder, url = self.site(files)
        work = self.workdir()
        os.mkdir(os.path.join(work, "sub"))
        # The list of an earlier run, which the new one replaces.
        write_file(os.path.join(work, LIST), h.manifest_for({"a.txt": A}))
        return Setup(url, work), Expect(
            0, {"fetched": 2}, [("a.txt", "fetched", None), ("sub/b.bin", "fetched", None)],
            listed=read_file(os.path.join(folder, LIST)), bytes_fetched=len(A) + len(B))

    def repaired(self):
        files = {"a.txt": A, "b.bin": B}
        folder, url = self.site(files)
        work = self.workdir()
        write_file(os.path.join(work, "a.txt"), A)
        write_file(os.path.join(work, "b.bin"), B[:-1] + b"!")
        return Setup(url, work), Expect(
            5, {"valid": 1, "repaired": 1}, [("b.bin", "repaired", None)],
            listed=read_file(os.path.join(folder, LIST)), bytes_fetched=len(B))

    def mismatch(self, args, status, outcome):
        manifest = md5hex(b"what the list describes").encode() + b"  c.txt\n"
        folder, url = self.site({"c.txt": C}, manifest)
        work = self.workdir()
        write_file(os.path.join(work, "c.txt"), b"a local copy gone bad\n")
        return Setup(url, work, args), Expect(
            status, {outcome: 1}, [("c.txt", outcome, "MD5 mismatch: got " + md5hex(C))],
            success=status == 0, listed=manifest, bytes_fetched=len(C))

    def removed(self):
        return self.mismatch([], 5, "removed")

    def kept(self):
        return self.mismatch(["-k"], 0, "kept")

    def fetch_failed(self):
        manifest = h.manifest_for({"a.txt": A, "gone.txt": b"never published\n"})
        folder, url = self.site({"a.txt": A}, manifest)
        return Setup(url, self.workdir()), Expect(
            0, {"fetched": 1, "fetch_failed": 1},
            [("a.txt", "fetched", None), ("gone.txt", "fetch_failed", NOT_FOUND)],
            success=False, listed=manifest, bytes_fetched=len(A))

    def digest_failed(self):
        manifest = h.manifest_for({"adir": b"", "a.txt": A})
        _, url = self.site({"a.txt": A}, manifest)
        work = self.workdir()
        os.mkdir(os.path.join(work, "adir"))
        write_file(os.path.join(work, "a.txt"), A)
        return Setup(url, work), Expect(
            0, {"valid": 1, "digest_failed": 1},
            [("adir", "digest_failed", "[!] ERROR: Could not calculate MD5: Is a directory")],
            success=False, listed=manifest)

    def lines_not_entries(self):
        # Quotes, a backslash, a control character and a byte that starts no UTF-8
        # sequence must all come through the JSON as the line had them.
        odd = b'x"y\\z\x01\xff three words'
        manifest = (b"junk\n" + b"\n" + odd + b"\n" + b"0" * 32 + b"  " + LIST.encode() +
                    b"\n" + h.manifest_for({"a.txt": A}))
        _, url = self.site({"a.txt": A}, manifest)
        invalid = "Invalid line format"
        return Setup(url, self.workdir()), Expect(
            0, {"invalid_line": 3, "skipped": 1, "fetched": 1},
            [("junk", "invalid_line", invalid), ("", "invalid_line", invalid),
             ('x"y\\z\x01\ufffd three words', "invalid_line", invalid),
             (LIST, "skipped", "the checksum list names itself"), ("a.txt", "fetched", None)],
            listed=manifest, bytes_fetched=len(A))

    def retried(self):
        prefix, url = self.place({"a.txt": A})
        self.origin.route(prefix + "a.txt", Reply(b"", 503, "Service Unavailable"), Reply(A))
        return Setup(url, self.workdir()), Expect(
            0, {"fetched": 1}, [("a.txt", "fetched", None)], listed=h.manifest_for({"a.txt": A}),
            bytes_fetched=len(A), retries=1)

    def signed(self, signer):
        if MINISIGN is None:
            raise unittest.SkipTest("minisign not found")
        folder, url = self.site({"a.txt": A})
        signer.sign(os.path.join(folder, LIST), comment="release 12")
        return Setup(url, self.workdir(), env={"KANDRELO_MANIFEST_KEY": signer.pub}), Expect(
            0, {"fetched": 1}, [("a.txt", "fetched", None)],
            listed=read_file(os.path.join(folder, LIST)), key_set=True, signer=signer,
            comment="release 12", bytes_fetched=len(A))

    def signed_list(self):
        return self.signed(self.signer)

    def signed_by_a_key_id_led_by_zero(self):
        # One key in 16 has an id whose first hex digit is 0.
        return self.signed(self.zero_led)

    def bad_signature(self):
        if MINISIGN is None:
            raise unittest.SkipTest("minisign not found")
        folder, url = self.site({"a.txt": A})
        self.stranger.sign(os.path.join(folder, LIST))
        return Setup(url, self.workdir(), env={"KANDRELO_MANIFEST_KEY": self.signer.pub}), Expect(
            1, key_set=True)

    def list_missing(self):
        _, url = self.site({"a.txt": A})
        return Setup(url + "no-such-folder/", self.workdir()), Expect(1)

    def list_unopenable(self):
        # A list created with no permission bits at all cannot be opened by its
        # owner: it is in place, but never read.
        if h.WINDOWS or os.geteuid() != 0 or not shutil.which("setpriv"):
            raise unittest.SkipTest("needs root and setpriv to run as another user, and a "
                                    "POSIX umask")
        folder, url = self.site({"a.txt": A})
        work = self.workdir()
        os.chown(work, *NOBODY)
        return Setup(url, work, as_user=NOBODY, umask=0o777), Expect(
            2, listed=read_file(os.path.join(folder, LIST)))

    def long_line(self):
        manifest = (h.manifest_for({"a.txt": A}) + b"x" * 65536 + b"\n" +
                    h.manifest_for({"b.bin": B}))
        _, url = self.site({"a.txt": A, "b.bin": B}, manifest)
        return Setup(url, self.workdir(), ["-d"]), Expect(
            3, {"fetched": 1}, [("a.txt", "fetched", None)], listed=manifest,
            bytes_fetched=len(A))

    def list_not_removable(self):
        # The folder turns read-only once the list is in place, while the only file
        # is on its way; on Windows a read-only list does the same.
        if not h.WINDOWS and (os.geteuid() != 0 or not shutil.which("setpriv")):
            raise unittest.SkipTest("needs root and setpriv to run as another user")
        files = {"sub/s.txt": b"s\n"}
        prefix, url = self.place(files)
        release = self.origin.event()
        reply = Reply(files["sub/s.txt"], pause=(release, None))
        self.origin.route(prefix + "sub/s.txt", reply)
        top = self.workdir()
        os.chmod(top, 0o755)
        work = os.path.join(top, "w")
        os.makedirs(os.path.join(work, "sub"))
        if not h.WINDOWS:
            for folder in (work, os.path.join(work, "sub")):
                os.chown(folder, *NOBODY)

        def during():
            self.assertTrue(reply.paused.wait(10), "sub/s.txt never requested")
            if h.WINDOWS:
                os.chmod(os.path.join(work, LIST), 0o444)
            else:
                os.chmod(work, 0o555)
            release.set()

        return Setup(url, work, ["-d"], as_user=None if h.WINDOWS else NOBODY, during=during,
                     events=(release,)), Expect(
            4, {"fetched": 1}, [("sub/s.txt", "fetched", None)], listed=h.manifest_for(files),
            bytes_fetched=2)

    CASES = ("clean", "fetched", "repaired", "removed", "kept", "fetch_failed",
             "digest_failed", "lines_not_entries", "retried", "signed_list",
             "signed_by_a_key_id_led_by_zero", "bad_signature",
             "list_missing", "list_unopenable", "long_line", "list_not_removable")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keys = h.new_tempdir("kandrelo-e2e-keys-")
        os.chmod(cls.keys, 0o755)
        if MINISIGN:
            cls.signer = key_pair(cls.keys, "publisher", led_by_zero=False)
            cls.zero_led = key_pair(cls.keys, "zero-led", led_by_zero=True)
            cls.stranger = Signer(cls.keys, "stranger")

    @classmethod
    def tearDownClass(cls):
        h.remove_tree(cls.keys)
        super().tearDownClass()

    def test_each_outcome_and_status_in_the_report_and_the_metrics(self):
        for case in self.CASES:
            with self.subTest(case):
                setup, expect = getattr(self, case)()
                folder = self.reports_folder(setup.as_user)

                status, out, err, began, ended = self.run_setup(setup, folder)

                self.assertEqual(status, expect.status, h.text(out + err))
                self.assertNotIn("[!] Error writing report", h.text(out))
                report = self.load_report(os.path.join(folder, "report.json"))
                self.assertReport(report, expect, setup, began, ended)
                self.assertMetricsOf(self.load_metrics(os.path.join(folder, "kandrelo.prom")),
                                     report, setup.work, key_set=expect.key_set)
                self.assertEqual(report_temps(folder), [])
                # The list the report describes is the one the folder holds.
                if expect.listed is not None and "-d" not in setup.args:
                    self.assertEqual(read_file(os.path.join(setup.work, LIST)), expect.listed)


class Carried(Reported):

    def test_the_last_success_is_carried_over_runs_that_fail(self):
        _, good = self.site({"a.txt": A})
        _, broken = self.site({"a.txt": A}, h.manifest_for({"a.txt": A, "gone.txt": B}))
        gone = good + "no-such-folder/"
        # (URL of each run in turn, which of them succeed)
        cases = [
            ("a first run that fails", [broken], [False]),
            ("failures after a success", [good, broken, gone], [True, False, False]),
            ("a success after a failure", [broken, good], [False, True]),
        ]
        for case, urls, succeeds in cases:
            with self.subTest(case):
                work, folder = self.workdir(), self.reports_folder()
                metrics = os.path.join(folder, "kandrelo.prom")
                last = 0.0
                for url, success in zip(urls, succeeds):
                    setup = Setup(url, work)
                    status, out, _, _, _ = self.run_setup(setup, folder)
                    report = self.load_report(os.path.join(folder, "report.json"))
                    self.assertEqual(report["success"], success, h.text(out))
                    self.assertMetricsOf(self.load_metrics(metrics), report, work, last)
                    if success:
                        last = epoch_ms(report["ended"]) / 1000
                    # Runs a millisecond apart would not tell the carried value from
                    # this run's own.
                    time.sleep(0.005)

    def test_a_previous_file_without_the_gauge_counts_as_no_success(self):
        _, broken = self.site({"a.txt": A}, h.manifest_for({"a.txt": A, "gone.txt": B}))
        previous = {
            "not metrics at all": b"\x00\xff garbage\n",
            "another program's": b"# TYPE other gauge\nother 1234\n",
            "a negative time": b"kandrelo_last_success_timestamp_seconds -5\n",
        }
        for case, data in previous.items():
            with self.subTest(case):
                work, folder = self.workdir(), self.reports_folder()
                write_file(os.path.join(folder, "kandrelo.prom"), data)

                self.run_setup(Setup(broken, work), folder)

                report = self.load_report(os.path.join(folder, "report.json"))
                self.assertMetricsOf(self.load_metrics(os.path.join(folder, "kandrelo.prom")),
                                     report, work, 0.0)


class Bounded(Reported):

    def test_entries_past_the_first_thousand_are_only_counted(self):
        # Names the server does not have, with files in step among them, which take
        # no place among the entries.
        for missing in (1000, 1001, 1100):
            with self.subTest(missing=missing):
                work = self.workdir()
                listed = {}
                for i in range(missing):
                    if i % 200 == 0:
                        listed["v%04d.txt" % i] = b"%d\n" % i
                        write_file(os.path.join(work, "v%04d.txt" % i), b"%d\n" % i)
                    listed["m%04d.txt" % i] = b"never there"
                _, url = self.site({}, h.manifest_for(listed))
                folder = self.reports_folder()

                status, out, _, _, _ = self.run_setup(Setup(url, work), folder)

                self.assertEqual(status, 0, h.text(out)[-2000:])
                report = self.load_report(os.path.join(folder, "report.json"))
                valid = (missing + 199) // 200
                self.assertEqual(report["counts"], dict(
                    dict.fromkeys(OUTCOMES, 0), valid=valid, fetch_failed=missing))
                self.assertEqual([(e["name"], e["outcome"], e["error"])
                                  for e in report["entries"]],
                                 [("m%04d.txt" % i, "fetch_failed", NOT_FOUND)
                                  for i in range(1000)])
                self.assertEqual(report["entries_left_out"], missing - 1000)
                self.assertMetricsOf(self.load_metrics(os.path.join(folder, "kandrelo.prom")),
                                     report, work)


class Strict(Reported):

    def test_strict_turns_only_a_failed_zero_into_six(self):
        ok = {"a.txt": A}
        with_gone = h.manifest_for({"a.txt": A, "gone.txt": B})
        mismatch = h.manifest_for({"a.txt": A, "c.txt": b"not what is served"})
        # (case, files served (None: no list), their list, folders there, args,
        #  KANDRELO_STRICT, status, success)
        cases = [
            ("a fetch failed", ok, with_gone, (), [], "1", 6, False),
            ("a digest failed", ok, h.manifest_for({"a.txt": A, "adir": b""}), ("adir",),
             [], "1", 6, False),
            ("a fetch failed, not strict", ok, with_gone, (), [], "0", 0, False),
            ("a fetch failed, empty", ok, with_gone, (), [], "", 0, False),
            ("all well", ok, None, (), [], "1", 0, True),
            ("a mismatch kept, an invalid line", dict(ok, **{"c.txt": C}),
             b"junk\n" + mismatch, (), ["-k"], "1", 0, True),
            ("a mismatch and a failed fetch", dict(ok, **{"c.txt": C}),
             mismatch + h.manifest_for({"gone.txt": B}), (), [], "1", 5, False),
            ("a read error after a failed fetch", ok, with_gone + b"x" * 65536 + b"\n", (),
             [], "1", 3, False),
            ("the list missing", None, None, (), [], "1", 1, False),
        ]
        for case, files, manifest, folders, args, strict, want, success in cases:
            with self.subTest(case):
                _, url = self.site(files or ok, manifest)
                if files is None:
                    url += "no-such-folder/"
                work, folder = self.workdir(), self.reports_folder()
                for name in folders:
                    os.mkdir(os.path.join(work, name))

                status, out, err, _, _ = self.run_setup(
                    Setup(url, work, args, env={"KANDRELO_STRICT": strict}), folder)

                self.assertEqual((status, h.text(err)), (want, ""), h.text(out))
                report = self.load_report(os.path.join(folder, "report.json"))
                self.assertEqual((report["status"], report["success"]), (want, success))
                self.assertMetricsOf(self.load_metrics(os.path.join(folder, "kandrelo.prom")),
                                     report, work)

    def test_a_bad_strict_value_stops_the_run_before_anything(self):
        for value in ("yes", "2", "-1", "1 ", "01x"):
            with self.subTest(value=value):
                _, url = self.site({"a.txt": A})
                work, folder = self.workdir(), self.reports_folder()

                result = self.kandrelo(["-u", url], work,
                                       env=self.report_env(folder, {"KANDRELO_STRICT": value}))

                self.assertRun(result, 2, BANNER, 'invalid value "%s" for KANDRELO_STRICT: '
                               'a whole number from 0 to 1 is expected\n' % value)
                self.assertEqual(self.requests_to(url), [])
                self.assertEqual((os.listdir(work), os.listdir(folder)), ([], []))


class Unwritable(Reported):

    def test_a_report_that_cannot_be_written_is_said_so_and_changes_no_status(self):
        files = {"a.txt": A, "b.bin": B}
        _, url = self.site(files)
        top = self.workdir()
        os.chmod(top, 0o755)
        ro = os.path.join(top, "read-only")
        os.mkdir(ro, 0o555)
        a_folder = os.path.join(top, "a-folder")
        os.mkdir(a_folder)
        # (case, the path, the error, whether it takes a run as another user)
        cases = [
            ("a missing folder", os.path.join(top, "no-such-folder", "r.out"),
             "No such file or directory", False),
            ("a folder in the way", a_folder, "Is a directory", False),
            ("a name ending in a slash", a_folder + "/", "Is a directory", False),
            ("a read-only folder", os.path.join(ro, "r.out"), "Permission denied", True),
        ]
        for case, path, error, other_user in cases:
            for setting in ("KANDRELO_REPORT", "KANDRELO_METRICS"):
                with self.subTest(case, setting=setting):
                    if other_user and (h.WINDOWS or os.geteuid() != 0
                                       or not shutil.which("setpriv")):
                        self.skipTest("needs root and setpriv to run as another user, "
                                      "whom the folder's modes bind")
                    user = NOBODY if other_user else None
                    work, folder = self.workdir(), self.reports_folder(user)
                    if user:
                        os.chown(work, *user)
                    # The one that can be written still is; the status stays 5.
                    write_file(os.path.join(work, "b.bin"), b"damaged")
                    env = self.report_env(folder, {setting: program_path(path)})

                    status, out, err = self.kandrelo(["-u", url], work, env=env, as_user=user)

                    self.assertEqual((status, h.text(err)), (5, ""))
                    lines = h.text(out).splitlines()
                    said = "[!] Error writing report %s: " % program_path(path)
                    if h.WINDOWS:
                        # Windows words its errors its own way.
                        self.assertTrue(lines[-1].startswith(said) and lines[-1] != said,
                                        lines[-1])
                    else:
                        self.assertEqual(lines[-1], said + error)
                    self.assertEqual(sum("Error writing report" in line for line in lines), 1)
                    self.assertEqual(lines[-2], "[!] File b.bin is now valid after "
                                     "re-downloading (MD5 matches)")
                    other = {"KANDRELO_REPORT": "kandrelo.prom",
                             "KANDRELO_METRICS": "report.json"}[setting]
                    self.assertEqual(os.listdir(folder), [other])
                    if other == "report.json":
                        self.assertEqual(self.load_report(os.path.join(folder, other))
                                         ["status"], 5)
                    else:
                        self.assertEqual(parse_metrics(read_file(os.path.join(
                            folder, other)).decode())[("kandrelo_exit_status", frozenset(
                                {("directory", directory_label(work))}))], 5)
                    for place in (top, ro, a_folder):
                        self.assertEqual(report_temps(place), [], place)
                    self.assertEqual(sorted(os.listdir(a_folder)), [])


class AsGiven(Reported):

    def test_a_relative_path_an_empty_one_and_a_password(self):
        # A relative path is the mirror directory's; an empty value is no setting.
        _, url = self.site({"a.txt": A})
        with_password = url.replace("http://", "http://mirror:s3cret@")
        work = self.workdir()

        status, out, err = self.kandrelo(["-u", with_password], work, env={
            "KANDRELO_REPORT": "report.json", "KANDRELO_METRICS": ""})

        self.assertEqual((status, h.text(err)), (0, ""))
        self.assertNotIn("Error writing report", h.text(out))
        self.assertEqual(sorted(os.listdir(work)), ["a.txt", LIST, "report.json"])
        path = os.path.join(work, "report.json")
        self.assertNotIn(b"s3cret", read_file(path))
        report = self.load_report(path)
        self.assertEqual((report["base_url"], report["directory"], report["success"]),
                         (url.replace("http://", "http://mirror:xxxxx@"),
                          directory_label(work), True))


# Runs killed at random moments. Half of the kills are spread over a whole run as long
# as it takes here, the others over its closing stretch (from TAIL_FROM to LATEST of
# its length), where the reports are written and made durable.
KILLED_RUNS = 240
KILL_FILES = 40
TAIL_FROM, LATEST = 0.6, 1.1


@h.posix_only("a kill at a chosen moment needs a POSIX signal")
class Killed(h.NginxTreeCase):

    @classmethod
    def tree(cls):
        block = os.urandom(8192 + KILL_FILES)
        return {"f%03d.bin" % i: block[i:i + 8192] for i in range(KILL_FILES)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if jsonschema is None:
            raise unittest.SkipTest("python3-jsonschema not found")
        cls.validator = schema_validator()

    def run_once(self, work, env, kill_after=None):
        """A run into work, killed kill_after seconds after its start unless it ended
        first: (its exit status, how long it took)."""
        began = time.monotonic()
        proc = h.spawn_kandrelo(["-u", self.url], work, env=env)
        with h.reaping(proc):
            if kill_after is not None:
                time.sleep(kill_after)
                proc.kill()  # nothing when it has ended and been seen to
            out, err = h.finish(proc)
        took = time.monotonic() - began
        self.assertIn(proc.returncode, (0, -signal.SIGKILL), h.text(out + err))
        return proc.returncode, took

    def assertWhole(self, path, data, work, what):
        """data, new at path, is the whole file of the run in work."""
        text = data.decode("utf-8")
        if path.endswith(".json"):
            got = json.loads(text)
            self.assertEqual(list(self.validator.iter_errors(got)), [], what)
            self.assertEqual((got["directory"], got["status"], got["counts"]["fetched"]),
                             (os.path.realpath(work), 0, KILL_FILES), what)
        else:
            samples = parse_metrics(text)
            self.assertEqual({n for n, _ in samples}, set(GAUGES) | {"kandrelo_files"}, what)
            self.assertEqual({dict(l)["directory"] for _, l in samples},
                             {os.path.realpath(work)}, what)
            self.assertEqual(samples[("kandrelo_files", frozenset(
                {("directory", os.path.realpath(work)), ("outcome", "fetched")}))],
                KILL_FILES, what)

    def assertLastWholeFiles(self, paths, before, work, what):
        """Each of paths holds its bytes before, or the whole file of the run in work;
        returns which are new."""
        new = []
        for path, old in zip(paths, before):
            now = read_file(path) if os.path.exists(path) else None
            new.append(now is not None and now != old)
            if new[-1]:
                self.assertWhole(path, now, work, what)
            else:
                self.assertEqual(now, old, what)
            if new[-1] and path.endswith(".prom") and PROMTOOL:
                check = subprocess.run([PROMTOOL, "check", "metrics"], input=now,
                                       capture_output=True, timeout=60)
                self.assertEqual(check.returncode, 0, what + h.text(check.stdout))
                self.promtool_checks += 1
        return new

    def test_a_killed_run_leaves_the_last_whole_report_and_metrics(self):
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        folder = self.workdir()
        paths = (os.path.join(folder, "report.json"), os.path.join(folder, "m.prom"))
        env = {"KANDRELO_REPORT": paths[0], "KANDRELO_METRICS": paths[1]}
        # The first few runs here are slower than the rest: they are left out.
        whole = [self.run_once(self.workdir(), env)[1] for _ in range(10)][3:]
        middle = sorted(whole)[len(whole) // 2]
        seen = dict.fromkeys(("killed, no new report", "killed between the two",
                              "killed after both", "ended"), 0)
        left_temps = self.promtool_checks = 0
        for run in range(KILLED_RUNS):
            delay = middle * rng.uniform(0 if run % 2 else TAIL_FROM, LATEST)
            what = "run %d (killed after %.1f ms, seed %d)" % (run, delay * 1000, seed)
            before = [read_file(p) if os.path.exists(p) else None for p in paths]
            temps_before = set(report_temps(folder))

            work = h.new_tempdir()
            try:
                status, took = self.run_once(work, env, delay)
                new = self.assertLastWholeFiles(paths, before, work, what)
            finally:
                h.remove_tree(work)
            if status == 0:
                # The moments follow the runs as long as they take now, on a machine
                # whose load comes and goes.
                whole = whole[1:] + [took]
                middle = sorted(whole)[len(whole) // 2]

            # A kill cannot take the temporary files it was writing with it, one for
            # each of the files, made before either is flushed: those go with the
            # next run that writes here, before it writes.
            temps = set(report_temps(folder))
            if status == 0 or any(new):
                self.assertEqual(temps & temps_before, set(), what)
            self.assertLessEqual(len(temps), 0 if status == 0 else len(paths), what)
            left_temps += bool(temps - temps_before)
            # The metrics come after the report.
            self.assertFalse(new[1] and not new[0], what)
            if status == 0:
                self.assertEqual(new, [True, True], what)
                seen["ended"] += 1
            else:
                seen[("killed, no new report", "killed between the two",
                      "killed after both")[sum(new)]] += 1
        self.run_once(self.workdir(), env)
        self.assertEqual(report_temps(folder), [])
        h.note("%d runs killed at random (seed %d, a whole run %.0f ms): %s; %d kills left "
               "a temporary file until the next run; %d new metrics files checked by "
               "promtool" % (KILLED_RUNS, seed, middle * 1000, seen, left_temps,
                             self.promtool_checks))
        # Most runs must have been cut short, some of them while they wrote.
        self.assertGreater(KILLED_RUNS - seen["ended"], KILLED_RUNS // 2, seen)
        self.assertGreater(left_temps + seen["killed between the two"], 0, seen)


class NodeExporter:
    """Debian's prometheus-node-exporter with only its textfile collector, reading
    the folder textfiles, on a loopback port of its own."""

    def __init__(self, textfiles):
        self.port = h.free_port()
        self.proc = subprocess.Popen(
            [NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=" + textfiles,
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not h.wait_listening(self.port, alive=lambda: self.proc.poll() is None):
            self.stop()
            raise RuntimeError("node exporter did not start: %s" % self.err)

    def scrape(self):
        # No proxy from the environment: this stays on loopback.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open("http://127.0.0.1:%d/metrics" % self.port, timeout=10) as answer:
            return answer.read().decode("utf-8")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.err = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stderr.close()


@unittest.skipIf(NODE_EXPORTER is None,
                 "prometheus-node-exporter not found (Debian: apt-get install "
                 "prometheus-node-exporter)")
class Collected(Reported):

    def test_the_node_exporter_serves_two_mirrors_apart(self):
        textfiles = self.workdir()
        exporter = NodeExporter(textfiles)
        self.addCleanup(exporter.stop)
        files = {"a.txt": A, "b.bin": B}
        _, in_step = self.site(files)
        _, differing = self.site(dict(files, **{"c.txt": C}), h.manifest_for(files) +
                                 h.manifest_for({"c.txt": b"what the list describes"}))
        runs = {}
        for name, url, status in (("first", in_step, 0), ("second", differing, 5)):
            work = self.workdir()
            path = os.path.join(textfiles, name + ".prom")
            got, out, _ = self.kandrelo(["-u", url], work,
                                        env={"KANDRELO_METRICS": program_path(path)})
            self.assertEqual(got, status, h.text(out))
            runs[name] = (work, parse_metrics(read_file(path).decode()))

        scraped = parse_metrics(exporter.scrape())

        self.assertEqual({k: v for k, v in scraped.items()
                          if k[0] == "node_textfile_scrape_error"},
                         {("node_textfile_scrape_error", frozenset()): 0.0})
        ours = {k: v for k, v in scraped.items() if k[0].startswith("kandrelo_")}
        written = {}
        for work, samples in runs.values():
            written.update(samples)
        self.assertEqual(ours, written)
        first, second = (directory_label(runs[n][0]) for n in ("first", "second"))
        self.assertNotEqual(first, second)

        def sample(name, directory, **labels):
            return ours[(name, frozenset(dict(labels, directory=directory).items()))]

        self.assertEqual([sample("kandrelo_exit_status", d) for d in (first, second)], [0, 5])
        self.assertEqual(
            {o: sample("kandrelo_files", second, outcome=o) for o in OUTCOMES},
            dict(dict.fromkeys(OUTCOMES, 0), fetched=2, removed=1))
        self.assertEqual(
            {o: sample("kandrelo_files", first, outcome=o) for o in OUTCOMES},
            dict(dict.fromkeys(OUTCOMES, 0), fetched=2))
        for (name, labels), _ in ours.items():
            self.assertIn(dict(labels)["directory"], (first, second), name)
        self.assertEqual(report_temps(textfiles), [])


if __name__ == "__main__":
    unittest.main()
