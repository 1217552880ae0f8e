"""Helpers for the Python cases (run in a fresh empty folder)."""
import os
import subprocess
import sys

VO = os.environ['VO']
UNVO = os.environ['UNVO']
VOCAT = os.environ['VOCAT']
CORPUS = os.environ['CORPUS']


def fail(msg):
    sys.stderr.write('FAIL: %s\n' % msg)
    sys.exit(99)


def check(cond, msg):
    if not cond:
        fail(msg)


def skip(reason):
    print(reason)
    sys.exit(77)


def write(name, data):
    with open(name, 'wb') as f:
        f.write(data)


def read(name):
    with open(name, 'rb') as f:
        return f.read()


def pseudo_random_text(size, seed=1):
    """Deterministic, moderately compressible bytes (slow to sort, unlike zeros)."""
    words = [b'alpha', b'beta', b'gamma', b'delta', b'epsilon', b'zeta', b'eta',
             b'theta', b'iota', b'kappa', b'lambda', b'mu', b'\n', b'  ', b'0123']
    x = seed
    out = bytearray()
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7fffffff
        out += words[(x >> 16) % len(words)]
        out.append(65 + (x >> 8) % 26)
    return bytes(out[:size])
