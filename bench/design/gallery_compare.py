#!/usr/bin/env python3
"""Times the gallery frame benchmarks of two gallery_bench builds side by side.

    gallery_compare.py BEFORE AFTER [--filter REGEX] [--rounds N]

Runs each benchmark matched by the filter in rounds, the two builds one after the other in each
round (so that both see the same load on a shared machine), and prints per benchmark the
minimum, median and maximum of the real time per frame of each build and of the ratio
AFTER / BEFORE taken round by round.
"""
import argparse
import json
import statistics
import subprocess


def run(binary, name, min_time):
    out = subprocess.run(
        [binary, f"--benchmark_filter=^{name}$", f"--benchmark_min_time={min_time}",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    bench = json.loads(out)["benchmarks"]
    if not bench:
        raise SystemExit(f"{binary}: no benchmark named {name}")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[bench[0]["time_unit"]]
    return bench[0]["real_time"] * scale


def names(binary, pattern):
    out = subprocess.run([binary, "--benchmark_list_tests", f"--benchmark_filter={pattern}"],
                         check=True, capture_output=True, text=True).stdout
    return out.split()


def spread(values, fmt):
    return "/".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--filter", default="BM_GalleryFrame/")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--min-time", default="0.1")
    a = p.parse_args()
    print(f"{'benchmark':36} {'before ms min/med/max':>22} {'after ms min/med/max':>22} "
          f"{'after/before min/med/max':>26}")
    for name in names(a.before, a.filter):
        before, after = [], []
        for _ in range(a.rounds):
            before.append(run(a.before, name, a.min_time))
            after.append(run(a.after, name, a.min_time))
        ratios = [x / y for x, y in zip(after, before)]
        print(f"{name:36} {spread(before, '{:.2f}'):>22} {spread(after, '{:.2f}'):>22} "
              f"{spread(ratios, '{:.2f}'):>26}", flush=True)


if __name__ == "__main__":
    main()
