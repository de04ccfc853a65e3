"""nginx of the tests' own, on loopback ports and a temporary prefix."""

import os
import subprocess
import time

from .files import new_tempdir, read_file, remove_tree
from .ports import free_port, wait_listening

NGINX_BIN = os.environ.get("NGINX_BIN", "/usr/sbin/nginx")


class NginxBase:
    """An nginx of the tests' own: a prefix directory, its logs, the process.

    A subclass writes the configuration (_config, which may begin with
    _http_head) and names the ports that must listen (listen_ports).
    """

    def __init__(self, prefix_name):
        self.prefix = new_tempdir(prefix_name)
        self.proc = None
        self.access_log = os.path.join(self.prefix, "access.log")
        self.error_log = os.path.join(self.prefix, "error.log")

    def listen_ports(self):
        raise NotImplementedError

    def _config(self):
        raise NotImplementedError

    def _http_head(self, connections, log_format):
        """The configuration up to the access log line inside http { ... }."""
        p = self.prefix
        temps = "".join("    %s_temp_path %s/tmp-%s;\n" % (k, p, k)
                        for k in ("client_body", "proxy", "fastcgi",
                                  "uwsgi", "scgi"))
        return ("daemon off;\n"
                "master_process off;\n"
                "worker_processes 1;\n"
                "pid %(p)s/nginx.pid;\n"
                "error_log %(p)s/error.log info;\n"
                "events { worker_connections %(conns)d; }\n"
                "http {\n"
                "    default_type application/octet-stream;\n"
                "%(temps)s"
                "    log_format kandrelo %(fmt)s;\n"
                "    access_log %(p)s/access.log kandrelo;\n"
                % {"p": p, "conns": connections, "temps": temps,
                   "fmt": log_format})

    def start(self):
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self._config())
        open(self.access_log, "w").close()
        self.proc = subprocess.Popen(
            [NGINX_BIN, "-p", self.prefix + "/", "-c", conf,
             "-e", self.error_log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        alive = lambda: self.proc.poll() is None  # noqa: E731
        if not all(wait_listening(p, alive=alive) for p in self.listen_ports()):
            err = self.proc.stderr.read() if self.proc.poll() is not None else b""
            log = ""
            if os.path.exists(self.error_log):
                log = read_file(self.error_log).decode(errors="replace")
            self.stop()
            raise RuntimeError("nginx did not start: %s %s" % (err, log))
        return self

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc.stderr.close()
            self.proc = None
        remove_tree(self.prefix)

    def log_lines(self):
        """The access log's lines, once the file has settled."""
        # nginx writes a log line as it finalises a request, which can be a
        # moment after the client has its answer: read until it settles.
        last = None
        for _ in range(50):
            data = read_file(self.access_log)
            if data == last:
                break
            last = data
            time.sleep(0.03)
        return last.decode("utf-8", "surrogateescape").splitlines()


class Nginx(NginxBase):
    """nginx serving one directory, on its own loopback port and prefix.

    /dl/   the directory as it is
    /gz/   the same directory, gzip-compressed for clients that accept it
    /old/  redirects (302, relative Location) to the same path under /dl/
    The access log records method, URI, status and the content coding sent.
    """

    LOG_FORMAT = ("'$request_method \"$request_uri\" $status "
                  "\"$sent_http_content_encoding\" \"$http_accept_encoding\"'")

    def __init__(self, root):
        super().__init__("kandrelo-e2e-nginx-")
        self.root = root
        self.port = free_port()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def listen_ports(self):
        return (self.port,)

    def _config(self):
        return self._http_head(64, self.LOG_FORMAT) + (
            "    server {\n"
            "        listen 127.0.0.1:%(port)d;\n"
            "        server_name localhost;\n"
            "        absolute_redirect off;\n"
            "        location /dl/ { alias %(root)s/; }\n"
            "        location /gz/ {\n"
            "            alias %(root)s/;\n"
            "            gzip on; gzip_types *; gzip_min_length 1;\n"
            "        }\n"
            "        location /old/ { rewrite ^/old/(.*)$ /dl/$1 redirect; }\n"
            "    }\n"
            "}\n") % {"port": self.port, "root": self.root}

    def log_entries(self):
        """[(method, uri, status, content coding sent, accept-encoding)]"""
        out = []
        for line in self.log_lines():
            method, rest = line.split(" ", 1)
            uri, rest = rest[1:].split('" ', 1)
            status, rest = rest.split(" ", 1)
            coding, accept = rest.split(" ", 1)
            out.append((method, uri, int(status), coding.strip('"'),
                        accept.strip('"')))
        return out

    def uris(self, prefix=""):
        """The URIs requested so far that start with prefix, in the log's order."""
        return [e[1] for e in self.log_entries() if e[1].startswith(prefix)]
