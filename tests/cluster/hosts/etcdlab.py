"""A 3-member etcd cluster on a lab's member hosts, over http or https
(certificates naming the members' addresses, made with the openssl command
as the other cluster tests make theirs), and what the tests ask of it."""

import base64
import json
import os
import signal
import subprocess
import time

TTL = 2  # VARNO_CLUSTER_TTL of every client


def make_certificates(folder, addresses):
    os.makedirs(folder, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    # The authority signs with RSA, as the other suites' does.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/O=varno hosts test CA")
    for name, ext in (("member", "subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n"
                       % ",".join("IP:" + a for a in addresses)),
                      ("client", "extendedKeyUsage=clientAuth\n")):
        with open(os.path.join(folder, name + ".ext"), "w") as out:
            out.write(ext)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                name + ".key", "-out", name + ".csr", "-subj", "/O=varno hosts test " + name)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")


class Cluster:
    def __init__(self, lab, secure=False, slow=False):
        self.lab = lab
        self.secure = secure
        self.scheme = "https" if secure else "http"
        self.certificates = os.path.join(lab.folder, "certificates")
        if secure:
            make_certificates(self.certificates, [m.address for m in lab.members])
        # Elections as quick as the links allow: a long round trip needs a
        # longer heartbeat.
        self.heartbeat, self.election = (100, 1000) if slow else (50, 500)
        self.processes = {}
        self.token = "varno-hosts-%d-%s" % (os.getpid(), lab.tag)
        for member in lab.members:
            self.start(member, fresh=True)
        if not self.await_quorum(30):
            raise RuntimeError("the lab's etcd cluster did not come up; see " + lab.folder)

    def url(self, member):
        return "%s://%s:2379" % (self.scheme, member.address)

    def urls(self):
        return ",".join(self.url(m) for m in self.lab.members)

    def client_environment(self):
        env = {"VARNO_CLUSTER": self.urls()}
        if self.secure:
            env.update(VARNO_CLUSTER_CA=os.path.join(self.certificates, "ca.pem"),
                       VARNO_CLUSTER_CERT=os.path.join(self.certificates, "client.pem"),
                       VARNO_CLUSTER_KEY=os.path.join(self.certificates, "client.key"))
        return env

    def start(self, member, fresh=False):
        initial = ",".join("%s=http://%s:2380" % (m.name, m.address) for m in self.lab.members)
        client = self.url(member)
        args = ["etcd", "--name=" + member.name, "--data-dir=" + os.path.join(self.lab.folder, member.name),
                "--listen-client-urls=" + client, "--advertise-client-urls=" + client,
                "--listen-peer-urls=http://%s:2380" % member.address,
                "--initial-advertise-peer-urls=http://%s:2380" % member.address,
                "--initial-cluster=" + initial, "--initial-cluster-token=" + self.token,
                "--initial-cluster-state=" + ("new" if fresh else "existing"),
                "--heartbeat-interval=%d" % self.heartbeat, "--election-timeout=%d" % self.election,
                "--pre-vote", "--auto-compaction-retention=1h", "--logger=zap", "--log-outputs=stderr"]
        if self.secure:
            d = self.certificates
            args += ["--cert-file=%s/member.pem" % d, "--key-file=%s/member.key" % d,
                     "--trusted-ca-file=%s/ca.pem" % d, "--client-cert-auth"]
        self.processes[member.name] = member.spawn(args, os.path.join(self.lab.folder, member.name + ".log"))

    def kill(self, member):
        process = self.processes.pop(member.name, None)
        if process is not None:
            process.send_signal(signal.SIGKILL)
            process.wait()

    def etcdctl(self, *args, timeout=5, host=None):
        host = host or self.lab.observer
        command = ["etcdctl", "--endpoints=" + self.urls(), "--dial-timeout=2s", "--command-timeout=3s"]
        if self.secure:
            d = self.certificates
            command += ["--cacert=%s/ca.pem" % d, "--cert=%s/client.pem" % d, "--key=%s/client.key" % d]
        env = dict(os.environ, ETCDCTL_API="3")
        return subprocess.run(host.command(*(command + list(args))), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env, timeout=timeout)

    def statuses(self):
        ran = self.etcdctl("endpoint", "status", "-w", "json", timeout=10)
        try:
            return json.loads(ran.stdout)
        except ValueError:
            return []

    def leader(self):
        """The member host that leads now, or None."""
        for status in self.statuses():
            s = status.get("Status", {})
            if s.get("leader") and s.get("leader") == s.get("header", {}).get("member_id"):
                address = status.get("Endpoint", "").split("//")[-1].split(":")[0]
                for member in self.lab.members:
                    if member.address == address:
                        return member
        return None

    def await_quorum(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if self.etcdctl("get", "varno-hosts-probe").returncode == 0 and self.leader() is not None:
                    return True
            except subprocess.TimeoutExpired:
                pass
            time.sleep(0.2)
        return False

    def history(self, prefix):
        """Every event under prefix from the first revision on, from the
        cluster's own watch: dicts of type, key, create, mod, version, lease."""
        command = ["etcdctl", "--endpoints=" + self.urls(), "--dial-timeout=2s"]
        if self.secure:
            d = self.certificates
            command += ["--cacert=%s/ca.pem" % d, "--cert=%s/client.pem" % d, "--key=%s/client.key" % d]
        command += ["watch", "--prefix", prefix, "--rev=1", "-w", "json"]
        env = dict(os.environ, ETCDCTL_API="3")
        # The watch goes on for ever: everything up to now comes at once.
        out_path = os.path.join(self.lab.folder, "history.json")
        with open(out_path, "wb") as out:
            process = subprocess.Popen(self.lab.observer.command(*command), stdout=out, stderr=subprocess.DEVNULL,
                                       stdin=subprocess.DEVNULL, env=env)
            time.sleep(3)
            process.send_signal(signal.SIGKILL)
            process.wait()
        events = []
        decoder = json.JSONDecoder()
        text = open(out_path).read()
        at = 0
        while True:
            while at < len(text) and text[at] in " \r\n\t":
                at += 1
            if at >= len(text):
                break
            try:
                message, at = decoder.raw_decode(text, at)
            except ValueError:
                break
            for event in message.get("Events") or []:
                kv = event.get("kv", {})
                events.append({"type": "DELETE" if event.get("type") == 1 else "PUT",
                               "key": base64.b64decode(kv.get("key", "")).decode("utf-8", "replace"),
                               "create": int(kv.get("create_revision", 0)), "mod": int(kv.get("mod_revision", 0)),
                               "version": int(kv.get("version", 0)), "lease": int(kv.get("lease", 0))})
        return events

    def close(self):
        for member in self.lab.members:
            self.kill(member)
