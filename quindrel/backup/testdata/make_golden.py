#!/usr/bin/env python3
"""Writes the golden sealed backups beside this script with an implementation of the file
format of its own (Python's hashlib and hmac, and AES-GCM from python3-cryptography), so
the C++ sealer is checked against a second reader of the same layout. The files must never
change: every backup ever written is read with the same labels.

  golden-empty.backup         empty plain bytes, 64,000 rounds (what the program writes)
  golden-two-segments.backup  65,537 plain bytes (see plain_of), 1,000 rounds
"""
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
CODE = "7KQM-R2XH-PD9T-WBNC-4FGA"
ALPHABET = "ABCDEFGHJKMNPQRSTVWXYZ23456789"
KEY_LABEL = b"quindrel backup key v1"
CHECK_LABEL = b"quindrel backup check v1"
SALT = bytes(range(0x10, 0x20))
PREFIX = bytes(range(0xA0, 0xA7))
SEGMENT = 65536


def plain_of(size):
    return bytes((i * 31 + 7) % 251 for i in range(size))


def seal(plain, iterations):
    code = "".join(c for c in CODE.upper() if c in ALPHABET).encode()
    k = hashlib.pbkdf2_hmac("sha1", code, SALT, iterations, 32)
    key = hmac.new(k, KEY_LABEL, hashlib.sha256).digest()
    check = hmac.new(k, CHECK_LABEL, hashlib.sha256).digest()[:16]
    header = b"QLBK" + bytes([1]) + struct.pack(">I", iterations) + SALT + PREFIX + check
    assert len(header) == 48
    pieces = [plain[i:i + SEGMENT] for i in range(0, len(plain), SEGMENT)] or [b""]
    out = header
    for n, piece in enumerate(pieces):
        nonce = PREFIX + struct.pack(">I", n) + bytes([1 if n + 1 == len(pieces) else 0])
        out += AESGCM(key).encrypt(nonce, piece, header)
    return out


def main():
    for name, plain, rounds in (("golden-empty.backup", b"", 64000),
                                ("golden-two-segments.backup", plain_of(65537), 1000)):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(seal(plain, rounds))


if __name__ == "__main__":
    main()
