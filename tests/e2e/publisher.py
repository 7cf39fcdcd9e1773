"""Runs the built ombrel-publish, named by the environment variable
OMBREL_PUBLISH (CTest sets it), the way harness.py runs the patcher."""

import os
import subprocess
from pathlib import Path

from harness import RUN_TIMEOUT_SECONDS, Outcome, PatcherTest


def publish_binary() -> str:
    binary = os.environ.get("OMBREL_PUBLISH")
    if not binary:
        raise RuntimeError("OMBREL_PUBLISH must name the built ombrel-publish binary")
    return binary


class PublishTest(PatcherTest):
    """A patcher test that can also make releases."""

    def run_publish(self, *arguments, env=None, closed_fds=()) -> Outcome:
        """Runs the publisher in `self.work`; the environment holds only PATH
        and `env`, so SOURCE_DATE_EPOCH is set only where a test sets it. The
        descriptors in `closed_fds` are not open at all when it starts."""
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        environment.update(env or {})
        completed = subprocess.run(
            [publish_binary(), *arguments],
            cwd=self.work,
            env=environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=lambda: [os.close(fd) for fd in closed_fds],
            timeout=RUN_TIMEOUT_SECONDS,
            check=False,
        )
        return Outcome(completed.returncode, completed.stdout, completed.stderr)

    def keygen(self, name="signing.pem") -> str:
        """A new key pair: the private key in `self.work / name`, the public
        key returned in its --trusted-public-key form."""
        outcome = self.run_publish("keygen", "--private-key", str(self.work / name))
        self.assertEqual(outcome.status, 0, outcome.stderr)
        return outcome.stdout.decode("ascii").rstrip("\n")

    def release(self, source, out, version="1.0.0", signing_key=None, env=None) -> Outcome:
        arguments = ["release", "--source", str(source), "--out", str(out), "--app-id", "demo",
                     "--channel", "live", "--release-version", version]
        if signing_key is not None:
            arguments += ["--signing-key", str(signing_key)]
        return self.run_publish(*arguments, env=env)


def make_tree(root: Path, files: dict, executables=()) -> None:
    """`files` maps "/"-separated paths to contents (bytes)."""
    for relative, data in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(0o755 if relative in executables else 0o644)
