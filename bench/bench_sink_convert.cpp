// Conversion throughput of the stream sink alone (no network), per wire type.
//
// Build and run:
//   cmake -S . -B build-bench -G Ninja -DKS_BUILD_BENCH=ON -DPython_EXECUTABLE=$PWD/.venv/bin/python
//   cmake --build build-bench --target bench_sink_convert
//   build-bench/bench_sink_convert [samples_per_block] [repeat]
//
// Prints mega-samples per second for each type on blocks of random samples
// (about 1 % of components beyond full scale, so the clamp is exercised),
// best of `repeat` passes, next to a plain memcpy of the input as a ceiling.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sink_convert.h"

namespace {

template <typename Fn>
double best_seconds(int repeat, Fn fn)
{
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        best = std::min(best, dt.count());
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (uint64_t(1) << 20);
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 20;
    std::vector<float> iq(2 * n);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.4f);
    for (float &x : iq)
        x = dist(rng);
    std::vector<uint8_t> out(16 * n);
    const double samples = static_cast<double>(n);

    std::printf("%llu samples per block, best of %d\n", static_cast<unsigned long long>(n), repeat);
    std::printf("%-8s %10s %10s\n", "type", "MS/s", "GB/s in");
    const char *names[] = {"cf32", "cf64", "ci32", "ci16", "ci8"};
    for (uint32_t t = 0; t < 5; ++t) {
        ConvertMeters meters;
        meters.track_clipping = true;
        const double s = best_seconds(repeat, [&] { convert_samples(t, iq.data(), n, out.data(), meters); });
        const double fraction = static_cast<double>(meters.clip_count) /
                                static_cast<double>(std::max<uint64_t>(1, meters.component_count));
        std::printf("%-8s %10.1f %10.2f   (peak %.3f, clip fraction %.4f)\n", names[t], samples / s / 1e6,
                    8.0 * samples / s / 1e9, static_cast<double>(meters.peak), fraction);
    }
    const double s = best_seconds(repeat, [&] { std::memcpy(out.data(), iq.data(), 8 * n); });
    std::printf("%-8s %10.1f %10.2f\n", "memcpy", samples / s / 1e6, 8.0 * samples / s / 1e9);
    return 0;
}
