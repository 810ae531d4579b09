/* SigMF metadata documents: those of recordings, and the <path>.sigmf-meta
 * sidecars that describe headerless (raw, CSV) captures. */
#ifndef KS_READER_SIGMF_META_H
#define KS_READER_SIGMF_META_H

#include <cstdint>
#include <string>

#include <optional>

#include "reader_internal.h"
#include "strided.h"

namespace ks {

/* What the reader takes from a metadata document. */
struct SigmfMeta {
    int32_t component_type = 0;
    int32_t sample_mode = IQFILE_MODE_COMPLEX;
    int32_t endian = IQFILE_ENDIAN_LE;
    /* core:num_channels: channels interleaved sample by sample. */
    uint32_t num_channels = 1;
    double sample_rate = 0.0;
    double frequency = 0.0;
    bool frequency_found = false;
    double start_time = 0.0;
    bool start_time_found = false;
    /* The same start, as the stamp states it. */
    int64_t start_seconds = 0;
    uint32_t start_nanoseconds = 0;

    /* Where the samples lie in the dataset: bytes before the first sample
     * (the first capture's core:header_bytes) and after the last (global
     * core:trailing_bytes). */
    uint64_t header_bytes = 0;
    uint64_t trailing_bytes = 0;
    /* core:dataset: the data file of a non-conforming dataset, a plain file
     * name beside the metadata. Empty when the document names none. */
    std::string dataset;
    /* Why the samples cannot be read as the document lays them out (no
     * channel count, no dataset at all, headers between captures, layout
     * members that are no byte counts, a dataset name that leaves the
     * folder); empty when they can. */
    std::string layout_refusal;

    /* The document's JSON text, as it was parsed. */
    std::string document;
};

/* Parses and checks a metadata document, `name` naming it in reasons.
 * Throws OpenRefusal when the document is refused (not JSON, no "global"
 * object, no supported core:datatype); a layout the reader cannot follow
 * is reported in layout_refusal instead. */
SigmfMeta sigmf_parse_meta(const char *text, const std::string &name);

/* Reads the metadata file at `path` and parses it; an unreadable file is
 * refused with the system's errno. */
SigmfMeta sigmf_read_meta(const std::string &path);

/* Applies `<path>.sigmf-meta`, when present and accepted, to a raw or CSV
 * record: the sample type and byte order only for an auto hint, the rate,
 * centre frequency and start time whatever the hint. A sidecar that is
 * missing or refused is no sidecar. Returns the sidecar's description (the
 * layout of the samples in the capture among it), default when there is
 * none; refuses the open when the sidecar lays the capture out in a way
 * that cannot be read. */
SigmfMeta sidecar_apply(ks_iqfile &r, const std::string &path, bool auto_hint);

/* The document's start time, when it has one, as the record's t0 (from
 * SigMF), in both its forms. */
void apply_start_time(ks_iqfile &r, const SigmfMeta &meta);

/* Places the samples of a dataset held in r.file as the document lays them
 * out: the header bytes skipped, the trailing bytes cut off. The dataset
 * starts at byte `start`; `size` is its length when a container states it
 * (an archive member), else the dataset runs to the end of the file. Refuses
 * a header and trailer that do not fit the dataset; `name` names it. */
void place_dataset(ks_iqfile &r, StridedContainer &payload, const SigmfMeta &meta, uint64_t start,
                   std::optional<uint64_t> size, const std::string &name);

}  // namespace ks

#endif
