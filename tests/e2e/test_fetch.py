"""The manifest request end to end: how the server's answers reach the run,
and what the run reports for them. Which answers the client follows, and its
status rules, are proven once against the client itself (http_test), and
what the engine makes of each answer with a scripted server
(manifest_download_test, run_test)."""

import base64
import json
import re
import socket
import subprocess
import sys
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply, gzip_member, gzipped, raw_answer, redirect  # noqa: E402
from harness import PatcherTest, error_report  # noqa: E402
from release import manifest_for, sha256  # noqa: E402

EMPTY_RELEASE = json.dumps(manifest_for({})).encode()
UNSIGNED_AND_EMPTY = b"warning: manifest is unsigned\npatched 'live' to version '1.0.0' (0 changed files)\n"
NO_SCHEME = "no scheme, expected http:// or https://"


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class FetchTest(PatcherTest):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)

    def fetch(self, *options, server=None):
        return self.run_patcher("--install-dir", "game", "--server", server or self.server.base, *options)

    def manifest_url(self, channel="live"):
        return self.server.url(f"/channels/{channel}.json")

    def requested_paths(self, server=None):
        return [request.path for request in (server or self.server).requests]

    def assert_failed_before_any_file(self, outcome, *chain):
        self.assert_outcome(outcome, 1, b"", error_report(*chain).encode())
        self.assertEqual(self.listing(), ["game"])


class Redirects(FetchTest):
    # Which answers the client follows, and how far, is proven against the
    # client itself; this is the run installing what a redirect leads to.
    def test_a_redirect_to_another_server_is_followed_to_the_document(self):
        other = FaultServer({"/elsewhere/live.json": Reply(body=EMPTY_RELEASE)}).start()
        self.addCleanup(other.stop)
        self.server.route("/channels/live.json", redirect(other.url("/elsewhere/live.json"), status=307))
        self.assert_outcome(self.fetch(), 0, UNSIGNED_AND_EMPTY, b"")
        self.assertEqual(self.requested_paths(), ["/channels/live.json"])
        self.assertEqual(self.requested_paths(other), ["/elsewhere/live.json"])


class ServerOption(FetchTest):
    def setUp(self):
        super().setUp()
        self.server.route("/channels/live.json", Reply(body=EMPTY_RELEASE))
        self.server.route("/mirror/channels/live.json", Reply(body=EMPTY_RELEASE))

    def test_trailing_slashes_give_the_same_address(self):
        cases = [
            (self.server.base, "/channels/live.json"),
            (self.server.base + "/", "/channels/live.json"),
            (self.server.base + "///", "/channels/live.json"),
            (self.server.base + "/mirror//", "/mirror/channels/live.json"),
        ]
        for server, path in cases:
            with self.subTest(server=server):
                self.server.requests.clear()
                self.assert_outcome(self.fetch(server=server), 0, UNSIGNED_AND_EMPTY, b"")
                self.assertEqual(self.requested_paths(), [path])

    def test_addresses_that_are_not_http_fail_at_the_first_request(self):
        no_scheme = f"127.0.0.1:{self.server.port}"
        cases = [
            (no_scheme, no_scheme + "/channels/live.json", NO_SCHEME),
            ("///", "/channels/live.json", NO_SCHEME),
            ("ftp://127.0.0.1", "ftp://127.0.0.1/channels/live.json", 'scheme "ftp" is not http or https'),
        ]
        for server, address, reason in cases:
            with self.subTest(server=server):
                self.assert_failed_before_any_file(
                    self.fetch(server=server), "download " + address, f'bad address "{address}": {reason}')
        self.assertEqual(self.server.requests, [])

    def test_a_connection_closed_before_an_answer(self):
        self.server.route("/channels/live.json", Reply(hang_up=True))
        address = self.manifest_url()
        self.assert_failed_before_any_file(
            self.fetch(), "download " + address,
            address + ": Server returned nothing (no headers, no data): Empty reply from server")

    def test_connection_refused_names_the_address(self):
        address = f"http://127.0.0.1:{closed_port()}/channels/live.json"
        outcome = self.fetch(server=address.removesuffix("/channels/live.json"))
        self.assertEqual(outcome.status, 1)
        self.assertTrue(
            outcome.stderr.startswith(f"Error: download {address}\n\nCaused by:\n    {address}: ".encode()),
            outcome.stderr)
        self.assertEqual(self.listing(), ["game"])

    def test_a_channel_with_a_slash_adds_path_segments(self):
        self.server.route("/channels/beta/x.json", Reply(body=json.dumps(manifest_for({}, channel="beta")).encode()))
        outcome = self.fetch("--channel", "beta/x")
        self.assert_outcome(
            outcome, 0, b"warning: manifest is unsigned\npatched 'beta' to version '1.0.0' (0 changed files)\n", b"")
        self.assertEqual(self.requested_paths(), ["/channels/beta/x.json"])


class Bodies(FetchTest):
    def test_encoded_bodies_are_decoded(self):
        for name, reply in [
            ("gzip", Reply(body=EMPTY_RELEASE, gzip=True)),
            ("chunked", Reply(body=EMPTY_RELEASE, chunked=True)),
            ("gzip and chunked", Reply(body=EMPTY_RELEASE, gzip=True, chunked=True)),
            ("gzip in two members", gzipped(gzip_member(EMPTY_RELEASE[:7]) + gzip_member(EMPTY_RELEASE[7:]))),
        ]:
            with self.subTest(name):
                self.server.route("/channels/live.json", reply)
                self.assert_outcome(self.fetch(), 0, UNSIGNED_AND_EMPTY, b"")
                self.assertEqual(self.server.requests[-1].header("accept-encoding"), "gzip")

    def test_a_body_in_any_other_coding_is_taken_as_sent(self):
        for coding in ["none", "br", "deflate", "identity, none"]:
            with self.subTest(coding):
                self.server.route("/channels/live.json",
                                  Reply(body=EMPTY_RELEASE, headers={"Content-Encoding": coding}))
                self.assert_outcome(self.fetch(), 0, UNSIGNED_AND_EMPTY, b"")

    def test_the_request_carries_only_the_client_headers(self):
        self.server.route("/channels/live.json", Reply(body=EMPTY_RELEASE))
        self.assert_outcome(self.fetch(), 0, UNSIGNED_AND_EMPTY, b"")
        request = self.server.requests[0]
        self.assertEqual([name for name, _value in request.headers],
                         ["Host", "User-Agent", "Accept", "accept-encoding"])
        self.assertEqual((request.header("Host"), request.header("Accept"), request.header("accept-encoding")),
                         (f"127.0.0.1:{self.server.port}", "*/*", "gzip"))

    def test_a_broken_body_is_reported_without_context(self):
        address = self.manifest_url()
        remaining = len(EMPTY_RELEASE) - 10
        member = gzip_member(EMPTY_RELEASE)
        cases = [
            ("cut short", Reply(body=EMPTY_RELEASE, cut_after=10),
             f"{address}: Transferred a partial file: transfer closed with {remaining} bytes remaining to read"),
            ("chunks cut short", Reply(body=EMPTY_RELEASE, chunked=True, cut_after=10),
             f"{address}: Transferred a partial file: "
             "transfer closed with outstanding read data remaining"),
            ("corrupt gzip", gzipped(b"not gzip at all"), f"{address}: corrupt gzip data: incorrect header check"),
            ("gzip cut mid-stream", gzipped(member[:len(member) // 2]),
             f"{address}: corrupt gzip data: the body ends inside a member"),
            ("gzip without its trailer", gzipped(member[:-8]),
             f"{address}: corrupt gzip data: the body ends inside a member"),
            ("gzip with trailing garbage", gzipped(member + b"<html>"),
             f"{address}: corrupt gzip data: incorrect header check"),
        ]
        for name, reply, message in cases:
            with self.subTest(name):
                self.server.route("/channels/live.json", reply)
                self.assert_failed_before_any_file(self.fetch(), message)

    def test_a_header_line_too_long_to_take_is_reported_as_such(self):
        address = self.manifest_url()
        for name, header in [("one long line", "X-Padding: " + "a" * 5_000_000),
                             ("a long folded value", "X-Padding: a\r\n " + "b" * 5_000_000)]:
            with self.subTest(name):
                self.server.route("/channels/live.json", Reply(raw=raw_answer(200, header, body=EMPTY_RELEASE)))
                outcome = self.fetch()
                self.assert_failed_before_any_file(
                    outcome, "download " + address,
                    f"{address}: the server sent a header line longer than the 100 KiB the client takes")

    def test_documents_that_are_not_manifests(self):
        schema_two = manifest_for({})
        schema_two["schema"] = 2
        blank_app = manifest_for({})
        blank_app["app_id"] = " \u00a0 "
        cases = [
            (b"", ["parse manifest json", "EOF while parsing a value at line 1 column 0"]),
            (b"<html></html>", ["parse manifest json", "expected value at line 1 column 1"]),
            (b'{"manifest":null}', ["parse manifest envelope", "invalid type: null, expected struct Manifest"]),
            (json.dumps(schema_two).encode(), ["unsupported manifest schema 2; expected 1"]),
            (json.dumps(blank_app).encode(), ["manifest app_id is empty"]),
        ]
        for body, chain in cases:
            with self.subTest(body=body):
                self.server.route("/channels/live.json", Reply(body=body))
                self.assert_failed_before_any_file(self.fetch(), *chain)


MANIFEST_BOUND = 256 * 1024 * 1024


def gzip_padded(document, size):
    """`document` followed by blanks up to `size` bytes, gzip-compressed a
    piece at a time so the test never holds the whole of it."""
    compressor = zlib.compressobj(1, zlib.DEFLATED, 31)
    out = [compressor.compress(document)]
    blanks = b" " * (1 << 20)
    remaining = size - len(document)
    while remaining:
        piece = blanks[:min(remaining, len(blanks))]
        out.append(compressor.compress(piece))
        remaining -= len(piece)
    out.append(compressor.flush())
    return b"".join(out)


class HugeManifest(FetchTest):
    def test_a_manifest_body_is_read_up_to_256_mib_decoded(self):
        address = self.manifest_url()
        cases = [
            (MANIFEST_BOUND, 0, UNSIGNED_AND_EMPTY, b""),
            (MANIFEST_BOUND + 1, 1, b"", error_report(
                "download " + address, "manifest body is larger than 256 MiB").encode()),
        ]
        for size, status, stdout, stderr in cases:
            with self.subTest(size=size):
                self.server.route("/channels/live.json", Reply(
                    body=gzip_padded(EMPTY_RELEASE, size), headers={"Content-Encoding": "gzip"}))
                self.assert_outcome(self.fetch(), status, stdout, stderr)

    def test_running_out_of_memory_is_a_run_error(self):
        limit = 320 * 1024 * 1024
        if self.run_patcher("--help", address_space=limit).status != 0:
            self.skipTest("the patcher cannot start with 320 MiB of address space (a sanitizer build)")
        self.server.route("/channels/live.json", Reply(
            body=gzip_padded(EMPTY_RELEASE, MANIFEST_BOUND), headers={"Content-Encoding": "gzip"}))
        outcome = self.run_patcher("--install-dir", "game", "--server", self.server.base, address_space=limit)
        self.assert_outcome(outcome, 1, b"", b"Error: out of memory\n")
        self.assertEqual(self.listing(), ["game"])


class RequestBytes(FetchTest):
    """What the patcher asks, byte for byte: the head of the manifest request
    and of a fresh and a resumed blob request, with and without credentials.
    Launchers' servers and proxies see exactly this."""

    FRESH, RESUMED = b"fresh blob", b"resumed blob, 1000 bytes and more" * 40

    def test_the_request_heads(self):
        files = {"fresh.bin": self.FRESH, "resumed.bin": self.RESUMED}
        self.server.route("/channels/live.json", Reply(body=json.dumps(manifest_for(files)).encode()))
        for data in files.values():
            self.server.route("/blobs/" + sha256(data), Reply(body=data, ranges=True))
        host = f"127.0.0.1:{self.server.port}"
        basic = "Authorization: Basic " + base64.b64encode(b"user:pass").decode() + "\r\n"
        for name, server, authorization in [
            ("anonymous", self.server.base, ""),
            ("with credentials", f"http://user:pass@{host}", basic),
        ]:
            with self.subTest(name):
                self.server.requests.clear()
                (self.work / "game").mkdir(exist_ok=True)
                (self.work / "game" / "fresh.bin").unlink(missing_ok=True)
                (self.work / "game" / "resumed.bin").unlink(missing_ok=True)
                part = f"resumed.bin.{sha256(self.RESUMED)[:12]}.part"
                (self.work / "game" / part).write_bytes(self.RESUMED[:1000])
                outcome = self.fetch(server=server)
                self.assertEqual(outcome.status, 0, outcome.stderr)

                def head(path, *extra):
                    return (f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{authorization}User-Agent: AGENT\r\n"
                            f"Accept: */*\r\naccept-encoding: gzip\r\n{''.join(extra)}\r\n")

                agents = [re.search(rb"User-Agent: (libcurl/[0-9][0-9.]*[0-9])\r\n", request.head)
                          for request in self.server.requests]
                self.assertTrue(all(agents), [r.head for r in self.server.requests])
                heads = [request.head.replace(agent[1], b"AGENT").decode()
                         for request, agent in zip(self.server.requests, agents)]
                self.assertEqual(heads, [
                    head("/channels/live.json"),
                    head("/blobs/" + sha256(self.FRESH)),
                    head("/blobs/" + sha256(self.RESUMED), "Range: bytes=1000-\r\n"),
                ])


class Credentials(FetchTest):
    def with_user(self, password="secret"):
        return f"http://user:{password}@127.0.0.1:{self.server.port}"

    def test_credentials_are_sent_as_basic_authorization(self):
        self.server.route("/channels/live.json", Reply(body=EMPTY_RELEASE))
        self.assert_outcome(self.fetch(server=self.with_user()), 0, UNSIGNED_AND_EMPTY, b"")
        expected = "Basic " + base64.b64encode(b"user:secret").decode()
        self.assertEqual(self.server.requests[0].header("Authorization"), expected)

    def test_the_password_is_hidden_in_every_message(self):
        shown = self.with_user("***")
        data = b"contents"
        blob = sha256(data)
        self.server.route("/channels/blob-missing.json", Reply(body=json.dumps(manifest_for({"a.bin": data})).encode()))
        self.server.route("/channels/moved.json", redirect("{base}/gone"))
        cases = [
            ("manifest missing", "missing",
             ["download " + shown + "/channels/missing.json", shown + "/channels/missing.json: status code 404"]),
            ("redirected and missing", "moved",
             ["download " + shown + "/channels/moved.json",
              self.server.url("/gone") + ": status code 404 (redirected from " + shown + "/channels/moved.json)"]),
            ("blob missing", "blob-missing",
             ["download " + shown + "/blobs/" + blob, shown + "/blobs/" + blob + ": status code 404"]),
        ]
        for name, channel, chain in cases:
            with self.subTest(name):
                outcome = self.fetch("--channel", channel, server=self.with_user())
                self.assert_error_report(outcome, error_report(*chain))
                self.assertNotIn(b"secret", outcome.stdout + outcome.stderr)
        moved = [request for request in self.server.requests if request.path == "/gone"]
        self.assertEqual([request.header("Authorization") for request in moved], [None])

    def test_no_password_is_shown_whatever_it_holds(self):
        # A password may hold what ends the host part of an address, so the
        # text after it can no longer be told from a port and a path.
        for password in ["se#cret9", "se/cret9", "se?cret9", "se@cret9", "se:cret9", "se%23cret9", "#/?@:cret9"]:
            with self.subTest(password=password):
                for server in [f"http://user:{password}@127.0.0.1:{self.server.port}",
                               f"http://user:{password}@127.0.0.1:{closed_port()}/base"]:
                    outcome = self.fetch("--channel", "missing", server=server)

                    self.assertEqual(outcome.status, 1, outcome.stderr)
                    self.assertTrue(outcome.stderr.startswith(b"Error: "), outcome.stderr)
                    self.assertNotIn(b"cret9", outcome.stdout + outcome.stderr)

    def test_the_password_is_hidden_when_the_connection_fails(self):
        address = f"http://user:***@127.0.0.1:{closed_port()}"
        outcome = self.fetch(server=address.replace("***", "secret"))
        self.assertEqual(outcome.status, 1)
        self.assertTrue(outcome.stderr.startswith(
            f"Error: download {address}/channels/live.json\n\nCaused by:\n    {address}/channels/live.json: ".encode()),
            outcome.stderr)
        self.assertNotIn(b"secret", outcome.stderr)


class Https(FetchTest):
    def test_a_certificate_outside_the_built_in_roots_is_refused(self):
        certificate, key = self.work / "cert.pem", self.work / "key.pem"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
             "-keyout", str(key), "-out", str(certificate)],
            check=True, capture_output=True, timeout=60)
        server = FaultServer({"/channels/live.json": Reply(body=EMPTY_RELEASE)},
                             tls=(str(certificate), str(key))).start()
        self.addCleanup(server.stop)
        address = server.url("/channels/live.json")
        # Neither the certificate store variables nor the system's store count.
        outcome = self.run_patcher("--install-dir", "game", "--server", server.base,
                                   env={"SSL_CERT_FILE": str(certificate), "CURL_CA_BUNDLE": str(certificate)})
        self.assertEqual(outcome.status, 1)
        self.assertEqual(outcome.stdout, b"")
        self.assertTrue(outcome.stderr.startswith(
            f"Error: download {address}\n\nCaused by:\n    {address}: "
            "SSL peer certificate or SSH remote key was not OK".encode()), outcome.stderr)
        self.assertEqual(server.requests, [])


if __name__ == "__main__":
    unittest.main()
