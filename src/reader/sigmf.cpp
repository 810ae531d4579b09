/* SigMF metadata: recordings and the sidecars of headerless captures. */
#include "sigmf.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

namespace ks {

namespace {

/* 0 with whole UNIX seconds and nanoseconds, or -1 when the stamp is not an
 * accepted ISO 8601 form with a zone. */
int parse_iso8601(const char *stamp, int64_t *seconds, uint32_t *nanoseconds);

/* Days from 1970-01-01 to the given proleptic Gregorian date. */
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

struct JsonDeleter {
    void operator()(cJSON *doc) const noexcept { cJSON_Delete(doc); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct DatatypeEntry {
    const char *prefix;
    int32_t component_type;
    int32_t sample_mode;
};

/* The signed and floating types only: the decoder has no unsigned
 * components, so cu8, ru16 and the like refuse the document. */
const DatatypeEntry kDatatypes[] = {
    {"cf32", 0, IQFILE_MODE_COMPLEX}, {"cf64", 1, IQFILE_MODE_COMPLEX},
    {"ci32", 2, IQFILE_MODE_COMPLEX}, {"ci16", 3, IQFILE_MODE_COMPLEX},
    {"ci8", 4, IQFILE_MODE_COMPLEX},  {"rf32", 0, IQFILE_MODE_SCALAR},
    {"rf64", 1, IQFILE_MODE_SCALAR},  {"ri32", 2, IQFILE_MODE_SCALAR},
    {"ri16", 3, IQFILE_MODE_SCALAR},  {"ri8", 4, IQFILE_MODE_SCALAR},
};

bool parse_datatype(const char *text, SigmfMeta *out)
{
    for (const DatatypeEntry &e : kDatatypes) {
        const size_t n = std::strlen(e.prefix);
        if (std::strncmp(text, e.prefix, n) != 0)
            continue;
        out->component_type = e.component_type;
        out->sample_mode = e.sample_mode;
        /* SigMF spells the order as a suffix (_le, _be); anything else after
         * the type that mentions "be" is taken the same way. */
        out->endian = std::strstr(text + n, "be") != nullptr ? IQFILE_ENDIAN_BE : IQFILE_ENDIAN_LE;
        return true;
    }
    return false;
}

/* Reads the whole file as NUL-terminated text; null when it cannot be
 * opened, measured, is empty, or memory runs out. */
std::unique_ptr<char[]> slurp(const std::string &path)
{
    FilePtr f = open_binary(path);
    if (!f)
        return nullptr;
    /* open_binary has refused a directory already; a FIFO or a device is
     * no document either, and cannot be trusted to measure as one. */
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    if (fseeko(f.get(), 0, SEEK_END) != 0)
        return nullptr;
    const off_t len = ftello(f.get());
    if (len <= 0 || fseeko(f.get(), 0, SEEK_SET) != 0)
        return nullptr;
    if (static_cast<uint64_t>(len) >= SIZE_MAX)
        return nullptr;
    const size_t size = static_cast<size_t>(len);
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 1]);
    if (!text)
        return nullptr;
    const size_t got = std::fread(text.get(), 1, size, f.get());
    text[got] = '\0';
    return text;
}

/* Reads `width` decimal digits at *p, advancing past them. Stops at the
 * first non-digit, so the terminator is never read past. */
bool take_digits(const char *&p, int width, int64_t *value)
{
    int64_t v = 0;
    for (int i = 0; i < width; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    p += width;
    *value = v;
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

int sigmf_read_meta(const std::string &path, SigmfMeta *meta)
{
    JsonPtr doc;
    {
        std::unique_ptr<char[]> text = slurp(path);
        if (!text)
            return -1;
        doc.reset(cJSON_Parse(text.get()));
    }
    if (!doc)
        return -1;
    const cJSON *global = cJSON_GetObjectItem(doc.get(), "global");
    if (global == nullptr)
        return -1;
    const cJSON *datatype = cJSON_GetObjectItem(global, "core:datatype");
    if (!cJSON_IsString(datatype) || datatype->valuestring == nullptr)
        return -1;
    SigmfMeta m;
    if (!parse_datatype(datatype->valuestring, &m))
        return -1;

    const cJSON *rate = cJSON_GetObjectItem(global, "core:sample_rate");
    m.sample_rate = cJSON_IsNumber(rate) ? rate->valuedouble : 0.0;

    const cJSON *captures = cJSON_GetObjectItem(doc.get(), "captures");
    if (cJSON_IsArray(captures) && cJSON_GetArraySize(captures) > 0) {
        const cJSON *first = cJSON_GetArrayItem(captures, 0);
        const cJSON *freq = cJSON_GetObjectItem(first, "core:frequency");
        if (cJSON_IsNumber(freq)) {
            m.frequency = freq->valuedouble;
            m.frequency_found = true;
        }
        const cJSON *stamp = cJSON_GetObjectItem(first, "core:datetime");
        int64_t seconds = 0;
        uint32_t nanoseconds = 0;
        if (cJSON_IsString(stamp) && stamp->valuestring != nullptr &&
            parse_iso8601(stamp->valuestring, &seconds, &nanoseconds) == 0) {
            m.start_time = static_cast<double>(seconds) + static_cast<double>(nanoseconds) * 1e-9;
            m.start_time_found = true;
        }
    }
    *meta = m;
    return 0;
}

namespace {

int parse_iso8601(const char *stamp, int64_t *seconds, uint32_t *nanoseconds)
{
    if (stamp == nullptr || std::strlen(stamp) < 16)
        return -1;
    const char *p = stamp;
    int64_t year, month, day, hour, minute, second;
    if (!take_digits(p, 4, &year))
        return -1;
    const bool extended = *p == '-';
    if (extended)
        ++p;
    if (!take_digits(p, 2, &month))
        return -1;
    if (extended && *p++ != '-')
        return -1;
    if (!take_digits(p, 2, &day))
        return -1;
    if (*p != ' ' && *p != 'T' && *p != 't')
        return -1;
    ++p;
    if (!take_digits(p, 2, &hour))
        return -1;
    if (extended && *p++ != ':')
        return -1;
    if (!take_digits(p, 2, &minute))
        return -1;
    if (extended && *p++ != ':')
        return -1;
    if (!take_digits(p, 2, &second))
        return -1;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return -1;

    uint32_t ns = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        if (!is_digit(*p))
            return -1;
        int digits = 0;
        for (; is_digit(*p); ++p) {
            /* Beyond nanoseconds the digits are dropped, not rounded. */
            if (digits < 9) {
                ns = ns * 10 + static_cast<uint32_t>(*p - '0');
                ++digits;
            }
        }
        for (; digits < 9; ++digits)
            ns *= 10;
    }

    int64_t offset = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const bool east = *p == '+';
        ++p;
        int64_t zh, zm = 0;
        if (!take_digits(p, 2, &zh) || zh > 23)
            return -1;
        if (*p == ':')
            ++p;
        if (is_digit(*p)) {
            if (!take_digits(p, 2, &zm) || zm > 59)
                return -1;
        }
        offset = (zh * 3600 + zm * 60) * (east ? 1 : -1);
    } else {
        /* No zone: a local time is never taken for UTC. */
        return -1;
    }
    if (*p != '\0')
        return -1;

    /* Day 31 of a short month and second 60 carry over by plain addition. */
    *seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    *nanoseconds = ns;
    return 0;
}

int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = month > 2 ? month - 3 : month + 9;
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

void sidecar_apply(ks_iqfile &r, const std::string &path, bool auto_hint)
{
    /* A missing sidecar is the common case and never fails an open, so
     * running out of memory here only means that no sidecar is taken. */
    try {
        SigmfMeta m;
        /* The full capture path plus the suffix, whatever its length: a cut
         * name could point at some other file's metadata. */
        if (sigmf_read_meta(path + ".sigmf-meta", &m) != 0)
            return;
        if (auto_hint) {
            r.component_type = m.component_type;
            r.sample_mode = m.sample_mode;
            r.endian = m.endian;
        }
        if (m.sample_rate > 0.0) {
            r.fs = m.sample_rate;
            r.fs_source = IQFILE_FS_SAMPLE_RATE;
        }
        if (m.frequency_found) {
            r.fc = m.frequency;
            r.fc_source = IQFILE_FC_FREQUENCY;
        }
        if (m.start_time_found) {
            r.t0 = m.start_time;
            r.t0_source = IQFILE_T0_SIGMF;
        }
    } catch (...) {
    }
}

}  // namespace ks
