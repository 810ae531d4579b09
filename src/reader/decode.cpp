/* The codec of strided payloads: wire components to complex64 at unit
 * scale. It works from the record's encoding alone and knows nothing about
 * containers. */
#include <cstring>

#include "byte_order.h"
#include "reader_internal.h"

namespace {

using ks::kSampleTypes;

/* Integers become single precision before scaling, so the top int32 value
 * 2147483647 rounds to 2^31 and decodes to exactly 1.0. The scales are
 * powers of two, exact in single precision. */
template <int kType>
constexpr float kInverseScale = static_cast<float>(1.0 / kSampleTypes[kType].full_scale);

/* One component, of any wire type, to single precision. Double to float
 * rounds to nearest-even and overflows to infinity (IEEE arithmetic). */
template <int kType, bool kBigEndian>
inline float decode_one(const uint8_t *p)
{
    if constexpr (kType == 0)
        return ks::load<float>(p, kBigEndian);
    else if constexpr (kType == 1)
        return static_cast<float>(ks::load<double>(p, kBigEndian));
    else if constexpr (kType == 2)
        return static_cast<float>(ks::load<int32_t>(p, kBigEndian)) * kInverseScale<kType>;
    else if constexpr (kType == 3)
        return static_cast<float>(ks::load<int16_t>(p, kBigEndian)) * kInverseScale<kType>;
    else
        return static_cast<float>(static_cast<int8_t>(*p)) * kInverseScale<kType>;
}

/* Complex payloads are a flat run of components in the same order as the
 * output floats, so both modes share one tight loop the compiler can
 * vectorise; scalar mode writes every other float and zeroes the rest. */
template <int kType, bool kBigEndian>
void decode_run(const uint8_t *src, uint64_t n, bool complex_mode, float *out)
{
    constexpr uint64_t w = kSampleTypes[kType].component_bytes;
    if (complex_mode) {
        const uint64_t comps = 2 * n;
        for (uint64_t i = 0; i < comps; ++i)
            out[i] = decode_one<kType, kBigEndian>(src + i * w);
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            out[2 * i] = decode_one<kType, kBigEndian>(src + i * w);
            out[2 * i + 1] = 0.0f;
        }
    }
}

template <bool kBigEndian>
void decode_dispatch(int32_t type, const uint8_t *src, uint64_t n, bool complex_mode, float *out)
{
    switch (type) {
    case 0: decode_run<0, kBigEndian>(src, n, complex_mode, out); break;
    case 1: decode_run<1, kBigEndian>(src, n, complex_mode, out); break;
    case 2: decode_run<2, kBigEndian>(src, n, complex_mode, out); break;
    case 3: decode_run<3, kBigEndian>(src, n, complex_mode, out); break;
    default: decode_run<4, kBigEndian>(src, n, complex_mode, out); break;
    }
}

}  // namespace

namespace ks {

void decode_samples(const ks_iqfile &r, const uint8_t *src, uint64_t n, float *out)
{
    const bool complex_mode = r.sample_mode == IQFILE_MODE_COMPLEX;
    if (r.endian == IQFILE_ENDIAN_BE)
        decode_dispatch<true>(r.component_type, src, n, complex_mode, out);
    else
        decode_dispatch<false>(r.component_type, src, n, complex_mode, out);
}

uint64_t read_strided(ks_iqfile &r, uint64_t n, float *out)
{
    const uint64_t stride = stride_of(r);
    if (n == 0 || n > SIZE_MAX / stride)
        return 0;
    const uint64_t need = n * stride;
    if (!ensure_scratch(r, need))
        return 0;
    const size_t got = std::fread(r.scratch.get(), 1, need, r.file.get());
    /* glibc keeps end-of-file sticky: left set, it would hide for good the
     * samples a writer appends after a read that ended on a sample boundary. */
    if (got < need)
        std::clearerr(r.file.get());
    const uint64_t samples = got / stride;
    const uint64_t partial = got % stride;
    if (partial != 0)
        fseeko(r.file.get(), -static_cast<off_t>(partial), SEEK_CUR);
    decode_samples(r, r.scratch.get(), samples, out);
    return samples;
}

}  // namespace ks
