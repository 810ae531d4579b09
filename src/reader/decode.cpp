/* The codec of strided payloads: wire components to complex64 at unit
 * scale. It works from the record's encoding alone and knows nothing about
 * containers. */
#include "decode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "cpu_dispatch.h"
#include "kernel_choice.h"
#include "reader_internal.h"

namespace {

using ks::kSampleTypes;

/* Integers become single precision before scaling, so the top int32 value
 * 2147483647 rounds to 2^31 and decodes to exactly 1.0. The scales are
 * powers of two, exact in single precision. kType is a component type. */
template <int kType>
constexpr float kInverseScale = static_cast<float>(1.0 / ks::component_entry(kType).full_scale);

/* An unsigned value becomes single precision first too, and the offset is
 * taken off in single precision: a uint32 then rounds before the offset
 * goes, which is how numpy-based readers (the sigmf package's) compute it,
 * so their values and these are the same bits. */
template <int kType>
constexpr float kOffset = static_cast<float>(ks::component_entry(kType).offset);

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
    else if constexpr (kType == 4)
        return static_cast<float>(static_cast<int8_t>(*p)) * kInverseScale<kType>;
    else if constexpr (kType == 5)
        return (static_cast<float>(ks::load<uint32_t>(p, kBigEndian)) - kOffset<kType>) * kInverseScale<kType>;
    else if constexpr (kType == 6)
        return (static_cast<float>(ks::load<uint16_t>(p, kBigEndian)) - kOffset<kType>) * kInverseScale<kType>;
    else
        return (static_cast<float>(*p) - kOffset<kType>) * kInverseScale<kType>;
}

/* The caller's array may sit at any address (numpy allows an unaligned
 * complex64 array), so every float goes out through memcpy, which the
 * compiler turns into plain stores that are defined for any alignment. */
inline void store_float(uint8_t *p, float v)
{
    std::memcpy(p, &v, sizeof v);
}

/* Complex payloads are a flat run of components in the same order as the
 * output floats, so both modes share one tight loop the compiler can
 * vectorise; scalar mode writes every other float and zeroes the rest. */
template <int kType, bool kBigEndian, bool kComplex>
void decode_run(const uint8_t *src, uint64_t n, uint8_t *out)
{
    constexpr uint64_t w = ks::component_entry(kType).component_bytes;
    if constexpr (kComplex) {
        const uint64_t comps = 2 * n;
        for (uint64_t i = 0; i < comps; ++i)
            store_float(out + 4 * i, decode_one<kType, kBigEndian>(src + i * w));
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            store_float(out + 8 * i, decode_one<kType, kBigEndian>(src + i * w));
            store_float(out + 8 * i + 4, 0.0f);
        }
    }
}

/* The kernels of every sample type, in the table's order, in both byte
 * orders. */
template <size_t... kStype>
constexpr ks::DecodeKernels baseline_set(std::index_sequence<kStype...>)
{
    return {"baseline",
            {{decode_run<kSampleTypes[kStype].component, false, kSampleTypes[kStype].is_complex>...},
             {decode_run<kSampleTypes[kStype].component, true, kSampleTypes[kStype].is_complex>...}}};
}

const ks::DecodeKernels kBaselineKernels = baseline_set(std::make_index_sequence<ks::kSampleTypeCount>());

ks::KernelChoice<ks::DecodeKernels> g_choice(kBaselineKernels, ks::avx2_decode_kernels);

/* Payload bytes decoded per pass: small enough that a chunk is still in the
 * core's cache when the decode reads it back, large enough that the read
 * request costs little next to the copy it makes. */
constexpr uint64_t kChunkBytes = 256 * 1024;

/* Plain reads of at most this many payload bytes go through the
 * read-ahead; larger ones cost one system call for a copy that outweighs
 * it, and read as they always have. */
constexpr uint64_t kSmallReadBytes = 64 * 1024;

/* The read-ahead's largest fill: many small reads' worth, and small
 * enough to stay in the core's cache, beside the caller's array, until it
 * has been decoded from. */
constexpr uint64_t kReadAheadBytes = 256 * 1024;

/* Whether the payload's bytes are already complex64 in the host's order,
 * every one of them read, so that the stream can read them straight into
 * the caller's array. */
bool payload_is_output(const ks_iqfile &r)
{
    return r.component_type == 0 && r.sample_mode == IQFILE_MODE_COMPLEX &&
           (r.endian == IQFILE_ENDIAN_BE) == ks::kHostBigEndian && (r.num_channels == 1 || r.all_channels);
}

/* Whether every value of a sample is delivered and each is 8 bytes on
 * disk, as in the output (ci32, cf32 in the other byte order, f64): then
 * a kernel may decode a run where it lies (decode.h). */
bool decodes_in_place(const ks_iqfile &r)
{
    return (r.num_channels == 1 || r.all_channels) && ks::channel_stride_of(r) == 8;
}

/* Up to `bytes` at the stream's position. glibc keeps end-of-file sticky:
 * left set, it would hide for good the samples a writer appends after a
 * read that ended on a sample boundary. */
size_t read_bytes(std::FILE *f, uint8_t *dst, uint64_t bytes)
{
    const size_t got = std::fread(dst, 1, static_cast<size_t>(bytes), f);
    if (got < bytes)
        std::clearerr(f);
    return got;
}

/* The kernel that turns n samples of one channel of the record's encoding
 * into out. */
ks::DecodeKernel decode_kernel(const ks_iqfile &r)
{
    const int32_t stype = ks::sample_type_of(r.component_type, r.sample_mode == IQFILE_MODE_COMPLEX);
    return ks::active_decode_kernels().kernel[r.endian == IQFILE_ENDIAN_BE ? 1 : 0][stype];
}

/* Moves channel `channel`'s sample of each of n samples of `channels`
 * channels (kBytes each) to the front of src, in place: sample k's lands
 * at or before where it was read, after those already moved. */
template <size_t kBytes>
void gather_channel(uint8_t *src, uint64_t n, uint32_t channels, uint32_t channel)
{
    const uint64_t step = kBytes * channels;
    const uint8_t *from = src + kBytes * channel;
    if (n == 0)
        return;
    std::memmove(src, from, kBytes);
    for (uint64_t k = 1; k < n; ++k)
        std::memcpy(src + k * kBytes, from + k * step, kBytes);
}

/* Delivers n samples that lie whole at src (a buffer the read owns, free to
 * be reordered) into out: every channel, or the one chosen. */
void emit_samples(const ks_iqfile &r, uint8_t *src, uint64_t n, uint8_t *out)
{
    if (r.num_channels == 1 || r.all_channels) {
        const uint64_t values = n * r.num_channels;
        if (payload_is_output(r))
            std::memcpy(out, src, static_cast<size_t>(8 * values));
        else
            decode_kernel(r)(src, values, out);
        return;
    }
    switch (ks::channel_stride_of(r)) {
    case 1: gather_channel<1>(src, n, r.num_channels, r.channel); break;
    case 2: gather_channel<2>(src, n, r.num_channels, r.channel); break;
    case 4: gather_channel<4>(src, n, r.num_channels, r.channel); break;
    case 8: gather_channel<8>(src, n, r.num_channels, r.channel); break;
    default: gather_channel<16>(src, n, r.num_channels, r.channel); break;
    }
    decode_kernel(r)(src, n, out);
}

/* Reads the next fill behind what the read-ahead holds (a partial sample
 * at most, moved to the front), never more than `room` bytes from the read
 * position. False when nothing more came. */
bool fill_read_ahead(ks_iqfile &r, uint64_t room)
{
    ks::ReadAhead &a = r.ahead;
    const uint64_t kept = a.held();
    std::memmove(a.bytes.get(), a.bytes.get() + a.begin, static_cast<size_t>(kept));
    a.begin = 0;
    a.end = kept;
    const uint64_t limit = std::min({a.window, a.capacity, room});
    const uint64_t bytes = limit > kept ? limit - kept : 0;
    a.window = std::min(2 * a.window, a.capacity);
    if (bytes == 0)
        return false;
    const size_t got = read_bytes(r.file.get(), a.bytes.get() + kept, bytes);
    a.end += got;
    return got != 0;
}

/* The pieces of a split read hold at least this many bytes of payload or
 * of output, whichever is more (both stay in the core's cache while its
 * thread decodes), and at most a thread's scratch buffer. A larger read
 * takes larger pieces, up to eight of them, so that fewer system calls
 * and hand-overs serve it. */
constexpr uint64_t kSmallestPieceBytes = 256 * 1024;
constexpr uint64_t kPiecesWanted = 8;

/* Up to `bytes` at `offset` of the file, less only at its end (or on an
 * error, which a plain read treats alike). */
uint64_t read_at(int fd, uint8_t *dst, uint64_t bytes, uint64_t offset)
{
    uint64_t done = 0;
    while (done < bytes) {
        const ssize_t got = ::pread(fd, dst + done, static_cast<size_t>(bytes - done),
                                    static_cast<off_t>(offset + done));
        if (got > 0)
            done += static_cast<uint64_t>(got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}

/* A large read cut into pieces of whole samples, which the reader's thread
 * and the one lent to it take in turn: each piece is read from its own
 * offset into its place (or the thread's scratch buffer) and decoded there
 * at once. */
class SplitRead final : public ks::PieceWork {
public:
    SplitRead(const ks_iqfile &r, int fd, uint64_t start, uint64_t n, uint64_t piece_samples, uint8_t *out,
              std::vector<uint64_t> &got)
        : r_(r), fd_(fd), start_(start), n_(n), piece_samples_(piece_samples), out_(out),
          stride_(ks::stride_of(r)), out_bytes_(8 * ks::values_per_sample(r)), in_place_(decodes_in_place(r)),
          got_(got)
    {
        const uint64_t pieces = (n + piece_samples - 1) / piece_samples;
        got_.assign(pieces, 0);
        set_pieces(pieces);
    }

    void run_piece(uint64_t index, uint8_t *scratch) override
    {
        const uint64_t first = index * piece_samples_;
        const uint64_t want = std::min(piece_samples_, n_ - first) * stride_;
        uint8_t *place = out_ + out_bytes_ * first;
        uint8_t *dst = in_place_ ? place : scratch;
        const uint64_t got = read_at(fd_, dst, want, start_ + first * stride_);
        const uint64_t whole = got / stride_;
        if (in_place_)
            decode_kernel(r_)(dst, whole * ks::values_per_sample(r_), dst);
        else
            emit_samples(r_, dst, whole, place);
        got_[index] = got;
        if (got < want)
            end_at(index + 1);
    }

    /* Payload bytes read without a gap from the start. */
    uint64_t contiguous_bytes() const
    {
        uint64_t bytes = 0;
        for (uint64_t index = 0; index < end(); ++index) {
            bytes += got_[index];
            if (got_[index] < std::min(piece_samples_, n_ - index * piece_samples_) * stride_)
                break;
        }
        return bytes;
    }

private:
    const ks_iqfile &r_;
    const int fd_;
    const uint64_t start_;
    const uint64_t n_;
    const uint64_t piece_samples_;
    uint8_t *const out_;
    const uint64_t stride_;
    const uint64_t out_bytes_;
    const bool in_place_;
    std::vector<uint64_t> &got_;
};

/* Bytes per sample that a piece must find room for: its payload's, or
 * what it decodes to, whichever is more. */
uint64_t widest_of(const ks_iqfile &r)
{
    return std::max(ks::stride_of(r), 8 * ks::values_per_sample(r));
}

/* Samples per piece of a split read of n samples. */
uint64_t piece_samples_of(const ks_iqfile &r, uint64_t n)
{
    const uint64_t widest = widest_of(r);
    const uint64_t smallest = std::max<uint64_t>(1, kSmallestPieceBytes / widest);
    const uint64_t largest = std::max<uint64_t>(1, ks::ReadHelper::kScratchBytes / widest);
    return std::min(largest, std::max(smallest, n / kPiecesWanted));
}

/* Whether a read of n samples is large enough to split: two pieces at least. */
bool worth_splitting(const ks_iqfile &r, uint64_t n)
{
    return n / 2 >= std::max<uint64_t>(1, kSmallestPieceBytes / widest_of(r));
}

/* Reads n samples at the stream's position in pieces on this thread and
 * the one lent to the reader, as read_strided; false, with nothing read,
 * when no thread serves the reader. Alone, the pieces measured no faster
 * than the one-pass read (and up to 5 % slower for ci8 and ci32), which
 * then serves instead. */
bool read_split(ks_iqfile &r, uint64_t n, uint8_t *out, uint64_t *samples)
{
    if (!r.helper.serving())
        return false;
    std::FILE *f = r.file.get();
    const off_t at = ftello(f);
    if (at < 0)
        return false;
    const uint64_t piece = piece_samples_of(r, n);
    if (!decodes_in_place(r) && !ks::ensure_scratch(r, piece * ks::stride_of(r)))
        return false;
    try {
        SplitRead work(r, fileno(f), static_cast<uint64_t>(at), n, piece, out, r.piece_got);
        if (!r.helper.run(work, r.scratch.get()))
            return false;
        const uint64_t stride = ks::stride_of(r);
        const uint64_t whole = work.contiguous_bytes() / stride;
        /* The stream moves past the whole samples only: a partial one is
         * read again, from its first byte, by the next read. */
        fseeko(f, static_cast<off_t>(static_cast<uint64_t>(at) + whole * stride), SEEK_SET);
        *samples = whole;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace

#if defined(KS_HAVE_AVX2_KERNELS)
/* Defined in decode_avx2.cpp. Only data crosses over: no code of that file
 * runs before the CPU check here has passed. */
extern const ks::DecodeKernels kAvx2DecodeKernels;
#endif

namespace ks {

const DecodeKernels &baseline_decode_kernels()
{
    return kBaselineKernels;
}

const DecodeKernels *avx2_decode_kernels()
{
#if defined(KS_HAVE_AVX2_KERNELS)
    if (cpu_supports(SimdLevel::avx2))
        return &kAvx2DecodeKernels;
#endif
    return nullptr;
}

const DecodeKernels &active_decode_kernels()
{
    return g_choice.active();
}

bool select_decode_kernels(const char *name)
{
    return g_choice.select(name);
}

uint64_t read_strided(ks_iqfile &r, uint64_t n, uint8_t *out)
{
    const uint64_t stride = stride_of(r);
    if (n == 0 || n > SIZE_MAX / stride)
        return 0;
    const uint64_t out_bytes = 8 * values_per_sample(r);
    std::FILE *f = r.file.get();
    uint64_t samples = 0;
    uint64_t partial = 0;
    if (payload_is_output(r)) {
        const size_t got = read_bytes(f, out, n * stride);
        samples = got / stride;
        partial = got % stride;
    } else if (worth_splitting(r, n) && read_split(r, n, out, &samples)) {
        return samples;
    } else if (decodes_in_place(r)) {
        /* The payload is as wide as what it decodes to: each chunk is read
         * straight into its place in the caller's array and decoded there
         * while it is still in cache, which spares the pass through the
         * scratch buffer. */
        const uint64_t chunk = std::min<uint64_t>(n, std::max<uint64_t>(1, kChunkBytes / stride));
        const DecodeKernel decode = decode_kernel(r);
        while (samples < n) {
            const uint64_t want = std::min(chunk, n - samples) * stride;
            uint8_t *place = out + stride * samples;
            const size_t got = read_bytes(f, place, want);
            decode(place, got / stride * ks::values_per_sample(r), place);
            samples += got / stride;
            if (got < want) {
                partial = got % stride;
                break;
            }
        }
    } else {
        /* One pass over each input byte: a chunk is read, decoded into the
         * caller's array while it is still in cache, and read over again. */
        const uint64_t chunk = std::min<uint64_t>(n, std::max<uint64_t>(1, kChunkBytes / stride));
        if (!ensure_scratch(r, chunk * stride))
            return 0;
        while (samples < n) {
            const uint64_t want = std::min(chunk, n - samples) * stride;
            const size_t got = read_bytes(f, r.scratch.get(), want);
            emit_samples(r, r.scratch.get(), got / stride, out + out_bytes * samples);
            samples += got / stride;
            if (got < want) {
                partial = got % stride;
                break;
            }
        }
    }
    /* A partial sample is put back, so the next read starts at its first byte. */
    if (partial != 0)
        fseeko(f, -static_cast<off_t>(partial), SEEK_CUR);
    return samples;
}

uint64_t read_payload(ks_iqfile &r, uint64_t n, uint64_t payload_left, uint8_t *out)
{
    const uint64_t stride = stride_of(r);
    ReadAhead &a = r.ahead;
    if (n == 0 || n > kSmallReadBytes / stride) {
        settle_read_ahead(r);
        return read_strided(r, n, out);
    }
    const uint64_t want = n * stride;
    if (a.held() == 0 && a.window < 2 * want) {
        /* The first read of a run (or one after a seek) fetches what it
         * asks for; a read-ahead pays only once reads follow on. */
        a.window = 2 * want;
        return read_strided(r, n, out);
    }
    if (a.capacity == 0) {
        a.bytes.reset(new (std::nothrow) uint8_t[kReadAheadBytes]);
        if (!a.bytes) {
            a.window = 0;
            return read_strided(r, n, out);
        }
        a.capacity = kReadAheadBytes;
    }
    const uint64_t out_bytes = 8 * values_per_sample(r);
    uint64_t samples = 0;
    while (samples < n) {
        uint64_t whole = a.held() / stride;
        if (whole == 0) {
            const uint64_t room = payload_left == UINT64_MAX ? UINT64_MAX : payload_left - samples * stride;
            if (!fill_read_ahead(r, room))
                break;
            whole = a.held() / stride;
            if (whole == 0)
                break;
        }
        const uint64_t take = std::min(whole, n - samples);
        emit_samples(r, a.bytes.get() + a.begin, take, out + out_bytes * samples);
        a.begin += take * stride;
        samples += take;
    }
    return samples;
}

void settle_read_ahead(ks_iqfile &r)
{
    ReadAhead &a = r.ahead;
    a.window = 0;
    if (a.held() != 0)
        fseeko(r.file.get(), -static_cast<off_t>(a.held()), SEEK_CUR);
    a.begin = 0;
    a.end = 0;
}

}  // namespace ks
