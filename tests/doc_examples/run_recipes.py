#!/usr/bin/env python3
"""Runs the command recipes of the README and the manual pages as written.

    run_recipes.py SOURCE_DIR BIN_DIR... SCRATCH

The programs are found through PATH, with the build's program folders
first. Checked:
  * the tar lines (README and vorp2(1) show the same ones): an archive
    made and unpacked through vorp2 gives the tree back, and one thread or
    all give the same bytes;
  * the README's file(1) line, with the source tree's magic file, prints
    what its comment says (skipped without file(1));
  * the steps of "RECOVERING A FILE" in vorp2recover(1), run on a file with
    one damaged block: the joined result is the original without one
    stretch of at most one block, and the damaged piece is named.
"""

import filecmp
import os
import random
import re
import shutil
import subprocess
import sys


def fail(msg):
    sys.stderr.write("run_recipes.py: " + msg + "\n")
    sys.exit(1)


def sh_blocks(markdown):
    return re.findall(r"^```sh\n(.*?)^```", markdown, re.S | re.M)


def man_blocks(page, section):
    """The no-fill blocks of a manual page section, as shell text."""
    m = re.search(r'^\.SH "?%s"?\n(.*?)(?=^\.SH )' % re.escape(section), page, re.S | re.M)
    if not m:
        fail("no section %s" % section)
    blocks = re.findall(r"^\.nf\n(.*?)^\.fi", m.group(1), re.S | re.M)
    unescape = [("\\-", "-"), ("\\(aq", "'"), ("\\en", "\\n"), ("\\&", "")]
    out = []
    for b in blocks:
        for a, r in unescape:
            b = b.replace(a, r)
        out.append(b)
    return out


def run(cmd, cwd, env, **kw):
    r = subprocess.run(cmd, shell=True, cwd=cwd, env=env, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        fail("%r failed (%d): %s" % (cmd, r.returncode, r.stderr))
    return r


def main():
    src, scratch = os.path.abspath(sys.argv[1]), sys.argv[-1]
    bins = [os.path.abspath(b) for b in sys.argv[2:-1]]
    env = dict(os.environ, PATH=os.pathsep.join(bins + [os.environ.get("PATH", "")]))
    for var in ("VORP2", "VORP"):
        env.pop(var, None)
    with open(os.path.join(src, "README.md")) as f:
        readme = f.read()
    with open(os.path.join(src, "cli", "vorp2.1")) as f:
        vorp2_page = f.read()
    with open(os.path.join(src, "recover", "vorp2recover.1")) as f:
        recover_page = f.read()
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)

    # tar
    tar_lines = [l for b in sh_blocks(readme) for l in b.splitlines() if l.startswith("tar ")]
    man_tar = [l for b in man_blocks(vorp2_page, "EXAMPLES") for l in b.splitlines()]
    if not tar_lines or tar_lines != man_tar:
        fail("the README's tar lines %r differ from the manual page's %r" % (tar_lines, man_tar))
    work = os.path.join(scratch, "tar")
    shutil.copytree(os.path.join(src, "recover"), os.path.join(work, "src"))
    shutil.copytree(os.path.join(work, "src"), os.path.join(scratch, "tar-original"))
    made = []
    for line in tar_lines:
        if " -x" in line:
            shutil.rmtree(os.path.join(work, "src"))
        run(line, work, env)
        archive = re.search(r"(\S+\.vo2)", line).group(1)
        if " -c" in line:
            with open(os.path.join(work, archive), "rb") as f:
                made.append(f.read())
    if len(set(made)) != 1:
        fail("the tar recipes made different archives")
    cmp = filecmp.dircmp(os.path.join(scratch, "tar-original"), os.path.join(work, "src"))
    if cmp.left_only or cmp.right_only or cmp.diff_files:
        fail("the unpacked tree differs: %s %s %s" % (cmp.left_only, cmp.right_only, cmp.diff_files))

    # file(1)
    file_lines = [l for b in sh_blocks(readme) for l in b.splitlines() if l.startswith("file -m")]
    if len(file_lines) != 1:
        fail("expected one file -m line in the README, found %r" % file_lines)
    if shutil.which("file", path=env["PATH"]):
        cmd, _, said = file_lines[0].partition("#")
        cmd = re.sub(r"\S*/vo2\.magic", os.path.join(src, "cli", "vo2.magic"), cmd)
        out = run(cmd, work, env).stdout
        if said.strip() not in out:
            fail("%r printed %r, not %r" % (cmd, out, said.strip()))
    else:
        print("file(1) is not installed: its recipe is not run")

    # Recovery
    work = os.path.join(scratch, "recover")
    os.makedirs(work)
    rng = random.Random(7)
    words = ["block", "sort", "data", "stream", "marker", "piece", "level", "byte", "file"]
    original = " ".join(rng.choice(words) + str(rng.randrange(1000)) for _ in range(90000))
    original = original.encode()
    with open(os.path.join(work, "data"), "wb") as f:
        f.write(original)
    run("vorp2 -1 data", work, env)
    path = os.path.join(work, "data.vo2")
    with open(path, "r+b") as f:
        packed = bytearray(f.read())
        packed[len(packed) // 2] ^= 0x10
        f.seek(0)
        f.write(packed)
    steps = man_blocks(recover_page, "RECOVERING A FILE")
    if len(steps) != 3:
        fail("expected three steps in RECOVERING A FILE, found %d" % len(steps))
    r = subprocess.run("set -e\n" + "\n".join(steps), shell=True, cwd=work, env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail("the recovery steps failed (%d): %s" % (r.returncode, r.stderr[-2000:]))
    lost = re.findall(r"^lost: (\S+)$", r.stderr, re.M)
    if len(lost) != 1:
        fail("expected one lost piece, the steps said: %s" % r.stderr[-2000:])
    with open(os.path.join(work, "data"), "rb") as f:
        back = f.read()
    k = 0
    while k < len(back) and back[k] == original[k]:
        k += 1
    gap = len(original) - len(back)
    if not (0 < gap <= 100000 and back[k:] == original[k + gap:]):
        fail("the recovered data are not the original less one block (%d bytes less)" % gap)
    print("tar, file and recovery recipes ran as written; %s lost %d bytes" % (lost[0], gap))


if __name__ == "__main__":
    main()
