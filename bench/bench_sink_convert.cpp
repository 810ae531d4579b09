// Conversion of the stream sink alone (no network), per wire type: one pass
// over `samples` samples in blocks of `block`, each block converted into one
// reused output buffer as a send converts into its message. `make bench`
// runs it once per repetition, interleaved with numpy doing the same work.
//
//   bench_sink_convert [samples [block [kernels [passes]]]]
//
// kernels is "auto" (the default: the widest set this CPU runs), "baseline"
// or "avx2"; passes (default 1) repeats the pass over the same input, which
// for a small input times blocks converted from the cache, as a send of
// small frames sees them. Prints one line of JSON: the kernel set and the
// seconds each type took over all passes. The input is reproducible noise with about 1 % of components
// beyond full scale, so the clamp and the clip counter are exercised.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sample_convert.h"

namespace {

/* Normal-ish noise from a small xorshift generator (the sum of four
 * uniforms): fast to make, the same on every run. */
std::vector<float> make_input(uint64_t samples)
{
    std::vector<float> iq(2 * samples);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto uniform = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<float>(state >> 40) / static_cast<float>(1ull << 24) - 0.5f;
    };
    for (float &x : iq)
        x = (uniform() + uniform() + uniform() + uniform()) * 0.75f;
    return iq;
}

}  // namespace

int main(int argc, char **argv)
{
    const uint64_t samples = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (uint64_t(16) << 20);
    const uint64_t block = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (uint64_t(64) << 10);
    const char *kernels = argc > 3 ? argv[3] : "auto";
    const uint64_t passes = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
    if (samples == 0 || block == 0 || passes == 0 || !select_convert_kernels(kernels)) {
        std::fprintf(stderr, "bench_sink_convert: bad arguments or no kernels '%s' here\n", kernels);
        return 2;
    }
    const std::vector<float> iq = make_input(samples);
    std::vector<double> out(2 * block);  // 16 bytes per sample: room for every type, aligned for all
    auto *out_bytes = reinterpret_cast<uint8_t *>(out.data());

    const char *names[] = {"cf32", "cf64", "ci32", "ci16", "ci8"};
    std::printf("{\"kernels\": \"%s\", \"samples\": %llu, \"block\": %llu, \"passes\": %llu, \"seconds\": {",
                active_convert_kernels().name, static_cast<unsigned long long>(samples),
                static_cast<unsigned long long>(block), static_cast<unsigned long long>(passes));
    for (uint32_t t = 0; t < 5; ++t) {
        ConvertMeters meters;
        meters.track_clipping = true;
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t pass = 0; pass < passes; ++pass) {
            for (uint64_t done = 0; done < samples; done += block) {
                const uint64_t n = samples - done < block ? samples - done : block;
                convert_samples(t, iq.data() + 2 * done, n, out_bytes, meters);
            }
        }
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        std::printf("%s\"%s\": %.9f", t ? ", " : "", names[t], dt.count());
    }
    std::printf("}}\n");
    return 0;
}
