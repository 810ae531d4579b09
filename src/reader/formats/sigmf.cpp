/* SigMF recordings: a .sigmf-data payload of plain samples described by
 * the .sigmf-meta document of the same base name. */
#include <cerrno>

#include "formats.h"
#include "sigmf_meta.h"
#include "strided.h"

namespace ks {

namespace {

/* The encoding and metadata a recording's document declares; the
 * constructor's hints play no part. */
void apply_meta(ks_iqfile &r, const SigmfMeta &meta)
{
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
}

}  // namespace

std::unique_ptr<Container> open_sigmf_data(ks_iqfile &r, const std::string &data_path)
{
    const std::string meta_path = companion_name(data_path, ".sigmf-meta");
    SigmfMeta meta;
    try {
        meta = sigmf_read_meta(meta_path);
    } catch (const OpenRefusal &e) {
        if (e.os_errno == ENOENT)
            refuse("no .sigmf-meta beside " + data_path);
        throw;
    }
    apply_meta(r, meta);
    auto sigmf = std::make_unique<StridedContainer>(IQFILE_FTYPE_SIGMF);
    r.file = open_or_refuse(data_path);
    sigmf->count_from_length(r);
    sigmf->finish(r);
    return sigmf;
}

}  // namespace ks
