"""Appending a recording's samples on a thread of its own.

A received frame is hashed and written by ``iqfile.Writer`` without the
interpreter lock, but on the thread that calls it: done by the thread that
also takes the frames off the network, the two take turns, and each waits
for the other. :class:`WriteBehindFile` hands its appends to a thread of the
file's own, through a short queue, so that the receiving thread goes on with
the next frame while the last one is written; and a second thread of the
file's own takes the checksum (``Writer.take_checksum``), which would
otherwise take about as long again as the write of each frame. Receiving,
writing and hashing then each have a core.

    >>> from kestrin.receiver.write_behind import WriteBehindFile
    >>> with WriteBehindFile("rx", datatype="ci16_le") as f:  # doctest: +SKIP
    ...     f.write(payload)

Nothing else changes: the files are byte for byte those a
:class:`~kestrin.sigmf.RecordingFile` writes. The appends reach the file in
the order they were made, and the other calls (capture segments,
annotations, flush, close) wait for the appends before them, so they apply
at the same sample. ``samples`` counts every sample handed over. A failed
append is raised by the next call, or at the latest by ``close``, which
always waits for the thread: once a file is closed, every sample it took is
on disk (or its failure was raised). Until then the samples counted may not
all be in the file yet, so a caller that promises others that they are
there (a durable consumer's acknowledgement) first waits for them with
:meth:`WriteBehindFile.settle`.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, cast

from iqcast import BatchPayload

from ..sigmf import RecordingFile

if TYPE_CHECKING:
    from iqfile import Writer

__all__ = ["WRITE_BEHIND_DEPTH", "WriteBehind", "WriteBehindFile"]

# Appends that may wait for the thread: enough to ride out the bursts in
# which frames arrive, few enough that little memory is held (eight frames
# of 64 Ki ci16 samples are 2 MiB).
WRITE_BEHIND_DEPTH = 8

_STOP = object()

# Buffers whose bytes never change once made.
_UNCHANGING: tuple[type, ...] = (bytes, BatchPayload)


def _uninterrupted(*steps: Callable[[], object]) -> KeyboardInterrupt | None:
    """Runs STEPS in order, each to its end even through KeyboardInterrupt;
    returns the last KeyboardInterrupt that came meanwhile, for the caller
    to raise once it is done."""
    interrupted: KeyboardInterrupt | None = None
    for step in steps:
        while True:
            try:
                step()
                break
            except KeyboardInterrupt as exc:
                interrupted = exc
    return interrupted


class WriteBehind:
    """An ``iqfile.Writer`` whose appends (``write_encoded``) run on a thread
    of this object's own, in order, while the caller goes on.

    The other calls wait for the appends queued before them and then run on
    the caller's thread, as they would on the Writer itself. The first
    failed append is raised by the next call (or by ``close``); the appends
    queued after it are dropped, as the Writer, whose capture has then
    ended, would refuse them.
    """

    def __init__(self, writer: Any, bytes_per_sample: int, depth: int = WRITE_BEHIND_DEPTH):
        self._writer = writer
        self._bytes_per_sample = bytes_per_sample
        self._samples = int(writer.samples_written)
        self._queue: queue.Queue[Any] = queue.Queue(maxsize=depth)
        self._failure: BaseException | None = None
        self._failure_raised = False
        # A daemon, so that a file nobody closes does not keep the process
        # alive; close() always joins it.
        self._thread: threading.Thread | None = threading.Thread(
            target=self._run, name="kestrin-write-behind", daemon=True)
        self._thread.start()
        # Ends once the Writer is closed, having hashed every sample.
        self._checksum: threading.Thread | None = threading.Thread(
            target=writer.take_checksum, name="kestrin-checksum", daemon=True)
        self._checksum.start()

    def _run(self) -> None:
        while True:
            data = self._queue.get()
            try:
                if data is _STOP:
                    return
                if self._failure is None:
                    self._writer.write_encoded(data)
            except BaseException as exc:  # noqa: BLE001 - handed to the caller's thread
                self._failure = exc
            finally:
                self._queue.task_done()

    def _raise_failure(self) -> None:
        if self._failure is not None:
            self._failure_raised = True
            raise self._failure

    def settle(self) -> None:
        """Waits until every append queued has run, and raises a failure."""
        self._settle()

    def _settle(self) -> None:
        """Waits until every append queued has run, and raises a failure."""
        if self._thread is not None:
            self._queue.join()
        self._raise_failure()

    @property
    def samples_written(self) -> int:
        """The samples handed over, or after a failed append the samples the
        file holds."""
        if self._failure is None:
            return self._samples
        if self._thread is not None:
            self._queue.join()  # the Writer is not to be asked while it writes
        return int(self._writer.samples_written)

    def write_encoded(self, data: memoryview) -> int:
        self._raise_failure()
        if self._thread is None:
            raise ValueError("the capture is closed")
        # The bytes stay as they are until the thread has written them: a
        # frame's payload (bytes, or a received batch's, which nothing
        # changes) is kept as it is, anything else copied.
        if not isinstance(data.obj, _UNCHANGING):
            data = memoryview(bytes(data))
        self._queue.put(data)
        n = len(data) // self._bytes_per_sample
        self._samples += n
        return n

    def add_capture(self, *args: Any, **kwargs: Any) -> None:
        self._settle()
        self._writer.add_capture(*args, **kwargs)

    def annotate(self, *args: Any, **kwargs: Any) -> None:
        self._settle()
        self._writer.annotate(*args, **kwargs)

    def flush(self) -> None:
        self._settle()
        self._writer.flush()

    def close(self) -> None:
        """Waits for every append queued, ends the thread and closes the
        Writer; raises a failed append not raised before."""
        thread, self._thread = self._thread, None
        checksum, self._checksum = self._checksum, None
        interrupted = None
        if thread is not None:
            # The queue says when the thread is done: a Thread.join cut short
            # by KeyboardInterrupt may count a thread that still runs as
            # ended (CPython 3.12), and join again at once.
            interrupted = _uninterrupted(lambda: self._queue.put(_STOP), self._queue.join, thread.join)
        try:
            self._writer.close()
        finally:
            if checksum is not None:
                # The close let it go: it returns at once.
                interrupted = _uninterrupted(checksum.join) or interrupted
            if not self._failure_raised:
                self._raise_failure()
        if interrupted is not None:
            raise interrupted


class WriteBehindFile(RecordingFile):
    """A :class:`~kestrin.sigmf.RecordingFile` whose appends run through a
    :class:`WriteBehind`."""

    def settle(self) -> None:
        """Waits until every sample handed over is in the file (a failed
        append is raised)."""
        behind = self._writer
        if isinstance(behind, WriteBehind):
            behind.settle()

    def _open(self, *args: Any, **kwargs: Any) -> Any:
        # Stands in for the Writer: the file asks it only what a Writer answers.
        behind = WriteBehind(super()._open(*args, **kwargs), self.bytes_per_sample)
        self._writer = cast("Writer", behind)
        return behind
