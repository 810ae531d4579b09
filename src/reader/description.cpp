/* What a capture holds beyond its samples: capture segments, annotations,
 * the files it is read from, and the metadata read again while a capture
 * is followed.
 *
 * Members are looked up as everywhere in the reader: cJSON's object lookup,
 * letter case ignored, the first member of a name winning, a member of the
 * wrong JSON type counting as absent. */
#include "description.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <vector>

#include "checks.h"
#include "formats/iso8601.h"
#include "formats/sigmf_meta.h"
#include "reader_internal.h"

namespace ks {

namespace {

struct JsonDeleter {
    void operator()(cJSON *doc) const noexcept { cJSON_Delete(doc); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

/* A sample index: a whole, non-negative JSON number below 2^64. */
bool sample_index(const cJSON *item, uint64_t *out)
{
    if (!cJSON_IsNumber(item))
        return false;
    const double v = item->valuedouble;
    if (!(v >= 0.0 && v < 18446744073709551616.0) || std::floor(v) != v)
        return false;
    *out = static_cast<uint64_t>(v);
    return true;
}

/* The index the document's sample indices count from: a "global"
 * core:offset above 0 that the first capture starts at, as SigMF's
 * indices do when they count in a larger recording; 0 otherwise. */
uint64_t index_base(const cJSON *doc, const cJSON *captures)
{
    uint64_t offset = 0, first = 0;
    if (!sample_index(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "global"), "core:offset"), &offset) || offset == 0)
        return 0;
    if (!sample_index(cJSON_GetObjectItem(cJSON_GetArrayItem(captures, 0), "core:sample_start"), &first))
        return 0;
    return first == offset ? offset : 0;
}

/* "captures", when it is a non-empty array of objects. */
const cJSON *capture_list(const cJSON *doc)
{
    const cJSON *captures = cJSON_GetObjectItem(doc, "captures");
    if (!cJSON_IsArray(captures) || cJSON_GetArraySize(captures) == 0)
        return nullptr;
    for (const cJSON *c = captures->child; c != nullptr; c = c->next) {
        if (!cJSON_IsObject(c))
            return nullptr;
    }
    return captures;
}

ks_iqfile_segment_t segment_of(const cJSON *capture, uint64_t start, int64_t index)
{
    ks_iqfile_segment_t seg{};
    seg.start = start;
    seg.capture_index = index;
    const cJSON *freq = cJSON_GetObjectItem(capture, "core:frequency");
    if (cJSON_IsNumber(freq) && std::isfinite(freq->valuedouble)) {
        seg.has_fc = 1;
        seg.fc = freq->valuedouble;
    }
    const cJSON *stamp = cJSON_GetObjectItem(capture, "core:datetime");
    if (cJSON_IsString(stamp) && stamp->valuestring != nullptr &&
        parse_iso8601(stamp->valuestring, &seg.t0_seconds, &seg.t0_nanoseconds) == 0)
        seg.has_t0 = 1;
    return seg;
}

struct Description {
    std::vector<ks_iqfile_segment_t> segments;
    std::vector<ks_iqfile_annotation_t> annotations;
};

void describe_document(Description &r, const cJSON *doc)
{
    const cJSON *captures = capture_list(doc);
    const uint64_t base = captures != nullptr ? index_base(doc, captures) : 0;
    if (captures != nullptr) {
        r.segments[0].capture_index = 0;
        /* Of two segments that start at one sample the later stands; one
         * that starts at or before the first sample is no later segment. */
        std::map<uint64_t, ks_iqfile_segment_t> later;
        int64_t i = 1;
        for (const cJSON *c = captures->child->next; c != nullptr; c = c->next, ++i) {
            uint64_t at = 0;
            if (!sample_index(cJSON_GetObjectItem(c, "core:sample_start"), &at) || at <= base)
                continue;
            later[at - base] = segment_of(c, at - base, i);
        }
        for (const auto &entry : later)
            r.segments.push_back(entry.second);
    }
    const cJSON *notes = cJSON_GetObjectItem(doc, "annotations");
    if (!cJSON_IsArray(notes))
        return;
    int64_t i = 0;
    for (const cJSON *a = notes->child; a != nullptr; a = a->next, ++i) {
        uint64_t at = 0;
        if (!cJSON_IsObject(a) || !sample_index(cJSON_GetObjectItem(a, "core:sample_start"), &at) || at < base)
            continue;
        r.annotations.push_back({at - base, i});
    }
    std::stable_sort(r.annotations.begin(), r.annotations.end(),
                     [](const ks_iqfile_annotation_t &a, const ks_iqfile_annotation_t &b) {
                         return a.sample_start < b.sample_start;
                     });
}

}  // namespace

FileSignature signature_of(const std::string &path)
{
    FileSignature sig;
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return sig;
    sig.present = true;
    sig.device = static_cast<uint64_t>(st.st_dev);
    sig.inode = static_cast<uint64_t>(st.st_ino);
    sig.size = static_cast<uint64_t>(st.st_size);
    sig.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    sig.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return sig;
}

void add_file(ks_iqfile &r, const std::string &path, int32_t role, int64_t offset)
{
    auto entry = std::make_unique<FileEntry>();
    entry->path = path;
    entry->view.path = entry->path.c_str();
    entry->view.role = role;
    entry->view.offset = offset;
    r.files.push_back(std::move(entry));
}

namespace {

/* The description of a capture whose metadata document is `metadata`. */
Description describe(const ks_iqfile &r, const std::string &metadata)
{
    Description d;
    ks_iqfile_segment_t first{};
    first.has_fc = r.fc_source != IQFILE_FC_NONE;
    first.fc = r.fc;
    first.has_t0 = r.t0_exact;
    first.t0_seconds = r.t0_seconds;
    first.t0_nanoseconds = r.t0_nanoseconds;
    first.capture_index = -1;
    d.segments.push_back(first);
    if (!metadata.empty()) {
        JsonPtr doc(cJSON_ParseWithOpts(metadata.c_str(), nullptr, false));
        if (doc)
            describe_document(d, doc.get());
    }
    return d;
}

void take(ks_iqfile &r, Description &d) noexcept
{
    r.segments.swap(d.segments);
    r.annotations.swap(d.annotations);
}

}  // namespace

void describe_capture(ks_iqfile &r)
{
    Description d = describe(r, r.metadata);
    std::string described = r.metadata;
    take(r, d);
    r.described.swap(described);
}

void check_datetimes(ks_iqfile &r)
{
    if (r.metadata.empty())
        return;
    JsonPtr doc(cJSON_ParseWithOpts(r.metadata.c_str(), nullptr, false));
    const cJSON *captures = doc ? capture_list(doc.get()) : nullptr;
    if (captures == nullptr)
        return;
    int i = 0;
    for (const cJSON *c = captures->child; c != nullptr; c = c->next, ++i) {
        const cJSON *stamp = cJSON_GetObjectItem(c, "core:datetime");
        if (stamp == nullptr || (i == 0 && r.t0_source != IQFILE_T0_NONE))
            continue;
        const bool text = cJSON_IsString(stamp) && stamp->valuestring != nullptr;
        int64_t seconds = 0;
        uint32_t ns = 0;
        if (i > 0 && text && parse_iso8601(stamp->valuestring, &seconds, &ns) == 0)
            continue;
        std::string shown;
        if (text) {
            shown = json_string(stamp->valuestring);
        } else {
            std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(stamp), cJSON_free);
            shown = printed ? printed.get() : "?";
        }
        /* A stamp that reads once a zone is added lacks only the zone. */
        const bool zoneless = text && parse_iso8601((std::string(stamp->valuestring) + "Z").c_str(), &seconds, &ns) == 0;
        const std::string where = i == 0 ? "core:datetime" : "captures[" + std::to_string(i) + "] core:datetime";
        const char *why = zoneless
                              ? "it names no time zone, and a local time is never taken for UTC (end it with Z for UTC)"
                              : "not an ISO 8601 time with a zone (such as 2024-01-01T00:00:00.5Z)";
        const char *what = i == 0 ? "t0 not declared" : "that segment's start time not declared";
        warn(r, where + " " + shown + " ignored: " + why + "; " + what);
    }
}

bool refresh_metadata(ks_iqfile &r)
{
    if (r.metadata != r.described) {
        try {
            describe_capture(r);
        } catch (const std::bad_alloc &) {
            /* The last description stands. */
        }
        return true;
    }
    if (r.metadata_path.empty())
        return false;
    const FileSignature now = signature_of(r.metadata_path);
    if (!now.present || now == r.metadata_seen || now == r.metadata_refused)
        return false;
    try {
        SigmfMeta meta = sigmf_read_meta(r.metadata_path);
        /* Everything is built before anything is replaced, so that running
         * out of memory half-way leaves the old description whole. */
        Description d = describe(r, meta.document);
        std::string described = meta.document;
        r.metadata.swap(meta.document);
        take(r, d);
        r.described.swap(described);
        r.metadata_seen = now;
        return true;
    } catch (const OpenRefusal &) {
    } catch (const std::bad_alloc &) {
    }
    r.metadata_refused = now;
    return false;
}

}  // namespace ks
