/* Numbers stored in a given byte order: the one place that swaps bytes. */
#ifndef KS_BYTE_ORDER_H
#define KS_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ks {

inline constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

template <typename U>
inline U swap_bytes(U u)
{
    static_assert(std::is_unsigned_v<U>, "swap unsigned carriers only");
    if constexpr (sizeof(U) == 2)
        return static_cast<U>(__builtin_bswap16(u));
    else if constexpr (sizeof(U) == 4)
        return static_cast<U>(__builtin_bswap32(u));
    else if constexpr (sizeof(U) == 8)
        return static_cast<U>(__builtin_bswap64(u));
    else
        return u;
}

template <size_t kBytes>
struct Carrier;
template <> struct Carrier<1> { using type = uint8_t; };
template <> struct Carrier<2> { using type = uint16_t; };
template <> struct Carrier<4> { using type = uint32_t; };
template <> struct Carrier<8> { using type = uint64_t; };

/* The value of type T (integer or IEEE float) whose bytes at p are in big-
 * or little-endian order. p need not be aligned. */
template <typename T>
inline T load(const uint8_t *p, bool big_endian)
{
    using U = typename Carrier<sizeof(T)>::type;
    U u;
    std::memcpy(&u, p, sizeof u);
    if (big_endian != kHostBigEndian)
        u = swap_bytes(u);
    T v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

/* Stores v (integer or IEEE float) at p in big- or little-endian order. p
 * need not be aligned. */
template <typename T>
inline void store(uint8_t *p, T v, bool big_endian)
{
    using U = typename Carrier<sizeof(T)>::type;
    U u;
    std::memcpy(&u, &v, sizeof u);
    if (big_endian != kHostBigEndian)
        u = swap_bytes(u);
    std::memcpy(p, &u, sizeof u);
}

/* Puts `count` elements of `width` bytes, stored in big- or little-endian
 * order, into the host's order in place, element by element. */
inline void to_host_order(uint8_t *data, uint64_t count, size_t width, bool big_endian)
{
    if (big_endian == kHostBigEndian || width < 2)
        return;
    for (uint64_t k = 0; k < count; ++k) {
        uint8_t *p = data + k * width;
        for (size_t i = 0, j = width - 1; i < j; ++i, --j) {
            const uint8_t t = p[i];
            p[i] = p[j];
            p[j] = t;
        }
    }
}

}  // namespace ks

#endif
