"""Tests of the stand-in node programs, run as child processes.

The programs come from QM_STANDIN_BIN_DIR (the build's bin/), else from the
source folder. Every test uses its own temp folder and free ports.
"""

import base64
import glob
import hashlib
import http.client
import importlib.machinery
import importlib.util
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import cbor2
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("QM_STANDIN_BIN_DIR") or os.path.dirname(HERE)
KUBO = os.path.join(BIN, "kubo")
CERAMIC = os.path.join(BIN, "ceramic-one")
# Loopback requests never go through a proxy of the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58decode(text):
    n = 0
    for ch in text:
        n = n * 58 + B58.index(ch)
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return b"\0" * (len(text) - len(text.lstrip("1"))) + body


def free_ports(count):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def listening_ports(pid):
    """TCP ports on which process pid listens, read from /proc."""
    inodes = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if len(fields) >= 10 and fields[3] == "0A":
                    inodes[fields[9]] = int(fields[1].rsplit(":", 1)[1], 16)
    ports = set()
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            ports.add(inodes[target[8:-1]])
    return ports


def wait_for(check, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    return check()


def post(port, path, timeout=5):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=b"", method="POST")
    try:
        with OPENER.open(req, timeout=timeout) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def get(port, path, timeout=5):
    try:
        with OPENER.open("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def answers(port, path="/api/v0/id"):
    # A daemon shutting down may cut its answer short: that is not answering.
    try:
        return post(port, path, timeout=1)[0] == 200
    except (OSError, http.client.HTTPException):
        return False


class StandinCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qm-standin-")
        self.dir = self.tmp.name
        self.journal = os.path.join(self.dir, "journal.jsonl")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("QM_STANDIN_")}
        self.env["QM_STANDIN_JOURNAL"] = self.journal
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        self.tmp.cleanup()

    def start(self, argv, **extra):
        env = dict(self.env, **extra)
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def run_prog(self, argv, **extra):
        return subprocess.run(argv, env=dict(self.env, **extra), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def records(self, event=None):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            out = [json.loads(line) for line in f]
        return [r for r in out if event is None or r["event"] == event]


class KuboTest(StandinCase):
    def setUp(self):
        super().setUp()
        self.repo = os.path.join(self.dir, "repo")
        self.env["IPFS_PATH"] = self.repo

    def init(self):
        r = self.run_prog([KUBO, "init"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def configure(self, api, gateway, swarm, filestore=False, repo=None):
        path = os.path.join(repo or self.repo, "config")
        with open(path) as f:
            cfg = json.load(f)
        cfg["Experimental"]["FilestoreEnabled"] = filestore
        cfg["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/%d" % api
        cfg["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/%d" % gateway
        cfg["Addresses"]["Swarm"] = ["/ip4/0.0.0.0/tcp/%d" % swarm]
        with open(path, "w") as f:
            json.dump(cfg, f)

    def daemon(self, **extra):
        return self.start([KUBO, "daemon", "--migrate=true", "--enable-gc=false"], **extra)

    def test_init_writes_parseable_identity(self):
        self.init()
        with open(os.path.join(self.repo, "config")) as f:
            ident = json.load(f)["Identity"]
        priv = base64.b64decode(ident["PrivKey"], validate=True)
        self.assertEqual(len(priv), 68)
        self.assertEqual(priv[:4], b"\x08\x01\x12\x40")
        pub = Ed25519PrivateKey.from_private_bytes(priv[4:36]).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.assertEqual(priv[36:], pub)
        self.assertTrue(ident["PeerID"].startswith("12D3KooW"))
        self.assertEqual(b58decode(ident["PeerID"]), b"\x00\x24\x08\x01\x12\x20" + pub)
        again = self.run_prog([KUBO, "init"])
        self.assertNotEqual(again.returncode, 0)
        with open(os.path.join(self.repo, "config")) as f:
            self.assertEqual(json.load(f)["Identity"], ident)

    def test_bootstrap_add(self):
        self.init()
        peer = "/ip4/203.0.113.5/tcp/4002/p2p/12D3KooWPeer"
        for args in (["--default"], [peer], [peer]):
            r = self.run_prog([KUBO, "bootstrap", "add"] + args)
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.repo, "config")) as f:
            boot = json.load(f)["Bootstrap"]
        self.assertEqual(boot.count(peer), 1)
        self.assertGreaterEqual(len(boot), 3)
        for bad in ("/ip4/203.0.113.5/tcp/4002", "/ip4/1.2.3.4/tcp/1/p2p/", "noslash/p2p/x"):
            self.assertNotEqual(self.run_prog([KUBO, "bootstrap", "add", bad]).returncode, 0, bad)
        self.assertNotEqual(self.run_prog([KUBO, "bootstrap", "add"]).returncode, 0)

    def test_daemon_binds_exactly_configured_ports_and_answers_api(self):
        self.init()
        api, gateway, swarm = free_ports(3)
        self.configure(api, gateway, swarm)
        keymap = os.path.join(self.repo, "quillmarsh-ctr-keymap.json")
        p = self.daemon(IPFS_CTR_KEYMAP=keymap, QM_STANDIN_REACHABILITY="public",
                        QM_STANDIN_REACHABLE="/ip4/198.51.100.1/tcp/14001")
        self.assertTrue(wait_for(lambda: answers(api)), "API never answered")
        self.assertEqual(listening_ports(p.pid), {api, gateway, swarm})

        with open(os.path.join(self.repo, "config")) as f:
            peer_id = json.load(f)["Identity"]["PeerID"]
        status, body = post(api, "/api/v0/id")
        self.assertEqual(json.loads(body)["ID"], peer_id)
        status, body = post(api, "/api/v0/repo/stat")
        self.assertEqual(json.loads(body)["RepoPath"], self.repo)
        self.assertEqual(json.loads(post(api, "/api/v0/swarm/peers")[1])["Peers"], None)
        status, body = post(api, "/api/v0/swarm/connect?arg=/ip4/203.0.113.9/tcp/4001/p2p/12D3KooWX")
        self.assertEqual(status, 200)
        self.assertEqual(len(json.loads(post(api, "/api/v0/swarm/peers")[1])["Peers"]), 1)
        self.assertEqual(post(api, "/api/v0/swarm/connect")[0], 400)
        self.assertEqual(json.loads(post(api, "/api/v0/swarm/addrs/autonat")[1]),
                         {"reachability": "public", "reachable": ["/ip4/198.51.100.1/tcp/14001"],
                          "unreachable": [], "unknown": []})
        peering = lambda: json.loads(post(api, "/api/v0/swarm/peering/ls")[1])["Peers"]
        self.assertEqual(peering(), None)
        self.assertEqual(post(api, "/api/v0/swarm/peering/add?arg=/dns4/x.invalid/tcp/4001/p2p/12D3KooWR")[0], 200)
        self.assertEqual(peering(), [{"ID": "12D3KooWR", "Addrs": ["/dns4/x.invalid/tcp/4001/p2p/12D3KooWR"]}])
        self.assertEqual(post(api, "/api/v0/swarm/peering/rm?arg=12D3KooWR")[0], 200)
        self.assertEqual(peering(), None)
        self.assertEqual(post(api, "/api/v0/no/such/path")[0], 404)
        self.assertEqual(get(api, "/api/v0/id")[0], 405)

        self.assertEqual(post(api, "/api/v0/shutdown")[0], 200)
        self.assertEqual(p.wait(timeout=20), 0)
        start = self.records("start")[0]
        self.assertEqual(start["flags"], {"migrate": True, "enable-gc": False})
        self.assertEqual(start["env"]["IPFS_CTR_KEYMAP"], keymap)
        paths = [r["path"] for r in self.records("http")]
        self.assertIn("/api/v0/shutdown", paths)
        self.assertNotIn("/api/v0/pin/ls", paths)

    def test_api_listen_queue_takes_a_burst_of_connections(self):
        # socketserver's queue of 5 reset connections when a client opened
        # many at once; the real node's queue is the system's.
        self.init()
        api, gateway, swarm = free_ports(3)
        self.configure(api, gateway, swarm)
        self.daemon()
        self.assertTrue(wait_for(lambda: answers(api)), "API never answered")
        out = subprocess.run(["ss", "-ltnH", "sport = :%d" % api], capture_output=True, text=True, check=True).stdout
        self.assertGreaterEqual(int(out.split()[2]), 128, out)

    def test_daemon_fails_when_a_configured_port_is_taken(self):
        self.init()
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        try:
            api, swarm = free_ports(2)
            self.configure(api, holder.getsockname()[1], swarm)
            p = self.daemon()
            self.assertNotEqual(p.wait(timeout=20), 0)
            self.assertIn("Gateway", p.stderr.read())
        finally:
            holder.close()

    def test_daemon_refuses_unknown_flags_and_missing_repo(self):
        r = self.run_prog([KUBO, "daemon"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no IPFS repo", r.stderr)
        self.init()
        r = self.run_prog([KUBO, "daemon", "--enable-gc=maybe"])
        self.assertNotEqual(r.returncode, 0)
        r = self.run_prog([KUBO, "daemon", "--offline"])
        self.assertNotEqual(r.returncode, 0)

    def test_knobs(self):
        self.init()
        api, gateway, swarm = free_ports(3)
        self.configure(api, gateway, swarm)

        # API never bound; the other ports are.
        p = self.daemon(QM_STANDIN_API_DELAY="never")
        self.assertTrue(wait_for(lambda: listening_ports(p.pid) == {gateway, swarm}))
        time.sleep(0.5)
        self.assertFalse(answers(api))
        p.terminate()
        self.assertEqual(p.wait(timeout=20), 0)

        # API late.
        p = self.daemon(QM_STANDIN_KUBO_API_DELAY="1.5")
        self.assertTrue(wait_for(lambda: listening_ports(p.pid) == {gateway, swarm}))
        self.assertFalse(answers(api))
        self.assertTrue(wait_for(lambda: answers(api)))
        p.terminate()
        p.wait(timeout=20)

        # SIGTERM ignored.
        p = self.daemon(QM_STANDIN_IGNORE_TERM="1")
        self.assertTrue(wait_for(lambda: answers(api)))
        p.send_signal(signal.SIGTERM)
        time.sleep(1.0)
        self.assertIsNone(p.poll())
        p.kill()
        self.assertEqual(p.wait(timeout=20), -signal.SIGKILL)

        # Early exit with failure notes; a knob for the other program changes nothing.
        p = self.daemon(QM_STANDIN_EXIT_AFTER="0", QM_STANDIN_EXIT_CODE="3",
                        QM_STANDIN_N_FAIL="node broke", QM_STANDIN_CTR_HEALTH_FAIL=" keymap broke \n",
                        QM_STANDIN_CERAMIC_IGNORE_TERM="1")
        self.assertEqual(p.wait(timeout=20), 3)
        with open(os.path.join(self.repo, "n.fail")) as f:
            self.assertEqual(f.read(), "node broke")
        with open(os.path.join(self.repo, "quillmarsh-ctr-health.fail")) as f:
            self.assertEqual(f.read(), " keymap broke \n")

    def test_add_client(self):
        self.init()
        api, gateway, swarm = free_ports(3)
        self.configure(api, gateway, swarm)
        folder = os.path.join(self.dir, "album")
        os.makedirs(folder)
        with open(os.path.join(folder, "01.flac"), "wb") as f:
            f.write(b"track one")
        os.makedirs(os.path.join(folder, "CD2"))
        with open(os.path.join(folder, "CD2", "02.flac"), "wb") as f:
            f.write(b"two")
        file = os.path.join(folder, "01.flac")
        api_addr = "/ip4/127.0.0.1/tcp/%d" % api

        down = self.run_prog([KUBO, "--api", api_addr, "add", "--cid-version=1", "-Q", file])
        self.assertNotEqual(down.returncode, 0)
        self.assertEqual(down.stdout, "")

        self.daemon()
        self.assertTrue(wait_for(lambda: answers(api)))
        base = [KUBO, "--api", api_addr, "add", "--cid-version=1", "--pin=false", "-Q"]
        refused = self.run_prog(base + ["--nocopy", file])
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("filestore is not enabled", refused.stderr)
        post(api, "/api/v0/shutdown")
        wait_for(lambda: not answers(api))
        self.configure(api, gateway, swarm, filestore=True)
        self.daemon()
        self.assertTrue(wait_for(lambda: answers(api)))
        one = self.run_prog(base + ["--nocopy", file])
        self.assertEqual(one.returncode, 0, one.stderr)
        self.assertTrue(one.stdout.startswith("bafkrei") and one.stdout.endswith("\n"), one.stdout)
        self.assertEqual(self.run_prog(base + [file]).stdout, one.stdout)
        tree = self.run_prog(base + ["--nocopy", "-r", folder])
        self.assertEqual(tree.returncode, 0, tree.stderr)
        self.assertTrue(tree.stdout.startswith("bafybei"), tree.stdout)
        # ls lists a folder's links: files with their sizes, folders as Type 1.
        status, body = self.api_post(api, "/api/v0/ls?arg=" + tree.stdout.strip())
        self.assertEqual(status, 200, body)
        links = json.loads(body)["Objects"][0]["Links"]
        self.assertEqual([(l["Name"], l["Type"], l["Size"]) for l in links], [("01.flac", 2, 9), ("CD2", 1, 0)])
        status, body = self.api_post(api, "/api/v0/ls?arg=" + links[1]["Hash"])
        self.assertEqual([(l["Name"], l["Type"], l["Size"]) for l in json.loads(body)["Objects"][0]["Links"]],
                         [("02.flac", 2, 3)])
        self.assertEqual(self.api_post(api, "/api/v0/ls")[0], 400)
        self.assertNotEqual(self.run_prog(base + [folder]).returncode, 0)  # folder without -r
        self.assertNotEqual(self.run_prog(base + [os.path.join(self.dir, "missing")]).returncode, 0)
        pinned = self.run_prog([KUBO, "--api", api_addr, "add", "--cid-version=1", "-Q",
                                "--pin-name=Album manifest", file])
        self.assertEqual(pinned.returncode, 0, pinned.stderr)

        failed = self.run_prog(base + [file], QM_STANDIN_ADD_FAIL="disk on fire")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("disk on fire", failed.stderr)
        empty = self.run_prog(base + [file], QM_STANDIN_ADD_EMPTY="1")
        self.assertEqual((empty.returncode, empty.stdout), (0, ""))
        adds = self.records("add")
        self.assertEqual(adds[-1]["options"]["pin"], "false")
        self.assertEqual([a["options"]["pin-name"] for a in adds if a["options"]["pin-name"]],
                         ["Album manifest"])

    def test_config_written_private_unless_a_knob_says_otherwise(self):
        self.init()
        config = os.path.join(self.repo, "config")
        self.assertEqual(os.stat(config).st_mode & 0o777, 0o600)
        self.run_prog([KUBO, "bootstrap", "add", "--default"], QM_STANDIN_KUBO_CONFIG_MODE="0644")
        self.assertEqual(os.stat(config).st_mode & 0o777, 0o644)

    def api_post(self, port, path, body=b"", ctype=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
        if ctype:
            req.add_header("Content-Type", ctype)
        try:
            with OPENER.open(req, timeout=30) as resp:
                return resp.status, resp.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def car_post(self, port, car):
        # The CAR holds random bytes: a one-letter boundary turns up in them now and then.
        boundary = b"car-" + os.urandom(16).hex().encode()
        body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.car\"\r\n"
                b"Content-Type: application/vnd.ipld.car\r\n\r\n" + car + b"\r\n--" + boundary + b"--\r\n")
        return self.api_post(port, "/api/v0/dag/import?pin-roots=true", body,
                             "multipart/form-data; boundary=" + boundary.decode())

    def test_content_store_gateway_car_and_pins(self):
        # Two nodes: a source whose gateway serves a folder, a sink that imports its CAR.
        self.init()
        api, gateway, swarm, api2, gateway2, swarm2 = free_ports(6)
        self.configure(api, gateway, swarm)
        sink = os.path.join(self.dir, "sink")
        self.assertEqual(self.run_prog([KUBO, "init"], IPFS_PATH=sink).returncode, 0)
        self.configure(api2, gateway2, swarm2, repo=sink)
        self.daemon()
        self.start([KUBO, "daemon"], IPFS_PATH=sink)
        self.assertTrue(wait_for(lambda: answers(api) and answers(api2)))
        folder = os.path.join(self.dir, "album")
        os.makedirs(os.path.join(folder, "disc 2"))
        big = os.urandom(600 * 1024)  # three raw leaves under a dag-pb root
        with open(os.path.join(folder, "01.flac"), "wb") as f:
            f.write(big)
        with open(os.path.join(folder, "disc 2", "a.txt"), "wb") as f:
            f.write(b"small")
        add = self.run_prog([KUBO, "--api", "/ip4/127.0.0.1/tcp/%d" % api, "add", "--cid-version=1", "-Q",
                             "--pin-name=Album", "-r", folder])
        self.assertEqual(add.returncode, 0, add.stderr)
        root = add.stdout.strip()
        self.assertTrue(root.startswith("bafybei"), root)
        status, body = self.api_post(api, "/api/v0/pin/ls?arg=%s&type=recursive&names=true" % root)
        self.assertEqual(json.loads(body)["Keys"][root], {"Type": "recursive", "Name": "Album"})

        # The gateway serves files by path, and the whole DAG as a CAR.
        self.assertEqual(get(gateway, "/ipfs/%s/01.flac" % root), (200, big))
        self.assertEqual(get(gateway, "/ipfs/%s/disc%%202/a.txt" % root), (200, b"small"))
        self.assertEqual(get(gateway, "/ipfs/not-a-cid")[0], 400)
        status, car = get(gateway, "/ipfs/%s?format=car&dag-scope=all" % root)
        self.assertEqual(status, 200)

        # Unknown in the sink until imported; then pinned, verified and named.
        status, body = self.api_post(api2, "/api/v0/pin/ls?arg=%s&type=recursive" % root)
        self.assertEqual(status, 500)
        self.assertIn(b"not pinned", body)
        status, body = self.car_post(api2, car)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body.splitlines()[0])["Root"]["Cid"]["/"], root)
        status, body = self.api_post(api2, "/api/v0/pin/verify?arg=%s&verbose=true" % root)
        self.assertEqual(json.loads(body.splitlines()[0]), {"Cid": root, "Ok": True})
        status, body = self.api_post(api2, "/api/v0/pin/add?arg=%s&recursive=true&name=Named" % root)
        self.assertEqual(json.loads(body), {"Pins": [root]})
        self.assertEqual(get(gateway2, "/ipfs/%s/01.flac" % root), (200, big))

        # Broken CARs are refused whole.
        bad = [car[:1] + b"\xff" + car[2:], car[:-10], car + b"\x40\x01", b"\x05\xa1\x61x\x01\x02"]
        for broken in bad:
            status, body = self.car_post(api2, broken)
            self.assertEqual(status, 500, broken[:8])
        corrupt = car[:-1] + bytes([car[-1] ^ 1])
        status, body = self.car_post(api2, corrupt)
        self.assertEqual(status, 500)
        self.assertIn(b"integrity", body)

        # A missing block makes pin/verify and pin/add fail; block/put brings it back.
        leaf = get(gateway, "/ipfs/%s/disc%%202/a.txt" % root)[1]
        status, body = self.api_post(api2, "/api/v0/pin/rm?arg=%s" % root)
        self.assertEqual(status, 200)
        from hashlib import sha256
        leaf_cid = "b" + base64.b32encode(b"\x01\x55\x12\x20" + sha256(leaf).digest()).decode().lower().rstrip("=")
        status, body = self.api_post(api2, "/api/v0/block/rm?arg=%s" % leaf_cid)
        self.assertEqual(json.loads(body), {"Hash": leaf_cid})
        status, body = self.api_post(api2, "/api/v0/pin/add?arg=%s&recursive=true" % root)
        self.assertEqual(status, 500)
        self.assertIn(leaf_cid.encode(), body)
        put = b"--B\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\nsmall\r\n--B--\r\n"
        status, body = self.api_post(api2, "/api/v0/block/put?cid-codec=raw", put, "multipart/form-data; boundary=B")
        self.assertEqual(json.loads(body)["Key"], leaf_cid)
        status, body = self.api_post(api2, "/api/v0/pin/add?arg=%s&recursive=true" % root)
        self.assertEqual(status, 200, body)

        # The gateway's fault knobs.
        post(api, "/api/v0/shutdown")
        wait_for(lambda: not answers(api))
        knobs = {"QM_STANDIN_KUBO_GATEWAY_CAR_EMPTY": "1"}
        self.daemon(**knobs)
        self.assertTrue(wait_for(lambda: answers(api)))
        self.assertEqual(get(gateway, "/ipfs/%s?format=car" % root), (200, b""))
        gets = [r for r in self.records("gateway")]
        self.assertEqual(gets[-1]["query"], "format=car")


OFFER_PAYLOAD = b"quillmarsh-preview-v1\n0x" + b"ab" * 32
OFFER_CID = "bafkreigwblrhgl7qnwltxjea7g53u5xnpyheolcval3kxbhmwezlb7wijm"
PROTO = "/x/quillmarsh-preview/1"


def call(port, path, *pairs, body=b"", ctype=None):
    """POST path?pairs to the API; (status, body, headers)."""
    url = "http://127.0.0.1:%d/api/v0/%s" % (port, path)
    if pairs:
        url += "?" + urllib.parse.urlencode(pairs)
    req = urllib.request.Request(url, data=body, method="POST")
    if ctype:
        req.add_header("Content-Type", ctype)
    try:
        with OPENER.open(req, timeout=30) as resp:
            return resp.status, resp.read(), resp.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


def json_lines(body):
    return [json.loads(line) for line in body.splitlines() if line.strip()]


def put_form(data):
    return (b"--B\r\nContent-Disposition: form-data; name=\"data\"; filename=\"offer\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--B--\r\n")


def provider_ids(lines):
    return [r["ID"] for line in lines if line.get("Type") == 4 for r in line["Responses"]]


def fixed_peer(n):
    """A well-formed peer id that no stand-in in a test uses."""
    pub = Ed25519PrivateKey.from_private_bytes(bytes([n]) * 32).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    raw = b"\x00\x24\x08\x01\x12\x20" + pub
    num, out = int.from_bytes(raw, "big"), ""
    while num:
        num, r = divmod(num, 58)
        out = B58[r] + out
    return "1" + out  # one leading zero byte


def recv_exact(sock, size, timeout=10):
    sock.settimeout(timeout)
    out = b""
    while len(out) < size:
        data = sock.recv(size - len(out))
        if not data:
            break
        out += data
    return out


class Target:
    """A TCP server standing for a p2p listener's target: it keeps the first
    line of each connection (the peer id line) and echoes what follows."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.first_lines = []
        self.ended = threading.Event()  # set when a connection's reading side ends
        self.conns = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        f = c.makefile("rb")
        try:
            self.first_lines.append(f.readline())
            while True:
                data = f.read1(4096)
                if not data:
                    break
                c.sendall(data)
        except OSError:
            pass
        self.ended.set()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def recv_all(sock, timeout=10):
    sock.settimeout(timeout)
    out = b""
    while True:
        data = sock.recv(4096)
        if not data:
            return out
        out += data


# Run inside a network namespace through nsenter: "post PORT PATH [NAME VALUE]..."
# prints {"status", "body"} once the API answers (20 s); "echo PORT" serves one
# connection that answers its first line back and then echoes; "client PORT"
# sends "ping\n" through a forward and prints the two lines it gets back.
NS_HELPER = r"""
import json, socket, sys, time, urllib.error, urllib.parse, urllib.request
op, port = sys.argv[1], int(sys.argv[2])
if op == "post":
    query = urllib.parse.urlencode(list(zip(sys.argv[4::2], sys.argv[5::2])))
    url = "http://127.0.0.1:%d/api/v0/%s?%s" % (port, sys.argv[3], query)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    deadline = time.monotonic() + 20
    while True:
        try:
            with opener.open(urllib.request.Request(url, data=b"", method="POST"), timeout=10) as r:
                status, body = r.status, r.read()
            break
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    print(json.dumps({"status": status, "body": body.decode()}))
elif op == "echo":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    print("ready", flush=True)
    c, _ = s.accept()
    f = c.makefile("rb")
    c.sendall(f.readline())
    while True:
        data = f.read1(4096)
        if not data:
            break
        c.sendall(data)
elif op == "client":
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(b"ping\n")
    f = c.makefile("rb")
    print(json.dumps([f.readline().decode(), f.readline().decode()]))
"""


class KuboNetTest(StandinCase):
    """Stand-in daemons sharing one network folder."""

    def setUp(self):
        super().setUp()
        self.net = os.path.join(self.dir, "net")
        self.targets = []
        self.gateways = {}

    def tearDown(self):
        for t in self.targets:
            t.close()
        super().tearDown()

    def target(self):
        t = Target()
        self.targets.append(t)
        return t

    def node(self, name, mounting=True, routing=None, **extra):
        """A daemon on free ports in the shared folder: (api port, peer id, swarm address);
        its gateway's port is kept in self.gateways[name]."""
        repo = os.path.join(self.dir, name)
        self.assertEqual(self.run_prog([KUBO, "init"], IPFS_PATH=repo).returncode, 0)
        api, gateway, swarm = free_ports(3)
        self.gateways[name] = gateway
        path = os.path.join(repo, "config")
        with open(path) as f:
            cfg = json.load(f)
        cfg["Experimental"]["Libp2pStreamMounting"] = mounting
        if routing is not None:
            cfg["Routing"]["Type"] = routing
        cfg["Addresses"].update(API="/ip4/127.0.0.1/tcp/%d" % api, Gateway="/ip4/127.0.0.1/tcp/%d" % gateway,
                                Swarm=["/ip4/0.0.0.0/tcp/%d" % swarm])
        with open(path, "w") as f:
            json.dump(cfg, f)
        env = {"IPFS_PATH": repo, "QM_STANDIN_NET": self.net}
        env.update(extra)
        self.start([KUBO, "daemon"], **env)
        self.assertTrue(wait_for(lambda: answers(api)), "%s never answered" % name)
        return api, cfg["Identity"]["PeerID"], "/ip4/127.0.0.1/tcp/%d" % swarm

    def in_ns(self, pid, *args):
        r = subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % pid, "/usr/bin/python3", "-c", NS_HELPER] +
                           [str(a) for a in args], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_two_namespaces_share_the_network_folder(self):
        # Each daemon binds the program's fixed ports in a network namespace of its
        # own; the folder's socket is their only way to each other.
        ip = shutil.which("ip") or "/usr/sbin/ip"
        if subprocess.run(["unshare", "-n", ip, "link", "set", "lo", "up"], capture_output=True).returncode != 0:
            self.skipTest("no network namespaces here (unshare -n needs root)")
        nodes = []
        for name in ("a", "b"):
            repo = os.path.join(self.dir, name)
            self.assertEqual(self.run_prog([KUBO, "init"], IPFS_PATH=repo).returncode, 0)
            path = os.path.join(repo, "config")
            with open(path) as f:
                cfg = json.load(f)
            cfg["Experimental"]["Libp2pStreamMounting"] = True
            cfg["Addresses"].update(API="/ip4/127.0.0.1/tcp/15001", Gateway="/ip4/127.0.0.1/tcp/18080",
                                    Swarm=["/ip4/0.0.0.0/tcp/14001"])
            with open(path, "w") as f:
                json.dump(cfg, f)
            p = self.start(["unshare", "-n", "sh", "-c", ip + ' link set lo up && exec "$0" daemon', KUBO],
                           IPFS_PATH=repo, QM_STANDIN_NET=self.net)
            nodes.append((p.pid, cfg["Identity"]["PeerID"]))
        (a, a_id), (b, b_id) = nodes
        self.assertEqual(json.loads(self.in_ns(a, "post", 15001, "id")["body"])["ID"], a_id)
        self.assertEqual(json.loads(self.in_ns(b, "post", 15001, "id")["body"])["ID"], b_id)

        echo = subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % a, "/usr/bin/python3", "-c", NS_HELPER,
                                 "echo", "7000"], stdout=subprocess.PIPE, text=True)
        self.procs.append(echo)
        self.assertEqual(echo.stdout.readline(), "ready\n")
        listen = self.in_ns(a, "post", 15001, "p2p/listen", "arg", PROTO, "arg", "/ip4/127.0.0.1/tcp/7000",
                            "report-peer-id", "true")
        self.assertEqual(listen["status"], 200, listen)
        connect = self.in_ns(b, "post", 15001, "swarm/connect", "arg", "/ip4/127.0.0.1/tcp/14001/p2p/" + a_id)
        self.assertEqual(connect["status"], 200, connect)
        forward = self.in_ns(b, "post", 15001, "p2p/forward", "arg", PROTO, "arg", "/ip4/127.0.0.1/tcp/7001",
                             "arg", "/p2p/" + a_id)
        self.assertEqual(forward["status"], 200, forward)
        self.assertEqual(self.in_ns(b, "client", 7001), [b_id + "\n", "ping\n"])

    def test_offer_block_put_pin_provide_and_remove(self):
        api, me, _ = self.node("a")
        record = os.path.join(self.net, "providers", OFFER_CID + ".json")
        status, body, _ = call(api, "block/put", ("cid-codec", "raw"), ("mhtype", "sha2-256"), ("pin", "true"),
                               body=put_form(OFFER_PAYLOAD), ctype="multipart/form-data; boundary=B")
        self.assertEqual((status, json.loads(body)), (200, {"Key": OFFER_CID, "Size": len(OFFER_PAYLOAD)}))
        self.assertEqual(json.loads(call(api, "pin/ls", ("arg", OFFER_CID))[1])["Keys"],
                         {OFFER_CID: {"Type": "recursive"}})
        with open(record) as f:
            self.assertEqual(json.load(f), {"Providers": [me]})

        # A pinned block stays; pin/rm, then block/rm take it and its provider record away.
        self.assertEqual(json_lines(call(api, "block/rm", ("arg", OFFER_CID))[1]),
                         [{"Hash": OFFER_CID, "Error": "pinned: recursive"}])
        self.assertEqual(call(api, "pin/rm", ("arg", OFFER_CID))[:2], (200, b'{"Pins":["%s"]}\n' % OFFER_CID.encode()))
        status, body, _ = call(api, "pin/rm", ("arg", OFFER_CID))
        self.assertEqual((status, json.loads(body)["Message"]), (500, "not pinned or pinned indirectly"))
        self.assertEqual(json_lines(call(api, "block/rm", ("arg", OFFER_CID))[1]), [{"Hash": OFFER_CID}])
        self.assertFalse(os.path.exists(record))
        self.assertEqual(json_lines(call(api, "block/rm", ("arg", OFFER_CID))[1]),
                         [{"Hash": OFFER_CID, "Error": "ipld: could not find %s" % OFFER_CID}])

        # routing/provide needs the block; block/put announces it pinned or not,
        # as the node announces every block it stores.
        status, body, _ = call(api, "routing/provide", ("arg", OFFER_CID))
        self.assertEqual(status, 500)
        self.assertIn("not found locally", json.loads(body)["Message"])
        call(api, "block/put", ("cid-codec", "raw"), body=put_form(OFFER_PAYLOAD),
             ctype="multipart/form-data; boundary=B")
        with open(record) as f:
            self.assertEqual(json.load(f), {"Providers": [me]})
        self.assertEqual(call(api, "routing/provide", ("arg", OFFER_CID))[0], 200)
        with open(record) as f:
            self.assertEqual(json.load(f), {"Providers": [me]})
        self.assertEqual(call(api, "routing/provide")[0], 400)
        paths = [r["path"] for r in self.records("http")]
        for path in ("/api/v0/block/put", "/api/v0/pin/rm", "/api/v0/block/rm", "/api/v0/routing/provide"):
            self.assertIn(path, paths)

    def test_slow_provide_streams_events_and_announces_at_its_end(self):
        api, me, _ = self.node("slow", QM_STANDIN_PROVIDE_SLOW="4")
        record = os.path.join(self.net, "providers", OFFER_CID + ".json")
        call(api, "block/put", ("cid-codec", "raw"), body=put_form(OFFER_PAYLOAD),
             ctype="multipart/form-data; boundary=B")
        # The record the put made expires (the network forgets one after a day or two).
        os.unlink(record)
        answers = []

        def provide():
            answers.append(call(api, "routing/provide", ("arg", OFFER_CID)))

        walks = [threading.Thread(target=provide) for _ in range(2)]
        for w in walks:
            w.start()
        self.assertTrue(wait_for(lambda: len([r for r in self.records("http")
                                              if r["path"] == "/api/v0/routing/provide"]) == 2))
        # Both walks are under way side by side; the node answers other calls
        # meanwhile and has announced nothing yet.
        self.assertEqual(call(api, "id")[0], 200)
        self.assertTrue(all(w.is_alive() for w in walks))
        self.assertFalse(os.path.exists(record))
        for w in walks:
            w.join(30)
        self.assertEqual(len(answers), 2)
        for status, body, headers in answers:
            self.assertEqual(status, 200)
            self.assertEqual(headers["X-Chunked-Output"], "1")
            lines = json_lines(body)
            self.assertTrue(lines)
            self.assertTrue(all(set(l) == {"Extra", "ID", "Responses", "Type"} for l in lines), lines)
        with open(record) as f:
            self.assertEqual(json.load(f), {"Providers": [me]})

    def test_lone_node_finds_itself_and_dials_anyone(self):
        # Without a shared folder the node keeps its records in its repository
        # and binds no socket there; connect keeps accepting any address.
        api, me, _ = self.node("lone", QM_STANDIN_NET="")
        call(api, "block/put", ("pin", "true"), body=put_form(OFFER_PAYLOAD), ctype="multipart/form-data; boundary=B")
        self.assertEqual(provider_ids(json_lines(call(api, "routing/findprovs", ("arg", OFFER_CID))[1])), [me])
        other = fixed_peer(9)
        self.assertEqual(call(api, "swarm/connect", ("arg", "/dns4/boot.invalid/tcp/4001/p2p/" + other))[0], 200)
        self.assertFalse(os.path.exists(self.net))
        repo = os.path.join(self.dir, "lone")
        self.assertEqual(os.listdir(os.path.join(repo, "standin-net")), ["providers"])
        self.assertEqual([f for _, _, files in os.walk(repo) for f in files if f.endswith(".sock")], [])
        # A forward to the node itself is closed at once, as a dial to self fails.
        self.assertEqual(call(api, "p2p/listen", ("arg", PROTO), ("arg", "/ip4/127.0.0.1/tcp/9"))[0], 200)
        port = free_ports(1)[0]
        self.assertEqual(call(api, "p2p/forward", ("arg", PROTO), ("arg", "/ip4/127.0.0.1/tcp/%d" % port),
                              ("arg", "/p2p/" + me))[0], 200)
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.assertEqual(recv_all(client), b"")
        client.close()

    def test_id_lists_own_and_announced_addresses(self):
        api, me, swarm = self.node("a", QM_STANDIN_ADDRESSES="/ip4/198.51.100.4/tcp/14001, /ip6/2001:db8::4/tcp/14001")
        status, body, _ = call(api, "id")
        self.assertEqual(json.loads(body)["Addresses"],
                         [swarm + "/p2p/" + me, "/ip4/198.51.100.4/tcp/14001/p2p/" + me,
                          "/ip6/2001:db8::4/tcp/14001/p2p/" + me])
        with open(os.path.join(self.net, "peers", me + ".json")) as f:
            rec = json.load(f)
        self.assertEqual(rec["Addresses"][0], swarm)
        self.assertFalse(rec["RelayOnly"])

    def test_p2p_listen_ls_and_close_rules(self):
        api, me, _ = self.node("a")
        _, peer, _ = self.node("b")
        target = "/ip4/127.0.0.1/tcp/%d" % free_ports(1)[0]
        self.assertEqual(json.loads(call(api, "p2p/ls")[1]), {"Listeners": None})
        refused = [
            (("arg", "/quillmarsh-preview/1"), ("arg", target), "protocol name must be within '/x/' namespace"),
            (("arg", PROTO), ("arg", "/ip4/127.0.0.1/tcp/0"), "port can not be 0"),
        ]
        for proto, addr, text in refused:
            status, body, _ = call(api, "p2p/listen", proto, addr)
            self.assertEqual((status, json.loads(body)["Message"]), (500, text), proto)
        self.assertEqual(call(api, "p2p/listen", ("arg", PROTO))[0], 400)
        self.assertEqual(call(api, "p2p/listen", ("arg", PROTO), ("arg", target), ("report-peer-id", "true"))[:2],
                         (200, b""))
        status, body, _ = call(api, "p2p/listen", ("arg", PROTO), ("arg", target))
        self.assertEqual((status, json.loads(body)["Message"]), (500, "listener already registered"))

        # A forward of the same protocol is listed beside the listener, forwards first.
        local = "/ip4/127.0.0.1/tcp/%d" % free_ports(1)[0]
        self.assertEqual(call(api, "p2p/forward", ("arg", PROTO), ("arg", local), ("arg", "/p2p/" + peer))[0], 200)
        status, body, _ = call(api, "p2p/forward", ("arg", PROTO), ("arg", local), ("arg", "/p2p/" + peer))
        self.assertIn("address already in use", json.loads(body)["Message"])
        self.assertEqual(call(api, "p2p/forward", ("arg", "/other"), ("arg", "/ip4/127.0.0.1/tcp/0"),
                              ("arg", "/p2p/" + peer))[0], 500)
        listed = json.loads(call(api, "p2p/ls")[1])["Listeners"]
        self.assertEqual(listed, [
            {"Protocol": PROTO, "ListenAddress": local, "TargetAddress": "/p2p/" + peer},
            {"Protocol": PROTO, "ListenAddress": "/p2p/" + me, "TargetAddress": target},
        ])

        # Closing matches every given field: protocol and target address leave the forward alone.
        cases = [
            ([], 500, "no matching options given"),
            ([("all", "true"), ("protocol", PROTO)], 500, "can't combine --all with other matching options"),
            ([("protocol", "/quillmarsh-preview/1")], 500, "protocol name must be within '/x/' namespace"),
            ([("protocol", PROTO), ("target-address", "/ip4/127.0.0.1/tcp/1")], 200, 0),
            ([("protocol", PROTO), ("target-address", target)], 200, 1),
        ]
        for pairs, status, answer in cases:
            got, body, _ = call(api, "p2p/close", *pairs)
            body = json.loads(body)
            self.assertEqual((got, body if status == 200 else body["Message"]), (status, answer), pairs)
        self.assertEqual(json.loads(call(api, "p2p/ls")[1])["Listeners"], [listed[0]])
        self.assertEqual(json.loads(call(api, "p2p/close", ("protocol", PROTO), ("listen-address", local))[1]), 1)
        # Nobody listens on the forward's port any more. (Binding it to prove
        # that would race the other tests' connections, which may take the
        # same port as their own ephemeral end.)
        with socket.socket() as probe:
            probe.settimeout(5)
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", int(local.rsplit("/", 1)[1]))), 0)
        self.assertEqual(json.loads(call(api, "p2p/ls")[1]), {"Listeners": None})

        # Without stream mounting every p2p command fails as the node does.
        off, _, _ = self.node("off", mounting=False)
        for path, pairs in (("p2p/listen", [("arg", PROTO), ("arg", target)]), ("p2p/ls", []),
                            ("p2p/forward", [("arg", PROTO), ("arg", local), ("arg", "/p2p/" + peer)]),
                            ("p2p/close", [("all", "true")])):
            status, body, _ = call(off, path, *pairs)
            self.assertEqual((status, json.loads(body)["Message"]), (500, "libp2p stream mounting not enabled"), path)

    def test_two_nodes_find_connect_and_forward(self):
        a_api, a_id, a_addr = self.node("a")
        b_api, b_id, b_addr = self.node("b")
        put = lambda api: call(api, "block/put", ("cid-codec", "raw"), ("mhtype", "sha2-256"), ("pin", "true"),
                               body=put_form(OFFER_PAYLOAD), ctype="multipart/form-data; boundary=B")
        self.assertEqual(put(a_api)[0], 200)
        echo = self.target()
        self.assertEqual(call(a_api, "p2p/listen", ("arg", PROTO), ("arg", "/ip4/127.0.0.1/tcp/%d" % echo.port),
                              ("report-peer-id", "true"))[0], 200)

        # B finds A among noise lines of other types, streamed.
        status, body, headers = call(b_api, "routing/findprovs", ("arg", OFFER_CID), ("num-providers", "20"))
        self.assertEqual((status, headers["Transfer-Encoding"]), (200, "chunked"))
        lines = json_lines(body)
        self.assertEqual({line["Type"] for line in lines} - {4}, {0, 1})
        self.assertEqual(provider_ids(lines), [a_id])
        found = [line for line in lines if line["Type"] == 4][0]
        self.assertEqual(found, {"Extra": "", "ID": "", "Responses": [{"Addrs": [a_addr], "ID": a_id}], "Type": 4})
        self.assertIn(b'"Type":4', body)  # compact, as the node writes it
        # Once B provides too, its own id comes first; the limit is honoured.
        self.assertEqual(put(b_api)[0], 200)
        lines = json_lines(call(b_api, "routing/findprovs", ("arg", OFFER_CID), ("num-providers", "20"))[1])
        self.assertEqual(provider_ids(lines), [b_id, a_id])
        lines = json_lines(call(a_api, "routing/findprovs", ("arg", OFFER_CID), ("num-providers", "1"))[1])
        self.assertEqual(provider_ids(lines), [a_id])
        self.assertEqual(provider_ids(json_lines(call(b_api, "routing/findprovs", ("arg", "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"))[1])), [])
        self.assertEqual(call(b_api, "routing/findprovs", ("arg", OFFER_CID), ("num-providers", "0"))[0], 500)

        # findpeer: Type 2 with A's addresses; an unknown peer gives a Type 3 line.
        lines = json_lines(call(b_api, "routing/findpeer", ("arg", a_id))[1])
        self.assertEqual([l for l in lines if l["Type"] == 2][0]["Responses"], [{"Addrs": [a_addr], "ID": a_id}])
        self.assertIn(b'"Type":2', call(b_api, "routing/findpeer", ("arg", a_id))[1])
        stranger = fixed_peer(9)
        lines = json_lines(call(b_api, "routing/findpeer", ("arg", stranger))[1])
        self.assertEqual([l["Type"] for l in lines if l["Type"] in (2, 3)], [3])

        # Connect: only a known peer at its own address.
        for addr in (b_addr + "/p2p/" + a_id, "/ip4/127.0.0.1/tcp/1/p2p/" + a_id, a_addr + "/p2p/" + stranger):
            status, body, _ = call(b_api, "swarm/connect", ("arg", addr))
            self.assertEqual(status, 500, addr)
            self.assertIn("failure", json.loads(body)["Message"])
        self.assertEqual(json.loads(call(b_api, "swarm/peers")[1]), {"Peers": None})
        status, body, _ = call(b_api, "swarm/connect", ("arg", a_addr + "/p2p/" + a_id))
        self.assertEqual((status, json.loads(body)), (200, {"Strings": ["connect %s success" % a_id]}))
        self.assertEqual(json.loads(call(b_api, "swarm/peers")[1])["Peers"], [{"Addr": a_addr, "Peer": a_id}])
        self.assertEqual(json.loads(call(a_api, "swarm/peers")[1])["Peers"], [{"Addr": b_addr, "Peer": b_id}])

        # A forward on B: A's target reads B's id (the dialler's) first, then bytes flow both ways.
        port = free_ports(1)[0]
        self.assertEqual(call(b_api, "p2p/forward", ("arg", PROTO), ("arg", "/ip4/127.0.0.1/tcp/%d" % port),
                              ("arg", "/p2p/" + a_id))[:2], (200, b""))
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        client.sendall(b"ping\n")
        self.assertEqual(client.recv(5), b"ping\n")
        self.assertEqual(echo.first_lines, [b_id.encode() + b"\n"])
        client.sendall(b"x" * 300000)
        self.assertEqual(len(recv_exact(client, 300000)), 300000)
        # The client's half-close ends both directions: the target sees the end, the client too.
        client.shutdown(socket.SHUT_WR)
        self.assertTrue(echo.ended.wait(10))
        self.assertEqual(recv_all(client), b"")
        client.close()

        # The target closing ends the client's connection as well.
        echo.ended.clear()
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        client.sendall(b"hi\n")
        self.assertEqual(client.recv(3), b"hi\n")
        wait_for(lambda: len(echo.conns) == 2)
        echo.conns[-1].shutdown(socket.SHUT_RDWR)
        self.assertEqual(recv_all(client), b"")
        client.close()

        # No listener for the protocol on A: the connection is closed at once.
        other = free_ports(1)[0]
        self.assertEqual(call(b_api, "p2p/forward", ("arg", "/x/other/1"), ("arg", "/ip4/127.0.0.1/tcp/%d" % other),
                              ("arg", "/p2p/" + a_id))[0], 200)
        client = socket.create_connection(("127.0.0.1", other), timeout=10)
        self.assertEqual(recv_all(client), b"")
        client.close()
        outcomes = [(r["side"], r["protocol"], r["outcome"]) for r in self.records("p2p-stream")]
        self.assertIn(("listen", "/x/other/1", "no listener"), outcomes)
        self.assertEqual(outcomes.count(("listen", PROTO, "open")), 2)

    def add(self, api, path):
        """Root CID of a file or folder added with the add client, unpinned, as the program adds."""
        r = self.run_prog([KUBO, "--api", "/ip4/127.0.0.1/tcp/%d" % api, "add", "--cid-version=1", "--pin=false",
                           "-Q", "-r", path])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def album(self):
        """A folder of a file of three raw leaves and a small file in a subfolder:
        (folder, big file's bytes, small file's bytes)."""
        folder = os.path.join(self.dir, "album")
        os.makedirs(os.path.join(folder, "CD2"))
        big, small = os.urandom(600 * 1024), b"second track"
        with open(os.path.join(folder, "01.flac"), "wb") as f:
            f.write(big)
        with open(os.path.join(folder, "CD2", "02.flac"), "wb") as f:
            f.write(small)
        return folder, big, small

    def stored(self, name, cid):
        return os.path.exists(os.path.join(self.dir, name, "blocks", cid))

    def test_stored_content_is_announced_and_fetched_by_other_nodes(self):
        a_api, a_id, _ = self.node("a")
        b_api, b_id, _ = self.node("b")
        c_api, c_id, _ = self.node("c")
        finds = lambda api, cid: sorted(provider_ids(json_lines(call(api, "routing/findprovs", ("arg", cid))[1])))
        folder, big, small = self.album()
        root = self.add(a_api, folder)
        leaf = cid_text(cid_v1(0x55, big[:256 * 1024]))
        small_cid = cid_text(cid_v1(0x55, small))
        imported = cbor2.dumps({"imported": True})
        imported_cid = cid_text(cid_v1(0x71, imported))
        body = (b"--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n"
                + car([cid_v1(0x71, imported)], [(cid_v1(0x71, imported), imported)]) + b"\r\n--B--\r\n")
        self.assertEqual(call(a_api, "dag/import", ("pin-roots", "true"), body=body,
                              ctype="multipart/form-data; boundary=B")[0], 200)
        # What an add stored, the root and every block below it, and what an import stored.
        for cid in (root, leaf, small_cid, imported_cid):
            self.assertEqual(finds(b_api, cid), [a_id], cid)

        # Another node reads it through its own API and gateway; what it fetched it then stores and provides.
        status, body, _ = call(b_api, "ls", ("arg", root))
        self.assertEqual(status, 200, body)
        links = json.loads(body)["Objects"][0]["Links"]
        self.assertEqual([(l["Name"], l["Type"], l["Size"]) for l in links], [("01.flac", 2, len(big)), ("CD2", 1, 0)])
        self.assertEqual(get(self.gateways["b"], "/ipfs/%s/01.flac" % root), (200, big))
        self.assertEqual(call(b_api, "cat", ("arg", small_cid))[:2], (200, small))
        self.assertEqual(get(self.gateways["b"], "/ipfs/%s?format=car" % imported_cid)[0], 200)
        for cid in (root, leaf, small_cid, imported_cid):
            self.assertTrue(self.stored("b", cid), cid)
            self.assertEqual(finds(c_api, cid), sorted([a_id, b_id]), cid)
        # The fetch went through a connection to the provider, as a dial does.
        self.assertIn(a_id, [p["Peer"] for p in json.loads(call(b_api, "swarm/peers")[1])["Peers"]])

        # A pin fetches the whole DAG it lacks and announces it.
        self.assertEqual(call(c_api, "pin/add", ("arg", root))[:2], (200, b'{"Pins":["%s"]}\n' % root.encode()))
        self.assertEqual(json_lines(call(c_api, "pin/verify", ("arg", root), ("verbose", "true"))[1]),
                         [{"Cid": root, "Ok": True}])
        self.assertEqual(finds(a_api, small_cid), sorted([a_id, b_id, c_id]))

    def test_a_block_that_does_not_match_its_cid_is_not_believed(self):
        a_api, a_id, _ = self.node("a")
        b_api, _, _ = self.node("b", QM_STANDIN_KUBO_FETCH_WAIT="1")
        folder, big, small = self.album()
        root = self.add(a_api, folder)
        small_cid = cid_text(cid_v1(0x55, small))
        # The provider's stored copy of one leaf is damaged: it serves what it has.
        with open(os.path.join(self.dir, "a", "blocks", small_cid), "r+b") as f:
            f.write(b"S")
        status, body, _ = call(b_api, "cat", ("arg", small_cid))
        self.assertEqual(status, 500, body)
        self.assertEqual(get(self.gateways["b"], "/ipfs/%s/CD2/02.flac" % root)[0], 504)
        self.assertFalse(self.stored("b", small_cid))
        self.assertIn(("bad block", a_id), [(r["outcome"], r.get("peer")) for r in self.records("fetch")])
        # The other blocks of the same folder came through whole.
        self.assertEqual(get(self.gateways["b"], "/ipfs/%s/01.flac" % root), (200, big))

        # With an honest provider beside it, the read takes that one's copy.
        c_api, _, _ = self.node("c")
        self.add(c_api, folder)
        self.assertEqual(call(b_api, "cat", ("arg", small_cid))[:2], (200, small))
        with open(os.path.join(self.dir, "b", "blocks", small_cid), "rb") as f:
            self.assertEqual(f.read(), small)

    def test_routing_off_neither_announces_nor_looks_up_providers(self):
        a_api, a_id, a_addr = self.node("a")
        n_api, n_id, _ = self.node("n", routing="none", QM_STANDIN_KUBO_FETCH_WAIT="1")
        folder, big, small = self.album()
        root = self.add(n_api, folder)
        self.assertEqual([f for f in os.listdir(os.path.join(self.net, "providers")) if f.endswith(".json")], [])
        status, body, _ = call(n_api, "routing/provide", ("arg", root))
        self.assertEqual((status, json.loads(body)["Message"]), (500, "routing: operation or key not supported"))
        self.assertEqual(provider_ids(json_lines(call(a_api, "routing/findprovs", ("arg", root))[1])), [])

        # What another node announces it neither finds nor fetches...
        other = os.path.join(self.dir, "other.bin")
        with open(other, "wb") as f:
            f.write(b"announced elsewhere")
        cid = self.add(a_api, other)
        self.assertEqual(provider_ids(json_lines(call(n_api, "routing/findprovs", ("arg", cid))[1])), [])
        self.assertEqual(call(n_api, "cat", ("arg", cid))[0], 500)
        self.assertFalse(self.stored("n", cid))
        # ...but a peer it is connected to is still asked, as the block exchange asks every connection.
        self.assertEqual(call(n_api, "swarm/connect", ("arg", a_addr + "/p2p/" + a_id))[0], 200)
        self.assertEqual(call(n_api, "cat", ("arg", cid))[:2], (200, b"announced elsewhere"))
        with open(os.path.join(self.net, "providers", cid + ".json")) as f:
            self.assertEqual(json.load(f), {"Providers": [a_id]})

    def test_knobs_relay_only_unreachable_and_failing_search(self):
        # A folder deeper than a Unix socket path may be long.
        self.net = os.path.join(self.dir, "a-network-folder-whose-path-is-longer-than-a-unix-socket-path-may-be")
        b_api, b_id, _ = self.node("b", QM_STANDIN_FINDPROVS_FAIL="routing: not available")
        r_api, r_id, r_addr = self.node("relayed", QM_STANDIN_RELAY_ONLY="1")
        u_api, u_id, u_addr = self.node("unreachable", QM_STANDIN_UNREACHABLE="1", QM_STANDIN_FINDPROVS_SLOW="0.05")

        # A relay-only peer connects, but only through a circuit; its record lists a relay address.
        self.assertEqual(call(b_api, "swarm/connect", ("arg", r_addr + "/p2p/" + r_id))[0], 200)
        peers = json.loads(call(b_api, "swarm/peers")[1])["Peers"]
        self.assertEqual([p["Peer"] for p in peers], [r_id])
        self.assertIn("/p2p-circuit", peers[0]["Addr"])
        lines = json_lines(call(b_api, "routing/findpeer", ("arg", r_id))[1])
        addrs = [l for l in lines if l["Type"] == 2][0]["Responses"][0]["Addrs"]
        self.assertEqual([a for a in addrs if "/p2p-circuit" not in a], [r_addr])
        self.assertEqual(len(addrs), 2)
        own = json.loads(call(r_api, "id")[1])["Addresses"]
        self.assertEqual(own, [r_addr + "/p2p/" + r_id, [a for a in addrs if "/p2p-circuit" in a][0] + "/p2p/" + r_id])

        # An unreachable peer is known but refuses dials and streams.
        status, body, _ = call(b_api, "swarm/connect", ("arg", u_addr + "/p2p/" + u_id))
        self.assertEqual(status, 500)
        self.assertIn("connection refused", json.loads(body)["Message"])
        port = free_ports(1)[0]
        self.assertEqual(call(b_api, "p2p/forward", ("arg", PROTO), ("arg", "/ip4/127.0.0.1/tcp/%d" % port),
                              ("arg", "/p2p/" + u_id))[0], 200)
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.assertEqual(recv_all(client), b"")
        client.close()

        # The failing search answers 500 with the knob's text; the slow one still answers every line.
        status, body, _ = call(b_api, "routing/findprovs", ("arg", OFFER_CID), ("num-providers", "20"))
        self.assertEqual((status, json.loads(body)["Message"]), (500, "routing: not available"))
        call(u_api, "block/put", ("pin", "true"), body=put_form(OFFER_PAYLOAD), ctype="multipart/form-data; boundary=B")
        lines = json_lines(call(u_api, "routing/findprovs", ("arg", OFFER_CID))[1])
        self.assertEqual(provider_ids(lines), [u_id])


# The model of models and one model, as the program names them.
META_MODEL = "kh4q0ozorrgaq2mezktnrmdwleo1d"
SOME_MODEL = "kjzl6hvfrbw6c5i55ks5m4hhyuh0ptz4cxuyzy2z3ndqrqdryohwihvmnw0qd8f"
CERAMIC_ARGS = ["--pipeline", "false", "--network", "local", "--local-network-id", "2",
                "--extra-interests", META_MODEL + "," + SOME_MODEL, "--event-validation", "true",
                "--additional-chain-rpc-urls", "https://rpc.invalid", "--experimental-features"]


class CeramicCase(StandinCase):
    def plain_program(self):
        """The stand-in alone in a folder of this test's: the catalogue's models
        that the build puts beside it are not loaded, so the node starts empty."""
        path = os.path.join(self.dir, "plain-bin", "ceramic-one")
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path))
            shutil.copy(CERAMIC, path)
        return path

    def args(self, ports, *extra):
        api, metrics, flight, swarm = ports
        store = os.path.join(self.dir, "store")
        return [self.plain_program(), "daemon", "--store-dir", store, "--p2p-key-dir", os.path.join(store, "p2p"),
                "--bind-address", "127.0.0.1:%d" % api,
                "--metrics-bind-address", "127.0.0.1:%d" % metrics,
                "--swarm-addresses", "/ip4/0.0.0.0/tcp/%d" % swarm,
                "--flight-sql-bind-address", "127.0.0.1:%d" % flight] + CERAMIC_ARGS + list(extra)

    def live(self, port):
        try:
            return get(port, "/ceramic/liveness", timeout=1)[0] == 200
        except OSError:
            return False


class CeramicTest(CeramicCase):
    def test_daemon_binds_exactly_its_ports_and_answers_liveness(self):
        ports = free_ports(4)
        peers = ["/dns4/a.invalid/tcp/4101/p2p/12D3KooWA", "/dns4/b.invalid/tcp/4101/p2p/12D3KooWB"]
        extra = []
        for peer in peers:
            extra += ["--extra-ceramic-peer-addresses", peer]
        p = self.start(self.args(ports, "--external-swarm-addresses", "/ip4/198.51.100.2/tcp/14121", *extra),
                       CERAMIC_ONE_DB_OPTIMIZE="false", RUST_LOG="info")
        self.assertTrue(wait_for(lambda: self.live(ports[0])))
        self.assertEqual(listening_ports(p.pid), set(ports))
        self.assertEqual(post(ports[0], "/ceramic/liveness")[0], 405)
        with OPENER.open("http://127.0.0.1:%d/ceramic/liveness" % ports[0], timeout=5) as resp:
            self.assertEqual(resp.headers.get("Access-Control-Allow-Origin"), "*")
        self.assertEqual(get(ports[0], "/other")[0], 404)
        self.assertEqual(json.loads(get(ports[0], "/ceramic/feed/events")[1]), {"events": [], "resumeToken": "0"})
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "store", "p2p")))
        p.terminate()
        self.assertEqual(p.wait(timeout=20), 0)
        start = self.records("start")[0]
        self.assertEqual(start["options"]["--extra-ceramic-peer-addresses"], peers)
        self.assertEqual(start["env"]["CERAMIC_ONE_DB_OPTIMIZE"], "false")

    def test_unknown_or_malformed_options_fail(self):
        ports = free_ports(4)
        cases = [
            ["--no-such-option"],
            ["--pipeline"],                       # value missing at the end
            ["--experimental-features=yes"],
            ["--store-dir", "/tmp/again"],        # given twice
        ]
        for extra in cases:
            r = self.run_prog(self.args(ports, *extra))
            self.assertEqual(r.returncode, 2, extra)
            self.assertIn("error:", r.stderr)
        self.assertEqual(self.run_prog([CERAMIC, "serve"]).returncode, 2)
        self.assertEqual(self.records("start"), [])

    def test_interest_list_holds_stream_ids_that_become_interests(self):
        ports = free_ports(4)
        args = self.args(ports)
        at = args.index("--extra-interests") + 1
        bad = [
            "",                                    # no id at all
            "kabc",                                # base36, but not a stream id
            "ko2i88w751835c8pzwvjdjo9i9n2y",       # the right length, not a stream id
            META_MODEL[:-3],                       # cut short inside its CID
            META_MODEL + ",",                      # an empty id after the comma
            META_MODEL + ", " + SOME_MODEL,        # a space is not part of the list's form
            META_MODEL + ";" + SOME_MODEL,
        ]
        for value in bad:
            r = self.run_prog(args[:at] + [value] + args[at + 1:])
            self.assertEqual(r.returncode, 2, value)
            self.assertIn("error: invalid value", r.stderr)
        self.assertEqual(self.records("start"), [])
        # Each id of a good list is an interest the node holds, as one asked for through the API is.
        p = self.start(args)
        self.assertTrue(wait_for(lambda: self.live(ports[0])))
        self.assertEqual(post(ports[0], "/ceramic/interests/model/" + SOME_MODEL)[0], 204)
        self.assertEqual([(r["sep"], r["value"], r["source"]) for r in self.records("interest")],
                         [("model", META_MODEL, "command line"), ("model", SOME_MODEL, "command line"),
                          ("model", SOME_MODEL, "api")])
        p.terminate()
        self.assertEqual(p.wait(timeout=20), 0)

    def test_delivery_failure_reported_for_the_first_n_starts(self):
        ports = free_ports(4)
        # (stream knob, text expected on stdout, on stderr); two failing starts, then none.
        rounds = [("both", True, True), ("stdout", True, False), ("both", False, False)]
        for stream, on_out, on_err in rounds:
            p = self.start(self.args(ports), QM_STANDIN_DELIVERY_FAIL="2", QM_STANDIN_DELIVERY_AFTER="0.2",
                           QM_STANDIN_DELIVERY_STREAM=stream)
            self.assertTrue(wait_for(lambda: self.live(ports[0])))
            time.sleep(1.0)
            self.assertTrue(self.live(ports[0]))  # the node stays up with a dead delivery task
            p.terminate()
            p.wait(timeout=20)
            out, err = p.stdout.read(), p.stderr.read()
            self.assertEqual("Delivery task closed. shutting down" in out, on_out, stream)
            self.assertEqual("entered unreachable code" in err, on_err, stream)

    def test_knobs(self):
        ports = free_ports(4)
        p = self.start(self.args(ports), QM_STANDIN_CERAMIC_API_DELAY="never", QM_STANDIN_IGNORE_TERM="1")
        self.assertTrue(wait_for(lambda: listening_ports(p.pid) == set(ports[1:])))
        self.assertFalse(self.live(ports[0]))
        p.send_signal(signal.SIGTERM)
        time.sleep(1.0)
        self.assertIsNone(p.poll())
        p.kill()
        p.wait(timeout=20)
        p = self.start(self.args(ports), QM_STANDIN_EXIT_AFTER="0.5", QM_STANDIN_EXIT_CODE="4")
        self.assertEqual(p.wait(timeout=20), 4)


# Ceramic events made here: CAR files (version 1) of DAG-CBOR blocks.
def varint(n):
    out = b""
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def cid_v1(codec, block):
    return b"\x01" + varint(codec) + b"\x12\x20" + hashlib.sha256(block).digest()


def cid_text(raw):
    return "b" + base64.b32encode(raw).decode().lower().rstrip("=")


def link(raw):
    return cbor2.CBORTag(42, b"\0" + raw)


def car(roots, blocks, version=1):
    header = cbor2.dumps({"roots": [link(r) for r in roots], "version": version}, canonical=True)
    out = varint(len(header)) + header
    for cid, block in blocks:
        out += varint(len(cid) + len(block)) + cid + block
    return out


def init_event(n):
    """(event id, CAR) of an unsigned init event with data n."""
    block = cbor2.dumps({"header": {"controllers": ["did:key:z6MkStandin"], "sep": "model", "model": b"\xce\x01\x02"},
                         "data": {"n": n}}, canonical=True)
    cid = cid_v1(0x71, block)
    return cid_text(cid), car([cid], [(cid, block)])


def b58encode(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def ed25519_key(n):
    return Ed25519PrivateKey.from_private_bytes(bytes([n]) * 32)


def did_key(key):
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return "did:key:z" + b58encode(b"\xed\x01" + raw)


# A model's stream id, as a document's header names it.
DOCUMENT_MODEL = b"\xce\x01\x02" + cid_v1(0x85, b"some model")


def jws_event(payload, key, protected=None, with_payload=True):
    """(event id, CAR) of a DAG-JOSE event over the payload map, signed by the
    did:key of `key`, its payload block in the CAR or not."""
    block = cbor2.dumps(payload, canonical=True)
    pcid = cid_v1(0x71, block)
    did = did_key(key)
    header = json.dumps(protected or {"alg": "EdDSA", "kid": did + "#" + did[len("did:key:"):]},
                        separators=(",", ":")).encode()
    signature = key.sign((b64url(header) + "." + b64url(pcid)).encode())
    jws = cbor2.dumps({"payload": pcid, "signatures": [{"protected": header, "signature": signature}]},
                      canonical=True)
    jcid = cid_v1(0x85, jws)
    return cid_text(jcid), car([jcid], [(jcid, jws)] + ([(pcid, block)] if with_payload else []))


def signed_event(n, with_payload=True, key=None, controller=None):
    """(event id, CAR) of a document's init event signed by a did:key (by default
    its controller), its payload block in the CAR or not."""
    key = key or ed25519_key(7)
    header = {"controllers": [controller or did_key(key)], "model": DOCUMENT_MODEL, "sep": "model"}
    return jws_event({"header": header, "data": {"n": n}}, key, with_payload=with_payload)


def car_blocks(data):
    """(root CID, {CID: block}) of a CAR of version 1 CIDs over SHA-256 digests."""
    def uvarint(i):
        value = shift = 0
        while True:
            value |= (data[i] & 0x7F) << shift
            shift += 7
            i += 1
            if not data[i - 1] & 0x80:
                return value, i
    size, i = uvarint(0)
    header = cbor2.loads(data[i:i + size])
    i += size
    blocks = {}
    while i < len(data):
        size, i = uvarint(i)
        section = data[i:i + size]
        i += size
        codec_end = 2 if section[1] < 0x80 else 3
        blocks[section[:codec_end + 34]] = section[codec_end + 34:]
    return header["roots"][0].value[1:], blocks


def data_event(init_id, key, n):
    """(event id, CAR) of a signed data event on top of the init event `init_id`."""
    init = link(base64.b32decode(init_id[1:].upper() + "=" * (-len(init_id[1:]) % 8)))
    return jws_event({"id": init, "prev": init, "data": [{"op": "add", "path": "/n", "value": n}]}, key)


def mb64(data):
    return "m" + base64.b64encode(data).decode().rstrip("=")


NODE_TESTS = os.environ.get("QM_NODE_TESTS_DIR") or os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                                                  "tools", "node-tests")


class CeramicApiTest(CeramicCase):
    """The node's HTTP API: events, the feed, interests, the store and the model files."""

    def request(self, port, method, path, body=None):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with OPENER.open(req, timeout=10) as resp:
                return resp.status, resp.read(), resp.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def post_event(self, port, data):
        return self.request(port, "POST", "/ceramic/events", {"data": data})

    def feed(self, port, query=""):
        status, body, _ = self.request(port, "GET", "/ceramic/feed/events" + query)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def run_node(self, *args):
        if not os.path.isdir(os.path.join(NODE_TESTS, "node_modules", "@ceramic-sdk")):
            self.fail("run tools/setup.sh (npm ci in tools/node-tests)")
        r = subprocess.run(["node", os.path.join(NODE_TESTS, "ceramic-events.mjs")] + list(args), cwd=NODE_TESTS,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def own_copy(self):
        """A copy of the stand-in in a folder of this test's, with a ceramic-models folder beside it."""
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(os.path.join(bin_dir, "ceramic-models"))
        shutil.copy(CERAMIC, bin_dir)
        return os.path.join(bin_dir, "ceramic-one"), os.path.join(bin_dir, "ceramic-models")

    def serve(self, ports, program=None):
        p = self.start([program or self.plain_program()] + self.args(ports)[1:])
        self.assertTrue(wait_for(lambda: self.live(ports[0]) or p.poll() is not None))
        self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
        return p

    def stop(self, p):
        p.terminate()
        self.assertEqual(p.wait(timeout=20), 0)

    def test_events_kept_once_and_fed_in_order_of_arrival(self):
        ports = free_ports(4)
        self.serve(ports)
        port = ports[0]
        events = [init_event(1), signed_event(2), init_event(3)]
        for eid, data in events:
            status, body, _ = self.post_event(port, mb64(data))
            self.assertEqual((status, body), (204, b""))
        # The same event again, in base64url this time, is the same event.
        again = "u" + base64.urlsafe_b64encode(events[0][1]).decode().rstrip("=")
        self.assertEqual(self.post_event(port, again)[0], 204)
        ids = [eid for eid, _ in events]
        self.assertEqual(self.feed(port), {"events": [{"id": i} for i in ids], "resumeToken": "3"})
        full = self.feed(port, "?includeData=full")
        self.assertEqual(full["events"], [{"id": i, "data": mb64(d)} for i, d in events])
        self.assertEqual(self.feed(port, "?includeData=none&limit=10")["events"], [{"id": i} for i in ids])
        # Pages of two, each resuming after the last token.
        first = self.feed(port, "?limit=2&includeData=full")
        self.assertEqual(([e["id"] for e in first["events"]], first["resumeToken"]), (ids[:2], "2"))
        rest = self.feed(port, "?limit=2&includeData=full&resumeAt=" + first["resumeToken"])
        self.assertEqual(([e["id"] for e in rest["events"]], rest["resumeToken"]), (ids[2:], "3"))
        # Past the end: nothing, and the token stays.
        self.assertEqual(self.feed(port, "?resumeAt=3"), {"events": [], "resumeToken": "3"})
        self.assertEqual(self.feed(port, "?resumeAt=9"), {"events": [], "resumeToken": "9"})
        self.assertEqual(self.feed(port, "?limit=0"), {"events": [], "resumeToken": "0"})
        status, body, _ = self.request(port, "GET", "/ceramic/feed/resumeToken")
        self.assertEqual((status, json.loads(body)), (200, {"resumeToken": "3"}))
        # One event by id, in the node's base32 or another multibase.
        status, body, _ = self.request(port, "GET", "/ceramic/events/" + ids[1])
        self.assertEqual((status, json.loads(body)), (200, {"id": ids[1], "data": mb64(events[1][1])}))
        raw = base64.b32decode(ids[1][1:].upper() + "=" * (-len(ids[1][1:]) % 8))
        status, body, _ = self.request(port, "GET", "/ceramic/events/f" + raw.hex())
        self.assertEqual((status, json.loads(body)["id"]), (200, ids[1]))
        missing = cid_text(cid_v1(0x71, b"never posted"))
        status, body, _ = self.request(port, "GET", "/ceramic/events/" + missing)
        self.assertEqual((status, body), (404, ("Event not found : %s" % missing).encode()))
        status, body, _ = self.request(port, "GET", "/ceramic/events/not-a-cid")
        self.assertEqual(status, 400)
        self.assertIn("Invalid event id", json.loads(body)["message"])
        status, body, _ = self.request(port, "GET", "/ceramic/version")
        self.assertEqual(status, 200)
        self.assertIsInstance(json.loads(body)["version"], str)
        # Each new event is journalled once as new, the repeat as known.
        self.assertEqual([(r["id"], r["new"]) for r in self.records("event")],
                         [(i, True) for i in ids] + [(ids[0], False)])

    def test_bad_events_are_refused_as_the_node_refuses_them(self):
        ports = free_ports(4)
        self.serve(ports)
        port = ports[0]
        _, good = init_event(1)
        sid, signed = signed_event(2, with_payload=False)
        block = cbor2.dumps({"header": {}}, canonical=True)
        cid = cid_v1(0x71, block)
        other = cid_v1(0x71, b"\xa0")
        header_only = good[:1 + good[0]]
        plain = cbor2.dumps({"just": "data"}, canonical=True)
        raw_codec = cid_v1(0x55, b"raw")
        # (body, status, text in the answer); 400s of the node's own are JSON with a message.
        cases = [
            (b"", 400, "Missing required body parameter"),
            (b"not json", 400, "Couldn't parse body parameter EventData"),
            (b"\xff\xfe", 400, "Couldn't parse body parameter EventData"),
            (b"[1]", 400, "Couldn't parse body parameter EventData"),
            ({"other": "m"}, 400, "missing field `data`"),
            ({"data": 5}, 400, "expected a multibase string"),
            # The old shape: a document object in place of the CAR.
            ({"data": {"cid": "bafy", "uploader": "0x1"}}, 400, "expected a multibase string"),
            ({"data": ""}, 400, "not multibase"),
            ({"data": "!abc"}, 400, "not multibase"),
            ({"data": "m@@@@"}, 400, "not multibase"),
            ({"data": "zIl0"}, 400, "not multibase"),
            ({"data": mb64(b"\x05hello, not a CAR")}, 400, "Invalid event data"),
            ({"data": mb64(good[:-5])}, 400, "truncated"),
            ({"data": mb64(header_only)}, 400, "missing its root block"),
            ({"data": mb64(car([cid], [(other, b"\xa0")]))}, 400, "missing its root block"),
            ({"data": mb64(car([cid], [(cid, block + b"x")]))}, 400, "does not match its CID"),
            ({"data": mb64(car([cid, other], [(cid, block)]))}, 400, "exactly one root"),
            ({"data": mb64(car([cid], [(cid, block)], version=2))}, 400, "version 1"),
            ({"data": mb64(signed)}, 400, "missing the payload block"),
            ({"data": mb64(car([cid_v1(0x71, plain)], [(cid_v1(0x71, plain), plain)]))}, 400, "neither an init"),
            ({"data": mb64(car([raw_codec], [(raw_codec, b"raw")]))}, 400, "neither dag-cbor nor dag-jose"),
            ({"data": mb64(b"\x0a" + b"\x81" * 10)}, 400, "Invalid event data"),
            ({"data": mb64(varint(3000) + b"\x81" * 2999 + b"\x01")}, 400, "invalid dag-cbor"),
            ({"data": "m" + "A" * (3 * 1024 * 1024)}, 413, "too large"),
        ]
        for body, status, text in cases:
            got, answer, headers = self.request(port, "POST", "/ceramic/events", body)
            self.assertEqual(got, status, (str(body)[:60], answer))
            self.assertIn(text, answer.decode(), str(body)[:60])
            # The body's schema faults are plain text, as the API's generated server answers them.
            if status == 400 and not answer.startswith((b"Couldn't parse", b"Missing")):
                self.assertEqual(headers.get("Content-Type"), "application/json")
                self.assertIn("message", json.loads(answer))
        self.assertEqual(self.feed(port), {"events": [], "resumeToken": "0"})
        # The feed's questions are checked too.
        for query, text in [("?includeData=some", "includeData"), ("?limit=ten", "limit"), ("?limit=-1", "limit"),
                            ("?resumeAt=x", "resume token"), ("?resumeAt=-1", "resume token")]:
            status, body, _ = self.request(port, "GET", "/ceramic/feed/events" + query)
            self.assertEqual(status, 400, query)
            self.assertIn(text, body.decode(), query)
        self.assertTrue(self.live(port))
        self.assertEqual(self.request(port, "GET", "/ceramic/events")[0], 405)
        # A page's cross-origin write is preceded by a preflight.
        status, _, headers = self.request(port, "OPTIONS", "/ceramic/events")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")
        self.assertIn("POST", headers.get("Access-Control-Allow-Methods"))

    def module(self):
        """The stand-in's code, loaded as a module for its pure parts."""
        loader = importlib.machinery.SourceFileLoader("ceramic_one_standin", CERAMIC)
        spec = importlib.util.spec_from_loader(loader.name, loader)
        standin = importlib.util.module_from_spec(spec)
        loader.exec_module(standin)
        return standin

    def test_feed_pages_are_bounded_in_events_and_bytes(self):
        standin = self.module()
        store_dir = os.path.join(self.dir, "store")
        os.makedirs(store_dir)
        total = standin.MAX_FEED_LIMIT + 50
        with open(os.path.join(store_dir, standin.EVENT_LOG), "w") as f:
            for n in range(total):
                f.write(json.dumps({"id": "e%d" % n, "car": base64.b64encode(b"%d" % n).decode()}) + "\n")
        api = standin.Api(standin.Store(store_dir))
        page = lambda **q: json.loads(api.feed(None, {k: [str(v)] for k, v in q.items()}, b"").body)
        self.assertEqual(len(page()["events"]), standin.DEFAULT_FEED_LIMIT)
        big = page(limit=total * 2, includeData="full")
        self.assertEqual((len(big["events"]), big["resumeToken"]),
                         (standin.MAX_FEED_LIMIT, str(standin.MAX_FEED_LIMIT)))
        self.assertEqual(len(page(resumeAt=big["resumeToken"], limit=total)["events"]), 50)
        # Data beyond the byte bound waits for the next page; a page holds at least one event.
        standin.MAX_PAGE_BYTES = 10
        small = page(limit=100, includeData="full")
        self.assertEqual([e["id"] for e in small["events"]], ["e0", "e1", "e2"])
        self.assertEqual(small["resumeToken"], "3")
        standin.MAX_PAGE_BYTES = 1
        self.assertEqual(page(resumeAt=3, limit=100, includeData="full")["resumeToken"], "4")
        # Without data the byte bound does not apply.
        self.assertEqual(len(page(limit=100)["events"]), 100)

    def test_mangled_events_are_refused_never_crash_the_parser(self):
        # Every cut, flipped byte or inserted byte of real events either parses
        # or is a refusal of the node's (BadInput), never another exception.
        standin = self.module()
        rng = random.Random(7)
        seeds = [init_event(1)[1], signed_event(2)[1], signed_event(3, with_payload=False)[1]]
        for _ in range(3000):
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(data))
                kind = rng.randrange(3)
                if kind == 0:
                    data[at] ^= 1 << rng.randrange(8)
                elif kind == 1:
                    del data[at:at + rng.randint(1, 8)]
                else:
                    data[at:at] = bytes([rng.randrange(256)])
            try:
                standin.check_event(bytes(data))
            except standin.BadInput:
                pass
        for text in ["", "m", "u=", "M===", "b1", "f0", "zz0", "k!", "\u00e9", "m" + "A" * 5]:
            try:
                standin.multibase_decode(text)
            except standin.BadInput:
                pass

    def test_interests_are_taken_in_both_forms(self):
        ports = free_ports(4)
        self.serve(ports)
        port = ports[0]
        model = "kjzl6hvfrbw6c5i55ks5m4hhyuh0ptz4cxuyzy2z3ndqrqdryohwihvmnw0qd8f"
        cases = [
            ("/ceramic/interests", {"sep": "model", "sepValue": model}, 204),
            ("/ceramic/interests", {"sep": "model", "sepValue": model, "controller": "did:key:z6Mk"}, 204),
            ("/ceramic/interests/model/" + model + "?controller=did%3Akey%3Az6Mk", None, 204),
            ("/ceramic/interests", {"sep": "model"}, 400),
            ("/ceramic/interests", b"{", 400),
            ("/ceramic/interests", {"sep": "model", "sepValue": "?not multibase"}, 400),
            ("/ceramic/interests/model/%3Fnot", None, 400),
        ]
        for path, body, status in cases:
            self.assertEqual(self.request(port, "POST", path, body)[0], status, (path, body))
        self.assertEqual([(r["sep"], r["value"]) for r in self.records("interest") if r["source"] == "api"],
                         [("model", model)] * 3)

    def test_events_survive_a_restart_and_a_torn_last_write(self):
        ports = free_ports(4)
        p = self.serve(ports)
        events = [init_event(1), signed_event(2)]
        for _, data in events:
            self.assertEqual(self.post_event(ports[0], mb64(data))[0], 204)
        before = self.feed(ports[0], "?includeData=full")
        self.stop(p)
        p = self.serve(ports)
        self.assertEqual(self.feed(ports[0], "?includeData=full"), before)
        self.stop(p)
        # A write cut short by a crash is dropped; the events before it and after it stay.
        [log] = glob.glob(os.path.join(self.dir, "store", "*.jsonl"))
        with open(log, "ab") as f:
            f.write(b'{"id": "bafy", "car": "AAA')
        p = self.serve(ports)
        self.assertEqual(self.feed(ports[0], "?includeData=full"), before)
        third = init_event(3)
        self.assertEqual(self.post_event(ports[0], mb64(third[1]))[0], 204)
        self.stop(p)
        self.serve(ports)
        self.assertEqual([e["id"] for e in self.feed(ports[0])["events"]], [events[0][0], events[1][0], third[0]])

    def test_model_files_beside_the_program_are_loaded_at_start(self):
        program, models = self.own_copy()
        (a, car_a), (b, car_b) = init_event("model a"), signed_event("model b")
        for name, data in (("b.car", car_b), ("a.car", car_a), ("broken.car", b"\x05junk"), ("notes.txt", car_a)):
            with open(os.path.join(models, name), "wb") as f:
                f.write(data)
        ports = free_ports(4)
        p = self.serve(ports, program)
        # In name order, the broken file left out with a warning.
        self.assertEqual(self.feed(ports[0]), {"events": [{"id": a}, {"id": b}], "resumeToken": "2"})
        self.stop(p)
        self.assertIn("broken.car", p.stderr.read())
        # Loaded again at the next start, they are still one event each.
        self.serve(ports, program)
        self.assertEqual(self.feed(ports[0])["resumeToken"], "2")

    def test_the_catalogue_models_the_build_ships_are_loaded(self):
        # The build puts the catalogue's model events beside the program: a
        # fresh node has exactly those, each readable by its id.
        shipped = sorted(glob.glob(os.path.join(BIN, "ceramic-models", "*.car")))
        self.assertEqual(len(shipped), 3, shipped)
        ports = free_ports(4)
        self.serve(ports, CERAMIC)
        events = self.feed(ports[0])["events"]
        self.assertEqual(len(events), 3)
        for e in events:
            status, _, _ = self.request(ports[0], "GET", "/ceramic/events/" + e["id"])
            self.assertEqual(status, 200, e)

    def test_sdk_posts_and_reads_back_real_events(self):
        program, models = self.own_copy()
        model = self.run_node("model-car", os.path.join(models, "model.car"), "StandinThing")
        ports = free_ports(4)
        p = self.serve(ports, program)
        url = "http://127.0.0.1:%d" % ports[0]
        written = self.run_node("write", url, model["model"])["events"]
        self.assertEqual([e["kind"] for e in written],
                         ["signed-init", "unsigned-init", "signed-data", "signed-init", "session-init"])
        # A catalogue-style document of an Ethereum account, made and posted by the fixture maker.
        doc = self.run_node("signed-document", "0x" + "22" * 32, model["model"], json.dumps({"title": "Sixth"}), url)
        self.assertRegex(doc["controller"], r"^did:pkh:eip155:42161:0x[0-9a-fA-F]{40}$")
        status, body, _ = self.request(ports[0], "GET", "/ceramic/events/" + doc["id"])
        self.assertEqual((status, json.loads(body)["data"]), (200, doc["car"]))
        written.append(doc)
        ids = [model["eventId"]] + [e["id"] for e in written]
        self.assertEqual([e["id"] for e in self.feed(ports[0])["events"]], ids)
        self.assertEqual(len([r for r in self.records("interest") if r["source"] == "api"]), 1)
        self.stop(p)
        # After a restart the SDK reads the same events, page by page.
        self.serve(ports, program)
        read = self.run_node("read", url)
        self.assertEqual([e["id"] for e in read["events"]], ids)
        self.assertEqual([e["car"] for e in read["events"][1:]], [e["car"] for e in written])
        self.assertEqual([e["kind"] for e in read["events"]],
                         ["signed", "signed", "unsigned", "signed", "signed", "signed", "signed"])
        self.assertEqual((read["resumeToken"], read["lastPageToken"]), ("7", "7"))

    def test_forged_events_are_refused_as_the_validating_node_refuses_them(self):
        program, models = self.own_copy()
        model = self.run_node("model-car", os.path.join(models, "model.car"), "StandinThing")
        other = self.run_node("model-car", os.path.join(self.dir, "other.car"), "StandinOther")["model"]
        made = self.run_node("forgeries", "0x" + "22" * 32, model["model"], other, json.dumps({"title": "Forged"}))
        forged = {name: base64.b64decode(text[1:] + "=" * (-len(text[1:]) % 4)) for name, text in made["cases"].items()}
        # A signature whose bytes changed, and a payload block that is not the
        # block its link names, made here from the page's own event.
        root, blocks = car_blocks(forged["page-form"])
        jws = cbor2.loads(blocks[root])
        signature = jws["signatures"][0]["signature"]
        jws["signatures"][0]["signature"] = bytes([signature[0] ^ 1]) + signature[1:]
        flipped = cbor2.dumps(jws, canonical=True)
        others = [(c, b) for c, b in blocks.items() if c != root]
        forged["bad-signature"] = car([cid_v1(0x85, flipped)], [(cid_v1(0x85, flipped), flipped)] + others)
        swapped = [(c, cbor2.dumps(dict(cbor2.loads(b), data={"title": "Other"}), canonical=True)
                    if "header" in cbor2.loads(b) else b) for c, b in others]
        forged["payload-not-its-link"] = car([root], [(root, blocks[root])] + swapped)
        # Ed25519 signers of their own: a key signing for another controller,
        # and data events on an unknown stream or by another than its controller.
        owner, stranger = ed25519_key(7), ed25519_key(8)
        init_id, init_car = signed_event(1, key=owner)
        forged["not-the-controller"] = signed_event(2, key=stranger, controller=did_key(owner))[1]
        forged["data-of-an-unknown-stream"] = data_event(signed_event(3, key=owner)[0], owner, 3)[1]
        forged["data-by-another-key"] = data_event(init_id, stranger, 4)[1]
        forged["data-by-its-controller"] = data_event(init_id, owner, 5)[1]
        ports = free_ports(4)
        p = self.serve(ports, program)
        self.assertEqual(self.post_event(ports[0], mb64(init_car))[0], 204)
        # (case, text of the refusal, or None where the node takes the event)
        cases = [
            ("page-form", None),
            ("issued-a-minute-ahead", None),  # within the clock skew allowed
            ("data-by-its-controller", None),
            ("bad-signature", "the JWS signature does not verify"),
            ("altered", "the JWS signature does not verify"),
            ("payload-not-its-link", "does not match its CID"),
            ("expired", "CACAO has expired"),
            ("not-yet-valid", "CACAO is not valid yet"),
            ("other-wallet", "CACAO signature does not belong to its issuer"),
            ("other-session-key", "but the capability was given to"),
            ("other-model", "the capability does not cover stream"),
            ("not-the-controller", "not by its controller " + did_key(owner)),
            ("data-of-an-unknown-stream", "of this data event is not known"),
            ("data-by-another-key", "not by its controller " + did_key(owner)),
        ]
        self.assertEqual(sorted(name for name, _ in cases), sorted(forged))
        for name, refusal in cases:
            status, body, headers = self.post_event(ports[0], mb64(forged[name]))
            if refusal is None:
                self.assertEqual((status, body), (204, b""), name)
                continue
            self.assertEqual(status, 400, (name, body))
            self.assertEqual(headers.get("Content-Type"), "application/json", name)
            self.assertIn(refusal, json.loads(body)["message"], name)
        taken = [model["eventId"], init_id] + [cid_text(car_blocks(forged[name])[0]) for name, r in cases if r is None]
        self.assertEqual([e["id"] for e in self.feed(ports[0])["events"]], taken)
        self.stop(p)
        # On a node whose clock runs past the capability's week, the page's own
        # event is refused as expired.
        shutil.rmtree(os.path.join(self.dir, "store"))
        p = self.start([program] + self.args(ports)[1:], QM_STANDIN_CERAMIC_CLOCK_OFFSET=str(8 * 86400))
        self.assertTrue(wait_for(lambda: self.live(ports[0])))
        status, body, _ = self.post_event(ports[0], mb64(forged["page-form"]))
        self.assertEqual(status, 400, body)
        self.assertIn("CACAO has expired", json.loads(body)["message"])
        self.stop(p)
        # A node started without event validation takes a forgery.
        argv = [program] + self.args(ports)[1:]
        argv[argv.index("--event-validation") + 1] = "false"
        p = self.start(argv)
        self.assertTrue(wait_for(lambda: self.live(ports[0])))
        self.assertEqual(self.post_event(ports[0], mb64(forged["expired"]))[0], 204)
        self.stop(p)

    def test_hostile_capabilities_and_headers_are_refused_never_crash_the_validation(self):
        # The page's own event, its capability or JWS header changed and the
        # JWS signed again by the session key: each change is a refusal of
        # the node's (BadInput), never another exception.
        standin = self.module()
        text = self.run_node("forgeries", "0x" + "22" * 32, SOME_MODEL, SOME_MODEL, json.dumps({"title": "t"}))["cases"]["page-form"]
        root, blocks = car_blocks(base64.b64decode(text[1:] + "=" * (-len(text[1:]) % 4)))
        jws = cbor2.loads(blocks[root])
        header = json.loads(jws["signatures"][0]["protected"])
        cap_raw = base64.b32decode(header["cap"][len("ipfs://b"):].upper() + "=" * (-len(header["cap"][8:]) % 8))
        payload_raw = jws["payload"]
        session_key = ed25519_key(12)
        self.assertEqual(header["kid"].split("#")[0], did_key(session_key))

        def event(edit_cacao=lambda c: None, edit_header=lambda h: None, signatures=1):
            cacao = cbor2.loads(blocks[cap_raw])
            edit_cacao(cacao)
            cacao_block = cbor2.dumps(cacao, canonical=True)
            h = dict(header, cap="ipfs://" + cid_text(cid_v1(0x71, cacao_block)))
            edit_header(h)
            protected = json.dumps(h, separators=(",", ":")).encode()
            sig = session_key.sign((b64url(protected) + "." + b64url(payload_raw)).encode())
            node = {"payload": payload_raw, "signatures": [{"protected": protected, "signature": sig}] * signatures}
            block = cbor2.dumps(node, canonical=True)
            return car([cid_v1(0x85, block)], [(cid_v1(0x85, block), block), (cid_v1(0x71, cacao_block), cacao_block),
                                               (payload_raw, blocks[payload_raw])])

        def setter(part, key, value):
            return lambda c: c[part].__setitem__(key, value)

        cases = [
            ("unchanged", {}, None),
            ("no payload in the capability", {"edit_cacao": lambda c: c.pop("p")}, "not a signed CACAO"),
            ("an unsigned capability", {"edit_cacao": lambda c: c.pop("s")}, "not a signed CACAO"),
            ("a capability of another kind", {"edit_cacao": setter("h", "t", "caip122")}, "unsupported CACAO type"),
            ("a number for a text field", {"edit_cacao": setter("p", "nonce", 5)}, "field nonce is missing"),
            ("an expiry that is no text", {"edit_cacao": setter("p", "exp", [1])}, "field exp is not a string"),
            ("resources that are no list", {"edit_cacao": setter("p", "resources", "ceramic://*")}, "not a list of strings"),
            ("an issuer that is no account", {"edit_cacao": setter("p", "iss", "did:key:z6Mk")}, "not an Ethereum did:pkh"),
            ("a signature that is no hex", {"edit_cacao": setter("s", "s", "0xzz")}, "65-byte hex"),
            ("a signature with r out of range", {"edit_cacao": setter("s", "s", "0x" + "ff" * 64 + "1b")},
             "does not belong to its issuer"),
            ("an issued-at that is no time", {"edit_cacao": setter("p", "iat", "yesterday")}, "does not belong to its issuer"),
            ("a cap that is no ipfs link", {"edit_header": lambda h: h.update(cap="https://x")}, "not an ipfs:// link"),
            ("a cap naming a block the CAR lacks", {"edit_header": lambda h: h.update(cap="ipfs://" + cid_text(cid_v1(0x71, b"x")))},
             "missing the capability block"),
            ("a cap that is no CID", {"edit_header": lambda h: h.update(cap="ipfs://!")}, "multibase"),
            ("another algorithm", {"edit_header": lambda h: h.update(alg="ES256K")}, "unsupported JWS algorithm"),
            ("no kid", {"edit_header": lambda h: h.pop("kid")}, "with a kid"),
            ("a kid that is no did:key", {"edit_header": lambda h: h.update(kid="did:pkh:eip155:1:0x" + "ab" * 20)}, "only did:key is taken"),
            ("a kid of another key type", {"edit_header": lambda h: h.update(kid="did:key:zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme")},
             "only Ed25519 is taken"),
            ("two signatures", {"signatures": 2}, "exactly one signature"),
        ]
        now = time.time()
        for name, edits, refusal in cases:
            e = standin.read_event(event(**edits))
            if refusal is None:
                standin.validate_event(e, now, lambda c: None)
                continue
            with self.assertRaises(standin.BadInput, msg=name) as caught:
                standin.validate_event(e, now, lambda c: None)
            self.assertIn(refusal, str(caught.exception), name)


if __name__ == "__main__":
    unittest.main()
