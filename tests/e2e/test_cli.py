"""The command line end to end: help, usage errors and the first run steps."""

import os
import stat
import unittest
from pathlib import Path

from harness import PatcherTest

HINT = "\n\nFor more information, try '--help'.\n"
FULL_USAGE = "\n\nUsage: ombrel-patcher [OPTIONS] --install-dir <INSTALL_DIR> --server <SERVER>"
REQUIRED_USAGE = "\n\nUsage: ombrel-patcher --install-dir <INSTALL_DIR> --server <SERVER>"

# The help screens are pinned once, in tests/data, for this suite and the unit test.
TESTDATA = Path(os.environ["OMBREL_TESTDATA_DIR"])
HELP = (TESTDATA / "help.txt").read_bytes()
KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="

# Nothing listens here; the run steps under test happen before any request.
UNUSED_SERVER = "http://127.0.0.1:9"


class Help(PatcherTest):
    def test_help_without_environment_key(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                self.assert_outcome(self.run_patcher(flag), 0, HELP, b"")

    def test_help_shows_the_environment_key_on_its_own_lines_when_long(self):
        outcome = self.run_patcher("--help", env={"OMBREL_MANIFEST_PUBLIC_KEY": KEY})
        expected = (TESTDATA / "help-long-key.txt").read_bytes()
        self.assert_outcome(outcome, 0, expected, b"")

    def test_help_with_valid_options_creates_nothing(self):
        outcome = self.run_patcher("--install-dir", "game/sub", "--server", UNUSED_SERVER, "--prune", "--help")
        self.assert_outcome(outcome, 0, HELP, b"")
        self.assertEqual(self.listing(), [])

    def test_help_names_the_program_as_invoked(self):
        outcome = self.run_patcher("-h", argv0="/opt/tools/patch-tool")
        self.assertEqual(outcome.status, 0)
        self.assertIn(b"\nUsage: patch-tool [OPTIONS] --install-dir <INSTALL_DIR> --server <SERVER>\n", outcome.stdout)

    def test_help_to_a_closed_reader_still_succeeds(self):
        outcome = self.run_patcher("--help", stdout_closed=True)
        self.assertEqual((outcome.status, outcome.stderr), (0, b""))


class UsageErrors(PatcherTest):
    def test_usage_errors(self):
        cases = [
            ((), {}, "error: the following required arguments were not provided:\n"
             "  --install-dir <INSTALL_DIR>\n  --server <SERVER>" + REQUIRED_USAGE + HINT),
            (("--install-dir", "game", "--prune"), {},
             "error: the following required arguments were not provided:\n"
             "  --server <SERVER>" + REQUIRED_USAGE + " --prune" + HINT),
            (("--server", "s"), {"OMBREL_MANIFEST_PUBLIC_KEY": "k"},
             "error: the following required arguments were not provided:\n"
             "  --install-dir <INSTALL_DIR>" + REQUIRED_USAGE + " --trusted-public-key <TRUSTED_PUBLIC_KEY>" + HINT),
            (("--version",), {}, "error: unexpected argument '--version' found" + FULL_USAGE + HINT),
            (("-V",), {}, "error: unexpected argument '-V' found" + FULL_USAGE + HINT),
            (("--install-dir", "game", "extra"), {}, "error: unexpected argument 'extra' found" + FULL_USAGE + HINT),
            (("--", "--prune"), {}, "error: unexpected argument '--prune' found" + FULL_USAGE + HINT),
            (("--serve=x",), {},
             "error: unexpected argument '--serve=x' found\n\n  tip: a similar argument exists: '--server'"
             + REQUIRED_USAGE + HINT),
            (("--server",), {}, "error: a value is required for '--server <SERVER>' but none was supplied" + FULL_USAGE + HINT),
            (("--channel", "--prune"), {},
             "error: a value is required for '--channel <CHANNEL>' but none was supplied" + FULL_USAGE + HINT),
            (("--channel", "-h"), {},
             "error: a value is required for '--channel <CHANNEL>' but none was supplied" + FULL_USAGE + HINT),
            (("-abc",), {}, "error: unexpected argument '-abc' found" + FULL_USAGE + HINT),
            (("-install-dir", "game"), {}, "error: unexpected argument '-install-dir' found" + FULL_USAGE + HINT),
            (("--bogus=1",), {}, "error: unexpected argument '--bogus=1' found" + FULL_USAGE + HINT),
            (("--prune", "--prune"), {},
             "error: the argument '--prune' cannot be used multiple times" + FULL_USAGE + HINT),
            (("--server", "a", "--server=b"), {},
             "error: the argument '--server <SERVER>' cannot be used multiple times" + FULL_USAGE + HINT),
            (("--json-progress=yes",), {},
             "error: unexpected value 'yes' for '--json-progress' found; no more were expected"
             + REQUIRED_USAGE + " --json-progress" + HINT),
            # A launcher that lost an option name must not print the password it
            # holds.
            (("--install-dir", "game", "http://u:PW#se/cret@127.0.0.1:9/"), {},
             "error: unexpected argument 'http://u:***@127.0.0.1:9/' found" + FULL_USAGE + HINT),
            (("--sever=https://u:PW@h/",), {},
             "error: unexpected argument '--sever=https://u:***@h/' found\n\n"
             "  tip: a similar argument exists: '--server'" + REQUIRED_USAGE + HINT),
            (("--json-progress=http://u:PW@h",), {},
             "error: unexpected value 'http://u:***@h' for '--json-progress' found; no more were expected"
             + REQUIRED_USAGE + " --json-progress" + HINT),
            (("--install-dir", "game", "--server", b"http://h\xff"), {},
             "error: invalid UTF-8 was detected in one or more arguments" + FULL_USAGE + HINT),
            (("--install-dir", "game", "--server", "s"), {"OMBREL_MANIFEST_PUBLIC_KEY": b"\xff"},
             "error: invalid UTF-8 was detected in one or more arguments" + FULL_USAGE + HINT),
        ]
        for arguments, env, stderr in cases:
            with self.subTest(arguments=arguments):
                self.assert_usage_error(self.run_patcher(*arguments, env=env), stderr)
                self.assertEqual(self.listing(), [])


class InstallDirectory(PatcherTest):
    def test_create_fails_under_a_regular_file(self):
        (self.work / "file").write_bytes(b"")
        outcome = self.run_patcher("--install-dir", "file/game", "--server", UNUSED_SERVER)
        self.assert_error_report(outcome, "Error: create file/game\n\nCaused by:\n    Not a directory (os error 20)\n")

    def test_create_fails_when_a_regular_file_has_the_name(self):
        (self.work / "game").write_bytes(b"")
        outcome = self.run_patcher("--install-dir", "game", "--server", UNUSED_SERVER)
        self.assert_error_report(outcome, "Error: create game\n\nCaused by:\n    File exists (os error 17)\n")

    def test_failure_report_shows_invalid_path_bytes_lossily(self):
        (self.work / b"f\xff".decode("utf-8", "surrogateescape")).write_bytes(b"")
        outcome = self.run_patcher("--install-dir", b"f\xff/game", "--server", UNUSED_SERVER)
        self.assert_error_report(
            outcome, "Error: create f\ufffd/game\n\nCaused by:\n    Not a directory (os error 20)\n"
        )

    def test_missing_parents_are_created_with_mode_reduced_by_the_umask(self):
        self.run_patcher("--install-dir", "a/b/game", "--server", UNUSED_SERVER, umask=0o027)
        for directory in ("a", "a/b", "a/b/game"):
            mode = os.stat(self.work / directory).st_mode
            self.assertTrue(stat.S_ISDIR(mode), directory)
            self.assertEqual(stat.S_IMODE(mode), 0o750, directory)

    def test_an_existing_directory_is_accepted(self):
        (self.work / "game").mkdir()
        outcome = self.run_patcher("--install-dir", "game/", "--server", UNUSED_SERVER)
        self.assertNotIn(b"Error: create", outcome.stderr)


if __name__ == "__main__":
    unittest.main()
