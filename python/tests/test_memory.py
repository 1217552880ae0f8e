"""Many calls, failing ones included, leave no Python objects and no library
memory behind, and keep the reference counts of their arguments."""
import gc
import io
import os
import sys
import tracemalloc
import unittest

import vo2
from support import damaged, mixed


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


DATA = mixed(120000, seed=7)
STREAM = vo2.compress(DATA, 1)
BAD = damaged(STREAM)


def every_interface():
    """One use of each interface, with its failures."""
    vo2.decompress(vo2.compress(DATA, 1))
    for bad in (BAD, STREAM[:-10], STREAM + b"junk"):
        try:
            vo2.decompress(bad)
        except vo2.error:
            pass
    c = vo2.Compressor(1)
    c.compress(DATA)
    c.flush()
    vo2.Compressor(2).compress(DATA)  # dropped before the end
    d = vo2.Decompressor()
    d.decompress(STREAM + b"tail", 5000)
    d.decompress(b"", 5000)
    vo2.Decompressor().decompress(STREAM[:2000])  # engine set up, then dropped
    try:
        vo2.Decompressor().decompress(BAD)
    except vo2.error:
        pass
    buf = io.BytesIO()
    for threads in (1, 2):
        with vo2.File(buf, "w", level=1, threads=threads) as f:
            f.write(DATA)
        buf.seek(0)
        with vo2.open(buf, "rt", encoding="latin-1", threads=threads) as f:
            f.readline()
            f.seek(0)
            f.read()
        with vo2.File(io.BytesIO(BAD), threads=threads) as f:
            try:
                f.read()
            except vo2.error:
                pass
        vo2.File(io.BytesIO(STREAM), threads=threads).read(10)  # never closed
        vo2.File(io.BytesIO(), "w", level=1, threads=threads).write(DATA)  # never closed
    try:
        vo2.compress(DATA, 12)
    except ValueError:
        pass


class Memory(unittest.TestCase):
    def test_loop_leaves_nothing_behind(self):
        for _ in range(3):
            every_interface()
        gc.collect()
        rss = resident_bytes()
        tracemalloc.start()
        try:
            before = tracemalloc.take_snapshot()
            for _ in range(40):
                every_interface()
            gc.collect()
            after = tracemalloc.take_snapshot()
        finally:
            tracemalloc.stop()
        growth = sum(s.size_diff for s in after.compare_to(before, "filename"))
        # A leak of one small object per call would exceed this many times
        # over; the slack is what the interpreter's own caches may take.
        self.assertLess(growth, 20000, after.compare_to(before, "lineno")[:5])
        # Each interface holds megabytes of library memory while in use: 40
        # rounds of a leak would show as hundreds of megabytes.  (Under the
        # sanitizers freed memory is held back for a while.)
        if not os.environ.get("VO2_SANITIZED"):
            self.assertLess(resident_bytes() - rss, 64 << 20)

    def test_reference_counts_of_arguments(self):
        data = bytearray(DATA)
        stream = bytes(STREAM)
        fileobj = io.BytesIO(STREAM)
        counts = [sys.getrefcount(x) for x in (data, stream, fileobj)]
        for _ in range(20):
            vo2.compress(data)
            vo2.decompress(stream)
            vo2.Compressor().compress(data)
            vo2.Decompressor().decompress(stream, 100)
            fileobj.seek(0)
            with vo2.File(fileobj) as f:
                f.read()
            vo2.File(fileobj).close()
        data.extend(b"x")  # no buffer export is left behind either
        self.assertEqual([sys.getrefcount(x) for x in (data, stream, fileobj)], counts)


if __name__ == "__main__":
    unittest.main()
