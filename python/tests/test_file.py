"""vo2.File and vo2.open(): modes, reading and writing calls, seeking,
several streams, failures, and use with tarfile and shutil."""
import io
import os
import pathlib
import shutil
import tarfile
import tempfile
import threading
import unittest

import vo2
from support import (CORPUS, DATA_ERROR, SAMPLES, UNEXPECTED_EOF, corpus, damaged, mixed,
                     status_of)

THREADS = (1, 3)


def written(data, level=9, threads=1, piece=None):
    buf = io.BytesIO()
    with vo2.File(buf, "w", level=level, threads=threads) as f:
        if piece is None:
            f.write(data)
        else:
            for i in range(0, len(data), piece):
                f.write(data[i:i + piece])
    return buf.getvalue()


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "data.vo2")

    def tearDown(self):
        self.dir.cleanup()


class RoundTrips(Scratch):
    def test_every_level_and_thread_count(self):
        data = SAMPLES["mixed"]
        for level in range(1, 10):
            for threads in THREADS:
                with self.subTest(level=level, threads=threads):
                    stream = written(data, level, threads, piece=100003)
                    self.assertEqual(stream, vo2.compress(data, level))
                    with vo2.File(io.BytesIO(stream), threads=threads) as f:
                        self.assertEqual(f.read(), data)

    def test_edge_samples(self):
        for name, data in SAMPLES.items():
            for threads in THREADS:
                with self.subTest(sample=name, threads=threads):
                    with vo2.open(self.path, "wb", threads=threads) as f:
                        self.assertEqual(f.write(data), len(data))
                    with vo2.open(self.path, threads=threads) as f:
                        self.assertEqual(f.read(), data)
                        self.assertEqual(f.read(), b"")

    def test_paths_and_file_objects(self):
        data = corpus("alice29.txt")
        for target in (self.path, self.path.encode(), pathlib.Path(self.path)):
            with self.subTest(target=type(target).__name__):
                with vo2.File(target, "w") as f:
                    f.write(data)
                with vo2.File(target) as f:
                    self.assertEqual(f.read(), data)
        with open(self.path, "rb") as raw:
            with vo2.File(raw) as f:
                self.assertEqual(f.read(), data)
            self.assertFalse(raw.closed)  # a file object passed in stays open

    def test_modes(self):
        a, b = b"first stream\n", b"second stream\n"
        with vo2.open(self.path, "x") as f:
            f.write(a)
        self.assertRaises(FileExistsError, vo2.open, self.path, "xb")
        with vo2.open(self.path, "ab") as f:
            f.write(b)
        with vo2.open(self.path, "rb") as f:
            self.assertEqual(f.read(), a + b)
        with vo2.open(self.path, "w") as f:
            f.write(b)
        with vo2.open(self.path, "r") as f:
            self.assertEqual(f.mode, "rb")
            self.assertEqual(f.read(), b)
        for mode in ("rw", "r+", "wbt", "U", "rbb"):
            with self.subTest(mode=mode):
                self.assertRaises(ValueError, vo2.open, self.path, mode)

    def test_text_mode(self):
        text = "Grüße, Welt\r\nzweite Zeile\nthird\r"
        with vo2.open(self.path, "wt", encoding="utf-8", newline="") as f:
            f.write(text)
        with vo2.open(self.path, "rt", encoding="utf-8", newline="") as f:
            self.assertEqual(f.read(), text)
        with vo2.open(self.path, "rt", encoding="utf-8") as f:
            self.assertEqual(f.readlines(), ["Grüße, Welt\n", "zweite Zeile\n", "third\n"])
        with vo2.open(self.path, "rt", encoding="ascii", errors="replace") as f:
            self.assertEqual(f.readline(), "Gr\ufffd\ufffd\ufffd\ufffde, Welt\n")
        with vo2.open(self.path, "at", encoding="utf-8") as f:
            f.write("more\n")
        with vo2.open(self.path, "rt", encoding="utf-8", newline="") as f:
            self.assertEqual(f.read(), text + "more\n")
        self.assertRaises(ValueError, vo2.open, self.path, "rb", encoding="utf-8")
        self.assertRaises(ValueError, vo2.open, self.path, "rb", newline="\n")


class Reading(unittest.TestCase):
    data = corpus("lcet10.txt")

    def open(self, threads=1):
        return vo2.File(io.BytesIO(vo2.compress(self.data, 1)), threads=threads)

    def test_calls_give_the_plain_bytes(self):
        data = self.data
        for threads in THREADS:
            with self.subTest(threads=threads), self.open(threads) as f:
                line = f.readline()
                self.assertEqual(line, data[:data.index(b"\n") + 1])
                pos = len(line)
                line = f.readline(3)  # the next line is "\r\n"
                self.assertEqual(line, b"\r\n")
                self.assertEqual(f.readline(3), data[pos + 2:pos + 5])
                pos += 5
                self.assertEqual(f.peek(1)[:1], data[pos:pos + 1])
                buf = bytearray(1000)
                self.assertEqual(f.readinto(buf), 1000)
                self.assertEqual(bytes(buf), data[pos:pos + 1000])
                pos += 1000
                part = f.read1(10)
                self.assertTrue(0 < len(part) <= 10)
                self.assertEqual(part, data[pos:pos + len(part)])
                pos += len(part)
                self.assertEqual(f.tell(), pos)
                self.assertEqual(f.read(100), data[pos:pos + 100])
                pos += 100
                rest = f.read1()
                self.assertTrue(rest)
                self.assertEqual(rest, data[pos:pos + len(rest)])
                pos += len(rest)
                self.assertEqual(f.read(), data[pos:])
                self.assertEqual(f.read1(), b"")
                self.assertEqual(f.peek(), b"")

    def test_iteration_and_readlines(self):
        lines = self.data.splitlines(keepends=True)
        with self.open() as f:
            self.assertEqual(list(f), lines)
        with self.open(3) as f:
            self.assertEqual(f.readlines(), lines)

    def test_seek_and_tell(self):
        size = len(self.data)
        for threads in THREADS:
            with self.subTest(threads=threads), self.open(threads) as f:
                self.assertTrue(f.seekable())
                for offset, whence, expected in [
                        # each seek is followed by a read of 64 bytes
                        (1000, io.SEEK_SET, 1000), (500, io.SEEK_CUR, 1564),
                        (200, io.SEEK_SET, 200),  # backwards: decompressed again
                        (-100, io.SEEK_END, size - 100), (-size, io.SEEK_CUR, 0),
                        (size + 50, io.SEEK_SET, size), (-5, io.SEEK_SET, 0)]:
                    self.assertEqual(f.seek(offset, whence), expected)
                    self.assertEqual(f.tell(), expected)
                    self.assertEqual(f.read(64), self.data[expected:expected + 64])
                self.assertRaises(ValueError, f.seek, 0, 3)
                self.assertRaises(TypeError, f.seek, 1.5)

    def test_unseekable_source(self):
        r, w = os.pipe()
        with os.fdopen(w, "wb") as out:
            out.write(vo2.compress(b"through a pipe"))
        with os.fdopen(r, "rb") as src, vo2.File(src) as f:
            self.assertFalse(f.seekable())
            self.assertEqual(f.read(7), b"through")
            self.assertRaises(io.UnsupportedOperation, f.seek, 0)
            self.assertEqual(f.read(), b" a pipe")

    def test_closed_and_wrong_direction(self):
        f = self.open()
        self.assertRaises(io.UnsupportedOperation, f.write, b"x")
        f.close()
        f.close()
        self.assertTrue(f.closed)
        for call in (f.read, f.readline, f.peek, f.tell, f.flush, lambda: f.seek(0),
                     lambda: iter(f), f.fileno, f.readable):
            self.assertRaises(ValueError, call)
        w = vo2.File(io.BytesIO(), "w")
        for call in (w.read, w.readline, w.peek, lambda: w.seek(0)):
            self.assertRaises(io.UnsupportedOperation, call)
        self.assertRaises(TypeError, w.write, "text")
        w.close()
        self.assertRaises(ValueError, w.write, b"x")

    def test_bad_arguments(self):
        for args, kwargs, error in [((42,), {}, TypeError),
                                    ((io.BytesIO(),), {"level": 0}, ValueError),
                                    ((io.BytesIO(),), {"level": "1"}, TypeError),
                                    ((io.BytesIO(),), {"threads": -1}, ValueError),
                                    ((io.BytesIO(),), {"threads": 1.0}, TypeError)]:
            with self.subTest(args=args, kwargs=kwargs):
                self.assertRaises(error, vo2.File, *args, **kwargs)


class Streams(Scratch):
    def test_several_streams_and_trailing_bytes(self):
        a, b = mixed(250000, seed=3), corpus("alice29.txt")
        joined = vo2.compress(a, 1) + vo2.compress(b"") + vo2.compress(b, 4)
        for tail in (b"", b"\0" * 10000, b"garbage after the last stream"):
            for threads in THREADS:
                with self.subTest(tail=tail[:8], threads=threads):
                    with vo2.File(io.BytesIO(joined + tail), threads=threads) as f:
                        self.assertEqual(f.read(), a + b)

    def test_failures_raise_after_the_good_bytes(self):
        good = mixed(200000, seed=4)
        first = vo2.compress(good)
        second = vo2.compress(corpus("alice29.txt"))
        cases = {"damaged": (damaged(second), DATA_ERROR),
                 "truncated": (second[:len(second) // 2], UNEXPECTED_EOF),
                 "cut in the header": (second[:3], UNEXPECTED_EOF)}
        for name, (bad, status) in cases.items():
            for threads in THREADS:
                with self.subTest(name, threads=threads):
                    f = vo2.File(io.BytesIO(first + bad), threads=threads)
                    self.assertEqual(f.read(len(good)), good)
                    self.assertEqual(status_of(self, f.read), status)
                    self.assertEqual(status_of(self, f.read, 1), status)  # and again
                    f.close()
                    with vo2.File(io.BytesIO(bad), threads=threads) as f:
                        self.assertEqual(status_of(self, f.read), status)
        with vo2.File(io.BytesIO(b"not compressed at all")) as f:
            self.assertRaises(vo2.error, f.read)
        with vo2.File(io.BytesIO(b"")) as f:
            self.assertEqual(f.read(), b"")

    def test_exceptions_of_the_file_object_come_through(self):
        class Failing(io.RawIOBase):
            def readable(self):
                return True

            def writable(self):
                return True

            def readinto(self, b):
                raise KeyError("read failed")

            def write(self, b):
                raise KeyError("write failed")

        with vo2.File(Failing()) as f:
            self.assertRaises(KeyError, f.read)
        f = vo2.File(Failing(), "w", level=1)
        with self.assertRaises(KeyError):
            f.write(mixed(300000))
            f.close()
        f.close()


class Together(Scratch):
    def test_tarfile(self):
        names = ["alice29.txt", "fireworks.jpeg", "empty", "x"]
        for threads in THREADS:
            with self.subTest(threads=threads):
                with vo2.open(self.path, "wb", threads=threads) as f:
                    with tarfile.open(fileobj=f, mode="w") as tar:
                        for name in names:
                            tar.add(os.path.join(CORPUS, name), arcname=name)
                with vo2.open(self.path, threads=threads) as f:
                    with tarfile.open(fileobj=f) as tar:
                        self.assertEqual(tar.getnames(), names)
                        for name in names:
                            self.assertEqual(tar.extractfile(name).read(), corpus(name))
                with vo2.open(self.path) as f, tarfile.open(fileobj=f, mode="r|") as tar:
                    self.assertEqual([m.name for m in tar], names)

    def test_copyfileobj(self):
        data = SAMPLES["mixed"]
        with vo2.open(self.path, "wb", threads=2) as f:
            shutil.copyfileobj(io.BytesIO(data), f)
        out = io.BytesIO()
        with vo2.open(self.path) as f:
            shutil.copyfileobj(f, out)
        self.assertEqual(out.getvalue(), data)

    def test_one_file_from_several_threads(self):
        chunks = [bytes([65 + i]) * 5000 + b"\n" for i in range(4)]
        buf = io.BytesIO()
        with vo2.File(buf, "w", level=1, threads=2) as f:
            def writer(chunk):
                for _ in range(200):
                    f.write(chunk)
            workers = [threading.Thread(target=writer, args=(c,)) for c in chunks]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        lines = vo2.decompress(buf.getvalue()).splitlines(keepends=True)
        self.assertEqual(sorted(lines), sorted(chunks * 200))


if __name__ == "__main__":
    unittest.main()
