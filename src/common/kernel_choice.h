/* Which of a core's kernel sets runs: the widest this CPU allows, unless a
 * test or benchmark has named another. A kernel set is a table of function
 * pointers with a `name`, one table per instruction-set level (see
 * cpu_dispatch.h for how the wide ones are built and guarded).
 *
 * Only translation units built for the baseline may include this header:
 * its inline templates have external linkage (cpu_dispatch.h says why a
 * wide unit must not instantiate them). */
#ifndef KS_KERNEL_CHOICE_H
#define KS_KERNEL_CHOICE_H

#include <atomic>
#include <cstring>

namespace ks {

template <typename Kernels>
class KernelChoice {
public:
    /* `avx2` returns the AVX2 set, or null when this build has none or the
     * CPU cannot run it. */
    constexpr KernelChoice(const Kernels &baseline, const Kernels *(*avx2)()) : baseline_(baseline), avx2_(avx2) {}

    /* The set in use; the widest one until select() names another. */
    const Kernels &active()
    {
        const Kernels *active = active_.load(std::memory_order_acquire);
        if (active == nullptr) {
            active = &widest();
            active_.store(active, std::memory_order_release);
        }
        return *active;
    }

    /* Makes "baseline", "avx2" or "auto" (the widest) the set in use for
     * the whole process. Not while a kernel runs on another thread. False,
     * changing nothing, for an unknown name or a set this machine cannot
     * run. */
    bool select(const char *name)
    {
        if (name == nullptr)
            return false;
        const Kernels *chosen = nullptr;
        if (std::strcmp(name, "auto") == 0)
            chosen = &widest();
        else if (std::strcmp(name, "baseline") == 0)
            chosen = &baseline_;
        else if (std::strcmp(name, "avx2") == 0)
            chosen = avx2_();
        if (chosen == nullptr)
            return false;
        active_.store(chosen, std::memory_order_release);
        return true;
    }

private:
    const Kernels &widest() const
    {
        const Kernels *avx2 = avx2_();
        return avx2 != nullptr ? *avx2 : baseline_;
    }

    const Kernels &baseline_;
    const Kernels *(*avx2_)();
    std::atomic<const Kernels *> active_{nullptr};
};

}  // namespace ks

#endif
