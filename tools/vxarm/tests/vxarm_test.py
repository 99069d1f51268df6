#!/usr/bin/env python3
"""Tests of the ARM record reader on a small fixture: percentiles, the blocked share, the two
groupings, skipped lines, and the histogram through a stand-in gnuplot."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), "vxarm.py")
FIXTURE = os.path.join(HERE, "records.jsonl")
sys.path.insert(0, os.path.dirname(HERE))
import vxarm  # noqa: E402

# Writes the PNG signature to the file the script's "set output" names, and keeps the
# script beside it; "-e" probes (the pngcairo check) fail, so the plain png terminal is used.
FAKE_GNUPLOT = """#!/usr/bin/env python3
import re, shutil, sys
if sys.argv[1] == "-e":
    sys.exit(1)
text = open(sys.argv[1]).read()
out = re.search(r"set output '([^']*)'", text).group(1)
open(out, "wb").write(b"\\x89PNG\\r\\n\\x1a\\n")
shutil.copy(sys.argv[1], out + ".script")
"""


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def table(output, title):
    """{name: [count, p50, p90, p99, blocked%]} of the table under `title`."""
    rows = {}
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    for line in lines[start + 1:]:
        if not line.strip():
            break
        parts = line.split()
        rows[parts[0]] = [int(parts[1])] + [float(p) for p in parts[2:5]] + [
            float(parts[5].rstrip("%"))]
    return rows


class Summary(unittest.TestCase):
    def test_per_transaction_type(self):
        result = run(FIXTURE)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = table(result.stdout, "transaction type")
        # 14 WebRequest records: 0.1 to 0.4 ms and 1 to 10 ms; the 7th, 13th and 14th
        # smallest are the nearest-rank p50, p90 and p99.
        self.assertEqual(rows["WebRequest"], [14, 3.0, 9.0, 10.0, 49.3])
        self.assertEqual(rows["Other"], [1, 5.0, 5.0, 5.0, 0.0])
        self.assertEqual(len(rows), 2)

    def test_per_server_name(self):
        rows = table(run(FIXTURE).stdout, "server name")
        self.assertEqual(rows["shop.example.com"], [10, 5.0, 9.0, 10.0, 50.0])
        self.assertEqual(rows["api.example.com"], [4, 0.2, 0.4, 0.4, 10.0])
        self.assertEqual(rows["-"], [1, 5.0, 5.0, 5.0, 0.0])  # no ServerName context

    def test_lines_that_are_not_records_are_counted(self):
        self.assertIn("skipped 2 line(s)", run(FIXTURE).stderr)

    def test_several_files_add_up(self):
        rows = table(run(FIXTURE, FIXTURE).stdout, "transaction type")
        self.assertEqual(rows["WebRequest"][0], 28)

    def test_a_missing_file_fails(self):
        result = run(os.path.join(HERE, "no-such-file.jsonl"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("vxarm:", result.stderr)


class Percentile(unittest.TestCase):
    def test_nearest_rank(self):
        for values, p, expected in (([1, 2, 3, 4], 50, 2), ([1, 2, 3, 4], 90, 4),
                                    ([1, 2, 3, 4], 99, 4), ([7], 50, 7), ([1, 2], 1, 1)):
            self.assertEqual(vxarm.percentile(values, p), expected, (values, p))


class Histogram(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.gnuplot = os.path.join(self.dir.name, "gnuplot")
        with open(self.gnuplot, "w") as f:
            f.write(FAKE_GNUPLOT)
        os.chmod(self.gnuplot, os.stat(self.gnuplot).st_mode | stat.S_IXUSR)

    def tearDown(self):
        self.dir.cleanup()

    def test_bins_and_png(self):
        png = os.path.join(self.dir.name, "latency.png")
        result = run(FIXTURE, "--histogram", png, "--bins", "10", "--gnuplot", self.gnuplot)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(4), b"\x89PNG")
        with open(os.path.join(self.dir.name, "latency.dat")) as f:
            bins = [line.split() for line in f if not line.startswith("#")]
        self.assertEqual(len(bins), 10)
        # Bins of 1 ms up to the largest time, 10 ms: a time on an edge counts in the bin above
        # it, the largest in the last bin; two records take 5 ms.
        self.assertEqual([int(b[2]) for b in bins], [4, 1, 1, 1, 1, 2, 1, 1, 1, 2])
        self.assertEqual(sum(int(b[2]) for b in bins), 15)
        with open(png + ".script") as f:
            script = f.read()
        self.assertIn("set terminal png ", script)
        self.assertIn(f"set output '{png}'", script)
        self.assertIn("latency.dat", script)

    def test_gnuplot_failing_or_missing_exits_2(self):
        png = os.path.join(self.dir.name, "latency.png")
        for gnuplot in ("/bin/false", os.path.join(self.dir.name, "absent")):
            result = run(FIXTURE, "--histogram", png, "--gnuplot", gnuplot)
            self.assertEqual(result.returncode, 2, gnuplot)
            self.assertIn("vxarm:", result.stderr)


if __name__ == "__main__":
    unittest.main()
