/* Run-time choice of vector kernels: which instruction sets this CPU, and
 * the operating system running on it, let a kernel use. A core builds its
 * wide kernels in translation units of their own (compiled for that
 * instruction set) and calls them only when the level found here allows;
 * everything else is built for the baseline of the target and runs
 * anywhere.
 *
 * Translation units compiled for a wider instruction set must not define
 * or instantiate inline functions with external linkage (templates from
 * standard headers included): the linker keeps one copy of each, and it
 * may be the wide one, which the baseline code would then call on a CPU
 * without that instruction set. */
#ifndef KS_CPU_DISPATCH_H
#define KS_CPU_DISPATCH_H

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ks {

enum class SimdLevel { baseline = 0, avx2 = 1 };

inline const char *simd_level_name(SimdLevel level)
{
    return level == SimdLevel::avx2 ? "avx2" : "baseline";
}

namespace detail {

inline SimdLevel detect_simd_level()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return SimdLevel::baseline;
    /* The CPU having AVX is not enough: the operating system must save the
     * upper halves of the vector registers (OSXSAVE, then XCR0 bits 1 and
     * 2), or they are lost at the first context switch. */
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    if (!osxsave || !avx)
        return SimdLevel::baseline;
    unsigned int xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    (void)xcr0_hi;
    if ((xcr0_lo & 0x6u) != 0x6u)
        return SimdLevel::baseline;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return SimdLevel::baseline;
    return (ebx & bit_AVX2) != 0 ? SimdLevel::avx2 : SimdLevel::baseline;
#else
    return SimdLevel::baseline;
#endif
}

}  // namespace detail

/* The widest level usable here; found on the first call, then cached. */
inline SimdLevel cpu_simd_level()
{
    static const SimdLevel level = detail::detect_simd_level();
    return level;
}

/* Whether this CPU has BMI2, whose rotate leaves its operand in place.
 * It works on the general registers, so it needs nothing of the operating
 * system; a kernel that uses it beside AVX2 checks both. */
inline bool cpu_has_bmi2()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = [] {
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_BMI2) != 0;
    }();
    return has;
#else
    return false;
#endif
}

/* Whether a kernel built for `level` may run on this machine. */
inline bool cpu_supports(SimdLevel level)
{
    return static_cast<int>(level) <= static_cast<int>(cpu_simd_level());
}

}  // namespace ks

#endif
