/* SigMF metadata: recordings and the sidecars of headerless captures. */
#ifndef KS_READER_SIGMF_H
#define KS_READER_SIGMF_H

#include <cstdint>
#include <string>

#include "reader_internal.h"

namespace ks {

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

/* Reads one metadata document. 0 when accepted (meta filled), -1 when
 * refused (meta untouched). */
int sigmf_read_meta(const std::string &path, SigmfMeta *meta);

/* Applies `<path>.sigmf-meta`, when present and readable, to a raw or CSV
 * record. The sample type and byte order are taken only for an auto hint. */
void sidecar_apply(ks_iqfile &r, const std::string &path, bool auto_hint);

}  // namespace ks

#endif
