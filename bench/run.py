"""The benchmark suite: one table with every figure of the speed goals.

    make bench                      # sets up, builds the native helpers, runs everything
    .venv/bin/python bench/run.py [--only sink,reader] [--repetitions 5] [--quick]
    .venv/bin/python bench/run.py --only reader:small,reader:rss   # some row groups of an area

Each row gives this project's throughput (or value), the comparison's, and
the ratio against its goal. Every timing is the median of interleaved
repetitions (each round runs every variant once), with captures read from a
warm page cache; absolute figures move with the machine's load, the ratios
are the result. Areas (one module each, in table order) are listed in AREAS.
"""

from __future__ import annotations

import argparse
import importlib
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import ROOT, Context, Row, build_native, cpu_count, cpu_model  # noqa: E402

AREAS = ["reader", "sink", "follow", "record", "durable", "writer", "view", "segments", "difi"]


def table(rows: list[Row]) -> str:
    head = ("#", "what", "this project", "comparison", "ratio/value", "goal", "met")
    body = [(r.goal, r.what + (f" [{r.note}]" if r.note else ""), r.ours, r.theirs, r.result_text, r.target,
             "yes" if r.met else "NO") for r in rows]
    widths = [max(len(str(line[i])) for line in [head, *body]) for i in range(len(head))]
    fmt = "  ".join(f"{{:{'>' if i in (2, 3, 4) else '<'}{w}}}" for i, w in enumerate(widths))
    lines = [fmt.format(*head), fmt.format(*("-" * w for w in widths))]
    lines += [fmt.format(*line) for line in body]
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", help=f"comma-separated areas to run (of {', '.join(AREAS)}); AREA:GROUP runs "
                                   "one group of an area's rows (the area's GROUPS)")
    ap.add_argument("--repetitions", type=int, default=5, help="interleaved repetitions per figure (default 5)")
    ap.add_argument("--quick", action="store_true", help="smaller data, for trying the suite out")
    ap.add_argument("--kernels", default="auto", choices=["auto", "baseline", "avx2"],
                    help="the sink's conversion kernels for the sink rows (default: the widest this CPU runs)")
    ap.add_argument("--build-dir", type=Path, default=ROOT / "build-bench")
    args = ap.parse_args()
    # Each area with the groups of its rows asked for, or None for all of them.
    selected: dict[str, list[str] | None] = {}
    for item in args.only.split(",") if args.only else AREAS:
        area, _, group = item.partition(":")
        if area not in AREAS:
            ap.error(f"unknown area: {area}")
        if not group:
            selected[area] = None
            continue
        known = getattr(importlib.import_module(area), "GROUPS", ())
        if group not in known:
            ap.error(f"area {area} has no row group {group!r}" + (f" (of {', '.join(known)})" if known else ""))
        if area not in selected or selected[area] is not None:
            selected.setdefault(area, []).append(group)

    import iqcast
    import iqfile

    print(f"CPU: {cpu_model()}, {cpu_count()} cores; Python {sys.version.split()[0]}")
    print(f"measuring {iqcast.__file__} and {iqfile.__file__}", flush=True)
    native = build_native(args.build_dir)
    started = time.monotonic()
    rows: list[Row] = []
    with tempfile.TemporaryDirectory(prefix="kestrin-bench-") as tmp:
        ctx = Context(args.repetitions, Path(tmp), native, args.quick, args.kernels)
        for name in [a for a in AREAS if a in selected]:
            print(f"running {name} ...", file=sys.stderr, flush=True)
            groups = selected[name]
            area = importlib.import_module(name)
            rows += area.run(ctx) if groups is None else area.run(ctx, tuple(groups))
    print(f"\nmedians of {args.repetitions} interleaved repetitions; {time.monotonic() - started:.0f} s\n")
    # The numbered goals first, then the lettered groups; stable: each area's
    # rows stay in their order.
    rows.sort(key=lambda r: (0, int(r.goal), "") if r.goal.isdigit() else (1, 0, r.goal))
    print(table(rows))
    missed = [r for r in rows if not r.met]
    print(f"\n{len(rows) - len(missed)} of {len(rows)} goals met" + (
        "; not met: " + ", ".join(f"#{r.goal} {r.what}" for r in missed) if missed else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
