"""The module's figures from runs of benchmark.py on the source build and on
an installed wheel, side by side (scripts/benchmark --wheel).

One process can import only one usb_device, so the builds run one after the
other, in the order source, wheel, wheel, source: a drift of the machine's
load that is steady over the four runs weighs the same on both builds. Each
run's ratios to the transport floor and to the pure-Python driver were
measured side by side within it.
"""

import argparse
import json
import statistics


def figures(run):
    """(what, figure, format) for each of the module's figures in one run."""
    found = []
    for n, entry in run["fast"].items():
        found.append((f"FAST n={int(n):>6,}: rows/s", entry["module"]["rows_per_s"], ",.0f"))
        found.append((f"FAST n={int(n):>6,}: module/floor", entry["module_over_floor"], ".2f"))
        found.append((f"FAST n={int(n):>6,}: module/driver", entry["module_over_driver"], ".2f"))
    for n, peak in run["peak_inside_read_frame"].items():
        found.append((f"peak inside read_frame n={int(n):>6,}: bytes/pixel", peak["bytes_per_pixel"], ".2f"))
    realistic = run["realistic"]
    found.append(("REALISTIC: command round trip, ms", realistic["round_trip_s"] * 1e3, ".2f"))
    found.append(("REALISTIC: read_frame(1) per second", realistic["one_row_frames_per_s"], ",.0f"))
    for n, entry in realistic.items():
        if n.isdigit():
            found.append(
                (f"REALISTIC n={int(n):>6,}: of link + round trip, %", entry["of_link_and_round_trip"] * 100, ".1f")
            )
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("runs", nargs="+", help="results.json of each run, in the order they ran")
    parser.add_argument("--builds", nargs="+", required=True, help="source or wheel, for each run")
    args = parser.parse_args()
    runs = []
    for path, build in zip(args.runs, args.builds, strict=True):
        with open(path) as results:
            runs.append((build, json.load(results)))

    print("usb_device from the source build and from the installed wheel, one run after the other")
    for number, (build, run) in enumerate(runs, 1):
        machine = run["machine"]
        load_average = ", ".join(f"{v:.2f}" for v in machine["load_average"])
        print(f"  run {number}, {build:>6}: {machine['module']} ({machine['date']}, load average {load_average})")
    print("wheel/source divides the wheel's mean by the source build's.")
    print()
    header = " ".join(f"{f'{number}: {build}':>10}" for number, (build, _) in enumerate(runs, 1))
    print(f"  {'':<48} {header} {'wheel/source':>12}")
    table = [figures(run) for _, run in runs]
    for row in zip(*table, strict=True):
        what, _, form = row[0]
        cells = " ".join(f"{figure:>10{form}}" for _, figure, _ in row)
        means = {
            build: statistics.mean(
                figure for (run_build, _), (_, figure, _) in zip(runs, row, strict=True) if run_build == build
            )
            for build in ("source", "wheel")
        }
        print(f"  {what:<48} {cells} {means['wheel'] / means['source']:>12.2f}")


if __name__ == "__main__":
    main()
