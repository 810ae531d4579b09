"""``kestrin info``: what a capture holds, and where each value came from."""

from __future__ import annotations

import argparse
import json
import os
from typing import TYPE_CHECKING, Any

from ..errors import EXIT_FAIL, EXIT_OK, CliError
from ..captures import container
from ..options import CAPTURE_STREAM_ID_HELP, add_channel, add_hints, add_json, add_recording, add_stream_id, add_verify
from ..output import eng, iso_ns, jsonable, plural, time_ns, unnamed_time, warn

if TYPE_CHECKING:
    from iqfile import Reader

HELP = "describe a capture"
DESCRIPTION = ("Describe a capture: file type, sample encoding, length, and the sample rate, centre frequency and "
               "start time with the metadata each came from. BLUE files also show their header fields and keywords.")


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("capture", help="raw, CSV, BLUE (.blue/.tmp/.prm/.hdr or .det), SigMF (.sigmf-data, "
                   ".sigmf-meta or the recording's base name) or GNU Radio metadata file, or a SigMF collection "
                   "(.sigmf-collection, or a .sigmf archive holding one)")
    add_hints(p)
    add_recording(p)
    add_channel(p, "of a recording of several channels, the one whose samples are checked (default 0)")
    add_stream_id(p, CAPTURE_STREAM_ID_HELP)
    add_verify(p, "check the dataset against the core:sha512 its metadata declares (reads all of it); exit "
                  "status 1 when it does not match")
    add_json(p, "print one JSON object instead of text")


def describe_capture(path: str, sample_type: str = "auto", endian: str | None = None,
                     recording: str | None = None, channel: int | None = None,
                     verify: bool = False, stream_id: int | None = None) -> dict[str, Any]:
    """Everything ``kestrin info`` reports, as a plain dict."""
    from ..captures import capture_warnings, first_block_warning, open_reader, resolve_capture

    r = open_reader(path, sample_type, endian, channel, any_channel=True, recording=recording,
                    stream_id=stream_id)
    try:
        warnings = capture_warnings(r, resolve_capture(path), sample_type, endian, follows=False)
        if r.num_samples == 0 and not warnings:
            warnings.append(nothing_there(resolve_capture(path)))
        info: dict[str, Any] = {
            "path": resolve_capture(path),
            "file_type": r.file_type,
            "sample_type": r.sample_type,
            "sample_type_source": r.sample_type_source,
            "mode": r.mode,
            "endian": r.endian,
            "num_samples": r.num_samples,
            "num_channels": r.num_channels,
            "channel": r.channel,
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
        # True, False, or None when no core:sha512 is declared; absent without --verify.
        if verify:
            info["verified"] = r.verify()
        if r.t0_source != "none" and info["t0_iso"] is None:
            warnings.append(unnamed_time(declared_time(r)))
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


def start_text(t0_ns: int | None, t0: float = 0.0) -> str | None:
    """A start time in UTC, to the nanosecond as every stamp is printed;
    None for one that names no time (see :func:`~kestrin.cli.output.time_ns`)."""
    ns = time_ns(t0_ns, t0)
    return iso_ns(ns) if ns is not None else None


def nothing_there(path: str) -> str:
    """The warning for a capture of no samples that nothing else explains."""
    try:
        empty = os.path.getsize(path) == 0
    except OSError:
        empty = False
    return f"{path} holds no samples" + (": the file is empty" if empty else "")


def declared_time(r: Reader) -> str:
    """The start time as the capture declares it, for a warning."""
    if r.file_type == "blue":
        return f"(BLUE timecode {r.header['timecode']!r})"
    return f"({r.t0_source} {r.t0!r} s)"


def is_collection(path: str) -> bool:
    """Whether PATH is a SigMF collection: its document, or an archive
    holding one."""
    import tarfile

    if path.endswith(".sigmf-collection"):
        return True
    # A name that is no file may be a recording's base name: not a collection.
    if not path.endswith(".sigmf") or not os.path.isfile(path) or not tarfile.is_tarfile(path):
        return False
    # An archive cut short is no collection: the reader says what it holds.
    try:
        with tarfile.open(path, "r:") as tar:
            return any(m.isfile() and m.name.endswith(".sigmf-collection") for m in tar.getmembers())
    except (tarfile.TarError, OSError):
        return False


def describe_collection(path: str) -> dict[str, Any]:
    """What ``kestrin info`` reports of a collection, as a plain dict."""
    from iqfile import Collection

    try:
        c = Collection(path)
    except OSError as exc:
        raise CliError(f"{exc.filename or path}: {exc.strerror or exc}") from exc
    except ValueError as exc:
        raise CliError(str(exc)) from exc
    with c:
        streams = [{"name": name, "file_type": r.file_type, "sample_type": r.sample_type,
                    "num_samples": r.num_samples, "fs": r.fs, "fc": r.fc if r.fc_source != "none" else None,
                    "t0_ns": r.t0_ns, "datetime": start_text(r.t0_ns) if r.t0_ns is not None else None,
                    "offset": c.offsets[name]} for name, r in c.items()]
        return {"path": path, "collection": True, "earliest_ns": c.earliest_ns, "streams": streams,
                "warnings": []}


def format_collection(info: dict[str, Any]) -> str:
    lines = [info["path"], f"  collection of {plural(len(info['streams']), 'stream')}"
             + (f", the earliest starting {start_text(info['earliest_ns'])}" if info["earliest_ns"] else "")
             + "; offset: samples from the earliest start to the stream's own"]
    for s in info["streams"]:
        fc = eng(s["fc"], "Hz") if s["fc"] is not None else "fc not declared"
        offset = "-" if s["offset"] is None else str(s["offset"])
        lines.append(f"    {s['name']:<16} {s['sample_type']:<5} {s['num_samples']:>12,} samples  "
                     f"{eng(s['fs'], 'S/s'):<10} {fc:<14} {s['datetime'] or 'no start time':<31} offset {offset}")
    return "\n".join(lines)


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
    row("samples", f"{info['num_samples']:,}" + (" per channel" if info["num_channels"] > 1 else ""))
    if info["num_channels"] > 1:
        n = info["num_channels"]
        row("channels", f"{n}: {', '.join(map(str, range(n)))} (interleaved; --channel K reads one, "
                        f"checked here: {info['channel']})")
    dur = info["duration_s"]
    row("duration", eng(dur, "s") if dur is not None else "unknown (no sample rate)")
    row("fs", declared("fs", eng(info["fs"], "Hz")))
    row("fc", declared("fc", eng(info["fc"], "Hz")))
    row("t0", declared("t0", info["t0_iso"] or "names no time (see the warning)"))
    row("trailing bytes", str(info["trailing_bytes"]))
    if "verified" in info:
        from ..captures import verify_text

        row("checksum", verify_text(info["verified"]))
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
    collection = is_collection(args.capture) and args.recording is None
    info = describe_collection(args.capture) if collection else \
        describe_capture(args.capture, args.sample_type, args.endian, args.recording, args.channel, args.verify,
                         args.stream_id)
    if args.json:
        print(json.dumps(jsonable(info), indent=2))
    else:
        print(format_collection(info) if collection else format_info(info))
    for w in info["warnings"]:
        warn(w)
    if info.get("verified") is False:
        warn(f"{info['path']} does not match its core:sha512: the dataset has changed since it was written")
        return EXIT_FAIL
    return EXIT_OK
