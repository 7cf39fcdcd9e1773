"""Debian's nginx serving a directory on 127.0.0.1, for tests that want a real
static server (real Range, sendfile and keep-alive behaviour).

Started in the foreground as one process and stopped by its pid."""

import os
import shutil
import socket
import subprocess
import tempfile
import time

NGINX = os.environ.get("OMBREL_NGINX", "/usr/sbin/nginx")
# The cache rules the README recommends for serving a release, used as written.
RELEASE_DIRECTIVES = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "nginx-release.conf")

_CONFIG = """
daemon off;
master_process off;
worker_processes 1;
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format connections '$connection $connection_requests "$request"';
    access_log {state}/access.log connections;
    log_format sent '$bytes_sent';
    access_log {state}/sent.log sent;{limit_rate}
    client_body_temp_path {state}/body;
    proxy_temp_path {state}/proxy;
    fastcgi_temp_path {state}/fastcgi;
    uwsgi_temp_path {state}/uwsgi;
    scgi_temp_path {state}/scgi;
    sendfile on;
    default_type application/octet-stream;
    types {{ application/json json; }}
    server {{
        listen 127.0.0.1:{port}{tls};
        root {root};
        include {release_directives};
    }}
}}
"""


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class NginxServer:
    """Serves `root` at http://127.0.0.1:{port}, or https:// with `tls` as
    (certificate file, key file); use as a context manager."""

    def __init__(self, root, tls=None, limit_rate=None):
        """`limit_rate` (e.g. "20m") caps every answer's speed, as nginx's
        limit_rate does."""
        self.root = os.path.abspath(root)
        self.tls = tls
        self.limit_rate = limit_rate
        self._state = None
        self._process = None
        self.port = None

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def start(self):
        self._state = tempfile.mkdtemp(prefix="ombrel-nginx-")
        error_log = os.path.join(self._state, "error.log")
        for _attempt in range(5):
            self.port = _free_port()
            config = os.path.join(self._state, "nginx.conf")
            with open(config, "w", encoding="utf-8") as out:
                out.write(_CONFIG.format(state=self._state, port=self.port, root=self.root,
                                         release_directives=RELEASE_DIRECTIVES, tls=self._tls_directives(),
                                         limit_rate=f"\n    limit_rate {self.limit_rate};" if self.limit_rate else ""))
            self._process = subprocess.Popen(
                [NGINX, "-p", self._state, "-c", config, "-e", error_log],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            if self._wait_ready():
                return self
            self._stop_process()
        try:
            with open(error_log, encoding="utf-8", errors="replace") as log:
                reason = log.read()
        except OSError as error:
            reason = str(error)
        self.stop()
        raise RuntimeError("nginx did not start:\n" + reason)

    def _tls_directives(self):
        if not self.tls:
            return ""
        certificate, key = self.tls
        return f" ssl;\n        ssl_certificate {certificate};\n        ssl_certificate_key {key}"

    def _wait_ready(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def requests(self):
        """(connection serial, request number on that connection, request line)
        of every request answered so far."""
        with open(os.path.join(self._state, "access.log"), encoding="utf-8") as log:
            return [(int(serial), int(number), line.rstrip("\n").split('"')[1])
                    for serial, number, line in (entry.split(" ", 2) for entry in log)]

    def bytes_sent(self):
        """Bytes of every answer sent so far, headers included."""
        with open(os.path.join(self._state, "sent.log"), encoding="utf-8") as log:
            return sum(int(line) for line in log)

    def stop(self):
        """Stops nginx and removes its state directory (logs, temp paths)."""
        self._stop_process()
        if self._state is not None:
            shutil.rmtree(self._state, ignore_errors=True)
            self._state = None

    def _stop_process(self):
        if self._process is not None and self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait(timeout=10)
        self._process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *_exc):
        self.stop()
