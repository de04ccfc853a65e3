#!/usr/bin/env python3
"""A TCP relay on loopback that delays each direction, as a wide-area link would.

    relay.py LISTEN_PORT TARGET_PORT DELAY_MS [RATE_MBIT]

Every byte waits DELAY_MS in each direction (so a round trip costs twice that);
with RATE_MBIT, each direction of each connection is also paced to that rate.
It talks to 127.0.0.1 only and runs until it is killed.
"""

import collections
import socket
import sys
import threading
import time


def pump(src, dst, delay, rate):
    """Copies src to dst, each piece sent delay seconds after it arrived."""
    queue = collections.deque()
    ready = threading.Condition()
    done = []

    def reader():
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            with ready:
                queue.append((time.monotonic() + delay, data))
                ready.notify()
            if not data:
                return

    threading.Thread(target=reader, daemon=True).start()
    next_free = time.monotonic()
    while True:
        with ready:
            while not queue:
                ready.wait()
            due, data = queue.popleft()
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if not data:
            break
        if rate:
            next_free = max(next_free, time.monotonic()) + len(data) / rate
            wait = next_free - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        try:
            dst.sendall(data)
        except OSError:
            break
    done.append(True)
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client, target_port, delay, rate):
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    a = threading.Thread(target=pump, args=(client, upstream, delay, rate), daemon=True)
    b = threading.Thread(target=pump, args=(upstream, client, delay, rate), daemon=True)
    a.start()
    b.start()
    a.join()
    b.join()
    client.close()
    upstream.close()


def main():
    listen_port, target_port, delay_ms = (int(a) for a in sys.argv[1:4])
    rate = float(sys.argv[4]) * 1e6 / 8 if len(sys.argv) > 4 else 0
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(256)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, target_port, delay_ms / 1000.0, rate),
                         daemon=True).start()


if __name__ == "__main__":
    main()
