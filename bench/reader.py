"""The reader's rows: cf32 reads against readinto (goal 1), every other type
against the single-pass bound (goal 2) and against np.memmap with a numpy
conversion (goal M), small reads against np.fromfile (goal 3), small reads
into an out= buffer given by keyword (goal K), reads in several threads
against one (goal T), peak memory of a long read (goal 9). The rows 2 and M
of decoded types lend the Reader a thread by help_reads(), as a caller
that wants large reads on two cores does; cf64 and ci16 at 1 Mi blocks also
get an M row of the read alone. The T rows lend none: there the threads
are the Readers' own."""

from __future__ import annotations

import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

from common import MiB, Context, Row, at_least, at_most, interleaved, rate_text, throughput_row
from iqfile import Reader

KI, MI = 1 << 10, 1 << 20
BLOCKS = (MI, 64 * KI)

# name: (Reader sample_type, endian, numpy dtype of a component, components per sample, integer full scale)
CAPTURES = {
    "cf32": ("cf32", "le", "<f4", 2, None),
    "cf64": ("cf64", "le", "<f8", 2, None),
    "ci32": ("ci32", "le", "<i4", 2, 2**31),
    "ci16": ("ci16", "le", "<i2", 2, 2**15),
    "ci8": ("ci8", "le", "i1", 2, 2**7),
    "cf32 big-endian": ("cf32", "be", ">f4", 2, None),
    "ci16 big-endian": ("ci16", "be", ">i2", 2, 2**15),
    "i16 (scalar)": ("i16", "le", "<i2", 1, 2**15),
    "cu8 (RTL-SDR)": ("cu8", "le", "u1", 2, 2**7),
}


def write_capture(path: Path, samples: int, dtype: str, per_sample: int, scale: int | None) -> Path:
    """A raw capture of noise, written in pieces, then read once so that it
    sits in the page cache."""
    piece = 4 * MI
    comps = np.random.default_rng(3).standard_normal(per_sample * piece) * 0.3
    if scale is not None:
        comps = np.clip(np.round(comps * scale), -scale, scale - 1)
        if np.dtype(dtype).kind == "u":
            comps += scale  # unsigned: offset by half the range
    data = comps.astype(dtype).tobytes()
    with open(path, "wb") as f:
        for start in range(0, samples, piece):
            f.write(data[:min(piece, samples - start) * per_sample * np.dtype(dtype).itemsize])
    read_all(path, 8 * MI)
    return path


def read_all(path: Path, chunk_bytes: int) -> None:
    buf = bytearray(chunk_bytes)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buf):
            pass


def reader_loop(path: Path, name: str, block: int, with_out: bool):
    stype, endian = CAPTURES[name][:2]
    out = np.empty(block, np.complex64) if with_out else None

    def run():
        with Reader(str(path), sample_type=stype, endian=endian) as r:
            while len(r.read(block, out=out)):
                pass
    return run


def lent_reader_loop(path: Path, name: str, block: int):
    """reader_loop with out=, and a thread lent to the Reader by
    help_reads(): timed from the moment that thread serves to the end of
    the reads, as a recorder that lends one at start would see them."""
    stype, endian = CAPTURES[name][:2]
    out = np.empty(block, np.complex64)

    def run() -> float:
        with Reader(str(path), sample_type=stype, endian=endian) as r:
            lent = threading.Thread(target=r.help_reads)
            lent.start()
            while not r.reads_helped and lent.is_alive():
                time.sleep(0.0005)
            t = time.perf_counter()
            while len(r.read(block, out=out)):
                pass
            elapsed = time.perf_counter() - t
        lent.join()
        return elapsed
    return run


def readinto_loop(path: Path, block_bytes: int):
    buf = np.empty(block_bytes, np.uint8)

    def run():
        with open(path, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass
    return run


def copyto_loop(samples: int, block: int):
    """One pass over an output-sized block per block read, from a block that
    stays in cache as the reader's own chunks do: what a read would cost if
    the decode were a plain copy from a cache-resident chunk."""
    # Written, so that the copy reads memory: np.zeros leaves every page
    # mapped to the kernel's one shared zero page.
    source = np.full(block, 0.25 - 0.5j, np.complex64)
    dst = np.empty(block, np.complex64)

    def run():
        for start in range(0, samples, block):
            n = min(block, samples - start)
            np.copyto(dst[:n], source[:n])
    return run


def memmap_loop(path: Path, name: str, block: int):
    """What a numpy user writes without the reader: map the file, convert
    each block of components into a reused complex64 array."""
    dtype, per_sample, scale = CAPTURES[name][2:]
    out = np.empty(block, np.complex64)
    factor = np.float32(1.0 / scale) if scale is not None else None

    def run():
        comps = np.memmap(path, dtype=dtype, mode="r")
        for start in range(0, len(comps) // per_sample, block):
            part = comps[start * per_sample:(start + block) * per_sample]
            n = len(part) // per_sample
            target = out[:n].view(np.float32) if per_sample == 2 else out[:n].real
            if factor is None:
                np.copyto(target, part, casting="unsafe")
            else:
                np.multiply(part, factor, out=target, dtype=np.float32, casting="unsafe")
            if per_sample == 1:
                out[:n].imag = 0
        del comps
    return run


def bytes_per_sample(name: str) -> int:
    dtype, per_sample = CAPTURES[name][2], CAPTURES[name][3]
    return np.dtype(dtype).itemsize * per_sample


def cf32_rows(ctx: Context, path: Path, samples: int) -> list[Row]:
    variants = {}
    for block in BLOCKS:
        variants[f"readinto {block}"] = readinto_loop(path, 8 * block)
        for with_out in (True, False):
            variants[f"read {block} {with_out}"] = reader_loop(path, "cf32", block, with_out)
    med = interleaved(ctx.repetitions, variants)
    rows = []
    for block in BLOCKS:
        for with_out in (True, False):
            what = f"read cf32 le, {block_text(block)} blocks, {'with' if with_out else 'without'} out="
            rows.append(throughput_row("1", what, samples, "S", med[f"read {block} {with_out}"],
                                       med[f"readinto {block}"], 0.95, "vs readinto, unbuffered"))
    return rows


# The types whose large reads must reach 0.8 of readinto itself (goal M).
NEAR_READINTO = ("cf64", "ci32", "cf32 big-endian")

# The types whose read alone, without a lent thread, gets an M row of its
# own beside the lent one, at 1 Mi blocks.
ALONE_ROWS = ("cf64", "ci16")

LENT_NOTE = ", a thread lent by help_reads"


def other_type_rows(ctx: Context, paths: dict[str, Path], samples: int) -> list[Row]:
    rows, memmap_rows = [], []
    for name, path in paths.items():
        # Native-order cf32 is a plain copy: no pieces for a lent thread.
        lends = name != "cf32"
        variants = {}
        for block in BLOCKS:
            variants[f"read {block}"] = lent_reader_loop(path, name, block) if lends else \
                reader_loop(path, name, block, True)
            if name in ALONE_ROWS and block == MI:
                variants[f"alone {block}"] = reader_loop(path, name, block, True)
            variants[f"readinto {block}"] = readinto_loop(path, block * bytes_per_sample(name))
            variants[f"copyto {block}"] = copyto_loop(samples, block)
            variants[f"memmap {block}"] = memmap_loop(path, name, block)
        med = interleaved(ctx.repetitions, variants)
        lent = LENT_NOTE if lends else ""
        for block in BLOCKS:
            what = f"read {name}, {block_text(block)} blocks, out="
            ours = med[f"read {block}"]
            if name != "cf32":  # goal 1 measures cf32 against readinto alone
                bound = max(med[f"readinto {block}"], med[f"copyto {block}"])
                which = "readinto" if med[f"readinto {block}"] >= med[f"copyto {block}"] else "copyto"
                rows.append(throughput_row("2", what, samples, "S", ours, bound, 0.8,
                                           f"vs single-pass bound ({which}){lent}"))
            memmap_rows.append(throughput_row("M", what, samples, "S", ours, med[f"memmap {block}"], 1.0,
                                              f"vs np.memmap + conversion{lent}"))
            if f"alone {block}" in med:
                memmap_rows.append(throughput_row("M", f"read {name} alone, {block_text(block)} blocks, out=",
                                                  samples, "S", med[f"alone {block}"], med[f"memmap {block}"], 1.0,
                                                  "vs np.memmap + conversion, no thread lent"))
            if name in NEAR_READINTO:
                memmap_rows.append(throughput_row("M", what, samples, "S", ours, med[f"readinto {block}"], 0.8,
                                                  f"vs readinto, unbuffered{lent}"))
    return rows + memmap_rows


def small_read_rows(ctx: Context, paths: dict[str, Path]) -> list[Row]:
    rows = []
    for name in ("ci16", "cf32"):
        stype, endian, dtype, per_sample, scale = CAPTURES[name]
        for count in (256, 4096):
            calls = 4096 if count == 256 else 1024

            def ours(count=count, calls=calls, stype=stype):
                with Reader(str(paths[name]), sample_type=stype) as r:
                    for _ in range(calls):
                        r.read(count)

            def theirs(count=count, calls=calls, dtype=dtype, scale=scale):
                with open(paths[name], "rb") as f:
                    for _ in range(calls):
                        comps = np.fromfile(f, dtype=dtype, count=2 * count)
                        if scale is not None:
                            comps = comps.astype(np.float32) * np.float32(1.0 / scale)
                        comps.view(np.complex64)

            def bare(count=count, calls=calls, name=name):
                """The same bytes by readinto in the read-ahead's 256 KiB
                fills, into one reused buffer, without a conversion: the
                kernel's copy from the page cache alone, so the table shows
                how far above np.fromfile any read of these blocks can get
                on one core."""
                buf = bytearray(256 * 1024)
                left = count * calls * bytes_per_sample(name)
                with open(paths[name], "rb", buffering=0) as f:
                    while left > 0:
                        left -= f.readinto(memoryview(buf)[:min(len(buf), left)])

            med = interleaved(ctx.repetitions, {"ours": ours, "theirs": theirs, "bare": bare})
            rows.append(throughput_row("3", f"read({count}) loop {name}", count * calls, "S", med["ours"],
                                       med["theirs"], 8.0, f"vs np.fromfile + conversion; the kernel's copy of the "
                                       f"same bytes alone reaches {med['theirs'] / med['bare']:.1f}"))
    return rows


def keyword_rows(ctx: Context, path: Path) -> list[Row]:
    """read(256) in a loop three ways: a fresh array, into out= given by
    position, into out= given by keyword. Per call, so the table shows the
    cost of each form beside the others."""
    calls = 4096
    buf = np.empty(256, np.complex64)
    forms = {
        "read(256)": lambda r: r.read(256),
        "read(256, buf)": lambda r: r.read(256, buf),
        "read(256, out=buf)": lambda r: r.read(256, out=buf),
    }
    reader = Reader(str(path), sample_type="cf32")

    def loop(form):
        def run() -> float:
            reader.seek(0)
            t = time.perf_counter()
            for _ in range(calls):
                form(reader)
            return time.perf_counter() - t
        return run

    # Each figure is the median of many short loops, all forms taking
    # their turns, so that a burst of load falls on all of them alike.
    med = interleaved(ctx.repetitions * 20, {name: loop(form) for name, form in forms.items()})
    reader.close()
    us = {name: med[name] / calls * 1e6 for name in forms}
    rows = []
    for base in ("read(256)", "read(256, buf)"):
        ratio = med[base] / med["read(256, out=buf)"]
        target, met = at_least(ratio, 0.9)
        rows.append(Row("K", f"read(256, out=buf) loop cf32 vs {base}", f"{us['read(256, out=buf)']:.3f} us",
                        f"{us[base]:.3f} us", ratio, target, met, "per call, within 10%"))
    return rows


def split_read(path: Path, stype: str, block: int, part: int, parts: int) -> None:
    """Reads the part-th of `parts` equal pieces of the capture with a Reader
    of its own."""
    with Reader(str(path), sample_type=stype) as r:
        total = r.num_samples
        start, end = total * part // parts, total * (part + 1) // parts
        r.seek(start)
        out = np.empty(block, np.complex64)
        left = end - start
        while left > 0:
            got = len(r.read(min(block, left), out=out))
            if got == 0:
                break
            left -= got


def split_readinto(path: Path, stride: int, block: int, part: int, parts: int) -> None:
    size = path.stat().st_size // stride
    start, end = size * part // parts * stride, size * (part + 1) // parts * stride
    buf = memoryview(np.empty(block * stride, np.uint8))
    with open(path, "rb", buffering=0) as f:
        f.seek(start)
        left = end - start
        while left > 0:
            got = f.readinto(buf[:min(len(buf), left)])
            if not got:
                break
            left -= got


def in_threads(work, parts: int):
    def run() -> float:
        threads = [threading.Thread(target=work, args=(i, parts)) for i in range(parts)]
        t = time.perf_counter()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        return time.perf_counter() - t
    return run


THREADS = (1, 2, 4, 8)

# (capture, block): cf32 read straight into the caller's array, and ci16
# decoded; 1 Mi blocks outgrow the core's cache, 64 Ki blocks stay in it.
THREAD_READS = (("cf32", MI), ("cf32", 64 * KI), ("ci16", MI), ("ci16", 64 * KI))


def thread_rows(ctx: Context, paths: dict[str, Path], samples: int) -> list[Row]:
    """One capture read in 1, 2, 4 and 8 threads, each thread a Reader of its
    own over an equal piece, against the same split done with readinto."""
    rows = []
    for name, block in THREAD_READS:
        path, stype = paths[name], CAPTURES[name][0]
        variants = {}
        for k in THREADS:
            variants[f"read {k}"] = in_threads(lambda i, n: split_read(path, stype, block, i, n), k)
            variants[f"readinto {k}"] = in_threads(
                lambda i, n: split_readinto(path, bytes_per_sample(name), block, i, n), k)
        med = interleaved(ctx.repetitions * 2, variants)
        for k in THREADS[1:]:
            ours = med["read 1"] / med[f"read {k}"]
            theirs = med["readinto 1"] / med[f"readinto {k}"]
            # Four threads have a goal of their own; two and eight are held
            # to the scaling the machine gives readinto.
            target, met = at_least(ours, 3.0) if k == 4 else (f">= 0.9 x {theirs:.2f}", ours >= 0.9 * theirs)
            rows.append(Row("T", f"read {name} in {k} threads, a Reader each, {block_text(block)} blocks, vs 1 thread",
                            f"{ours:.2f}x ({rate_text(samples / med[f'read {k}'], 'S')})",
                            f"readinto {theirs:.2f}x ({rate_text(samples / med[f'readinto {k}'], 'S')})", ours,
                            target, met, "speed-up"))
    return rows


# Run in a child so that the peak counts this read alone: clear_refs "5"
# resets the peak resident size to the current one.
RSS_CHILD = r"""
import sys
import numpy as np
from iqfile import Reader

def hwm_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])

path, with_out, block = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
out = np.zeros(block, np.complex64) if with_out else None
with Reader(path, sample_type="cf32") as r:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = hwm_kib()
    while len(r.read(block, out=out)):
        pass
    print(hwm_kib() - before)
"""


def rss_rows(ctx: Context, path: Path, size_text: str) -> list[Row]:
    def child(with_out: bool) -> float:
        done = subprocess.run([sys.executable, "-c", RSS_CHILD, str(path), "1" if with_out else "0", str(MI)],
                              capture_output=True, text=True, check=True)
        return float(done.stdout.strip()) * 1024 / MiB

    rows = []
    growth: dict[bool, list[float]] = {True: [], False: []}
    for _ in range(ctx.repetitions):
        for with_out in (True, False):
            growth[with_out].append(child(with_out))
    for with_out in (True, False):
        mib = statistics.median(growth[with_out])
        target, met = at_most(mib, 12.0, "MiB")
        rows.append(Row("9", f"peak RSS growth reading a {size_text} cf32 capture in 1 Mi blocks, "
                        f"{'with' if with_out else 'without'} out=", f"{mib:.1f} MiB", "-", mib, target, met,
                        "vs before reading"))
    return rows


def block_text(block: int) -> str:
    return f"{block // MI} Mi" if block >= MI else f"{block // KI} Ki"


# The row groups of this area, which `run.py --only reader:<group>` selects.
GROUPS = ("cf32", "types", "small", "keywords", "threads", "rss")


def run(ctx: Context, groups: tuple[str, ...] = GROUPS) -> list[Row]:
    samples = (4 * MI) if ctx.quick else (24 * MI)
    needed = set()
    if {"cf32", "keywords", "threads"} & set(groups):
        needed.add("cf32")
    if "threads" in groups:
        needed.add("ci16")
    if "types" in groups:
        needed.update(CAPTURES)
    if "small" in groups:
        needed.update(("ci16", "cf32"))
    paths = {}
    for name, (stype, endian, dtype, per_sample, scale) in CAPTURES.items():
        if name in needed:
            paths[name] = write_capture(ctx.workdir / f"capture-{stype}-{endian}.raw", samples, dtype, per_sample,
                                        scale)
    rows = cf32_rows(ctx, paths["cf32"], samples) if "cf32" in groups else []
    if "types" in groups:
        rows += other_type_rows(ctx, paths, samples)
    if "small" in groups:
        rows += small_read_rows(ctx, paths)
    if "keywords" in groups:
        rows += keyword_rows(ctx, paths["cf32"])
    if "threads" in groups:
        rows += thread_rows(ctx, paths, samples)
    for p in paths.values():
        p.unlink()
    if "rss" not in groups:
        return rows

    big_samples = (32 * MI) if ctx.quick else (256 * MI)  # 256 MiB or 2 GiB of cf32
    big = write_capture(ctx.workdir / "long-cf32.raw", big_samples, "<f4", 2, None)
    rows += rss_rows(ctx, big, f"{big_samples * 8 // (1 << 30)} GiB" if not ctx.quick else "256 MiB")
    big.unlink()
    return rows
