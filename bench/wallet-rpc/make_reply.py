#!/usr/bin/python3
"""Writes a JSON-RPC reply file: `logs KIB FILE` an eth_getLogs result of log
objects filling about KIB KiB; `open KIB FILE` KIB KiB of "[" (no result)."""
import json
import sys

kind, kib, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
size = kib * 1024
with open(out, "w") as f:
    if kind == "open":
        f.write("[" * size)
        sys.exit(0)
    log = {
        "address": "0x" + "ab" * 20,
        "topics": ["0x" + "%064x" % n for n in (1, 2, 3)],
        "data": "0x" + "cd" * 64,
        "blockNumber": "0x10",
        "transactionHash": "0x" + "ef" * 32,
        "transactionIndex": "0x0",
        "blockHash": "0x" + "12" * 32,
        "logIndex": "0x0",
        "removed": False,
    }
    one = json.dumps(log, separators=(",", ":"))
    count = max(1, size // (len(one) + 1))
    f.write('{"jsonrpc":"2.0","id":1,"result":[' + ",".join([one] * count) + "]}")
