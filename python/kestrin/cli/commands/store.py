"""``kestrin store``: make, describe and remove the JetStream store of a stream."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any, Awaitable, Callable, TypeVar

from ..errors import EXIT_OK, CliError
from ..options import add_endpoint, add_json, add_store_limits, check_endpoint, store_limits
from ..output import PROG, jsonable

HELP = "make, describe or remove the JetStream store of a stream"
DESCRIPTION = ("A store keeps every message of a stream (iq.STREAM.>) on the server, in a JetStream stream named "
               "kestrin_STREAM, so that 'kestrin record --durable' can receive it later, at its own pace, or again. "
               "The sink publishes as it always does; the server stores what it receives. The server needs "
               "JetStream (nats-server -js).")
EPILOG = ("Examples: kestrin store create nats://127.0.0.1:4222/iq --max-bytes 2G --max-age 1h; kestrin store info "
          "nats://h1:4222,h2:4222,h3:4222/iq; kestrin store rm nats://127.0.0.1:4222/iq. Exit status: 0 on success, "
          "1 on failure (info and rm: also when the stream has no store).")

T = TypeVar("T")


def add_arguments(p: argparse.ArgumentParser) -> None:
    sub = p.add_subparsers(dest="action", metavar="ACTION")
    sub.required = True
    create = sub.add_parser("create", help="make the store (kept as it is when it exists with the same settings)",
                            description="Make the store of the endpoint's stream. Its largest message is the "
                                        "server's max_payload, the largest the sink sends.")
    add_endpoint(create)
    add_store_limits(create)
    add_json(create, "print the store's description as JSON on stdout")
    info = sub.add_parser("info", help="what the store keeps and holds")
    add_endpoint(info)
    add_json(info, "print it as JSON on stdout")
    rm = sub.add_parser("rm", help="remove the store and everything it holds")
    add_endpoint(rm)


def with_connection(endpoint: str, work: Callable[[Any, str], Awaitable[T]]) -> T:
    """Run WORK(connection, stream) on a connection to the endpoint's servers."""
    import asyncio

    from ...receiver.connection import connect
    from ...receiver.errors import ReceiveError

    server, stream = check_endpoint(endpoint)

    async def go() -> T:
        try:
            nc = await connect(server, name="kestrin-store")
        except ReceiveError as exc:
            raise CliError(str(exc)) from exc
        try:
            return await work(nc, stream)
        finally:
            await nc.close()

    return asyncio.run(go())


def _report(info: Any, as_json: bool, first: str | None = None) -> None:
    if as_json:
        print(json.dumps(jsonable(info.as_json()), indent=2))
        return
    if first:
        print(f"{PROG} store: {first}", file=sys.stderr)
    print(info.text())


def run(args: argparse.Namespace) -> int:
    # A StoreError is a KestrinError: main prints its one line.
    from ...receiver.store import create_store, remove_store, store_info, store_name

    _, stream = check_endpoint(args.endpoint)
    if args.action == "create":
        info, made = with_connection(args.endpoint, lambda nc, s: create_store(nc, s, store_limits(args)))
        _report(info, args.json, f"{'made' if made else 'kept the existing'} {info.name}")
    elif args.action == "info":
        found = with_connection(args.endpoint, store_info)
        if found is None:
            raise CliError(f"stream {stream!r} has no store ({store_name(stream)}): kestrin store create makes it")
        _report(found, args.json)
    else:
        if not with_connection(args.endpoint, remove_store):
            raise CliError(f"stream {stream!r} has no store ({store_name(stream)})")
        print(f"{PROG} store: removed {store_name(stream)}", file=sys.stderr)
    return EXIT_OK
