"""A programmable HTTP/HTTPS server on 127.0.0.1 for tests.

Routes map a request path to a Reply, which may misbehave on purpose: gzip or
chunked bodies, a connection cut in the middle of the body, a body that stalls
or trickles until the test releases it, a body sent at a throttled rate, Range
requests honoured or ignored, redirects of any kind, answers written byte for
byte. Every request is recorded.

Bodies go out in pieces of varied size with a pause between them, so the
client's reads differ from one request to the next: a test that leans on read
sizes fails on every run rather than on a loaded machine now and then. The
sizes come from a seed chosen per process (FAULT_SERVER_SEED sets it); a
failing test prints it.

In-process use:

    with FaultServer() as server:
        server.route("/channels/live.json", Reply(body=document))
        ... server.url("/channels/live.json") ... server.requests ...

As a subprocess:

    python3 fault_server.py --port-file F [--tls CERT KEY] [--routes JSON] [--log FILE]

serves the built-in routes of client_routes() (or those of the JSON file, a
map from path to reply fields, see reply_from_json) until it is killed, and
appends every request to the log as "GET /path", its header lines, the line
"@connection N" naming the connection it came on, and an empty line.
"""

import argparse
import base64
import dataclasses
import gzip
import json
import os
import random
import re
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Bounds how long a stalled answer keeps its connection open.
STALL_SECONDS = 120
# A throttled body goes out in this many pieces a second.
THROTTLE_SLICES_PER_SECOND = 20
# Bodies are written in pieces of 1 to this many bytes, each followed by a
# pause long enough for the client to read it on its own.
LARGEST_PIECE = 100000
PIECE_PAUSE_SECONDS = 0.0005

SEED = int(os.environ.get("FAULT_SERVER_SEED") or random.SystemRandom().randrange(2**32))


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict = dataclasses.field(default_factory=dict)
    # Sent as "Location"; "{base}" becomes the server's own base address.
    location: str | None = None
    gzip: bool = False
    chunked: bool = False
    # Answer "Range: bytes=N-" with 206 and the rest of the body, or with 416
    # when N is at or past its end; otherwise Range is ignored.
    ranges: bool = False
    # Close the connection after this many body bytes as sent on the wire
    # (after gzip and chunk framing).
    cut_after: int | None = None
    # Close the connection without answering at all.
    hang_up: bool = False
    # Send this many body bytes as on the wire, then hold the rest back until
    # the test calls release_stalls() or the client goes away (at most
    # STALL_SECONDS). A list of ascending offsets stalls at each in turn, and
    # release_stall() lets one stall go at a time: a body that trickles in
    # pieces of the test's choosing.
    stall_after: int | list | None = None
    # Hold the whole answer, status line included, until the test calls
    # release_stalls() or release_stall() or the client goes away: the client
    # waits at a known point with its request sent.
    stall_before_headers: bool = False
    # Send these bytes as the whole answer, status line and headers included,
    # for answers that a well-behaved server library would not write.
    raw: bytes | None = None
    # Let one stalled answer go on (see release_stall()) before answering.
    releases_stall: bool = False
    # Send the body (after any stalls) at about this many bytes per second, as
    # a slow link would.
    rate: int | None = None
    # Keep the connection open after the answer for the client's next request,
    # instead of closing it.
    keep_alive: bool = False
    # Answer any "Range: bytes=a-b,c-d,..." as a static server does: one
    # range with 206 and its Content-Range, several with 206 and a
    # multipart/byteranges body. With `multi_ranges` off, a request for
    # several ranges gets the whole body with 200, as object stores answer.
    byte_ranges: bool = False
    multi_ranges: bool = True
    # Make range answers lie: "content_range" names the bytes one further on
    # than those sent, "bytes" sends other bytes under the right headers,
    # "whole" answers every range request with 200 and the whole body,
    # "star_total" gives the total size as "*" (unknown).
    range_lie: str | None = None


@dataclasses.dataclass
class Request:
    method: str
    path: str
    headers: list  # (name, value) pairs as received, names in their case
    head: bytes = b""  # the request line and header lines, byte for byte
    connection: int = 0  # which connection it came on: 1 for the first, and so on

    def header(self, name):
        """The first value of header `name` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def pattern(size):
    """`size` bytes that never repeat at a power-of-two period."""
    block = bytes(range(251))
    return (block * (size // len(block) + 1))[:size]


def redirect(location, status=302):
    return Reply(status=status, location=location)


def reply_from_json(fields):
    """A Reply from JSON fields: those of Reply, with the body given as one of
    "body" (text), "body_base64" or "body_pattern" (a length for pattern())."""
    fields = dict(fields)
    if "body" in fields:
        fields["body"] = fields["body"].encode()
    if "body_base64" in fields:
        fields["body"] = base64.b64decode(fields.pop("body_base64"))
    if "body_pattern" in fields:
        fields["body"] = pattern(fields.pop("body_pattern"))
    return Reply(**fields)


def client_routes():
    """The routes that the HTTP client's tests rely on."""
    body = pattern(300000)
    member = gzip_member(body)
    routes = {
        "/hello": Reply(body=b"hello\n"),
        "/pattern": Reply(body=body, ranges=True),
        "/gzip": Reply(body=body, gzip=True),
        "/chunked": Reply(body=body, chunked=True),
        "/gzip-chunked": Reply(body=body, gzip=True, chunked=True),
        "/cut": Reply(body=body, cut_after=100000),
        "/cut-chunked": Reply(body=body, chunked=True, cut_after=100000),
        # Sends 100000 bytes at a time, each after a request for /release-stall.
        "/trickle": Reply(body=body, stall_after=[100000, 200000]),
        "/release-stall": Reply(status=204, releases_stall=True),
        "/corrupt-gzip": gzipped(b"not gzip at all"),
        "/gzip/members": gzipped(gzip_member(body[:1000]) + gzip_member(b"") + gzip_member(body[1000:])),
        "/gzip/x-gzip": Reply(body=gzip_member(body), headers={"Content-Encoding": "X-GZIP"}),
        "/gzip/cut": gzipped(member[:len(member) // 2]),
        "/gzip/no-trailer": gzipped(member[:-8]),
        "/gzip/bad-crc": gzipped(member[:-8] + bytes(4) + member[-4:]),
        "/gzip/trailing-garbage": gzipped(member + b"garbage"),
        "/gzip/trailing-zeros": gzipped(member + bytes(4)),
        "/gzip/half-header": gzipped(member + gzip_member(b"")[:5]),
        "/encoding/br": Reply(body=b"hello\n", headers={"Content-Encoding": "br"}),
        "/encoding/identity": Reply(body=b"hello\n", headers={"Content-Encoding": "identity"}),
        "/encoding/none": Reply(body=b"hello\n", headers={"Content-Encoding": "none"}),
        "/hang-up": Reply(hang_up=True),
        "/keep-alive/hello": Reply(body=b"hello\n", keep_alive=True),
        "/keep-alive/pattern": Reply(body=body, ranges=True, keep_alive=True),
        "/redirect/absolute": redirect("{base}/hello"),
        "/redirect/relative": redirect("../hello", status=301),
        "/redirect/missing": redirect("/status/404"),
        "/redirect/to-file": redirect("file:///etc/hostname"),
        "/redirect/to-ftp": redirect("ftp://127.0.0.1/hello"),
        "/redirect/no-location": Reply(status=302),
        "/redirect/empty-location": Reply(raw=raw_answer(302, "Location: ")),
        "/redirect/bare-location": Reply(raw=raw_answer(307, "Location:")),
        "/redirect/blank-location": Reply(raw=raw_answer(302, "Location: \t ")),
        "/redirect/300": redirect("/hello", status=300),
        "/loop": redirect("/loop"),
    }
    for status in (204, 206, 300, 304, 399, 404):
        routes[f"/status/{status}"] = Reply(status=status)
    routes["/status/500"] = Reply(status=500, body=b"oops")
    for status in (301, 302, 303, 307, 308):
        routes[f"/redirect/{status}"] = redirect("/hello", status=status)
    # "{chain}/N" reaches the chain's end after N redirects of every kind;
    # the ends other than "/hello" are 3xx answers that are not followed.
    ends = {
        "/chain": routes["/hello"],
        "/chain-300": routes["/redirect/300"],
        "/chain-304": routes["/status/304"],
        "/chain-no-location": routes["/redirect/no-location"],
        "/chain-399": routes["/status/399"],
    }
    for prefix, end in ends.items():
        routes[f"{prefix}/0"] = end
        for n in range(1, 7):
            routes[f"{prefix}/{n}"] = redirect(f"{prefix}/{n - 1}",
                                               status=(301, 302, 303, 307, 308)[n % 5])
    return routes


def gzip_member(data):
    """One gzip member of `data`, the same bytes on every run."""
    return gzip.compress(data, mtime=0)


def gzipped(encoded):
    """A reply whose body is `encoded`, sent as it is with "Content-Encoding: gzip"."""
    return Reply(body=encoded, headers={"Content-Encoding": "gzip"})


def raw_answer(status, *header_lines, body=b""):
    """An answer as it goes on the wire, closing the connection after `body`."""
    head = [f"HTTP/1.1 {status} Status", *header_lines, f"Content-Length: {len(body)}", "Connection: close"]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def chunked(body, size=7000):
    out = bytearray()
    for start in range(0, len(body), size):
        piece = body[start:start + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


class _HeadRecorder:
    """Reads like the request's input stream, keeping every line read: the
    head as the client sent it."""

    def __init__(self, stream):
        self._stream = stream
        self.head = bytearray()

    def readline(self, *limit):
        line = self._stream.readline(*limit)
        self.head += line
        return line

    def __getattr__(self, name):
        return getattr(self._stream, name)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def setup(self):
        super().setup()
        self.rfile = _HeadRecorder(self.rfile)
        self.connection_number = self.server.owner._new_connection()

    def do_GET(self):
        self.close_connection = True
        owner = self.server.owner
        owner._record(Request(self.command, self.path, list(self.headers.items()), bytes(self.rfile.head),
                              self.connection_number))
        self.rfile.head.clear()
        reply = owner.routes.get(self.path)
        if reply is None:
            reply = Reply(status=404, body=b"no route\n")
        self.close_connection = not reply.keep_alive
        if reply.hang_up:
            return
        if reply.releases_stall:
            owner.release_stall()
        if reply.stall_before_headers and not self._stall(owner):
            return
        if reply.raw is not None:
            self.wfile.write(reply.raw)
            return
        status, headers, body = self._answer(reply, owner.base)
        held = (WHOLE_FOR_RANGES, "1") in headers
        self.send_response(status)
        for name, value in headers:
            if name != WHOLE_FOR_RANGES:
                self.send_header(name, value)
        self.end_headers()
        if held:
            self.wfile.flush()
            if self._client_left(owner):
                owner.abandoned_answers += 1
            return
        if reply.cut_after is not None:
            self._write_in_pieces(owner, body[:reply.cut_after])
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        stalls = reply.stall_after if isinstance(reply.stall_after, list) else [reply.stall_after]
        sent = 0
        for offset in stalls if reply.stall_after is not None else []:
            self._write_in_pieces(owner, body[sent:offset])
            sent = offset
            if not self._stall(owner):
                return
        if reply.rate is not None:
            self._throttle(body[sent:], reply.rate)
            return
        self._write_in_pieces(owner, body[sent:])

    def _write_in_pieces(self, owner, data):
        start = 0
        for size in owner.piece_sizes(len(data)):
            if start:
                time.sleep(PIECE_PAUSE_SECONDS)
            self.wfile.write(data[start:start + size])
            self.wfile.flush()
            owner._count_sent(size)
            start += size

    def _throttle(self, body, rate):
        slice_size = max(1, rate // THROTTLE_SLICES_PER_SECOND)
        for start in range(0, len(body), slice_size):
            self.wfile.write(body[start:start + slice_size])
            self.wfile.flush()
            time.sleep(1 / THROTTLE_SLICES_PER_SECOND)

    def _stall(self, owner):
        """Waits for release_stalls() or release_stall(): True once released,
        False when the client went away or the wait timed out."""
        deadline = time.monotonic() + STALL_SECONDS
        while time.monotonic() < deadline:
            if owner.stalls_released.is_set() or owner.stall_releases.acquire(timeout=0.05):
                return True
            readable, _, _ = select.select([self.connection], [], [], 0)
            if readable and not self.connection.recv(4096, socket.MSG_PEEK):
                return False
        return False

    def _client_left(self, owner):
        """Waits, as a stall does, for the client to close the connection:
        True when it did, False when the wait ran out."""
        deadline = time.monotonic() + STALL_SECONDS
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable and not self.connection.recv(4096, socket.MSG_PEEK):
                return True
        return False

    def _answer(self, reply, base):
        status, body = reply.status, reply.body
        headers = list(reply.headers.items())
        if reply.location is not None:
            headers.append(("Location", reply.location.replace("{base}", base)))
        wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if reply.byte_ranges and CLOSED_RANGES.fullmatch(self.headers.get("Range", "")):
            if not reply.keep_alive:
                headers.append(("Connection", "close"))
            return _byte_ranges_answer(reply, self.headers.get("Range"), headers)
        if reply.ranges and wanted:
            start = int(wanted.group(1))
            if start >= len(body):
                status = 416
                headers.append(("Content-Range", f"bytes */{len(body)}"))
                body = b""
            else:
                status = 206
                headers.append(("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}"))
                body = body[start:]
        if reply.gzip:
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        if reply.chunked:
            body = chunked(body)
            headers.append(("Transfer-Encoding", "chunked"))
        else:
            headers.append(("Content-Length", str(len(body))))
        if not reply.keep_alive:
            headers.append(("Connection", "close"))
        return status, headers, body

    def log_message(self, format, *args):
        pass


BOUNDARY = "3d6b6a416f9b5"
# Marks, between _answer and the handler (never sent), the whole body given
# for a closed range: it is held after the headers until the client goes
# away, so what a client that drops such an answer at once costs is known
# exactly (no body byte) instead of being whatever the sockets buffered.
WHOLE_FOR_RANGES = "X-Whole-For-Ranges"
CLOSED_RANGES = re.compile(r"bytes=(\d+-\d+(?:,\d+-\d+)*)")


def _byte_ranges_answer(reply, range_header, headers):
    """Status, headers and body for a Range request to a `byte_ranges` reply."""
    body = reply.body
    spec = CLOSED_RANGES.fullmatch(range_header)
    ranges = [tuple(int(n) for n in part.split("-")) for part in spec.group(1).split(",")]
    if any(last < first or last >= len(body) for first, last in ranges):
        return 416, headers + [("Content-Range", f"bytes */{len(body)}"), ("Content-Length", "0")], b""
    if reply.range_lie == "whole" or (len(ranges) > 1 and not reply.multi_ranges):
        return 200, headers + [("Content-Length", str(len(body))), (WHOLE_FOR_RANGES, "1")], body

    def piece(first, last):
        data = body[first:last + 1]
        if reply.range_lie == "bytes":
            data = bytes(b ^ 0x5A for b in data)
        if reply.range_lie == "content_range":
            first, last = first + 1, last + 1
        total = "*" if reply.range_lie == "star_total" else len(body)
        return f"bytes {first}-{last}/{total}", data

    if len(ranges) == 1:
        content_range, data = piece(*ranges[0])
        return 206, headers + [("Content-Range", content_range), ("Content-Length", str(len(data)))], data
    parts = []
    for first, last in ranges:
        content_range, data = piece(first, last)
        parts.append(f"\r\n--{BOUNDARY}\r\nContent-Type: application/octet-stream\r\n"
                     f"Content-Range: {content_range}\r\n\r\n".encode() + data)
    multipart = b"".join(parts) + f"\r\n--{BOUNDARY}--\r\n".encode()
    return 206, headers + [("Content-Type", f"multipart/byteranges; boundary={BOUNDARY}"),
                           ("Content-Length", str(len(multipart)))], multipart


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    owner: "FaultServer"

    def handle_error(self, request, client_address):
        # Clients that drop a connection, and connections cut on purpose, are
        # part of the tests; anything else is a bug worth a traceback.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class FaultServer:
    def __init__(self, routes=None, tls=None, log_path=None):
        """`tls` is (certificate file, key file) to serve HTTPS."""
        self.routes = dict(routes or {})
        self.requests = []
        self._lock = threading.Lock()
        self._pieces = random.Random(SEED)
        self.stalls_released = threading.Event()
        self.stall_releases = threading.Semaphore(0)
        self._log_path = log_path
        self._connections = 0
        # Body bytes written to clients, for tests that bound what a run costs.
        self.bytes_sent = 0
        # Whole bodies given for closed ranges whose client closed the
        # connection after their headers.
        self.abandoned_answers = 0
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self.base = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        self._thread = None

    def url(self, path):
        return self.base + path

    def route(self, path, reply):
        self.routes[path] = reply

    def abandoned_answers_once(self, expected, seconds=10.0):
        """The count of abandoned answers once it reaches `expected` or the
        bounded wait runs out: the server's thread counts one when it sees the
        client's close, which may come just after the client's process ends."""
        deadline = time.monotonic() + seconds
        while self.abandoned_answers < expected and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.abandoned_answers

    def release_stalls(self):
        """Lets every stalled answer, now and later, send the rest of its body."""
        self.stalls_released.set()

    def release_stall(self):
        """Lets one stalled answer, now or the next to stall, go on to its next
        stall or its end."""
        self.stall_releases.release()

    def serve_forever(self):
        self._server.serve_forever()

    def piece_sizes(self, length):
        """Sizes that add up to `length`, different for every call."""
        sizes = []
        with self._lock:
            while length > 0:
                size = min(length, self._pieces.randint(1, LARGEST_PIECE))
                sizes.append(size)
                length -= size
        return sizes

    def start(self):
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _count_sent(self, count):
        with self._lock:
            self.bytes_sent += count

    def _new_connection(self):
        with self._lock:
            self._connections += 1
            return self._connections

    def _record(self, request):
        with self._lock:
            self.requests.append(request)
            if self._log_path:
                lines = [f"{request.method} {request.path}"]
                lines += [f"{name}: {value}" for name, value in request.headers]
                lines.append(f"@connection {request.connection}")
                with open(self._log_path, "a", encoding="utf-8") as log:
                    log.write("\n".join(lines) + "\n\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True, help="receives the port once listening")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--routes", help="JSON map of path to reply fields")
    parser.add_argument("--log", help="file that every request is appended to")
    args = parser.parse_args()
    if args.routes:
        with open(args.routes, encoding="utf-8") as file:
            routes = {path: reply_from_json(fields) for path, fields in json.load(file).items()}
    else:
        routes = client_routes()
    server = FaultServer(routes, tls=args.tls, log_path=args.log)
    print(f"fault server seed {SEED}", file=sys.stderr, flush=True)
    # Written whole under another name first, so a reader never sees half a port.
    with open(args.port_file + ".tmp", "w", encoding="utf-8") as file:
        file.write(str(server.port))
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
