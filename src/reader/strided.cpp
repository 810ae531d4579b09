/* Reading, seeking and following a strided payload. */
#include "strided.h"

#include <cerrno>

namespace ks {

namespace {

/* Samples between the position and the declared end of a bounded payload. */
uint64_t samples_left(const ks_iqfile &r)
{
    return r.num_samples > r.position ? r.num_samples - r.position : 0;
}

}  // namespace

uint64_t StridedContainer::read(ks_iqfile &r, uint64_t c, uint8_t *out)
{
    uint64_t payload_left = UINT64_MAX;
    if (bounded) {
        const uint64_t left = samples_left(r);
        if (left == 0)
            return 0;
        if (c > left)
            c = left;
        /* A header may declare more than 2^64 bytes (saturated): no bound then. */
        const uint64_t stride = stride_of(r);
        payload_left = left <= UINT64_MAX / stride ? left * stride : UINT64_MAX;
    }
    return read_payload(r, c, payload_left, out);
}

/* Every operation but the plain read starts with the stream at the read
 * position, as the read-ahead's bytes are the plain read's alone. */

uint64_t StridedContainer::readable(ks_iqfile &r)
{
    settle_read_ahead(r);
    if (bounded)
        return samples_left(r);
    StreamSpan span;
    if (!measure_stream(r.file.get(), &span))
        return UINT64_MAX;  // cannot tell: no bound
    return span.to_end() / stride_of(r);
}

/* The declared length when it is final, else what is on disk now. */
uint64_t StridedContainer::seek_bound(ks_iqfile &r) const
{
    if (end_known)
        return r.num_samples;
    StreamSpan span;
    if (!measure_stream(r.file.get(), &span))
        return 0;
    const uint64_t start = static_cast<uint64_t>(r.data_offset);
    return span.end > start ? (span.end - start) / stride_of(r) : 0;
}

int StridedContainer::seek(ks_iqfile &r, uint64_t index)
{
    settle_read_ahead(r);
    if (index > seek_bound(r))
        return KS_ERR_INVALID;
    const uint64_t stride = stride_of(r);
    /* A declared length comes from a header and may be absurd; an offset
     * that no file can have is refused rather than wrapped. */
    if (index > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(r.data_offset)) / stride)
        return KS_ERR_INVALID;
    const int64_t offset = r.data_offset + static_cast<int64_t>(index * stride);
    if (fseeko(r.file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        return KS_ERR_INVALID;
    r.position = index;
    return KS_OK;
}

uint64_t StridedContainer::follow_poll(ks_iqfile &r, uint64_t c, uint8_t *out)
{
    settle_read_ahead(r);
    StreamSpan span;
    if (!measure_stream(r.file.get(), &span))
        return 0;
    /* The end is looked for after the length has been measured: a writer
     * marks the end before it appends anything after the samples (an
     * extended header), so while the mark is still absent every byte
     * measured is payload. */
    if (!end_known)
        look_for_end(r);
    const uint64_t stride = stride_of(r);
    uint64_t n = span.to_end() / stride;
    if (end_known) {
        const uint64_t start = static_cast<uint64_t>(r.data_offset);
        const uint64_t consumed = span.position > start ? span.position - start : 0;
        if (declared_bytes <= consumed)
            return 0;
        const uint64_t left = (declared_bytes - consumed) / stride;
        if (left < n)
            n = left;
    }
    if (n == 0)
        return 0;
    return read_strided(r, c < n ? c : n, out);
}

void StridedContainer::count_from_length(ks_iqfile &r) const
{
    StreamSpan span;
    if (measure_stream(r.file.get(), &span))
        r.num_samples = span.to_end() / stride_of(r);
}

void StridedContainer::finish(ks_iqfile &r) const
{
    StreamSpan span;
    const off_t pos = ftello(r.file.get());
    r.data_offset = pos < 0 ? 0 : static_cast<int64_t>(pos);
    if (!measure_stream(r.file.get(), &span))
        return;
    const uint64_t available = span.to_end();
    const uint64_t n = (end_known && declared_bytes < available) ? declared_bytes : available;
    r.trailing_bytes = n % stride_of(r);
    /* A finished capture that declares more than the file holds was cut
     * short (a copy that stopped, a truncated archive): it holds what is
     * there, and the declared count is kept to say by how much. Reads
     * past the end of the file would only come back empty. */
    if (bounded && end_known && declared_bytes > available) {
        const uint64_t there = available / stride_of(r);
        if (r.num_samples > there) {
            r.declared_samples = r.num_samples;
            r.num_samples = there;
        }
    }
}

void StridedContainer::place(ks_iqfile &r, uint64_t start, std::optional<uint64_t> length, const std::string &name)
{
    errno = 0;
    if (start > static_cast<uint64_t>(INT64_MAX) || fseeko(r.file.get(), static_cast<off_t>(start), SEEK_SET) != 0)
        refuse_os(errno != 0 ? errno : EINVAL, name);
    if (length) {
        bounded = true;
        declared_bytes = *length;
        end_known = true;
        r.num_samples = *length / stride_of(r);
    } else {
        count_from_length(r);
    }
    finish(r);
}

}  // namespace ks
