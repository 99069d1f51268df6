#!/usr/bin/env python3
"""Summarises the transaction records of our ARM agent (platform/arm4).

The agent writes one JSON object per line to the file named by VX_ARM4_RECORD. This tool
reads one or more such files and prints, per transaction type and per server name (the
"ServerName" context value, "-" when absent), the count, the 50th, 90th and 99th percentile
of the response time in milliseconds, and the share of the response time spent blocked on
application servers. With --histogram it also draws the response times as a PNG with
gnuplot.

  vxarm.py records.jsonl [more.jsonl ...] [--histogram out.png] [--bins N]
           [--gnuplot PATH]

Lines that are not records (torn or foreign) are skipped and counted on standard error.
Exit status: 0, or 1 when no file could be read, 2 when gnuplot failed.
"""

import argparse
import json
import math
import os
import subprocess
import sys


def read_records(paths):
    """The records of all files, in order, and the number of lines that were skipped."""
    records = []
    skipped = 0
    for path in paths:
        with open(path, encoding="ascii", errors="replace") as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    record = json.loads(line)
                except ValueError:
                    skipped += 1
                    continue
                if not isinstance(record, dict) or not isinstance(
                        record.get("response_us"), (int, float)):
                    skipped += 1
                    continue
                records.append(record)
    return records, skipped


def percentile(sorted_values, p):
    """Nearest-rank percentile: the smallest value with at least p% of the values at or
    below it. [1, 2, 3, 4] gives 2 for p50, 4 for p90 and p99."""
    if not sorted_values:
        return float("nan")
    rank = max(1, math.ceil(p / 100.0 * len(sorted_values)))
    return sorted_values[rank - 1]


def summarise(records, key):
    """Rows (name, count, p50 ms, p90 ms, p99 ms, blocked share) grouped by key(record),
    sorted by name."""
    groups = {}
    for r in records:
        groups.setdefault(key(r), []).append(r)
    rows = []
    for name in sorted(groups):
        group = groups[name]
        times = sorted(r["response_us"] / 1000.0 for r in group)
        total = sum(r["response_us"] for r in group)
        blocked = sum(r.get("blocked_us", 0) or 0 for r in group)
        share = blocked / total if total > 0 else 0.0
        rows.append((name, len(group), percentile(times, 50), percentile(times, 90),
                     percentile(times, 99), share))
    return rows


def transaction_type(record):
    return record.get("transaction") or "-"


def server_name(record):
    context = record.get("context")
    value = context.get("ServerName") if isinstance(context, dict) else None
    return value if value else "-"


def format_table(title, rows):
    width = max([len(title)] + [len(r[0]) for r in rows])
    lines = [f"{title:<{width}} {'count':>8} {'p50 ms':>10} {'p90 ms':>10} {'p99 ms':>10} "
             f"{'blocked':>8}"]
    for name, count, p50, p90, p99, share in rows:
        lines.append(f"{name:<{width}} {count:>8} {p50:>10.3f} {p90:>10.3f} {p99:>10.3f} "
                     f"{share * 100:>7.1f}%")
    return "\n".join(lines)


def histogram(times_ms, bins):
    """(lower edge, upper edge, count) of `bins` equal bins from 0 to the largest time."""
    top = max(times_ms) if times_ms else 0.0
    if top <= 0:
        top = 1.0
    width = top / bins
    counts = [0] * bins
    for t in times_ms:
        counts[min(bins - 1, int(t / width))] += 1
    return [(i * width, (i + 1) * width, counts[i]) for i in range(bins)]


def draw_histogram(times_ms, bins, png, gnuplot):
    """Writes the bins beside the PNG (<png>.dat, <png>.gp) and runs gnuplot on them.
    True when gnuplot succeeded."""
    base = os.path.splitext(png)[0]
    data = base + ".dat"
    script = base + ".gp"
    with open(data, "w") as f:
        f.write("# lower_ms upper_ms count\n")
        for low, high, count in histogram(times_ms, bins):
            f.write(f"{low:.6f} {high:.6f} {count}\n")
    try:
        probe = subprocess.run([gnuplot, "-e", "set terminal pngcairo"], capture_output=True)
        terminal = "pngcairo" if probe.returncode == 0 else "png"
    except OSError as e:
        print(f"vxarm: cannot run {gnuplot}: {e}", file=sys.stderr)
        return False
    lines = [f"set terminal {terminal} size 900,500",
             f"set output '{png}'",
             "set termoption noenhanced",
             f"set title 'Response time of {len(times_ms)} transactions'",
             "set xlabel 'response time, ms'",
             "set ylabel 'transactions'",
             "set style fill solid 0.6",
             "set boxwidth 0.9 relative",
             "set yrange [0:*]",
             f"plot '{data}' using (($1+$2)/2):3:($2-$1) with boxes notitle"]
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    try:
        result = subprocess.run([gnuplot, script])
    except OSError as e:
        print(f"vxarm: cannot run {gnuplot}: {e}", file=sys.stderr)
        return False
    if result.returncode != 0:
        print(f"vxarm: gnuplot failed; its input is in {data} and {script}", file=sys.stderr)
        return False
    return True


def main(argv):
    parser = argparse.ArgumentParser(description="Summarise the records of our ARM agent.")
    parser.add_argument("files", nargs="+", help="record files (JSON lines)")
    parser.add_argument("--histogram", metavar="PNG", help="draw response times into PNG")
    parser.add_argument("--bins", type=int, default=20, help="histogram bins (default 20)")
    parser.add_argument("--gnuplot", default="gnuplot", help="the gnuplot to run")
    args = parser.parse_args(argv)
    if args.bins < 1:
        parser.error("--bins must be at least 1")
    try:
        records, skipped = read_records(args.files)
    except OSError as e:
        print(f"vxarm: {e}", file=sys.stderr)
        return 1
    if skipped:
        print(f"vxarm: skipped {skipped} line(s) that are not records", file=sys.stderr)
    print(format_table("transaction type", summarise(records, transaction_type)))
    print()
    print(format_table("server name", summarise(records, server_name)))
    if args.histogram:
        times = [r["response_us"] / 1000.0 for r in records]
        if not draw_histogram(times, args.bins, args.histogram, args.gnuplot):
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
