"""Test hosts on one machine: network namespaces joined by a bridge that
lives in a namespace of its own, so that nothing of the machine's own network
is touched; addresses exist only inside those namespaces and every name is
numeric (no lookups).

Faults between hosts: nftables rules in a host's namespace drop its traffic
to chosen peers (a partition, not a refusal); with vde_switch and wirefilter,
each host's link can carry a delay with jitter in both directions.

Everything a lab makes (namespaces, the processes in them, its folder) is
named after the run's process id, removed by close(), and removed by the next
run when the one that made it died before it could.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

NET = "198.18.0"  # the benchmarking range: no network outside the lab has it
PREFIX = "varnoh"


def _run(*args, check=True, **kwargs):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def can_make_namespaces():
    """None when this machine lets the test make network namespaces, else why not."""
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is missing"
    probe = "%s%dprobe" % (PREFIX, os.getpid())
    made = _run("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return "cannot make a network namespace: " + (made.stderr.strip() or "ip netns add failed")
    try:
        bridge = _run("ip", "-n", probe, "link", "add", "br0", "type", "bridge", check=False)
        if bridge.returncode != 0:
            return "cannot make a bridge in a network namespace: " + bridge.stderr.strip()
    finally:
        _run("ip", "netns", "del", probe, check=False)
    return None


def has_nft():
    return shutil.which("nft") is not None


def has_wirefilter():
    return shutil.which("vde_switch") is not None and shutil.which("wirefilter") is not None


def _namespaces():
    listed = _run("ip", "netns", "list", check=False).stdout
    return [line.split()[0] for line in listed.splitlines() if line.strip()]


def _kill_namespace(namespace):
    pids = _run("ip", "netns", "pids", namespace, check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    deadline = time.monotonic() + 5
    while _run("ip", "netns", "pids", namespace, check=False).stdout.split() and time.monotonic() < deadline:
        time.sleep(0.05)
    _run("ip", "netns", "del", namespace, check=False)


def remove_leftovers():
    """Removes what labs of runs that are gone left behind (a run killed
    before its clean-up): their namespaces are named after their pid."""
    for namespace in _namespaces():
        if not namespace.startswith(PREFIX):
            continue
        owner = namespace[len(PREFIX):].split("-")[0]
        if not owner.isdigit() or int(owner) == os.getpid():
            continue
        if os.path.exists("/proc/%s" % owner):
            continue
        _kill_namespace(namespace)


class Host:
    def __init__(self, lab, name, address, delay):
        self.lab = lab
        self.name = name
        self.address = address
        self.namespace = "%s%d-%s-%s" % (PREFIX, os.getpid(), lab.tag, name)
        self.delay = delay  # (milliseconds, jitter) each way on its link, or None

    def command(self, *args):
        return ["ip", "netns", "exec", self.namespace] + [str(a) for a in args]

    def run(self, *args, **kwargs):
        return _run(*self.command(*args), **kwargs)

    def spawn(self, args, log, env=None, new_session=True):
        out = open(log, "ab")
        try:
            return subprocess.Popen(self.command(*args), stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                                    start_new_session=new_session)
        finally:
            out.close()

    # --- Partitions: nftables in the host's own namespace drops what it
    # sends to and receives from the given addresses (every peer when none).
    def cut(self, peers=None):
        if peers is None:
            match_in, match_out = 'iifname "eth0"', 'oifname "eth0"'
        else:
            addresses = ", ".join(peer.address for peer in peers)
            match_in, match_out = "ip saddr { %s }" % addresses, "ip daddr { %s }" % addresses
        rules = ("table inet varnocut {\n"
                 "  chain in {\n    type filter hook input priority 0; policy accept;\n    %s drop\n  }\n"
                 "  chain out {\n    type filter hook output priority 0; policy accept;\n    %s drop\n  }\n"
                 "}\n" % (match_in, match_out))
        self.mend()
        _run(*self.command("nft", "-f", "-"), input=rules)

    def mend(self):
        self.run("nft", "delete", "table", "inet", "varnocut", check=False)


class Lab:
    """members etcd hosts and clients client hosts, plus an observer host that
    no fault touches. delays: per host name, (milliseconds, jitter) each way."""

    def __init__(self, members=3, clients=3, delays=None):
        remove_leftovers()
        self.tag = "%x" % (int(time.monotonic() * 1000) % 0xFFFFF)
        self.folder = tempfile.mkdtemp(prefix="varno-hosts-")
        self.switch = "%s%d-%s-sw" % (PREFIX, os.getpid(), self.tag)
        delays = delays or {}
        self.members = [Host(self, "m%d" % i, "%s.%d" % (NET, 11 + i), delays.get("m%d" % i)) for i in range(members)]
        self.clients = [Host(self, "c%d" % i, "%s.%d" % (NET, 21 + i), delays.get("c%d" % i)) for i in range(clients)]
        self.observer = Host(self, "ob", "%s.31" % NET, None)
        self.hosts = self.members + self.clients + [self.observer]
        self.closed = False
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        _run("ip", "netns", "add", self.switch)
        sw = ["ip", "-n", self.switch]
        _run(*sw, "link", "set", "lo", "up")
        _run(*sw, "link", "add", "br0", "type", "bridge")
        _run(*sw, "link", "set", "br0", "up")
        for index, host in enumerate(self.hosts):
            _run("ip", "netns", "add", host.namespace)
            port = "h%d" % index
            _run(*sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", host.namespace)
            host.run("ip", "link", "set", "lo", "up")
            host.run("ip", "addr", "add", host.address + "/24", "dev", "eth0")
            host.run("ip", "link", "set", "eth0", "up")
            if host.delay is None:
                _run(*sw, "link", "set", port, "master", "br0")
            else:
                self._delay(index, port, host.delay)
            _run(*sw, "link", "set", port, "up")
        # Static neighbours: no ARP to lose in a partition or to delay.
        for host in self.hosts:
            mac = host.run("cat", "/sys/class/net/eth0/address").stdout.strip()
            for other in self.hosts:
                if other is not host:
                    other.run("ip", "neigh", "replace", host.address, "lladdr", mac, "dev", "eth0", "nud", "permanent")

    def _delay(self, index, port, delay):
        # The host's link goes to a bridge of its own with tap A; tap B is on
        # the lab's bridge; wirefilter carries A's hub to B, delaying both ways.
        sw = ["ip", "-n", self.switch]
        bridge, tap_a, tap_b = "d%d" % index, "a%d" % index, "b%d" % index
        _run(*sw, "link", "add", bridge, "type", "bridge")
        _run(*sw, "link", "set", bridge, "up")
        _run(*sw, "link", "set", port, "master", bridge)
        for tap in (tap_a, tap_b):
            _run(*sw, "tuntap", "add", tap, "mode", "tap")
        _run(*sw, "link", "set", tap_a, "master", bridge)
        _run(*sw, "link", "set", tap_b, "master", "br0")
        for tap in (tap_a, tap_b):
            _run(*sw, "link", "set", tap, "up")
        hub = os.path.join(self.folder, "hub%d" % index)
        log = os.path.join(self.folder, "wire%d.log" % index)
        inside = ["ip", "netns", "exec", self.switch]
        with open(log, "ab") as out:
            subprocess.run(inside + ["vde_switch", "--daemon", "--hub", "--tap", tap_a, "--sock", hub],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True)
            milliseconds, jitter = delay
            # Not through dpipe, which damages packets; wirefilter reads its
            # standard input as a console, kept open by the sleep.
            subprocess.run(inside + ["setsid", "-f", "sh", "-c", "sleep infinity | wirefilter -v %s:tap://%s -d %d+%d"
                                     % (hub, tap_b, milliseconds, jitter)],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True)

    def round_trip(self, a, b, port=9):
        """Milliseconds of a TCP connect from a to b (refused at once: one round trip)."""
        script = ("import socket,time\nt=time.monotonic()\ns=socket.socket()\ns.settimeout(5)\n"
                  "try:\n s.connect(('%s',%d))\nexcept OSError:\n pass\nprint((time.monotonic()-t)*1000)\n"
                  % (b.address, port))
        return float(a.run("/usr/bin/python3", "-c", script).stdout.strip())

    def close(self):
        if self.closed:
            return
        self.closed = True
        for host in self.hosts:
            _kill_namespace(host.namespace)
        _kill_namespace(self.switch)
        shutil.rmtree(self.folder, ignore_errors=True)
