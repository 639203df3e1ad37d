#!/usr/bin/python3
"""Time from `preview_play` to the first audio frame between two instances,
and the time the host takes to send its first cluster, as pairs of
nanoseconds "A B" (one per line, the first a warm-up) for paired_times.

Instance A (in its own network namespace, own HOME and stand-in node) hosts a
60 s tone (a stop right after the first frame always lands mid-stream); instance B plays it to ALSA through the file plugin. A is taken
from the `preview_play` line to the first non-silent sample B's device wrote;
B from starting `preview-encode` (the stream a host sends) to the first
Cluster of its output. B's device takes samples at the pace of a sound card
(the qm_paced ALSA plugin of the build) and writes them to a file.

  first_frame.py BUILD_DIR WORK_DIR PAIRS
"""
import os
import subprocess
import sys
import time

build, work, pairs = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3])
bin_dir = os.path.join(build, "bin")
HASH = "0x" + "ab" * 32
CLUSTER = b"\x1f\x43\xb6\x75"


class Instance:
    def __init__(self, name):
        self.dir = os.path.join(work, name)
        os.makedirs(os.path.join(self.dir, "lib"), exist_ok=True)
        env = dict(os.environ, HOME=self.dir, XDG_DATA_HOME=self.dir + "/data", XDG_CONFIG_HOME=self.dir + "/config",
                   XDG_CACHE_HOME=self.dir + "/cache", QM_STANDIN_NET=work + "/net")
        self.err = open(os.path.join(self.dir, "err"), "wb")
        self.proc = subprocess.Popen(
            ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" --script', bin_dir + "/qm-invoke"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, env=env)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def answer(self):
        line = self.proc.stdout.readline().decode()
        if not line.startswith('{"ok":'):
            raise SystemExit("instance %s: %s" % (self.dir, line.strip() or "no answer"))
        return line

    def call(self, line):
        self.send(line)
        return self.answer()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def first_cluster_ns(flac):
    t0 = time.perf_counter_ns()
    p = subprocess.Popen([bin_dir + "/preview-encode", flac, "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    while CLUSTER not in seen:
        chunk = p.stdout.read1(65536)
        if not chunk:
            raise SystemExit("preview-encode wrote no cluster")
        seen = seen[-3:] + chunk
    took = time.perf_counter_ns() - t0
    p.kill()
    p.wait()
    return took


def first_frame_ns(b, raw, session):
    start = os.path.getsize(raw) if os.path.exists(raw) else 0
    t0 = time.perf_counter_ns()
    b.call('{"cmd":"preview_play","args":{"contentHash":"%s","file":0,"startMs":0}}' % HASH)
    took = None
    deadline = time.monotonic() + 60
    while took is None and time.monotonic() < deadline:
        if os.path.exists(raw) and os.path.getsize(raw) < start:
            start = 0  # the device's file was opened anew
        if os.path.exists(raw) and os.path.getsize(raw) > start:
            with open(raw, "rb") as f:
                f.seek(start)
                data = f.read()
            if data.strip(b"\0"):
                took = time.perf_counter_ns() - t0
                break
        time.sleep(0.0005)
    if took is None:
        raise SystemExit("no audio within 60 s")
    b.call('{"cmd":"preview_stop"}')
    b.call('{"wait":"preview-listen","match":{"session":%d,"state":"stopped"},"timeoutMs":30000}' % session)
    return took


def main():
    os.makedirs(work + "/net", exist_ok=True)
    album = os.path.join(work, "a", "album")
    os.makedirs(album, exist_ok=True)
    flac = os.path.join(album, "tone.flac")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", flac, "synth", "60", "sine", "440", "vol", "0.5"], check=True)
    raw = os.path.join(work, "b", "out.raw")
    os.makedirs(os.path.join(work, "b"), exist_ok=True)
    with open(os.path.join(work, "b", ".asoundrc"), "w") as f:
        # No plug in front: the device takes the stream's own format and rate
        # (any non-zero byte is a frame of the tone).
        f.write('pcm_type.qm_paced { lib "%s/libasound_module_pcm_qm_paced.so" }\n' % bin_dir)
        f.write('pcm.!default { type qm_paced; file "%s" }\n' % raw)
    a = Instance("a")
    a.call('{"cmd":"set_library_root","args":{"path":"%s/a/lib"}}' % work)
    a.call('{"cmd":"kubo_start"}')
    a.call('{"cmd":"preview_map_record","args":{"contentHash":"%s","dir":"%s"}}' % (HASH, album))
    a.call('{"cmd":"preview_hosting_set","args":{"enabled":true}}')
    a.call('{"cmd":"preview_offers_reconcile","args":{"published":["%s"],"reachability":"reachable"}}' % HASH)
    b = Instance("b")
    b.call('{"cmd":"set_library_root","args":{"path":"%s/b/lib"}}' % work)
    b.call('{"cmd":"kubo_start"}')
    try:
        # The first play searches for providers; later plays use the kept peer,
        # as a listener going from track to track does.
        for session in range(1, pairs + 2):
            print(first_frame_ns(b, raw, session), first_cluster_ns(flac), flush=True)
    finally:
        a.close()
        b.close()


main()
