"""CSV captures: detection, the row grammar, scale, count and seek."""

from __future__ import annotations

import json

import numpy as np
import pytest

import iqfile

OPEN_ERROR = (
    "cannot open capture: no such file, unrecognised file type, or an unsupported "
    "BLUE format mode (only S and C are supported)"
)
SEEK_ERROR = "seek: index is negative, or past the end of the capture (0 <= index <= num_samples) (rc=-4)"


def write(tmp_path, text, name="cap.dat"):
    p = tmp_path / name
    p.write_bytes(text.encode() if isinstance(text, str) else text)
    return p


def c64(*values):
    return np.array(values, np.complex64)


# --- detection ---------------------------------------------------------------

def test_pairs_under_any_name_are_csv(tmp_path):
    p = write(tmp_path, "1,2\n3,4\n")
    with iqfile.Reader(p) as r:
        assert (r.file_type, r.sample_type, r.mode) == ("csv", "cf32", "complex")
        assert (r.num_samples, r.trailing_bytes) == (2, 0)
        np.testing.assert_array_equal(r.read(10), c64(1 + 2j, 3 + 4j))
        assert r.read(10).size == 0
        assert r.position == 2
        assert r.keywords == {} and r.header == {}


@pytest.mark.parametrize(
    "text",
    [
        "1,2",
        "\r\n\n1,2\n",
        "  1 ,\t2 \t\n",
        "-1.5e-3,+2E4\n",
        "0x10,inf\n",
        "1,2\rjunk",
    ],
    ids=["no-newline", "leading-breaks", "blanks", "exponents", "hex-inf", "cr-ends-line"],
)
def test_first_line_forms_that_sniff_as_csv(tmp_path, text):
    with iqfile.Reader(write(tmp_path, text)) as r:
        assert r.file_type == "csv"


@pytest.mark.parametrize(
    "text",
    [
        "I,Q\n1,2\n",
        "1\n2\n",  # one column, but the hint expects two
        "1,2,3\n",
        "1;2\n",
        "1,\n",
        ",2\n",
        "1 2\n",
        "1,2 x\n",
        "\n\n\n",
        "1,2\0\n",
        "9" * 253 + ",1\n",  # a first line of 255 characters
    ],
    ids=["header", "one-column", "three", "semicolon", "no-q", "no-i", "space", "junk", "blank", "nul", "long"],
)
def test_first_lines_that_do_not_sniff(tmp_path, text):
    with iqfile.Reader(write(tmp_path, text)) as r:
        assert r.file_type == "raw"


def test_first_line_of_254_characters_still_sniffs(tmp_path):
    line = "1" * 251 + ",2"
    assert len(line) + 1 == 254
    with iqfile.Reader(write(tmp_path, line + " \n")) as r:
        assert r.file_type == "csv"


def test_nul_anywhere_in_the_first_block_fails_the_test(tmp_path):
    text = b"1,2\n" + b"3,4\n" * 100 + b"\0"
    with iqfile.Reader(write(tmp_path, text)) as r:
        assert r.file_type == "raw"
    # Beyond the first 512 bytes it is not looked at.
    text = b"1,2\n" * 200 + b"\0"
    with iqfile.Reader(write(tmp_path, text, "late.dat")) as r:
        assert r.file_type == "csv"
        assert r.num_samples == 200


@pytest.mark.parametrize(
    "text,hint,expected",
    [
        ("I,Q\n1,2\n3,4\n", "auto", c64(1 + 2j, 3 + 4j)),
        ("re,im\r\n1, 2\r\n-3 ,4\r\n", "auto", c64(1 + 2j, -3 + 4j)),
        ("\n\nI,Q\n1,2\n", "auto", c64(1 + 2j)),
        ("i , q\n16384,-8192\n", "ci16", c64(0.5 - 0.25j)),
        ("value\n1\n-2\n", "f32", c64(1, -2)),
        # Only one line is skipped, and only when a row follows it.
        ("I,Q\nI,Q\n1,2\n", "auto", c64()),
        # Blank lines carry no meaning, after a header as anywhere else.
        ("I,Q\n\n1,2\n", "auto", c64(1 + 2j)),
        ("I,Q\n1,2\nI,Q\n3,4\n", "auto", c64(1 + 2j)),
        # A first line that starts with a number is a row, not a header.
        ("1,x\n1,2\n", "auto", c64()),
        ("I,Q\n", "auto", c64()),
    ],
    ids=["iq", "re-im-crlf", "after-blank-lines", "integer-hint", "one-column", "two-headers",
         "blank-after-header", "later-header", "numeric-first-line", "header-only"],
)
def test_header_line_of_a_csv_file_is_skipped(tmp_path, text, hint, expected):
    with iqfile.Reader(write(tmp_path, text, "cap.csv"), sample_type=hint) as r:
        assert r.file_type == "csv"
        np.testing.assert_array_equal(r.read(10), expected)
        assert r.num_samples == len(expected)
        # Seeking back and rewinding land on the first row, not on the header.
        r.reset()
        np.testing.assert_array_equal(r.read(10), expected)
        if len(expected):
            r.seek(len(expected) - 1)
            np.testing.assert_array_equal(r.read(1), expected[-1:])


def test_header_line_without_the_csv_name_is_not_csv(tmp_path):
    # Detection by content still wants a row on the first line.
    with iqfile.Reader(write(tmp_path, "I,Q\n1,2\n", "cap.txt")) as r:
        assert r.file_type == "raw"


def test_empty_file_named_csv(tmp_path):
    with iqfile.Reader(write(tmp_path, b"", "empty.csv")) as r:
        assert (r.file_type, r.num_samples, r.trailing_bytes) == ("csv", 0, 0)
        assert r.read(1).size == 0
        r.seek(0)
        with pytest.raises(ValueError) as e:
            r.seek(1)
        assert str(e.value) == SEEK_ERROR


def test_binary_file_named_csv_opens_and_reads_nothing(tmp_path):
    blob = bytes(range(256)) * 4
    with iqfile.Reader(write(tmp_path, blob, "blob.csv")) as r:
        assert (r.file_type, r.trailing_bytes) == ("csv", 0)
        assert r.num_samples == 0
        assert r.read(16).size == 0


def test_blue_magic_wins_over_the_csv_name(tmp_path):
    # A file that starts with BLUE is never CSV; a short one does not open.
    with pytest.raises(ValueError) as e:
        iqfile.Reader(write(tmp_path, b"BLUE" + b"1,2\n" * 10, "x.csv"))
    assert str(e.value) == OPEN_ERROR


def test_one_column_file_with_f32(tmp_path):
    p = write(tmp_path, "1\n-2.5\n  3e1\n")
    with iqfile.Reader(p, sample_type="f32") as r:
        assert (r.file_type, r.sample_type, r.mode) == ("csv", "f32", "scalar")
        got = r.read(10)
        np.testing.assert_array_equal(got, c64(1, -2.5, 30))
        assert not np.signbit(got.imag).any()


def test_one_column_file_with_auto(tmp_path):
    # Not CSV by content (two numbers expected), so raw...
    with iqfile.Reader(write(tmp_path, "1\n2\n3\n4\n"), "auto") as r:
        assert r.file_type == "raw"
    # ...unless named .csv: then CSV in complex mode, and no row matches.
    with iqfile.Reader(write(tmp_path, "1\n2\n3\n4\n", "mono.csv")) as r:
        assert (r.file_type, r.mode, r.num_samples) == ("csv", "complex", 0)
        assert r.read(4).size == 0


# --- grammar -----------------------------------------------------------------

PLAIN = c64(1 + 2j, -3.5 + 4e-3j, 5 - 6j)


@pytest.mark.parametrize(
    "text",
    [
        "1,2\n-3.5,4e-3\n5,-6\n",
        "1 , 2\n-3.5\t,\t4e-3\n  5 ,-6  \n",
        "1,2\r\n-3.5,4e-3\r\n5,-6\r\n",
        "1,2\n\n\n-3.5,4e-3\n\r\n\t \n5,-6\n\n",
        "1,2\n-3.5,4e-3 5,-6",
        "1,2\n-3.5,4e-3\n5,-6",
        "1,2\r-3.5,4e-3\r5,-6\r",
        "1,2\n-3.5\n,\n4e-3\n5,-6\n",
        "1.0e0,0.2e1\n-35e-1,0.004\n+5,-6.000\n",
    ],
    ids=["plain", "spaces-tabs", "crlf", "blank-lines", "two-rows-one-line", "no-final-break",
         "cr-only", "row-across-lines", "spellings"],
)
def test_grammar_variants_read_the_same(tmp_path, text):
    with iqfile.Reader(write(tmp_path, text, "g.csv")) as r:
        np.testing.assert_array_equal(r.read(10), PLAIN)
        assert r.read(10).size == 0
    with iqfile.Reader(write(tmp_path, text, "g2.csv")) as r:
        assert r.num_samples == 3


@pytest.mark.parametrize(
    "text,expected",
    [
        ("1,2,3\n4,5\n", c64(1 + 2j)),  # a third value ends the capture
        ("1,2\n3,4\nI,Q\n5,6\n", c64(1 + 2j, 3 + 4j)),
        ("1,2\n3;4\n", c64(1 + 2j)),
        ("1,2\n3,\n", c64(1 + 2j)),
        ("1,2\n# comment\n3,4\n", c64(1 + 2j)),
    ],
    ids=["third-value", "later-header", "semicolon", "half-row", "comment"],
)
def test_first_unmatched_text_ends_the_capture(tmp_path, text, expected):
    with iqfile.Reader(write(tmp_path, text, "e.csv")) as r:
        np.testing.assert_array_equal(r.read(10), expected)
        assert r.read(10).size == 0
        assert r.num_samples == len(expected)


@pytest.mark.parametrize("text, count, line", [
    pytest.param("1,1\n2,2\n3 3\n4,4\n5,5\n", 2, 3, id="space-for-comma"),
    pytest.param("I,Q\n1,1\n\n\n  x,2\n4,4\n", 1, 5, id="after-a-header-and-blank-lines"),
    pytest.param("1,1 2,2 3;3\n4,4\n", 2, 1, id="several-on-one-line"),
    pytest.param("1,1\n2,2\n", 2, 0, id="none"),
])
@pytest.mark.parametrize("blocks", [[2, 1, 5], [1, 1, 1, 1, 1], [10]], ids=["2-1-5", "ones", "all"])
def test_a_row_that_is_no_sample_ends_counting_and_reading_alike(tmp_path, text, count, line, blocks):
    """Whichever comes first, the count or the reads, they end at the same
    row, and no read goes on with the rows after it."""
    p = write(tmp_path, text, "m.csv")
    for count_first in (True, False):
        with iqfile.Reader(p) as r:
            if count_first:
                assert r.num_samples == count
            got = [r.read(n) for n in blocks]
            assert sum(x.size for x in got) == count and r.position == count
            assert r.num_samples == count and r.malformed_line == line
            assert r.read(10).size == 0 and r.position <= r.num_samples
            r.seek(0)
            assert r.read(10).size == count
            with pytest.raises(ValueError):
                r.seek(count + 1)


def test_reads_in_blocks_keep_the_row_order(tmp_path):
    rows = [(i, -i) for i in range(100)]
    p = write(tmp_path, "".join(f"{i},{q}\n" for i, q in rows))
    with iqfile.Reader(p) as r:
        blocks = []
        while (b := r.read(7)).size:
            blocks.append(b)
        got = np.concatenate(blocks)
    np.testing.assert_array_equal(got, np.array([complex(i, q) for i, q in rows], np.complex64))


# --- scale -------------------------------------------------------------------

@pytest.mark.parametrize(
    "stype,scale",
    [("auto", 1.0), ("cf32", 1.0), ("cf64", 1.0), ("ci32", 2.0**31), ("ci16", 2.0**15), ("ci8", 2.0**7)],
)
def test_scale_by_hint(tmp_path, stype, scale):
    p = write(tmp_path, "1,2\n3,4\n-32768,32767\n0.1,100000\n")
    values = [(1, 2), (3, 4), (-32768, 32767), (0.1, 100000)]
    # v * (1/F) in double, then rounded to single precision.
    expected = np.array(
        [complex(np.float32(i * (1.0 / scale)), np.float32(q * (1.0 / scale))) for i, q in values], np.complex64
    )
    with iqfile.Reader(p, sample_type=stype) as r:
        assert r.file_type == "csv"
        np.testing.assert_array_equal(r.read(10), expected)


def test_scalar_scale_by_hint(tmp_path):
    p = write(tmp_path, "-128\n64\n127\n")
    with iqfile.Reader(p, sample_type="i8") as r:
        assert (r.file_type, r.sample_type) == ("csv", "i8")
        np.testing.assert_array_equal(r.read(4), c64(-1.0, 0.5, 0.9921875))


def test_values_are_rounded_once_from_double(tmp_path):
    # 0.1 parsed as a double and rounded to float32 directly.
    p = write(tmp_path, "0.1,16777217\n")
    with iqfile.Reader(p, sample_type="cf64") as r:
        got = r.read(1)[0]
    assert got.real == np.float32(0.1) and got.imag == np.float32(16777216.0)


# --- count ---------------------------------------------------------------------

def test_count_after_read_keeps_the_read_position(tmp_path):
    p = write(tmp_path, "1,2\n3,4\n5,6\n")
    with iqfile.Reader(p) as r:
        np.testing.assert_array_equal(r.read(1), c64(1 + 2j))
        assert r.num_samples == 3
        assert r.position == 1
        np.testing.assert_array_equal(r.read(1), c64(3 + 4j))
        assert r.num_samples == 3


def test_count_after_the_end_then_reset(tmp_path):
    p = write(tmp_path, "1,2\n3,4\n")
    with iqfile.Reader(p) as r:
        assert r.read(5).size == 2
        assert r.num_samples == 2
        r.reset()
        np.testing.assert_array_equal(r.read(5), c64(1 + 2j, 3 + 4j))


def test_count_is_cached_while_the_file_grows(tmp_path):
    p = write(tmp_path, "1,2\n")
    with iqfile.Reader(p) as r:
        assert r.num_samples == 1
        with open(p, "a") as f:
            f.write("3,4\n")
        assert r.num_samples == 1
        assert r.read(5).size == 2  # reading is not bound by the count


def test_count_after_a_stopped_read(tmp_path):
    # The read stops inside a bad row; the count and later reads agree.
    p = write(tmp_path, "1,2\n3,4\n5,x\n7,8\n")
    with iqfile.Reader(p) as r:
        assert r.read(10).size == 2
        assert r.num_samples == 2
        assert r.read(10).size == 0
        assert r.position == 2


# --- seek ----------------------------------------------------------------------

ROWS = "".join(f"{k},{-k}\n" for k in range(10))


def row(k):
    return c64(complex(k, -k))


def test_seek_backward_rescans(tmp_path):
    with iqfile.Reader(write(tmp_path, ROWS)) as r:
        assert r.read(5).size == 5
        r.seek(3)
        assert r.position == 3
        np.testing.assert_array_equal(r.read(1), row(3))


def test_seek_forward_continues_and_to_the_same_row(tmp_path):
    with iqfile.Reader(write(tmp_path, ROWS)) as r:
        r.read(2)
        r.seek(6)
        np.testing.assert_array_equal(r.read(1), row(6))
        r.seek(7)
        assert r.position == 7
        np.testing.assert_array_equal(r.read(1), row(7))
        r.seek(0)
        np.testing.assert_array_equal(r.read(1), row(0))


def test_seek_to_the_end_and_one_past_it(tmp_path):
    with iqfile.Reader(write(tmp_path, ROWS)) as r:
        r.seek(10)
        assert r.position == 10
        assert r.read(1).size == 0
        r.seek(4)
        np.testing.assert_array_equal(r.read(2), c64(4 - 4j, 5 - 5j))
        # One past the end: refused, and the reader stays exactly where it was.
        with pytest.raises(ValueError) as e:
            r.seek(11)
        assert str(e.value) == SEEK_ERROR
        assert r.position == 6
        np.testing.assert_array_equal(r.read(1), row(6))
        with pytest.raises(ValueError):
            r.seek(1000)
        assert r.position == 7
        np.testing.assert_array_equal(r.read(1), row(7))
        with pytest.raises(ValueError):
            r.seek(-1)
        np.testing.assert_array_equal(r.read(1), row(8))
        assert r.num_samples == 10


def test_seek_that_meets_the_end_of_the_text_lets_later_rows_be_read(tmp_path):
    # Without a final line break, scanning the last row runs into the end of
    # the file; the seek clears that, so rows appended afterwards are read.
    p = write(tmp_path, "1,2\n3,4")
    with iqfile.Reader(p) as r:
        r.seek(2)
        assert r.position == 2
        with open(p, "a") as f:
            f.write("\n5,6\n")
        np.testing.assert_array_equal(r.read(5), c64(5 + 6j))
        assert r.position == 3


def test_refused_backward_seek_after_a_bad_row(tmp_path):
    p = write(tmp_path, "1,2\n3,4\n5,6\nbad\n")
    with iqfile.Reader(p) as r:
        r.read(1)
        with pytest.raises(ValueError):
            r.seek(4)  # only three rows can be scanned
        assert r.position == 1
        np.testing.assert_array_equal(r.read(1), c64(3 + 4j))
        r.seek(3)
        assert r.read(1).size == 0


def test_seek_time_needs_a_sidecar_rate(tmp_path):
    p = write(tmp_path, ROWS)
    with iqfile.Reader(p) as r:
        assert r.fs_source == "none"
        with pytest.raises(ValueError, match=r"^seek_time: .*\(rc=-4\)$"):
            r.seek_time(0.0)
        assert r.position == 0
    with open(str(p) + ".sigmf-meta", "w") as f:
        json.dump({"global": {"core:datatype": "cf32_le", "core:sample_rate": 4.0}}, f)
    with iqfile.Reader(p) as r:
        assert (r.fs, r.fs_source) == (4.0, "core:sample_rate")
        r.seek_time(1.375)  # 5.5 rows rounds up
        assert r.position == 6
        np.testing.assert_array_equal(r.read(1), row(6))
        r.seek_time(2.5)  # exactly the end
        assert r.read(1).size == 0
        with pytest.raises(ValueError, match=r"^seek_time: "):
            r.seek_time(2.75)
        assert r.position == 10
        r.seek_time(0.25)
        np.testing.assert_array_equal(r.read(1), row(1))
