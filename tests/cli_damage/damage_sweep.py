#!/usr/bin/env python3
"""Damaged files through `vorp2 -t`.

For a few corpus files compressed by vorp2 itself: every cut within the first
and the last 200 bytes, and a deterministic sample of single-bit flips and
byte changes across the whole file.  `vorp2 -t` must answer each with exit
status 2 (damaged) or 0; a file it calls intact must decompress with
`vorp2 -dc` to exactly the original bytes.  Any other status, a signal, a
time-out, or the program's crash report (its catcher turns a crash into
status 2, so the status alone does not show one) fails the sweep.

Most cases are tested in batches (`vorp2 -tv` goes on after a damaged file
and gives one verdict per file), every other batch with the small layout
(`-s`); the first cases of each kind run one file per process instead, where
the exit status belongs to that file alone.

usage: damage_sweep.py --vorp2 PATH --corpus DIR
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile

CASE_TIMEOUT = 120
BATCH = 100
SINGLE = 10

# (corpus file, bytes used, level): a short text, and two blocks at level 1.
SAMPLES = [("monkey", None, 1), ("alice29.txt", 120000, 1)]

DAMAGE_MESSAGES = ("file ends unexpectedly", "data integrity (CRC) error",
                   "bad magic number")

failures = []


def fail(msg):
    failures.append(msg)
    if len(failures) <= 20:
        print("FAIL: " + msg, file=sys.stderr)


def run(args, stdin=None, cwd=None):
    try:
        return subprocess.run(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=CASE_TIMEOUT, cwd=cwd)
    except subprocess.TimeoutExpired:
        return None


def crashed(stderr):
    return b"Caught a SIGSEGV or SIGBUS" in stderr or b"internal error number" in stderr


def cases(stream, rnd):
    """(name, damaged bytes) of every kind, in a fixed order."""
    n = len(stream)
    cuts = sorted(set(range(min(200, n))) | set(range(max(0, n - 200), n)))
    for length in cuts:
        yield "cut%d" % length, stream[:length]
    bits = n * 8
    flips = sorted(set(list(range(min(bits, 32 * 8))) +
                       [rnd.randrange(bits) for _ in range(300)]))
    for bit in flips:
        damaged = bytearray(stream)
        damaged[bit // 8] ^= 0x80 >> (bit % 8)
        yield "bit%d" % bit, bytes(damaged)
    for _ in range(100):
        pos = rnd.randrange(n)
        damaged = bytearray(stream)
        damaged[pos] = (damaged[pos] + rnd.randrange(1, 256)) % 256
        yield "byte%d" % pos, bytes(damaged)


intact = [0]


def check_intact(vorp2, path, original, what):
    intact[0] += 1
    r = run([vorp2, "-dc", path])
    if r is None:
        fail("%s: vorp2 -dc timed out" % what)
    elif r.returncode != 0 or r.stdout != original:
        fail("%s: vorp2 -t called it intact, but vorp2 -dc gives status %d and %s bytes"
             % (what, r.returncode, "the same" if r.stdout == original else "other"))


def test_single(vorp2, path, original, what):
    r = run([vorp2, "-t", path])
    if r is None:
        fail("%s: vorp2 -t timed out" % what)
    elif r.returncode not in (0, 2) or crashed(r.stderr):
        fail("%s: vorp2 -t gives status %d: %s" % (what, r.returncode, r.stderr[-300:]))
    elif r.returncode == 0:
        check_intact(vorp2, path, original, what)


def test_batch(vorp2, batch, original, label, small):
    # Names relative to their folder, so that each verdict starts with one.
    flags = "-tvs" if small else "-tv"
    r = run([vorp2, flags] + [os.path.basename(path) for path, _ in batch],
            cwd=os.path.dirname(batch[0][0]))
    if r is None:
        fail("%s: vorp2 -tv on %d files timed out" % (label, len(batch)))
        return
    if r.returncode not in (0, 2) or crashed(r.stderr):
        fail("%s: vorp2 -tv gives status %d: %s" % (label, r.returncode, r.stderr[-300:]))
        return
    # One verdict per file, from its "  name:" to the next one.  A verdict
    # without one of the damage messages counts as a claim that the file is
    # intact, whatever else it says.
    text = r.stderr.decode("latin-1")
    starts = [(m.start(), m.group(1)) for m in re.finditer(r"^  (d\d{5}\.vo2):", text, re.M)]
    verdicts = {}
    for k, (start, name) in enumerate(starts):
        end = starts[k + 1][0] if k + 1 < len(starts) else len(text)
        verdicts[name] = text[start:end]
    for path, what in batch:
        verdict = verdicts.get(os.path.basename(path))
        if verdict is None:
            fail("%s: no verdict for %s" % (label, what))
        elif not any(m in verdict for m in DAMAGE_MESSAGES):
            check_intact(vorp2, path, original, what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorp2", required=True)
    ap.add_argument("--corpus", required=True)
    args = ap.parse_args()
    args.vorp2 = os.path.abspath(args.vorp2)
    rnd = random.Random(20101)
    counts = {}
    with tempfile.TemporaryDirectory(prefix="vo2-damage-") as tmp:
        for name, limit, level in SAMPLES:
            with open(os.path.join(args.corpus, name), "rb") as f:
                original = f.read() if limit is None else f.read(limit)
            plain = os.path.join(tmp, "plain")
            with open(plain, "wb") as f:
                f.write(original)
            with open(plain, "rb") as f:
                r = subprocess.run([args.vorp2, "-c", "-%d" % level], stdin=f,
                                   stdout=subprocess.PIPE, check=True)
            stream = r.stdout
            batch, kinds = [], {}
            for i, (what, damaged) in enumerate(cases(stream, rnd)):
                what = "%s %s" % (name, what)
                kind = re.match(r"[a-z]+", what.split()[1]).group(0)
                path = os.path.join(tmp, "d%05d.vo2" % i)
                with open(path, "wb") as f:
                    f.write(damaged)
                kinds[kind] = kinds.get(kind, 0) + 1
                if kinds[kind] <= SINGLE:
                    test_single(args.vorp2, path, original, what)
                    os.unlink(path)
                    continue
                batch.append((path, what))
                if len(batch) == BATCH:
                    # Every other batch with the small layout.
                    test_batch(args.vorp2, batch, original, name, i // BATCH % 2)
                    for p, _ in batch:
                        os.unlink(p)
                    batch = []
            if batch:
                test_batch(args.vorp2, batch, original, name, 1)
                for p, _ in batch:
                    os.unlink(p)
            counts[name] = sum(kinds.values())
    print("damaged files tested: %s; %d of them called intact and checked"
          % (", ".join("%s %d" % kv for kv in counts.items()), intact[0]))
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
