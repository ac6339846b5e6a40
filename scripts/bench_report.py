#!/usr/bin/env python3
"""Turns repository_bench's JSON output into a Markdown table of ratios and a log-log plot.

Usage: bench_report.py BENCH_JSON OUT_DIR

Writes OUT_DIR/benchmark.png (time per operation against item count, one line per store) and,
when the run has batch rows, OUT_DIR/benchmark_batch.png (records written per second against
batch size); the plots need gnuplot. The tables, with links to the plots, go into
OUT_DIR/benchmark.md: between its benchmark markers where the file has them, so that the text
around them stays, else as the whole file. A run without the point operations' rows (one
filtered to other rows) leaves that section as it is.

When the run has threaded rows, OUT_DIR/benchmark_threads.png plots each store's rate against
threads, and a table of the same figures goes between the file's threads markers.
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import tempfile
from collections import defaultdict

STORES = ["repository", "naive", "sqlite", "floor"]
# The bare loops are the floors of the durable store's single operations: sqlite_bare_full with
# synchronous FULL, sqlite_bare with NORMAL.
DURABLE = ["sqlite_full", "sqlite_normal", "sqlite_bare_full", "sqlite_bare", "fsync_floor"]
SERVER = ["postgres", "postgres_bare"]
WRITES = ["upsert_insert", "upsert_replace"]
READS = ["load_item", "load_all_active_items", "load_recipient_aggregate"]
OPERATIONS = [
    "upsert_insert",
    "upsert_replace",
    "upsert_conflict",
    "load_item",
    "deactivate_item",
    "load_all_active_items",
    "load_recipient_aggregate",
]
POINT_OPERATIONS = OPERATIONS[:5]
SCANS = ["scan_tags", "read_bandwidth"]
# apply_batch/<store>/<entries>: batches of replacement upserts on a store of BATCH_ITEMS items.
BATCH = "apply_batch"
BATCH_STORES = ["repository", "sqlite_full", "sqlite_normal", "postgres"]
BATCH_ITEMS = 1_000
BEGIN = "<!-- benchmark:begin -->"
END = "<!-- benchmark:end -->"
# threaded_<operation>/<store>/<items>/real_time/threads:<n>: one object shared by n threads.
THREADED_OPERATIONS = ["threaded_load_item", "threaded_upsert_replace"]
THREADED_STORES = [
    ("repository", "Repository (its own object, no lock)"),
    ("shared_repository", "SharedRepository"),
    ("shared_repository_without_stats", "SharedRepository, stats off"),
    ("sqlite_normal", "SQLite NORMAL"),
    ("sqlite_full", "SQLite FULL"),
    ("sqlite_normal_feed_off", "SQLite NORMAL, feed off"),
    ("sqlite_full_feed_off", "SQLite FULL, feed off"),
    ("postgres", "PostgreSQL"),
    ("sqlite_per_thread_normal", "SQLite NORMAL, raw connection per thread"),
    ("sqlite_per_thread_full", "SQLite FULL, raw connection per thread"),
    ("postgres_per_thread", "PostgreSQL, raw connection per thread"),
]
THREADS_BEGIN = "<!-- benchmark-threads:begin -->"
THREADS_END = "<!-- benchmark-threads:end -->"


def load(path):
    """Median time (ns) by (operation, store, items), bytes per record by (store, items)."""
    with open(path) as f:
        data = json.load(f)
    times, heap, rates, records = {}, {}, {}, {}
    context = dict(data["context"])
    threaded = {}
    for bench in data["benchmarks"]:
        context.setdefault("repetitions", bench.get("repetitions"))
        if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "median":
            continue
        parts = bench["run_name"].split("/")
        if parts[-1].startswith("threads:"):
            if parts[0] in THREADED_OPERATIONS and "ops_per_second" in bench:
                threaded[(parts[0], parts[1], int(parts[-1].split(":")[1]))] = \
                    bench["ops_per_second"]
            continue
        wall_clock = parts[-1] == "real_time"  # stores that wait on the disk
        operation, store, items = parts[:3]
        key = (operation, store, int(items))
        if operation == "heap_bytes_per_record":
            heap[(store, int(items))] = bench["bytes_per_record"]
        elif operation in SCANS:
            rates[key] = (bench["bytes_per_second"], bench.get("bytes_per_item"))
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[bench["time_unit"]]
            times[key] = bench["cpu_time"] * scale
        else:
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[bench["time_unit"]]
            times[key] = bench["real_time" if wall_clock else "cpu_time"] * scale
            if operation == BATCH:
                records[(store, int(items))] = bench["records_per_second"]
    context["threaded"] = threaded
    return context, times, heap, rates, records


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def ratio(times, operation, other, items, mine_store="repository"):
    mine = times.get((operation, mine_store, items))
    theirs = times.get((operation, other, items))
    if mine is None or theirs is None:
        return None
    return mine / theirs


def verdict(operation, items, times):
    """Whether the row meets its targets: True, False, or None when no target applies."""
    checks = []
    if operation in POINT_OPERATIONS:
        checks.append((ratio(times, operation, "naive", items), 1.15))
        checks.append((ratio(times, operation, "sqlite", items), 0.1))
    elif operation == "load_all_active_items":
        checks.append((ratio(times, operation, "floor", items), 1.2))
    else:
        checks.append((ratio(times, operation, "floor", items), 1.0))
        if items == 10_000:
            checks.append((ratio(times, operation, "sqlite", items), 1.0))
    checks = [(value, limit) for value, limit in checks if value is not None]
    if not checks:
        return None
    return all(value <= limit for value, limit in checks)


def scan_table(times, rates, sizes):
    """The aggregate's scans against the machine's read bandwidth for as many bytes."""
    rows = []
    for items in sizes:
        scan = rates.get(("scan_tags", "repository", items))
        floor = rates.get(("read_bandwidth", "floor", items))
        if scan is None or floor is None:
            continue
        aggregate = times.get(("load_recipient_aggregate", "repository", items))
        sqlite = times.get(("load_recipient_aggregate", "sqlite", items))
        versus = None if aggregate is None or sqlite is None else aggregate / sqlite
        share = scan[0] / floor[0]
        rows.append(f"| {items:,} | {fmt_time(times[('scan_tags', 'repository', items)])} | "
                    f"{scan[1]:.2f} B | {scan[0] / 1e9:.1f} GB/s | {floor[0] / 1e9:.1f} GB/s | "
                    f"{share:.0%} | {'—' if aggregate is None else fmt_time(aggregate)} | "
                    f"{'—' if sqlite is None else fmt_time(sqlite)} | "
                    f"{'—' if versus is None else f'{versus:.2f}×'} | "
                    f"{'met' if share >= 0.5 else 'missed'} |")
    if not rows:
        return []
    return ["", "The aggregate's two scans (the packages' and the items' 2-byte link tags, compared "
            "with the recipient's tag and its packages' ten) beside a plain loop that sums as many "
            "bytes, and the whole aggregate beside SQLite's indexed queries. Target: the scans at "
            "≥ 50% of the loop's rate.", "",
            "| items | scans | bytes read per item | scan rate | read bandwidth | share "
            "| aggregate | SQLite | aggregate vs SQLite | target |",
            "|---:|---:|---:|---:|---:|---:|---:|---:|---:|:---:|"] + rows


def batch_verdict(store, entries, times):
    """Targets at 100 entries: SQLite FULL and PostgreSQL at most 3x one single upsert, in memory
    at most 1.3x 100 single upserts."""
    if entries != 100:
        return None
    batch = times.get((BATCH, store, entries))
    single = times.get(("upsert_replace", store, BATCH_ITEMS))
    if batch is None or single is None:
        return None
    if store in ("sqlite_full", "postgres"):
        return batch <= 3 * single
    if store == "repository":
        return batch <= 1.3 * 100 * single
    return None


# PostgreSQL's batches beside their set-based floor (raw libpq, one statement over arrays per
# batch, same schema and server) and the store sending one statement per entry.
SET_FLOOR = "postgres_set_floor"
PIPELINED = "postgres_pipelined"


def set_floor_table(times):
    """Target: the store's batches of 100 and of 1000 at most 1.3x the set-based floor."""
    rows = []
    for entries in sorted({e for (o, s, e) in times if o == BATCH and s == SET_FLOOR}):
        floor = times[(BATCH, SET_FLOOR, entries)]
        store = times.get((BATCH, "postgres", entries))
        pipelined = times.get((BATCH, PIPELINED, entries))
        cells = [fmt_time(t) if t is not None else "—" for t in (store, pipelined, floor)]
        ratios = ["—" if t is None else f"{t / floor:.2f}×" for t in (store, pipelined)]
        target = "—"
        if entries in (100, 1000) and store is not None:
            target = "met" if store <= 1.3 * floor else "missed"
        rows.append(f"| {entries:,} | " + " | ".join(cells) + " | " + " | ".join(ratios)
                    + f" | {target} |")
    if not rows:
        return []
    return ["", "PostgreSQL batches of replacement upserts against the set-based floor (raw libpq, "
            "one statement over arrays per batch, one round trip, on the same schema and server; "
            "wall-clock time), and the store sending one statement per entry. Target: the store's "
            "batches of 100 and of 1,000 ≤ 1.3× the floor.", "",
            "| entries | store | pipelined | floor | store vs floor | pipelined vs floor "
            "| target |",
            "|---:|---:|---:|---:|---:|---:|:---:|"] + rows


def batch_table(times, records):
    rows = []
    for store in BATCH_STORES:
        single = times.get(("upsert_replace", store, BATCH_ITEMS))
        for entries in sorted({e for (s, e) in records if s == store}):
            batch = times[(BATCH, store, entries)]
            versus_one = None if single is None else batch / single
            versus_each = None if single is None else batch / (entries * single)
            ok = batch_verdict(store, entries, times)
            rows.append(f"| {store} | {entries:,} | {fmt_time(batch)} | "
                        f"{records[(store, entries)]:,.0f} | "
                        f"{'—' if single is None else fmt_time(single)} | "
                        f"{'—' if versus_one is None else f'{versus_one:.2f}×'} | "
                        f"{'—' if versus_each is None else f'{versus_each:.2f}×'} | "
                        f"{'—' if ok is None else ('met' if ok else 'missed')} |")
    if not rows:
        return []
    return ["", f"Batches of replacement upserts on a store of {BATCH_ITEMS:,} items (wall-clock "
            "time for the stores on files and on the server), each batch built and applied, beside "
            "one single replacement (upsert_replace at the same size). Targets at 100 entries: "
            "SQLite FULL and PostgreSQL ≤ 3× one single upsert; in memory ≤ 1.3× as many single "
            "upserts.", "",
            "| store | entries | per batch | records/s | one single upsert | vs one single "
            "| vs as many singles | target |",
            "|---|---:|---:|---:|---:|---:|---:|:---:|"] + rows


def tables(context, times, heap, rates, machine, records=None):
    sizes = sorted({items for (_, _, items) in times} | {items for (_, items) in heap})
    out = [f"Measured on {machine}, {context.get('date', '')[:10]}; medians of "
           f"{context.get('repetitions', 'several')} repetitions run in random order; CPU time per "
           "operation (wall-clock time for the stores on files).", ""]
    out.append("Ratios are this store's time divided by the other's: below 1 is faster. Targets: "
               "point operations ≤ 1.15× naive and ≤ 0.1× SQLite; load_all_active_items ≤ 1.2× "
               "floor; load_recipient_aggregate ≤ 1.0× floor, and ≤ 1.0× SQLite at 10^4 items.")
    out.append("")
    out.append("| operation | items | repository | naive | SQLite | floor | vs naive | vs SQLite "
               "| vs floor | target |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|:---:|")
    for operation in OPERATIONS:
        for items in sizes:
            cells = [times.get((operation, store, items)) for store in STORES]
            if cells[0] is None:
                continue
            ratios = [ratio(times, operation, other, items) for other in ("naive", "sqlite", "floor")]
            ok = verdict(operation, items, times)
            out.append(
                f"| {operation} | {items:,} | "
                + " | ".join("—" if c is None else fmt_time(c) for c in cells)
                + " | "
                + " | ".join("—" if r is None else f"{r:.2f}×" for r in ratios)
                + f" | {'—' if ok is None else ('met' if ok else 'missed')} |")
    if heap:
        out += ["", "Heap held per stored record (items, packages and recipients together; each "
                "block counted with its allocator header; SQLite as sqlite3_memory_used reports "
                "it). Target: ≤ 1.1× naive.", "",
                "| items | repository | naive | SQLite | vs naive | target |",
                "|---:|---:|---:|---:|---:|:---:|"]
        for items in sizes:
            row = [heap.get((store, items)) for store in ("repository", "naive", "sqlite")]
            if row[0] is None or row[1] is None:
                continue
            r = row[0] / row[1]
            out.append(f"| {items:,} | " + " | ".join("—" if v is None else f"{v:.0f} B" for v in row)
                       + f" | {r:.2f}× | {'met' if r <= 1.1 else 'missed'} |")
    out += scan_table(times, rates, sizes)
    out += durable_table(times, sizes)
    out += single_operations_table(times, sizes)
    out += server_table(times, sizes)
    out += batch_table(times, records or {})
    out += set_floor_table(times)
    return "\n".join(out) + "\n"


def durable_verdict(operation, items, times):
    """Targets of the durable store: FULL writes at ≥ 0.8× the commit floor's rate, NORMAL
    writes within 1.25× of the bare loop, reads within 1.5× of hand-written SQLite in memory."""
    checks = []
    if operation in WRITES:
        checks.append((ratio(times, operation, "fsync_floor", items, "sqlite_full"), 1.25))
        checks.append((ratio(times, operation, "sqlite_bare", items, "sqlite_normal"), 1.25))
    elif operation in READS:
        checks.append((ratio(times, operation, "sqlite", items, "sqlite_full"), 1.5))
        checks.append((ratio(times, operation, "sqlite", items, "sqlite_normal"), 1.5))
    checks = [(value, limit) for value, limit in checks if value is not None]
    if not checks:
        return None
    return all(value <= limit for value, limit in checks)


def durable_table(times, sizes):
    out = ["", "The durable store on a file (wall-clock time), with synchronous FULL and NORMAL, "
           "beside the bare loop in each mode (one hand-written statement per transaction on a "
           "file of the store's schema), the machine's floor for a durable commit (writing as many "
           "bytes as the write adds to the log, then fdatasync) and hand-written SQLite in memory. "
           "Targets: FULL writes at ≥ 0.8× the floor's rate (time ≤ 1.25× the floor's), NORMAL "
           "writes ≤ 1.25× the bare loop, reads ≤ 1.5× SQLite in memory.", "",
           "| operation | items | FULL | NORMAL | bare loop FULL | bare loop NORMAL "
           "| commit floor | SQLite in memory | FULL vs floor | FULL vs bare | NORMAL vs bare "
           "| FULL vs memory | NORMAL vs memory | target |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|:---:|"]
    for operation in OPERATIONS:
        for items in sizes:
            cells = [times.get((operation, store, items)) for store in DURABLE + ["sqlite"]]
            if cells[0] is None:
                continue
            ratios = [ratio(times, operation, "fsync_floor", items, "sqlite_full"),
                      ratio(times, operation, "sqlite_bare_full", items, "sqlite_full"),
                      ratio(times, operation, "sqlite_bare", items, "sqlite_normal"),
                      ratio(times, operation, "sqlite", items, "sqlite_full"),
                      ratio(times, operation, "sqlite", items, "sqlite_normal")]
            ok = durable_verdict(operation, items, times)
            out.append(
                f"| {operation} | {items:,} | "
                + " | ".join("—" if c is None else fmt_time(c) for c in cells)
                + " | "
                + " | ".join("—" if r is None else f"{r:.2f}×" for r in ratios)
                + f" | {'—' if ok is None else ('met' if ok else 'missed')} |")
    return out


# The durable store's single operations against the bare loop of the same synchronous mode, with
# the change feed on (the plain rows), off and with its triggers dropped.
SINGLE_OPERATIONS = ["upsert_insert", "upsert_replace", "upsert_conflict", "deactivate_item",
                     "load_item"]
SINGLE_FLOORS = [
    ("sqlite_full", "sqlite_bare_full", "FULL, feed on"),
    ("sqlite_full_feed_off", "sqlite_bare_full", "FULL, feed off"),
    ("sqlite_full_without_feed", "sqlite_bare_full", "FULL, no feed triggers"),
    ("sqlite_normal", "sqlite_bare", "NORMAL, feed on"),
    ("sqlite_normal_feed_off", "sqlite_bare", "NORMAL, feed off"),
    ("sqlite_normal_without_feed", "sqlite_bare", "NORMAL, no feed triggers"),
]


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def single_operations_table(times, sizes):
    """Target: the geometric mean of the single operations' ratios ≤ 1.1, in each mode."""
    rows = []
    for store, floor, label in SINGLE_FLOORS:
        for items in sizes:
            ratios = [ratio(times, operation, floor, items, store)
                      for operation in SINGLE_OPERATIONS]
            present = [r for r in ratios if r is not None]
            if not present:
                continue
            mean = geomean(present)
            complete = len(present) == len(ratios)
            rows.append(f"| {label} | {items:,} | "
                        + " | ".join("—" if r is None else f"{r:.2f}×" for r in ratios)
                        + f" | {mean:.2f}×{'' if complete else ' (part)'} | "
                        + (("met" if mean <= 1.1 else "missed") if complete else "—") + " |")
    if not rows:
        return []
    return ["", "The durable store's single operations against the bare loop of the same "
            "synchronous mode (its time divided by the loop's, wall-clock medians), with the "
            "change feed on (keeping 100,000 changes), off, and with its triggers dropped. The "
            "loops record no change, so the rows with the feed on include the feed's own cost: "
            "there a deactivation of an inactive item, which otherwise writes nothing, commits "
            "its change. Target: the geometric mean of the five ≤ 1.1×, FULL and NORMAL.", "",
            "| store | items | " + " | ".join(SINGLE_OPERATIONS) + " | geomean | target |",
            "|---|---:|" + "---:|" * (len(SINGLE_OPERATIONS) + 1) + ":---:|"] + rows


def server_table(times, sizes):
    """The store on PostgreSQL over a Unix socket, beside the SQLite file store."""
    rows = []
    for operation in OPERATIONS:
        for items in sizes:
            cells = [times.get((operation, store, items))
                     for store in ["postgres", "postgres_bare", "sqlite_full", "sqlite_normal"]]
            if cells[0] is None:
                continue
            versus = [ratio(times, operation, other, items, "postgres")
                      for other in ("postgres_bare", "sqlite_full")]
            rows.append(f"| {operation} | {items:,} | "
                        + " | ".join("—" if c is None else fmt_time(c) for c in cells)
                        + " | "
                        + " | ".join("—" if v is None else f"{v:.2f}×" for v in versus) + " |")
    if not rows:
        return []
    return ["", "The store on PostgreSQL (wall-clock time, a throwaway server on this machine "
            "reached over its Unix socket, fsync on), beside its floor of raw libpq (one "
            "prepared statement per operation, autocommitted, on the store's schema) and the "
            "store on a SQLite file.", "",
            "| operation | items | PostgreSQL | raw libpq | SQLite FULL | SQLite NORMAL "
            "| PostgreSQL vs raw | PostgreSQL vs FULL |",
            "|---|---:|---:|---:|---:|---:|---:|---:|"] + rows


def plot(times, png):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise SystemExit("gnuplot is not installed (Debian: apt-get install gnuplot-nox)")
    with tempfile.TemporaryDirectory() as tmp:
        series = defaultdict(list)
        for (operation, store, items), ns in times.items():
            series[(operation, store)].append((items, ns))
        script = [
            "set terminal pngcairo size 1600,900 font ',10'",
            f"set output '{png}'",
            "set multiplot layout 2,4 title 'Time per operation against items stored (log-log)'",
            "set logscale xy",
            "set format x '10^{%L}'",
            "set xlabel 'items'",
            "set ylabel 'ns per operation'",
            "set key top left",
            "set xrange [500:2000000]",
            "set grid",
        ]
        for operation in OPERATIONS:
            plots = []
            for store in STORES + DURABLE + SERVER:
                points = sorted(series.get((operation, store), []))
                if not points:
                    continue
                path = os.path.join(tmp, f"{operation}-{store}.dat")
                with open(path, "w") as f:
                    f.writelines(f"{items} {ns}\n" for items, ns in points)
                plots.append(f"'{path}' using 1:2 with linespoints title '{store}'")
            if not plots:
                continue  # a run filtered to other operations
            script.append(f"set title '{operation}' noenhanced")
            script.append("plot " + ", ".join(plots))
        script.append("unset multiplot")
        subprocess.run([gnuplot], input="\n".join(script), text=True, check=True)


def plot_batches(times, records, png):
    """Records written per second against batch size, one line per store, with each store's
    single upsert as a flat dashed line."""
    with tempfile.TemporaryDirectory() as tmp:
        script = [
            "set terminal pngcairo size 900,600 font ',10' noenhanced",
            f"set output '{png}'",
            f"set title 'Replacement upserts in batches, store of {BATCH_ITEMS:,} items (log-log)'",
            "set logscale xy",
            "set xlabel 'entries per batch'",
            "set ylabel 'records written per second'",
            "set key top left",
            "set xrange [0.8:1250]",
            "set grid",
        ]
        plots = []
        for index, store in enumerate(BATCH_STORES, start=1):
            points = sorted((e, r) for (s, e), r in records.items() if s == store)
            if not points:
                continue
            path = os.path.join(tmp, f"{store}.dat")
            with open(path, "w") as f:
                f.writelines(f"{entries} {rate}\n" for entries, rate in points)
            plots.append(f"'{path}' using 1:2 with linespoints lc {index} title '{store}'")
            single = times.get(("upsert_replace", store, BATCH_ITEMS))
            if single is not None:
                plots.append(f"{1e9 / single} with lines dt 2 lc {index} "
                             f"title '{store}, single upserts'")
        script.append("plot " + ", ".join(plots))
        subprocess.run([shutil.which("gnuplot")], input="\n".join(script), text=True, check=True)


def fmt_rate(per_second):
    for scale, unit in ((1e6, "M/s"), (1e3, "k/s")):
        if per_second >= scale:
            return f"{per_second / scale:.3g} {unit}"
    return f"{per_second:.3g} /s"


def threads_table(threaded):
    """Operations per second of all threads together, by store and thread count."""
    counts = sorted({n for (_, _, n) in threaded})
    lines = ["| operation | store | " + " | ".join(f"{n} thr." for n in counts)
             + " | 8 vs 1 |", "|---|---|" + "---:|" * (len(counts) + 1)]
    for operation in THREADED_OPERATIONS:
        for store, label in THREADED_STORES:
            row = {n: threaded.get((operation, store, n)) for n in counts}
            if not any(row.values()):
                continue
            cells = [fmt_rate(row[n]) if row[n] else "—" for n in counts]
            scaling = (f"{row[8] / row[1]:.2f}×" if row.get(1) and row.get(8) else "—")
            lines.append(f"| {operation.removeprefix('threaded_')} | {label} | "
                         + " | ".join(cells) + f" | {scaling} |")
    return "\n".join(lines) + "\n"


def plot_threads(threaded, png):
    """Rate against threads, one panel per operation, one line per store (log-log)."""
    with tempfile.TemporaryDirectory() as tmp:
        script = [
            "set terminal pngcairo size 1400,600 font ',10' noenhanced",
            f"set output '{png}'",
            "set multiplot layout 1,2 title 'One store object shared by threads: operations per "
            "second of all threads together (log-log)'",
            "set logscale xy 2",
            "set logscale y 10",
            "set xlabel 'threads'",
            "set ylabel 'operations per second'",
            "set key outside bottom center horizontal",
            "set xrange [0.8:20]",
            "set grid",
        ]
        for operation in THREADED_OPERATIONS:
            plots = []
            for index, (store, label) in enumerate(THREADED_STORES, start=1):
                points = sorted((n, rate) for (o, s, n), rate in threaded.items()
                                if o == operation and s == store)
                if not points:
                    continue
                path = os.path.join(tmp, f"{operation}-{store}.dat")
                with open(path, "w") as f:
                    f.writelines(f"{n} {rate}\n" for n, rate in points)
                plots.append(f"'{path}' using 1:2 with linespoints lc {index} title '{label}'")
            if plots:
                script.append(f"set title '{operation.removeprefix('threaded_')}'")
                script.append("plot " + ", ".join(plots))
        script.append("unset multiplot")
        subprocess.run([shutil.which("gnuplot")], input="\n".join(script), text=True, check=True)


def replace_between(page, begin_marker, end_marker, section):
    """`page` with `section` between the markers, or at its end within new markers."""
    if begin_marker in page and end_marker in page:
        begin, end = page.index(begin_marker) + len(begin_marker), page.index(end_marker)
        return page[:begin] + "\n" + section + page[end:]
    return page + f"{begin_marker}\n{section}{end_marker}\n"


def machine_name(context):
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cpus = context.get("num_cpus")
    return f"{model or 'an unnamed CPU'} ({cpus} cores, {context.get('mhz_per_cpu')} MHz)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench_json")
    parser.add_argument("out_dir")
    args = parser.parse_args()

    context, times, heap, rates, records = load(args.bench_json)
    threaded = context.pop("threaded")
    os.makedirs(args.out_dir, exist_ok=True)
    path = os.path.join(args.out_dir, "benchmark.md")
    try:
        with open(path) as f:
            page = f.read()
    except FileNotFoundError:
        page = ""
    if threaded:
        threads_png = os.path.join(args.out_dir, "benchmark_threads.png")
        plot_threads(threaded, threads_png)
        page = replace_between(
            page, THREADS_BEGIN, THREADS_END,
            threads_table(threaded) + "\n![Operations per second against threads]("
            f"{os.path.relpath(threads_png, args.out_dir)})\n")
    if not any(operation in POINT_OPERATIONS for (operation, _, _) in times):
        with open(path, "w") as f:
            f.write(page)
        return
    markdown = tables(context, times, heap, rates, machine_name(context), records)
    png = os.path.join(args.out_dir, "benchmark.png")
    plot(times, png)
    batch_png = os.path.join(args.out_dir, "benchmark_batch.png")
    if records:
        plot_batches(times, records, batch_png)

    def batch_plot_from(directory):
        if not records:
            return ""
        return ("\n![Records written per second against batch size]("
                f"{os.path.relpath(batch_png, directory)})\n")

    section = (f"{markdown}\n![Time per operation against items stored](benchmark.png)\n"
               + batch_plot_from(args.out_dir))
    if BEGIN in page and END in page:
        page = replace_between(page, BEGIN, END, section)
    else:
        page = f"{BEGIN}\n{section}{END}\n" + page
    with open(path, "w") as f:
        f.write(page)


if __name__ == "__main__":
    main()
