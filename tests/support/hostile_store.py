"""A small S3-ish store on 127.0.0.1 that misbehaves on purpose, for tests of
ombrel-publish push. It keeps objects in memory and answers path-style
requests ("/BUCKET/KEY", "/BUCKET?list-type=2&prefix=P") the way a store
would, except where --mode says otherwise.

Usage: hostile_store.py --mode MODE --port-file FILE [--log FILE]
The log holds one JSON line per request: method, path, headers.

Modes:
  normal          behaves.
  loop_token      every listing page is truncated with the same token.
  growing_token   every listing page is truncated with a new token and one
                  new object.
  trickle_list    a listing answer sends its headers and one byte, then
                  nothing.
  echo_error      every request is refused with an error body that echoes
                  the request's headers (signature, token) and holds
                  a line break and a C1 control character.
  put_wrong_etag  uploads are answered 200 with an ETag that is not the
                  body's MD5, and nothing is stored.
  put_no_etag     uploads are answered 200 without an ETag, nothing stored.
  missing_manifest listings add "channels/gone.json", which answers 404.
  outside_keys    listings add keys with empty, "." and ".." segments (a
                  manifest among them) and a key outside the prefix asked
                  for.
"""

import argparse
import datetime
import hashlib
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OUTSIDE_DIGEST = "a" * 64


def listing_xml(objects, truncated=False, token=None):
    parts = ['<?xml version="1.0" encoding="UTF-8"?><ListBucketResult>',
             f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
    if token is not None:
        parts.append(f"<NextContinuationToken>{token}</NextContinuationToken>")
    for key, size, etag, modified in objects:
        parts.append(f"<Contents><Key>{key}</Key><Size>{size}</Size><ETag>&quot;{etag}&quot;</ETag>"
                     f"<LastModified>{modified}</LastModified></Contents>")
    parts.append("</ListBucketResult>")
    return "".join(parts).encode()


def long_ago():
    return "2001-01-01T00:00:00.000Z"


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


class Store:
    def __init__(self, mode, log_path):
        self.mode = mode
        self.objects = {}
        self.lock = threading.Lock()
        self.pages = 0
        self.log = open(log_path, "a", buffering=1) if log_path else None

    def record(self, method, path, headers):
        if self.log:
            with self.lock:
                self.log.write(json.dumps({"method": method, "path": path, "headers": dict(headers)}) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    store = None

    def log_message(self, *arguments):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def parsed(self):
        split = urllib.parse.urlsplit(self.path)
        _, _, key = urllib.parse.unquote(split.path).lstrip("/").partition("/")
        return key, urllib.parse.parse_qs(split.query)

    def refuse_echoing(self):
        echoed = "; ".join(f"{name}={value}" for name, value in self.headers.items())
        # XML carries no C0 control but line breaks; C1 controls it does carry.
        body = f"<Error><Code>AccessDenied</Code><Message>\nfake: line \u009b31m {echoed}</Message></Error>"
        self.reply(403, body.encode())

    def do_GET(self):
        store = self.store
        store.record("GET", self.path, self.headers)
        if store.mode == "echo_error":
            return self.refuse_echoing()
        key, query = self.parsed()
        if "list-type" in query:
            return self.listing(query.get("prefix", [""])[0])
        with store.lock:
            found = store.objects.get(key)
        if found is None:
            return self.reply(404, b"<Error><Code>NoSuchKey</Code></Error>")
        self.reply(200, found[0], [("ETag", f'"{hashlib.md5(found[0]).hexdigest()}"')])

    def listing(self, prefix):
        store = self.store
        with store.lock:
            store.pages += 1
            page = store.pages
            objects = [(key, len(body), hashlib.md5(body).hexdigest(), modified)
                       for key, (body, modified) in sorted(store.objects.items()) if key.startswith(prefix)]
        if store.mode == "loop_token":
            return self.reply(200, listing_xml(objects, truncated=True, token="again"))
        if store.mode == "growing_token":
            entry = (f"{prefix}extra/{page:09d}", 1, "0" * 32, long_ago())
            return self.reply(200, listing_xml([entry], truncated=True, token=f"token-{page}"))
        if store.mode == "trickle_list":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            self.wfile.write(b" ")
            self.wfile.flush()
            # Holds the connection until the client gives up.
            while self.rfile.read(1):
                pass
            return
        if store.mode == "missing_manifest":
            objects.append((f"{prefix}channels/gone.json", 2, "0" * 32, long_ago()))
        if store.mode == "outside_keys":
            objects += [(f"{prefix}../outside/blobs/{OUTSIDE_DIGEST}", 1, "0" * 32, long_ago()),
                        (f"{prefix}blobs/./{OUTSIDE_DIGEST}", 1, "0" * 32, long_ago()),
                        (f"{prefix}blobs//{OUTSIDE_DIGEST}", 1, "0" * 32, long_ago()),
                        (f"{prefix}channels/../../elsewhere/channels/live.json", 2, "0" * 32, long_ago()),
                        (f"elsewhere/blobs/{OUTSIDE_DIGEST}", 1, "0" * 32, long_ago())]
        self.reply(200, listing_xml(objects))

    def do_PUT(self):
        store = self.store
        store.record("PUT", self.path, self.headers)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if store.mode == "echo_error":
            return self.refuse_echoing()
        if store.mode == "put_wrong_etag":
            return self.reply(200, b"", [("ETag", '"0123456789abcdef0123456789abcdef"')])
        if store.mode == "put_no_etag":
            return self.reply(200)
        key, _ = self.parsed()
        with store.lock:
            store.objects[key] = (body, now())
        self.reply(200, b"", [("ETag", f'"{hashlib.md5(body).hexdigest()}"')])

    def do_DELETE(self):
        store = self.store
        store.record("DELETE", self.path, self.headers)
        key, _ = self.parsed()
        with store.lock:
            store.objects.pop(key, None)
        self.reply(204)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    arguments = parser.parse_args()
    Handler.store = Store(arguments.mode, arguments.log)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(arguments.port_file + ".tmp", "w") as port_file:
        port_file.write(str(server.server_address[1]))
    os.replace(arguments.port_file + ".tmp", arguments.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
