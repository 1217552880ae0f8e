"""Damaged streams through every interface: each variant gives back the
plain data or raises vo2.error, never anything else."""
import io
import unittest

import vo2
from support import corpus

PLAIN = corpus("alice29.txt")
STREAM = vo2.compress(PLAIN, 1)  # two blocks


def one_shot(data):
    return vo2.decompress(data)


def step_by_step(data):
    d = vo2.Decompressor()
    out = []
    for i in range(0, len(data), 3000):
        out.append(d.decompress(data[i:i + 3000], 70000))
        while not d.needs_input and not d.eof:
            out.append(d.decompress(b"", 70000))
    if not d.eof:
        raise vo2.error("UNEXPECTED_EOF")  # stands for the caller's own check
    return b"".join(out)


def file_read(threads):
    def read(data):
        with vo2.File(io.BytesIO(data), threads=threads) as f:
            return b"".join(iter(lambda: f.read(50000), b""))
    return read


INTERFACES = {"decompress": one_shot, "Decompressor": step_by_step,
              "File": file_read(1), "File, 2 threads": file_read(2)}


def variants():
    for pos in list(range(24)) + list(range(24, len(STREAM), 499)):
        for mask in (0x01, 0x80):
            flipped = bytearray(STREAM)
            flipped[pos] ^= mask
            yield "byte %d ^ %#x" % (pos, mask), bytes(flipped)
    for cut in range(0, len(STREAM), 997):
        yield "cut at %d" % cut, STREAM[:cut]
    yield "zeros", bytes(len(STREAM))


class Damage(unittest.TestCase):
    def test_every_variant_gives_the_data_or_raises(self):
        for name, data in variants():
            for interface, read in INTERFACES.items():
                with self.subTest(name, interface=interface):
                    try:
                        out = read(data)
                    except vo2.error:
                        continue
                    # Only an empty input, or a change the format ignores
                    # (the padding after the end), may pass.
                    self.assertEqual(out, PLAIN if data else b"")


if __name__ == "__main__":
    unittest.main()
