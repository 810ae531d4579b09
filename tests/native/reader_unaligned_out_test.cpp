/* Reads into an output array at any alignment. numpy lets a complex64 array
 * sit at any byte address, and the reader writes into it in place, so every
 * read path must store through operations that are defined for any
 * alignment. Built with the sanitizers (tests/test_reader_native.py), a
 * misaligned store anywhere in a read path stops the test. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "iqfile.h"

namespace {

struct Closer {
    void operator()(ks_iqfile_t *r) const { ks_iqfile_close(r); }
};
using Handle = std::unique_ptr<ks_iqfile_t, Closer>;

/* Long enough that reads split the decode chunks, odd so vectors end short. */
constexpr uint64_t kSamples = 70001;

std::string scratch_path(const std::string &name)
{
    const char *dir = std::getenv("KS_TEST_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

/* Bytes that read as ordinary numbers of every wire type. */
std::vector<uint8_t> payload(uint64_t bytes)
{
    std::vector<uint8_t> data(bytes);
    uint32_t x = 12345;
    for (auto &b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24) & 0x3f;  // keeps floats finite and small
    }
    return data;
}

/* Reads the whole capture at `path` in reads of `count`, into a buffer that
 * starts `offset` bytes past an aligned address; returns the samples' bytes. */
std::vector<uint8_t> read_all(const std::string &path, int32_t stype, int32_t endian, uint64_t count, size_t offset,
                              bool follow)
{
    Handle r(ks_iqfile_open(path.c_str(), stype, endian));
    EXPECT_NE(r, nullptr) << ks_iqfile_last_open_error(nullptr, nullptr);
    if (!r)
        return {};
    ks_iqfile_set_follow_timeout_ms(r.get(), 1);
    std::vector<uint8_t> raw(8 * count + 64);
    uint8_t *base = raw.data() + ((64 - reinterpret_cast<uintptr_t>(raw.data()) % 32) % 32) + offset;
    auto *out = reinterpret_cast<float *>(base);  // as numpy hands it over: any address
    std::vector<uint8_t> samples;
    for (;;) {
        const uint64_t got = follow ? ks_iqfile_read_follow(r.get(), count, out, count)
                                    : ks_iqfile_read(r.get(), count, out, count);
        if (got == 0)
            break;
        samples.insert(samples.end(), base, base + 8 * got);
    }
    return samples;
}

struct Case {
    int32_t stype;
    int32_t endian;
    const char *kernels;
};

class UnalignedOut : public ::testing::TestWithParam<Case> {};

TEST_P(UnalignedOut, EveryOffsetReadsWhatAnAlignedReadReads)
{
    const Case c = GetParam();
    if (!ks::select_decode_kernels(c.kernels))
        GTEST_SKIP() << "no " << c.kernels << " kernels on this machine";
    const uint64_t stride = ks::kSampleTypes[c.stype].stride();
    const std::string path = scratch_path("unaligned-" + std::to_string(c.stype) + ".raw");
    /* One byte of a further sample, which is never read (i8 has none). */
    write_file(path, payload(kSamples * stride + (stride > 1 ? 1 : 0)));
    const std::vector<uint8_t> aligned = read_all(path, c.stype, c.endian, 4099, 0, false);
    ASSERT_EQ(aligned.size(), 8 * kSamples);
    for (size_t offset = 1; offset < 8; ++offset) {
        for (bool follow : {false, true}) {
            const std::vector<uint8_t> got = read_all(path, c.stype, c.endian, 65537, offset, follow);
            EXPECT_EQ(got, aligned) << "offset " << offset << (follow ? ", follow read" : "");
        }
    }
    std::remove(path.c_str());
    ks::select_decode_kernels("auto");
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const char *kernels : {"baseline", "avx2"})
        for (int32_t stype = 0; stype < ks::kSampleTypeCount; ++stype)
            for (int32_t endian : {0, 1})
                cases.push_back({stype, endian, kernels});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Reader, UnalignedOut, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.kernels) + "_" +
                                    ks::kSampleTypes[info.param.stype].name + (info.param.endian ? "_be" : "_le");
                         });

TEST(UnalignedOutCsv, RowsReadAndFollowedIntoAnyAddress)
{
    std::string text;
    for (int k = 0; k < 5000; ++k)
        text += std::to_string(k) + "," + std::to_string(-k) + "\n";
    const std::string path = scratch_path("unaligned.csv");
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    const std::vector<uint8_t> aligned = read_all(path, IQFILE_STYPE_CI16, 0, 333, 0, false);
    ASSERT_EQ(aligned.size(), 8u * 5000u);
    for (size_t offset = 1; offset < 8; ++offset) {
        for (bool follow : {false, true})
            EXPECT_EQ(read_all(path, IQFILE_STYPE_CI16, 0, 777, offset, follow), aligned) << "offset " << offset;
    }
    std::remove(path.c_str());
}

}  // namespace
