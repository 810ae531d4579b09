/* The reader record and the helpers shared by the reader's translation
 * units. Container parsers (blue, sigmf, csv) fill the record; decode turns
 * payload bytes into samples; follow reads captures still being written. */
#ifndef KS_READER_INTERNAL_H
#define KS_READER_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "iqfile.h"

namespace ks {

struct FileCloser {
    void operator()(std::FILE *f) const noexcept
    {
        if (f != nullptr)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

/* Opens for binary reading; null when the name cannot be opened. */
FilePtr open_binary(const std::string &path);

/* A tagged value together with the bytes its view points at. The bytes sit
 * on the heap, so moving the entry (vector growth) keeps the view valid. */
struct KeywordEntry {
    ks_iqfile_keyword_t view{};
    std::unique_ptr<uint8_t[]> bytes;
};

/* Builds an entry; tag cut to 255 bytes, `data` copied (count * element
 * size bytes). Returns false when memory runs out. */
bool make_keyword(KeywordEntry &entry, const char *tag, size_t tag_len, char type_code,
                  uint64_t element_size, uint64_t count, const uint8_t *data);

/* Appends to a list; an allocation failure loses this entry only. */
void append_keyword(std::vector<KeywordEntry> &list, KeywordEntry &&entry) noexcept;

}  // namespace ks

struct ks_iqfile {
    ks::FilePtr file;
    int32_t ftype = IQFILE_FTYPE_RAW;
    int32_t component_type = 0;
    int32_t sample_mode = IQFILE_MODE_COMPLEX;
    int32_t endian = IQFILE_ENDIAN_LE;
    double fs = 0.0;
    double fc = 0.0;
    uint64_t num_samples = 0;
    std::unique_ptr<uint8_t[]> scratch;
    uint64_t scratch_capacity = 0;
    std::vector<ks::KeywordEntry> keywords;
    std::vector<ks::KeywordEntry> header_fields;
    int64_t data_offset = 0;
    uint64_t declared_bytes = 0;
    uint64_t position = 0;
    int32_t fc_source = IQFILE_FC_NONE;
    uint64_t trailing_bytes = 0;
    int32_t csv_counted = 0;
    int32_t fs_source = IQFILE_FS_NONE;
    uint32_t follow_timeout_ms = 0;
    uint32_t follow_grace_ms = 0;
    int32_t ending = IQFILE_END_NONE;
    int32_t marker_seen = 0;
    ks_iqfile_interrupt_check_t interrupt_check = nullptr;
    double t0 = 0.0;
    int32_t t0_source = IQFILE_T0_NONE;
    /* A detached BLUE capture keeps its end marker in the header file it was
     * opened through; empty for every other capture. */
    std::string marker_path;
};

namespace ks {

/* Bytes of one component for component types 0..4. */
inline constexpr uint64_t kComponentWidths[5] = {4, 8, 4, 2, 1};

inline uint64_t component_width(int32_t component_type)
{
    return (component_type >= 0 && component_type < 5) ? kComponentWidths[component_type] : 1;
}

/* Bytes of one sample. */
inline uint64_t stride_of(const ks_iqfile &r)
{
    return component_width(r.component_type) * (r.sample_mode == IQFILE_MODE_COMPLEX ? 2 : 1);
}

/* Only a BLUE header states the capture's length (num_samples, 0 until a
 * live capture's marker is seen); plain reads stop there. Every other
 * capture is read to whatever end its file has. */
inline bool bounded(const ks_iqfile &r)
{
    return r.ftype == IQFILE_FTYPE_BLUE;
}

/* Samples between the position and the stated length of a bounded capture. */
inline uint64_t samples_left(const ks_iqfile &r)
{
    return r.num_samples > r.position ? r.num_samples - r.position : 0;
}

/* Bytes from the stream's current position to the end of the file, leaving
 * the stream where it was. False when any step fails or the end lies before
 * the position. */
bool bytes_to_end(std::FILE *f, uint64_t *bytes);

/* The path up to its last '.', when that '.' follows the last '/', else the
 * whole path; then `suffix`. Built at full length, never cut. */
std::string companion_name(const std::string &path, const char *suffix);

/* Grows the scratch buffer to at least `bytes`; false (buffer unchanged)
 * when memory runs out. */
bool ensure_scratch(ks_iqfile &r, uint64_t bytes);

/* Reads and decodes up to n whole samples of a strided capture at the
 * stream's position into out (2 floats per sample); a trailing partial
 * sample is put back. The position is left to the caller. */
uint64_t read_strided(ks_iqfile &r, uint64_t n, float *out);

/* Decodes n whole samples from `src` (stride bytes each) into out. */
void decode_samples(const ks_iqfile &r, const uint8_t *src, uint64_t n, float *out);

/* Converts a double read from a file to a byte count: NaN and values below
 * 1 give 0, values at or beyond 2^64 saturate. */
uint64_t saturating_u64(double v);

}  // namespace ks

#endif
