#!/usr/bin/env python3
"""Turns the JSON output of the benchmark programs into one table per facility.

A case is named <case>/<implementation>[/<size>...] (see bench/README.md). An
implementation spelled "Kovan::..." is ours; every other one is a peer. Within a
case and size, each of ours is set beside each peer: the ratio is the median of
ours over the median of the peer (CPU time), and the spread is the lowest and the
highest ratio of the repetitions taken pairwise.

Usage: bench_report.py --load-start "1.0 2.0 3.0" --load-end "..." FILE.json...
"""
import argparse
import json
import os
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
OURS_PREFIX = "Kovan::"
# Fields Google Benchmark writes for every run; any other number is a counter of the case.
STANDARD_FIELDS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
    "bytes_per_second", "items_per_second", "label", "error_occurred", "error_message",
    "aggregate_name", "aggregate_unit", "big_o", "rms",
}


def format_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def format_ratio(ratio):
    # Two decimals, but never a bare 0.00 for a case a thousand times faster.
    return f"{ratio:.2f}" if ratio >= 0.1 else f"{ratio:.2g}"


def split_name(run_name):
    """Returns (case, implementation, size); names off the rule keep their whole name as the case."""
    parts = run_name.split("/")
    if len(parts) < 2:
        return run_name, "", ""
    return parts[0], parts[1], "/".join(parts[2:])


class Series:
    """The repetitions of one benchmark instance."""

    def __init__(self, order):
        self.order = order
        self.times = {}  # repetition index -> time in ns
        self.counters = {}  # counter name -> {repetition index -> value}; "_kB" ones are memory
        self.error = None

    def median(self):
        return statistics.median(self.times.values()) if self.times else None


def read_program(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    series = {}
    for bench in data.get("benchmarks", []):
        if bench.get("run_type", "iteration") != "iteration":
            continue
        name = bench.get("run_name", bench["name"])
        order = (bench.get("family_index", 0), bench.get("per_family_instance_index", 0))
        s = series.setdefault(name, Series(order))
        if bench.get("error_occurred"):
            s.error = bench.get("error_message", "error")
            continue
        scale = UNIT_NS.get(bench.get("time_unit", "ns"), 1.0)
        # A case that spreads its work over other threads is measured in wall-clock
        # time (Google Benchmark's UseRealTime, "real_time" in its name): the CPU time
        # of the thread that waits for the work says nothing.
        # A case that times itself (UseManualTime, "manual_time" in its name) reports
        # its own measure the same way.
        parts = name.split("/")
        measure = "real_time" if "real_time" in parts or "manual_time" in parts else "cpu_time"
        repetition = bench.get("repetition_index", len(s.times))
        s.times[repetition] = bench[measure] * scale
        # Figures a case reports beside its time (resident kilobytes, counts).
        for key, value in bench.items():
            if key not in STANDARD_FIELDS and isinstance(value, (int, float)) and not isinstance(value, bool):
                s.counters.setdefault(key, {})[repetition] = value
    return data.get("context", {}), series


def rows_for(series):
    """One row per (ours, peer) pair in each case and size, in the order the program declares them."""
    groups = {}
    for name, s in series.items():
        case, impl, size = split_name(name)
        g = groups.setdefault((case, size), {"order": s.order, "ours": [], "peers": []})
        g["order"] = min(g["order"], s.order)
        g["ours" if impl.startswith(OURS_PREFIX) else "peers"].append((s.order, impl, s))
    rows = []
    for (case, size), g in sorted(groups.items(), key=lambda item: item[1]["order"]):
        ours = sorted(g["ours"], key=lambda x: x[0])
        peers = sorted(g["peers"], key=lambda x: x[0])
        if not ours:
            for _, impl, s in peers:
                rows.append(row(case, size, None, None, impl, s))
            continue
        for _, our_impl, our in ours:
            if not peers:
                rows.append(row(case, size, our_impl, our, None, None))
            for _, impl, s in peers:
                rows.append(row(case, size, our_impl, our, impl, s))
    return rows


def row(case, size, our_impl, our, peer_impl, peer):
    r = [case, size, our_impl or "-", time_text(our), peer_impl or "-", time_text(peer), "", ""]
    if our and peer and our.times and peer.times and not our.error and not peer.error:
        r[6] = format_ratio(our.median() / peer.median())
        paired = [our.times[i] / peer.times[i] for i in our.times if i in peer.times and peer.times[i] > 0]
        if paired:
            r[7] = f"{format_ratio(min(paired))}-{format_ratio(max(paired))}"
    return r


def time_text(s):
    if s is None:
        return ""
    if s.error:
        return f"skipped ({s.error})"
    return format_time(s.median()) if s.times else ""


HEADER = ["case", "size", "ours", "time", "peer", "time", "ours/peer", "spread"]


def print_table(facility, rows, out):
    out.write(f"\n== {facility}\n")
    if not rows:
        out.write("(no cases)\n")
        return
    # Repeat case, size and ours only where they change, so each group reads as a block.
    shown = []
    last = None
    for r in rows:
        r = list(r)
        if last is not None and r[:2] == last[:2]:
            same_ours = r[2] == last[2]
            r[0] = r[1] = ""
            if same_ours:
                r[2] = r[3] = ""
            last = [last[0], last[1], last[2] if same_ours else r[2]]
        else:
            last = r[:3]
        shown.append(r)
    widths = [max(len(HEADER[i]), *(len(r[i]) for r in shown)) for i in range(len(HEADER))]
    right = {3, 5, 6}
    for r in [HEADER] + shown:
        cells = [r[i].rjust(widths[i]) if i in right else r[i].ljust(widths[i]) for i in range(len(HEADER))]
        out.write("  ".join(cells).rstrip() + "\n")


def format_figure(value):
    return f"{value:.0f}" if abs(value) >= 100 or float(value).is_integer() else f"{value:.3g}"


def print_counters(series, out):
    """The medians of each case's counters (memory on its own line), then, for
    each of ours, the ratio of its medians over each peer's of the same case and
    size, for the time and every counter both report (a counter of -1 means not
    measured)."""
    ordered = sorted(series.items(), key=lambda item: item[1].order)
    for name, s in ordered:
        if not s.counters or s.error:
            continue
        medians = {key: statistics.median(values.values()) for key, values in s.counters.items()}
        memory = {k: v for k, v in medians.items() if k.endswith("_kB")}
        others = {k: v for k, v in medians.items() if not k.endswith("_kB")}
        if memory:
            out.write(f"  memory of {name} (medians): {', '.join(f'{k} {v:.0f}' for k, v in memory.items())}\n")
        if others:
            out.write(f"  counters of {name} (medians): {', '.join(f'{k} {format_figure(v)}' for k, v in others.items())}\n")
    for name, s in ordered:
        case, impl, size = split_name(name)
        if not impl.startswith(OURS_PREFIX) or s.error or not s.counters:
            continue
        for peer_name, peer in ordered:
            peer_case, peer_impl, peer_size = split_name(peer_name)
            if peer_impl.startswith(OURS_PREFIX) or (peer_case, peer_size) != (case, size) or peer.error or not peer.counters:
                continue
            ratios = []
            if s.times and peer.times and peer.median() > 0:
                ratios.append(f"time {format_ratio(s.median() / peer.median())}")
            for key, values in s.counters.items():
                if key not in peer.counters:
                    continue
                ours_median = statistics.median(values.values())
                peer_median = statistics.median(peer.counters[key].values())
                if ours_median < 0 or peer_median <= 0:
                    continue
                ratios.append(f"{key} {format_ratio(ours_median / peer_median)}")
            if ratios:
                out.write(f"  {impl} / {peer_impl} (ratios of medians): {', '.join(ratios)}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--load-start", default="")
    parser.add_argument("--load-end", default="")
    parser.add_argument("--repetitions", default="?")
    parser.add_argument("--seconds", default="?")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    context = {}
    for path in args.files:
        facility = os.path.basename(path).removesuffix(".json").removesuffix("Bench")
        try:
            context, series = read_program(path)
        except (OSError, ValueError) as e:
            sys.stdout.write(f"\n== {facility}\n(no results: {e})\n")
            continue
        print_table(facility, rows_for(series), sys.stdout)
        print_counters(series, sys.stdout)

    cpus = context.get("num_cpus", os.cpu_count())
    mhz = context.get("mhz_per_cpu")
    load_start = " ".join(args.load_start.split()[:3]) or "?"
    load_end = " ".join(args.load_end.split()[:3]) or "?"
    sys.stdout.write(
        f"\nmachine: {cpus} CPUs{f' at {mhz} MHz' if mhz else ''}; load average (1, 5, 15 min) "
        f"{load_start} at start, {load_end} at end; {args.repetitions} repetitions of each case, "
        f"medians of CPU time; report took {args.seconds} s\n"
    )


if __name__ == "__main__":
    main()
