#!/usr/bin/env python3
"""Speed of the Python module vo2 against the library and vorp2.

  python3 bench/python_bench.py [build folder] [runs]      (default: build, 5)

On the 40 MB tar of bench/make_inputs.sh (made when missing) it times, in
pairs taken in turn so that a drift of the machine's speed hits both sides:

  1. vo2.compress() and vo2.decompress() against the one-shot C calls of the
     same libvo2 into a new malloc'd buffer, called through ctypes (which
     adds nothing measurable to a call of a second);
  2. vo2.open(path).read() against `vorp2 -dc path` writing to /dev/null
     (a whole process, start-up included);
  3. two threads each compressing the tar with vo2.compress() at once,
     against one thread compressing it alone: with the interpreter's lock
     released while the library works the two take about the time of one,
     given two free processors.

Each line gives the median of the paired ratios and the medians of the wall
seconds; CPU seconds of the calling thread are given too where they apply,
being less disturbed by other work on the machine.
"""
import ctypes
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sys.path.insert(0, os.path.join(BUILD, "python"))
import vo2  # noqa: E402  (the module of this build)

DATA_DIR = os.path.join(BUILD, "bench-data")
TAR = os.path.join(DATA_DIR, "include.tar")
VORP2 = os.path.join(BUILD, "cli", "vorp2")


class CLibrary:
    """The one-shot calls of libvo2, each into an output buffer of its own
    from malloc, as a C program that keeps the result would call them (the
    module, too, makes a new bytes object for every result)."""

    def __init__(self, plain_size):
        self.lib = ctypes.CDLL(os.path.join(BUILD, "lib", "libvo2.so"))
        self.libc = ctypes.CDLL(None)
        self.libc.malloc.restype = ctypes.c_void_p
        self.libc.free.argtypes = [ctypes.c_void_p]
        self.plain_size = plain_size

    def _call(self, function, room, source, *settings):
        dest = self.libc.malloc(room)
        size = ctypes.c_uint(room)
        rc = function(ctypes.c_void_p(dest), ctypes.byref(size), source, len(source), *settings)
        self.libc.free(dest)
        assert rc == 0, rc
        return size.value

    def compress(self, data, level=9):
        return self._call(self.lib.VO2_voBuffToBuffCompress, len(data) + len(data) // 100 + 600,
                          data, level, 0, 0)

    def decompress(self, stream):
        return self._call(self.lib.VO2_voBuffToBuffDecompress, self.plain_size, stream, 0, 0)


def timed(call, *args):
    wall, cpu = time.perf_counter(), time.thread_time()
    call(*args)
    return time.perf_counter() - wall, time.thread_time() - cpu


def pairs(name, a, b, runs=RUNS):
    """Runs a and b in turn; prints the median ratio a/b of wall and CPU time."""
    results = []
    for _ in range(runs):
        results.append((a(), b()))
    wall = statistics.median(x[0] / y[0] for x, y in results)
    cpu = statistics.median(x[1] / y[1] for x, y in results if y[1] > 0)
    print("%-44s ratio %.3f wall, %.3f cpu   (%.3f s vs %.3f s wall)"
          % (name, wall, cpu, statistics.median(x[0] for x, _ in results),
             statistics.median(y[0] for _, y in results)))


def child_run(argv):
    """Wall and CPU seconds of a whole process, its output sent to /dev/null."""
    before = os.times()
    wall = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        subprocess.run(argv, stdout=sink, check=True)
    wall = time.perf_counter() - wall
    after = os.times()
    return wall, (after.children_user - before.children_user
                  + after.children_system - before.children_system)


def main():
    if not os.path.exists(TAR):
        subprocess.run([os.path.join(ROOT, "bench", "make_inputs.sh"), DATA_DIR], check=True)
    with open(TAR, "rb") as f:
        data = f.read()
    print("input: %s, %d bytes; %d runs of each; libvo2 %s" % (TAR, len(data), RUNS,
                                                             vo2.library_version))
    c = CLibrary(len(data))
    stream = vo2.compress(data)
    assert c.compress(data) == len(stream) and vo2.decompress(stream) == data

    pairs("vo2.compress / C one-shot compress",
          lambda: timed(vo2.compress, data), lambda: timed(c.compress, data))
    pairs("vo2.decompress / C one-shot decompress",
          lambda: timed(vo2.decompress, stream), lambda: timed(c.decompress, stream))

    path = os.path.join(DATA_DIR, "include.tar.vo2")
    with open(path, "wb") as f:
        f.write(stream)

    def file_read():
        wall, cpu = time.perf_counter(), time.thread_time()
        with vo2.open(path) as f:
            f.read()
        return time.perf_counter() - wall, time.thread_time() - cpu

    pairs("vo2.open().read() / vorp2 -dc", file_read, lambda: child_run([VORP2, "-dc", path]))

    def two_threads():
        workers = [threading.Thread(target=vo2.compress, args=(data,)) for _ in range(2)]
        wall = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return time.perf_counter() - wall, 1.0

    pairs("two threads compressing / one thread", two_threads,
          lambda: (timed(vo2.compress, data)[0], 1.0), runs=max(3, RUNS // 2))
    os.remove(path)


if __name__ == "__main__":
    main()
