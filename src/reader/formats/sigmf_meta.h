/* SigMF metadata documents: those of recordings, and the <path>.sigmf-meta
 * sidecars that describe headerless (raw, CSV) captures. */
#ifndef KS_READER_SIGMF_META_H
#define KS_READER_SIGMF_META_H

#include <cstdint>
#include <string>

#include "reader_internal.h"

namespace ks {

/* What the reader takes from a metadata document. */
struct SigmfMeta {
    int32_t component_type = 0;
    int32_t sample_mode = IQFILE_MODE_COMPLEX;
    int32_t endian = IQFILE_ENDIAN_LE;
    double sample_rate = 0.0;
    double frequency = 0.0;
    bool frequency_found = false;
    double start_time = 0.0;
    bool start_time_found = false;
};

/* Reads and checks the metadata file at `path`. Throws OpenRefusal when
 * the file cannot be read (the system's errno) or the document is refused
 * (not JSON, no "global" object, no supported core:datatype). */
SigmfMeta sigmf_read_meta(const std::string &path);

/* Applies `<path>.sigmf-meta`, when present and accepted, to a raw or CSV
 * record: the sample type and byte order only for an auto hint, the rate,
 * centre frequency and start time whatever the hint. A sidecar that is
 * missing or refused is no sidecar. */
void sidecar_apply(ks_iqfile &r, const std::string &path, bool auto_hint);

}  // namespace ks

#endif
