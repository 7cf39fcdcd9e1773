"""A pass-through proxy on 127.0.0.1 in front of an S3 store, for tests of
ombrel-publish push --gc: listings pass with every <LastModified> turned to
2001, everything else unchanged. An object then looks old when listed and
young when asked for alone, as one stored again between the two would.

Usage: aging_proxy.py --upstream-port PORT --port-file FILE
"""

import argparse
import http.client
import os
import re
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LONG_AGO = b"<LastModified>2001-01-01T00:00:00.000Z</LastModified>"
UPSTREAM_TIMEOUT_SECONDS = 60


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    upstream_port = 0

    def log_message(self, *arguments):
        pass

    def forward(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else None
        upstream = http.client.HTTPConnection("127.0.0.1", self.upstream_port, timeout=UPSTREAM_TIMEOUT_SECONDS)
        # The Host header goes on as it came: the signature covers it.
        upstream.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for name, value in self.headers.items():
            upstream.putheader(name, value)
        upstream.endheaders(body)
        answer = upstream.getresponse()
        data = answer.read()
        upstream.close()
        if self.command == "GET" and "list-type=" in self.path:
            data = re.sub(rb"<LastModified>[^<]*</LastModified>", LONG_AGO, data)
        self.send_response(answer.status)
        for name, value in answer.getheaders():
            if name.lower() not in ("transfer-encoding", "content-length", "connection"):
                self.send_header(name, value)
        if self.command == "HEAD":
            self.send_header("Content-Length", answer.getheader("Content-Length", "0"))
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_PUT = do_DELETE = do_HEAD = forward


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--port-file", required=True)
    arguments = parser.parse_args()
    Handler.upstream_port = arguments.upstream_port
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(arguments.port_file + ".tmp", "w") as port_file:
        port_file.write(str(server.server_address[1]))
    os.replace(arguments.port_file + ".tmp", arguments.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
