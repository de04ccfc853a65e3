"""Fetches that fail for a passing reason are tried again.

A broken connection, a connection attempt that timed out and the answers
408, 429, 500, 502, 503 and 504 are tried again, after waits that grow or
the wait Retry-After asks for; a body that broke off is continued with a
range request when its answer carried a validator.  Everything else fails
at once, and the last try's failure is reported as a single failure always
was.  The waits are shortened through KANDRELO_TEST_RETRY_SECOND_MS, which
the harness sets to 10 ms; the tests that measure waits set it themselves.
"""

import email.utils
import gzip
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402
from harness import (BANNER, DL_FAIL, WRITE_FAIL, Reply, announce,  # noqa: E402
                     manifest_failed, new_failed, new_ok, read_file, valid)

BODY = os.urandom(300000)
FIRST_CUT, SECOND_CUT = 100000, 210000


def ranged_origin(versions, cuts, honour_ranges=True):
    """A reply function for Origin.route: a file that may change and whose
    answers break off.

    versions  [(etag, body), ...]: the n-th request sees version
              min(n, last) (the file changes between tries)
    cuts      byte offsets of the file at which the n-th answer breaks
              off (the connection closes), one per answer; answers past
              the list are whole
    Range with a matching If-Range gets 206 from the asked-for byte
    unless honour_ranges is False; served records (start, end) per answer.
    """
    state = {"n": 0, "served": []}

    def reply(req):
        n = state["n"]
        state["n"] += 1
        etag, body = versions[min(n, len(versions) - 1)]
        start = 0
        asked = req.headers.get("range", "")
        if (honour_ranges and asked.startswith("bytes=") and asked.endswith("-")
                and req.headers.get("if-range") == etag):
            start = int(asked[len("bytes="):-1])
        end = cuts[n] if n < len(cuts) else len(body)
        state["served"].append((start, end))
        headers = [("ETag", etag)]
        if start > 0:
            headers.append(("Content-Range",
                            "bytes %d-%d/%d" % (start, len(body) - 1, len(body))))
            return Reply(body[start:end], 206, "Partial Content", headers=headers,
                         length=len(body) - start)
        return Reply(body[:end], headers=headers, length=len(body))

    return reply, state


class Continuation(h.OriginCase):
    PLACE_TAG = "r"

    def run_one(self, replies, body=BODY, env=None, name="big.bin"):
        prefix, url = self.place(manifest=h.manifest_for({name: body}))
        self.origin.route(prefix + name, *replies)
        work = self.workdir()
        result = self.kandrelo(["-u", url], work, env=env)
        requests = [r for r in self.origin.requests if r.target == prefix + name]
        return result, url, work, requests

    def test_body_broken_twice_is_continued_where_it_broke_off(self):
        reply, state = ranged_origin([('"v1"', BODY)], [FIRST_CUT, SECOND_CUT])
        result, url, work, requests = self.run_one([reply])

        self.assertRun(result, 0, BANNER + announce(url) + new_ok("big.bin") +
                       valid("big.bin"))
        self.assertEqual(read_file(os.path.join(work, "big.bin")), BODY)
        self.assertEqual([(r.headers.get("range"), r.headers.get("if-range"))
                          for r in requests],
                         [(None, None), ("bytes=%d-" % FIRST_CUT, '"v1"'),
                          ("bytes=%d-" % SECOND_CUT, '"v1"')])
        # Each answer started where the one before it broke off.
        self.assertEqual(state["served"], [(0, FIRST_CUT), (FIRST_CUT, SECOND_CUT),
                                           (SECOND_CUT, len(BODY))])
        # A continuation is never asked for encoded.
        self.assertNotIn("accept-encoding", requests[1].headers)

    def test_answers_that_make_the_body_start_over(self):
        new = os.urandom(len(BODY))
        cases = [
            # (case, reply function and its state, file at the end)
            ("server ignores ranges",
             ranged_origin([('"v1"', BODY)], [FIRST_CUT], honour_ranges=False), BODY),
            ("file changed between tries",
             ranged_origin([('"v1"', BODY), ('"v2"', new)], [FIRST_CUT]), new),
        ]
        for case, (reply, state), expected in cases:
            with self.subTest(case):
                result, url, work, requests = self.run_one(
                    [reply], body=expected)

                self.assertRun(result, 0, BANNER + announce(url) +
                               new_ok("big.bin") + valid("big.bin"))
                self.assertEqual(read_file(os.path.join(work, "big.bin")), expected)
                # The rest was asked for, a whole body came, and replaced the start.
                self.assertEqual(requests[1].headers.get("range"), "bytes=%d-" % FIRST_CUT)
                self.assertEqual(state["served"], [(0, FIRST_CUT), (0, len(BODY))])

    def test_continuation_for_other_bytes_starts_over_without_range(self):
        size = len(BODY)
        broken = Reply(BODY[:FIRST_CUT], headers=[("ETag", '"v1"')], length=size)
        cases = [
            # (case, first byte, last byte, total in Content-Range)
            ("another first byte", 5, size - 1, size),
            ("stops short of the end", FIRST_CUT, size - 1001, size),
            ("a file of another size", FIRST_CUT, size + 99, size + 100),
        ]
        for case, first, last, total in cases:
            with self.subTest(case):
                wrong = Reply(BODY[first:last + 1], 206, "Partial Content",
                              headers=[("ETag", '"v1"'), ("Content-Range",
                                                          "bytes %d-%d/%d" % (first, last, total))])
                result, url, work, requests = self.run_one(
                    [broken, wrong, Reply(BODY, headers=[("ETag", '"v1"')])])

                self.assertRun(result, 0, BANNER + announce(url) + new_ok("big.bin") +
                               valid("big.bin"))
                self.assertEqual(read_file(os.path.join(work, "big.bin")), BODY)
                self.assertEqual([r.headers.get("range") for r in requests],
                                 [None, "bytes=%d-" % FIRST_CUT, None])

        # Out of tries, the failure is the broken body's, never the 206 answer's.
        with self.subTest("no try left"):
            wrong = Reply(BODY[5:], 206, "Partial Content", headers=[
                ("ETag", '"v1"'), ("Content-Range", "bytes 5-%d/%d" % (size - 1, size))])
            result, url, work, requests = self.run_one(
                [broken, wrong], env={"KANDRELO_RETRIES": "1"})
            self.assertRun(result, 0, BANNER + announce(url) + new_failed(
                "big.bin", WRITE_FAIL + "the server did not send the rest of the body "
                "where it broke off"))
            self.assertEqual(len(requests), 2)

    def test_weak_tag_gives_way_to_the_date(self):
        date = "Tue, 15 Dec 2026 10:00:00 GMT"
        tags = [("ETag", 'W/"weak"'), ("Last-Modified", date)]
        rest = Reply(BODY[FIRST_CUT:], 206, "Partial Content", headers=tags + [
            ("Content-Range", "bytes %d-%d/%d" % (FIRST_CUT, len(BODY) - 1, len(BODY)))])
        result, url, work, requests = self.run_one(
            [Reply(BODY[:FIRST_CUT], headers=tags, length=len(BODY)), rest])

        self.assertRun(result, 0, BANNER + announce(url) + new_ok("big.bin") + valid("big.bin"))
        self.assertEqual(read_file(os.path.join(work, "big.bin")), BODY)
        self.assertEqual(requests[1].headers.get("if-range"), date)

    def test_bodies_without_a_validator_or_encoded_start_over(self):
        packed = gzip.compress(BODY[:50000])
        cases = [
            ("no validator", BODY,
             [Reply(BODY[:FIRST_CUT], length=len(BODY)), Reply(BODY)]),
            ("gzip", BODY[:50000],
             [Reply(packed[:len(packed) // 2], length=len(packed),
                    headers=[("ETag", '"z"'), ("Content-Encoding", "gzip")]),
              Reply(packed, headers=[("ETag", '"z"'), ("Content-Encoding", "gzip")])]),
        ]
        for case, body, replies in cases:
            with self.subTest(case):
                result, url, work, requests = self.run_one(replies, body=body)

                self.assertRun(result, 0, BANNER + announce(url) +
                               new_ok("big.bin") + valid("big.bin"))
                self.assertEqual(read_file(os.path.join(work, "big.bin")), body)
                self.assertEqual([r.headers.get("range") for r in requests], [None, None])

    def test_continuation_that_joins_two_versions_is_repaired(self):
        # A server that answers ranges of a changed file under the old validator.
        new = os.urandom(len(BODY))
        mixed = [Reply(BODY[:FIRST_CUT], headers=[("ETag", '"same"')], length=len(BODY)),
                 Reply(new[FIRST_CUT:], 206, "Partial Content",
                       headers=[("ETag", '"same"'), ("Content-Range", "bytes %d-%d/%d"
                                                    % (FIRST_CUT, len(new) - 1, len(new)))]),
                 Reply(new, headers=[("ETag", '"same"')])]
        result, url, work, requests = self.run_one(mixed, body=new)

        got = h.md5hex(BODY[:FIRST_CUT] + new[FIRST_CUT:])
        self.assertRun(result, 5, BANNER + announce(url) + new_ok("big.bin") +
                       h.repaired("big.bin", h.md5hex(new), got))
        self.assertEqual(read_file(os.path.join(work, "big.bin")), new)
        self.assertEqual(len(requests), 3)


class Retries(h.OriginCase):
    PLACE_TAG = "q"

    def test_passing_failures_are_tried_three_more_times_then_reported(self):
        body = b"payload\n"
        cases = [
            ("500", Reply(b"oops\n", 500, "Internal Server Error"),
             DL_FAIL + "HTTP status 500 Internal Server Error"),
            ("connection closed before the answer", Reply(drop="before_headers"),
             DL_FAIL + h.ANY),
            ("connection closed inside the body", Reply(body[:3], length=len(body)),
             WRITE_FAIL + h.ANY),
            ("closed after an interim answer",
             Reply(b"", 103, "Early Hints", length=None, drop="after_headers"),
             DL_FAIL + h.ANY),
        ]
        for case, reply, error in cases:
            for retries, tries in ((None, 4), ("0", 1), ("1", 2)):
                with self.subTest(case, retries=retries):
                    prefix, url = self.place(manifest=h.manifest_for({"f.txt": body}))
                    self.origin.route(prefix + "f.txt", reply)
                    work = self.workdir()

                    result = self.kandrelo(["-u", url], work,
                                           env={"KANDRELO_RETRIES": retries})

                    self.assertRun(result, 0, BANNER + announce(url) +
                                   new_failed("f.txt", error))
                    self.assertEqual(self.targets(prefix), ["md5sums.md5"] + ["f.txt"] * tries)
                    self.assertEqual(os.listdir(work), ["md5sums.md5"])

    def test_waits_grow_between_tries(self):
        prefix, url = self.place(manifest=h.manifest_for({"f.txt": b"x"}))
        self.origin.route(prefix + "f.txt", Reply(b"busy\n", 503, "Service Unavailable"))
        work = self.workdir()

        self.kandrelo(["-u", url], work, env={"KANDRELO_TEST_RETRY_SECOND_MS": "100"})

        times = [r.time for r in self.origin.requests if r.target == prefix + "f.txt"]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertEqual(len(gaps), 3)
        for gap, least in zip(gaps, (0.1, 0.2, 0.4)):
            self.assertGreaterEqual(gap, least * 0.95, gaps)

    def test_retry_after(self):
        body = b"payload\n"
        cases = [
            # (Retry-After, least wait in s, requests); "date" is 2 s after the answer
            ("2", 1.9, 2),
            ("date", 0.9, 2),
            ("3600", None, 1),
        ]

        def later(value):
            # The date is taken as the answer goes out: a launcher (Wine, qemu) on a
            # busy machine may take longer than two seconds to start the program.
            def answer(_request):
                when = (email.utils.formatdate(time.time() + 2, usegmt=True)
                        if value == "date" else value)
                return Reply(b"later\n", 503, "Service Unavailable",
                             headers=[("Retry-After", when)])
            return answer

        for value, least, tries in cases:
            with self.subTest(value):
                prefix, url = self.place(manifest=h.manifest_for({"f.txt": body}))
                self.origin.route(prefix + "f.txt", later(value), Reply(body))
                work = self.workdir()

                result = self.kandrelo(["-u", url], work,
                                       env={"KANDRELO_TEST_RETRY_SECOND_MS": "1000"})

                got = [r for r in self.origin.requests if r.target == prefix + "f.txt"]
                self.assertEqual(len(got), tries)
                if least is None:
                    self.assertRun(result, 0, BANNER + announce(url) + new_failed(
                        "f.txt", DL_FAIL + "HTTP status 503 Service Unavailable"))
                    continue
                self.assertRun(result, 0, BANNER + announce(url) + new_ok("f.txt") +
                               valid("f.txt"))
                self.assertGreaterEqual(got[1].time - got[0].time, least)
                self.assertLess(got[1].time - got[0].time, least + 2.5)

    def test_final_answers_and_refused_connections_are_not_tried_again(self):
        prefix, url = self.place(manifest=h.manifest_for({"f.txt": b"x"}))
        self.origin.route(prefix + "f.txt", Reply(b"no\n", 404, "Not Found"))
        work = self.workdir()
        result = self.kandrelo(["-u", url], work)
        self.assertRun(result, 0, BANNER + announce(url) + new_failed(
            "f.txt", DL_FAIL + "HTTP status 404 Not Found"))
        self.assertEqual(self.targets(prefix), ["md5sums.md5", "f.txt"])

        # Nothing listens: the attempt is refused, and refused once. Another try would
        # wait a second first: a run takes no longer than one that may not try again
        # (the launcher, Wine or qemu, makes the time of a single run unknown).
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        url = "http://127.0.0.1:%d/" % port
        took = {}
        for retries in ("0", "3"):
            started = time.monotonic()
            result = self.kandrelo(["-u", url], self.workdir(), env={
                "KANDRELO_RETRIES": retries, "KANDRELO_TEST_RETRY_SECOND_MS": "1000"})
            took[retries] = time.monotonic() - started
            self.assertRun(result, 1, BANNER + announce(url) +
                           manifest_failed(url, DL_FAIL + h.ANY))
        self.assertLess(took["3"] - took["0"], 0.9, "a refused connection was tried again")


class RefusingProxy(h.LoopbackService):
    """A proxy that answers every request, CONNECT included, with one status."""

    def __init__(self, status, reason):
        outer = self
        self.requests = []

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        return
                    head += chunk
                outer.requests.append(head.split(b"\r\n")[0].decode("latin-1"))
                body = b"refused\n"
                self.request.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n"
                                     b"Connection: close\r\n\r\n%s"
                                     % (status, reason.encode(), len(body), body))

        super().__init__(Handler)


class ProxyRefusal(h.KandreloCase):
    def test_a_refused_tunnel_is_tried_again_only_when_the_refusal_passes(self):
        url = "https://files.example.test/dl/"
        for status, reason, tries in ((407, "Proxy Authentication Required", 1),
                                      (403, "Forbidden", 1),
                                      (503, "Service Unavailable", 4)):
            with self.subTest(status=status):
                proxy = RefusingProxy(status, reason).start()
                self.addCleanup(proxy.stop)

                result = self.kandrelo(["-u", url], self.workdir(),
                                       env={"HTTPS_PROXY": proxy.url})

                self.assertRun(result, 1, BANNER + announce(url) +
                               manifest_failed(url, DL_FAIL + h.ANY))
                self.assertEqual(proxy.requests,
                                 ["CONNECT files.example.test:443 HTTP/1.1"] * tries)


@unittest.skipUnless(h.Authority.available(), "openssl is needed for certificates")
@unittest.skipIf(h.UNDER_WINE, "Wine's TLS does not check a certificate against the store: "
                 "the request goes out, and its end is a broken connection")
class TlsFailure(h.KandreloCase):
    def test_certificate_that_fails_verification_is_not_tried_again(self):
        authority = h.Authority("an authority nobody trusts")
        self.addCleanup(authority.remove)
        cert, key = authority.issue("peer", addresses=["127.0.0.1"])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        handshakes = []

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                handshakes.append(1)
                try:
                    with context.wrap_socket(conn, server_side=True) as tls:
                        tls.recv(1)
                except (OSError, ssl.SSLError):
                    pass
                finally:
                    conn.close()

        threading.Thread(target=serve, daemon=True).start()
        url = "https://127.0.0.1:%d/" % listener.getsockname()[1]

        # One transfer at a time: no second connection is opened beside the
        # list's, so each handshake the server sees is a try.
        result = self.kandrelo(["-u", url], self.workdir(), env={
            "SSL_CERT_FILE": None, "SSL_CERT_DIR": None, "KANDRELO_TRANSFERS": "1"})

        self.assertRun(result, 1, BANNER + announce(url) + manifest_failed(url, DL_FAIL + h.ANY))
        self.assertEqual(len(handshakes), 1)


if __name__ == "__main__":
    unittest.main()
