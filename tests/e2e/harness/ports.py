"""Loopback ports: a free one, waiting for one to listen, a server on one."""

import socket
import socketserver
import threading
import time


def free_port():
    """A TCP port on 127.0.0.1 that nothing listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ipv6_loopback_available():
    """True when a socket can be bound to [::1]."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def wait_for(predicate, timeout=10.0, step=0.005):
    """Polls predicate until it gives a true value; returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def wait_listening(port, timeout=10.0, alive=lambda: True):
    """True once port on 127.0.0.1 takes connections; False at timeout
    or once alive() is false."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive():
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class LoopbackServer(socketserver.ThreadingTCPServer):
    """A thread per connection, on a port that can be bound again at once."""
    daemon_threads = True
    allow_reuse_address = True


class LoopbackService:
    """A threaded TCP server on a port of its own on 127.0.0.1.

    handler is the socketserver handler class for each connection.
    """

    def __init__(self, handler):
        self.server = LoopbackServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
