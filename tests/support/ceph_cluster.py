"""A single-node Ceph cluster with its S3 gateway, in a directory of its own.

One monitor, one OSD on the in-memory object store and radosgw on
127.0.0.1, every daemon in the foreground and stopped by its pid. Ports are
picked per run by binding 127.0.0.1:0 and the cluster has a fresh fsid and
directory, so two runs on one machine never meet. No authentication inside
the cluster: the gateway's own S3 users are what the tests exercise.

As a script it starts a cluster, prints its endpoint and keys as one JSON
line and runs until interrupted: `python3 ceph_cluster.py [BUCKET]`.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid
from pathlib import Path

DAEMONS = ("ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "ceph", "monmaptool")
START_TIMEOUT_SECONDS = 120
COMMAND_TIMEOUT_SECONDS = 60
CEPH_COMMAND_TRIES = 5
# The store is thrown away: a daemon slow to stop is killed.
STOP_TIMEOUT_SECONDS = 5
ACCESS_KEY = "OMBRELTESTACCESSKEY0"
SECRET_KEY = "ombrelTestSecretKey/DoNotPrintThis00000"
REGION = "us-east-1"


PR_SET_PDEATHSIG = 1


def end_with_parent():
    """In the child before exec: a test runner killed outright takes its
    daemons with it rather than leaving them running."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def missing_programs():
    return [name for name in DAEMONS if shutil.which(name) is None]


class CephCluster:
    """Start with start(), stop with stop(); `endpoint` is the gateway's
    http://127.0.0.1:PORT once started."""

    def __init__(self, keep_dir=False):
        self.dir = Path(tempfile.mkdtemp(prefix="ombrel-ceph-"))
        self.keep_dir = keep_dir
        self.fsid = str(uuid.uuid4())
        self.mon_port = free_port()
        self.rgw_port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.rgw_port}"
        self.access_key = ACCESS_KEY
        self.secret_key = SECRET_KEY
        self.region = REGION
        self.conf = self.dir / "ceph.conf"
        self.processes = []

    # -- setup ------------------------------------------------------------

    def _write_conf(self):
        d = self.dir
        self.conf.write_text(f"""[global]
fsid = {self.fsid}
mon_host = v1:127.0.0.1:{self.mon_port}
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_bind_msgr2 = false
ms_bind_msgr1 = true
run_dir = {d}/run
admin_socket = {d}/run/$name.asok
log_file = {d}/log/$name.log
pid_file =
keyring = {d}/keyring
mon_data = {d}/mon/$id
osd_data = {d}/osd/$id
osd_objectstore = memstore
memstore_device_bytes = 2147483648
osd_crush_update_on_start = false
osd_class_update_on_start = false
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
mon_max_pg_per_osd = 1000
osd_max_object_name_len = 460
osd_max_object_namespace_len = 64
osd_op_num_shards = 1
osd_op_num_threads_per_shard = 1
ms_async_op_threads = 1
mon_data_avail_warn = 1
mon_data_avail_crit = 0
[client.rgw.a]
rgw_frontends = beast endpoint=127.0.0.1:{self.rgw_port}
rgw_data = {d}/rgw
rgw_dns_name = localhost
rgw_thread_pool_size = 64
rgw_enable_usage_log = false
rgw_enable_ops_log = false
""")
        for sub in ("run", "log", "mon/a", "osd/0", "rgw"):
            (d / sub).mkdir(parents=True, exist_ok=True)

    def _command(self, *argv):
        result = subprocess.run(list(argv), capture_output=True, text=True, timeout=COMMAND_TIMEOUT_SECONDS,
                                stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
        return result.stdout

    def ceph(self, *args):
        """Runs a cluster command, again after a pause when it fails: a
        monitor that has just started may refuse its first commands ("problem
        getting command descriptions"). Every command used here may be
        repeated with the same effect."""
        for attempt in range(CEPH_COMMAND_TRIES):
            try:
                return self._command("ceph", "-c", str(self.conf), "--connect-timeout", "30", *args)
            except RuntimeError:
                if attempt == CEPH_COMMAND_TRIES - 1:
                    raise
                time.sleep(1)

    def _daemon(self, name, *argv):
        log = open(self.dir / "log" / f"{name}.out", "wb")
        with log:
            process = subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True, preexec_fn=end_with_parent)
        self.processes.append(process)
        return process

    def _wait(self, what, ready, timeout=START_TIMEOUT_SECONDS):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError(f"{process.args[0]} ended with {process.returncode} while waiting for {what}; "
                                       f"logs in {self.dir / 'log'}")
            if ready():
                return
            time.sleep(0.2)
        raise RuntimeError(f"timed out waiting for {what}; logs in {self.dir / 'log'}")

    def _gateway_answers(self):
        try:
            with urllib.request.urlopen(self.endpoint + "/", timeout=2) as answer:
                return answer.status < 500
        except urllib.error.HTTPError as error:
            return error.code < 500
        except OSError:
            return False

    def start(self):
        missing = missing_programs()
        if missing:
            raise RuntimeError("Ceph is missing (scripts/bootstrap.sh installs it): " + ", ".join(missing))
        try:
            self._start()
        except BaseException:
            self.stop(keep_logs=True)
            raise
        return self

    def _start(self):
        self._write_conf()
        conf = str(self.conf)
        monmap = str(self.dir / "monmap")
        self._command("monmaptool", "--create", "--fsid", self.fsid, "--addv", "a",
                      f"[v1:127.0.0.1:{self.mon_port}]", monmap)
        self._command("ceph-mon", "-c", conf, "--mkfs", "-i", "a", "--monmap", monmap)
        self._daemon("mon", "ceph-mon", "-f", "-c", conf, "-i", "a")
        osd_uuid = str(uuid.uuid4())
        osd_id = self.ceph("osd", "new", osd_uuid).strip()
        self._command("ceph-osd", "-c", conf, "-i", osd_id, "--mkfs", "--osd-uuid", osd_uuid)
        self.ceph("osd", "crush", "add", f"osd.{osd_id}", "1.0", "host=localhost", "root=default")
        self._daemon("osd", "ceph-osd", "-f", "-c", conf, "-i", osd_id)
        # The gateway waits for the OSD by itself; it answers once its pools exist.
        self._daemon("rgw", "radosgw", "-f", "-c", conf, "-n", "client.rgw.a")
        self._wait("the gateway", self._gateway_answers)
        self._command("radosgw-admin", "-c", conf, "-n", "client.rgw.a", "user", "create", "--uid", "ombrel",
                      "--display-name", "ombrel tests", "--access-key", self.access_key,
                      "--secret-key", self.secret_key)

    def make_bucket(self, bucket):
        """Creates `bucket` through the gateway with curl's own signing."""
        self._command("curl", "-sS", "--fail-with-body", "-X", "PUT",
                      "--aws-sigv4", f"aws:amz:{self.region}:s3", "--user", f"{self.access_key}:{self.secret_key}",
                      "-H", "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                      f"{self.endpoint}/{bucket}")

    # -- teardown ---------------------------------------------------------

    def stop(self, keep_logs=False):
        # One at a time, the gateway first: each leaves while those it
        # talks to are still there to answer its goodbye.
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=STOP_TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=STOP_TIMEOUT_SECONDS)
        self.processes = []
        if keep_logs or self.keep_dir:
            print(f"Ceph cluster directory kept: {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def main():
    cluster = CephCluster(keep_dir="--keep" in sys.argv)
    started = time.monotonic()
    cluster.start()
    # Stopped on every way out, a failed make_bucket included: its daemons
    # would otherwise outlive the script.
    try:
        buckets = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
        for bucket in buckets:
            cluster.make_bucket(bucket)
        print(json.dumps({"endpoint": cluster.endpoint, "access_key": cluster.access_key,
                          "secret_key": cluster.secret_key, "region": cluster.region, "dir": str(cluster.dir),
                          "seconds": round(time.monotonic() - started, 1)}), flush=True)
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
    finally:
        cluster.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    main()
