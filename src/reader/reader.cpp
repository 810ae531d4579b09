/* Reader core: the record, file-type detection and the plain accessors. */
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "blue.h"
#include "csv.h"
#include "reader_internal.h"
#include "sigmf.h"

namespace ks {

FilePtr open_binary(const std::string &path)
{
    FilePtr f(std::fopen(path.c_str(), "rb"));
    /* fopen accepts a directory for reading; its reads then fail while its
     * length measures absurdly (INT64_MAX bytes on ext4), so it does not open. */
    struct stat st;
    if (f && fstat(fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode))
        f.reset();
    return f;
}

bool make_keyword(KeywordEntry &entry, const char *tag, size_t tag_len, char type_code,
                  uint64_t element_size, uint64_t count, const uint8_t *data)
{
    if (element_size != 0 && count > UINT64_MAX / element_size)
        return false;
    const uint64_t bytes = count * element_size;
    if (bytes > SIZE_MAX - 1)
        return false;
    /* One spare byte so that an empty value still owns a buffer. */
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[bytes + 1]);
    if (!buf)
        return false;
    if (bytes != 0)
        std::memcpy(buf.get(), data, bytes);
    buf[bytes] = 0;
    const size_t n = tag_len < 255 ? tag_len : 255;
    std::memcpy(entry.view.tag, tag, n);
    entry.view.tag[n] = '\0';
    entry.view.type_code = type_code;
    entry.view.element_size = element_size;
    entry.view.count = count;
    entry.view.data = buf.get();
    entry.bytes = std::move(buf);
    return true;
}

void append_keyword(std::vector<KeywordEntry> &list, KeywordEntry &&entry) noexcept
{
    try {
        list.push_back(std::move(entry));
    } catch (...) {
        /* Optional metadata: losing one entry is better than failing open. */
    }
}

bool bytes_to_end(std::FILE *f, uint64_t *bytes)
{
    const off_t pos = ftello(f);
    if (pos < 0)
        return false;
    if (fseeko(f, 0, SEEK_END) != 0)
        return false;
    const off_t end = ftello(f);
    if (fseeko(f, pos, SEEK_SET) != 0 || end < 0 || end < pos)
        return false;
    *bytes = static_cast<uint64_t>(end - pos);
    return true;
}

std::string companion_name(const std::string &path, const char *suffix)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    std::string base = path;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        base = path.substr(0, dot);
    return base + suffix;
}

bool ensure_scratch(ks_iqfile &r, uint64_t bytes)
{
    if (r.scratch_capacity >= bytes)
        return true;
    if (bytes > SIZE_MAX)
        return false;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[bytes]);
    if (!grown)
        return false;
    r.scratch = std::move(grown);
    r.scratch_capacity = bytes;
    return true;
}

uint64_t saturating_u64(double v)
{
    if (!(v >= 1.0))
        return 0;
    if (v >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

}  // namespace ks

namespace {

using ks::FilePtr;

bool ends_with(const std::string &s, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

/* Raw and SigMF: the sample count comes from the payload length at open. */
void count_from_length(ks_iqfile &r)
{
    uint64_t bytes = 0;
    if (ks::bytes_to_end(r.file.get(), &bytes))
        r.num_samples = bytes / ks::stride_of(r);
}

/* The last step of every successful open. */
void finish(ks_iqfile &r)
{
    const off_t pos = ftello(r.file.get());
    r.data_offset = pos < 0 ? 0 : static_cast<int64_t>(pos);
    if (r.ftype == IQFILE_FTYPE_CSV)
        return;
    uint64_t available = 0;
    if (!ks::bytes_to_end(r.file.get(), &available))
        return;
    const uint64_t n = (r.declared_bytes != 0 && r.declared_bytes < available) ? r.declared_bytes : available;
    r.trailing_bytes = n % ks::stride_of(r);
}

bool open_sigmf(ks_iqfile &r, const std::string &path)
{
    ks::SigmfMeta meta;
    if (ks::sigmf_read_meta(ks::companion_name(path, ".sigmf-meta"), &meta) != 0)
        return false;
    r.component_type = meta.component_type;
    r.sample_mode = meta.sample_mode;
    r.endian = meta.endian;
    r.fs = meta.sample_rate;
    r.fc = meta.frequency;
    if (meta.frequency_found)
        r.fc_source = IQFILE_FC_FREQUENCY;
    r.fs_source = r.fs != 0.0 ? IQFILE_FS_SAMPLE_RATE : IQFILE_FS_NONE;
    if (meta.start_time_found) {
        r.t0 = meta.start_time;
        r.t0_source = IQFILE_T0_SIGMF;
    }
    r.ftype = IQFILE_FTYPE_SIGMF;
    r.file = ks::open_binary(path);
    if (!r.file)
        return false;
    count_from_length(r);
    finish(r);
    return true;
}

bool open_detached(ks_iqfile &r, const std::string &path)
{
    static const char *const siblings[] = {".hdr", ".prm", ".tmp"};
    FilePtr header;
    std::string header_path;
    for (const char *suffix : siblings) {
        header_path = ks::companion_name(path, suffix);
        header = ks::open_binary(header_path);
        if (header)
            break;
    }
    if (!header)
        return false;
    uint8_t block[ks::kBlueHeaderBytes];
    if (std::fread(block, 1, sizeof block, header.get()) != sizeof block)
        return false;
    ks::BluePayload payload;
    if (!ks::blue_load(r, header.get(), block, &payload))
        return false;
    header.reset();
    r.ftype = IQFILE_FTYPE_BLUE;
    r.marker_path = header_path;
    r.file = ks::open_binary(path);
    if (!r.file)
        return false;
    finish(r);
    return true;
}

bool open_by_content(ks_iqfile &r, const std::string &path, bool auto_hint)
{
    r.file = ks::open_binary(path);
    if (!r.file)
        return false;
    uint8_t block[ks::kBlueHeaderBytes];
    const size_t got = std::fread(block, 1, sizeof block, r.file.get());

    if (got >= 4 && std::memcmp(block, "BLUE", 4) == 0) {
        ks::BluePayload payload;
        if (got != sizeof block || !ks::blue_load(r, r.file.get(), block, &payload))
            return false;
        r.ftype = IQFILE_FTYPE_BLUE;
        if (payload.detached == 0) {
            const int64_t offset = ks::blue_payload_offset(payload.data_start);
            if (offset < 0 || fseeko(r.file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
                return false;
        } else {
            r.marker_path = path;
            r.file.reset();
            r.file = ks::open_binary(ks::companion_name(path, ".det"));
            if (!r.file)
                return false;
        }
        finish(r);
        return true;
    }

    const int columns = r.sample_mode == IQFILE_MODE_SCALAR ? 1 : 2;
    const bool csv = ks::csv_sniff(block, got, columns) || ends_with(path, ".csv");
    std::rewind(r.file.get());
    r.ftype = csv ? IQFILE_FTYPE_CSV : IQFILE_FTYPE_RAW;
    ks::sidecar_apply(r, path, auto_hint);
    if (!csv)
        count_from_length(r);
    finish(r);
    return true;
}

}  // namespace

extern "C" {

ks_iqfile_t *ks_iqfile_open(const char *path, int32_t stype, int32_t endian)
{
    if (path == nullptr || stype < -1 || stype > 9)
        return nullptr;
    try {
        std::unique_ptr<ks_iqfile> r(new (std::nothrow) ks_iqfile());
        if (!r)
            return nullptr;
        const bool auto_hint = stype == IQFILE_STYPE_AUTO;
        r->component_type = auto_hint ? 0 : stype % 5;
        r->sample_mode = stype >= 5 ? IQFILE_MODE_SCALAR : IQFILE_MODE_COMPLEX;
        r->endian = endian == 0 ? IQFILE_ENDIAN_LE : IQFILE_ENDIAN_BE;

        const std::string p(path);
        bool ok;
        if (ends_with(p, ".sigmf-data"))
            ok = open_sigmf(*r, p);
        else if (ends_with(p, ".det"))
            ok = open_detached(*r, p);
        else
            ok = open_by_content(*r, p, auto_hint);
        if (!ok)
            return nullptr;
        /* A header that already declares its length describes a finished
         * capture: follow reads stop at that length from the start. */
        if (r->ftype == IQFILE_FTYPE_BLUE && r->declared_bytes != 0)
            r->marker_seen = 1;
        return r.release();
    } catch (...) {
        return nullptr;
    }
}

void ks_iqfile_close(ks_iqfile_t *r)
{
    delete r;
}

void ks_iqfile_set_interrupt_check(ks_iqfile_t *r, ks_iqfile_interrupt_check_t check) { r->interrupt_check = check; }

uint64_t ks_iqfile_read_max_out(const ks_iqfile_t *, uint64_t n) { return n; }

int32_t ks_iqfile_get_file_type(const ks_iqfile_t *r) { return r->ftype; }
int32_t ks_iqfile_get_sample_type(const ks_iqfile_t *r)
{
    return r->component_type + (r->sample_mode == IQFILE_MODE_SCALAR ? 5 : 0);
}
int32_t ks_iqfile_get_mode(const ks_iqfile_t *r) { return r->sample_mode; }
int32_t ks_iqfile_get_endian(const ks_iqfile_t *r) { return r->endian; }
double ks_iqfile_get_fs(const ks_iqfile_t *r) { return r->fs; }
double ks_iqfile_get_fc(const ks_iqfile_t *r) { return r->fc; }
int32_t ks_iqfile_get_fs_source(const ks_iqfile_t *r) { return r->fs_source; }
int32_t ks_iqfile_get_fc_source(const ks_iqfile_t *r) { return r->fc_source; }
double ks_iqfile_get_t0(const ks_iqfile_t *r) { return r->t0; }
int32_t ks_iqfile_get_t0_source(const ks_iqfile_t *r) { return r->t0_source; }
uint64_t ks_iqfile_get_trailing_bytes(const ks_iqfile_t *r) { return r->trailing_bytes; }
uint64_t ks_iqfile_get_position(const ks_iqfile_t *r) { return r->position; }
int32_t ks_iqfile_get_ending(const ks_iqfile_t *r) { return r->ending; }

uint32_t ks_iqfile_get_follow_timeout_ms(const ks_iqfile_t *r) { return r->follow_timeout_ms; }
void ks_iqfile_set_follow_timeout_ms(ks_iqfile_t *r, uint32_t ms) { r->follow_timeout_ms = ms; }
uint32_t ks_iqfile_get_follow_grace_ms(const ks_iqfile_t *r) { return r->follow_grace_ms; }
void ks_iqfile_set_follow_grace_ms(ks_iqfile_t *r, uint32_t ms) { r->follow_grace_ms = ms; }

uint64_t ks_iqfile_keyword_count(const ks_iqfile_t *r) { return r->keywords.size(); }
const ks_iqfile_keyword_t *ks_iqfile_keyword(const ks_iqfile_t *r, uint64_t index)
{
    return index < r->keywords.size() ? &r->keywords[index].view : nullptr;
}
const char *ks_iqfile_keyword_tag(const ks_iqfile_t *r, uint64_t index)
{
    return index < r->keywords.size() ? r->keywords[index].view.tag : nullptr;
}
uint64_t ks_iqfile_header_count(const ks_iqfile_t *r) { return r->header_fields.size(); }
const ks_iqfile_keyword_t *ks_iqfile_header_field(const ks_iqfile_t *r, uint64_t index)
{
    return index < r->header_fields.size() ? &r->header_fields[index].view : nullptr;
}
const char *ks_iqfile_header_tag(const ks_iqfile_t *r, uint64_t index)
{
    return index < r->header_fields.size() ? r->header_fields[index].view.tag : nullptr;
}

}  // extern "C"
