#!/usr/bin/python3
"""Local commands through one qm-invoke right after a burst of web_http_get
calls: fetches of a host that never answers, against the same number of
fetches refused by the URL rule before any connection (the same work for the
harness and the dispatch, no TLS).

Runs in a network namespace of its own where ADDR, a public address (so the
URL rule lets it through), is local: a listener on ADDR:443 accepts every
connection and says nothing, so each fetch sets up its TLS and waits for an
answer. Each side of a pair: BURST fetch lines (with an id, not waited for),
then ROUNDS rounds of get_library_root and wallet_status, each timed from the
write of its line to its answer; then the listener closes what it holds,
which ends the fetches, and every fetch's answer is checked.

usage: burst.py QM_INVOKE ADDR BURST ROUNDS PAIRS
Prints per pair (the first a warm-up) "pair A_NS B_NS", the commands' summed
times, and "cpu A_MS B_MS", the program's CPU time over each side per fetch.
"""
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time

COMMANDS = ["get_library_root", "wallet_status"]
WAIT_S = 60


class SilentListener:
    """Accepts and holds connections; releasing closes them, and any new one at once."""

    def __init__(self, addr):
        self.sock = socket.create_server((addr, 443), backlog=1024)
        self.lock = threading.Lock()
        self.held = []
        self.accepted = 0
        self.releasing = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            conn, _ = self.sock.accept()
            with self.lock:
                self.accepted += 1
                if self.releasing:
                    conn.close()
                else:
                    self.held.append(conn)

    def release(self, on):
        with self.lock:
            self.releasing = on
            for conn in self.held:
                conn.close()
            self.held.clear()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def main():
    invoke, addr = sys.argv[1], sys.argv[2]
    burst, rounds, pairs = (int(a) for a in sys.argv[3:6])
    listener = SilentListener(addr)
    home = tempfile.mkdtemp(prefix="qm-web-burst-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config")
    proc = subprocess.Popen([invoke, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
    lines = queue.Queue()

    def read():
        # Stamped as they arrive: the time leaves out this script's own turn.
        for line in proc.stdout:
            lines.put((time.perf_counter_ns(), line))
        lines.put((0, None))

    threading.Thread(target=read, daemon=True).start()
    fetch_answers = []

    def next_answer():
        stamp, line = lines.get(timeout=WAIT_S)
        if line is None:
            sys.exit("burst: qm-invoke ended early")
        answer = json.loads(line)
        if "id" in answer:
            fetch_answers.append(answer)
            return stamp, None
        return stamp, answer

    def timed(cmd):
        start = time.perf_counter_ns()
        proc.stdin.write(json.dumps({"cmd": cmd}) + "\n")
        proc.stdin.flush()
        while True:
            stamp, answer = next_answer()
            if answer is not None:
                if "ok" not in answer:
                    sys.exit(f"burst: {cmd} answered {answer}")
                return stamp - start

    def side(url, connects):
        fetch_answers.clear()
        connected = listener.accepted
        ticks = cpu_ticks(proc.pid)
        proc.stdin.write("".join(
            json.dumps({"id": f"f{i}", "cmd": "web_http_get", "args": {"kind": "page", "url": url}}) + "\n"
            for i in range(burst)))
        proc.stdin.flush()
        took = sum(timed(cmd) for _ in range(rounds) for cmd in COMMANDS)
        listener.release(True)
        while len(fetch_answers) < burst:
            next_answer()
        listener.release(False)
        cpu_ms = (cpu_ticks(proc.pid) - ticks) * 1000 / os.sysconf("SC_CLK_TCK") / burst
        # Each fetch went as far as meant: to the listener, or no farther than the rule.
        for answer in fetch_answers:
            refused_by_rule = "private address" in str(answer.get("err"))
            if "err" not in answer or refused_by_rule == connects:
                sys.exit(f"burst: a fetch of {url} answered {answer}")
        if listener.accepted - connected != (burst if connects else 0):
            sys.exit(f"burst: {listener.accepted - connected} connections for {burst} fetches of {url}")
        return took, cpu_ms

    for _ in range(pairs + 1):
        a, cpu_a = side(f"https://{addr}/", True)
        b, cpu_b = side("https://127.0.0.1/", False)
        print("pair", a, b)
        print("cpu", cpu_a, cpu_b)
        sys.stdout.flush()
    proc.stdin.close()
    proc.wait(timeout=WAIT_S)
    subprocess.run(["rm", "-rf", home], check=False)


main()
