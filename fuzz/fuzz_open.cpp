/* libFuzzer target for the capture reader: the input becomes a capture on
 * disk, which is opened, described, read, seeked and followed; a refused
 * open has its reason read.
 *
 * The first input byte picks how the rest is presented:
 *   0  as cap.bin, detected by content (BLUE by magic, a tar archive, else
 *      CSV or raw);
 *   1  as the header cap.hdr of a detached capture opened through cap.det;
 *   2  as cap.hdr opened directly (a detached header then opens cap.det);
 *   3  as rec.sigmf-meta, opened through rec.sigmf-data;
 *   4  as rec.sigmf-meta opened directly (its core:dataset may name
 *      anything; only a plain name beside the metadata is opened);
 *   5  as the archive cap.sigmf;
 *   6  as cap.bin with a sidecar: the bytes up to the first NUL are
 *      cap.bin.sigmf-meta, the rest is cap.bin;
 *   7  as cap.bin still being written: the next byte says how much of the
 *      rest is on disk when it is opened (a BLUE header's data_size, the end
 *      marker, still a placeholder) and whether it is cut short before the
 *      end; follow reads then see the rest arrive and the marker written;
 *   8  as the header cap.hdr of a detached capture still being written: its
 *      cap.det grows, then the header's data_size is written;
 *   9  as cap.bin.hdr, the header file of samples in cap.bin, opened
 *      through cap.bin;
 *  10  the same, opened through cap.bin.hdr;
 *  11  as cap.bin.hdr while its cap.bin grows.
 * cap.det, rec.sigmf-data and (modes 9 and 10) cap.bin otherwise hold a
 * small fixed payload. A capture that is not being written is read to its
 * end before and after the rest, with the count asked for after and before
 * the reads: both end at the same sample.
 *
 * Build with clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
 * -DKS_BUILD_FUZZERS=ON; run with -dict=fuzz/open.dict on a corpus from
 * fuzz/make_seeds.py. Follow reads use a 1 ms budget so that an input
 * whose capture never ends costs milliseconds, not forever. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include <unistd.h>

#include "iqfile.h"

namespace {

const uint8_t kDetPayload[64] = {
    0x00, 0x80, 0xff, 0x7f, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f, 0x00, 0x00, 0x80, 0x7f,
    0x00, 0x00, 0xc0, 0x7f, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x00, 0x00, 0x00, 0x80,
};

struct Workdir {
    std::string dir;
    std::string bin, hdr, det, meta, data, archive, sidecar, bin_hdr;

    Workdir()
    {
        char tmpl[] = "/tmp/ks-fuzz-open-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        bin = dir + "/cap.bin";
        hdr = dir + "/cap.hdr";
        det = dir + "/cap.det";
        meta = dir + "/rec.sigmf-meta";
        data = dir + "/rec.sigmf-data";
        archive = dir + "/cap.sigmf";
        sidecar = bin + ".sigmf-meta";
        bin_hdr = bin + ".hdr";
    }
    ~Workdir()
    {
        clear();
        unlink(det.c_str());
        unlink(data.c_str());
        rmdir(dir.c_str());
    }
    /* Removes what one input wrote. */
    void clear() const
    {
        for (const std::string *p : {&bin, &hdr, &meta, &archive, &sidecar, &bin_hdr})
            unlink(p->c_str());
    }
};

Workdir &workdir()
{
    static Workdir w;
    return w;
}

/* Writes (or with MODE "ab" appends) SIZE bytes to PATH. */
bool write_file(const std::string &path, const uint8_t *data, size_t size, const char *mode = "wb")
{
    std::FILE *f = std::fopen(path.c_str(), mode);
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

/* Reads every byte a view exposes, so that a view pointing outside its
 * buffer shows under AddressSanitizer. */
uint64_t touch(const ks_iqfile_keyword_t *kw)
{
    uint64_t sum = std::strlen(kw->tag);
    const uint64_t bytes = kw->count * kw->element_size;
    for (uint64_t i = 0; i < bytes; ++i)
        sum += kw->data[i];
    return sum + static_cast<uint8_t>(kw->type_code);
}

void exercise(ks_iqfile_t *r)
{
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < ks_iqfile_keyword_count(r); ++i)
        sink = sink + touch(ks_iqfile_keyword(r, i)) + std::strlen(ks_iqfile_keyword_tag(r, i));
    for (uint64_t i = 0; i < ks_iqfile_header_count(r); ++i)
        sink = sink + touch(ks_iqfile_header_field(r, i));
    if (ks_iqfile_keyword(r, ks_iqfile_keyword_count(r)) != nullptr ||
        ks_iqfile_header_tag(r, ks_iqfile_header_count(r)) != nullptr)
        std::abort();

    uint64_t meta_length = 0;
    const char *document = ks_iqfile_metadata(r, &meta_length);
    if (std::strlen(document) > meta_length)
        std::abort();
    sink = sink + meta_length + ks_iqfile_read_bound(r, UINT64_MAX);

    const uint64_t n = ks_iqfile_get_num_samples(r);
    sink = sink + static_cast<uint64_t>(ks_iqfile_get_file_type(r)) + ks_iqfile_get_trailing_bytes(r);
    volatile double meta = ks_iqfile_get_fs(r) + ks_iqfile_get_fc(r) + ks_iqfile_get_t0(r);
    (void)meta;

    float out[2 * 64];
    for (int i = 0; i < 16; ++i) {
        const uint64_t bound = ks_iqfile_read_bound(r, 64);
        const uint64_t got = ks_iqfile_read(r, 64, out, 64);
        /* The bound sizes the binding's arrays: a read beyond it would
         * write past them. */
        if (got > bound)
            std::abort();
        if (got == 0)
            break;
    }
    const int64_t targets[] = {0, 1, n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n), INT64_MAX, -1};
    for (int64_t t : targets) {
        if (ks_iqfile_seek(r, t) == KS_OK && ks_iqfile_get_position(r) != static_cast<uint64_t>(t))
            std::abort();
        (void)ks_iqfile_read(r, 3, out, 64);
    }
    (void)ks_iqfile_seek_time(r, 1e-3);
    (void)ks_iqfile_seek_time(r, 1e300);
    ks_iqfile_reset(r);
    if (ks_iqfile_get_file_type(r) != IQFILE_FTYPE_CSV && ks_iqfile_get_position(r) != 0)
        std::abort();

    ks_iqfile_set_follow_timeout_ms(r, 1);
    ks_iqfile_set_follow_grace_ms(r, 1);
    for (int i = 0; i < 4; ++i) {
        if (ks_iqfile_read_follow(r, 64, out, 64) == 0)
            break;
    }
    sink = sink + static_cast<uint64_t>(ks_iqfile_get_ending(r));
}

/* Reads the capture from sample 0 to its end, checking that counting and
 * reading follow one rule: no read takes the position past the count, and
 * the reads end exactly at it. COUNT_FIRST asks for the count before the
 * reads (a CSV capture counts its rows on first demand). */
void check_count(ks_iqfile_t *r, bool count_first)
{
    const uint64_t counted = count_first ? ks_iqfile_get_num_samples(r) : 0;
    if (ks_iqfile_seek(r, 0) != KS_OK)
        return;
    float out[2 * 64];
    for (int i = 0; i < (1 << 14); ++i) {
        if (ks_iqfile_read(r, 64, out, 64) == 0) {
            const uint64_t n = ks_iqfile_get_num_samples(r);
            if (ks_iqfile_get_position(r) != n || (count_first && n != counted) ||
                ks_iqfile_get_declared_samples(r) < n)
                std::abort();
            return;
        }
        if (count_first && ks_iqfile_get_position(r) > counted)
            std::abort();
    }
}

/* Reads the whole reason of a refused open. */
void explain()
{
    int os_errno = -1;
    const char *filename = nullptr;
    const char *reason = ks_iqfile_last_open_error(&os_errno, &filename);
    if (reason == nullptr || filename == nullptr || os_errno < 0 || (reason[0] == '\0' && os_errno == 0))
        std::abort();
    volatile size_t sink = std::strlen(reason) + std::strlen(filename);
    (void)sink;
}

bool patch_file(const std::string &path, long offset, const uint8_t *data, size_t size)
{
    std::FILE *f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr)
        return false;
    const bool ok = std::fseek(f, offset, SEEK_SET) == 0 && std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

/* Follow reads until one comes back empty, checking what every follow read
 * promises: no more than asked, the position advanced by what it returned,
 * and once the writer's marker has ended the capture, every later follow
 * read ends at once the same way. */
void follow(ks_iqfile_t *r, bool check_eof)
{
    float out[2 * 64];
    for (int i = 0; i < 64; ++i) {
        const uint64_t before = ks_iqfile_get_position(r);
        const uint64_t got = ks_iqfile_read_follow(r, 64, out, 64);
        if (got > 64 || ks_iqfile_get_position(r) != before + got)
            std::abort();
        if (got == 0)
            break;
    }
    if (check_eof && ks_iqfile_get_ending(r) == IQFILE_END_EOF &&
        (ks_iqfile_read_follow(r, 64, out, 64) != 0 || ks_iqfile_get_ending(r) != IQFILE_END_EOF))
        std::abort();
}

/* The offset of a BLUE header's data_size, the field whose first positive
 * value marks a capture as complete. */
constexpr size_t kDataSizeOffset = 40;
constexpr size_t kBlueHeaderBytes = 512;

/* Presents CAPTURE as a file that its writer is still filling: PATH_ON_DISK
 * holds its first part (with data_size still 0 when the header is in it),
 * the reader opens OPEN_PATH, and follow reads see the rest arrive at
 * GROWING_PATH, then the header's data_size arrive at HEADER_PATH. */
void grow(const std::string &open_path, const std::string &growing_path, const std::string &header_path,
          const uint8_t *capture, size_t size, uint8_t control, bool header_separate)
{
    uint8_t marker[8] = {};
    const bool has_marker = size >= kDataSizeOffset + sizeof marker && std::memcmp(capture, "BLUE", 4) == 0;
    /* A writer puts the whole header down first; other containers have none. */
    const size_t header = header_separate ? size : has_marker ? std::min(size, kBlueHeaderBytes) : 0;
    const size_t payload = size - header;
    const size_t first = header + payload * (control & 0x0f) / 15;
    const bool cut = (control & 0x10) != 0;
    std::string start(reinterpret_cast<const char *>(capture), first);
    if (has_marker) {
        std::memcpy(marker, capture + kDataSizeOffset, sizeof marker);
        if (first >= kDataSizeOffset + sizeof marker)
            std::memset(&start[kDataSizeOffset], 0, sizeof marker);
    }
    const auto *start_bytes = reinterpret_cast<const uint8_t *>(start.data());
    if (header_separate) {
        if (!write_file(header_path, start_bytes, start.size()) || !write_file(growing_path, kDetPayload, 0))
            return;
    } else if (!write_file(growing_path, start_bytes, start.size())) {
        return;
    }
    ks_iqfile_t *r = ks_iqfile_open(open_path.c_str(), IQFILE_STYPE_AUTO, 0);
    if (r == nullptr) {
        explain();
        return;
    }
    ks_iqfile_set_follow_timeout_ms(r, 1);
    ks_iqfile_set_follow_grace_ms(r, 1);
    follow(r, false);
    if (header_separate)
        (void)write_file(growing_path, kDetPayload, sizeof kDetPayload, "ab");
    else
        (void)write_file(growing_path, capture + first, size - first, "ab");
    follow(r, false);
    if (cut) {
        /* Log rotation: the capture is cut short under the reader and
         * written again from its start. */
        (void)truncate(growing_path.c_str(), static_cast<off_t>(first / 2));
        follow(r, false);
    }
    if (has_marker)
        (void)patch_file(header_path, kDataSizeOffset, marker, sizeof marker);
    follow(r, !cut);
    ks_iqfile_close(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Workdir &w = workdir();
    w.clear();
    const int mode = data[0] % 12;
    const uint8_t *body = data + 1;
    const size_t body_size = size - 1;
    if (!write_file(w.det, kDetPayload, sizeof kDetPayload) || !write_file(w.data, kDetPayload, sizeof kDetPayload))
        return 0;
    std::string open_path;
    bool written = true;
    switch (mode) {
    case 0: written = write_file(w.bin, body, body_size); open_path = w.bin; break;
    case 1: written = write_file(w.hdr, body, body_size); open_path = w.det; break;
    case 2: written = write_file(w.hdr, body, body_size); open_path = w.hdr; break;
    case 3: written = write_file(w.meta, body, body_size); open_path = w.data; break;
    case 4: written = write_file(w.meta, body, body_size); open_path = w.meta; break;
    case 5: written = write_file(w.archive, body, body_size); open_path = w.archive; break;
    case 9:
    case 10:
        written = write_file(w.bin_hdr, body, body_size) && write_file(w.bin, kDetPayload, sizeof kDetPayload);
        open_path = mode == 9 ? w.bin : w.bin_hdr;
        break;
    case 7:
    case 8:
    case 11:
        if (body_size > 0) {
            if (mode == 7)
                grow(w.bin, w.bin, w.bin, body + 1, body_size - 1, body[0], false);
            else if (mode == 8)
                grow(w.det, w.det, w.hdr, body + 1, body_size - 1, body[0], true);
            else
                grow(w.bin, w.bin, w.bin_hdr, body + 1, body_size - 1, body[0], true);
        }
        return 0;
    default: {
        const auto *nul = static_cast<const uint8_t *>(std::memchr(body, 0, body_size));
        const size_t split = nul != nullptr ? static_cast<size_t>(nul - body) : body_size;
        const size_t rest = split < body_size ? split + 1 : body_size;
        written = write_file(w.sidecar, body, split) && write_file(w.bin, body + rest, body_size - rest);
        open_path = w.bin;
        break;
    }
    }
    if (!written)
        return 0;
    ks_iqfile_t *r = ks_iqfile_open(open_path.c_str(), IQFILE_STYPE_AUTO, 0);
    if (r != nullptr) {
        check_count(r, false);
        exercise(r);
        check_count(r, true);
        ks_iqfile_close(r);
    } else {
        explain();
    }
    return 0;
}
