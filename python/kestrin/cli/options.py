"""Every option and argument type that more than one command takes, defined once."""

from __future__ import annotations

import argparse
import datetime as _dt
import math
import re
import textwrap
from typing import Any, Callable

from iqfile import CONTAINERS

from ..wire import WIRE_FORMATS

__all__ = [
    "CAPTURE_STREAM_ID_HELP", "READER_SAMPLE_TYPES", "WIRE_TYPES", "WRITER_FORMATS", "HelpFormatter", "add_channel", "add_endpoint", "add_fc",
    "add_follow", "add_recording", "add_verify",
    "add_format", "add_fs", "add_hints", "add_json", "add_quiet", "add_start", "add_store_limits",
    "add_stored_options", "add_wire", "at_least", "budget", "check_endpoint", "duration", "follow_reads", "frequency",
    "non_negative_float", "parse_count", "positive_int", "rate", "reader_hints", "sample_type_hint", "since", "size",
    "store_limits", "stored_deliver", "to_ms",
]

def _reader_sample_types() -> tuple[str, ...]:
    from iqfile import SAMPLE_TYPES

    return ("auto",) + tuple(row[0] for row in SAMPLE_TYPES)


# The reader's hints: "auto" and the sample type names, in the reader's order.
READER_SAMPLE_TYPES = _reader_sample_types()
WIRE_TYPES = tuple(f.name for f in WIRE_FORMATS)
# The containers the capture writer writes.
# The containers a Writer creates, from the reader's table; SigMF, the
# default, first.
WRITER_FORMATS = tuple(sorted((c["name"] for c in CONTAINERS if c["writable"]), key=lambda n: n != "sigmf"))

# A SigMF core:datatype such as "ci16_le" or "rf32": complex or real, the
# component, its width, and the byte order.
_SIGMF_DATATYPE = re.compile(r"^([cr])([fiu])(8|16|32|64)(?:_(le|be))?$")


def sample_type_hint(text: str) -> tuple[str, str | None]:
    """(reader sample type, byte order or None) of a --sample-type value: a
    reader name ("ci16", "f32", "auto") or a SigMF datatype ("ci16_le",
    "cf32_be", "ri16"). Raises ValueError saying why for anything else."""
    t = text.strip().lower()
    if t in READER_SAMPLE_TYPES:
        return t, None
    m = _SIGMF_DATATYPE.match(t)
    if m is None:
        raise ValueError(f"unknown sample type {text!r} (choices: {', '.join(READER_SAMPLE_TYPES)}, or a SigMF "
                         "datatype such as ci16_le or cf32_be)")
    mode, kind, bits, endian = m.groups()
    # The reader names a signed real type without its "r" ("i16"), an unsigned one with it ("ru8").
    name = mode + kind + bits if mode == "c" or kind == "u" else kind + bits
    if name not in READER_SAMPLE_TYPES:
        raise ValueError(f"{text!r}: no such sample type ({name})")
    return name, endian


def reader_hints(sample_type: str, endian: str | None) -> tuple[str, str | None]:
    """The reader's (sample_type, endian) for a --sample-type and an --endian
    given together; a SigMF spelling brings its byte order, which must agree."""
    from .errors import CliError

    try:
        name, implied = sample_type_hint(sample_type)
    except ValueError as exc:
        raise CliError(str(exc)) from None
    if implied is not None and endian is not None and implied != endian:
        raise CliError(f"--sample-type {sample_type} says {implied}, --endian says {endian}")
    return name, endian or implied


def _sample_type_arg(text: str) -> str:
    try:
        sample_type_hint(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return text


# --- argument types ----------------------------------------------------------


def parse_count(text: str) -> int | None:
    """A sample count or index as people write it: 4096, 0x1000, 1_000, 1e6; None if it is none."""
    t = str(text).strip()
    parsers: tuple[Callable[[str], int], ...] = (lambda v: int(v, 0), int)
    for parse in parsers:
        try:
            return parse(t)
        except ValueError:
            pass
    try:
        value = float(t)
    except ValueError:
        return None
    return int(value) if math.isfinite(value) and value == int(value) else None


def positive_int(text: str) -> int:
    value = parse_count(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def at_least(minimum: int) -> Callable[[str], int]:
    """A positive integer type that refuses values below MINIMUM."""

    def parse(text: str) -> int:
        value = positive_int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}: {text!r}")
        return value

    return parse


def non_negative_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value >= 0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0: {text!r}")
    return value


def budget(limit_ms: int) -> Callable[[str], float]:
    """Seconds for a native budget held in milliseconds, at most LIMIT_MS.

    The reader stores its follow budgets modulo 2**32 and the sink takes a
    signed 32-bit drain budget: an unchecked large value would wrap, possibly
    to 0, which means "wait forever" for a follow read.
    """

    def parse(text: str) -> float:
        value = non_negative_float(text)
        if value * 1000 > limit_ms:
            raise argparse.ArgumentTypeError(f"at most {limit_ms // 1000:,} s: {text!r}")
        return value

    return parse


def to_ms(seconds: float) -> int:
    """Whole milliseconds, rounded up so that a small positive budget stays positive."""
    return math.ceil(seconds * 1000 - 1e-9) if seconds > 0 else 0


_SCALE = {"k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9}


def frequency(text: str) -> float:
    """A frequency, optionally with a k/M/G suffix: 2.4M, 915e6, 100k."""
    t = text.strip()
    scale = 1.0
    if t and t[-1] in _SCALE:
        scale = _SCALE[t[-1]]
        t = t[:-1]
    try:
        value = float(t) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a frequency: {text!r} (examples: 2.4M, 915e6)") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite frequency: {text!r}")
    return value


def rate(text: str) -> float:
    value = frequency(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"a sample rate must be above 0: {text!r}")
    return value


_BYTES = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def size(text: str) -> int:
    """A byte count: 1073741824, 512M, 1G, 1.5GiB (K, M, G and T are powers of 1024)."""
    t = text.strip().upper().removesuffix("IB").removesuffix("B")
    unit = t[-1] if t and t[-1] in _BYTES else ""
    try:
        value = float(t[: len(t) - len(unit)]) * _BYTES[unit]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 512M, 2G)") from None
    if not math.isfinite(value) or value < 1:
        raise argparse.ArgumentTypeError(f"a size must be at least 1 byte: {text!r}")
    if value > _STORE_MOST:
        raise argparse.ArgumentTypeError(f"a size above 8 EiB, the most a store takes: {text!r}")
    return int(value)


# A store's limits are 64-bit integers: bytes, and nanoseconds of age.
_STORE_MOST = 2**63 - 1


_SECONDS = {"s": 1, "m": 60, "h": 3600, "d": 86400}


def duration(text: str) -> float:
    """Seconds: 90, 30s, 10m, 2h, 7d."""
    t = text.strip()
    unit = t[-1] if t and t[-1] in _SECONDS else "s"
    try:
        value = float(t[:-1] if t and t[-1] in _SECONDS else t) * _SECONDS[unit]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a duration: {text!r} (examples: 90s, 10m, 2h, 7d)") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"a duration must be above 0: {text!r}")
    return value


# --- shared options ----------------------------------------------------------


def store_age(text: str) -> float:
    """A store's --max-age: a duration of at most about 292 years, the most
    its nanoseconds in 64 bits hold."""
    value = duration(text)
    if value * 1e9 > _STORE_MOST:
        raise argparse.ArgumentTypeError(f"an age above 292 years, the most a store takes: {text!r}")
    return value


def add_store_limits(p: argparse.ArgumentParser) -> None:
    """What a stored stream keeps: --max-bytes, --max-age, --replicas, --memory."""
    g = p.add_argument_group("store limits (when the store is made; the oldest messages go first)")
    g.add_argument("--max-bytes", type=size, metavar="SIZE", help="keep at most SIZE bytes (512M, 20G; default: no "
                   "limit of its own, the server's apply)")
    g.add_argument("--max-age", type=store_age, metavar="AGE", help="keep messages at most AGE (90s, 10m, 2h, 7d; "
                   "default: no limit)")
    g.add_argument("--replicas", type=at_least(1), default=1, metavar="N",
                   help="copies on N servers of a cluster (default 1; 3 rides out the loss of a node)")
    g.add_argument("--memory", action="store_true", help="keep it in memory rather than in files")


def since(text: str) -> _dt.datetime:
    """A start time: ISO 8601 with its zone (2026-01-31T12:00:00Z, or an
    offset such as +01:00), or a duration before now (90s, 10m, 2h). A time
    without a zone is refused, as everywhere else: taken for UTC it would
    replay from hours away from the time meant."""
    try:
        ago = duration(text)
    except argparse.ArgumentTypeError:
        pass
    else:
        try:
            return _dt.datetime.now(_dt.timezone.utc) - _dt.timedelta(seconds=ago)
        except OverflowError:
            raise argparse.ArgumentTypeError(f"{text!r} ago is before the year 1") from None
    try:
        when = _dt.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a time: {text!r} (examples: 2026-01-31T12:00:00Z, 10m)") from None
    if when.tzinfo is None:
        raise argparse.ArgumentTypeError(
            f"not a time: {text!r}: it names no time zone, and a local time is never taken for UTC "
            "(end it with Z for UTC, or an offset such as +01:00)")
    return when


def consumer_name(text: str) -> str:
    """A durable consumer's name, as the server takes it: not empty, and
    without the characters that subjects give a meaning (".", "*", ">") or
    white space."""
    bad = sorted({c for c in text if c in ".*>/\\" or c.isspace() or not c.isprintable()})
    if not text or bad:
        what = "it is empty" if not text else "it holds " + ", ".join(repr(c) for c in bad)
        raise argparse.ArgumentTypeError(f"not a consumer name: {text!r}: {what} (letters, digits, - and _ are "
                                         "safe)")
    return text


def add_stored_options(p: argparse.ArgumentParser) -> None:
    """--durable, --from-start and --since: receiving from the stream's store."""
    g = p.add_argument_group("from the stream's store (kestrin store)")
    g.add_argument("--durable", metavar="NAME", type=consumer_name,
                   help="receive through the durable consumer NAME: started again with the same NAME (and OUT) "
                        "it goes on where it stopped, losing and repeating nothing the store holds (so --count "
                        "ends a run after the frame that reaches N, never inside one)")
    start = g.add_mutually_exclusive_group()
    start.add_argument("--from-start", action="store_true",
                       help="everything the store holds (with --durable: where a new consumer starts)")
    start.add_argument("--since", type=since, metavar="TIME",
                       help="what the store holds from TIME on: 2026-01-31T12:00:00Z, or 10m for ten minutes ago")


def stored_deliver(args: argparse.Namespace) -> Any:
    """Where the options of add_stored_options start: None (live, or a durable
    consumer's own place), "all", or a time."""
    if args.from_start:
        return "all"
    return args.since


def store_limits(args: argparse.Namespace) -> Any:
    """The StoreLimits the options of add_store_limits ask for."""
    from ..receiver.store import StoreLimits

    return StoreLimits(max_bytes=args.max_bytes, max_age=args.max_age, replicas=args.replicas, memory=args.memory)


def add_hints(p: argparse.ArgumentParser) -> None:
    """--sample-type and --endian, the reader's hints for a headerless capture."""
    p.add_argument("--sample-type", default="auto", type=_sample_type_arg, metavar="T",
                   help="sample type of a headerless (raw, CSV) capture: " + ", ".join(READER_SAMPLE_TYPES)
                   + ", or a SigMF datatype such as ci16_le or cf32_be (default: auto = a <capture>.sigmf-meta "
                   "sidecar, else cf32)")
    p.add_argument("--endian", choices=("le", "be"), metavar="E",
                   help="byte order of a raw capture: le or be (default: le)")


def _channel_arg(text: str) -> int:
    value = parse_count(text)
    if value is None or value < 0:
        raise argparse.ArgumentTypeError(f"not a channel number (0 for the first): {text!r}")
    return value


def add_channel(p: argparse.ArgumentParser, help: str) -> None:
    """--channel: one channel of a recording whose channels are interleaved."""
    p.add_argument("--channel", type=_channel_arg, metavar="K", help=help)


def add_verify(p: argparse.ArgumentParser, help: str) -> None:
    """--verify: the capture checked against its core:sha512."""
    p.add_argument("--verify", action="store_true", help=help)


def add_recording(p: argparse.ArgumentParser) -> None:
    """--recording: one recording of a SigMF archive that holds several."""
    p.add_argument("--recording", metavar="NAME",
                   help="with a .sigmf archive of several recordings: the one to read, by name (the error of an "
                        "archive read without it names them)")


def add_fs(p: argparse.ArgumentParser, help: str) -> None:
    p.add_argument("--fs", type=rate, metavar="HZ", help=help)


def add_fc(p: argparse.ArgumentParser, help: str) -> None:
    p.add_argument("--fc", type=frequency, metavar="HZ", help=help)


def add_start(p: argparse.ArgumentParser, help: str) -> None:
    p.add_argument("--start", metavar="S", help=help)


def add_quiet(p: argparse.ArgumentParser, help: str) -> None:
    p.add_argument("-q", "--quiet", action="store_true", help=help)


def add_json(p: argparse.ArgumentParser, help: str) -> None:
    p.add_argument("--json", action="store_true", help=help)


def add_endpoint(p: argparse.ArgumentParser) -> None:
    p.add_argument("endpoint", help="nats://HOST[:PORT][/STREAM], or several servers: nats://H1:P1,H2:P2/STREAM; "
                                    "or difi://HOST:PORT for a DIFI stream over UDP ([::1] for IPv6)")


def stream_id(text: str) -> int:
    """A DIFI stream id: 32 bits, in decimal or 0x hex."""
    try:
        v = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a stream id: {text!r} (decimal, or hex as 0x1A)") from None
    if not 0 <= v <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"stream id {text} does not fit 32 bits")
    return v


def add_stream_id(p: argparse._ActionsContainer,
                  help: str = "the DIFI stream to take when several arrive on one port or are in one packet "
                              "capture (default: the first heard; a capture of several is refused without it)") -> None:
    p.add_argument("--stream-id", type=stream_id, metavar="ID", help=help)


# --stream-id of the commands that read a capture file.
CAPTURE_STREAM_ID_HELP = ("with a packet capture (pcap, pcapng) of several DIFI streams: the one to read, by its "
                          "stream id (the error of a capture read without it names them)")


def add_follow(p: argparse.ArgumentParser) -> None:
    """--follow and --follow-timeout: reading a capture still being written."""
    p.add_argument("--follow", action="store_true",
                   help="keep reading a capture that is still being written: a BLUE capture ends when its writer "
                        "puts the final length in the header; raw, CSV and SigMF captures have no such marker and "
                        "end only with --follow-timeout or Ctrl-C, and so does a BLUE one whose writer was killed")
    p.add_argument("--follow-timeout", type=budget(0xFFFFFFFF), default=0.0, metavar="S",
                   help="with --follow: stop after S seconds without new samples (default 0 = no limit)")


def follow_reads(reader: Any, args: argparse.Namespace) -> None:
    """Set READER's follow budgets from the options of add_follow."""
    reader.follow_timeout_ms = to_ms(args.follow_timeout)
    # After a stop request, how long the writer has to put down its last samples (and mark a BLUE capture's end).
    reader.follow_grace_ms = 1000


def add_format(p: argparse.ArgumentParser, help: str) -> None:
    p.add_argument("--format", default="sigmf", choices=WRITER_FORMATS, help=help)


def add_wire(p: argparse.ArgumentParser, default: str, help: str) -> None:
    p.add_argument("--wire", default=default, choices=WIRE_TYPES, help=help)


class HelpFormatter(argparse.HelpFormatter):
    """Wraps to the terminal, but never inside "end-of-stream" or "--follow-timeout"."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return textwrap.fill(" ".join(text.split()), width, initial_indent=indent, subsequent_indent=indent,
                             break_on_hyphens=False)

    def _split_lines(self, text: str, width: int) -> list[str]:
        return textwrap.wrap(" ".join(text.split()), width, break_on_hyphens=False)


def check_endpoint(endpoint: str) -> tuple[str, str]:
    """(server, stream) of the endpoint argument, refusing before any connect
    a stream name that no subject can carry (it would fail without a word)."""
    from ..endpoint import parse_endpoint, redact_endpoint, subject_problem
    from .errors import CliError

    try:
        server, stream = parse_endpoint(endpoint)
    except ValueError as exc:
        raise CliError(str(exc)) from exc
    bad = subject_problem(stream)
    if bad:
        # A password holding "/" ends up in the stream name: what comes before
        # an "@" there is hidden as in the endpoint.
        shown = redact_endpoint(stream)
        raise CliError(f"stream name {shown!r} in {redact_endpoint(endpoint)} {bad}")
    return server, stream
