/* SigMF metadata documents: those of recordings, and the <path>.sigmf-meta
 * sidecars that describe headerless (raw, CSV) captures.
 *
 * Members are looked up with cJSON's object lookup, which ignores letter
 * case and takes the first member of a name; a member of the wrong JSON
 * type counts as absent. A document that holds a name twice in one of the
 * objects read is refused: readers differ on which of the two counts. */
#include "sigmf_meta.h"

#include <cjson/cJSON.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "iso8601.h"

namespace ks {

namespace {

struct JsonDeleter {
    void operator()(cJSON *doc) const noexcept { cJSON_Delete(doc); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

/* The sample type whose SigMF name the datatype starts with ("ci16",
 * "rf32", "cu8"); the byte order follows as a suffix. */
bool parse_datatype(const char *text, SigmfMeta *out)
{
    for (int i = 0; i < kSampleTypeCount; ++i) {
        const char *prefix = kSampleTypes[i].sigmf;
        const size_t length = std::strlen(prefix);
        if (std::strncmp(text, prefix, length) != 0)
            continue;
        out->component_type = kSampleTypes[i].component;
        out->sample_mode = kSampleTypes[i].is_complex ? IQFILE_MODE_COMPLEX : IQFILE_MODE_SCALAR;
        /* SigMF spells the order as a suffix (_le, _be); anything else after
         * the type that mentions "be" is taken the same way. */
        out->endian = std::strstr(text + length, "be") != nullptr ? IQFILE_ENDIAN_BE : IQFILE_ENDIAN_LE;
        return true;
    }
    return false;
}

/* The first member name that `object` holds twice (in any letter case, as
 * the lookup ignores it), or null. */
const char *repeated_member(const cJSON *object)
{
    std::unordered_set<std::string> seen;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, object) {
        if (item->string == nullptr)
            continue;
        std::string name = item->string;
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!seen.insert(std::move(name)).second)
            return item->string;
    }
    return nullptr;
}

/* Refuses a document that holds a member twice at the top, in "global", or
 * in any capture or annotation object. */
void refuse_repeated_members(const cJSON *doc, const std::string &name)
{
    auto check = [&](const cJSON *object, const std::string &where) {
        if (const char *twice = repeated_member(object))
            refuse(name + " holds the member " + quoted(twice, std::strlen(twice)) + " twice in " + where +
                   ": readers differ on which one counts");
    };
    check(doc, "the document");
    check(cJSON_GetObjectItem(doc, "global"), "\"global\"");
    for (const char *list : {"captures", "annotations"}) {
        const cJSON *items = cJSON_GetObjectItem(doc, list);
        if (!cJSON_IsArray(items))
            continue;
        size_t i = 0;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, items) {
            if (cJSON_IsObject(item))
                check(item, std::string(list) + "[" + std::to_string(i) + "]");
            ++i;
        }
    }
}

/* Reads the whole file as NUL-terminated text. */
std::unique_ptr<char[]> slurp(const std::string &path)
{
    /* Only a regular file opens, so its measured length is its text. */
    FilePtr f = open_or_refuse(path);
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

/* A byte count from a layout member: absent is 0; anything but a whole,
 * non-negative number below 2^53 (where doubles stop counting bytes
 * exactly) makes `problem` say why. */
uint64_t byte_count(const cJSON *item, const char *what, std::string *problem)
{
    if (item == nullptr)
        return 0;
    const double v = cJSON_IsNumber(item) ? item->valuedouble : -1.0;
    if (!(v >= 0.0 && v < 9007199254740992.0 && v == static_cast<double>(static_cast<uint64_t>(v)))) {
        if (problem->empty())
            *problem = std::string(what) + " is not a byte count (a whole number of bytes, 0 or more)";
        return 0;
    }
    return static_cast<uint64_t>(v);
}

/* More channels than any recorder interleaves: a count beyond it is a
 * damaged document, not a recording whose samples are megabytes wide. */
constexpr uint32_t kMaxChannels = 65536;

/* The members that say where the samples lie, and what the reader cannot
 * follow. Only the first capture's header is skipped: headers between
 * captures would otherwise be read as samples, so they refuse the layout. */
void read_layout(const cJSON *doc, const cJSON *global, SigmfMeta *m)
{
    std::string &problem = m->layout_refusal;
    const cJSON *channels = cJSON_GetObjectItem(global, "core:num_channels");
    if (channels != nullptr) {
        const double n = cJSON_IsNumber(channels) ? channels->valuedouble : 0.0;
        if (!cJSON_IsNumber(channels))
            problem = "core:num_channels is not a number";
        else if (n >= 1.0 && n <= kMaxChannels && std::floor(n) == n)
            m->num_channels = static_cast<uint32_t>(n);
        else
            problem = "core:num_channels is " + number_text(n) + ": not a channel count (1 to " +
                      std::to_string(kMaxChannels) + ")";
    }
    if (problem.empty() && cJSON_IsTrue(cJSON_GetObjectItem(global, "core:metadata_only")))
        problem = "core:metadata_only is true: the recording has no samples";
    m->trailing_bytes = byte_count(cJSON_GetObjectItem(global, "core:trailing_bytes"), "core:trailing_bytes", &problem);

    /* Walked in one pass: looking each segment up by its index would cost
     * time in the square of their number. */
    const cJSON *captures = cJSON_GetObjectItem(doc, "captures");
    const cJSON *capture = nullptr;
    size_t i = 0;
    if (cJSON_IsArray(captures)) {
        cJSON_ArrayForEach(capture, captures) {
            const cJSON *header = cJSON_GetObjectItem(capture, "core:header_bytes");
            const uint64_t bytes = byte_count(header, "core:header_bytes", &problem);
            if (i == 0)
                m->header_bytes = bytes;
            else if (bytes != 0 && problem.empty())
                problem = "captures[" + std::to_string(i) +
                          "] has core:header_bytes: headers between captures are not read";
            ++i;
        }
    }

    const cJSON *dataset = cJSON_GetObjectItem(global, "core:dataset");
    if (dataset == nullptr)
        return;
    if (!cJSON_IsString(dataset) || dataset->valuestring == nullptr) {
        if (problem.empty())
            problem = "core:dataset is not a file name";
        return;
    }
    /* The dataset is looked for beside the metadata and nowhere else: a
     * name that climbs out of that folder or starts from the root could
     * make a document read any file on the machine. */
    const std::string name = dataset->valuestring;
    const bool plain = !name.empty() && name != "." && name != ".." &&
                       name.find_first_of("/\\") == std::string::npos;
    if (!plain) {
        if (problem.empty())
            problem = "core:dataset " + quoted(name.data(), name.size()) +
                      " is refused: only a file name beside the metadata is read";
        return;
    }
    m->dataset = name;
}

}  // namespace

SigmfMeta sigmf_parse_meta(const char *text, const std::string &name)
{
    const char *end = nullptr;
    JsonPtr doc(cJSON_ParseWithOpts(text, &end, false));
    if (!doc)
        refuse(name + " is not JSON (it stops making sense at byte " +
               std::to_string(end != nullptr ? end - text : 0) + ")");
    const cJSON *global = cJSON_GetObjectItem(doc.get(), "global");
    if (!cJSON_IsObject(global))
        refuse(name + " has no \"global\" object");
    refuse_repeated_members(doc.get(), name);
    const cJSON *datatype = cJSON_GetObjectItem(global, "core:datatype");
    if (!cJSON_IsString(datatype) || datatype->valuestring == nullptr)
        refuse(name + " has no core:datatype text in \"global\"");
    SigmfMeta m;
    const char *type_text = datatype->valuestring;
    if (!parse_datatype(type_text, &m))
        refuse("core:datatype " + quoted(type_text, std::strlen(type_text)) + " is not supported");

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
            m.start_seconds = seconds;
            m.start_nanoseconds = nanoseconds;
        }
    }
    read_layout(doc.get(), global, &m);
    m.document.assign(text, static_cast<size_t>(end - text));
    return m;
}

SigmfMeta sigmf_read_meta(const std::string &path)
{
    return sigmf_parse_meta(slurp(path).get(), path);
}

SigmfMeta sidecar_apply(ks_iqfile &r, const std::string &path, bool auto_hint)
{
    SigmfMeta m;
    /* Watched while followed even when absent: a writer may yet make it. */
    r.metadata_path = path + ".sigmf-meta";
    try {
        /* The full capture path plus the suffix, whatever its length: a cut
         * name could point at some other file's metadata. */
        m = sigmf_read_meta(path + ".sigmf-meta");
    } catch (const OpenRefusal &) {
        /* Most captures have no sidecar; an unusable one is no sidecar. */
        return SigmfMeta();
    } catch (const std::bad_alloc &) {
        return SigmfMeta();
    }
    /* A readable description that lays the samples out in a way the
     * reader cannot follow is not ignored: the capture would read as
     * garbage. */
    if (!m.layout_refusal.empty())
        refuse(path + ".sigmf-meta: " + m.layout_refusal);
    if (auto_hint) {
        r.component_type = m.component_type;
        r.sample_mode = m.sample_mode;
        r.endian = m.endian;
        r.sample_type_source = IQFILE_STYPE_FROM_CONTENT;
    }
    r.num_channels = m.num_channels;
    if (m.sample_rate > 0.0) {
        r.fs = m.sample_rate;
        r.fs_source = IQFILE_FS_SAMPLE_RATE;
    }
    if (m.frequency_found) {
        r.fc = m.frequency;
        r.fc_source = IQFILE_FC_FREQUENCY;
    }
    apply_start_time(r, m);
    r.metadata = std::move(m.document);
    add_file(r, r.metadata_path, IQFILE_ROLE_SIDECAR);
    return m;
}

void apply_start_time(ks_iqfile &r, const SigmfMeta &meta)
{
    if (!meta.start_time_found)
        return;
    r.t0 = meta.start_time;
    r.t0_source = IQFILE_T0_SIGMF;
    r.t0_seconds = meta.start_seconds;
    r.t0_nanoseconds = meta.start_nanoseconds;
    r.t0_exact = true;
}

void place_dataset(ks_iqfile &r, StridedContainer &payload, const SigmfMeta &meta, uint64_t start,
                   std::optional<uint64_t> size, const std::string &name)
{
    if (!size && meta.header_bytes == 0 && meta.trailing_bytes == 0) {
        payload.place(r, start, std::nullopt, name);
        return;
    }
    uint64_t total = 0;
    if (size) {
        total = *size;
    } else {
        StreamSpan span;
        if (!measure_stream(r.file.get(), &span))
            refuse_os(errno != 0 ? errno : EIO, name);
        total = span.end > start ? span.end - start : 0;
    }
    if (meta.header_bytes > total || meta.trailing_bytes > total - meta.header_bytes)
        refuse("core:header_bytes " + std::to_string(meta.header_bytes) + " and core:trailing_bytes " +
               std::to_string(meta.trailing_bytes) + " do not fit the " + std::to_string(total) + "-byte dataset " +
               name);
    /* Without trailing bytes a plain file's samples run to its end, however
     * far a writer takes it. */
    std::optional<uint64_t> length;
    if (size || meta.trailing_bytes != 0)
        length = total - meta.header_bytes - meta.trailing_bytes;
    payload.place(r, start + meta.header_bytes, length, name);
}

}  // namespace ks
