#!/usr/bin/env python3
"""Prints the comparison table of bench/compare (and of the scripts it calls at its end)
from a results file of "key server value" lines, as medians over the runs.

Usage: table.py RESULTS [--no-header] < rows

Each line of rows is one row, fields separated by "|":
  rate|label|unit|key        a measured rate: <key>_rate (scaled: unit "MB/s" takes
                             <key>_bytes), with its p99 latency (<key>_p99, us) and the
                             server CPU per operation (<key>_cpu, us) beside it; <key>_err
                             and <key>_busy (client CPUs busy, percent) give notes
  value|label|unit|key|scale|better   one figure (memory): <key> times scale
  note|text                  a note printed under the table
"""
import os
import statistics
import sys

BUSY_LIMIT = 90  # percent of the client CPUs; above it the client may have been the limit
SERVERS = ("keldonws", "nginx")


def load(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, server, value = line.split()
            values.setdefault(key, {}).setdefault(server, []).append(float(value))
    return values


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    header = "--no-header" not in sys.argv
    values = load(args[0])

    def med(key, server):
        v = values.get(key, {}).get(server, [])
        return statistics.median(v) if v else 0.0

    def total(key, server):
        return int(sum(values.get(key, {}).get(server, [])))

    def ratio(k, n):
        return f"{k / n:6.2f}" if n else "     -"

    def num(x):
        return f"{x:9.2f}" if abs(x) < 100 else f"{x:9.0f}"

    if header:
        runs = os.environ.get("BENCH_RUNS", "?")
        secs = os.environ.get("BENCH_SECONDS", "?")
        cores = os.environ.get("BENCH_CORES", "?")
        client = os.environ.get("BENCH_CLIENT_CORES", "?")
        print(f"keldonws vs nginx on the same CPUs ({cores}; load generators on {client}); loopback;")
        print(f"median of {runs} runs of {secs} s each, taken in turn. ratio = keldonws / nginx.")
        print("Rates: higher is better; p99 latency and server CPU per operation (user + system time of")
        print("all its processes over the run): lower is better. Compare ratios, not absolute numbers:")
        print("other load on the machine moves both servers alike.")
        print()
        top = f"{'':<38} {'':<6} {'rate':^26} | {'p99 latency, ms':^26} | {'server CPU, us per op':^26}"
        head = f"{'measurement':<38} {'unit':<6}" + (f" {'keldonws':>9} {'nginx':>9} {'ratio':>6} |" * 3)[:-2]
        print(top)
        print(head)
        print("-" * len(head))
    notes = []
    for line in sys.stdin:
        f = line.rstrip("\n").split("|")
        if not f or not f[0]:
            continue
        if f[0] == "note":
            notes.append(f[1])
            continue
        label, unit, key = f[1], f[2], f[3]
        if f[0] == "value":
            scale = float(f[4])
            k, n = med(key, "keldonws") * scale, med(key, "nginx") * scale
            print(f"{label:<38} {unit:<6} {num(k)} {num(n)} {ratio(k, n)}  ({f[5]} is better)")
            continue
        if unit == "MB/s":
            k, n = med(f"{key}_bytes", "keldonws") / 1048576, med(f"{key}_bytes", "nginx") / 1048576
        else:
            k, n = med(f"{key}_rate", "keldonws"), med(f"{key}_rate", "nginx")
        pk, pn = med(f"{key}_p99", "keldonws") / 1000, med(f"{key}_p99", "nginx") / 1000
        ck, cn = med(f"{key}_cpu", "keldonws"), med(f"{key}_cpu", "nginx")
        print(f"{label:<38} {unit:<6} {num(k)} {num(n)} {ratio(k, n)} |"
              f" {num(pk)} {num(pn)} {ratio(pk, pn)} | {num(ck)} {num(cn)} {ratio(ck, cn)}")
        for server in SERVERS:
            if total(f"{key}_err", server):
                notes.append(f"{label}: {server} had {total(f'{key}_err', server)} errors or non-2xx answers")
            busy = med(f"{key}_busy", server)
            if busy > BUSY_LIMIT:
                notes.append(f"{label}: the client CPUs were {busy:.0f}% busy against {server}; "
                             "the client may have been the limit")
    for n in notes:
        print("note:", n)


if __name__ == "__main__":
    main()
