#!/usr/bin/env python3
"""Figures of space_reverb_host_bench.sh from its rounds' logs: each group's cost is the median over
its instances of their mean (and quickest) process cycle, each character's ratio to Calf's reverb is
taken round by round, and the verdict reads the median round.

    reverb_host_figures.py ROUND.log...
"""
import statistics
import sys

MODES = ["hall", "blossom", "mist", "nebula", "plate", "room", "massive", "void"]
BLOCK_US = 256 / 48000 * 1e6


def round_figures(path):
    mean, quick = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4 and parts[0] == "cycle":
                mean.setdefault(parts[1], []).append(float(parts[2]))
                quick.setdefault(parts[1], []).append(float(parts[3]))
    return ({g: statistics.median(v) for g, v in mean.items()}, {g: statistics.median(v) for g, v in quick.items()})


def main(paths):
    rounds = [round_figures(p) for p in paths]
    calf = statistics.median(r[0]["calf"] for r in rounds)
    print("%d rounds, every group in every cycle of each export" % len(rounds))
    print("Calf Reverb: %.2f%% of one core (mean cycle %.1f us)" % (100 * calf / BLOCK_US, calf))
    if all("empty" in r[0] for r in rounds):
        empty = statistics.median(r[0]["empty"] / r[0]["calf"] for r in rounds)
        print("Kavel FX passing its input through (no reverb): ratio to Calf Reverb %.2f" % empty)
    worst = worst_quick = 0.0
    for m in MODES:
        ratio = statistics.median(r[0][m] / r[0]["calf"] for r in rounds)
        quick = statistics.median(r[1][m] / r[1]["calf"] for r in rounds)
        spread = [r[0][m] / r[0]["calf"] for r in rounds]
        worst, worst_quick = max(worst, ratio), max(worst_quick, quick)
        cost = statistics.median(r[0][m] for r in rounds)
        print("space %-8s %.2f%% of one core, ratio to Calf Reverb %.2f (rounds %.2f-%.2f; quickest cycles %.2f)"
              % (m, 100 * cost / BLOCK_US, ratio, min(spread), max(spread), quick))
    print("every character under 1.0x Calf Reverb: %s (worst %.2f, quickest cycles %.2f)"
          % ("met" if worst < 1.0 else "NOT met", worst, worst_quick))


if __name__ == "__main__":
    main(sys.argv[1:])
