#!/usr/bin/env python3
"""Benchmark report: vorp2 against common compressors, plus library figures.

    python3 bench/report.py [--build build] [--runs 3] [--no-build] [--quick] [--install]

One run on this machine measures (with bench/measure.py):
  * vorp2 -1/-5/-9 (compress, decompress, decompress -s, test) and gzip -6/-9,
    xz -6, zstd -3/-19, brotli -q 9 and pigz -6 on the corpus files (as totals
    and the larger files one by one) and on the two large inputs of
    bench/make_inputs.sh: size, ratio, MB/s (median of --runs runs) and peak
    memory (maximum resident set size from /usr/bin/time -v);
  * the library benchmark program (build/bench/vo2_bench) on the large inputs:
    whole-stream MB/s, the block sort alone, decompression fast/small, engine
    memory, and the C++ layer beside the C calls;
  * vorp2recover on the compressed include.tar;
  * thread scaling, when bench/parallel_scaling.* exists (see measure.py);
  * single-thread CPU-time ratios of whole commands taken round by round:
    vorp2 against gzip, level 1 against level 9, and with --previous BUILD
    (a build folder of an earlier commit) against that build, whose block
    sort is also timed beside this one's.
This file writes the report from those figures: docs/benchmarks.md,
docs/benchmarks.png (ratio against compression speed), docs/scaling.png when
scaling figures exist, the raw figures as docs/benchmarks.json, and the
summary table of README.md.

Every decompressed output is compared with its input once; a mismatch or a
failing command stops the run.  Missing tools stop the run with their names;
with --install they are installed with apt-get (Debian packages) instead.  A
plot that cannot be drawn with matplotlib falls back to gnuplot (with
--install, after trying to install matplotlib for Debian's Python), and a plot
that cannot be drawn at all fails the run.

The machine may be busy with other work while this runs: every figure is the
median of several runs, and the report says how loaded the machine was.
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import measure
from measure import MB, ROOT, apt_install, die, log


# ---------------------------------------------------------------------------
# Plots
# ---------------------------------------------------------------------------

def points_for_plot(results, dataset):
    pts = []
    for tool, r in results[dataset].items():
        pts.append((tool, r["size"] / r["compress_s"] / MB, r["size"] / r["packed"]))
    return pts


def plot_matplotlib(chart):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    if chart["kind"] == "ratio":
        fig, axes = plt.subplots(1, len(chart["panels"]), figsize=(6 * len(chart["panels"]), 5))
        if len(chart["panels"]) == 1:
            axes = [axes]
        for ax, (title, pts) in zip(axes, chart["panels"]):
            for tool, speed, ratio in pts:
                mine = tool.startswith("vorp2")
                ax.scatter([speed], [ratio], color="tab:red" if mine else "tab:blue",
                           marker="o" if mine else "s")
            ax.set_xscale("log")
            ax.set_xlabel("compression speed, MB/s (log scale)")
            ax.set_ylabel("compression ratio (original / compressed)")
            ax.set_title(title)
            ax.grid(True, which="both", alpha=0.3)
            ax.margins(x=0.12, y=0.08)
            fig.canvas.draw()
            # Labels go beside their points; one that would cover an earlier
            # label tries the other sides.
            k = fig.dpi / 72.0  # display units per point
            marks = [ax.transData.transform((sp, ra)) for _, sp, ra in pts]
            placed = [(x - 4 * k, y - 4 * k, x + 4 * k, y + 4 * k) for x, y in marks]
            for tool, speed, ratio in sorted(pts, key=lambda p: -p[2]):
                px, py = ax.transData.transform((speed, ratio))
                w, h = 4.6 * len(tool) * k, 8 * k
                tries = [(dx, dy) for dy in (2, -10, 12, -20, 22, -30)
                         for dx in (6, -6 - w / k, -w / k / 2)]
                for dx, dy in tries:
                    box = (px + dx * k, py + dy * k, px + dx * k + w, py + dy * k + h)
                    inside = (ax.bbox.x0 < box[0] and box[2] < ax.bbox.x1 and
                              ax.bbox.y0 < box[1] and box[3] < ax.bbox.y1)
                    if inside and not any(box[0] < q[2] and q[0] < box[2] and box[1] < q[3] and
                                          q[1] < box[3] for q in placed):
                        break
                else:
                    dx, dy = tries[0]
                    box = (px + dx * k, py + dy * k, px + dx * k + w, py + dy * k + h)
                placed.append(box)
                ax.annotate(tool, (speed, ratio), textcoords="offset points", xytext=(dx, dy),
                            fontsize=8)
    else:
        fig, ax = plt.subplots(figsize=(6, 4.5))
        th = [r[0] for r in chart["rows"]]
        ax.plot(th, [r[1] for r in chart["rows"]], "o-", color="tab:red", label="vorp2 compress")
        ax.plot(th, [r[2] for r in chart["rows"]], "s-", color="tab:orange",
                label="vorp2 decompress")
        if all(r[3] is not None for r in chart["rows"]):
            ax.plot(th, [r[3] for r in chart["rows"]], "^--", color="tab:blue",
                    label="pigz compress")
        ax.set_xlabel("threads")
        ax.set_ylabel("MB/s")
        ax.set_title(chart["title"])
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(chart["out"], dpi=110)


def plot_gnuplot(chart, install):
    if shutil.which("gnuplot") is None and not (install and apt_install(["gnuplot-nox"])):
        raise RuntimeError("gnuplot is not available")
    d = tempfile.mkdtemp()
    script = ["set terminal pngcairo size %d,500 font ',9'" % (600 * max(1, len(chart.get("panels", [0])))),
              "set output '%s'" % chart["out"], "set grid"]
    if chart["kind"] == "ratio":
        script.append("set multiplot layout 1,%d" % len(chart["panels"]))
        for i, (title, pts) in enumerate(chart["panels"]):
            dat = os.path.join(d, "p%d.dat" % i)
            with open(dat, "w") as f:
                for tool, speed, ratio in pts:
                    f.write('%g %g "%s"\n' % (speed, ratio, tool))
            script += ["set title '%s'" % title.replace("'", ""), "set logscale x",
                       "set xlabel 'compression speed, MB/s (log scale)'",
                       "set ylabel 'compression ratio (original / compressed)'",
                       "plot '%s' using 1:2 with points pt 7 notitle, "
                       "'' using 1:2:3 with labels offset 1,0.6 left font ',8' notitle" % dat]
        script.append("unset multiplot")
    else:
        dat = os.path.join(d, "s.dat")
        with open(dat, "w") as f:
            for r in chart["rows"]:
                f.write("%d %g %g\n" % tuple(r[:3]))
        script += ["set title '%s'" % chart["title"], "set xlabel 'threads'", "set ylabel 'MB/s'",
                   "plot '%s' using 1:2 with linespoints title 'compress', "
                   "'' using 1:3 with linespoints title 'decompress'" % dat]
    with open(os.path.join(d, "plot.gp"), "w") as f:
        f.write("\n".join(script) + "\n")
    r = subprocess.run(["gnuplot", os.path.join(d, "plot.gp")], capture_output=True, text=True)
    shutil.rmtree(d)
    if r.returncode != 0 or not os.path.exists(chart["out"]):
        raise RuntimeError("gnuplot failed: " + r.stderr)


def draw(chart, install):
    """Draws one plot: matplotlib here, matplotlib under Debian's Python,
    matplotlib after installing it (install only), then gnuplot.  Fails the
    run otherwise."""
    if os.path.exists(chart["out"]):
        os.unlink(chart["out"])
    errors = []
    try:
        plot_matplotlib(chart)
        return "matplotlib"
    except Exception as e:  # noqa: BLE001 - any failure moves on to the next way
        errors.append("matplotlib in %s: %s" % (sys.executable, e))
    debian = "/usr/bin/python3"

    def under_debian_python():
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(chart, f)
        r = subprocess.run([debian, os.path.abspath(__file__), "--plot", f.name],
                           capture_output=True, text=True)
        os.unlink(f.name)
        if r.returncode == 0 and os.path.exists(chart["out"]):
            return True
        errors.append("matplotlib in %s: %s" % (debian, r.stderr.strip()[-300:]))
        return False

    if os.access(debian, os.X_OK):
        if os.path.realpath(debian) != os.path.realpath(sys.executable) and under_debian_python():
            return "matplotlib (%s)" % debian
        if install and apt_install(["python3-matplotlib"]) and under_debian_python():
            return "matplotlib (%s)" % debian
    try:
        plot_gnuplot(chart, install)
        return "gnuplot"
    except Exception as e:  # noqa: BLE001
        errors.append(str(e))
    die("could not draw %s:\n  %s" % (chart["out"], "\n  ".join(errors)))




# ---------------------------------------------------------------------------
# The report
# ---------------------------------------------------------------------------

def fmt_size(n):
    return "{:,}".format(n)


def fmt_mbps(size, secs):
    return "%.1f" % (size / secs / MB) if secs > 0 else "-"


def fmt_mib(kib):
    return "%.1f" % (kib / 1024.0)


def tool_table(res):
    lines = ["| tool | compressed bytes | ratio | bits/byte | compress MB/s | decompress MB/s "
             "| compress max RSS MiB | decompress max RSS MiB |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for tool, r in res.items():
        lines.append("| %s | %s | %.3f | %.3f | %s | %s | %s | %s |" % (
            tool, fmt_size(r["packed"]), r["size"] / r["packed"], 8.0 * r["packed"] / r["size"],
            fmt_mbps(r["size"], r["compress_s"]), fmt_mbps(r["size"], r["decompress_s"]),
            fmt_mib(r["compress_rss"]), fmt_mib(r["decompress_rss"])))
    return lines


def vorp2_table(res):
    lines = ["| level | decompress MB/s | max RSS MiB | decompress -s MB/s | max RSS MiB "
             "| test MB/s | max RSS MiB |", "|---|---:|---:|---:|---:|---:|---:|"]
    for tool, r in res.items():
        if not tool.startswith("vorp2"):
            continue
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            tool, fmt_mbps(r["size"], r["decompress_s"]), fmt_mib(r["decompress_rss"]),
            fmt_mbps(r["size"], r["decompress -s_s"]), fmt_mib(r["decompress -s_rss"]),
            fmt_mbps(r["size"], r["test_s"]), fmt_mib(r["test_rss"])))
    return lines


def bench_tables(rows, large_inputs):
    out = []
    names = [os.path.basename(f) for f in large_inputs]

    def get(key):
        return rows.get(key, {})

    def mbps(key):
        v = get(key).get("MBps")
        return "%.1f" % v if v else "-"

    def eng(key):
        v = get(key).get("engine_bytes")
        return "%.1f" % (v / 2 ** 20) if v else "-"

    out += ["| input | compress -1 | -5 | -9 | block sort (one 900k block) | decompress fast | "
            "decompress small |", "|---|---:|---:|---:|---:|---:|---:|"]
    for n in names:
        out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            n, mbps("compress/%s/L1" % n), mbps("compress/%s/L5" % n), mbps("compress/%s/L9" % n),
            mbps("blocksort/%s" % n), mbps("decompress/%s/fast" % n),
            mbps("decompress/%s/small" % n)))
    out += ["", "All figures MB/s of plain data. Engine memory (MiB held by the engine at its peak, "
            "counted through the allocation hooks):", "",
            "| input | compress -1 | -5 | -9 | decompress fast (-9 data) | decompress small |",
            "|---|---:|---:|---:|---:|---:|"]
    for n in names:
        out.append("| %s | %s | %s | %s | %s | %s |" % (
            n, eng("compress/%s/L1" % n), eng("compress/%s/L5" % n), eng("compress/%s/L9" % n),
            eng("decompress/%s/fast" % n), eng("decompress/%s/small" % n)))

    def stage(key, which):
        v = get(key).get(which)
        return "%.1f" % v if v else "-"

    out += ["", "Decompression by stage (MB/s of plain data, each stage timed alone): the block "
            "decoder (symbols, move-to-front, links; in the fast layout also the chain walk that "
            "puts the bytes in order) and the output stage (the rest of the chain, the run-length "
            "stage, the CRC).", "",
            "| input | fast: decoder | fast: output | small: decoder | small: output |",
            "|---|---:|---:|---:|---:|"]
    for n in names:
        f, sm = "decompress/%s/fast" % n, "decompress/%s/small" % n
        out.append("| %s | %s | %s | %s | %s |" % (
            n, stage(f, "decode_MBps"), stage(f, "output_MBps"), stage(sm, "decode_MBps"),
            stage(sm, "output_MBps")))
    pairs = [("one-shot compress, level 9", "compress", "`VO2_voBuffToBuffCompress`",
              "`vo2::compress`"),
             ("one-shot decompress", "decompress", "`VO2_voBuffToBuffDecompress`",
              "`vo2::decompress`"),
             ("stream write, level 9", "stream_write", "`VO2_voWrite` to a `FILE`",
              "`vo2::ostream`"),
             ("stream read", "stream_read", "`VO2_voRead` from a `FILE`", "`vo2::istream`")]
    out += ["", "The C++ layer beside the C calls it wraps, on the same data with the same settings. "
            "Each pair runs the C call and the C++ call back to back, alternating which goes "
            "first, and times both in thread CPU time, so that changes in the machine's load "
            "fall on both alike; the last column is the median over the pairs of C++ time / "
            "C time (1.000 = no cost), then the fastest C++ run over the fastest C run, "
            "which a burst of load on the machine disturbs least. The one-shot C decompression is given the exact plain size, "
            "which `vo2::decompress` has to find out: it grows its result as the data arrive "
            "(each growth zero-fills and copies the string), and any extra time on that line is "
            "the price of not knowing the size.", "",
            "| input | operation | C call | MB/s | C++ layer | MB/s | C++ / C time | fastest C++ / fastest C |",
            "|---|---|---|---:|---|---:|---:|---:|"]
    worst = [0.0, 0.0]
    for n in names:
        for what, key, cname, xname in pairs:
            r = get("pair/%s/%s" % (key, n))
            if not r:
                out.append("| %s | %s | %s | - | %s | - | - | - |" % (n, what, cname, xname))
                continue
            worst[0] = max(worst[0], r["cxx_over_c"] - 1)
            worst[1] = max(worst[1], r["cxx_over_c_fastest"] - 1)
            out.append("| %s | %s | %s | %.1f | %s | %.1f | %.3f (%d pairs) | %.3f |" % (
                n, what, cname, r["c_MBps"], xname, r["cxx_MBps"], r["cxx_over_c"], r["pairs"],
                r["cxx_over_c_fastest"]))
    return out, worst


def summary_table(results):
    """One line per tool: ratio and speeds on the two large inputs."""
    sets = [d for d in ("include.tar", "libs.tar") if results.get(d)]
    head = "| tool |" + "".join(" %s ratio | compress MB/s | decompress MB/s |" % d for d in sets)
    lines = [head, "|---|" + "---:|---:|---:|" * len(sets)]
    for tool in results[sets[0]]:
        row = "| %s |" % tool
        for d in sets:
            r = results[d].get(tool)
            if r is None:
                row += " - | - | - |"
                continue
            row += " %.2f | %s | %s |" % (r["size"] / r["packed"], fmt_mbps(r["size"], r["compress_s"]),
                                          fmt_mbps(r["size"], r["decompress_s"]))
        lines.append(row)
    return lines


README_BEGIN = "<!-- benchmark summary: written by bench/report.py -->"
README_END = "<!-- end of benchmark summary -->"


def update_readme(path, lines, when):
    """Replaces the summary between the two markers of the README, if both are there."""
    with open(path) as f:
        text = f.read()
    a, b = text.find(README_BEGIN), text.find(README_END)
    if a < 0 or b < a:
        log("README.md has no benchmark summary markers; not updated")
        return
    body = "\n".join(["", "Run of %s:" % when, ""] + lines + [""])
    text = text[:a + len(README_BEGIN)] + "\n" + body + text[b:]
    with open(path, "w") as f:
        f.write(text)


def targets_table(rows, previous, prev_sort, bench_rows, large_inputs):
    """The CPU-time ratios, and the block sort beside the earlier build's."""
    L = []
    if previous:
        L.append("| job | input | this build | earlier build | this ÷ earlier | CPU s |")
        L.append("|---|---|---:|---:|---:|---:|")
    else:
        L.append("| job | input | this build | CPU s |")
        L.append("|---|---|---:|---:|")
    for job, name, ratios, secs in rows:
        L.append("| %s | %s | %s | %.2f |" % (job, name, " | ".join("%.2f" % r for r in ratios), secs))
    if prev_sort:
        L.append("")
        L.append("The block sort alone (one 900k block, library benchmark), this build and the "
                 "earlier one run in turn; MB/s are medians, the last column the median of the "
                 "speed ratios round by round:")
        L.append("")
        L.append("| input | this build MB/s | earlier build MB/s | this ÷ earlier (speed) | rounds |")
        L.append("|---|---:|---:|---:|---:|")
        for f in large_inputs:
            r = prev_sort.get("blocksort/" + os.path.basename(f))
            if r:
                L.append("| %s | %.1f | %.1f | %.2f | %d |" % (os.path.basename(f), r["this"],
                                                            r["earlier"], r["ratio"], r["rounds"]))
    return L


def write_report(args, meta, results, large_inputs, bench_rows, bench_ctx, recover, scaling,
                 plot_tools, targets=None, prev_sort=None):
    L = []
    L.append("# Benchmarks")
    L.append("")
    L.append("Made by `python3 bench/report.py` on %s (machine time). "
             "Ratio is original size / compressed size (higher is better); MB/s are 10^6 bytes "
             "of plain data per second of wall time, the median of %d runs; memory is the "
             "maximum resident set size reported by `/usr/bin/time -v` over those runs."
             % (meta["date"], args.runs))
    L.append("")
    m = meta["machine"]
    L.append("## Machine and versions")
    L.append("")
    L.append("- CPU: %s, %d cores; RAM %s; %s." % (m["cpu"], m["cores"], m["ram"], m["os"]))
    L.append("- Load average when the run began: %.1f, %.1f, %.1f; when it ended: %.1f, %.1f, %.1f. "
             "Other work shared the machine, so absolute speeds carry noise of several per cent; "
             "the comparison between tools in one run is the useful part."
             % (tuple(m["load"]) + tuple(meta["load_end"])))
    L.append("- Compiler: %s (%s build); vorp2 %s, built from %s." % (
        meta["cxx"], meta["build_type"], meta["versions"]["vorp2"], meta["source"]))
    for k in measure.PEERS:
        L.append("- %s: %s" % (k, meta["versions"][k]))
    L.append("- All tools run on one thread except pigz, which uses every core (it is shown "
             "for reference). Commands read standard input and write standard output; "
             "decompressed output is written to a file on tmpfs and compared with the input.")
    L.append("")
    L.append("![ratio against compression speed](benchmarks.png)")
    L.append("")
    L.append("## Summary: the two large inputs")
    L.append("")
    L += summary_table(results)
    L.append("")
    first = True
    for dname, res in results.items():
        if not res:
            continue
        L.append("## %s" % dname)
        L.append("")
        size = next(iter(res.values()))["size"]
        if first:
            L.append("All %s bytes of the files in the corpus folder, each compressed and "
                     "decompressed on its own; sizes and times are summed, memory is the largest. "
                     "Most of these files are small, so the start of each process weighs on "
                     "the speeds." % fmt_size(size))
            first = False
        else:
            L.append("%s bytes." % fmt_size(size))
        L.append("")
        L += tool_table(res)
        L.append("")
        L += vorp2_table(res)
        L.append("")
    L.append("## Library benchmark (`vo2_bench`)")
    L.append("")
    L.append("`build/bench/vo2_bench` (Google Benchmark) on the large inputs, through the library "
             "calls without files or processes: median of %d repetitions in random order, "
             "CPU time. libvo2 is the %s build above; Google Benchmark itself "
             "is the distribution's %s build, which affects only its timing loop around "
             "iterations of a second or more." % (args.bench_reps,
                                                   meta["build_type"],
                                                   bench_ctx.get("library_build_type", "?")))
    L.append("")
    tables, worst = bench_tables(bench_rows, large_inputs)
    L += tables
    L.append("")
    L.append("Largest cost of the C++ layer over the C calls in this run: %.1f%% of the time "
             "(median of %d pairs), %.1f%% between the fastest runs of each side."
             % (100 * worst[0], args.pairs, 100 * worst[1]))
    L.append("")
    if targets:
        L.append("## CPU time side by side")
        L.append("")
        L.append("Single-thread CPU time (user + system) of whole commands, as ratios: vorp2 "
                 "against gzip doing the same job on the same input (level-9 files for the "
                 "decompressions), and level 1 against level 9. The commands run in turn, one "
                 "round after another (%d rounds after one unmeasured), and each figure is the "
                 "median of the ratios taken round by round, so that the machine's drifts fall "
                 "on both sides alike.%s" % (args.target_rounds,
                 " The earlier build is %s, run in the same rounds." % args.previous_label
                 if args.previous else ""))
        L.append("")
        L += targets_table(targets, args.previous, prev_sort, bench_rows, large_inputs)
        L.append("")
    L.append("## vorp2recover")
    L.append("")
    L.append("`vorp2recover` on include.tar compressed with `vorp2 -9` (%s bytes, cut into %d "
             "files): %.2f s, %.1f MB/s of compressed input (median of %d runs)."
             % (fmt_size(recover["packed"]), recover["pieces"], recover["seconds"],
                recover["MBps"], args.runs))
    L.append("")
    if scaling:
        L.append("## Thread scaling")
        L.append("")
        L.append("`vorp2 --threads=N`, as measured by `bench/parallel_scaling.*` (its input and "
                 "method are described in that file):")
        L.append("")
        L.append("| threads | compress MB/s | decompress MB/s | pigz compress MB/s "
                 "| pigz decompress MB/s |")
        L.append("|---:|---:|---:|---:|---:|")
        for th, c, d, pc, pd in scaling:
            L.append("| %d | %.1f | %.1f | %s | %s |" % (
                th, c, d, "%.1f" % pc if pc is not None else "-",
                "%.1f" % pd if pd is not None else "-"))
        L.append("")
        L.append("![speed against threads](scaling.png)")
        L.append("")
    L.append("## Reproducing")
    L.append("")
    L.append("```sh")
    L.append("cmake --workflow --preset default    # needs libbenchmark-dev for vo2_bench")
    L.append("python3 bench/report.py              # about %d minutes; writes docs/benchmarks.*"
             % max(1, round(meta["minutes"])))
    L.append("```")
    L.append("")
    L.append("The script rebuilds the programs in `build/` (`--build DIR` for another folder, "
             "`--no-build` to use them as they are), makes the large inputs with "
             "`bench/make_inputs.sh` (a 40 MB tar of /usr/include and a 30 MB tar of shared "
             "libraries, so they differ from machine to machine), stops with their names if "
             "compressors are missing (`--install` installs them with apt-get), and stops with a message if any command fails or any output "
             "differs from its input. `--runs N` sets the runs per figure (default 3). "
             "`--previous DIR` names the build folder of an earlier commit (for example a "
             "`git worktree` of it built with the default preset) to measure beside this one. "
             "Plots: %s." % ", ".join(sorted(set(plot_tools))))
    L.append("")
    with open(os.path.join(args.out, "benchmarks.md"), "w") as f:
        f.write("\n".join(L))


def main():
    ap = argparse.ArgumentParser(description="vorp2 benchmark report")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="build folder (default build/)")
    ap.add_argument("--source", default=ROOT,
                    help="source tree to build (default this one); e.g. an export of one commit")
    ap.add_argument("--source-label", help="how the report names --source (default: its commit)")
    ap.add_argument("--data", help="folder of the large inputs (default BUILD/bench-data)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--bench-reps", type=int, default=3,
                    help="repetitions of each library benchmark (default 3)")
    ap.add_argument("--pairs", type=int, default=10,
                    help="alternating C and C++ runs per layer comparison (default 10)")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--no-readme", action="store_true",
                    help="leave the summary table in README.md as it is")
    ap.add_argument("--quick", action="store_true",
                    help="only vorp2 -9 (also with --progress) and gzip -6 on the large inputs "
                         "(for trying the script)")
    ap.add_argument("--corpus", help="folder of the corpus files (default: the build's "
                    "VO2_CORPUS_DIR)")
    ap.add_argument("--install", action="store_true",
                    help="install missing compressors, /usr/bin/time and plotting packages "
                    "with apt-get")
    ap.add_argument("--previous", help="build folder of an earlier commit, measured beside "
                    "this one (CPU-time ratios and the block sort)")
    ap.add_argument("--previous-label", help="how the report names --previous (default: its "
                    "folder)")
    ap.add_argument("--target-rounds", type=int, default=7,
                    help="rounds of the CPU-time comparison (default 7)")
    ap.add_argument("--plot", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.plot:
        with open(args.plot) as f:
            plot_matplotlib(json.load(f))
        return
    if args.runs < 3 and not args.quick:
        die("--runs must be at least 3 (figures are medians)")
    # vorp2 takes default flags (and file names) from these two variables: a
    # user's settings must not change what is measured.
    for var in ("VORP2", "VORP"):
        os.environ.pop(var, None)
    build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out)
    start = time.time()
    meta = {"machine": measure.machine(),
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M")}

    measure.ensure_programs(args.install)
    if not args.no_build:
        log("building in " + build)
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            measure.run_checked(["cmake", "-S", args.source, "-B", build, "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Release", "-DVO2_BUILD_TESTS=OFF"],
                        stdout=subprocess.DEVNULL)
        measure.run_checked(["cmake", "--build", build, "--target", "vorp2", "vorp2recover", "vo2_bench"],
                    stdout=subprocess.DEVNULL)
    vorp2 = os.path.join(build, "cli", "vorp2")
    recover = os.path.join(build, "recover", "vorp2recover")
    bench = os.path.join(build, "bench", "vo2_bench")
    for p in (vorp2, recover, bench):
        if not os.access(p, os.X_OK):
            die(p + " is missing (build it first; vo2_bench needs libbenchmark-dev)")
    meta["cxx"], meta["build_type"] = measure.compilers(build)
    meta["versions"] = measure.versions(vorp2)
    meta["source"] = args.source_label or measure.describe_source(args.source)
    corpus = os.path.abspath(args.corpus) if args.corpus else measure.corpus_dir(build)
    data_dir = os.path.abspath(args.data) if args.data else os.path.join(build, "bench-data")
    measure.run_checked(["bash", os.path.join(ROOT, "bench", "make_inputs.sh"), data_dir],
                stdout=subprocess.DEVNULL)
    large = [os.path.join(data_dir, "include.tar"), os.path.join(data_dir, "libs.tar")]
    for f in large:
        if os.path.getsize(f) < 1000000:
            die(f + " is too small; remove it and run again")

    scratch_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    scratch = tempfile.mkdtemp(prefix="vo2-report-", dir=scratch_root)
    try:
        log("command-line tools")
        results = measure.measure_all(vorp2, corpus, large, args.runs, scratch, args.quick)
        log("library benchmark")
        bench_rows, bench_ctx = measure.run_vo2_bench(bench, large, args.bench_reps, "engine")
        layer_rows, _ = measure.run_vo2_bench(bench, large, 1, "layers", args.pairs)
        bench_rows.update(layer_rows)
        prev_sort = None
        previous_vorp2 = None
        if args.previous:
            previous_vorp2 = os.path.join(os.path.abspath(args.previous), "cli", "vorp2")
            prev_bench = os.path.join(os.path.abspath(args.previous), "bench", "vo2_bench")
            for p in (previous_vorp2, prev_bench):
                if not os.access(p, os.X_OK):
                    die(p + " is missing")
            args.previous_label = args.previous_label or os.path.abspath(args.previous)
            log("block sort beside the earlier build's")
            prev_sort = measure.paired_sort(bench, prev_bench, large, args.target_rounds)
        log("CPU time side by side")
        targets = measure.cpu_targets(vorp2, previous_vorp2, large, args.target_rounds, scratch)
        log("vorp2recover")
        rec = measure.measure_recover(recover, vorp2, large[0], args.runs, scratch)
        log("thread scaling")
        scaling = measure.parallel_scaling(args.source, build, vorp2, large[0])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    meta["load_end"] = os.getloadavg()
    meta["minutes"] = (time.time() - start) / 60
    os.makedirs(args.out, exist_ok=True)
    panels = [(d, points_for_plot(results, d)) for d in
              (list(results)[0], "include.tar", "libs.tar") if results.get(d)]
    plot_tools = [draw({"kind": "ratio", "panels": panels,
                        "out": os.path.join(args.out, "benchmarks.png")}, args.install)]
    if scaling:
        plot_tools.append(draw({"kind": "scaling", "rows": scaling,
                                "title": "vorp2 --threads=N on include.tar, level 9",
                                "out": os.path.join(args.out, "scaling.png")}, args.install))
    write_report(args, meta, results, large, bench_rows, bench_ctx, rec, scaling, plot_tools,
                 targets, prev_sort)
    with open(os.path.join(args.out, "benchmarks.json"), "w") as f:
        json.dump({"meta": meta, "tools": results, "vo2_bench": bench_rows,
                   "cpu_targets": targets, "previous_blocksort": prev_sort,
                   "vorp2recover": rec, "scaling": scaling}, f, indent=1)
    if not args.no_readme:
        update_readme(os.path.join(ROOT, "README.md"), summary_table(results),
                      "%s, %s" % (meta["date"], meta["source"]))
    log("wrote %s/benchmarks.md and .png in %.1f minutes" % (args.out, meta["minutes"]))


if __name__ == "__main__":
    main()
