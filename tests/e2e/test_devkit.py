"""The launcher developer kit as a launcher author gets it: installed to a
prefix of its own and moved from there, the sample launcher copied out of
the repository and built against that prefix alone, run against a release
made by ombrel-publish and served by nginx on 127.0.0.1; pkg-config; and the
installed headers and libraries asking for nothing but standard C++."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import RUN_TIMEOUT_SECONDS, Outcome, child_environment
from nginx_server import NginxServer
from publisher import PublishTest, make_tree

SOURCE_DIR = Path(__file__).resolve().parents[2]
# Configuring and building the sample takes longer than one patcher run.
BUILD_TIMEOUT_SECONDS = 300

# The headers of C++17's standard library; an installed header includes
# these or the kit's own headers, nothing else (no POSIX, OpenSSL, libcurl,
# ICU or CLI11 header, and nothing newer than C++17).
CXX17_HEADERS = frozenset("""
    algorithm any array atomic bitset cassert ccomplex cctype cerrno cfenv cfloat charconv chrono
    cinttypes ciso646 climits clocale cmath codecvt complex condition_variable csetjmp csignal
    cstdalign cstdarg cstdbool cstddef cstdint cstdio cstdlib cstring ctgmath ctime cuchar cwchar
    cwctype deque exception execution filesystem forward_list fstream functional future
    initializer_list iomanip ios iosfwd iostream istream iterator limits list locale map
    memory memory_resource mutex new numeric optional ostream queue random ratio regex
    scoped_allocator set shared_mutex sstream stack stdexcept streambuf string string_view
    strstream system_error thread tuple type_traits typeindex typeinfo unordered_map
    unordered_set utility valarray variant vector
""".split())

# What the archives may leave to the C and C++ runtimes: the ISO C functions
# they call, and what the compiler and the standard library's own inline code
# reference (errno's location, the single-threaded fast path, the stack
# protector, exception and RTTI support, static destructors).
C_RUNTIME_SYMBOLS = frozenset("""
    memchr memcmp memcpy memmove memset strcmp strerror strlen abort
    __errno_location __libc_single_threaded __stack_chk_fail __dso_handle _GLOBAL_OFFSET_TABLE_
""".split())
CXX_RUNTIME_SYMBOL = re.compile(
    r"^(?:(?:vtable|typeinfo|typeinfo name|VTT|construction vtable) for )?"
    r"(?:std::|__gnu_cxx::|__cxxabiv1::|operator new|operator delete|__cxa_|__gxx_personality|_Unwind_"
    # A sanitizer build's archives call its runtime, which the kit's link
    # options then name.
    r"|__asan_|__ubsan_|__sanitizer_)")

INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def foreign_includes(include_root: Path) -> list:
    """(header, included name) for every #include in a header under
    `include_root` naming neither a C++17 standard header nor a header of
    the tree itself."""
    found = []
    for header in sorted(include_root.rglob("*")):
        if not header.is_file():
            continue
        for quote, name in INCLUDE_LINE.findall(header.read_text(encoding="utf-8")):
            inside = (include_root / name).is_file() or (quote == '"' and (header.parent / name).is_file())
            if not inside and name not in CXX17_HEADERS:
                found.append((header.relative_to(include_root).as_posix(), name))
    return found


def required(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} must be set (CTest sets it)")
    return value


def run(arguments, cwd, env=None, timeout=BUILD_TIMEOUT_SECONDS) -> Outcome:
    completed = subprocess.run([str(argument) for argument in arguments], cwd=cwd, env=child_environment(env),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, check=False)
    return Outcome(completed.returncode, completed.stdout, completed.stderr)


class Kit:
    """The development component installed to `staged`, then moved as a
    whole to `prefix` (so only a relocatable kit works), and the sample
    launcher copied to `sample` and built in `sample_build`."""

    def __init__(self, root: Path):
        self.build_dir = Path(required("OMBREL_BUILD_DIR"))
        self.cmake = required("OMBREL_CMAKE")
        self.cxx = required("OMBREL_CXX")
        self.staged = root / "staged"
        self.prefix = root / "kit"
        self.sample = root / "sample"
        self.sample_build = root / "sample-build"
        self.install_outcome = run([self.cmake, "--install", self.build_dir, "--component", "development",
                                    "--prefix", self.staged], cwd=root)
        if self.install_outcome.status != 0:
            return
        self.staged.rename(self.prefix)
        shutil.copytree(SOURCE_DIR / "examples" / "launcher", self.sample)
        self.configure_outcome = run([
            self.cmake, "-S", self.sample, "-B", self.sample_build, "-G", required("OMBREL_CMAKE_GENERATOR"),
            f"-DCMAKE_MAKE_PROGRAM={required('OMBREL_MAKE_PROGRAM')}", f"-DCMAKE_CXX_COMPILER={self.cxx}",
            f"-DCMAKE_PREFIX_PATH={self.prefix}",
            # The sample is documentation: it stays free of warnings.
            "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror"], cwd=root)
        if self.configure_outcome.status != 0:
            return
        self.build_outcome = run([self.cmake, "--build", self.sample_build, "--verbose"], cwd=root)

    @property
    def launcher(self) -> Path:
        return self.sample_build / "sample-launcher"

    def libraries(self) -> list:
        return sorted(self.prefix.rglob("*.a"))


class DevKit(PublishTest):
    kit: Kit

    @classmethod
    def setUpClass(cls):
        root = Path(tempfile.mkdtemp(prefix="ombrel-e2e-kit-"))
        cls.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
        cls.kit = Kit(root)

    def setUp(self):
        super().setUp()
        for outcome in (self.kit.install_outcome, getattr(self.kit, "configure_outcome", None),
                        getattr(self.kit, "build_outcome", None)):
            self.assertIsNotNone(outcome, "an earlier step of the kit failed")
            self.assertEqual(outcome.status, 0, (outcome.stdout + outcome.stderr).decode("utf-8", "replace"))

    def test_development_component_holds_only_the_kit(self):
        installed = sorted(path.relative_to(self.kit.prefix).as_posix()
                           for path in self.kit.prefix.rglob("*") if path.is_file())
        headers = sorted("include/" + path.relative_to(SOURCE_DIR / "events" / "include").as_posix()
                         for path in (SOURCE_DIR / "events" / "include").rglob("*.hpp"))
        self.assertEqual([path for path in installed if path.startswith("include/")], headers)
        self.assertEqual(sorted(path.name for path in self.kit.libraries()), ["libombrel_base.a", "libombrel_events.a"])
        self.assertFalse(any(path.startswith("bin/") for path in installed), installed)
        for name in ("ombrelConfig.cmake", "ombrelConfigVersion.cmake", "ombrel-events.pc"):
            self.assertIn(name, {Path(path).name for path in installed})

    def test_runtime_component_holds_only_the_programs(self):
        outcome = run([self.kit.cmake, "--install", self.kit.build_dir, "--component", "runtime",
                       "--prefix", self.work / "runtime"], cwd=self.work)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        installed = sorted(path.relative_to(self.work / "runtime").as_posix()
                           for path in (self.work / "runtime").rglob("*") if path.is_file())
        self.assertEqual(installed, ["bin/ombrel-patcher", "bin/ombrel-publish", "bin/ombrel-update"])

    def test_installed_files_name_no_build_or_install_path(self):
        for path in self.kit.prefix.rglob("*"):
            if path.is_file() and path.suffix != ".a":
                text = path.read_text(encoding="utf-8")
                for place in (str(SOURCE_DIR), str(self.kit.build_dir), str(self.kit.staged)):
                    self.assertNotIn(place, text, path)

    def test_sample_builds_as_cxx17_from_the_prefix_alone(self):
        self.assertIn(f"ombrel_DIR:PATH={self.kit.prefix}/",
                      (self.kit.sample_build / "CMakeCache.txt").read_text(encoding="utf-8"))
        commands = self.kit.build_outcome.stdout.decode("utf-8", "replace")
        compile_line = next(line for line in commands.splitlines() if " -c " in line and "launcher.cpp" in line)
        self.assertIn("-std=c++17", compile_line.split())
        self.assertIn(str(self.kit.prefix / "include"), compile_line)
        link_line = next(line for line in commands.splitlines() if " -o sample-launcher " in line)
        for library in self.kit.libraries():
            self.assertIn(str(library), link_line)
        for place in (str(SOURCE_DIR), str(self.kit.build_dir)):
            self.assertNotIn(place, commands)

    def test_package_accepts_its_own_minor_version_only(self):
        version = re.search(r"project\(ombrel VERSION (\d+)\.(\d+)\.(\d+)",
                            (SOURCE_DIR / "CMakeLists.txt").read_text(encoding="utf-8"))
        major, minor, patch = (int(part) for part in version.groups())
        cases = [(f"{major}.{minor}", True), (f"{major}.{minor}.{patch}", True), (f"{major}.{minor + 1}", False),
                 (f"{major + 1}.0", False)]
        if minor > 0:
            cases.append((f"{major}.{minor - 1}", False))
        for requested, found in cases:
            with self.subTest(requested=requested):
                project = self.work / requested
                project.mkdir()
                (project / "CMakeLists.txt").write_text(
                    "cmake_minimum_required(VERSION 3.16)\nproject(probe LANGUAGES NONE)\n"
                    f"find_package(ombrel {requested} CONFIG REQUIRED)\n", encoding="utf-8")
                configured = run([self.kit.cmake, "-S", project, "-B", project / "build",
                                  f"-DCMAKE_PREFIX_PATH={self.kit.prefix}"], cwd=self.work)
                self.assertEqual(configured.status == 0, found, configured.stderr.decode("utf-8", "replace"))

    def test_sample_installs_a_release_shows_percent_and_reports_the_outcome(self):
        files = {"readme.txt": b"hello\n", "data/big.pak": bytes(range(256)) * 4096, "data/empty.bin": b""}
        make_tree(self.work / "source", files)
        public_key = self.keygen()
        outcome = self.release(self.work / "source", self.work / "out", signing_key=self.work / "signing.pem")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        server = self.enterContext(NginxServer(self.work / "out"))
        arguments = [self.kit.launcher, required("OMBREL_UPDATE"), "--install-dir", self.work / "install",
                     "--server", server.url, "--trusted-public-key", public_key]

        first = run([*arguments, "--channel", "live"], cwd=self.work, timeout=RUN_TIMEOUT_SECONDS)
        self.assertEqual((first.status, first.stderr), (0, b""))
        lines = first.stdout.decode("utf-8").splitlines()
        self.assertEqual((lines[0], lines[-2:]), ("3 of 3 files to update", ["100%", "updated: 'live' is at version '1.0.0'"]))
        percents = [int(line[:-1]) for line in lines[1:-1]]
        self.assertEqual(lines[1:-1], [f"{percent}%" for percent in percents])
        self.assertEqual(percents, sorted(set(percents)))
        self.assertEqual(percents[0], 0)
        for path, data in files.items():
            self.assertEqual((self.work / "install" / path).read_bytes(), data, path)

        # Nothing left to download: a total of 0 bytes is 100 %.
        again = run([*arguments, "--channel", "live"], cwd=self.work, timeout=RUN_TIMEOUT_SECONDS)
        self.assertEqual((again.status, again.stdout, again.stderr),
                         (0, b"0 of 3 files to update\n100%\nupdated: 'live' is at version '1.0.0'\n", b""))

        missing = run([*arguments, "--channel", "beta"], cwd=self.work, timeout=RUN_TIMEOUT_SECONDS)
        self.assertEqual((missing.status, missing.stdout), (1, b""))
        self.assertTrue(missing.stderr.startswith(b"Error: "), missing.stderr)
        self.assertTrue(missing.stderr.endswith(b"\nfailed as not_found\nupdate failed with status 1\n"), missing.stderr)

    def test_pkg_config_compiles_and_links_a_program(self):
        (pc_file,) = self.kit.prefix.rglob("ombrel-events.pc")
        flags = run(["pkg-config", "--cflags", "--libs", "ombrel-events"], cwd=self.work,
                    env={"PKG_CONFIG_PATH": str(pc_file.parent)})
        self.assertEqual(flags.status, 0, flags.stderr)
        self.assertIn(str(self.kit.prefix), flags.stdout.decode())
        (self.work / "program.cpp").write_text(PKG_CONFIG_PROGRAM, encoding="utf-8")
        built = run([self.kit.cxx, "-std=c++17", "program.cpp", "-o", "program",
                     *shlex.split(flags.stdout.decode())], cwd=self.work)
        self.assertEqual(built.status, 0, built.stderr)
        ran = run([self.work / "program"], cwd=self.work)
        self.assertEqual((ran.status, ran.stdout, ran.stderr), (0, b"live 1.0.0 2\n", b""))

    def test_every_installed_header_compiles_alone_as_cxx17_with_warnings_as_errors(self):
        include_root = self.kit.prefix / "include"
        headers = sorted(include_root.rglob("*.hpp"))
        self.assertTrue(headers)
        for header in headers:
            name = header.relative_to(include_root).as_posix()
            with self.subTest(header=name):
                compiled = subprocess.run(
                    [self.kit.cxx, "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-fsyntax-only",
                     "-I", str(include_root), "-x", "c++", "-"],
                    input=f"#include <{name}>\n".encode(), capture_output=True, timeout=BUILD_TIMEOUT_SECONDS,
                    cwd=self.work, env=child_environment(None), check=False)
                self.assertEqual(compiled.returncode, 0, compiled.stderr.decode("utf-8", "replace"))

    def test_installed_headers_include_only_standard_cxx17_and_their_own(self):
        self.assertEqual(foreign_includes(self.kit.prefix / "include"), [])

    def test_include_check_names_every_foreign_header(self):
        # Guards the check above: a header including any of these is reported,
        # its own headers are not.
        own = self.work / "include" / "ombrel" / "events"
        own.mkdir(parents=True)
        (own / "own.hpp").write_text("#pragma once\n", encoding="utf-8")
        planted = ["unistd.h", "sys/stat.h", "pthread.h", "openssl/evp.h", "curl/curl.h", "unicode/uchar.h",
                   "CLI/CLI.hpp", "expected", "ombrel/core/error.hpp"]
        (own / "planted.hpp").write_text(
            "#pragma once\n#include <ombrel/events/own.hpp>\n#include \"own.hpp\"\n#include <string>\n"
            + "".join(f"#include <{name}>\n" for name in planted), encoding="utf-8")
        self.assertEqual(foreign_includes(self.work / "include"),
                         [("ombrel/events/planted.hpp", name) for name in planted])

    def test_installed_libraries_leave_only_the_standard_runtimes_to_link(self):
        defined, undefined = set(), set()
        for library in self.kit.libraries():
            for only, names in (("--defined-only", defined), ("--undefined-only", undefined)):
                listed = run(["nm", "-C", only, library], cwd=self.work)
                self.assertEqual(listed.status, 0, listed.stderr)
                for line in listed.stdout.decode().splitlines():
                    fields = line.split(maxsplit=2 if only == "--defined-only" else 1)
                    if len(fields) >= 2 and not line.endswith(":"):
                        names.add(fields[-1])
        foreign = sorted(name for name in undefined - defined
                         if name not in C_RUNTIME_SYMBOLS and not CXX_RUNTIME_SYMBOL.match(name))
        self.assertEqual(foreign, [])
        self.assertIn("strlen", undefined)  # the listing was read at all


PKG_CONFIG_PROGRAM = """\
#include <ombrel/events/read.hpp>
#include <ombrel/events/write.hpp>

#include <cstdio>
#include <string>
#include <variant>

int main() {
  namespace events = ombrel::events;
  const events::Event written = events::Complete{2, "live", 0, "1.0.0"};
  std::string line = events::json_line(written);
  line.pop_back(); // its "\\n"
  const auto parsed = events::parse_event(line);
  const auto* event = std::get_if<events::Event>(&parsed);
  const auto* complete = event != nullptr ? std::get_if<events::Complete>(event) : nullptr;
  if (complete == nullptr || !(*event == written)) {
    return 1;
  }
  std::printf("%s %s %llu\\n", complete->channel.c_str(), complete->version.c_str(),
              static_cast<unsigned long long>(complete->changed_files));
  return 0;
}
"""

if __name__ == "__main__":
    unittest.main()
