"""Why an open failed: the fixed ValueError is raised from a cause that
says what happened, an OSError subclass with errno and file name for the
operating system's refusals, a ValueError naming the problem otherwise."""

from __future__ import annotations

import errno
import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import bluefile as bf
import iqfile

OPEN_ERROR = (
    "cannot open capture: no such file, unrecognised file type, or an unsupported "
    "BLUE format mode (only S and C are supported)"
)


def refusal(path, **hints) -> BaseException:
    """The cause of the refused open of `path`, after checking the open's own error."""
    with pytest.raises(ValueError) as e:
        iqfile.Reader(path, **hints)
    assert str(e.value) == OPEN_ERROR
    assert e.value.__suppress_context__ and e.value.__cause__ is not None
    return e.value.__cause__


def meta_doc(datatype="cf32_le", **global_extra):
    return {"global": {"core:datatype": datatype, "core:version": "1.0.0", **global_extra}, "captures": []}


def recording(tmp_path, meta, payload=b"\0" * 16, name="rec"):
    (tmp_path / f"{name}.sigmf-data").write_bytes(payload)
    meta_path = tmp_path / f"{name}.sigmf-meta"
    meta_path.write_text(meta if isinstance(meta, str) else json.dumps(meta))
    return tmp_path / f"{name}.sigmf-data"


# --- the operating system's refusals ---------------------------------------------------

def test_missing_capture_is_file_not_found(tmp_path):
    path = tmp_path / "missing.raw"
    cause = refusal(path)
    assert type(cause) is FileNotFoundError
    assert (cause.errno, cause.filename) == (errno.ENOENT, str(path))


@pytest.mark.parametrize("name", ["capdir", "capdir.csv", "capdir.sigmf-meta"])
def test_directory_is_a_directory_error(tmp_path, name):
    (tmp_path / name).mkdir()
    cause = refusal(tmp_path / name)
    assert type(cause) is IsADirectoryError
    assert (cause.errno, cause.filename) == (errno.EISDIR, str(tmp_path / name))


def test_a_companion_that_is_a_directory_is_named(tmp_path):
    put(tmp_path / "rec.sigmf-data", b"\0" * 8)
    (tmp_path / "rec.sigmf-meta").mkdir()
    cause = refusal(tmp_path / "rec.sigmf-data")
    assert type(cause) is IsADirectoryError and cause.filename == str(tmp_path / "rec.sigmf-meta")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their permissions")
def test_unreadable_capture_is_permission_error(tmp_path):
    path = tmp_path / "locked.raw"
    path.write_bytes(b"\0" * 8)
    path.chmod(0)
    cause = refusal(path)
    assert type(cause) is PermissionError and cause.filename == str(path)


def test_file_names_keep_their_bytes(tmp_path):
    # A name that is not UTF-8 comes back as the same bytes.
    path = os.path.join(os.fsencode(tmp_path), b"caf\xe9-missing.raw")
    cause = refusal(path)
    assert type(cause) is FileNotFoundError and os.fsencode(cause.filename) == path


# --- refusals of the content --------------------------------------------------------------

def put(path, data):
    """Writes `data` (bytes, or a dict dumped as JSON) to `path` and returns it."""
    if isinstance(data, dict):
        path.write_text(json.dumps(data))
    else:
        path.write_bytes(data)
    return path


def blue(t, **fields):
    return bf.write_attached(t / "cap.blue", bf.encode([0.5 + 0.5j] * 4, "CI"), **fields)


def det_beside(t, header: bytes):
    put(t / "cap.hdr", header)
    return put(t / "cap.det", b"\0" * 8)


# (id, writes the capture and returns the path to open, the cause's text with {d} for the folder)
CONTENT_REFUSALS = [
    ("datatype-unsigned-64", lambda t: recording(t, meta_doc("cu64_le")),
     "core:datatype 'cu64_le' is not supported"),
    ("datatype-unknown", lambda t: recording(t, meta_doc("cf16_le")),
     "core:datatype 'cf16_le' is not supported"),
    ("no-meta", lambda t: put(t / "x.sigmf-data", b"\0" * 8),
     "no .sigmf-meta beside {d}/x.sigmf-data"),
    ("no-data", lambda t: put(t / "x.sigmf-meta", meta_doc()),
     "no .sigmf-data beside {d}/x.sigmf-meta"),
    ("not-json", lambda t: recording(t, '{"global": {"core:datatype": "cf32_le"'),
     "{d}/rec.sigmf-meta is not JSON (it stops making sense at byte 38)"),
    ("no-global", lambda t: recording(t, {"captures": []}),
     '{d}/rec.sigmf-meta has no "global" object'),
    ("no-datatype", lambda t: recording(t, {"global": {"core:sample_rate": 1}}),
     '{d}/rec.sigmf-meta has no core:datatype text in "global"'),
    ("multi-channel", lambda t: recording(t, meta_doc(**{"core:num_channels": 2})),
     "core:num_channels is 2: the recording interleaves 2 channels; choose one with channel= (0 to 1), whose "
     "samples are then read (and read_channels() reads all of them)"),
    ("blue-mode", lambda t: blue(t, format="XB"),
     "BLUE format 'XB': only S and C modes are supported"),
    ("blue-component", lambda t: blue(t, format="CX"),
     "BLUE format 'CX': the component type must be F, D, L, I, B or one of the unsigned V, U, O"),
    ("blue-unprintable", lambda t: blue(t, format=b"\x01I"),
     "BLUE format '\\x01I': only S and C modes are supported"),
    ("blue-cut-short", lambda t: put(t / "cap.blue", b"BLUE" + b"\0" * 296),
     "the BLUE header is cut short: 300 of 512 bytes"),
    ("blue-data-start", lambda t: blue(t, data_start=-1.0),
     "BLUE data_start -1 is not a byte offset"),
    ("det-without-header", lambda t: put(t / "cap.det", b"\0" * 8),
     "no BLUE header ({d}/cap.hdr, .prm or .tmp) beside {d}/cap.det"),
    ("header-without-det", lambda t: put(t / "cap.hdr", bf.hcb(detached=1)),
     "no .det payload beside the detached BLUE header {d}/cap.hdr"),
    ("short-header-sibling", lambda t: det_beside(t, b"BLUE" + b"\0" * 100),
     "{d}/cap.hdr is not a BLUE header: 104 of 512 bytes"),
    ("foreign-header-sibling", lambda t: det_beside(t, b"\0" * 512),
     "{d}/cap.hdr is not a BLUE header (it does not start with BLUE)"),
    ("compressed-archive", lambda t: put(t / "a.sigmf.gz", b"\x1f\x8b" + b"\0" * 30),
     "{d}/a.sigmf.gz is a compressed SigMF archive: unpack it (or decompress it to a .sigmf archive) first"),
    ("archive-not-tar", lambda t: put(t / "a.sigmf", b"\0" * 1024),
     "{d}/a.sigmf is named as a SigMF archive but is not a tar archive"),
]


@pytest.mark.parametrize("make,message", [c[1:] for c in CONTENT_REFUSALS], ids=[c[0] for c in CONTENT_REFUSALS])
def test_content_refusals_name_the_problem(tmp_path, make, message):
    cause = refusal(make(tmp_path))
    assert type(cause) is ValueError
    assert str(cause) == message.format(d=tmp_path)


def test_a_long_name_is_never_cut(tmp_path):
    # Well past any fixed buffer: the reason carries the whole name.
    name = "n" * 200
    deep = tmp_path.joinpath(*([name] * 6))
    deep.mkdir(parents=True)
    data = deep / "x.sigmf-data"
    data.write_bytes(b"\0" * 8)
    assert str(refusal(data)) == f"no .sigmf-meta beside {data}"


def test_a_successful_open_after_a_failure_leaves_no_reason_behind(tmp_path):
    good = tmp_path / "good.raw"
    good.write_bytes(struct.pack("<2f", 1.0, 2.0))
    refusal(tmp_path / "missing.raw")
    with iqfile.Reader(good) as r:
        assert r.read(1)[0] == 1 + 2j
    # The next failure reports its own reason, not a stale one.
    assert type(refusal(tmp_path / "x.det")) is ValueError


@pytest.mark.parametrize("with_meta", [False, True], ids=["alone", "beside-its-metadata"])
def test_missing_sigmf_data_is_file_not_found(tmp_path, with_meta):
    # The capture itself is missing, whether or not its metadata is there.
    if with_meta:
        put(tmp_path / "rec.sigmf-meta", meta_doc())
    cause = refusal(tmp_path / "rec.sigmf-data")
    assert type(cause) is FileNotFoundError and cause.filename == str(tmp_path / "rec.sigmf-data")


# --- what is not a regular file ------------------------------------------------------------

# Opened in a child: before these were refused, the open of a FIFO without a
# writer blocked for good, and a device or a pipe read for ever.
OPEN_IN_CHILD = textwrap.dedent(
    """
    import json, os, sys
    import iqfile
    path = sys.argv[1]
    if path == "pipe":
        read_end, write_end = os.pipe()
        os.close(write_end)
        path = f"/dev/fd/{read_end}"
    try:
        with iqfile.Reader(path, sample_type="ci16") as r:
            print(json.dumps({"opened": r.file_type, "samples": r.num_samples}))
    except ValueError as e:
        print(json.dumps({"path": path, "cause": type(e.__cause__).__name__, "reason": str(e.__cause__)}))
    """
)


def open_in_child(path) -> dict:
    done = subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, str(path)], capture_output=True, text=True,
                          timeout=20)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def fifo(path):
    os.mkfifo(path)
    return path


# (id, makes what is opened and returns it, the file the reason names, what it is)
NOT_REGULAR = [
    ("fifo", lambda t: fifo(t / "cap.raw"), "{d}/cap.raw", "a FIFO (named pipe)"),
    ("fifo-sigmf-meta", lambda t: fifo(t / "rec.sigmf-meta") and put(t / "rec.sigmf-data", b"\0" * 8),
     "{d}/rec.sigmf-meta", "a FIFO (named pipe)"),
    ("fifo-det", lambda t: fifo(t / "cap.det") and put(t / "cap.hdr", bf.hcb(detached=1)), "{d}/cap.det",
     "a FIFO (named pipe)"),
    ("pipe-without-writer", lambda t: "pipe", None, "a FIFO (named pipe)"),
    ("dev-zero", lambda t: "/dev/zero", "/dev/zero", "a character device"),
    ("dev-null", lambda t: "/dev/null", "/dev/null", "a character device"),
]


@pytest.mark.parametrize("make,name,kind", [c[1:] for c in NOT_REGULAR], ids=[c[0] for c in NOT_REGULAR])
def test_only_a_regular_file_opens(tmp_path, make, name, kind):
    seen = open_in_child(make(tmp_path))
    name = seen["path"] if name is None else name.format(d=tmp_path)
    assert seen.get("cause") == "ValueError", seen
    assert seen["reason"] == f"{name} is {kind}: only a regular file can be read as a capture"


def test_a_fifo_beside_a_raw_capture_is_no_sidecar(tmp_path):
    path = put(tmp_path / "cap.raw", b"\0" * 16)
    fifo(tmp_path / "cap.raw.sigmf-meta")
    assert open_in_child(path) == {"opened": "raw", "samples": 4}
