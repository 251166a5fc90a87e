#!/usr/bin/env python3
"""Draws the end-to-end benchmark's figures as one PNG.

Left: the processing cost per data message and per registration against the
number of registered hubs (10 ... 10,000), from registry_bench's JSON output
(--benchmark_format=json), with the end-to-end costs of bench/e2e/run.sh's CSV
as single points: a data message of the 5-hub flood (1 / rate) and a
registration of the 10,000-hub storm (time / 10,000), driver and bare client.
Middle: set latency, p50 and p99, idle and under a 10,000 msg/s data flood,
driver and bare client.
Right (with --hubs-csv, the CSV of a run with the hubs rows, whose figures
also replace the first CSV's for the rows both have): the host's resident
memory per hub and the CPU per data message, driver and bare subscriber, at
each hub count.

Needs matplotlib (Debian: python3-matplotlib; run.sh --plot installs it).

usage: plot.py --csv bench/e2e/results.csv --bench-json registry.json [--hubs-csv results-hubs.csv]
               --out results.png
"""
import argparse
import csv
import json
import math
import sys

try:
    import matplotlib

    matplotlib.use("Agg")  # no display: write the file only
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("plot.py: matplotlib is missing (apt-get install python3-matplotlib)")

TIME_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def medians(path):
    """{(row, side): value} of the CSV's median lines; nan where a row failed."""
    out = {}
    with open(path, newline="") as f:
        for rec in csv.DictReader(f):
            if rec["rep"] != "median":
                continue
            try:
                out[(rec["row"], rec["side"])] = float(rec["value"])
            except ValueError:
                out[(rec["row"], rec["side"])] = math.nan
    return out


def registry_series(path):
    """{benchmark name: [(hubs, microseconds)]} from Google Benchmark JSON."""
    with open(path) as f:
        data = json.load(f)
    series = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or "/hubs:" not in b["name"]:
            continue
        name, hubs = b["name"].split("/hubs:")
        us = b["real_time"] * TIME_TO_US[b.get("time_unit", "ns")]
        series.setdefault(name, []).append((int(hubs), us))
    return {k: sorted(v) for k, v in series.items()}


def draw_hubs(ax, m):
    """Memory per hub (left axis) and CPU per data message (right axis) against the hub count."""
    counts = sorted({int(row.split("_")[1]) for row, _ in m
                     if row.startswith("hubs_") and row.endswith("_rss_bytes_per_hub")})
    if not counts:
        ax.text(0.5, 0.5, "no hubs figures in the CSV", ha="center", transform=ax.transAxes)
        return
    memory = [m.get((f"hubs_{n}_rss_bytes_per_hub", "driver"), math.nan) for n in counts]
    ax.plot(counts, memory, marker="o", color="tab:blue", label="driver: resident memory per hub")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("registered hubs")
    ax.set_ylabel("bytes per hub", color="tab:blue")
    cpu = ax.twinx()
    for side, style in (("driver", "s-"), ("bare", "^--")):
        values = [m.get((f"hubs_{n}_cpu_us_per_msg", side), math.nan) for n in counts]
        cpu.plot(counts, values, style, color="tab:red", label=f"{side}: CPU per data message")
    cpu.set_ylabel("microseconds per data message", color="tab:red")
    cpu.set_ylim(bottom=0)
    ax.set_title("Hubs: memory and CPU per message")
    ax.grid(True, which="both", alpha=0.3)
    lines = ax.get_legend_handles_labels()
    more = cpu.get_legend_handles_labels()
    ax.legend(lines[0] + more[0], lines[1] + more[1], fontsize=8)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--csv", required=True)
    ap.add_argument("--bench-json", required=True)
    ap.add_argument("--hubs-csv")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    m = medians(args.csv)
    series = registry_series(args.bench_json)
    if args.hubs_csv:
        # A later run of some rows: its figures stand in for the older ones.
        m.update(medians(args.hubs_csv))
        fig, (left, right, hubs) = plt.subplots(1, 3, figsize=(18, 5))
    else:
        fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5))

    labels = {"BM_DataMessage": "data message (registry_bench)",
              "BM_RegisterOneMoreHub": "registration (registry_bench)"}
    for name, points in series.items():
        xs, ys = zip(*points)
        left.plot(xs, ys, marker="o", label=labels.get(name, name))

    def point(x, value, label, marker):
        if value is not None and not math.isnan(value) and value > 0:
            left.scatter([x], [value], marker=marker, s=60, label=label, zorder=3)

    for side, marker in (("driver", "s"), ("bare", "^")):
        rate = m.get(("flood_msgs_per_s", side))
        point(5, 1e6 / rate if rate else None, f"data message end to end, 5 hubs ({side})", marker)
        storm = m.get(("storm_time_s", side))
        point(10000, storm * 1e6 / 10000 if storm else None,
              f"registration end to end, storm ({side})", marker)
    left.set_xscale("log")
    left.set_yscale("log")
    left.set_xlabel("registered hubs")
    left.set_ylabel("microseconds per message")
    left.set_title("Cost per message against hub count")
    left.grid(True, which="both", alpha=0.3)
    left.legend(fontsize=7)

    groups = [("idle", "set_idle"), ("10,000 data msg/s", "set_flood")]
    bars = [("driver", "p50"), ("bare", "p50"), ("driver", "p99"), ("bare", "p99")]
    width = 0.2
    drawn = False
    for i, (side, pct) in enumerate(bars):
        values = [m.get((f"{row}_{pct}_us", side), math.nan) for _, row in groups]
        drawn = drawn or any(v > 0 for v in values if not math.isnan(v))
        xs = [g + (i - 1.5) * width for g in range(len(groups))]
        right.bar(xs, values, width, label=f"{side} {pct}")
    right.set_xticks(range(len(groups)))
    right.set_xticklabels([name for name, _ in groups])
    # A log axis needs a positive value: a run without the set rows leaves it linear and empty.
    if drawn:
        right.set_yscale("log")
    else:
        right.text(0.5, 0.5, "no set figures in the CSV", ha="center", transform=right.transAxes)
    right.set_ylabel("set round trip, microseconds")
    right.set_title("Set latency, idle and under flood")
    right.grid(True, axis="y", which="both", alpha=0.3)
    right.legend(fontsize=8)

    if args.hubs_csv:
        draw_hubs(hubs, medians(args.hubs_csv))

    fig.tight_layout()
    fig.savefig(args.out, dpi=100)
    print(f"plot: {args.out}")


if __name__ == "__main__":
    main()
