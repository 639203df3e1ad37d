"""Tests of the stand-in node programs, run as child processes.

The programs come from QM_STANDIN_BIN_DIR (the build's bin/), else from the
source folder. Every test uses its own temp folder and free ports.
"""

import base64
import glob
import json
import os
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
    try:
        return post(port, path, timeout=1)[0] == 200
    except OSError:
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
        self.assertEqual(post(api, "/api/v0/swarm/peering/add?arg=/dns4/x.invalid/tcp/4001/p2p/12D3KooWR")[0], 200)
        self.assertEqual(post(api, "/api/v0/swarm/peering/rm?arg=12D3KooWR")[0], 200)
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

    def tearDown(self):
        for t in self.targets:
            t.close()
        super().tearDown()

    def target(self):
        t = Target()
        self.targets.append(t)
        return t

    def node(self, name, mounting=True, **extra):
        """A daemon on free ports in the shared folder: (api port, peer id, swarm address)."""
        repo = os.path.join(self.dir, name)
        self.assertEqual(self.run_prog([KUBO, "init"], IPFS_PATH=repo).returncode, 0)
        api, gateway, swarm = free_ports(3)
        path = os.path.join(repo, "config")
        with open(path) as f:
            cfg = json.load(f)
        cfg["Experimental"]["Libp2pStreamMounting"] = mounting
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

        # routing/provide needs the block; without pin, block/put announces nothing.
        status, body, _ = call(api, "routing/provide", ("arg", OFFER_CID))
        self.assertEqual(status, 500)
        self.assertIn("not found locally", json.loads(body)["Message"])
        call(api, "block/put", ("cid-codec", "raw"), body=put_form(OFFER_PAYLOAD),
             ctype="multipart/form-data; boundary=B")
        self.assertFalse(os.path.exists(record))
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
        with socket.socket() as again:  # the forward's port is free again
            again.bind(("127.0.0.1", int(local.rsplit("/", 1)[1])))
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


CERAMIC_ARGS = ["--pipeline", "false", "--network", "local", "--local-network-id", "2",
                "--extra-interests", "kabc,kdef", "--event-validation", "true",
                "--additional-chain-rpc-urls", "https://rpc.invalid", "--experimental-features"]


class CeramicTest(StandinCase):
    def args(self, ports, *extra):
        api, metrics, flight, swarm = ports
        store = os.path.join(self.dir, "store")
        return [CERAMIC, "daemon", "--store-dir", store, "--p2p-key-dir", os.path.join(store, "p2p"),
                "--bind-address", "127.0.0.1:%d" % api,
                "--metrics-bind-address", "127.0.0.1:%d" % metrics,
                "--swarm-addresses", "/ip4/0.0.0.0/tcp/%d" % swarm,
                "--flight-sql-bind-address", "127.0.0.1:%d" % flight] + CERAMIC_ARGS + list(extra)

    def live(self, port):
        try:
            return get(port, "/ceramic/liveness", timeout=1)[0] == 200
        except OSError:
            return False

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
        self.assertEqual(get(ports[0], "/ceramic/feed/events")[0], 404)
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "store", "p2p")))
        p.terminate()
        self.assertEqual(p.wait(timeout=20), 0)
        start = self.records("start")[0]
        self.assertEqual(start["options"]["--extra-ceramic-peer-addresses"], peers)
        self.assertEqual(start["env"]["CERAMIC_ONE_DB_OPTIMIZE"], "false")

    def test_feed_knob_serves_its_file_at_each_request(self):
        ports = free_ports(4)
        feed = os.path.join(self.dir, "feed.json")
        with open(feed, "w") as f:
            f.write('{"events": []}')
        p = self.start(self.args(ports), QM_STANDIN_CERAMIC_FEED=feed)
        self.assertTrue(wait_for(lambda: self.live(ports[0])))
        self.assertEqual(get(ports[0], "/ceramic/feed/events?resumeAt=0"), (200, b'{"events": []}'))
        with open(feed, "w") as f:
            f.write('{"events": [1]}')
        self.assertEqual(get(ports[0], "/ceramic/feed/events"), (200, b'{"events": [1]}'))
        p.terminate()
        self.assertEqual(p.wait(timeout=20), 0)

    def write(self, port, body, method="POST", headers=None):
        req = urllib.request.Request("http://127.0.0.1:%d/ceramic/events" % port, data=body, method=method,
                                     headers=headers or {"Content-Type": "application/json"})
        try:
            with OPENER.open(req, timeout=5) as resp:
                return resp.status, resp.read(), resp.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    DOC = {"artist": "A", "album": "<b>B</b>", "cid": "bafyroot", "uploader": "0x" + "ab" * 20,
           "status": "pending", "signature": "0x" + "cd" * 65}

    def test_events_are_written_to_the_memory_feed_once(self):
        ports = free_ports(4)
        self.start(self.args(ports))
        self.assertTrue(wait_for(lambda: self.live(ports[0])))
        self.assertEqual(get(ports[0], "/ceramic/feed/events")[0], 404)  # nothing written yet
        body = json.dumps({"data": self.DOC}).encode()
        status, answer, _ = self.write(ports[0], body)
        self.assertEqual(status, 200, answer)
        eid = json.loads(answer)["id"]
        self.assertTrue(eid.startswith("bagcqcera"))
        # The same document again is the same event, not a second one.
        self.assertEqual(json.loads(self.write(ports[0], body)[1])["id"], eid)
        status, feed = get(ports[0], "/ceramic/feed/events?resumeAt=0&includeData=full")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(feed), {"events": [{"id": eid, "data": self.DOC}]})
        # The page's cross-origin JSON write is preceded by a preflight.
        status, _, headers = self.write(ports[0], None, method="OPTIONS", headers={
            "Origin": "qm://localhost", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type"})
        self.assertEqual(status, 204)
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")
        self.assertIn("POST", headers.get("Access-Control-Allow-Methods"))
        self.assertEqual(headers.get("Access-Control-Allow-Headers"), "content-type")
        self.assertEqual(get(ports[0], "/ceramic/events")[0], 405)
        self.assertEqual([r["id"] for r in self.records("event")], [eid, eid])

    def test_writes_of_the_wrong_shape_or_size_are_refused(self):
        ports = free_ports(4)
        self.start(self.args(ports))
        self.assertTrue(wait_for(lambda: self.live(ports[0])))
        without = lambda key: json.dumps({"data": {k: v for k, v in self.DOC.items() if k != key}}).encode()
        cases = [
            (b"not json", 400, b"not JSON"),
            (b"\xff\xfe", 400, b"not JSON"),
            (b"[1]", 400, b'"data" object'),
            (json.dumps({"data": "text"}).encode(), 400, b'"data" object'),
            (without("signature"), 400, b"data.signature"),
            (without("uploader"), 400, b"data.uploader"),
            (json.dumps({"data": dict(self.DOC, cid="")}).encode(), 400, b"data.cid"),
            (b'{"data": {"cid": "a", "cid": "b"}}', 400, b"duplicate key"),
            (json.dumps({"data": dict(self.DOC, artist="x" * 70000)}).encode(), 413, b"too large"),
            # An edit names the release and its editor; an added format also its folder and name.
            (json.dumps({"data": dict(self.DOC, kind="edit")}).encode(), 400, b"data.release"),
            (json.dumps({"data": {"kind": "edit", "release": "e1", "signature": "0x1"}}).encode(), 400, b"data.editor"),
            (json.dumps({"data": {"kind": "format", "release": "e1", "cid": "bafy", "uploader": "0x1",
                                  "signature": "0x1"}}).encode(), 400, b"data.format"),
            (json.dumps({"data": dict(self.DOC, kind="delete")}).encode(), 400, b"data.kind"),
            (json.dumps({"data": dict(self.DOC, kind=1)}).encode(), 400, b"data.kind"),
        ]
        for body, status, why in cases:
            got, answer, _ = self.write(ports[0], body)
            self.assertEqual(got, status, body[:40])
            self.assertIn(why, answer, body[:40])
        self.assertEqual(get(ports[0], "/ceramic/feed/events")[0], 404)
        self.assertTrue(self.live(ports[0]))

    def test_edits_and_added_formats_are_written_beside_uploads(self):
        ports = free_ports(4)
        self.start(self.args(ports))
        self.assertTrue(wait_for(lambda: self.live(ports[0])))
        edit = {"kind": "edit", "release": "e1", "tags": ["live"], "tracklist": [], "cover": None,
                "editor": "0x" + "ab" * 20, "editedAt": 5, "signature": "0x" + "cd" * 65}
        fmt = {"kind": "format", "release": "e1", "format": "MP3 V0", "cid": "bafyother",
               "uploader": "0x" + "ab" * 20, "submittedAt": 6, "signature": "0x" + "cd" * 65}
        ids = []
        for doc in (self.DOC, edit, fmt):
            status, answer, _ = self.write(ports[0], json.dumps({"data": doc}).encode())
            self.assertEqual(status, 200, answer)
            ids.append(json.loads(answer)["id"])
        feed = json.loads(get(ports[0], "/ceramic/feed/events")[1])["events"]
        self.assertEqual(feed, [{"id": i, "data": d} for i, d in zip(ids, (self.DOC, edit, fmt))])

    def test_events_are_appended_to_the_feed_file(self):
        ports = free_ports(4)
        feed = os.path.join(self.dir, "feed.json")
        kept = {"id": "e1", "data": {"artist": "Old", "cid": "bafyold"}}
        with open(feed, "w") as f:
            json.dump({"events": [kept]}, f)
        self.start(self.args(ports), QM_STANDIN_CERAMIC_FEED=feed)
        self.assertTrue(wait_for(lambda: self.live(ports[0])))
        status, answer, _ = self.write(ports[0], json.dumps({"data": self.DOC}).encode())
        self.assertEqual(status, 200, answer)
        eid = json.loads(answer)["id"]
        with open(feed) as f:
            self.assertEqual(json.load(f), {"events": [kept, {"id": eid, "data": self.DOC}]})
        self.assertEqual(json.loads(get(ports[0], "/ceramic/feed/events")[1])["events"][1]["id"], eid)
        # A feed file that is not there yet is created by the first write.
        os.remove(feed)
        self.assertEqual(get(ports[0], "/ceramic/feed/events")[0], 404)
        self.assertEqual(self.write(ports[0], json.dumps({"data": self.DOC}).encode())[0], 200)
        with open(feed) as f:
            self.assertEqual(json.load(f), {"events": [{"id": eid, "data": self.DOC}]})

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


if __name__ == "__main__":
    unittest.main()
