"""TLS peers: a certificate authority of the tests' own and nginx over HTTPS.

- Authority: a throw-away certificate authority made with the openssl
  command when the tests start, and the server certificates it issues.
- WebServer: nginx with a plain HTTP server, an HTTPS server that offers
  HTTP/2, and a second HTTPS server whose certificate names another host.
  Its access log records the connection number, so a test can tell how
  many connections a run opened, and the protocol each request used.

Everything listens on loopback addresses only.
"""

import collections
import os
import shutil
import subprocess

from .files import new_tempdir, remove_tree
from .nginx import NginxBase
from .ports import free_port, ipv6_loopback_available

OPENSSL_BIN = os.environ.get("OPENSSL_BIN", "/usr/bin/openssl")


# --- certificate authority --------------------------------------------------

class Authority:
    """A certificate authority of the tests' own, in a temporary directory.

    ca_file is its certificate as PEM (for SSL_CERT_FILE); ca_dir holds the
    same certificate under its subject hash (for SSL_CERT_DIR).
    """

    def __init__(self, name="kandrelo test authority"):
        self.dir = new_tempdir("kandrelo-e2e-ca-")
        self.key = os.path.join(self.dir, "ca.key")
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self.ca_dir = os.path.join(self.dir, "hashed")
        self._serial = 0x4b41000
        self._openssl("req", "-x509", "-new", "-nodes",
                      "-newkey", "rsa:2048",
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
                      "-newkey", "rsa:2048",
                      "-keyout", key, "-out", csr, "-subj", "/CN=" + common)
        self._openssl("x509", "-req", "-in", csr, "-CA", self.ca_file,
                      "-CAkey", self.key, "-set_serial", str(self._serial),
                      "-days", "2", "-extfile", ext, "-out", cert)
        return cert, key

    def remove(self):
        remove_tree(self.dir)


# --- nginx --------------------------------------------------------------------

LogEntry = collections.namedtuple(
    "LogEntry", "connection port server_addr protocol method request_uri "
                "uri args status coding host")


class WebServer(NginxBase):
    """nginx serving one directory over HTTP and HTTPS.

    Servers (all on loopback):
      port        plain HTTP on 127.0.0.1, on ALT_LOOPBACK and on [::1]
                  when the machine has IPv6
      tls_port    HTTPS with HTTP/2 on 127.0.0.1 (and [::1]), certificate
                  `good`
      other_port  HTTPS with HTTP/2 on 127.0.0.1, certificate `other`
    Locations on each:
      /dl/        the directory as it is; a file whose name starts with
                  "slow-" is sent at SLOW_RATE
      /gz/        the same, gzip-compressed for clients that accept it
      /sNNN/      answers with status NNN for each code in STATUSES
      /up/        with upstream (a port on 127.0.0.1): passed on to it, each
                  byte of its answers as it comes, silences included
    """

    ALT_LOOPBACK = "127.9.9.9"
    SLOW_RATE = "2k"  # bytes a second
    STATUSES = (403, 410, 429, 503)

    # Tab-separated, in the order of LogEntry's fields.
    LOG_FORMAT = "\\t".join(
        "$" + v for v in ("connection", "server_port", "server_addr",
                          "server_protocol", "request_method", "request_uri",
                          "uri", "args", "status", "sent_http_content_encoding",
                          "host"))

    def __init__(self, root, good, other, upstream=None):
        super().__init__("kandrelo-e2e-tls-nginx-")
        self.root = root
        self.upstream = upstream
        self.good = good      # (cert, key)
        self.other = other
        self.port = free_port()
        self.tls_port = free_port()
        self.other_port = free_port()
        self.ipv6 = ipv6_loopback_available()

    def url(self, host="127.0.0.1", tls=False, port=None):
        if port is None:
            port = self.tls_port if tls else self.port
        return "%s://%s:%d" % ("https" if tls else "http", host, port)

    def listen_ports(self):
        return (self.port, self.tls_port, self.other_port)

    def _locations(self):
        out = ("        location /dl/ { alias %s/; limit_rate $kandrelo_rate; }\n"
               "        location /gz/ {\n"
               "            alias %s/;\n"
               "            gzip on; gzip_types *; gzip_min_length 1;\n"
               "        }\n" % (self.root, self.root))
        for code in self.STATUSES:
            out += "        location /s%d/ { return %d; }\n" % (code, code)
        if self.upstream is not None:
            out += ("        location /up/ {\n"
                    "            proxy_pass http://127.0.0.1:%d/;\n"
                    "            proxy_buffering off; proxy_read_timeout 60s;\n"
                    "        }\n" % self.upstream)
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
                + "    map $uri $kandrelo_rate { ~/slow-[^/]*$ %s; default 0; }\n" % self.SLOW_RATE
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
