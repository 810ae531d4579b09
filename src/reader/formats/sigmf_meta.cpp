/* SigMF metadata documents: those of recordings, and the <path>.sigmf-meta
 * sidecars that describe headerless (raw, CSV) captures.
 *
 * Members are looked up with cJSON's object lookup, which ignores letter
 * case and takes the first member of a name; a member of the wrong JSON
 * type counts as absent. */
#include "sigmf_meta.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "iso8601.h"

namespace ks {

namespace {

struct JsonDeleter {
    void operator()(cJSON *doc) const noexcept { cJSON_Delete(doc); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

/* SigMF names a complex type as the sample type does ("ci16") and a real
 * one with an "r" in front ("ri16"); the byte order follows as a suffix. */
std::string sigmf_prefix(const SampleType &t)
{
    return t.is_complex ? std::string(t.name) : "r" + std::string(t.name);
}

/* The signed and floating types only: the decoder has no unsigned
 * components, so cu8, ru16 and the like refuse the document. */
bool parse_datatype(const char *text, SigmfMeta *out)
{
    for (int i = 0; i < kSampleTypeCount; ++i) {
        const std::string prefix = sigmf_prefix(kSampleTypes[i]);
        if (std::strncmp(text, prefix.c_str(), prefix.size()) != 0)
            continue;
        out->component_type = i % kComponentTypeCount;
        out->sample_mode = kSampleTypes[i].is_complex ? IQFILE_MODE_COMPLEX : IQFILE_MODE_SCALAR;
        /* SigMF spells the order as a suffix (_le, _be); anything else after
         * the type that mentions "be" is taken the same way. */
        out->endian = std::strstr(text + prefix.size(), "be") != nullptr ? IQFILE_ENDIAN_BE : IQFILE_ENDIAN_LE;
        return true;
    }
    return false;
}

/* Reads the whole file as NUL-terminated text. */
std::unique_ptr<char[]> slurp(const std::string &path)
{
    FilePtr f = open_or_refuse(path);
    /* open_binary has refused a directory already; a FIFO or a device is
     * no document either, and cannot be trusted to measure as one. */
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
        refuse(path + " is not a regular file");
    StreamSpan span;
    if (!measure_stream(f.get(), &span))
        refuse_os(errno, path);
    if (span.end == 0)
        refuse(path + " is empty");
    if (span.end >= SIZE_MAX)
        refuse(path + " is too large to be a metadata document");
    const size_t size = static_cast<size_t>(span.end);
    std::unique_ptr<char[]> text(new char[size + 1]);
    const size_t got = std::fread(text.get(), 1, size, f.get());
    text[got] = '\0';
    return text;
}

}  // namespace

SigmfMeta sigmf_read_meta(const std::string &path)
{
    JsonPtr doc;
    {
        std::unique_ptr<char[]> text = slurp(path);
        const char *end = nullptr;
        doc.reset(cJSON_ParseWithOpts(text.get(), &end, false));
        if (!doc)
            refuse(path + " is not JSON (it stops making sense at byte " +
                   std::to_string(end != nullptr ? end - text.get() : 0) + ")");
    }
    const cJSON *global = cJSON_GetObjectItem(doc.get(), "global");
    if (!cJSON_IsObject(global))
        refuse(path + " has no \"global\" object");
    const cJSON *datatype = cJSON_GetObjectItem(global, "core:datatype");
    if (!cJSON_IsString(datatype) || datatype->valuestring == nullptr)
        refuse(path + " has no core:datatype text in \"global\"");
    SigmfMeta m;
    const char *type_text = datatype->valuestring;
    if (!parse_datatype(type_text, &m)) {
        const bool is_unsigned = std::strncmp(type_text, "cu", 2) == 0 || std::strncmp(type_text, "ru", 2) == 0;
        refuse("core:datatype " + quoted(type_text, std::strlen(type_text)) + " is not supported" +
               (is_unsigned ? " (unsigned types are not read)" : ""));
    }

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
    return m;
}

void sidecar_apply(ks_iqfile &r, const std::string &path, bool auto_hint)
{
    SigmfMeta m;
    try {
        /* The full capture path plus the suffix, whatever its length: a cut
         * name could point at some other file's metadata. */
        m = sigmf_read_meta(path + ".sigmf-meta");
    } catch (const OpenRefusal &) {
        /* Most captures have no sidecar; an unusable one is no sidecar. */
        return;
    } catch (const std::bad_alloc &) {
        return;
    }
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
}

}  // namespace ks
