"""Fixtures: the reference server (TAVO_SERVER, a path) as a child process on
free loopback ports, stopped after each test, and a client that trusts it."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import tavoquic


class Server:
    def __init__(self, *options):
        self.dir = Path(tempfile.mkdtemp(prefix="tavo-py."))
        ready = self.dir / "ready"
        self.process = subprocess.Popen(
            [os.environ["TAVO_SERVER"], "--port", "0", "--content-port", "0",
             "--ready-file", str(ready), "--state-dir", str(self.dir / "state"), *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not ready.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("tavo_server did not get ready")
            time.sleep(0.05)
        ports = dict(line.split("=") for line in ready.read_text().split())
        self.quic_port = int(ports["quic"])
        self.content_port = int(ports["content"])
        self.ca_file = self.dir / "state" / "ca.pem"

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def start_server():
    servers = []

    def start(*options):
        servers.append(Server(*options))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture
def make_client(tmp_path):
    clients = []

    def make(server, **setup):
        client = tavoquic.Client(str(tmp_path / "logs"))
        client.set_role("kinect")
        client.set_ca_certificate_file(server.ca_file)
        for name, args in setup.items():
            getattr(client, name)(*args)
        client.initialize()
        clients.append(client)
        return client

    yield make
    for client in clients:
        client.close()


def eventually(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
