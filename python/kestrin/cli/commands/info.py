"""``kestrin info``: what a capture holds, and where each value came from."""

from __future__ import annotations

import argparse
import json
from typing import Any

from .. import EXIT_OK
from ..options import add_hints, add_json
from ..captures import container
from ..output import eng, iso_ns, jsonable, warn

HELP = "describe a capture"
DESCRIPTION = ("Describe a capture: file type, sample encoding, length, and the sample rate, centre frequency and "
               "start time with the metadata each came from. BLUE files also show their header fields and keywords.")


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("capture", help="raw, CSV, BLUE (.blue/.tmp/.prm/.hdr or .det) or SigMF (.sigmf-data, "
                   ".sigmf-meta or the recording's base name) file")
    add_hints(p)
    add_json(p, "print one JSON object instead of text")


def describe_capture(path: str, sample_type: str = "auto", endian: str | None = None) -> dict[str, Any]:
    """Everything ``kestrin info`` reports, as a plain dict."""
    from ..captures import capture_warnings, first_block_warning, open_reader, resolve_capture

    r = open_reader(path, sample_type, endian)
    try:
        warnings = capture_warnings(r, resolve_capture(path), sample_type, endian, follows=False)
        info: dict[str, Any] = {
            "path": resolve_capture(path),
            "file_type": r.file_type,
            "sample_type": r.sample_type,
            "sample_type_source": r.sample_type_source,
            "mode": r.mode,
            "endian": r.endian,
            "num_samples": r.num_samples,
            "fs": r.fs,
            "fs_source": r.fs_source,
            "fc": r.fc,
            "fc_source": r.fc_source,
            "t0": r.t0,
            "t0_ns": r.t0_ns,
            "t0_source": r.t0_source,
            "t0_iso": start_text(r.t0_ns, r.t0) if r.t0_source != "none" else None,
            "trailing_bytes": r.trailing_bytes,
            "segments": [{"sample_start": seg.start, "fc": seg.fc, "t0_ns": seg.t0_ns,
                          "datetime": start_text(seg.t0_ns) if seg.t0_ns is not None else None}
                         for seg in r.segments],
        }
        info["duration_s"] = r.num_samples / r.fs if r.fs > 0 else None
        looks_wrong = first_block_warning(r)
        if looks_wrong:
            warnings.append(looks_wrong)
        header: dict[str, Any] = {}
        keywords: dict[str, Any] = {}
        if r.header:
            header = r.header
            try:
                keywords = r.keywords
            except (UnicodeDecodeError, ValueError) as exc:
                warnings.append(f"keywords could not be decoded: {exc}")
        info["header"] = header
        info["keywords"] = keywords
        info["warnings"] = warnings
        return info
    finally:
        r.close()


def start_text(t0_ns: int | None, t0: float = 0.0) -> str:
    """A start time in UTC, to the nanosecond as every stamp is printed."""
    return iso_ns(t0_ns if t0_ns is not None else round(t0 * 1e9))


def _source(src: str) -> str:
    return "not declared" if src == "none" else f"from {src}"


def format_info(info: dict[str, Any]) -> str:
    endian = {"le": "little-endian", "be": "big-endian"}.get(info["endian"], info["endian"])
    lines = [info["path"]]

    def row(label: str, value: str) -> None:
        lines.append(f"  {label:<15}{value}")

    def declared(key: str, shown: str) -> str:
        return f"{shown}   ({_source(info[key + '_source'])})" if info[key + "_source"] != "none" else "not declared"

    row("file type", info["file_type"])
    named = ", from the file name" if info.get("sample_type_source") == "file name" else ""
    row("sample type", f"{info['sample_type']} ({info['mode']}{named})")
    row("byte order", f"{endian} (not used by text)" if container(info["file_type"])["text"] else endian)
    row("samples", f"{info['num_samples']:,}")
    dur = info["duration_s"]
    row("duration", eng(dur, "s") if dur is not None else "unknown (no sample rate)")
    row("fs", declared("fs", eng(info["fs"], "Hz")))
    row("fc", declared("fc", eng(info["fc"], "Hz")))
    row("t0", declared("t0", str(info["t0_iso"])))
    row("trailing bytes", str(info["trailing_bytes"]))
    if len(info["segments"]) > 1:
        lines.append(f"  capture segments: {len(info['segments'])}")
        for seg in info["segments"]:
            fc = eng(seg["fc"], "Hz") if seg["fc"] is not None else "fc not declared"
            lines.append(f"    from sample {seg['sample_start']:<14,} {fc:<18} {seg['datetime'] or 'no start time'}")
    if info["header"]:
        lines.append("  BLUE header:")
        for k, v in info["header"].items():
            lines.append(f"    {k:<12}{v!r}")
    if info["header"]:
        lines.append("  BLUE keywords:" if info["keywords"] else "  BLUE keywords: none")
        for k, v in info["keywords"].items():
            lines.append(f"    {k} = {v!r}")
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    info = describe_capture(args.capture, args.sample_type, args.endian)
    if args.json:
        print(json.dumps(jsonable(info), indent=2))
    else:
        print(format_info(info))
    for w in info["warnings"]:
        warn(w)
    return EXIT_OK
