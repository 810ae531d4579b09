"""The Reader type: construction, states, properties."""

from __future__ import annotations

import re

import numpy as np
import pytest

from iqfile import Reader

OPEN_FAILED = "cannot open capture"


@pytest.fixture
def two_captures(tmp_path):
    a = tmp_path / "a.cf32"
    b = tmp_path / "b.cf32"
    np.array([1 + 1j] * 4, np.complex64).tofile(a)
    np.array([2 + 2j] * 6, np.complex64).tofile(b)
    return a, b


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (
            {"sample_type": "CF32"},
            "sample_type must be one of \"auto\", \"cf32\", \"cf64\", \"ci32\", \"ci16\", \"ci8\", "
            "\"f32\", \"f64\", \"i32\", \"i16\", \"i8\", \"cu32\", \"cu16\", \"cu8\", \"ru32\", \"ru16\", \"ru8\", "
            "got 'CF32'",
        ),
        ({"endian": "LE"}, "endian must be one of \"le\", \"be\", got 'LE'"),
        ({"sample_type": "u8", "endian": "middle"}, "got 'u8'"),  # sample_type is checked first
    ],
    ids=["upper-case-type", "upper-case-endian", "type-before-endian"],
)
def test_refused_hints(two_captures, kwargs, message):
    with pytest.raises(ValueError) as err:
        Reader(two_captures[0], **kwargs)
    assert message in str(err.value)


def test_hints_must_be_str(two_captures):
    with pytest.raises(TypeError):
        Reader(two_captures[0], sample_type=3)


def test_failed_open_leaves_no_handle(tmp_path):
    r = Reader.__new__(Reader)
    with pytest.raises(ValueError, match=OPEN_FAILED):
        r.__init__(tmp_path / "nope")
    with pytest.raises(RuntimeError, match="^destroyed$"):
        r.read(1)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        r.num_samples
    assert r.close() is None


def test_uninitialised_object(two_captures):
    r = Reader.__new__(Reader)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        r.read()
    with r as entered:
        assert entered is r
        with pytest.raises(RuntimeError, match="^destroyed$"):
            r.position


def test_closed_state(two_captures):
    r = Reader(two_captures[0])
    assert r.close() is None and r.close() is None and r.destroy() is None
    for use in (
        lambda: r.position,
        lambda: r.keywords,
        lambda: r.header,
        lambda: r.seek(0),
        lambda: r.reset(),
        lambda: r.read_follow(1),
        lambda: r.read_max_out(1),
        lambda: setattr(r, "follow_timeout_ms", 5),
    ):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            use()


def test_reinit_switches_capture_and_refused_reinit_keeps_it(two_captures):
    a, b = two_captures
    r = Reader(a)
    r.read(1)
    with pytest.raises(ValueError, match="endian must be"):
        r.__init__(b, endian="xx")
    assert r.position == 1 and r.read(10)[0] == 1 + 1j
    r.__init__(b)
    assert r.num_samples == 6 and r.position == 0 and r.read(1)[0] == 2 + 2j
    with pytest.raises(ValueError, match=OPEN_FAILED):
        r.__init__(a.parent / "missing")
    with pytest.raises(RuntimeError, match="destroyed"):
        r.read()


def test_context_manager_closes_and_propagates(two_captures):
    with pytest.raises(KeyError):
        with Reader(two_captures[0]) as r:
            assert r.num_samples == 4
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match="destroyed"):
        r.position
    assert r.__exit__(None, None, None) is None


@pytest.mark.parametrize("value,stored", [(-1, 4294967295), (2**32 + 5, 5), (250, 250), (True, 1), (2**70 + 3, 3)])
def test_follow_budgets_wrap_modulo_2_32(two_captures, value, stored):
    with Reader(two_captures[0]) as r:
        assert (r.follow_timeout_ms, r.follow_grace_ms) == (0, 0)
        r.follow_timeout_ms = value
        r.follow_grace_ms = value
        assert (r.follow_timeout_ms, r.follow_grace_ms) == (stored, stored)


def test_follow_budget_refusals(two_captures):
    with Reader(two_captures[0]) as r:
        with pytest.raises(TypeError):
            r.follow_grace_ms = 1.5
        with pytest.raises(TypeError):
            del r.follow_timeout_ms
        r.follow_timeout_ms = 9
        r.__init__(two_captures[1])
        assert r.follow_timeout_ms == 0, "a new handle starts with fresh budgets"


def test_raw_metadata_and_empty_dicts(two_captures):
    with Reader(two_captures[0]) as r:
        assert (r.fs, r.fc, r.t0) == (0.0, 0.0, 0.0)
        assert (r.fs_source, r.fc_source, r.t0_source, r.ending) == ("none", "none", "none", "none")
        first, second = r.keywords, r.keywords
        assert first == {} and first is not second
        assert r.header == {}


def test_read_only_properties(two_captures):
    with Reader(two_captures[0]) as r:
        for name in ("fs", "num_samples", "position", "file_type", "keywords"):
            with pytest.raises(AttributeError):
                setattr(r, name, 1)


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (Reader,), {})


def test_docstrings_carry_their_first_lines():
    assert Reader.__doc__.startswith("Open a capture, auto-detecting its file type from its content.")
    assert Reader.__text_signature__ == '(path, sample_type="auto", endian="le", channel=None, *, recording=None)'
    assert Reader.read.__doc__.startswith("read(count=1) -> ndarray\n\nRead up to count samples")
    assert Reader.reset.__doc__.startswith("reset() -> None\n\nRewind to the first sample of the capture.")
    assert "Maximum samples one read(n) yields: n (fewer at EOF)." in Reader.read_max_out.__doc__
    assert Reader.read_follow.__doc__.startswith("read_follow(count=1) -> ndarray")
    assert Reader.seek.__doc__.startswith("seek(index) -> None\n\nMove the read position to sample index.")
    assert Reader.close.__doc__.splitlines()[2] == "Release the underlying C resources immediately."
    for name in ("fs", "ending", "trailing_bytes", "t0"):
        assert getattr(Reader, name).__doc__


@pytest.mark.parametrize(
    "name", ["reset", "read", "read_max_out", "read_follow", "read_follow_max_out", "close", "seek", "seek_time",
             "read_channels", "blocks"]
)
def test_method_docstrings_are_numpy_style(name):
    doc = getattr(Reader, name).__doc__
    for section in ("Returns\n-------\n", "Examples\n--------\n>>> "):
        assert section in doc, f"{name} lacks {section.splitlines()[0]}"


def test_docstring_example_runs(tmp_path, monkeypatch):
    import doctest

    import iqfile

    monkeypatch.chdir(tmp_path)
    parser = doctest.DocTestParser()
    test = parser.get_doctest(Reader.__doc__, {"iqfile": iqfile}, "Reader", None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0 and runner.tries > 5


@pytest.mark.parametrize("call,message", [
    (lambda r: r.seek(5), "seek: index is negative, or past the end of the capture (0 <= index <= num_samples)"),
    (lambda r: r.seek(-1), "seek: index is negative, or past the end of the capture (0 <= index <= num_samples)"),
    (lambda r: r.seek_time(0.0), "seek_time: the capture declares no sample rate (fs_source is 'none' -- raw and CSV "
                                 "always), or the time is negative, not finite, or past the end"),
], ids=["past-end", "negative", "no-rate"])
def test_refused_seeks_carry_their_status(two_captures, call, message):
    with Reader(two_captures[0]) as r:
        with pytest.raises(ValueError) as e:
            call(r)
    assert (str(e.value), e.value.status) == (f"{message} (rc=-4)", -4)



class Index:
    """Not an int, but usable as one."""

    def __index__(self):
        return 2


# Stands for an 8-element complex64 array given as `out`.
OUT = "out"

# (positional, keywords, samples read or (exception, message)); b.cf32 holds 6.
READ_ARGUMENTS = [
    ((), {}, 1),
    ((3,), {}, 3),
    ((True,), {}, 1),
    ((np.int64(2),), {}, 2),
    ((Index(),), {}, 2),
    ((), {"count": 4}, 4),
    ((2,), {"out": None}, 2),
    ((3, OUT), {}, 3),
    ((3,), {"out": OUT}, 3),
    ((), {"count": 4, "out": OUT}, 4),
    ((), {"out": OUT}, 1),
    ((), {"".join(("co", "unt")): 5}, 5),  # a name made at run time, not the compiler's interned one
    ((np.int64(2),), {"out": OUT}, 2),
    ((1, OUT), {"out": OUT}, (TypeError, "at most 2 arguments (3 given)")),
    ((), {"count": 2, "cnt": 1}, (TypeError, "'cnt' is an invalid keyword argument")),
    ((-1,), {}, (ValueError, "negative dimensions")),
    ((1.5,), {}, (TypeError, "'float' object cannot be interpreted as an integer")),
    (("3",), {}, (TypeError, "'str' object cannot be interpreted as an integer")),
    ((2**70,), {}, (OverflowError, "too large")),
    ((1, None, 3), {}, (TypeError, "at most 2 arguments (3 given)")),
    ((), {"cnt": 1}, (TypeError, "'cnt' is an invalid keyword argument")),
    ((1,), {"count": 2}, (TypeError, "given by name ('count') and position (1)")),
]


@pytest.mark.parametrize("method", ["read", "read_follow"])
@pytest.mark.parametrize("args,kwargs,outcome", READ_ARGUMENTS,
                         ids=[f"{a!r}-{sorted(k)}" for a, k, _ in READ_ARGUMENTS])
def test_read_arguments_are_taken_as_the_parser_takes_them(two_captures, method, args, kwargs, outcome):
    out = np.zeros(8, np.complex64)
    args = tuple(out if a is OUT else a for a in args)
    kwargs = {k: out if v is OUT else v for k, v in kwargs.items()}
    with Reader(two_captures[1]) as r:
        call = getattr(r, method)
        if isinstance(outcome, int):
            got = call(*args, **kwargs)
            assert len(got) == outcome and r.position == outcome
            assert np.all(got == 2 + 2j)
            assert np.shares_memory(got, out) == any(v is out for v in (*args, *kwargs.values()))
        else:
            with pytest.raises(outcome[0], match=re.escape(outcome[1])):
                call(*args, **kwargs)
            assert r.position == 0
