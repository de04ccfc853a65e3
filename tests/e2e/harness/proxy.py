"""A forward proxy on loopback for made-up host names.

It forwards absolute-form requests and tunnels CONNECT, for a fixed set of
names only, and never resolves a name: every name it serves maps to
loopback.
"""

import collections
import selectors
import socket
import socketserver
import threading
import urllib.parse

from .ports import LoopbackService


# --- forward proxy --------------------------------------------------------------

ProxyRequest = collections.namedtuple("ProxyRequest", "method target headers")

_HOP_HEADERS = ("connection", "proxy-connection", "keep-alive",
                "proxy-authorization", "te", "upgrade")


def _read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > 1 << 20:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head, rest


def _relay(a, b, timeout=30.0):
    """Copies bytes both ways until either side closes or all falls quiet."""
    sel = selectors.DefaultSelector()
    sel.register(a, selectors.EVENT_READ, b)
    sel.register(b, selectors.EVENT_READ, a)
    try:
        while True:
            ready = sel.select(timeout)
            if not ready:
                return
            for key, _ in ready:
                try:
                    chunk = key.fileobj.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                try:
                    key.data.sendall(chunk)
                except OSError:
                    return
    finally:
        sel.close()


class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        proxy = self.server.proxy
        sock = self.request
        head, rest = _read_head(sock)
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return
        method, target, _version = parts
        headers = []
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.append((k.strip(), v.strip()))
        proxy._record(ProxyRequest(method, target,
                                   {k.lower(): v for k, v in headers}))
        try:
            if method == "CONNECT":
                self._tunnel(proxy, sock, target, rest)
            else:
                self._forward(proxy, sock, method, target, headers)
        except OSError:
            pass

    @staticmethod
    def _refuse(sock, status, reason):
        body = ("%d %s\n" % (status, reason)).encode()
        sock.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % (status, reason.encode(),
                                                     len(body)) + body)

    def _tunnel(self, proxy, sock, target, rest):
        host, _, port = target.rpartition(":")
        address = proxy.address_of(host)
        if address is None or not port.isdigit():
            self._refuse(sock, 502, "Bad Gateway")
            return
        with socket.create_connection((address, int(port)), timeout=5) as up:
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                up.sendall(rest)
            _relay(sock, up)

    def _forward(self, proxy, sock, method, target, headers):
        url = urllib.parse.urlsplit(target)
        address = proxy.address_of(url.hostname) if url.hostname else None
        if url.scheme != "http" or address is None:
            self._refuse(sock, 502, "Bad Gateway")
            return
        path = (url.path or "/") + ("?" + url.query if url.query else "")
        out = "%s %s HTTP/1.1\r\n" % (method, path)
        for k, v in headers:
            if k.lower() not in _HOP_HEADERS:
                out += "%s: %s\r\n" % (k, v)
        out += "Connection: close\r\n\r\n"
        with socket.create_connection((address, url.port or 80),
                                      timeout=5) as up:
            up.sendall(out.encode("latin-1"))
            # The upstream closes after its answer; so does the proxy.
            while True:
                chunk = up.recv(65536)
                if not chunk:
                    break
                sock.sendall(chunk)


class ForwardProxy(LoopbackService):
    """A forward proxy for made-up names, each of which means 127.0.0.1.

    Loopback addresses and localhost are served too, so that a request a
    client should have sent directly still shows in the log.  Every other
    host gets 502 Bad Gateway without any lookup.
    """

    def __init__(self, names):
        self.names = {n.lower() for n in names}
        self._lock = threading.Lock()
        self._requests = []
        super().__init__(_ProxyHandler)
        self.server.proxy = self

    def address_of(self, host):
        host = host.strip("[]").lower()
        if host in self.names or host == "localhost":
            return "127.0.0.1"
        if host.startswith("127.") or host == "::1":
            return host
        return None

    def _record(self, req):
        with self._lock:
            self._requests.append(req)

    def reset(self):
        with self._lock:
            self._requests = []

    def requests(self):
        with self._lock:
            return list(self._requests)

    def seen(self):
        """["METHOD target"] for every request so far, in order."""
        return ["%s %s" % (r.method, r.target) for r in self.requests()]
