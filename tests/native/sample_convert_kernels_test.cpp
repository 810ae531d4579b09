/* The wide conversion kernels against the baseline ones, bit for bit: the
 * integers stored, the peak and the clip count, for every length up to a
 * few vectors and with each special value at every position. The wide
 * integer kernels take a shortcut for blocks without NaN, huge values or
 * full-scale ones and convert the others again the exact way, so a single
 * special anywhere in a block, or one just past the shortcut's limits,
 * must still give the baseline's result. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "sample_convert.h"

namespace {

float from_bits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

/* Values where a conversion can differ: NaNs (quiet, signalling, both
 * signs), infinities, zeros, subnormals, full scale and its neighbours,
 * ties and near-ties at each integer scale, and the magnitudes around the
 * kernels' limits (65536 and the largest floats). */
std::vector<float> specials()
{
    const float nan_q = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {nan_q, -nan_q, from_bits(0x7f800001), from_bits(0xff800001), from_bits(0x7fbfffff),
                            inf, -inf, 0.0f, -0.0f, from_bits(1), from_bits(0x80000001), from_bits(0x007fffff),
                            1.0f, -1.0f, std::nextafter(1.0f, 0.0f), -std::nextafter(1.0f, 0.0f),
                            std::nextafter(1.0f, 2.0f), -std::nextafter(1.0f, 2.0f), 1.5f, -1.5f, 65536.0f,
                            -65536.0f, std::nextafter(65536.0f, 0.0f), -std::nextafter(65536.0f, 0.0f), 1e30f,
                            -1e30f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    for (int bits : {8, 16, 32}) {
        const float scale = std::ldexp(1.0f, bits - 1);
        for (float k : {0.5f, 1.5f, 2.5f, 100.5f, 0.25f, 0.75f})
            v.insert(v.end(), {k / scale, -k / scale});
        const float half = 0.5f / scale;
        v.insert(v.end(), {std::nextafter(half, 0.0f), std::nextafter(half, 1.0f), -std::nextafter(half, 0.0f),
                           (scale - 1) / scale, std::nextafter((scale - 1) / scale, 2.0f),
                           (scale - 0.5f) / scale, -(scale - 0.5f) / scale, (scale + 0.5f) / scale,
                           -(scale + 0.5f) / scale});
    }
    return v;
}

/* Ordinary noise well inside full scale: the blocks the shortcut takes. */
std::vector<float> quiet_noise(size_t count, uint32_t seed)
{
    std::vector<float> v(count);
    uint32_t x = seed;
    for (float &f : v) {
        x = x * 1664525u + 1013904223u;
        f = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.9f;
    }
    return v;
}

struct Result {
    std::vector<uint8_t> bytes;
    float peak;
    uint64_t clips;
};

Result convert(const ConvertKernels &kernels, uint32_t type, const std::vector<float> &comps, float start_peak)
{
    ConvertMeters meters;
    meters.track_clipping = true;
    meters.peak = start_peak;
    const uint64_t n = comps.size() / 2;
    std::vector<double> out(2 * n + 1);  // room for 16 bytes a sample, aligned for every type
    convert_samples_with(kernels, type, comps.data(), n, reinterpret_cast<uint8_t *>(out.data()), meters);
    static const uint32_t kBytes[] = {8, 16, 8, 4, 2};
    const auto *first = reinterpret_cast<const uint8_t *>(out.data());
    return {std::vector<uint8_t>(first, first + n * kBytes[type]), meters.peak, meters.clip_count};
}

void expect_same(uint32_t type, const std::vector<float> &comps, const char *what, size_t where,
                 float start_peak = 0.0f)
{
    const ConvertKernels *wide = avx2_convert_kernels();
    const Result want = convert(baseline_convert_kernels(), type, comps, start_peak);
    const Result got = convert(*wide, type, comps, start_peak);
    ASSERT_EQ(got.bytes, want.bytes) << what << " " << where << ", type " << type << ", " << comps.size() / 2
                                     << " samples";
    uint32_t got_peak, want_peak;
    std::memcpy(&got_peak, &got.peak, sizeof got_peak);
    std::memcpy(&want_peak, &want.peak, sizeof want_peak);
    ASSERT_EQ(got_peak, want_peak) << what << " " << where << ", type " << type;
    ASSERT_EQ(got.clips, want.clips) << what << " " << where << ", type " << type;
}

class WideKernels : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (avx2_convert_kernels() == nullptr)
            GTEST_SKIP() << "no AVX2 kernels on this machine";
    }
};

TEST_F(WideKernels, EverySpecialAtEveryPositionOfEveryShortLength)
{
    const std::vector<float> values = specials();
    for (uint32_t type = 1; type <= 4; ++type) {
        for (size_t samples = 1; samples <= 48; ++samples) {
            std::vector<float> comps = quiet_noise(2 * samples, static_cast<uint32_t>(samples));
            expect_same(type, comps, "noise alone", 0);
            for (size_t at = 0; at < comps.size(); ++at) {
                for (float value : values) {
                    const float kept = comps[at];
                    comps[at] = value;
                    expect_same(type, comps, "special at", at);
                    comps[at] = kept;
                }
            }
        }
    }
}

TEST_F(WideKernels, WholeBlocksOfSpecialsAndOfFullScaleNoise)
{
    const std::vector<float> values = specials();
    for (uint32_t type = 1; type <= 4; ++type) {
        for (size_t copies : {1, 2, 5}) {
            std::vector<float> comps;
            for (size_t c = 0; c < copies; ++c)
                comps.insert(comps.end(), values.begin(), values.end());
            if (comps.size() % 2)
                comps.push_back(0.25f);
            expect_same(type, comps, "specials, copies", copies);
        }
        /* Noise that reaches and passes full scale now and then, without
         * NaN: the shortcut's conversion with the clip count made apart. */
        std::vector<float> loud = quiet_noise(4096, 99);
        for (float &f : loud)
            f *= 2.3f;
        expect_same(type, loud, "loud noise", 0);
        /* Long blocks go through the shortcut piece by piece: one special
         * near the edge of a piece must send that piece alone the exact
         * way, and leave the others' results and counts as they are. */
        const size_t long_block = 3 * 2048 + 40;
        for (size_t at : {size_t(0), size_t(2047), size_t(2048), size_t(4095), size_t(6143), size_t(6144),
                          long_block - 1}) {
            for (float value : {std::numeric_limits<float>::quiet_NaN(), 65536.0f, 1.0f, -1.5f}) {
                std::vector<float> comps = quiet_noise(long_block, static_cast<uint32_t>(at));
                comps[at] = value;
                expect_same(type, comps, "long block, special at", at);
                /* A clip in the first piece: the later ones count their
                 * clips in the fast loop. */
                comps[1] = -1.25f;
                expect_same(type, comps, "long block after a clip, special at", at);
            }
        }
        /* A peak carried in from earlier blocks, above and below this one's. */
        expect_same(type, quiet_noise(512, 3), "quiet noise after a peak", 0, 0.75f);
        expect_same(type, quiet_noise(512, 3), "quiet noise after a small peak", 0, 0.01f);
    }
}

}  // namespace
