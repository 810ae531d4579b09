"""``kestrin view``: a live spectrum, waterfall and I/Q trace of a stream, a store or a capture, in the browser."""

from __future__ import annotations

import argparse

from ..errors import EXIT_OK, CliError
from ..options import add_hints, since, stored_deliver

HELP = "see a stream, a store or a capture in the browser"
DESCRIPTION = ("Serve a page showing, live, the averaged power spectrum (dBFS around fc, with a peak hold), a "
               "waterfall and the I/Q time trace of SOURCE, with the stream's state (rate, frequency, wire type, "
               "frames and samples per second, peak level, clipping, gaps and losses). SOURCE is a nats:// "
               "endpoint (live; a stream with a JetStream store can be scrubbed back through), or a capture file "
               "(the slider seeks). The page is served on 127.0.0.1; any other --host needs a token.")
EPILOG = ("Examples: kestrin view nats://127.0.0.1:4222/iq --open; kestrin view nats://127.0.0.1:4222/iq "
          "--since 10m; kestrin view capture.sigmf-data --realtime")


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("source", help="nats://HOST[:PORT][/STREAM] (or several servers), or a capture file")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to serve on (default 127.0.0.1; any other needs a token, made when --token "
                        "is not given, and printed in the URL)")
    p.add_argument("--port", type=int, default=0, help="port to serve on (default: a free one)")
    p.add_argument("--token", help="the token a page must present (default: none on 127.0.0.1, else a new one)")
    p.add_argument("--open", action="store_true", help="open the page in a browser")
    p.add_argument("--nfft", type=int, default=1024, metavar="N",
                   help="FFT size, a power of two from 256 to 16384 (default 1024; the page can change it)")
    p.add_argument("--rows-per-s", type=float, default=25.0, metavar="R",
                   help="waterfall rows per second at most (default 25)")
    g = p.add_argument_group("a stream's store (kestrin store); the page's slider goes back through it")
    start = g.add_mutually_exclusive_group()
    start.add_argument("--from-start", action="store_true",
                       help="start at the oldest the store holds, replayed at the rate it was sent")
    start.add_argument("--since", type=since, metavar="TIME",
                       help="start at TIME: 2026-01-31T12:00:00Z, or 10m for ten minutes ago")
    g = p.add_argument_group("a capture file")
    g.add_argument("--realtime", action="store_true", help="play the capture at its sample rate (default: as "
                   "fast as it transforms)")
    g.add_argument("--follow", action="store_true", help="keep reading a capture that is still being written")
    add_hints(p)


def run(args: argparse.Namespace) -> int:
    from ...view import NFFT_CHOICES, ViewServer, needs_token

    if args.nfft not in NFFT_CHOICES:
        raise CliError(f"--nfft must be one of {', '.join(map(str, NFFT_CHOICES))}")
    if not 0 <= args.port <= 65535:
        raise CliError(f"--port must be 0 to 65535, not {args.port}")
    stream = args.source.startswith("nats://")
    if stream:
        from ..options import check_endpoint

        check_endpoint(args.source)
        if args.realtime or args.follow:
            raise CliError("--realtime and --follow are for a capture file")
    elif args.from_start or args.since:
        raise CliError("--from-start and --since are for a stream (nats://...)")
    endian = args.endian
    sample_type = args.sample_type
    try:
        view = ViewServer(args.source, host=args.host, port=args.port, token=args.token, nfft=args.nfft,
                          rows_per_s=args.rows_per_s, deliver=stored_deliver(args) if stream else None,
                          realtime=args.realtime, follow=args.follow, sample_type=sample_type, endian=endian)
        view.start()
    except OSError as exc:
        raise CliError(str(exc)) from exc
    generated = args.token is None and needs_token(args.host)
    print(f"kestrin view: {view.source.label} at {view.url}" + (" (a token was made for this view)"
                                                                 if generated else ""), flush=True)
    if view.source.open_error:
        print(f"kestrin view: {view.source.open_error}", flush=True)
    if args.open:
        import webbrowser

        webbrowser.open(view.url)
    try:
        while not view.wait(0.5):
            pass
    except KeyboardInterrupt:  # Ctrl-C is how a view is meant to end
        pass
    finally:
        view.stop()
    return EXIT_OK
