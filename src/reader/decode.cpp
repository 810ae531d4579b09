/* Sample decoding, read and seek. Containers only decide where the samples
 * are and how they are encoded; everything here works from the record. */
#include <cmath>
#include <cstring>
#include <type_traits>

#include "csv.h"
#include "reader_internal.h"

namespace {

/* Integers become single precision before scaling, so the top int32 value
 * 2147483647 rounds to 2^31 and decodes to exactly 1.0. */
constexpr float kScale32 = 4.656612873077393e-10f;  // 2^-31
constexpr float kScale16 = 3.0517578125e-05f;       // 2^-15
constexpr float kScale8 = 0.0078125f;               // 2^-7

template <typename T>
inline T load(const uint8_t *p, bool big_endian)
{
    using U = std::make_unsigned_t<T>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if (big_endian) {
        if constexpr (sizeof(U) == 2)
            u = static_cast<U>(__builtin_bswap16(u));
        else if constexpr (sizeof(U) == 4)
            u = static_cast<U>(__builtin_bswap32(u));
        else if constexpr (sizeof(U) == 8)
            u = static_cast<U>(__builtin_bswap64(u));
    }
    T v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

/* One component, of any wire type, to single precision. Double to float
 * rounds to nearest-even and overflows to infinity (IEEE arithmetic). */
template <int kType, bool kBigEndian>
inline float decode_one(const uint8_t *p)
{
    if constexpr (kType == 0) {
        uint32_t u = load<uint32_t>(p, kBigEndian);
        float f;
        std::memcpy(&f, &u, sizeof f);
        return f;
    } else if constexpr (kType == 1) {
        uint64_t u = load<uint64_t>(p, kBigEndian);
        double d;
        std::memcpy(&d, &u, sizeof d);
        return static_cast<float>(d);
    } else if constexpr (kType == 2) {
        return static_cast<float>(load<int32_t>(p, kBigEndian)) * kScale32;
    } else if constexpr (kType == 3) {
        return static_cast<float>(load<int16_t>(p, kBigEndian)) * kScale16;
    } else {
        return static_cast<float>(static_cast<int8_t>(*p)) * kScale8;
    }
}

/* Complex payloads are a flat run of components in the same order as the
 * output floats, so both modes share one tight loop the compiler can
 * vectorise; scalar mode writes every other float and zeroes the rest. */
template <int kType, bool kBigEndian>
void decode_run(const uint8_t *src, uint64_t n, bool complex_mode, float *out)
{
    constexpr uint64_t w = ks::kComponentWidths[kType];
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

/* The bound of a strided seek: the declared length when one is in force,
 * else what is on disk now. */
uint64_t seek_bound(ks_iqfile &r)
{
    if (ks::bounded(r) && r.declared_bytes != 0)
        return r.num_samples;
    uint64_t bytes = 0;
    std::FILE *f = r.file.get();
    const off_t pos = ftello(f);
    if (pos < 0 || fseeko(f, 0, SEEK_END) != 0)
        return 0;
    const off_t end = ftello(f);
    if (fseeko(f, pos, SEEK_SET) != 0 || end < 0)
        return 0;
    if (end <= r.data_offset)
        return 0;
    bytes = static_cast<uint64_t>(end - r.data_offset);
    return bytes / ks::stride_of(r);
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

extern "C" {

uint64_t ks_iqfile_read(ks_iqfile_t *r, uint64_t count, float *out, uint64_t out_len)
{
    uint64_t c = count < out_len ? count : out_len;
    if (c == 0)
        return 0;
    uint64_t got;
    if (r->ftype == IQFILE_FTYPE_CSV) {
        got = ks::csv_read(*r, c, out);
    } else {
        if (ks::bounded(*r)) {
            const uint64_t left = ks::samples_left(*r);
            if (left == 0)
                return 0;
            if (c > left)
                c = left;
        }
        got = ks::read_strided(*r, c, out);
    }
    r->position += got;
    return got;
}

uint64_t ks_iqfile_get_num_samples(ks_iqfile_t *r)
{
    if (r->ftype == IQFILE_FTYPE_CSV)
        return ks::csv_count(*r);
    return r->num_samples;
}

int ks_iqfile_seek(ks_iqfile_t *r, int64_t index)
{
    if (r == nullptr || !r->file || index < 0)
        return KS_ERR_INVALID;
    if (r->ftype == IQFILE_FTYPE_CSV)
        return ks::csv_seek(*r, index);
    const uint64_t bound = seek_bound(*r);
    const uint64_t i = static_cast<uint64_t>(index);
    if (i > bound)
        return KS_ERR_INVALID;
    const uint64_t stride = ks::stride_of(*r);
    /* A declared length comes from the header and may be absurd; an offset
     * that no file can have is refused rather than wrapped. */
    if (i > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(r->data_offset)) / stride)
        return KS_ERR_INVALID;
    const int64_t offset = r->data_offset + static_cast<int64_t>(i * stride);
    if (fseeko(r->file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        return KS_ERR_INVALID;
    r->position = i;
    return KS_OK;
}

int ks_iqfile_seek_time(ks_iqfile_t *r, double seconds)
{
    if (r == nullptr || r->fs_source == IQFILE_FS_NONE)
        return KS_ERR_INVALID;
    if (!std::isfinite(seconds) || seconds < 0.0)
        return KS_ERR_INVALID;
    if (!(r->fs > 0.0))
        return KS_ERR_INVALID;
    const double v = std::floor(r->fs * seconds + 0.5);
    /* 2^63 itself does not fit an int64: refuse it too. */
    if (!(v < 9223372036854775808.0))
        return KS_ERR_INVALID;
    return ks_iqfile_seek(r, static_cast<int64_t>(v));
}

void ks_iqfile_reset(ks_iqfile_t *r)
{
    if (r != nullptr && r->file)
        (void)ks_iqfile_seek(r, 0);
}

}  // extern "C"
