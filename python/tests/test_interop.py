"""The module and the vorp2 program read each other's files, several streams
included, and write the same bytes."""
import io
import os
import subprocess
import tempfile
import unittest

import vo2
from support import SAMPLES, VORP2, corpus, mixed, needs_vorp2


def vorp2(*args, stdin=b""):
    done = subprocess.run([VORP2, *args], input=stdin, capture_output=True, check=False)
    return done.returncode, done.stdout


@needs_vorp2
class WithVorp2(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def test_same_bytes_as_vorp2_at_every_level(self):
        data = SAMPLES["mixed"]
        for level in range(1, 10):
            with self.subTest(level=level):
                status, stream = vorp2("-c", "-%d" % level, stdin=data)
                self.assertEqual(status, 0)
                self.assertEqual(vo2.compress(data, level), stream)

    def test_python_files_decompress_with_vorp2(self):
        data = mixed(600000, seed=5)
        path = os.path.join(self.dir.name, "written.vo2")
        with vo2.open(path, "wb", level=3, threads=2) as f:
            f.write(data)
        with vo2.open(path, "ab") as f:  # a second stream
            f.write(SAMPLES["run"])
        self.assertEqual(vorp2("-t", path)[0], 0)
        status, _ = vorp2("-d", path)
        self.assertEqual(status, 0)
        with open(os.path.join(self.dir.name, "written"), "rb") as f:
            self.assertEqual(f.read(), data + SAMPLES["run"])

    def test_vorp2_files_read_in_python(self):
        parts = [corpus("alice29.txt"), b"", mixed(300000, seed=6)]
        joined = b"".join(vorp2("-c", "-%d" % (2 + i), stdin=p)[1] for i, p in enumerate(parts))
        path = os.path.join(self.dir.name, "joined.vo2")
        with open(path, "wb") as f:
            f.write(joined)
        self.assertEqual(vo2.decompress(joined), b"".join(parts))
        for threads in (1, 3):
            with self.subTest(threads=threads), vo2.open(path, threads=threads) as f:
                self.assertEqual(f.read(), b"".join(parts))
        d = vo2.Decompressor()
        self.assertEqual(d.decompress(joined), parts[0])
        self.assertTrue(d.eof)
        self.assertEqual(len(d.unused_data), len(joined) - len(vorp2("-c2", stdin=parts[0])[1]))


if __name__ == "__main__":
    unittest.main()
