"""The server in one network namespace and its client in another, joined by
a veth pair that the test makes and removes: the only addresses are inside
those namespaces. A server started without --interface is not reached."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import START_S
from shell import BIN, plain_env

SERVER_ADDRESS, CLIENT_ADDRESS = "10.213.0.1", "10.213.0.2"

CLIENT = textwrap.dedent("""
    import sys
    import time
    from p4p.client.thread import Context
    client = Context("pva", nt=False)
    frame = client.get(sys.argv[1] + "Frame", timeout=float(sys.argv[2]))
    client.put(sys.argv[1] + "Exposure", 500, timeout=float(sys.argv[2]))
    deadline = time.monotonic() + float(sys.argv[2])
    while (exposure := client.get(sys.argv[1] + "Exposure_RBV").value) != 500 and time.monotonic() < deadline:
        time.sleep(0.05)  # applied between frames
    print(*[dimension.size for dimension in frame.dimension], exposure)
""")


def _ip(*arguments):
    return subprocess.run(["ip", *arguments], capture_output=True, text=True, timeout=60)


@pytest.fixture
def two_hosts():
    """Two namespaces, server and client, with an address each on one veth pair."""
    if shutil.which("ip") is None:
        pytest.skip("no `ip` command (iproute2) to make network namespaces with")
    tag = os.getpid() % 100_000
    server, client = f"usbdev-s{tag}", f"usbdev-c{tag}"
    made = _ip("netns", "add", server)
    if made.returncode != 0:
        pytest.skip(f"cannot make a network namespace here: {made.stderr.strip()}")
    try:
        steps = [
            ("netns", "add", client),
            ("link", "add", f"vs{tag}", "type", "veth", "peer", "name", f"vc{tag}"),
            ("link", "set", f"vs{tag}", "netns", server),
            ("link", "set", f"vc{tag}", "netns", client),
            ("-n", server, "addr", "add", f"{SERVER_ADDRESS}/30", "dev", f"vs{tag}"),
            ("-n", client, "addr", "add", f"{CLIENT_ADDRESS}/30", "dev", f"vc{tag}"),
            ("-n", server, "link", "set", f"vs{tag}", "up"),
            ("-n", client, "link", "set", f"vc{tag}", "up"),
            ("-n", server, "link", "set", "lo", "up"),
            ("-n", client, "link", "set", "lo", "up"),
        ]
        for step in steps:
            done = _ip(*step)
            assert done.returncode == 0, f"ip {' '.join(step)}: {done.stderr}"
        yield server, client
    finally:
        # Removing a namespace removes the veth end inside it, and with it the pair.
        for namespace in (server, client):
            _ip("netns", "delete", namespace)


def _ports(offset):
    """Ports of their own for a second server beside the first in one namespace: two servers on one
    UDP port would each get only some of the searches."""
    return {name: str(int(os.environ[name]) + offset) for name in ("EPICS_PVA_SERVER_PORT", "EPICS_PVA_BROADCAST_PORT")}


def _serve(namespace, offset, *arguments):
    return subprocess.Popen(
        ["ip", "netns", "exec", namespace, str(BIN / "usb-device"), "serve", "--virtual", "--rows", "10", *arguments],
        env=plain_env(**_ports(offset)),
        stderr=subprocess.PIPE,
        text=True,
    )


def _client(namespace, offset, prefix, seconds):
    env = plain_env(EPICS_PVA_ADDR_LIST=SERVER_ADDRESS, EPICS_PVA_AUTO_ADDR_LIST="NO", **_ports(offset))
    return subprocess.run(
        ["ip", "netns", "exec", namespace, sys.executable, "-c", CLIENT, prefix, str(seconds)],
        env=env,
        capture_output=True,
        text=True,
        timeout=START_S * 4,
    )


def test_a_client_on_another_host_reaches_the_interface_given_and_no_other(two_hosts, tmp_path):
    server_namespace, client_namespace = two_hosts
    exposed = _serve(server_namespace, 0, "--prefix", "NET:", "--interface", SERVER_ADDRESS, "--folder", str(tmp_path))
    local = _serve(server_namespace, 2, "--prefix", "LOCAL:", "--folder", str(tmp_path))
    try:
        reached = _client(client_namespace, 0, "NET:", START_S)
        assert reached.returncode == 0, reached.stderr
        assert reached.stdout.split() == ["4102", "10", "500"]
        missed = _client(client_namespace, 2, "LOCAL:", 3)
        assert missed.returncode != 0 and "Timeout" in missed.stderr
    finally:
        for server in (exposed, local):
            server.terminate()
            server.communicate(timeout=START_S)
    assert exposed.returncode == 128 + 15
