/* CSV text captures: one sample per row, I then Q separated by a comma,
 * or one number for a real capture, optionally under one line of column
 * names. The text is delimited rather than strided, so counting and seeking
 * scan rows. */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "checks.h"
#include "formats.h"
#include "sigmf_meta.h"

namespace ks {

namespace {

class CsvContainer final : public Container {
public:
    int32_t file_type() const override { return IQFILE_FTYPE_CSV; }
    uint64_t read(ks_iqfile &r, uint64_t c, uint8_t *out) override;
    int seek(ks_iqfile &r, uint64_t index) override;
    uint64_t count(ks_iqfile &r) override;
    uint64_t readable(ks_iqfile &r) override;
    uint64_t follow_poll(ks_iqfile &r, uint64_t c, uint8_t *out) override;
    /* A text capture carries no end marker. */
    bool end_marked(const ks_iqfile &) const override { return false; }
    uint64_t malformed_line(ks_iqfile &r) override;

private:
    /* A row that is not a sample, `rows` rows in, ends the capture: reads
     * stop there as the count does, rather than going on with the rows
     * after it, which would put the position past the count. */
    void stop_at(ks_iqfile &r, uint64_t rows);

    /* The row count is in num_samples, counted once on first demand. */
    bool counted_ = false;
    /* The rows before the first one that is not a sample, once found. */
    uint64_t stop_row_ = UINT64_MAX;
    /* Its line, once looked for (0: not yet), and the start of its text. */
    uint64_t stop_line_ = 0;
    std::string stop_text_;
};

/* Rows go through the C library's formatted input, so the grammar is
 * exactly its own: the blank in the format skips any white space, line
 * breaks included, which makes blank lines and several rows on one line
 * read like one row per line. */
constexpr const char *kComplexRow = " %lf , %lf";
constexpr const char *kScalarRow = " %lf";

/* Longest first line the content test looks at, in characters. */
constexpr size_t kSniffLine = 254;

/* Follow mode reads the text that has arrived in pieces of this size,
 * growing one only when a single row does not fit. */
constexpr uint64_t kFollowChunk = 64 * 1024;

/* CSV written for an integer type holds integer counts, offset by half
 * their range for an unsigned type. A real row has no Q to offset. */
struct CsvScale {
    double offset;
    double scale;
    bool complex_mode;
};

CsvScale csv_scale(const ks_iqfile &r)
{
    const SampleType &t = component_entry(r.component_type);
    return {t.offset, 1.0 / t.full_scale, r.sample_mode == IQFILE_MODE_COMPLEX};
}

/* Scans one row; true only when every value of the format was assigned. */
bool scan_row(std::FILE *f, bool complex_mode, double *i, double *q)
{
    *q = 0.0;
    if (complex_mode)
        return std::fscanf(f, kComplexRow, i, q) == 2;
    return std::fscanf(f, kScalarRow, i) == 1;
}

/* One sample into the caller's array, which may sit at any address. */
void store(uint8_t *out, double i, double q, const CsvScale &scale)
{
    const double q_offset = scale.complex_mode ? scale.offset : 0.0;
    const float sample[2] = {static_cast<float>((i - scale.offset) * scale.scale),
                             static_cast<float>((q - q_offset) * scale.scale)};
    std::memcpy(out, sample, sizeof sample);
}

/* Scans up to n rows without storing them; returns the rows scanned. */
uint64_t skip_rows(std::FILE *f, bool complex_mode, uint64_t n)
{
    double i, q;
    uint64_t rows = 0;
    while (rows < n && scan_row(f, complex_mode, &i, &q))
        ++rows;
    return rows;
}

bool is_space_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

/* The first line of `bytes` that the content tests look at: after any line
 * breaks, up to the next one or the end. Copies it, NUL-terminated, into
 * `line` and returns the offset where it ends; 0 when the bytes are empty,
 * hold a NUL (binary), or the line is longer than kSniffLine. */
size_t first_line(const uint8_t *bytes, size_t count, char (&line)[kSniffLine + 1])
{
    if (bytes == nullptr || count == 0 || std::memchr(bytes, 0, count) != nullptr)
        return 0;
    size_t start = 0;
    while (start < count && (bytes[start] == '\r' || bytes[start] == '\n'))
        ++start;
    size_t end = start;
    while (end < count && bytes[end] != '\r' && bytes[end] != '\n')
        ++end;
    if (end - start > kSniffLine)
        return 0;
    std::memcpy(line, bytes + start, end - start);
    line[end - start] = '\0';
    return end;
}

}  // namespace

bool csv_sniff(const uint8_t *bytes, size_t count, int columns)
{
    char line[kSniffLine + 1];
    if (first_line(bytes, count, line) == 0)
        return false;
    const char *p = line;
    for (int k = 0; k < columns; ++k) {
        if (k > 0) {
            while (is_space_or_tab(*p))
                ++p;
            if (*p != ',')
                return false;
            ++p;
        }
        char *after = nullptr;
        (void)std::strtod(p, &after);
        if (after == p)
            return false;
        p = after;
    }
    while (is_space_or_tab(*p))
        ++p;
    return *p == '\0';
}

void CsvContainer::stop_at(ks_iqfile &r, uint64_t rows)
{
    const bool first = stop_row_ == UINT64_MAX;
    if (rows < stop_row_)
        stop_row_ = rows;
    r.num_samples = stop_row_;
    counted_ = true;
    /* Text without a single row has its own warning. */
    if (first && stop_row_ > 0) {
        const uint64_t line = malformed_line(r);
        warn(r, r.path + ": line " + grouped(line) + " is not a sample (\"" + stop_text_ + "\"): the capture ends "
                "before it, after " + plural(stop_row_, "sample"));
    }
}

uint64_t CsvContainer::read(ks_iqfile &r, uint64_t c, uint8_t *out)
{
    if (r.position >= stop_row_)
        return 0;
    if (c > stop_row_ - r.position)
        c = stop_row_ - r.position;
    const CsvScale scale = csv_scale(r);
    const bool complex_mode = r.sample_mode == IQFILE_MODE_COMPLEX;
    std::FILE *f = r.file.get();
    uint64_t rows = 0;
    double i, q;
    while (rows < c) {
        if (!scan_row(f, complex_mode, &i, &q)) {
            /* Text that is not a row, rather than the end of the text. */
            if (!std::feof(f))
                stop_at(r, r.position + rows);
            break;
        }
        store(out + 8 * rows, i, q, scale);
        ++rows;
    }
    return rows;
}

uint64_t CsvContainer::malformed_line(ks_iqfile &r)
{
    count(r);
    if (stop_row_ == UINT64_MAX || stop_line_ != 0)
        return stop_line_;
    std::FILE *f = r.file.get();
    const off_t here = ftello(f);
    if (here < 0 || fseeko(f, static_cast<off_t>(r.data_offset), SEEK_SET) != 0)
        return 0;
    skip_rows(f, r.sample_mode == IQFILE_MODE_COMPLEX, stop_row_);
    const off_t after_good = ftello(f);
    uint64_t line = 1;
    if (after_good >= 0 && fseeko(f, 0, SEEK_SET) == 0) {
        /* The lines before the last good row ends, then the white space
         * up to the row that is not one. */
        int ch;
        for (off_t at = 0; at < after_good && (ch = std::fgetc(f)) != EOF; ++at)
            line += ch == '\n';
        while ((ch = std::fgetc(f)) != EOF && std::isspace(ch))
            line += ch == '\n';
        stop_line_ = line;
        for (; ch != EOF && ch != '\n' && ch != '\r' && stop_text_.size() < 40; ch = std::fgetc(f))
            stop_text_ += static_cast<char>(ch);
    }
    std::clearerr(f);
    (void)fseeko(f, here, SEEK_SET);
    return stop_line_;
}

/* Text of which no row reads: most often numbers separated by white space
 * alone, which is no CSV the reader knows. */
static void check_text_without_rows(ks_iqfile &r)
{
    std::FILE *f = r.file.get();
    const off_t here = ftello(f);
    if (here < 0 || fseeko(f, 0, SEEK_SET) != 0)
        return;
    static constexpr size_t kLook = 1 << 16;
    std::unique_ptr<char[]> text(new (std::nothrow) char[kLook]);
    const size_t got = text ? std::fread(text.get(), 1, kLook, f) : 0;
    std::clearerr(f);
    if (fseeko(f, here, SEEK_SET) != 0)
        return;
    bool blank = true;
    for (size_t i = 0; i < got && blank; ++i)
        blank = std::strchr(" \t\n\r\v\f", text[i]) != nullptr && text[i] != '\0';
    if (blank)
        return;
    warn(r, r.path + " holds text but no sample reads from it: a CSV capture has one sample per line, I and Q as two "
                     "numbers separated by a comma (0.5,-0.25), or one number per line for a real capture "
                     "(--sample-type f32, i16, ...); numbers separated only by spaces or tabs are not read");
}

uint64_t CsvContainer::count(ks_iqfile &r)
{
    if (counted_)
        return r.num_samples;
    std::FILE *f = r.file.get();
    const off_t here = ftello(f);
    if (here < 0)
        return r.num_samples;
    if (fseeko(f, static_cast<off_t>(r.data_offset), SEEK_SET) != 0)
        return r.num_samples;
    const uint64_t rows = skip_rows(f, r.sample_mode == IQFILE_MODE_COMPLEX, UINT64_MAX);
    const bool malformed = !std::feof(f);
    std::clearerr(f);
    if (fseeko(f, here, SEEK_SET) == 0) {
        r.num_samples = rows;
        counted_ = true;
        if (malformed)
            stop_at(r, rows);
        if (rows == 0)
            check_text_without_rows(r);
    }
    return r.num_samples;
}

uint64_t CsvContainer::readable(ks_iqfile &r)
{
    /* Counting the rows would scan the text; its length bounds them instead.
     * A complex row takes at least 3 characters ("1,2") and every later one
     * at least 4, as its first number must start with something that ends
     * the number before it (white space, a sign, a second '.'); a real row
     * takes 1, and every later one 2. */
    StreamSpan span;
    if (!measure_stream(r.file.get(), &span))
        return UINT64_MAX;  // cannot tell: no bound
    const uint64_t bytes = span.to_end();
    if (bytes == UINT64_MAX)
        return bytes;
    return r.sample_mode == IQFILE_MODE_COMPLEX ? (bytes + 1) / 4 : (bytes + 1) / 2;
}

int CsvContainer::seek(ks_iqfile &r, uint64_t index)
{
    std::FILE *f = r.file.get();
    const off_t here = ftello(f);
    if (here < 0)
        return KS_ERR_INVALID;
    const uint64_t saved = r.position;
    const uint64_t target = index;
    if (target < r.position) {
        if (fseeko(f, static_cast<off_t>(r.data_offset), SEEK_SET) != 0)
            return KS_ERR_INVALID;
        r.position = 0;
    }
    const uint64_t wanted = target - r.position;
    const uint64_t rows = skip_rows(f, r.sample_mode == IQFILE_MODE_COMPLEX, wanted);
    std::clearerr(f);
    r.position += rows;
    if (rows == wanted)
        return KS_OK;
    (void)fseeko(f, here, SEEK_SET);
    r.position = saved;
    return KS_ERR_INVALID;
}

uint64_t CsvContainer::follow_poll(ks_iqfile &r, uint64_t c, uint8_t *out)
{
    /* The writer may stop anywhere, even inside a number, so only the text
     * up to the last line break on disk is parsed: a row counts once the
     * break after it is there. The text is copied and scanned as a memory
     * stream with the same formats, then the file stream is put right after
     * the rows taken, which keeps it at a row boundary between calls. */
    std::FILE *f = r.file.get();
    const CsvScale scale = csv_scale(r);
    const bool complex_mode = r.sample_mode == IQFILE_MODE_COMPLEX;
    uint64_t rows = 0;
    uint64_t chunk = kFollowChunk;
    while (rows < c) {
        StreamSpan span;
        if (!measure_stream(f, &span) || span.to_end() == 0)
            break;
        const off_t here = static_cast<off_t>(span.position);
        const uint64_t available = span.to_end();
        const uint64_t piece = available < chunk ? available : chunk;
        if (piece >= SIZE_MAX || !ensure_scratch(r, piece))
            break;
        char *text = reinterpret_cast<char *>(r.scratch.get());
        const size_t got = std::fread(text, 1, static_cast<size_t>(piece), f);
        size_t complete = got;
        while (complete > 0 && text[complete - 1] != '\n' && text[complete - 1] != '\r')
            --complete;

        uint64_t taken = 0;
        off_t consumed = 0;
        /* Whether a failed scan ran into the end of the complete text, so
         * that the row may go on beyond it (rather than being bad text). */
        bool ran_out = complete == 0;
        if (complete > 0) {
            FilePtr mem(fmemopen(text, complete, "r"));
            double i, q;
            while (mem && rows + taken < c) {
                if (!scan_row(mem.get(), complex_mode, &i, &q)) {
                    ran_out = std::feof(mem.get()) != 0;
                    break;
                }
                const off_t at = ftello(mem.get());
                if (at < 0)
                    break;
                store(out + 8 * (rows + taken), i, q, scale);
                ++taken;
                consumed = at;
            }
        }
        if (fseeko(f, here + consumed, SEEK_SET) != 0) {
            /* The stream can no longer be placed after these rows; handing
             * them out would desynchronise it, so they are not taken. */
            break;
        }
        rows += taken;
        if (taken == 0) {
            /* A single row longer than the piece read: try a larger piece,
             * unless everything on disk has been looked at already or the
             * text there is no row at all. */
            if (!ran_out || piece == available || chunk > UINT64_MAX / 2)
                break;
            chunk *= 2;
        }
    }
    return rows;
}

namespace {

/* Where the rows start after a column header: a first line that does not
 * start with a number ("I,Q", "re,im") followed by a line of numbers. 0
 * when the text has no such header. */
uint64_t header_line_end(const uint8_t *bytes, size_t count, int columns)
{
    char line[kSniffLine + 1];
    const size_t end = first_line(bytes, count, line);
    if (end == 0 || end == count)
        return 0;
    char *after = nullptr;
    (void)std::strtod(line, &after);
    if (after != line)
        return 0;
    return csv_sniff(bytes + end, count - end, columns) ? end : 0;
}

}  // namespace

std::unique_ptr<Container> open_csv(ks_iqfile &r, const std::string &path, bool auto_hint, Probe probe)
{
    auto csv = std::make_unique<CsvContainer>();
    const SigmfMeta sidecar = sidecar_apply(r, path, auto_hint);
    if (sidecar.num_channels != 1)
        refuse(path + ".sigmf-meta: core:num_channels is " + std::to_string(sidecar.num_channels) +
               ": a CSV capture holds one channel, a sample to a row");
    add_file(r, path, IQFILE_ROLE_DATA);
    const int columns = r.sample_mode == IQFILE_MODE_SCALAR ? 1 : 2;
    uint64_t start = sidecar.header_bytes;
    if (start == 0 && !csv_sniff(probe.bytes, probe.count, columns))
        start = header_line_end(probe.bytes, probe.count, columns);
    if (fseeko(r.file.get(), static_cast<off_t>(start), SEEK_SET) != 0)
        refuse_os(errno, path);
    /* No row count at open: counting scans the whole text, which only a
     * caller who asks for it pays. */
    r.data_offset = static_cast<int64_t>(start);
    return csv;
}

}  // namespace ks
