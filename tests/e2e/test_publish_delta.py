"""Chunk indexes for delta updates: which blobs a release gives one, and how
verify, verify --repair and gc look after them. Only the publisher runs here;
the index is read back in Python by its documented layout."""

import hashlib
import random
import struct
import unittest

from publisher import PublishTest, make_tree

MIB = 1024 * 1024
HEADER = struct.Struct("<8sIIQ32sIIII")
ENTRY = struct.Struct("<I16s")
EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def read_index(data):
    """The fields of an index, its trailer checked."""
    magic, version, flags, size, blob_sha, low, avg, high, count = HEADER.unpack_from(data)
    entries = [ENTRY.unpack_from(data, HEADER.size + i * ENTRY.size) for i in range(count)]
    trailer = data[HEADER.size + count * ENTRY.size:]
    return {"magic": magic, "format": version, "flags": flags, "size": size,
            "sha256": blob_sha.hex(), "params": (low, avg, high), "entries": entries,
            "trailer_ok": trailer == hashlib.sha256(data[:-32]).digest()}


def resealed(data):
    return data[:-32] + hashlib.sha256(data[:-32]).digest()


BIG = random_bytes(3 * MIB, 1)
OTHER_BIG = random_bytes(2 * MIB + 5, 2)
SMALL = random_bytes(200 * 1024, 3)


class PublishDelta(PublishTest):
    def setUp(self):
        super().setUp()
        self.out = self.work / "out"
        self.blobs = self.out / "blobs"

    def publish(self, files, version, *extra, out=None):
        source = self.work / f"src-{version}"
        make_tree(source, files)
        outcome = self.run_publish("release", "--source", str(source), "--out", str(out or self.out),
                                   "--app-id", "demo", "--channel", "live", "--release-version",
                                   version, *extra, env=EPOCH)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        return source

    def index_path(self, data):
        return self.blobs / f"{digest(data)}.chunks"

    def indexed(self, out):
        return sorted(path.name for path in (out / "blobs").glob("*.chunks"))

    def test_index_written_beside_a_big_blob_and_not_a_small_one(self):
        self.publish({"big.pak": BIG, "small.cfg": SMALL}, "1.0")
        self.assertEqual(self.indexed(self.out), [f"{digest(BIG)}.chunks"])
        index = read_index(self.index_path(BIG).read_bytes())
        self.assertEqual((index["magic"], index["format"], index["flags"]), (b"OMBRCHK\x01", 1, 0))
        self.assertEqual((index["size"], index["sha256"]), (len(BIG), digest(BIG)))
        # 3 MiB / 16384 is far below the smallest average, 8 KiB.
        self.assertEqual(index["params"], (2048, 8192, 32768))
        self.assertTrue(index["trailer_ok"])
        lengths = [length for length, _ in index["entries"]]
        self.assertEqual(sum(lengths), len(BIG))
        self.assertTrue(all(2048 <= n <= 32768 for n in lengths[:-1]), lengths)
        # At most half a percent of the blob.
        self.assertLessEqual(self.index_path(BIG).stat().st_size, len(BIG) * 0.005)

    def test_every_way_of_making_an_index_makes_the_same_one(self):
        # Over 4 MiB a file is copied in pieces and chunked as it goes; at most
        # 4 MiB it is chunked in memory; repair chunks the stored blob.
        huge = random_bytes(5 * MIB + 3, 4)
        source = self.publish({"huge.pak": huge, "big.pak": BIG}, "1.0")
        for data in (huge, BIG):
            with self.subTest(size=len(data)):
                made = self.index_path(data).read_bytes()
                self.assertEqual(read_index(made)["size"], len(data))
                self.index_path(data).write_bytes(b"")
                outcome = self.verify("--repair", "--source", str(source))
                self.assertEqual(outcome.status, 0, outcome.stdout + outcome.stderr)
                self.assertEqual(self.index_path(data).read_bytes(), made)

    def test_options_choose_which_blobs_get_an_index_and_manifests_stay_the_same(self):
        files = {"big.pak": BIG, "small.cfg": SMALL}
        cases = [
            ([], [digest(BIG)]),
            (["--delta-min-size", "100K"], sorted([digest(BIG), digest(SMALL)])),
            (["--delta-min-size", str(len(BIG) + 1)], []),
            (["--delta-min-size", "0"], []),
            (["--no-delta-index"], []),
        ]
        manifests = set()
        for n, (extra, expected) in enumerate(cases):
            with self.subTest(extra=extra):
                out = self.work / f"out-{n}"
                self.publish(files, "1.0", *extra, out=out)
                self.assertEqual(self.indexed(out), [f"{sha}.chunks" for sha in expected])
                manifests.add(((out / "channels/live.json").read_bytes(),
                               (out / "releases/live/1.0.json").read_bytes()))
        # The patcher's manifests do not change, byte for byte, with or without indexes.
        self.assertEqual(len(manifests), 1)

    def test_bad_sizes_are_usage_errors(self):
        for size in ["1X", "-1", "", "M", "99999999999999999999", "20000000000G"]:
            with self.subTest(size=size):
                outcome = self.run_publish("release", "--source", "s", "--out", "o", "--app-id", "a",
                                           "--channel", "c", "--release-version", "1",
                                           "--delta-min-size", size)
                self.assertEqual(outcome.status, 2)
                self.assertIn(f"{size} is not a size: a number of bytes, or of KiB, MiB or GiB "
                              "with K, M or G after it".encode(), outcome.stderr)
                self.assertFalse((self.work / "o").exists())

    def test_a_release_keeps_a_sound_index_and_replaces_an_unsound_one(self):
        self.publish({"big.pak": BIG, "other.pak": OTHER_BIG}, "1.0")
        kept = self.index_path(BIG)
        damaged = self.index_path(OTHER_BIG)
        before = kept.stat().st_ino
        sound = damaged.read_bytes()
        damaged.write_bytes(sound[:-1])
        self.publish({"big.pak": BIG, "other.pak": OTHER_BIG, "new.txt": b"x"}, "2.0")
        self.assertEqual(kept.stat().st_ino, before)
        self.assertEqual(damaged.read_bytes(), sound)

    def verify(self, *extra):
        return self.run_publish("verify", "--out", str(self.out), *extra)

    def test_verify_catches_a_damaged_index_and_repair_writes_it_again(self):
        source = self.publish({"big.pak": BIG, "small.cfg": SMALL}, "1.0")
        path = self.index_path(BIG)
        sound = path.read_bytes()
        shown = f"{self.blobs}/{digest(BIG)}.chunks"
        first_entry = HEADER.size
        cases = [
            ("a flipped byte", lambda b: b[:100] + bytes([b[100] ^ 1]) + b[101:],
             "chunk index is damaged: its checksum does not match"),
            ("cut short", lambda b: b[:-7],
             f"chunk index is {len(sound) - 7} bytes, not {len(sound)} for "
             f"{(len(sound) - 104) // 20} chunks"),
            # A right trailer over a wrong chunk hash: only chunking the blob again shows it.
            ("a resealed wrong hash",
             lambda b: resealed(b[:first_entry + 4] + bytes([b[first_entry + 4] ^ 1]) + b[first_entry + 5:]),
             "its chunks differ from the blob's from chunk 0 on"),
            ("another blob's index", lambda b: self.index_path(OTHER_BIG).read_bytes(),
             f"chunk index is for another blob: describes a blob of {len(OTHER_BIG)} bytes, "
             f"not {len(BIG)}"),
        ]
        other = self.work / "other"
        self.publish({"other.pak": OTHER_BIG}, "0.1", out=other)
        for name, damage, problem in cases:
            with self.subTest(name):
                if name == "another blob's index":
                    path.write_bytes((other / "blobs" / f"{digest(OTHER_BIG)}.chunks").read_bytes())
                else:
                    path.write_bytes(damage(sound))
                outcome = self.verify()
                self.assertEqual(outcome.status, 1)
                self.assertIn(f"problem: {shown} is not a sound chunk index of its blob: "
                              f"{problem}\n".encode(), outcome.stdout)
                self.assertIn(b": 1 problem\n", outcome.stdout)
                repaired = self.verify("--repair", "--source", str(source))
                self.assertEqual(repaired.status, 0, repaired.stdout + repaired.stderr)
                self.assertEqual(repaired.stdout.splitlines()[0],
                                 f"repair   blobs/{digest(BIG)}.chunks: written again from its blob".encode())
                self.assertEqual(path.read_bytes(), sound)
                self.assertEqual(list(self.blobs.glob("*.tmp")), [])

    def test_an_index_that_is_not_a_file_is_a_problem_and_repaired(self):
        source = self.publish({"big.pak": BIG}, "1.0")
        path = self.index_path(BIG)
        sound = path.read_bytes()
        path.unlink()
        path.symlink_to(self.blobs / digest(BIG))
        outcome = self.verify()
        self.assertEqual(outcome.status, 1)
        self.assertIn(b"is not a sound chunk index of its blob: it is not a regular file\n", outcome.stdout)
        self.assertEqual(self.verify("--repair", "--source", str(source)).status, 0)
        self.assertFalse(path.is_symlink())
        self.assertEqual(path.read_bytes(), sound)

    def test_verify_json_names_a_repaired_index(self):
        source = self.publish({"big.pak": BIG}, "1.0")
        self.index_path(BIG).write_bytes(b"junk")
        outcome = self.verify("--repair", "--source", str(source), "--json")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertIn(f'"repaired": [\n    "blobs/{digest(BIG)}.chunks"\n  ]'.encode(), outcome.stdout)

    def test_a_missing_index_is_no_problem(self):
        self.publish({"big.pak": BIG}, "1.0")
        self.index_path(BIG).unlink()
        outcome = self.verify()
        self.assertEqual(outcome.status, 0, outcome.stdout)

    def test_gc_keeps_an_index_with_its_blob_and_removes_orphans(self):
        self.publish({"big.pak": BIG}, "1.0")
        self.publish({"other.pak": OTHER_BIG}, "2.0")
        orphan = "f" * 64 + ".chunks"
        (self.blobs / orphan).write_bytes(b"orphan")
        temporary = f"{digest(OTHER_BIG)}.chunks.0123456789abcdef.tmp"
        (self.blobs / temporary).write_bytes(b"half")
        outcome = self.run_publish("gc", "--out", str(self.out), "--keep", "1", "--grace-hours", "0")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        lines = outcome.stdout.decode().splitlines()
        self.assertIn(f"remove   blobs/{digest(BIG)}", lines)
        self.assertIn(f"remove   blobs/{digest(BIG)}.chunks", lines)
        self.assertIn(f"remove   blobs/{orphan}", lines)
        self.assertIn(f"remove   blobs/{temporary}", lines)
        self.assertRegex(lines[-1], r", 1 blobs \(\d+ bytes\), 2 chunk indexes and 1 temporary files$")
        self.assertEqual(sorted(p.name for p in self.blobs.iterdir()),
                         sorted([digest(OTHER_BIG), f"{digest(OTHER_BIG)}.chunks"]))
        self.assertEqual(self.verify().status, 0)


if __name__ == "__main__":
    unittest.main()
