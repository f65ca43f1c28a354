"""Checks what vantrel_ann wrote into a work directory against itself: the
table's queries per second, the ratios and the plot must all come from the
side-by-side sweep (<stem>-curve.csv, every engine in one process taking
turns), the 1-thread rows of <stem>-side-by-side.csv must be that same
sweep, the 1- and 2-thread builds must be timed over the same vectors, and
the curves must be monotone in ef or the output must say they are not. The
demo's run has Vantrel in full and in quantized precision, each a row of its
own, beside hnswlib.

Usage: python3 bench/ann/check_results.py WORK_DIR STEM
(scripts/demo --small runs it on its output.txt)."""

import csv
import math
import pathlib
import re
import shutil
import sys

TARGETS = (0.90, 0.95, 0.99)
PEERS = ("hnswlib", "FAISS HNSWFlat")
PRECISIONS = {"Vantrel": "full", "Vantrel half": "half", "Vantrel quantized": "quantized"}
NAME_WIDTH = 17  # the table's first column


def qps_at(curve, target):
    """As bench::qps_at: interpolated in log rate between neighbouring efs."""
    for i, (_, recall, qps) in enumerate(curve):
        if recall < target:
            continue
        if i == 0:
            return qps
        _, a_recall, a_qps = curve[i - 1]
        if recall <= a_recall:
            return qps
        t = (target - a_recall) / (recall - a_recall)
        return math.exp(math.log(a_qps) + t * (math.log(qps) - math.log(a_qps)))
    return None


def close(a, b, tolerance):
    return abs(a - b) <= tolerance * max(abs(a), abs(b), 1e-9)


def main(work, stem):
    work = pathlib.Path(work)
    problems = []

    curves = {}
    with open(work / f"{stem}-curve.csv") as f:
        for row in csv.DictReader(f):
            curves.setdefault(row["system"], []).append(
                (int(row["ef"]), float(row["recall_at_10"]), float(row["queries_per_second"])))
    for system in ("Vantrel", "Vantrel quantized", "hnswlib"):
        if system not in curves:
            problems.append(f"{stem}-curve.csv has no {system} curve")
    output = (work / "output.txt").read_text()

    # The precision timed beside the peers (--precision) is the one whose ratio
    # line has the build times, and the one in the 2-thread comparison.
    chosen = re.search(r"^(Vantrel[\w ]*) / hnswlib, .*; build on 1 thread", output, re.M)
    chosen = chosen.group(1) if chosen else None
    if chosen not in PRECISIONS:
        problems.append(f"no ratio line of Vantrel to hnswlib with the build times (found {chosen!r})")

    # The 1-thread rows of the Vantrel/hnswlib CSV are the same measurement.
    with open(work / f"{stem}-side-by-side.csv") as f:
        rows = [row for row in csv.DictReader(f) if row["threads"] == "1"]
    for row in rows:
        ef = int(row["ef"])
        for system, column in (("hnswlib", "hnswlib_qps"), (chosen, "vantrel_qps")):
            swept = {e: q for e, _, q in curves.get(system, [])}
            if ef not in swept or not close(swept[ef], float(row[column]), 1e-4):
                problems.append(f"1 thread, ef {ef}: {system} {row[column]} q/s in the side-by-side CSV, "
                                f"{swept.get(ef)} in the table's sweep")
    if not rows:
        problems.append(f"{stem}-side-by-side.csv has no 1-thread rows")

    # The summary's rates and the printed table are the sweep's.
    with open(work / f"{stem}-summary.csv") as f:
        summary = list(csv.DictReader(f))
    for row in summary:
        system = row["system"]
        if row["build_1_thread_s"] != "nan" and row["build_2_threads_s"] == "nan":
            problems.append(f"{system}: a 1-thread build time without a 2-thread one over the same vectors")
        # Table rows: the name in its column, then the cells; the rates after "|".
        table_line = next((line for line in output.splitlines()
                           if line[:NAME_WIDTH].rstrip() == system and "|" in line), None)
        cells = table_line.split("|")[1].split() if table_line else []
        for i, target in enumerate(TARGETS):
            expected = qps_at(curves.get(system, []), target)
            stored = row[f"qps_at_{target}"]
            if expected is None:
                if stored != "-":
                    problems.append(f"{system} @{target}: {stored} in the summary, never reached in the sweep")
                continue
            if stored == "-" or abs(float(stored) - expected) > 0.6:
                problems.append(f"{system} @{target}: {stored} in the summary, {expected:.1f} from the sweep")
            if len(cells) != 3 or not cells[i].rstrip("*").isdigit() or abs(int(cells[i].rstrip("*")) - expected) > 1:
                problems.append(f"{system} @{target}: the table shows {cells[i] if len(cells) == 3 else '?'}, "
                                f"the sweep gives {expected:.0f}")

    # The ratios printed are the sweep's: each precision's to each peer, and
    # each lower precision's to full at the same ef.
    for system in PRECISIONS:
        for peer in PEERS:
            if system not in curves or peer not in curves:
                continue
            line = next((l for l in output.splitlines() if l.startswith(f"{system} / {peer}, ")), None)
            if line is None:
                problems.append(f"no {system} / {peer} line")
                continue
            for target, shown in re.findall(r"@(0\.\d\d) ([\d.]+)x", line):
                v, p = qps_at(curves[system], float(target)), qps_at(curves[peer], float(target))
                if v is None or p is None or abs(float(shown) - v / p) > 0.006:
                    problems.append(f"{system} / {peer} @{target}: {shown}x shown, the sweep gives "
                                    f"{(v / p) if v and p else None}")
    for system, precision in PRECISIONS.items():
        if precision == "full" or system not in curves or "Vantrel" not in curves:
            continue
        line = next((l for l in output.splitlines()
                     if l.startswith(f"{precision.capitalize()} precision against full, same ef:")), None)
        if line is None:
            problems.append(f"no line of {precision} precision against full")
            continue
        full = {ef: (recall, qps) for ef, recall, qps in curves["Vantrel"]}
        other = {ef: (recall, qps) for ef, recall, qps in curves[system]}
        for ef, points, ratio in re.findall(r"ef (\d+): recall ([+-][\d.]+) points, qps ([\d.]+)x", line):
            (f_recall, f_qps), (o_recall, o_qps) = full[int(ef)], other[int(ef)]
            if abs(float(points) - 100 * (o_recall - f_recall)) > 0.006 or abs(float(ratio) - o_qps / f_qps) > 0.006:
                problems.append(f"{precision} against full at ef {ef}: {points} points, {ratio}x shown, the sweep "
                                f"gives {100 * (o_recall - f_recall):+.2f}, {o_qps / f_qps:.2f}x")
    # The sweep printed is the one the table and the plot use, rate for rate
    # (extra rounds may better a rate after its ef was first measured).
    printed = [line for line in output.splitlines() if re.match(r"^  ef +\d+:  ", line)]
    if not printed:
        problems.append("the output prints no side-by-side sweep")
    for line in printed:
        ef = int(re.match(r"^  ef +(\d+):", line).group(1))
        for system, curve in curves.items():
            shown = re.search(rf"  {re.escape(system)} ([\d.]+) (\d+) q/s", line)
            swept = next(((r, q) for e, r, q in curve if e == ef), None)
            if shown is None or swept is None:
                problems.append(f"ef {ef}: the printed sweep has no {system} point")
                continue
            if abs(float(shown.group(1)) - swept[0]) > 6e-5 or abs(int(shown.group(2)) - swept[1]) > 0.6:
                problems.append(f"ef {ef}: {system} printed {shown.group(1)} {shown.group(2)} q/s, the table's "
                                f"sweep has {swept[0]:.4f} {swept[1]:.0f} q/s")
    with open(work / f"{stem}-side-by-side.csv") as f:
        csv_rows = {(int(row["threads"]), int(row["ef"])): row for row in csv.DictReader(f)}
    for threads, ef, hq, vq in re.findall(
            r"^  (\d+) threads? ef +(\d+): hnswlib recall [\d.]+ +(\d+) q/s \| Vantrel recall [\d.]+ +(\d+) q/s",
            output, re.M):
        row = csv_rows.get((int(threads), int(ef)))
        if row is None or abs(float(row["hnswlib_qps"]) - int(hq)) > 0.6 or abs(float(row["vantrel_qps"]) - int(vq)) > 0.6:
            problems.append(f"{threads} threads, ef {ef}: printed {hq} and {vq} q/s, the CSV has "
                            f"{row and row['hnswlib_qps']} and {row and row['vantrel_qps']}")
    if "one after the other" in output:
        problems.append("the output still shows a sweep of one engine after the other")

    # The plot draws the sweep, rates on a log scale.
    script = (work / f"{stem}-recall-qps.gnuplot").read_text()
    blocks = re.findall(r"\$d\d+ << EOD\n(.*?)EOD\n", script, re.S)
    titles = re.findall(r"title '([^']*)'", script.split("\nplot ")[1])
    if len(blocks) != len(curves) or len(titles) != len(curves):
        problems.append(f"the plot has {len(blocks)} curves, the sweep {len(curves)}")
    for title, block in zip(titles, blocks):
        plotted = [tuple(map(float, line.split())) for line in block.strip().splitlines()]
        swept = [(r, q) for _, r, q in curves.get(title, [])]
        if len(plotted) != len(swept) or not all(close(a, c, 1e-4) and close(b, d, 1e-4)
                                                 for (a, b), (c, d) in zip(plotted, swept)):
            problems.append(f"the plot's {title} curve is not the sweep's")
    if "set logscale y" not in script:
        problems.append("the plot's rates are not on a log scale")
    # The recall axis starts just below the lowest recall measured (within
    # 0.06), so the curves span the plot.
    lowest = min((r for curve in curves.values() for _, r, _ in curve), default=0.0)
    low = re.search(r"set xrange \[([\d.]+):", script)
    if not low or not lowest - 0.06 <= float(low.group(1)) <= lowest:
        problems.append(f"the plot's recall axis starts at {low and low.group(1)}, not just below the lowest "
                        f"recall measured, {lowest:.4f}")
    if shutil.which("gnuplot"):
        png = work / f"{stem}-recall-qps.png"
        if not png.exists() or png.stat().st_size == 0 or f"plot: {png}" not in output:
            problems.append(f"no plot drawn at {png}")

    # Monotone in ef, or said not to be.
    for system, curve in curves.items():
        rises = [curve[i][0] for i in range(1, len(curve)) if curve[i][2] > curve[i - 1][2]]
        if rises and "Not monotone in ef" not in output:
            problems.append(f"{system}'s rate rises with ef at {rises} and the output does not say so")

    for problem in problems:
        print("check_results:", problem, file=sys.stderr)
    if problems:
        return 1
    print(f"check_results: the table, the ratios and the plot in {work} come from the side-by-side sweep")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
