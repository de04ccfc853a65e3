"""Runs that nobody watches: a server gone silent is given up on, and a run's
bandwidth can be capped.

KANDRELO_IDLE_TIMEOUT: a transfer that receives nothing for that many
seconds, while it waits for the answer or inside the body, counts as a broken
connection: it is tried again (a body continued with a range request), and
reported like one once no try is left.  The silences come from the scripted
origin, over HTTP/1.1 straight and over HTTP/2 through nginx, which passes
them on.  KANDRELO_RATE_LIMIT caps the bytes a second of all transfers
together; runs against nginx are timed against the cap. The body of an answer
that is not saved is read only up to a bound, under the cap, so that a server that
sends one without end cannot hold the run.
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (BANNER, DL_FAIL, WRITE_FAIL, Reply, announce,  # noqa: E402
                     new_failed, new_ok, read_file, valid)

BODY = os.urandom(200000)
HALF = 100000
ETAG = '"s1"'
LIMIT = {"KANDRELO_IDLE_TIMEOUT": "1"}  # the tests' short limit, in seconds


def silent_body(origin, body=BODY):
    """Replies: the head and half the body, then silence on an open
    connection; a later request gets the rest when it asks for a range under
    the same tag, the whole body otherwise."""
    calls = []

    def reply(req):
        calls.append(req)
        if len(calls) == 1:
            return Reply(body, headers=[("ETag", ETAG)], pause=(origin.event(), HALF))
        asked = req.headers.get("range", "")
        if asked.startswith("bytes=") and req.headers.get("if-range") == ETAG:
            start = int(asked[len("bytes="):-1])
            return Reply(body[start:], 206, "Partial Content", headers=[
                ("ETag", ETAG),
                ("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))])
        return Reply(body, headers=[("ETag", ETAG)])

    return reply


def silent_answer(origin, body=BODY):
    """Replies: the request is read and never answered; then the body."""
    return [Reply(body, pause=(origin.event(), None)), Reply(body)]


def timed(run):
    start = time.monotonic()
    result = run()
    return result, time.monotonic() - start


class SilenceTest(h.OriginCase):
    PLACE_TAG = "q"

    def run_one(self, replies, env, name="big.bin", body=BODY):
        prefix, url = self.place(manifest=h.manifest_for({name: body}))
        self.origin.route(prefix + name, *replies)
        work = self.workdir()
        result, seconds = timed(lambda: self.kandrelo(["-u", url], work, env=env))
        requests = [r for r in self.origin.requests if r.target == prefix + name]
        return result, url, work, requests, seconds

    def test_silence_is_a_broken_connection_and_is_tried_again(self):
        cases = [
            # (case, replies, what the second request asks for)
            ("head and half the body, then nothing", [silent_body(self.origin)],
             ("bytes=%d-" % HALF, ETAG)),
            ("no answer at all", silent_answer(self.origin), (None, None)),
        ]
        for case, replies, second in cases:
            with self.subTest(case):
                result, url, work, requests, seconds = self.run_one(replies, LIMIT)

                self.assertRun(result, 0, BANNER + announce(url) + new_ok("big.bin") +
                               valid("big.bin"))
                self.assertEqual(read_file(os.path.join(work, "big.bin")), BODY)
                self.assertEqual([(r.headers.get("range"), r.headers.get("if-range"))
                                  for r in requests], [(None, None), second])
                # The limit was waited out once, and not much longer.
                self.assertGreaterEqual(requests[1].time - requests[0].time, 1.0)
                self.assertLess(seconds, 8)

    def test_out_of_tries_the_silence_is_reported_and_the_run_goes_on(self):
        cases = [
            ("head and half the body, then nothing", [silent_body(self.origin)], WRITE_FAIL),
            ("no answer at all", silent_answer(self.origin), DL_FAIL),
        ]
        other = b"the next file\n"
        for case, replies, failure in cases:
            with self.subTest(case):
                files = {"big.bin": BODY, "next.txt": other}
                prefix, url = self.place(manifest=h.manifest_for(files))
                self.origin.route(prefix + "big.bin", *replies)
                self.origin.route(prefix + "next.txt", Reply(other))
                work = self.workdir()

                result = self.kandrelo(["-u", url], work,
                                       env=dict(LIMIT, KANDRELO_RETRIES="0"))

                self.assertRun(result, 0, BANNER + announce(url) + new_failed(
                    "big.bin", failure + "nothing arrived for 1 second") +
                    new_ok("next.txt") + valid("next.txt"))
                self.assertEqual(self.targets(prefix).count("big.bin"), 1)
                self.assertEqual(sorted(os.listdir(work)), ["md5sums.md5", "next.txt"])

    def test_a_slow_server_that_keeps_sending_is_never_cut(self):
        body = b"trickle"
        # A byte every 0.8 s under a limit of 2 s: 5.6 s in all, in one request.
        result, url, work, requests, seconds = self.run_one(
            [Reply(body, trickle=(1, 0.8))], {"KANDRELO_IDLE_TIMEOUT": "2"},
            name="slow.txt", body=body)

        self.assertRun(result, 0, BANNER + announce(url) + new_ok("slow.txt") +
                       valid("slow.txt"))
        self.assertEqual(read_file(os.path.join(work, "slow.txt")), body)
        self.assertEqual(len(requests), 1)
        self.assertGreater(seconds, 5.0)

    def test_a_server_that_thinks_is_waited_for_under_the_default(self):
        def thinking(req):
            ready = self.origin.event()
            threading.Timer(5.0, ready.set).start()
            return Reply(BODY, pause=(ready, None))

        result, url, work, requests, seconds = self.run_one(
            [thinking], {"KANDRELO_IDLE_TIMEOUT": None})

        self.assertRun(result, 0, BANNER + announce(url) + new_ok("big.bin") +
                       valid("big.bin"))
        self.assertEqual(len(requests), 1)
        self.assertGreater(seconds, 5.0)


class UnwantedBodyTest(h.OriginCase):
    """The body of an answer that is not saved (an error, a redirect) is read only
    up to a bound, under the cap: a server cannot hold the run with it."""
    PLACE_TAG = "u"
    ENV = {"KANDRELO_IDLE_TIMEOUT": "3", "KANDRELO_RETRIES": "0", "KANDRELO_RATE_LIMIT": "100k"}

    def test_an_endless_body_ends_the_transfer_with_the_answer_as_today(self):
        endless = b"an error page that never ends\n" * 64
        body = b"the file\n"
        cases = [
            # (case, the answer, retries, the lines for f.txt, the requests after the list)
            ("404", Reply(endless, 404, "Not Found", chunked="endless"), "0",
             new_failed("f.txt", DL_FAIL + "HTTP status 404 Not Found"), ["f.txt"]),
            ("503, tried again", Reply(endless, 503, "Service Unavailable", chunked="endless"),
             "1", new_failed("f.txt", DL_FAIL + "HTTP status 503 Service Unavailable"),
             ["f.txt", "f.txt"]),
            ("redirect", Reply(endless, 302, "Found", chunked="endless",
                               headers=[("Location", "moved.txt")]),
             "0", new_ok("f.txt") + valid("f.txt"), ["f.txt", "moved.txt"]),
        ]
        for case, reply, retries, lines, requests in cases:
            with self.subTest(case):
                files = {"f.txt": body, "next.txt": b"next\n"}
                prefix, url = self.place(files)
                self.origin.route(prefix + "f.txt", reply)
                self.origin.route(prefix + "moved.txt", Reply(body))
                work = self.workdir()
                env = dict(self.ENV, KANDRELO_RETRIES=retries)

                result, seconds = timed(lambda: self.kandrelo(["-u", url], work, env=env))

                self.assertRun(result, 0, BANNER + announce(url) + lines +
                               new_ok("next.txt") + valid("next.txt"))
                self.assertEqual([t for t in self.targets(prefix) if t != "next.txt"],
                                 ["md5sums.md5"] + requests)
                self.assertLess(seconds, 10)

    def test_a_dropped_body_counts_against_the_cap(self):
        # 48 KiB of error page, under the bound, at 16 KiB a second: the cap lets a
        # quarter of a second through at once, and the rest takes its time.
        prefix, url = self.place({"f.txt": b"the file\n"})
        self.origin.route(prefix + "f.txt", Reply(b"x" * (48 << 10), 404, "Not Found"))
        work = self.workdir()

        result, seconds = timed(lambda: self.kandrelo(
            ["-u", url], work, env=dict(self.ENV, KANDRELO_RATE_LIMIT="16k")))

        self.assertRun(result, 0, BANNER + announce(url) +
                       new_failed("f.txt", DL_FAIL + "HTTP status 404 Not Found"))
        self.assertGreater(seconds, 2.0)


class OverHttp2Test(h.TlsWebCase):
    """Over HTTP/2 through nginx: the same silence, passed on from the origin,
    and the cap over many streams of one connection."""
    UPSTREAM = True

    def test_a_stream_gone_silent_is_continued_on_a_connection_of_its_own(self):
        files = {"big.bin": BODY, "small.txt": b"small\n"}
        self.origin.serve_files("/h2/", files)
        self.origin.route("/h2/big.bin", silent_body(self.origin))
        # By name: Schannel (Windows) matches a certificate by host name only.
        url = self.web.url("localhost", tls=True) + "/up/h2/"
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env=dict(
            LIMIT, SSL_CERT_FILE=self.ca.ca_file, SSL_CERT_DIR=None))

        self.assertRun(result, 0, BANNER + announce(url) + new_ok("big.bin") +
                       valid("big.bin") + new_ok("small.txt") + valid("small.txt"))
        self.assertEqual(read_file(os.path.join(work, "big.bin")), BODY)
        big = self.web.entries("/up/h2/big.bin")
        self.assertEqual(len(big), 2, big)
        self.assertEqual({e.protocol for e in self.web.entries("/up/h2/")},
                         {"HTTP/2.0"})
        ranges = [r.headers.get("range") for r in self.origin.requests
                  if r.target == "/h2/big.bin"]
        self.assertEqual(ranges, [None, "bytes=%d-" % HALF])
        # The connection that went silent was not asked again.
        self.assertNotEqual(big[0].connection, big[1].connection)

    def test_the_cap_over_many_streams_keeps_every_file_whole(self):
        # More files than are fetched at once (384 over HTTP/2), so that handles
        # of finished streams are taken again while their connection still
        # carries others; the cap gives each a share of a KiB or two, less than
        # the frames nginx sends.
        if h.UNDER_WINE:
            self.skipTest("under Wine a cap shared by hundreds of streams takes minutes: "
                          "letting the streams on costs Wine far more than Linux")
        files = {"s%03d.bin" % i: os.urandom(4096) for i in range(500)}
        h.make_tree(os.path.join(self.www, "capped"), files)
        url = self.web.url("localhost", tls=True) + "/dl/capped/"
        work = self.workdir()

        result = self.kandrelo(["-u", url], work, env={
            "KANDRELO_RATE_LIMIT": "2M", "SSL_CERT_FILE": self.ca.ca_file,
            "SSL_CERT_DIR": None}, timeout=60)

        self.assertEqual(result[0], 0, result[1][-2000:])
        for name, body in files.items():
            self.assertEqual(read_file(os.path.join(work, name)), body, name)
        self.assertEqual({e.protocol for e in self.web.entries("/dl/capped/")}, {"HTTP/2.0"})


class RateLimitTest(h.NginxTreeCase):
    SIZE = 3 << 20

    @classmethod
    def tree(cls):
        files = {"one.bin": os.urandom(cls.SIZE)}
        for i in range(8):
            files["part%d.bin" % i] = os.urandom(cls.SIZE // 8)
        return files

    def test_the_cap_holds_for_one_large_file_and_for_eight_at_once(self):
        # 3 MiB at 1 MiB a second: the cap lets a quarter of a second through at
        # once, and each transfer a piece beyond it; the rest takes its time.
        cases = [("one large file", ["one.bin"]),
                 ("eight files at once", ["part%d.bin" % i for i in range(8)])]
        for case, names in cases:
            with self.subTest(case):
                manifest = h.manifest_for({n: self.files[n] for n in names})
                name = "m-%d" % len(names)
                h.write_file(os.path.join(self.root, name, "md5sums.md5"), manifest)
                for n in names:
                    os.link(os.path.join(self.root, n), os.path.join(self.root, name, n))
                work = self.workdir()

                result, seconds = timed(lambda: self.kandrelo(
                    ["-u", self.nginx.url + "/dl/%s/" % name], work,
                    env={"KANDRELO_RATE_LIMIT": "1M"}, timeout=60))

                self.assertEqual(result[0], 0, result[1])
                for n in names:
                    self.assertEqual(read_file(os.path.join(work, n)), self.files[n])
                self.assertGreaterEqual(seconds, 2.4)
                self.assertLess(seconds, 30)


class SettingsTest(h.OriginCase):
    PLACE_TAG = "v"

    def test_bad_rates_stop_the_run_and_the_version_and_help_still_answer(self):
        rate = ("a whole number of bytes per second from 1 on is expected, optionally "
                "followed by k, M or G (1024-based)")
        # KANDRELO_IDLE_TIMEOUT is a count setting, in the table of pipeline_e2e_test.
        name = "KANDRELO_RATE_LIMIT"
        for value in ("0", "10kb", "1.5M", "-1k", "2T"):
            with self.subTest(value=value):
                prefix, url = self.place({"a.txt": b"a\n"})
                work = self.workdir()

                result = self.kandrelo(["-u", url], work, env={name: value})

                self.assertRun(result, 2, BANNER, 'invalid value "%s" for %s: %s\n'
                               % (value, name, rate))
                self.assertEqual(self.targets(prefix), [])
                self.assertEqual(os.listdir(work), [])
                for args in (["-V"], ["-h"]):
                    status, out, err = self.kandrelo(args, work, env={name: value})
                    self.assertEqual((status, h.text(err)), (0, ""), args)
                    self.assertTrue(h.text(out).startswith(BANNER), args)


if __name__ == "__main__":
    unittest.main()
