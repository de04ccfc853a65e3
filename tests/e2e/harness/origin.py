"""The scripted origin: an HTTP/1.1 server whose answers each test writes."""

import socketserver
import threading
import time

from .files import manifest_for
from .ports import LoopbackService


class Reply:
    """One scripted answer.

    body            bytes of the body
    status, reason  status line; reason may be bytes (sent as they are)
    headers         extra (name, value) pairs
    length          True: Content-Length is len(body); an int: that value
                    (larger than the body makes a short body); None: none
    chunked         True: send the body with chunked transfer coding;
                    "cut": the same, but without the closing chunk;
                    "endless": body as a chunk again and again, as fast as
                    the client reads, until it goes (or a minute has passed)
    drop            "before_headers": close without any answer;
                    "after_headers": send the head, then close;
                    an int n: send only the first n bytes of the head
    pause           (event, offset): after offset body bytes (None: before
                    the status line) wait for event before going on
    trickle         (size, interval): send the body size bytes at a time,
                    waiting interval seconds before each piece
    keep_alive      False: the answer says "Connection: close" and the
                    connection ends with it; True: the connection stays
                    open for further requests; "close": the answer does
                    not announce the close, but the connection ends right
                    after it (an idle kept-alive connection timed out);
                    "drop_next": the next request on the connection is
                    read and the connection closed without an answer
    """

    def __init__(self, body=b"", status=200, reason="OK", headers=(),
                 length=True, chunked=False, drop=None, pause=None,
                 trickle=None, keep_alive=False):
        self.body = body
        self.status = status
        self.reason = reason
        self.headers = list(headers)
        self.length = length
        self.chunked = chunked
        self.drop = drop
        self.pause = pause
        self.trickle = trickle
        self.keep_alive = keep_alive
        self.paused = threading.Event()   # set once the pause is reached


class Request:
    """One request as the origin read it: method, target, headers and arrival."""
    def __init__(self, method, target, headers):
        self.method = method
        self.target = target
        self.headers = headers            # {lower-case name: value}
        self.time = time.monotonic()      # when its head had arrived

    def __repr__(self):
        return "Request(%r %r)" % (self.method, self.target)


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        origin = self.server.origin
        sock = self.request
        self._buffer = b""
        while True:
            req = self._read_request(sock)
            if req is None:
                return
            reply = origin._record(req)
            try:
                self._answer(sock, reply)
            except OSError:
                return
            if reply.keep_alive == "drop_next":
                # The next request arrives, is recorded, and gets nothing.
                req = self._read_request(sock)
                if req is not None:
                    origin._record(req)
                return
            if reply.keep_alive is not True:
                return

    def _read_request(self, sock):
        head = self._buffer
        while b"\r\n\r\n" not in head:
            try:
                chunk = sock.recv(65536)
            except OSError:
                return None
            if not chunk:
                return None
            head += chunk
            if len(head) > 1 << 20:
                return None
        head, self._buffer = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return None
        headers = {}
        for h in lines[1:]:
            if ":" in h:
                k, v = h.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return Request(parts[0], parts[1], headers)

    def _answer(self, sock, r):
        waited = []

        def pause_at(offset):
            if r.pause is not None and r.pause[1] == offset and not waited:
                waited.append(True)
                r.paused.set()
                r.pause[0].wait(30)

        pause_at(None)
        if r.drop == "before_headers":
            return
        reason = r.reason if isinstance(r.reason, bytes) else r.reason.encode()
        out = b"HTTP/1.1 %d " % r.status + reason + b"\r\n"
        hdrs = list(r.headers)
        if r.chunked:
            hdrs.append(("Transfer-Encoding", "chunked"))
        elif r.length is True:
            hdrs.append(("Content-Length", str(len(r.body))))
        elif r.length is not None:
            hdrs.append(("Content-Length", str(r.length)))
        if not r.keep_alive:
            hdrs.append(("Connection", "close"))
        for k, v in hdrs:
            out += ("%s: %s\r\n" % (k, v)).encode("latin-1")
        out += b"\r\n"
        if isinstance(r.drop, int) and not isinstance(r.drop, bool):
            sock.sendall(out[:r.drop])
            return
        sock.sendall(out)
        if r.drop == "after_headers":
            return
        body = r.body
        if r.chunked == "endless":
            chunk = b"%x\r\n" % len(body) + body + b"\r\n"
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                sock.sendall(chunk)
            return
        if r.chunked:
            # A chunked body that ends without its last chunk breaks off.
            body = b"%x\r\n" % len(body) + body + b"\r\n"
            if r.chunked != "cut":
                body += b"0\r\n\r\n"
        if r.pause is not None and r.pause[1] is not None:
            n = r.pause[1]
            sock.sendall(body[:n])
            pause_at(n)
            body = body[n:]
        if r.trickle is not None:
            size, interval = r.trickle
            for i in range(0, len(body), size):
                time.sleep(interval)
                sock.sendall(body[i:i + size])
        else:
            sock.sendall(body)


class Origin(LoopbackService):
    """A small HTTP/1.1 origin with per-target scripted answers.

    route(target, reply, ...) scripts the answers to requests whose target
    (as written in the request line, so absolute-form targets work for
    proxy tests) equals target: the n-th request gets the n-th reply, the
    last one repeats.  A reply may also be a function of the Request that
    returns the Reply.  Unscripted targets get 404 Not Found.
    """

    def __init__(self):
        self._routes = {}
        self._lock = threading.Condition()
        self.requests = []
        self._events = []
        super().__init__(_Handler)
        self.server.origin = self

    def stop(self):
        for e in self._events:
            e.set()
        super().stop()

    def event(self):
        """An event for Reply(pause=...) that stop() releases."""
        e = threading.Event()
        self._events.append(e)
        return e

    def route(self, target, *replies):
        """Scripts the answers to target: the n-th request gets the n-th
        reply, the last repeating."""
        with self._lock:
            self._routes[target] = [list(replies), 0]

    def serve_files(self, prefix, files, manifest=None):
        """Scripts 200 answers for {name: bytes} and their manifest under prefix."""
        for name, data in files.items():
            self.route(prefix + name, Reply(data))
        if manifest is None:
            manifest = manifest_for(files)
        self.route(prefix + "md5sums.md5", Reply(manifest))
        return manifest

    def _record(self, req):
        with self._lock:
            self.requests.append(req)
            self._lock.notify_all()
            entry = self._routes.get(req.target)
            if entry is None:
                return Reply(b"not here\n", 404, "Not Found")
            replies, n = entry
            entry[1] = n + 1
            reply = replies[min(n, len(replies) - 1)]
            return reply(req) if callable(reply) else reply

    def targets(self):
        """The targets of all requests so far, in order of arrival."""
        with self._lock:
            return [r.target for r in self.requests]

    def wait_request(self, target, timeout=10.0):
        """True once a request for target has arrived; False at timeout."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not any(r.target == target for r in self.requests):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True
