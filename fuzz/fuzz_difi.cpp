/* libFuzzer target for the DIFI packet checks and sample unpacking: the
 * input is a run of datagrams, each a 16-bit big-endian length and that
 * many bytes (the last takes what is left), fed in order to one stream
 * tracker. Every data packet it passes is unpacked, packed again and
 * compared with its payload: unpacking is exact, so the bits must come back
 * as they were (the pad bits excepted), and a sample count that reached
 * past the datagram would be caught by the sanitizers in the unpacking. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "difi_packet.h"
#include "difi_samples.h"
#include "difi_stream.h"
#include "sample_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ks::difi::StreamTracker tracker(false, 0);
    std::vector<float> samples;
    std::vector<uint8_t> repacked;
    while (size > 0) {
        size_t n = size;
        if (size >= 2) {
            n = (size_t(data[0]) << 8) | data[1];
            data += 2;
            size -= 2;
            n = n < size ? n : size;
        }
        /* A copy of exactly the datagram's bytes, so that any read past it
         * is one the sanitizer sees. */
        std::vector<uint8_t> datagram(data, data + n);
        const ks::difi::Outcome o = tracker.feed(datagram.data(), datagram.size());
        if (o.kind == ks::difi::Outcome::data) {
            const int bits = tracker.context().bits;
            const uint64_t used = (o.samples * 2 * static_cast<uint64_t>(bits) + 7) / 8;
            if (o.payload + used > datagram.data() + datagram.size())
                std::abort();
            samples.assign(2 * o.samples, 0.0f);
            ks::difi::unpack_samples(o.payload, o.samples, bits, samples.data());
            repacked.assign((o.samples * 2 * static_cast<uint64_t>(bits) + 31) / 32 * 4, 0);
            ConvertMeters meters;
            ks::difi::pack_samples(samples.data(), o.samples, bits, repacked.data(), meters);
            const uint64_t whole = o.samples * 2 * static_cast<uint64_t>(bits) / 8;
            if (std::memcmp(repacked.data(), o.payload, whole) != 0 || meters.clip_count != 0)
                std::abort();
        }
        data += n;
        size -= n;
    }
    return 0;
}
