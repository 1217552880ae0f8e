#!/usr/bin/env python3
"""Measuring for the benchmark report (bench/report.py writes the report).

Times whole commands (wall time, and peak memory from /usr/bin/time -v) of
vorp2 and its peer compressors, runs the library benchmark program and
vorp2recover, reads the thread-scaling figures, and describes the machine.
Every decompressed output is compared with its input once; a mismatch or a
failing command stops the run.  Peer compressors and /usr/bin/time are
installed with apt-get (Debian packages) only when the caller asks for it.
"""

import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MB = 1e6

# The peer compressors measured beside vorp2, with their Debian packages.
PEERS = {"gzip": "gzip", "xz": "xz-utils", "zstd": "zstd", "brotli": "brotli", "pigz": "pigz"}

# The tools --quick still runs on the large inputs.
QUICK_TOOLS = ("vorp2 -9", "vorp2 -9 --progress", "gzip -6")

# Corpus files at least this large also get a row of their own.
LARGE_CORPUS_FILE = 250000


def die(msg):
    sys.stderr.write("report.py: " + msg + "\n")
    sys.exit(1)


def log(msg):
    sys.stderr.write(msg + "\n")
    sys.stderr.flush()


def run_checked(cmd, **kw):
    r = subprocess.run(cmd, **kw)
    if r.returncode != 0:
        die("command failed (status %d): %s" % (r.returncode, " ".join(cmd)))
    return r


def apt_install(pkgs):
    log("installing with apt-get: " + " ".join(pkgs))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    r = subprocess.run(["apt-get", "install", "-y", "-q"] + pkgs, env=env,
                       stdout=subprocess.DEVNULL)
    if r.returncode != 0:
        subprocess.run(["apt-get", "update", "-q"], env=env, stdout=subprocess.DEVNULL)
        r = subprocess.run(["apt-get", "install", "-y", "-q"] + pkgs, env=env,
                           stdout=subprocess.DEVNULL)
    return r.returncode == 0


def ensure_programs(install):
    """Checks for the compressors and /usr/bin/time; installs the missing ones
    when install is set, and stops the run with their names otherwise."""
    missing = [pkg for prog, pkg in PEERS.items() if shutil.which(prog) is None]
    if not os.access("/usr/bin/time", os.X_OK):
        missing.append("time")
    if missing and not install:
        die("missing packages: %s (install them, or run with --install)" % " ".join(missing))
    if missing and not apt_install(missing):
        die("could not install " + " ".join(missing))
    for prog in PEERS:
        if shutil.which(prog) is None:
            die(prog + " is still missing")
    if not os.access("/usr/bin/time", os.X_OK):
        die("/usr/bin/time is still missing")


def vorp2_version(vorp2):
    # The version flag does not end the run: with no file names vorp2 goes on
    # to compress the (empty) standard input, so its output is discarded.
    r = subprocess.run([vorp2, "--version"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    m = re.search(r"\d+\.\d+\.\d+[^\n]*", r.stderr.decode(errors="replace"))
    return m.group(0).strip().rstrip(".") if m else "?"


def versions(vorp2):
    v = {"vorp2": vorp2_version(vorp2)}
    for prog in PEERS:
        v[prog] = tool_version([prog, "--version"])
    return v


def tool_version(cmd):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
    except OSError:
        return "?"
    text = (r.stdout or r.stderr).strip().splitlines()
    return text[0].strip(" *") if text else "?"


# ---------------------------------------------------------------------------
# Timing one command
# ---------------------------------------------------------------------------

def timed(cmd, src, dst, scratch):
    """Runs cmd with stdin from src and stdout to dst (None: discard).
    Returns (wall seconds, max RSS in KiB)."""
    rss_file = os.path.join(scratch, "rss.txt")
    full = ["/usr/bin/time", "-v", "-o", rss_file] + cmd
    with open(src, "rb") as fin, open(dst if dst else os.devnull, "wb") as fout:
        t0 = time.perf_counter()
        r = subprocess.run(full, stdin=fin, stdout=fout, stderr=subprocess.PIPE)
        t1 = time.perf_counter()
    if r.returncode != 0:
        die("command failed (status %d): %s\n%s" %
            (r.returncode, " ".join(cmd), r.stderr.decode(errors="replace")))
    rss = 0
    with open(rss_file) as f:
        for line in f:
            if "Maximum resident set size" in line:
                rss = int(line.split(":")[1])
    return t1 - t0, rss


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


# ---------------------------------------------------------------------------
# Tools
# ---------------------------------------------------------------------------

def tools(vorp2):
    """(name, compress cmd, {phase: cmd}) for every tool and level."""
    def vorp2_tool(lvl, extra=()):
        extra = list(extra)
        return ("vorp2 " + " ".join(["-%d" % lvl] + extra), [vorp2, "-c", "-%d" % lvl] + extra,
                {"decompress": [vorp2, "-d", "-c"] + extra,
                 "decompress -s": [vorp2, "-d", "-c", "-s"] + extra,
                 "test": [vorp2, "-t"] + extra})

    t = [vorp2_tool(lvl) for lvl in (1, 5, 9)]
    # With the progress line asked for (drawn into a pipe here, on work of
    # more than half a second): its cost shows beside the row without it.
    t.append(vorp2_tool(9, ["--progress"]))
    t += [
        ("gzip -6", ["gzip", "-c", "-6"], {"decompress": ["gzip", "-d", "-c"]}),
        ("gzip -9", ["gzip", "-c", "-9"], {"decompress": ["gzip", "-d", "-c"]}),
        ("xz -6", ["xz", "-c", "-6", "-T1"], {"decompress": ["xz", "-d", "-c", "-T1"]}),
        ("zstd -3", ["zstd", "-c", "-q", "-3"], {"decompress": ["zstd", "-d", "-c", "-q"]}),
        ("zstd -19", ["zstd", "-c", "-q", "-19"], {"decompress": ["zstd", "-d", "-c", "-q"]}),
        ("brotli -q 9", ["brotli", "-c", "-q", "9"], {"decompress": ["brotli", "-d", "-c"]}),
        ("pigz -6", ["pigz", "-c", "-6"], {"decompress": ["pigz", "-d", "-c"]}),
    ]
    return t


def measure_file(tool, path, runs, scratch):
    """Median figures of one tool on one file."""
    name, ccmd, phases = tool
    packed = os.path.join(scratch, "packed")
    plain = os.path.join(scratch, "plain")
    ctimes, crss = [], 0
    for _ in range(runs):
        t, rss = timed(ccmd, path, packed, scratch)
        ctimes.append(t)
        crss = max(crss, rss)
    res = {"size": os.path.getsize(path), "packed": os.path.getsize(packed),
           "compress_s": statistics.median(ctimes), "compress_rss": crss}
    for phase, dcmd in phases.items():
        out = plain if phase.startswith("decompress") else None
        times, rss_max = [], 0
        for i in range(runs):
            t, rss = timed(dcmd, packed, out, scratch)
            times.append(t)
            rss_max = max(rss_max, rss)
            if i == 0 and out is not None and not same_file(path, out):
                die("%s (%s) did not give %s back" % (name, phase, path))
        res[phase + "_s"] = statistics.median(times)
        res[phase + "_rss"] = rss_max
    return res


def corpus_dir(build):
    """The corpus folder the build was configured with, else the one beside the checkout."""
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("VO2_CORPUS_DIR:"):
                    return line.split("=", 1)[1].strip()
    return os.path.normpath(os.path.join(ROOT, "..", "shared", "corpus"))


def corpus_files(folder):
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder)
                   if os.path.isfile(os.path.join(folder, f)))
    if not files:
        die("no files in " + folder)
    return files


def measure_all(vorp2, corpus_folder, large_inputs, runs, scratch, quick):
    corpus = corpus_files(corpus_folder)
    results = {}  # dataset -> tool -> figures
    big = [f for f in corpus if os.path.getsize(f) >= LARGE_CORPUS_FILE]
    datasets = [("corpus total (%d files)" % len(corpus), corpus)]
    datasets += [(os.path.basename(f), [f]) for f in big]
    datasets += [(os.path.basename(f), [f]) for f in large_inputs]
    per_file = {}
    for tool in tools(vorp2):
        for f in corpus + large_inputs:
            if quick and f in large_inputs and tool[0] not in QUICK_TOOLS:
                continue
            log("  %-12s %s" % (tool[0], os.path.basename(f)))
            per_file[(tool[0], f)] = measure_file(tool, f, runs, scratch)
    for dname, files in datasets:
        results[dname] = {}
        for tool in tools(vorp2):
            rows = [per_file.get((tool[0], f)) for f in files]
            if any(r is None for r in rows):
                continue
            total = {}
            for key in rows[0]:
                if key.endswith("_rss"):
                    total[key] = max(r[key] for r in rows)
                else:
                    total[key] = sum(r[key] for r in rows)
            results[dname][tool[0]] = total
    return results


# ---------------------------------------------------------------------------
# Library benchmark program
# ---------------------------------------------------------------------------

def run_vo2_bench(bench, large_inputs, reps, which, pairs=10):
    """Runs the library benchmark on the large inputs; which is "engine" (all
    but the C/C++ pairs; median MB/s over reps repetitions), "sort" (the block
    sort alone, likewise) or "layers" (the pairs, each run as `pairs`
    alternating C and C++ calls)."""
    names = "|".join(re.escape(os.path.basename(f)) for f in large_inputs)
    if which == "layers":
        flt = "^pair/[a-z_]+/(%s)/" % names
        reps = 1
    elif which == "sort":
        flt = "^blocksort/(%s)$" % names
    else:
        flt = "^(compress|blocksort|decompress)/(%s)(/|$)" % names
    env = dict(os.environ, VO2_BENCH_FILES=":".join(large_inputs), VO2_BENCH_PAIRS=str(pairs))
    out = tempfile.NamedTemporaryFile(suffix=".json", delete=False)
    out.close()
    cmd = [bench, "--benchmark_filter=" + flt,
           "--benchmark_repetitions=%d" % reps,
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_out=" + out.name, "--benchmark_out_format=json"]
    log("  " + " ".join(cmd))
    run_checked(cmd, env=env, stdout=subprocess.DEVNULL)
    with open(out.name) as f:
        data = json.load(f)
    os.unlink(out.name)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            die("vo2_bench: %s: %s" % (b["run_name"], b.get("error_message", "failed")))
        name = re.sub(r"/iterations:\d+$", "", b["run_name"])
        runs.setdefault(name, []).append(b)
    rows = {}
    for name, rs in runs.items():
        if which == "layers":
            b = rs[0]
            rows[name] = {"c_MBps": b["c_MBps"], "cxx_MBps": b["cxx_MBps"],
                          "cxx_over_c": b["cxx_over_c"],
                          "cxx_over_c_fastest": b.get("cxx_over_c_fastest", 0.0),
                          "pairs": b["iterations"]}
            continue
        speeds = [r.get("bytes_per_second", 0) / MB for r in rs]
        rows[name] = {"MBps": statistics.median(speeds), "reps": len(rs),
                      "engine_bytes": rs[0].get("engine_bytes"), "ratio": rs[0].get("ratio")}
        for stage in ("decode_MBps", "output_MBps"):
            if stage in rs[0]:
                rows[name][stage] = statistics.median(r.get(stage, 0) for r in rs)
    if not rows:
        die("vo2_bench gave no figures")
    return rows, data.get("context", {})


# ---------------------------------------------------------------------------
# CPU time side by side
# ---------------------------------------------------------------------------

def cpu_seconds(cmd, src):
    """User + system seconds of one run of cmd (stdin from src, stdout discarded)."""
    import resource
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(src, "rb") as fin:
        r = subprocess.run(cmd, stdin=fin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        die("command failed (status %d): %s\n%s" %
            (r.returncode, " ".join(cmd), r.stderr.decode(errors="replace")))
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def cpu_rounds(runs, rounds):
    """Runs the (command, input) pairs in turn (A B C, A B C, ...) after one
    unmeasured round, and returns each one's CPU seconds per round, so that
    ratios can be taken round by round: the machine's drifts in speed fall on
    all of them alike."""
    for c, src in runs:
        cpu_seconds(c, src)
    times = [[] for _ in runs]
    for _ in range(rounds):
        for i, (c, src) in enumerate(runs):
            times[i].append(cpu_seconds(c, src))
    return times


def median_ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def cpu_targets(vorp2, previous, large_inputs, rounds, scratch):
    """The single-thread CPU-time ratios the project tracks: vorp2 against
    gzip at the same job, level 1 against level 9 per byte, and, when a build
    of an earlier commit is given, each vorp2 command against that build's.
    Returns rows of (job, input, [ratios], median CPU seconds of vorp2)."""
    rows = []
    builds = [vorp2] + ([previous] if previous else [])
    for path in large_inputs:
        name = os.path.basename(path)
        packed = os.path.join(scratch, "targets.vo2")
        gz = os.path.join(scratch, "targets.gz")
        run_checked([vorp2, "-9", "-c", path], stdout=open(packed, "wb"))
        run_checked(["gzip", "-9", "-c", path], stdout=open(gz, "wb"))
        jobs = [("compress -9 / gzip -9", path, ["-9", "-c"], (["gzip", "-9", "-c"], path)),
                ("decompress -d / gzip -d", packed, ["-d", "-c"], (["gzip", "-d", "-c"], gz)),
                ("decompress -ds / gzip -d", packed, ["-d", "-s", "-c"],
                 (["gzip", "-d", "-c"], gz)),
                ("compress -1 / compress -9 (per byte)", path, ["-1", "-c"],
                 ([vorp2, "-9", "-c"], path))]
        for job, src, flags, peer in jobs:
            log("  %s, %s" % (job, name))
            t = cpu_rounds([([b] + flags, src) for b in builds] + [peer], rounds)
            ratios = [median_ratio(t[0], t[-1])]
            if previous:
                ratios += [median_ratio(t[1], t[-1]), median_ratio(t[0], t[1])]
            rows.append((job, name, ratios, statistics.median(t[0])))
        os.unlink(packed)
        os.unlink(gz)
    return rows


def paired_sort(bench, previous_bench, large_inputs, rounds):
    """The block sort alone of this build and an earlier one, run in turn
    (this, earlier, this, earlier, ...); per input the median MB/s of each and
    the median of the per-round speed ratios (this / earlier)."""
    runs = {}
    for _ in range(rounds):
        for who, b in (("this", bench), ("earlier", previous_bench)):
            rows, _ = run_vo2_bench(b, large_inputs, 1, "sort")
            for key, row in rows.items():
                runs.setdefault(key, {"this": [], "earlier": []})[who].append(row["MBps"])
    out = {}
    for key, r in runs.items():
        out[key] = {"this": statistics.median(r["this"]), "earlier": statistics.median(r["earlier"]),
                    "ratio": median_ratio(r["this"], r["earlier"]), "rounds": len(r["this"])}
    return out


def measure_recover(recover, vorp2, include_tar, runs, scratch):
    rdir = os.path.join(scratch, "recover")
    os.makedirs(rdir, exist_ok=True)
    packed = os.path.join(rdir, "include.tar.vo2")
    with open(include_tar, "rb") as fin, open(packed, "wb") as fout:
        run_checked([vorp2, "-c", "-9"], stdin=fin, stdout=fout)
    times = []
    for _ in range(runs):
        for f in os.listdir(rdir):
            if f.startswith("rec"):
                os.unlink(os.path.join(rdir, f))
        t0 = time.perf_counter()
        run_checked([recover, packed], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t0)
    pieces = [f for f in os.listdir(rdir) if f.startswith("rec")]
    size = os.path.getsize(packed)
    t = statistics.median(times)
    shutil.rmtree(rdir)
    return {"packed": size, "seconds": t, "MBps": size / t / MB, "pieces": len(pieces)}


# ---------------------------------------------------------------------------
# HOOK: thread scaling.  When SOURCE/bench/parallel_scaling.csv exists it is
# read; otherwise, when SOURCE/bench/parallel_scaling.sh (or .py) exists it is
# run as `parallel_scaling.sh VORP2 INPUT` (environment also VO2_VORP2,
# VO2_BUILD_DIR, VO2_BENCH_INPUT) and the CSV rows on its standard output are
# read.  Rows are threads,compress_MBps,decompress_MBps[,pigz_compress_MBps,
# pigz_decompress_MBps,...]; lines that do not start with a number are
# skipped.  No such file: no scaling section.
# ---------------------------------------------------------------------------

def parallel_scaling(source, build, vorp2, include_tar):
    base = os.path.join(source, "bench", "parallel_scaling")
    text = None
    if os.path.exists(base + ".csv"):
        with open(base + ".csv") as f:
            text = f.read()
    else:
        for ext, interp in ((".sh", ["bash"]), (".py", [sys.executable])):
            if os.path.exists(base + ext):
                env = dict(os.environ, VO2_VORP2=vorp2, VO2_BUILD_DIR=build,
                           VO2_BENCH_INPUT=include_tar)
                log("  running bench/parallel_scaling" + ext)
                text = run_checked(interp + [base + ext, vorp2, include_tar], env=env,
                                   stdout=subprocess.PIPE, text=True).stdout
                break
    if text is None:
        return None
    rows = []
    for line in text.splitlines():
        parts = [p.strip() for p in line.split(",")]
        if len(parts) < 3 or not parts[0].isdigit():
            continue
        pigz = [float(p) if p else None for p in parts[3:5]] + [None, None]
        rows.append((int(parts[0]), float(parts[1]), float(parts[2]), pigz[0], pigz[1]))
    if not rows:
        die("bench/parallel_scaling gave no rows of threads,compress_MBps,decompress_MBps")
    return rows


# ---------------------------------------------------------------------------
# Machine
# ---------------------------------------------------------------------------

def machine():
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    ram = "?"
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            ram = "%.1f GiB" % (kb / 1024 / 1024)
    except (OSError, ValueError, IndexError):
        pass
    osname = platform.system()
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    osname = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "ram": ram,
            "os": "%s, kernel %s" % (osname, platform.release()),
            "load": os.getloadavg()}


def describe_source(src):
    """The commit of a source tree, and whether the library or programs differ from it."""
    r = subprocess.run(["git", "-C", src, "rev-parse", "--short", "HEAD"], capture_output=True,
                       text=True)
    if r.returncode != 0:
        return "the source tree " + src
    dirty = subprocess.run(["git", "-C", src, "status", "--porcelain", "--", "lib", "cli",
                            "recover", "bench", "CMakeLists.txt"],
                           capture_output=True, text=True).stdout.strip()
    return "commit " + r.stdout.strip() + (" with uncommitted changes" if dirty else "")


def compilers(build):
    cache = os.path.join(build, "CMakeCache.txt")
    cxx = "?"
    bt = "?"
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    cxx = line.split("=", 1)[1].strip()
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    bt = line.split("=", 1)[1].strip()
    return tool_version([cxx, "--version"]), bt
