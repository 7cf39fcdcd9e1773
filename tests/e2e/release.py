"""Builds release trees as a patch server lays them out:
channels/{channel}.json and blobs/{sha256}."""

import hashlib
import json
import os


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def manifest_for(files, channel="live", app_id="demo", version="1.0.0", executables=()):
    """`files` maps relative paths to contents (bytes)."""
    return {
        "schema": 1,
        "app_id": app_id,
        "channel": channel,
        "version": version,
        "created_unix": 1700000000,
        "files": {
            path: {"size": len(data), "sha256": sha256(data), "executable": path in executables}
            for path, data in files.items()
        },
    }


def write_release(root, files, channel="live", executables=(), version="1.0.0", document=None):
    """Writes blobs for every file and the channel manifest (or `document`,
    bytes served verbatim). Returns the manifest as a dict."""
    os.makedirs(os.path.join(root, "blobs"), exist_ok=True)
    os.makedirs(os.path.join(root, "channels"), exist_ok=True)
    for data in files.values():
        with open(os.path.join(root, "blobs", sha256(data)), "wb") as out:
            out.write(data)
    manifest = manifest_for(files, channel=channel, executables=executables, version=version)
    body = document if document is not None else json.dumps(manifest).encode()
    with open(os.path.join(root, "channels", f"{channel}.json"), "wb") as out:
        out.write(body)
    return manifest
