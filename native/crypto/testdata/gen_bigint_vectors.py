#!/usr/bin/env python3
"""Writes bigint_vectors.txt: BigInt results checked against Python's integers.

Each line: an operation name and hexadecimal operands and results ("-" for a refused
operation). Operands mix random limbs with the limb values that stress carries and
Knuth's quotient correction (0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF).
Run: python3 gen_bigint_vectors.py > bigint_vectors.txt
"""
import math
import random

rng = random.Random(20261215)
CAP = 130  # limbs
SPECIAL = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE]


def limbs_count():
    r = rng.random()
    if r < 0.8:
        return rng.randint(1, 6)
    if r < 0.97:
        return rng.randint(7, 32)
    return rng.randint(33, CAP)


def number(nlimbs=None):
    n = nlimbs or limbs_count()
    v = 0
    patterned = rng.random() < 0.3
    for _ in range(n):
        limb = rng.choice(SPECIAL) if patterned and rng.random() < 0.7 else rng.getrandbits(32)
        v = (v << 32) | limb
    if v >> (32 * (n - 1)) == 0:
        v |= 1 << (32 * n - 1 - rng.randint(0, 31))
    return v


def h(v):
    return "-" if v is None else format(v, "x")


def emit(op, *vals):
    print(op, " ".join(h(v) for v in vals))


LIMIT = 1 << (32 * CAP)
COUNT = 2000

for _ in range(COUNT):
    a, b = number(), number()
    emit("add", a, b, a + b if a + b < LIMIT else None)
for _ in range(10):  # carries out of the top limb
    a = (1 << (32 * CAP)) - 1 - rng.getrandbits(16)
    b = rng.getrandbits(32 * rng.randint(1, CAP))
    emit("add", a, b, a + b if a + b < LIMIT else None)

for _ in range(COUNT):
    a, b = number(), number()
    emit("sub", a, b, a - b if a >= b else None)

for _ in range(COUNT):
    a, b = number(rng.randint(1, 16) if rng.random() < 0.95 else rng.randint(17, 70)), number(rng.randint(1, 16) if rng.random() < 0.95 else rng.randint(17, 70))
    emit("mul", a, b, a * b if a * b < LIMIT else None)
for _ in range(30):  # around the 130-limb capacity
    a, b = number(rng.randint(60, 70)), number(rng.randint(60, 70))
    emit("mul", a, b, a * b if a * b < LIMIT else None)

for i in range(COUNT):
    if i % 4 == 0:  # divisor close to the dividend's size: corrections and add-backs
        b = number()
        a = b * number(rng.randint(1, 3)) + rng.getrandbits(b.bit_length()) if b.bit_length() < 32 * (CAP - 4) else b
        a %= LIMIT
    else:
        a, b = number(), number()
    if b.bit_length() > a.bit_length() and rng.random() < 0.7:
        a, b = b, a
    emit("divmod", a, b, a // b, a % b)
for bits in (2048, 4096):  # the identity's sizes
    for _ in range(30):
        a = rng.getrandbits(min(2 * bits, 32 * CAP)) | 1 << (min(2 * bits, 32 * CAP) - 1)
        b = rng.getrandbits(bits) | 1 << (bits - 1)
        emit("divmod", a, b, a // b, a % b)
for _ in range(20):  # 130-limb dividend over a 2-limb divisor
    a, b = number(CAP), number(2)
    emit("divmod", a, b, a // b, a % b)

for _ in range(COUNT):
    a, b = number(), number()
    emit("gcd", a, b, math.gcd(a, b))
for _ in range(100):
    g = number(rng.randint(1, 10))
    a, b = g * number(rng.randint(1, 50)), g * number(rng.randint(1, 50))
    emit("gcd", a, b, math.gcd(a, b))

for _ in range(COUNT):
    m = number()
    a = number() if rng.random() < 0.5 else rng.randrange(1, m + 1)
    try:
        inv = pow(a, -1, m)
    except ValueError:
        inv = None
    if m == 1:
        inv = 0
    emit("modinv", a, m, inv)

for i in range(COUNT):
    m = number(rng.randint(1, 24))
    if i % 5 == 0:
        m &= ~1  # even moduli take the plain path
        m |= 2
    base, e = number(rng.randint(1, 24)), number(rng.randint(1, 24))
    if rng.random() < 0.05:
        e = 0
    emit("modexp", base, e, m, pow(base, e, m))
for bits, count in ((1024, 40), (2048, 40), (4096, 10)):
    for _ in range(count):
        m = rng.getrandbits(bits) | 1 << (bits - 1) | 1
        base = rng.getrandbits(bits + 64)
        e = rng.getrandbits(bits)
        emit("modexp", base, e, m, pow(base, e, m))
