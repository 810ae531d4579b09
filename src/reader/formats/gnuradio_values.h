/* GNU Radio's serialised values, as its metadata file sink writes its
 * headers: one tag byte, then the value, every number big-endian.
 *
 *   0x00 true, 0x01 false, 0x06 null (also the empty dictionary)
 *   0x02 symbol: u16 length, then its bytes
 *   0x03 int32, 0x0d int64, 0x0b uint64, 0x04 double, 0x05 complex (two doubles)
 *   0x07 pair: two values
 *   0x08 vector, 0x0c tuple: u32 count, then the values
 *   0x09 dictionary: a pair (key, value), then either 0x09 and the next
 *        entry or 0x06 for the end
 *   0x0a uniform vector: element type (0 u8, 1 s8, 2 u16, 3 s16, 4 u32,
 *        5 s32, 6 u64, 7 s64, 8 f32, 9 f64, 10 c32, 11 c64), u32 count,
 *        u8 pad length, the pad, then the elements
 *
 * The decoder trusts nothing: every count is checked against the bytes that
 * are left, nesting is bounded, and a value cut short is told apart from a
 * malformed one (a header its writer has not finished yet). */
#ifndef KS_READER_GNURADIO_VALUES_H
#define KS_READER_GNURADIO_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct cJSON;

namespace ks {

struct GrValue {
    enum class Kind : uint8_t { boolean, symbol, integer, unsigned_integer, real, complex, null, pair, vector,
                                tuple, dict, uniform };
    Kind kind = Kind::null;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsigned_integer = 0;  /* also a uniform vector's element count */
    double real[2] = {0.0, 0.0};
    /* A symbol's bytes; a uniform vector's elements as written. */
    std::string bytes;
    uint8_t element_type = 0;       /* of a uniform vector */
    /* A pair's two values, a vector's or tuple's elements, a dictionary's
     * keys and values in turn, in the order written. */
    std::vector<GrValue> items;
};

enum class GrParse { ok, truncated, malformed };

/* Decodes one value from the `size` bytes at `bytes` into `out`, with the
 * bytes it took in `used`. `truncated` when the bytes end inside it. */
GrParse gr_parse_value(const uint8_t *bytes, size_t size, GrValue &out, size_t &used);

/* The value of the dictionary entry whose key is the symbol `key`; null
 * when `dict` is no dictionary or has no such entry. */
const GrValue *gr_dict_get(const GrValue &dict, const char *key);

/* A number of any numeric kind as a double; false for anything else. */
bool gr_number(const GrValue &v, double *out);

/* A whole, non-negative number of an integer kind; false for anything else. */
bool gr_count(const GrValue &v, uint64_t *out);

/* The value as JSON: numbers, strings for symbols, arrays for pairs,
 * vectors, tuples and complex numbers, objects for dictionaries with
 * symbol keys (other entries dropped), null for null and for numbers JSON
 * cannot hold. Null on allocation failure. */
cJSON *gr_to_json(const GrValue &v);

}  // namespace ks

#endif
