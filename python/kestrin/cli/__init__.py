"""The ``kestrin`` command: inspect, plot, stream, record and convert I/Q captures.

    kestrin info CAPTURE              what a capture holds and where each value came from
    kestrin plot CAPTURE -o OUT.png   spectrum, waterfall or time plot
    kestrin stream CAPTURE ENDPOINT   publish a capture on NATS with StreamSink
    kestrin record ENDPOINT OUT       receive a stream into a SigMF, BLUE or raw capture
    kestrin store create ENDPOINT     keep a stream in a JetStream store (also info, rm)
    kestrin convert CAPTURE OUT       write a capture in another format or sample type
    kestrin view SOURCE               a live spectrum and waterfall of a stream, store or capture, in the browser
    kestrin demo                      all of the above against a local nats-server

Each command lives in ``kestrin.cli.commands.<name>`` with its options
(``add_arguments``) and its work (``run``); the modules import what they
need only when they run, so ``kestrin info`` loads neither matplotlib nor
nats-py. :func:`main` is the one place that turns an exception into an
exit status.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import os
import sys
import warnings
from types import ModuleType
from typing import Callable, Sequence

# The command does no linear algebra, and numpy's BLAS would start a thread
# per core that spins for a while once started: on the cores a recorder's
# receiving and writing threads need, right when a stream begins. Set
# before numpy is first imported; a caller's own setting wins.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from .. import __version__  # noqa: E402
from ..errors import KestrinError  # noqa: E402
from .errors import EXIT_FAIL, EXIT_INTERRUPTED, EXIT_OK, EXIT_USAGE, CliError  # noqa: E402
from .output import PROG, scrub  # noqa: E402

__all__ = ["COMMANDS", "EXIT_FAIL", "EXIT_INTERRUPTED", "EXIT_OK", "EXIT_USAGE", "CliError", "build_parser", "main"]

# In the order the help lists them.
COMMANDS = ("info", "stream", "record", "store", "convert", "plot", "view", "demo")


def _command(name: str) -> ModuleType:
    # __import__ rather than importlib.import_module, so that -X importtime
    # lists the command modules like any other import.
    module = f"{__name__}.commands.{name}"
    __import__(module)
    return sys.modules[module]


def build_parser() -> argparse.ArgumentParser:
    from .options import HelpFormatter

    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=HelpFormatter,
        description="Inspect, plot, stream, record and convert complex-baseband (I/Q) captures.",
        epilog="Endpoints have the form nats://HOST[:PORT][/STREAM] (stream \"default\" when absent), or name "
               "several servers, nats://H1:4222,H2:4222/STREAM; frames travel on the subjects iq.STREAM.<TYPE>. "
               "Run 'kestrin COMMAND --help' for details.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for name in COMMANDS:
        cmd = _command(name)
        p = sub.add_parser(name, formatter_class=HelpFormatter, help=cmd.HELP, description=cmd.DESCRIPTION,
                           epilog=getattr(cmd, "EPILOG", None))
        cmd.add_arguments(p)
        p.set_defaults(run=cmd.run)
    return parser


def _error(text: str) -> int:
    print(f"{PROG}: error: {scrub(text)}", file=sys.stderr)
    return EXIT_FAIL


def _aborted(exc: BaseException) -> int:
    print(f"{PROG}: aborted", file=sys.stderr)
    return EXIT_INTERRUPTED


def _broken_pipe(exc: BaseException) -> int:
    # `kestrin info x | head`: the reader went away, which is not an error.
    with contextlib.suppress(OSError):
        sys.stdout = open(os.devnull, "w")
    return EXIT_OK


def _os_error(exc: BaseException) -> int:
    # A file the command had to write or read (full disk, no permission):
    # the system's own words say it best, without a traceback.
    assert isinstance(exc, OSError)
    where = f"{exc.filename}: " if exc.filename else ""
    return _error(f"{where}{exc.strerror or exc}")


# Exception -> what is printed and the exit status; the first match wins, so
# the specific classes come before the general ones they derive from.
EXIT_STATUS: tuple[tuple[type[BaseException], Callable[[BaseException], int]], ...] = (
    (KestrinError, lambda exc: _error(str(exc))),
    (KeyboardInterrupt, _aborted),
    (BrokenPipeError, _broken_pipe),
    (OSError, _os_error),
    (MemoryError, lambda exc: _error("out of memory (is --block or --count too large?)")),
)


def exit_status(exc: BaseException) -> int | None:
    """Report EXC as the command does and return its exit status; None for
    an exception the command does not expect (it keeps its traceback)."""
    for kind, report in EXIT_STATUS:
        if isinstance(exc, kind):
            return report(exc)
    return None


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command ARGV (the process's own arguments by default) and
    returns its exit status."""
    try:
        return _run(argv)
    finally:
        if argv is None:
            # The process exits next, which releases all the command held.
            # The interpreter's last collection would walk every object of
            # numpy, asyncio and the rest first, for nothing: some 15 ms,
            # which a recording's caller waits for after its last frame.
            gc.freeze()


def _run(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        with warnings.catch_warnings():
            # The commands say what a Reader finds suspicious in their own
            # way (``warning: ...``), from Reader.warnings.
            from iqfile import CaptureWarning

            warnings.simplefilter("ignore", CaptureWarning)
            return int(args.run(args))
    except BaseException as exc:
        status = exit_status(exc)
        if status is None:
            raise
        return status
