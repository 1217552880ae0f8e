"""compress()/decompress() and Compressor/Decompressor."""
import array
import unittest

import vo2
from support import (DATA_ERROR, DATA_ERROR_MAGIC, SAMPLES, UNEXPECTED_EOF, damaged, mixed,
                     status_of)


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def decompress_in_steps(stream, piece, max_length):
    """Feeds piece bytes at a time, taking at most max_length per call."""
    d = vo2.Decompressor()
    out = []
    for chunk in pieces(stream, piece):
        out.append(d.decompress(chunk, max_length))
        while not d.needs_input and not d.eof:
            out.append(d.decompress(b"", max_length))
    return d, b"".join(out)


class OneShot(unittest.TestCase):
    def test_round_trip_every_level(self):
        for level in range(1, 10):
            for name, data in SAMPLES.items():
                with self.subTest(level=level, sample=name):
                    self.assertEqual(vo2.decompress(vo2.compress(data, level)), data)

    def test_any_bytes_like_object(self):
        data = SAMPLES["mixed"][:50000]
        stream = vo2.compress(data)
        for wrap in (bytearray, memoryview, lambda b: array.array("B", b)):
            self.assertEqual(vo2.compress(wrap(data)), stream)
            self.assertEqual(vo2.decompress(wrap(stream)), data)
        self.assertEqual(vo2.compress(data=data, level=9), stream)

    def test_streams_back_to_back(self):
        a, b = SAMPLES["mixed"][:70000], SAMPLES["run"]
        joined = vo2.compress(a, 1) + vo2.compress(b"") + vo2.compress(b, 9)
        self.assertEqual(vo2.decompress(joined), a + b)
        self.assertEqual(vo2.decompress(b""), b"")

    def test_failures_name_the_status(self):
        stream = vo2.compress(SAMPLES["mixed"][:200000])
        cases = {
            "trailing bytes": (stream + b"\0\0\0\0", DATA_ERROR_MAGIC),
            "trailing start of a stream": (stream + stream[:3], UNEXPECTED_EOF),
            "not a stream": (b"plain text, not compressed", DATA_ERROR_MAGIC),
            "damaged": (damaged(stream), DATA_ERROR),
            "second stream damaged": (stream + damaged(stream), DATA_ERROR),
        }
        for cut in (1, 4, 10, len(stream) // 2, len(stream) - 1):
            cases["cut at %d" % cut] = (stream[:cut], UNEXPECTED_EOF)
        for name, (data, status) in cases.items():
            with self.subTest(name):
                self.assertEqual(status_of(self, vo2.decompress, data), status)
        with self.assertRaises(vo2.error) as caught:
            vo2.decompress(damaged(stream))
        self.assertTrue(str(caught.exception).startswith("DATA_ERROR:"))

    def test_bad_arguments(self):
        for call, args, error in [
                (vo2.compress, ("text",), TypeError),
                (vo2.compress, (b"x", 0), ValueError),
                (vo2.compress, (b"x", 10), ValueError),
                (vo2.compress, (b"x", "9"), TypeError),
                (vo2.decompress, (None,), TypeError),
                (vo2.Compressor, (0,), ValueError),
                (vo2.Compressor, (1.5,), TypeError),
                (vo2.Decompressor, (1,), TypeError)]:
            with self.subTest(call=call.__name__, args=args):
                self.assertRaises(error, call, *args)


class Engines(unittest.TestCase):
    def test_every_level_step_by_step(self):
        data = SAMPLES["mixed"]
        for level in range(1, 10):
            with self.subTest(level=level):
                c = vo2.Compressor(level)
                out = b"".join(c.compress(p) for p in pieces(data, 77777)) + c.flush()
                self.assertEqual(out, vo2.compress(data, level))
                d, plain = decompress_in_steps(out, 50000, 300000)
                self.assertEqual(plain, data)
                self.assertTrue(d.eof)
                self.assertRaises(ValueError, c.compress, b"more")
                self.assertRaises(ValueError, c.flush)
        c = vo2.Compressor()
        self.assertEqual(c.compress(b""), b"")
        self.assertEqual(vo2.decompress(c.flush()), b"")

    def test_decompressor_in_steps(self):
        data = mixed(300000, seed=2)
        stream = vo2.compress(data, 1)
        for piece, max_length in [(len(stream), -1), (1000, -1), (len(stream), 1),
                                  (5000, 4096), (1, 100000)]:
            with self.subTest(piece=piece, max_length=max_length):
                d, out = decompress_in_steps(stream, piece, max_length)
                self.assertEqual(out, data)
                self.assertTrue(d.eof)
                self.assertFalse(d.needs_input)
                self.assertEqual(d.unused_data, b"")

    def test_max_length_and_unused_data_before_other_bytes(self):
        data = SAMPLES["mixed"][:400000]
        tail = b"and then something else"
        stream = vo2.compress(data, 2)
        d = vo2.Decompressor()
        self.assertTrue(d.needs_input)
        self.assertEqual(d.decompress(stream + tail, 0), b"")
        self.assertFalse(d.needs_input)
        got = []
        while not d.eof:
            part = d.decompress(b"", 1000)
            self.assertLessEqual(len(part), 1000)
            self.assertFalse(d.needs_input)
            got.append(part)
        self.assertEqual(b"".join(got), data)
        self.assertEqual(d.unused_data, tail)
        self.assertRaises(EOFError, d.decompress, b"")
        # The bytes after the stream begin another: a second decompressor
        # goes on with them.
        d = vo2.Decompressor()
        first = d.decompress(stream + stream + tail)
        self.assertEqual(first, data)
        self.assertEqual(d.unused_data, stream + tail)

    def test_needs_input_once_input_is_used_up(self):
        stream = vo2.compress(SAMPLES["mixed"][:100000])
        d = vo2.Decompressor()
        out = d.decompress(stream[:len(stream) // 2])
        self.assertTrue(d.needs_input)
        self.assertFalse(d.eof)
        out += d.decompress(stream[len(stream) // 2:])
        self.assertEqual(out, SAMPLES["mixed"][:100000])
        self.assertTrue(d.eof)

    def test_damaged_data_raise_and_keep_raising(self):
        stream = damaged(vo2.compress(SAMPLES["mixed"][:200000]))
        d = vo2.Decompressor()
        self.assertEqual(status_of(self, d.decompress, stream), DATA_ERROR)
        self.assertEqual(status_of(self, d.decompress, b""), DATA_ERROR)
        d = vo2.Decompressor()
        self.assertEqual(status_of(self, d.decompress, b"BZh9 not ours"), DATA_ERROR_MAGIC)

    def test_input_may_change_after_the_call(self):
        stream = vo2.compress(SAMPLES["mixed"][:300000])
        buf = bytearray(stream)
        d = vo2.Decompressor()
        first = d.decompress(buf, 10)
        buf[:] = b"\0" * len(buf)  # the kept input is the decompressor's own copy
        rest = b""
        while not d.eof:
            rest += d.decompress(b"", 50000)
        self.assertEqual(first + rest, SAMPLES["mixed"][:300000])


if __name__ == "__main__":
    unittest.main()
