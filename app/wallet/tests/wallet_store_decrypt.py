#!/usr/bin/python3
# Decrypts a wallet.enc.json with independent tools (argon2-cffi, cryptography)
# and prints the plaintext payload: proves the store's format from outside.
# Usage: wallet_store_decrypt.py STORE_FILE  (password on standard input)
import base64
import json
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def strict_b64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    store = json.loads(raw)
    assert list(store) == ["version", "salt_b64", "nonce_b64", "ciphertext_b64", "address"], list(store)
    assert raw.startswith(b'{\n  "version": 1,\n  "salt_b64": "'), raw[:40]
    assert not raw.endswith(b"\n")
    salt, nonce, sealed = (strict_b64(store[k]) for k in ("salt_b64", "nonce_b64", "ciphertext_b64"))
    assert len(salt) == 16 and len(nonce) == 12
    password = sys.stdin.buffer.read()
    key = hash_secret_raw(password, salt, time_cost=2, memory_cost=19456, parallelism=1, hash_len=32,
                          type=Type.ID, version=19)
    plain = AESGCM(key).decrypt(nonce, sealed, None)
    sys.stdout.write(plain.decode("utf-8"))


main()
