/* The payload's checksum taken by a lent thread: the same digest as taken
 * inline, whatever the sizes of the updates, across many turns of the ring,
 * with the thread joining before, between or after them, and released while
 * it still holds bytes. Run under the sanitizers (and by hand under
 * ThreadSanitizer): the ring's halves never overlap. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ks_status.h"
#include "payload_checksum.h"
#include "sha512.h"

namespace {

std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

std::string inline_digest(const std::vector<uint8_t> &data)
{
    ks::Sha512 h;
    h.update(data.data(), data.size());
    return h.hex();
}

/* Sizes that straddle the hash's blocks, the pieces and the ring's end. */
std::vector<size_t> uneven_sizes(size_t total, uint32_t seed)
{
    std::mt19937 gen(seed);
    const size_t choices[] = {1, 127, 129, 4096, ks::PayloadChecksum::kPieceBytes - 1,
                              ks::PayloadChecksum::kPieceBytes + 3, size_t(1) << 20, (size_t(3) << 20) + 5};
    std::vector<size_t> sizes;
    for (size_t done = 0; done < total;) {
        const size_t n = std::min(choices[gen() % (sizeof choices / sizeof choices[0])], total - done);
        sizes.push_back(n);
        done += n;
    }
    return sizes;
}

void add_all(ks::PayloadChecksum &c, const std::vector<uint8_t> &data, const std::vector<size_t> &sizes, size_t from,
             size_t to)
{
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (i >= from && i < to)
            c.update(data.data() + at, sizes[i]);
        at += sizes[i];
    }
}

void wait_serving(ks::PayloadChecksum &c)
{
    while (!c.serving())
        std::this_thread::yield();
}

TEST(PayloadChecksum, ALentThreadGivesTheInlineDigest)
{
    /* Three and a half turns of the ring. */
    const auto data = noise(ks::PayloadChecksum::kRingBytes * 7 / 2, 1);
    const auto sizes = uneven_sizes(data.size(), 2);
    const size_t third = sizes.size() / 3;
    /* Inline first, then lent; lent from the start; lent, then inline after
     * the release. */
    for (int joins_at : {1, 0, -1}) {
        ks::PayloadChecksum c;
        std::future<int> served;
        if (joins_at == 1)
            add_all(c, data, sizes, 0, third);
        served = std::async(std::launch::async, [&c] { return c.serve(); });
        wait_serving(c);
        add_all(c, data, sizes, joins_at == 1 ? third : 0, joins_at == -1 ? 2 * third : sizes.size());
        if (joins_at == -1) {
            c.release();
            EXPECT_EQ(served.get(), KS_OK);
            EXPECT_FALSE(c.serving());
            add_all(c, data, sizes, 2 * third, sizes.size());
        }
        EXPECT_EQ(c.hex(), inline_digest(data)) << "joins at " << joins_at;
        if (served.valid())
            EXPECT_EQ(served.get(), KS_OK);
    }
}

TEST(PayloadChecksum, AServeAfterTheReleaseOrBesideAnotherReturnsAtOnce)
{
    ks::PayloadChecksum c;
    auto first = std::async(std::launch::async, [&c] { return c.serve(); });
    wait_serving(c);
    EXPECT_EQ(c.serve(), KS_ERR_INVALID);
    const auto data = noise(1000, 3);
    c.update(data.data(), data.size());  /* less than a piece: hashed at the release */
    EXPECT_EQ(c.hex(), inline_digest(data));
    EXPECT_EQ(first.get(), KS_OK);
    EXPECT_EQ(c.serve(), KS_ERR_CLOSED);
}

TEST(PayloadChecksum, DestroyedWhileServedLetsTheThreadGo)
{
    std::future<int> served;
    {
        ks::PayloadChecksum c;
        served = std::async(std::launch::async, [&c] { return c.serve(); });
        wait_serving(c);
        const auto data = noise(ks::PayloadChecksum::kPieceBytes * 3 + 17, 4);
        c.update(data.data(), data.size());
    }
    EXPECT_EQ(served.get(), KS_OK);
}

}  // namespace
