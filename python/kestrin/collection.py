"""SigMF collections: several recordings made together (channels of one
array, receivers at several sites), listed in a ``.sigmf-collection``
document by their stream names, beside it or in a ``.sigmf`` archive with
it. Available as ``iqfile.Collection`` and ``kestrin.wfm.Collection``::

    >>> from iqfile import Collection
    >>> with Collection("array.sigmf-collection") as c:           # doctest: +SKIP
    ...     for name, reader in c.items():
    ...         reader.seek(c.offsets[name])       # every stream from the latest start on
    ...         block = reader.read(4096)

The start of each stream is the ``core:datetime`` of its first capture
segment. ``offsets`` counts, for each stream, the samples (at its own rate)
from the earliest start to its own: reading every stream from
``latest_offset(name)`` on reads them time-aligned from the latest start,
and stream ``k``'s sample ``i`` lies at ``offsets[k] + i`` samples of it
after the earliest start.
"""

from __future__ import annotations

import json
import os
import tarfile
from collections.abc import Iterator, Mapping
from fractions import Fraction
from types import TracebackType
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from iqfile import Reader

__all__ = ["Collection"]

_SUFFIX = ".sigmf-collection"
NS = 1_000_000_000


def _key(obj: Any, name: str) -> Any:
    """OBJ[NAME] with letter case ignored, as the reader reads SigMF; the
    first member of that name wins."""
    if isinstance(obj, dict):
        for k, v in obj.items():
            if isinstance(k, str) and k.lower() == name:
                return v
    return None


def _stream_names(doc: Any, where: str) -> list[str]:
    streams = _key(_key(doc, "collection"), "core:streams")
    if not isinstance(streams, list) or not streams:
        raise ValueError(f"{where} lists no streams (collection core:streams)")
    names = []
    for i, s in enumerate(streams):
        name = _key(s, "name") if isinstance(s, dict) else None
        if not isinstance(name, str) or not name:
            raise ValueError(f"{where}: stream {i} has no name")
        if name in names:
            raise ValueError(f"{where}: stream {name!r} is listed twice")
        names.append(name)
    return names


def _parse(text: bytes, where: str) -> dict[str, Any]:
    try:
        doc = json.loads(text)
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ValueError(f"{where} is not JSON ({exc})") from None
    if not isinstance(doc, dict) or not isinstance(_key(doc, "collection"), dict):
        raise ValueError(f"{where} has no \"collection\" object: not a SigMF collection")
    return doc


class Collection(Mapping[str, "Reader"]):
    """The recordings of a SigMF collection, each an open ``iqfile.Reader``
    under its stream name, in the document's order.

    PATH is a ``.sigmf-collection`` document (its streams are the
    recordings NAME.sigmf-meta, or NAME.sigmf archives of one recording,
    NAME taken from the document's folder) or a ``.sigmf`` archive that holds one (its streams are the
    archive's recordings). Every recording is opened at once, so a missing
    or unreadable one is refused here, naming it.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        from iqfile import Reader

        self.path = os.fspath(path)
        self._readers: dict[str, Reader] = {}
        in_archive = not self.path.endswith(_SUFFIX)
        if in_archive:
            self.metadata = self._from_archive()
        else:
            with open(self.path, "rb") as f:
                self.metadata = _parse(f.read(), self.path)
        folder = os.path.dirname(self.path)

        def opener(name: str) -> Reader:
            # In an archive a stream is the recording of its name's last part.
            if in_archive:
                return Reader(self.path, recording=name.rsplit("/", 1)[-1])
            return Reader(self._beside(folder, name))

        try:
            for name in _stream_names(self.metadata, self.path):
                try:
                    self._readers[name] = opener(name)
                except ValueError as exc:
                    raise ValueError(f"{self.path}: stream {name!r} cannot be opened: "
                                     f"{exc.__cause__ or exc}") from exc
        except BaseException:
            self.close()
            raise
        self.start_ns: dict[str, int | None] = {n: r.t0_ns for n, r in self._readers.items()}
        known = [t for t in self.start_ns.values() if t is not None]
        self.earliest_ns: int | None = min(known) if known else None
        self.latest_ns: int | None = max(known) if known else None
        self.offsets: dict[str, int | None] = {n: self._samples_since(n, self.earliest_ns) for n in self._readers}

    @staticmethod
    def _beside(folder: str, name: str) -> str:
        base = os.path.join(folder, name)
        for candidate in (base + ".sigmf-meta", base + ".sigmf", base):
            if os.path.exists(candidate):
                return candidate
        return base + ".sigmf-meta"  # refused by the reader, naming the file

    def _from_archive(self) -> dict[str, Any]:
        try:
            with tarfile.open(self.path, "r:") as tar:
                members = [m for m in tar.getmembers() if m.isfile() and m.name.endswith(_SUFFIX)]
                if not members:
                    raise ValueError(f"{self.path} holds no {_SUFFIX} document: not a collection")
                if len(members) > 1:
                    raise ValueError(f"{self.path} holds {len(members)} {_SUFFIX} documents "
                                     f"({', '.join(m.name for m in members)}): which is meant is not known")
                data = tar.extractfile(members[0])
                assert data is not None
                return _parse(data.read(), f"{self.path}:{members[0].name}")
        except tarfile.TarError as exc:
            raise ValueError(f"{self.path} is neither a {_SUFFIX} document nor a SigMF archive ({exc})") from None

    def _samples_since(self, name: str, t_ns: int | None) -> int | None:
        """Samples of stream NAME, at its rate, from T_NS to its start (to
        the nearest, halves away from zero); None without a start or a rate."""
        start, fs = self.start_ns[name], self._readers[name].fs
        if start is None or t_ns is None or not fs > 0:
            return None
        exact = Fraction(start - t_ns) * Fraction(fs) / NS
        whole = int(abs(exact) + Fraction(1, 2))
        return whole if exact >= 0 else -whole

    def latest_offset(self, name: str) -> int | None:
        """The index in stream NAME of the latest start among the streams:
        where to begin reading each so that all start together."""
        since = self._samples_since(name, self.latest_ns)
        return None if since is None else -since

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(self._readers)

    def __getitem__(self, name: str) -> Reader:
        try:
            return self._readers[name]
        except KeyError:
            raise KeyError(f"{name!r} is no stream of {self.path}: its streams are "
                           f"{', '.join(self._readers)}") from None

    def __iter__(self) -> Iterator[str]:
        return iter(self._readers)

    def __len__(self) -> int:
        return len(self._readers)

    def close(self) -> None:
        """Close every stream's reader; closing again does nothing."""
        for r in self._readers.values():
            r.close()

    def __enter__(self) -> Collection:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<iqfile.Collection {self.path!r}: {len(self)} streams ({', '.join(self._readers)})>"
