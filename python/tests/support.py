"""Shared inputs of the Python module's tests.

The build passes the corpus folder and the vorp2 program in the environment
(VO2_CORPUS, VO2_VORP2); PYTHONPATH points at the built module.
"""
import os
import random
import unittest

import vo2

CORPUS = os.environ.get("VO2_CORPUS", "/work/shared/corpus")
VORP2 = os.environ.get("VO2_VORP2", "")


def corpus(name):
    with open(os.path.join(CORPUS, name), "rb") as f:
        return f.read()


def mixed(size, seed=1):
    """Text, random bytes and long runs in turn: several blocks at low levels."""
    rng = random.Random(seed)
    text = corpus("alice29.txt")
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(3)
        if kind == 0:
            start = rng.randrange(len(text) - 20000)
            out += text[start:start + rng.randrange(1000, 20000)]
        elif kind == 1:
            out += rng.randbytes(rng.randrange(1, 5000))
        else:
            out += bytes([rng.randrange(256)]) * rng.randrange(1, 3000)
    return bytes(out[:size])


# Edge inputs and one of several blocks at every level below 9.
SAMPLES = {
    "empty": b"",
    "one byte": b"x",
    "run": b"a" * 300000 + b"b",
    "random": corpus("random_org_10k.bin"),
    "mixed": mixed(1000000),
}


def damaged(stream):
    """The stream with a byte in the middle of its first block changed."""
    out = bytearray(stream)
    out[len(out) // 2] ^= 0x55
    return bytes(out)


def status_of(test, call, *args):
    """Runs call and returns the status of the vo2.error it must raise."""
    with test.assertRaises(vo2.error) as caught:
        call(*args)
    test.assertIsInstance(caught.exception, OSError)
    return caught.exception.status


def needs_vorp2(cls):
    return unittest.skipUnless(VORP2 and os.access(VORP2, os.X_OK), "vorp2 not built")(cls)

# The library's status codes, as vo2.error.status gives them.
DATA_ERROR = -4
DATA_ERROR_MAGIC = -5
UNEXPECTED_EOF = -7
