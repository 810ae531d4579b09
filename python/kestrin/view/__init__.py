"""See a stream: a live spectrum, waterfall and I/Q trace in the browser.

:func:`serve` starts a :class:`ViewServer` of a ``nats://`` stream (live, or
from its JetStream store), or of a capture file, and returns it serving; a
notebook shows it inline::

    >>> from kestrin.view import serve
    >>> view = serve("nats://127.0.0.1:4222/iq")        # doctest: +SKIP
    >>> view.url                                        # doctest: +SKIP
    'http://127.0.0.1:40213/'
    >>> view                                            # doctest: +SKIP  (a notebook cell: the page)
    >>> view.stop()                                     # doctest: +SKIP

The spectrum and waterfall rows are computed once in the server, whatever
the number of pages open; the pages draw them (plain HTML, CSS and
JavaScript shipped in the package, nothing loaded from elsewhere). Needs
aiohttp: ``pip install 'kestrin[view]'``.
"""

from .analysis import NFFT_CHOICES, Analyzer, Row
from .server import ViewServer, needs_token, serve
from .sources import CaptureSource, Source, StreamSource, open_source

__all__ = ["NFFT_CHOICES", "Analyzer", "CaptureSource", "Row", "Source", "StreamSource", "ViewServer",
           "needs_token", "open_source", "serve"]
