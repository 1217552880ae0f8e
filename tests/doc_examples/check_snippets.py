#!/usr/bin/env python3
"""Every C and C++ snippet of the docs is an excerpt of code the tests build.

    check_snippets.py SOURCE_DIR

A fenced block marked c or cpp in README.md or docs/*.md must appear, in
order, in one of the complete examples (docs/examples/), in volib.h or in
vo2.hpp, all of which the test suite compiles. Comments and spacing do not
count; a line "..." or a blank line in a snippet stands for any number of
lines, and a line ending in "..." for any line that begins with what comes
before it. So a
snippet can leave parts out, but what it shows compiles and runs as shown.
"""

import glob
import os
import re
import sys


def strip_comments(text):
    """Removes /* */ and // comments, keeping string and character literals."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def lines_of(text, keep_blank=False):
    lines = [" ".join(l.split()) for l in strip_comments(text).splitlines()]
    return [l for l in lines if l or keep_blank]


def segments(snippet):
    """The snippet as runs of lines that must be contiguous, split at "..."
    lines and blank lines."""
    runs, run = [], []
    for line in lines_of(snippet, keep_blank=True):
        if line in ("...", ""):
            if run:
                runs.append(run)
            run = []
        else:
            run.append(line)
    if run:
        runs.append(run)
    return runs


def line_matches(want, have):
    if want.endswith(" ..."):
        return have.startswith(want[:-4])
    return want == have


def excerpt_of(snippet, source):
    pos = 0
    for run in segments(snippet):
        for start in range(pos, len(source) - len(run) + 1):
            if all(line_matches(w, source[start + k]) for k, w in enumerate(run)):
                pos = start + len(run)
                break
        else:
            return False
    return True


def main():
    root = sys.argv[1]
    sources = {}
    for path in (sorted(glob.glob(os.path.join(root, "docs", "examples", "*"))) +
                 [os.path.join(root, "lib", "volib.h"), os.path.join(root, "lib", "vo2.hpp")]):
        with open(path) as f:
            sources[os.path.relpath(path, root)] = lines_of(f.read())
    docs = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    failed = checked = 0
    for doc in docs:
        with open(doc) as f:
            text = f.read()
        for m in re.finditer(r"^```(c|cpp)\n(.*?)^```", text, re.S | re.M):
            checked += 1
            if not any(excerpt_of(m.group(2), src) for src in sources.values()):
                line = text.count("\n", 0, m.start()) + 1
                print("%s:%d: this %s snippet is not an excerpt of %s" % (
                    os.path.relpath(doc, root), line, m.group(1), ", ".join(sources)))
                failed += 1
    if failed:
        sys.exit(1)
    print("%d snippets are excerpts of compiled code" % checked)


if __name__ == "__main__":
    main()
