/* A capture taken up again keeps its own description: the samples it keeps
 * were written with one sample type, byte order, rate, centre frequency and
 * start time, and a header or metadata written again with others would
 * make the reader decode and label them as something they are not. The
 * description is read by the reader itself, so that what is compared is
 * what a reader of the capture will see. */
#include <cjson/cJSON.h>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>

#include "formats/formats.h"
#include "formats/sigmf_doc.h"
#include "iqfile.h"
#include "sample_types.h"
#include "writer_internal.h"

namespace ks {

namespace {

struct ReaderCloser {
    void operator()(ks_iqfile_t *r) const noexcept { ks_iqfile_close(r); }
};
using ReaderPtr = std::unique_ptr<ks_iqfile_t, ReaderCloser>;

/* Numbers that went through a header field's or a JSON text's round trip
 * (a BLUE rate is stored as its reciprocal) are the same number when they
 * agree to well within a double's last digits. */
bool same_number(double a, double b)
{
    return a == b || std::fabs(a - b) <= 1e-12 * std::fmax(std::fabs(a), std::fabs(b));
}

/* A BLUE timecode is a double of seconds since 1950, which holds about half
 * a microsecond at present-day times. */
bool same_time(Timestamp a, Timestamp b, bool blue)
{
    const double apart = static_cast<double>(a.seconds - b.seconds) * 1e9 +
                         (static_cast<double>(a.nanoseconds) - static_cast<double>(b.nanoseconds));
    return blue ? std::fabs(apart) <= 1000.0 : apart == 0.0;
}

[[noreturn]] void refuse_change(const std::string &field, const std::string &given, const std::string &held)
{
    refuse_options("resume: " + field + " " + given + " is not the capture's " + held +
                   " (leave it out to keep the capture's own)");
}

std::string number_or_none(bool has, double v, const char *none)
{
    return has ? shortest_number(v) : std::string(none);
}

/* The file the reader opens for the capture, and the companion that
 * describes it when the capture has one apart from its samples (empty when
 * the file describes itself). */
struct Described {
    std::string file;
    std::string description;
};

Described description_of(const CaptureSpec &spec, const std::vector<std::string> &files)
{
    switch (spec.format) {
    case IQFILE_WRITE_SIGMF: return {files[0], files[1]};
    case IQFILE_WRITE_BLUE: return {files[0], std::string()};
    default: return {files[0], files[0] + ".sigmf-meta"};
    }
}

const char *format_name(int32_t container)
{
    const ContainerInfo *c = container_info(container);
    return c != nullptr ? c->title : "unknown";
}

/* The members of the description's "global" object that a caller gave (the
 * writer's own left out), as a JSON object, or empty when there are none. */
std::string callers_members(const ks_iqfile_t *r)
{
    uint64_t length = 0;
    const char *text = ks_iqfile_metadata(r, &length);
    if (length == 0)
        return std::string();
    std::unique_ptr<cJSON, void (*)(cJSON *)> doc(cJSON_ParseWithLength(text, static_cast<size_t>(length)),
                                                  cJSON_Delete);
    cJSON *global = doc ? cJSON_GetObjectItemCaseSensitive(doc.get(), "global") : nullptr;
    if (!cJSON_IsObject(global))
        return std::string();
    std::unique_ptr<cJSON, void (*)(cJSON *)> kept(cJSON_CreateObject(), cJSON_Delete);
    if (!kept)
        throw std::bad_alloc();
    for (const cJSON *m = global->child; m != nullptr; m = m->next) {
        if (m->string == nullptr || is_writers_member(m->string))
            continue;
        cJSON *copy = cJSON_Duplicate(m, 1);
        if (copy == nullptr || !cJSON_AddItemToObject(kept.get(), m->string, copy)) {
            cJSON_Delete(copy);
            throw std::bad_alloc();
        }
    }
    if (kept->child == nullptr)
        return std::string();
    std::unique_ptr<char, void (*)(void *)> printed(cJSON_PrintUnformatted(kept.get()), cJSON_free);
    if (!printed)
        throw std::bad_alloc();
    return printed.get();
}

void compare_and_adopt(CaptureSpec &spec, const ks_iqfile_t *r)
{
    const int32_t type = ks_iqfile_get_sample_type(r);
    if (!is_stream_type(type)) {
        const bool known = type >= 0 && type < kSampleTypeCount;
        const bool is_unsigned = known && kSampleTypes[type].is_unsigned();
        refuse_options(std::string("resume: the capture holds ") + (is_unsigned ? "unsigned " : "real-valued ") +
                       (known ? kSampleTypes[type].name : "") + " samples, and the writer writes complex " +
                       "signed ones (cf32, cf64, ci32, ci16, ci8)");
    }
    if (spec.type_given && spec.sample_type != static_cast<uint32_t>(type))
        refuse_change("sample_type", kSampleTypes[spec.sample_type].name, kSampleTypes[type].name);
    spec.sample_type = static_cast<uint32_t>(type);

    /* Byte-wide samples have no byte order, but a BLUE header's numbers do. */
    const bool held_big = ks_iqfile_get_endian(r) == IQFILE_ENDIAN_BE;
    const bool order_matters = spec.format == IQFILE_WRITE_BLUE || kSampleTypes[type].component_bytes > 1;
    if (spec.endian_given && order_matters && spec.big_endian != held_big)
        refuse_change("endian", spec.big_endian ? "be" : "le", held_big ? "be" : "le");
    if (!spec.endian_given)
        spec.big_endian = held_big;

    const bool has_fs = ks_iqfile_get_fs_source(r) != IQFILE_FS_NONE;
    const double fs = ks_iqfile_get_fs(r);
    if (spec.fs > 0.0 && !(has_fs && same_number(spec.fs, fs)))
        refuse_change("fs", shortest_number(spec.fs), number_or_none(has_fs, fs, "none (no rate declared)"));
    if (!(spec.fs > 0.0) && has_fs)
        spec.fs = fs;

    const bool has_fc = ks_iqfile_get_fc_source(r) != IQFILE_FC_NONE;
    const double fc = ks_iqfile_get_fc(r);
    if (spec.has_fc && !(has_fc && same_number(spec.fc, fc)))
        refuse_change("fc", shortest_number(spec.fc), number_or_none(has_fc, fc, "none (no frequency declared)"));
    if (!spec.has_fc && has_fc) {
        spec.has_fc = true;
        spec.fc = fc;
    }

    Timestamp t0;
    const bool has_t0 = ks_iqfile_get_t0_exact(r, &t0.seconds, &t0.nanoseconds) != 0;
    if (spec.has_t0 && !(has_t0 && same_time(spec.t0, t0, spec.format == IQFILE_WRITE_BLUE)))
        refuse_change("t0", iso8601(spec.t0), has_t0 ? iso8601(t0) : std::string("none (no start time declared)"));
    if (!spec.has_t0 && has_t0) {
        spec.has_t0 = true;
        spec.t0 = t0;
    }

    if (spec.metadata_json.empty() && spec.format != IQFILE_WRITE_BLUE)
        spec.metadata_json = callers_members(r);
}

}  // namespace

void adopt_capture(CaptureSpec &spec, const std::vector<std::string> &files)
{
    const Described d = description_of(spec, files);
    if (!path_exists(d.file))
        fail_os(ENOENT, d.file);
    const bool described = d.description.empty() || path_exists(d.description);
    if (!described) {
        /* Nothing records what the samples are: the caller has to say. */
        if (!spec.type_given)
            refuse_options("resume: " + d.file + " has no description of its samples (" + d.description +
                           " is not there): give sample_type");
        /* Unless they carry a header of their own, which would become
         * samples. */
        const ReaderPtr r(ks_iqfile_open(d.file.c_str(), static_cast<int32_t>(spec.sample_type), 0));
        if (r && ks_iqfile_get_file_type(r.get()) == IQFILE_FTYPE_BLUE)
            refuse_options("resume: " + d.file + " is a BLUE capture, not a " +
                           format_name(spec.format) + " one");
        return;
    }
    if (spec.format == IQFILE_WRITE_RAW && !spec.sidecar)
        refuse_options("resume: " + d.description + " describes the samples the capture keeps, and sidecar=False "
                       "would remove it");
    ReaderPtr r(ks_iqfile_open(d.file.c_str(), IQFILE_STYPE_AUTO, 0));
    if (!r)
        refuse_options("resume: the capture does not open (" + std::string(ks_iqfile_last_open_error(nullptr, nullptr)) +
                       "), so what it holds cannot be checked");
    const int32_t ftype = ks_iqfile_get_file_type(r.get());
    if (ftype != spec.format)
        refuse_options("resume: " + d.file + " is a " + format_name(ftype) + " capture, not a " +
                       format_name(spec.format) + " one");
    compare_and_adopt(spec, r.get());
}

}  // namespace ks
