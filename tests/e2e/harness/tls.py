"""Network peers for the HTTP client's end-to-end tests.

- Authority: a throw-away certificate authority made with the openssl
  command when the tests start, and the server certificates it issues.
- WebServer: nginx with a plain HTTP server, an HTTPS server that offers
  HTTP/2, and a second HTTPS server whose certificate names another host.
  Its access log records the connection number, so a test can tell how
  many connections a run opened, and the protocol each request used.
- ForwardProxy: a forward proxy on loopback that forwards absolute-form
  requests and tunnels CONNECT, for a fixed set of made-up host names
  only.  It never resolves a name: every name it serves maps to loopback.
- run_with_hosts: runs kandrelo with an /etc/hosts of the test's own (in a
  private mount namespace, inside harness's DNS guard), so made-up names
  that kandrelo contacts directly lead to loopback and nowhere else.

Everything listens on loopback addresses only.
"""

import collections
import os
import selectors
import shutil
import socket
import socketserver
import subprocess
import tempfile
import threading
import urllib.parse

import harness as h

OPENSSL_BIN = os.environ.get("OPENSSL_BIN", "/usr/bin/openssl")


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# --- certificate authority --------------------------------------------------

class Authority:
    """A certificate authority of the tests' own, in a temporary directory.

    ca_file is its certificate as PEM (for SSL_CERT_FILE); ca_dir holds the
    same certificate under its subject hash (for SSL_CERT_DIR).
    """

    def __init__(self, name="kandrelo test authority"):
        self.dir = h.new_tempdir("kandrelo-e2e-ca-")
        self.key = os.path.join(self.dir, "ca.key")
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self.ca_dir = os.path.join(self.dir, "hashed")
        self._serial = 0x4b41000
        self._openssl("req", "-x509", "-new", "-nodes",
                      "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-keyout", self.key, "-out", self.ca_file, "-days", "2",
                      "-subj", "/CN=" + name,
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        os.mkdir(self.ca_dir)
        digest = self._openssl("x509", "-noout", "-subject_hash",
                               "-in", self.ca_file).decode().strip()
        shutil.copy(self.ca_file, os.path.join(self.ca_dir, digest + ".0"))

    @staticmethod
    def available():
        return os.access(OPENSSL_BIN, os.X_OK)

    def _openssl(self, *args):
        r = subprocess.run([OPENSSL_BIN] + list(args), capture_output=True,
                           timeout=60)
        if r.returncode != 0:
            raise RuntimeError("openssl %s failed: %s"
                               % (args[0], r.stderr.decode(errors="replace")))
        return r.stdout

    def issue(self, label, names=(), addresses=()):
        """A server certificate naming the given hosts; returns (cert, key)."""
        self._serial += 1
        key = os.path.join(self.dir, label + ".key")
        csr = os.path.join(self.dir, label + ".csr")
        cert = os.path.join(self.dir, label + ".pem")
        ext = os.path.join(self.dir, label + ".ext")
        alt = ["DNS:" + n for n in names] + ["IP:" + a for a in addresses]
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\n"
                    "basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n" % ",".join(alt))
        common = names[0] if names else addresses[0]
        self._openssl("req", "-new", "-nodes",
                      "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-keyout", key, "-out", csr, "-subj", "/CN=" + common)
        self._openssl("x509", "-req", "-in", csr, "-CA", self.ca_file,
                      "-CAkey", self.key, "-set_serial", str(self._serial),
                      "-days", "2", "-extfile", ext, "-out", cert)
        return cert, key

    def remove(self):
        h.remove_tree(self.dir)


# --- nginx --------------------------------------------------------------------

LogEntry = collections.namedtuple(
    "LogEntry", "connection port server_addr protocol method request_uri "
                "uri args status coding host")


class WebServer(h.NginxBase):
    """nginx serving one directory over HTTP and HTTPS.

    Servers (all on loopback):
      port        plain HTTP on 127.0.0.1, on ALT_LOOPBACK and on [::1]
                  when the machine has IPv6
      tls_port    HTTPS with HTTP/2 on 127.0.0.1 (and [::1]), certificate
                  `good`
      other_port  HTTPS with HTTP/2 on 127.0.0.1, certificate `other`
    Locations on each:
      /dl/        the directory as it is
      /gz/        the same, gzip-compressed for clients that accept it
      /sNNN/      answers with status NNN for each code in STATUSES
    """

    ALT_LOOPBACK = "127.9.9.9"
    STATUSES = (403, 410, 429, 503)

    # Tab-separated, in the order of LogEntry's fields.
    LOG_FORMAT = "\\t".join(
        "$" + v for v in ("connection", "server_port", "server_addr",
                          "server_protocol", "request_method", "request_uri",
                          "uri", "args", "status", "sent_http_content_encoding",
                          "host"))

    def __init__(self, root, good, other):
        super().__init__("kandrelo-e2e-tls-nginx-")
        self.root = root
        self.good = good      # (cert, key)
        self.other = other
        self.port = h.free_port()
        self.tls_port = h.free_port()
        self.other_port = h.free_port()
        self.ipv6 = ipv6_loopback_available()

    def url(self, host="127.0.0.1", tls=False, port=None):
        if port is None:
            port = self.tls_port if tls else self.port
        return "%s://%s:%d" % ("https" if tls else "http", host, port)

    def listen_ports(self):
        return (self.port, self.tls_port, self.other_port)

    def _locations(self):
        out = ("        location /dl/ { alias %s/; }\n"
               "        location /gz/ {\n"
               "            alias %s/;\n"
               "            gzip on; gzip_types *; gzip_min_length 1;\n"
               "        }\n" % (self.root, self.root))
        for code in self.STATUSES:
            out += "        location /s%d/ { return %d; }\n" % (code, code)
        return out

    def _config(self):
        plain = ["127.0.0.1:%d" % self.port,
                 "%s:%d" % (self.ALT_LOOPBACK, self.port)]
        tls = ["127.0.0.1:%d" % self.tls_port]
        if self.ipv6:
            plain.append("[::1]:%d" % self.port)
            tls.append("[::1]:%d" % self.tls_port)

        def server(listens, extra="", cert=None):
            out = "    server {\n"
            for addr in listens:
                out += "        listen %s%s;\n" % (
                    addr, " ssl http2" if cert else "")
            if cert:
                out += ("        ssl_certificate %s;\n"
                        "        ssl_certificate_key %s;\n" % cert)
            return out + extra + self._locations() + "    }\n"

        return (self._http_head(128, '"%s"' % self.LOG_FORMAT)
                + "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                + server(plain)
                + server(tls, cert=self.good)
                + server(["127.0.0.1:%d" % self.other_port], cert=self.other)
                + "}\n")

    def entries(self, uri_prefix=""):
        """Access log entries whose $request_uri starts with uri_prefix."""
        out = []
        for line in self.log_lines():
            fields = line.split("\t")
            e = LogEntry(*fields)
            if e.request_uri.startswith(uri_prefix):
                out.append(e._replace(status=int(e.status)))
        return out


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


class ForwardProxy(h.LoopbackService):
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


# --- running kandrelo with made-up names ----------------------------------------

_HOSTS_SCRIPT = r'''
mount --bind -- "$1" /etc/hosts || { echo "netfixtures: cannot replace /etc/hosts" >&2; exit 125; }
shift
exec "$@"
'''


def hosts_guard_available():
    """True when a run can get its own /etc/hosts and no outside DNS."""
    return h.dns_guard_available()


def _hosts_file(names):
    fd, path = tempfile.mkstemp(prefix="kandrelo-e2e-hosts-")
    with os.fdopen(fd, "w") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n")
        for n in names:
            f.write("127.0.0.1\t%s\n" % n)
    os.chmod(path, 0o644)
    return path


def run_with_hosts(args, cwd, names, env=None, timeout=h.RUN_TIMEOUT):
    """Runs kandrelo where each of names resolves to 127.0.0.1 from /etc/hosts.

    The run also sits inside harness's DNS guard, so a name missing from
    the list fails to resolve without a query leaving the machine.
    Returns (status, stdout bytes, stderr bytes).
    """
    if not hosts_guard_available():
        raise RuntimeError("runs with made-up names need the DNS guard")
    hosts = _hosts_file(names)
    try:
        cmd = (["unshare", "-m", "--", "bash", "-c", _HOSTS_SCRIPT, "hosts",
                hosts] + h.kandrelo_command(args))
        proc = subprocess.Popen(cmd, cwd=cwd, env=h.child_env(env),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = h.finish(proc, timeout, args)
        return proc.returncode, out, err
    finally:
        os.unlink(hosts)
