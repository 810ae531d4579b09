"""Follow mode on a CSV capture that is still being written: what is particular
to text rows. What every container shares is the table in test_follow.py."""

from __future__ import annotations

import os
import threading
import time

import numpy as np
import pytest

import iqfile

pytestmark = pytest.mark.timeout(60)


def append(path, text):
    with open(path, "a") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())


def c64(*values):
    return np.array(values, np.complex64)


def test_half_row_is_held_back_until_its_line_break(tmp_path):
    p = tmp_path / "live.csv"
    p.write_text("1,2\n")
    half_written = threading.Event()

    def writer():
        # "3.5,4" is already a row to the scanner; only the line break says
        # the row is done, and here it turns out to be 3.5 + 42j.
        append(p, "3.5,4")
        half_written.set()
        time.sleep(0.5)  # several 100 ms polls see the half row
        append(p, "2\n")

    with iqfile.Reader(p) as r:
        assert r.file_type == "csv"
        np.testing.assert_array_equal(r.read_follow(10), c64(1 + 2j))
        assert r.position == 1

        t = threading.Thread(target=writer)
        t.start()
        assert half_written.wait(10)
        # Blocks (both budgets 0: wait forever) until the row is complete.
        got = r.read_follow(10)
        t.join()
        np.testing.assert_array_equal(got, c64(3.5 + 42j))
        assert (r.position, r.ending) == (2, "none")

        # Returned once: nothing more until another row arrives.
        r.follow_timeout_ms = 250
        assert r.read_follow(10).size == 0
        assert r.ending == "timeout"
        assert r.position == 2


def test_half_number_with_a_budget_times_out_and_is_read_later(tmp_path):
    # The row is cut inside a number ("9.2" then "5"), ends in CR LF, and a
    # plain read after the follow reads carries on at the next row.
    p = tmp_path / "live.csv"
    p.write_text("")
    with iqfile.Reader(p) as r:
        r.follow_timeout_ms = 150
        append(p, "7,8\n9.2")
        np.testing.assert_array_equal(r.read_follow(10), c64(7 + 8j))
        out = r.read_follow(10)
        assert out.size == 0 and r.ending == "timeout"
        append(p, "5, -1\r\n")
        np.testing.assert_array_equal(r.read_follow(10), c64(9.25 - 1j))
        assert r.position == 2
        # A plain read after the follow reads continues at the same row.
        append(p, "\n\n10,11\n")
        np.testing.assert_array_equal(r.read(5), c64(10 + 11j))
        assert r.position == 3


def test_follow_respects_the_count_and_blank_lines(tmp_path):
    p = tmp_path / "rows.txt"
    p.write_text("1,1\n\n2,2\n  3,3 4,4\n\r\n5,5\n")
    with iqfile.Reader(p) as r:
        assert r.file_type == "csv"
        np.testing.assert_array_equal(r.read_follow(2), c64(1 + 1j, 2 + 2j))
        np.testing.assert_array_equal(r.read_follow(1), c64(3 + 3j))
        np.testing.assert_array_equal(r.read_follow(10), c64(4 + 4j, 5 + 5j))
        assert r.position == 5
        assert r.read_follow(0).size == 0 and r.ending == "none"


def test_carriage_return_alone_is_a_line_break(tmp_path):
    p = tmp_path / "cr.csv"
    p.write_bytes(b"1,2\r3,4\r5,6")
    with iqfile.Reader(p) as r:
        r.follow_timeout_ms = 100
        np.testing.assert_array_equal(r.read_follow(10), c64(1 + 2j, 3 + 4j))
        assert r.read_follow(10).size == 0 and r.ending == "timeout"
        with open(p, "ab") as f:
            f.write(b"\r")
        np.testing.assert_array_equal(r.read_follow(10), c64(5 + 6j))
        assert r.position == 3


def test_follow_scalar_rows_and_a_long_backlog(tmp_path):
    # More text than one internal piece, and a row longer than one.
    p = tmp_path / "mono.txt"
    body = "".join(f"{k}\n" for k in range(30000))
    p.write_text(body)
    with iqfile.Reader(p, sample_type="f32") as r:
        got = []
        while sum(len(g) for g in got) < 30000:
            got.append(r.read_follow(4096))
        got = np.concatenate(got)
        np.testing.assert_array_equal(got, np.arange(30000, dtype=np.float32).astype(np.complex64))
        append(p, " " * 200000 + "\n" * 3 + "12.5\n")
        np.testing.assert_array_equal(r.read_follow(4), c64(12.5))
        assert r.position == 30001


def test_bad_text_is_never_returned_and_the_wait_ends_by_budget(tmp_path):
    p = tmp_path / "bad.csv"
    p.write_text("1,2\nI,Q\n3,4\n")
    with iqfile.Reader(p) as r:
        r.follow_timeout_ms = 120
        np.testing.assert_array_equal(r.read_follow(10), c64(1 + 2j))
        assert r.read_follow(10).size == 0
        assert (r.ending, r.position) == ("timeout", 1)
