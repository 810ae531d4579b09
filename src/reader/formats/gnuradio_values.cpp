/* Decoding GNU Radio's serialised values (see gnuradio_values.h). */
#include "gnuradio_values.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace ks {

namespace {

// Every serialised value opens with one of these bytes; parse() switches on it to fill one GrValue
// and calls itself for whatever that value holds. The numbers belong to the file format and cannot
// be changed. kDict, kPair and kNull also mark the links of a dictionary's chain, so parse_dict()
// tests for them itself.
enum Tag : uint8_t {
    kTrue = 0x00,
    kFalse = 0x01,
    kSymbol = 0x02,
    kInt32 = 0x03,
    kDouble = 0x04,
    kComplex = 0x05,
    kNull = 0x06,
    kPair = 0x07,
    kVector = 0x08,
    kDict = 0x09,
    kUniform = 0x0a,
    kUint64 = 0x0b,
    kTuple = 0x0c,
    kInt64 = 0x0d,
};

/* Bytes of one element of a uniform vector, by its element type. */
constexpr uint8_t kElementBytes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 8, 16};
// parse() refuses element types from this number up, which is what lets gr_to_json() index the
// table without a check of its own.
constexpr uint8_t kElementTypes = sizeof kElementBytes;

/* Deeper nesting than any header has is refused, so that no input can
 * exhaust the stack. */
constexpr int kMaxDepth = 32;

// Big-endian bytes as a number: 01 02 gives 258. `n` may be at most 8, or the leading bytes are
// shifted out, and the caller must already have taken the bytes from the cursor.
uint64_t be(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The bits are assembled as an integer first, so the result does not depend on the host's byte
// order, and p need not be aligned.
double be_double(const uint8_t *p)
{
    const uint64_t bits = be(p, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

float be_float(const uint8_t *p)
{
    const uint32_t bits = static_cast<uint32_t>(be(p, 4));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The unread rest of the caller's buffer, which it does not own. One cursor goes by reference
// through all the nested calls, so each value starts where the one before it ended.
struct Cursor {
    const uint8_t *p;
    size_t left;

    // On failure neither the cursor nor `*at` changes. Comparing with `left` before moving keeps p
    // inside the buffer whatever length the input claims.
    bool take(size_t n, const uint8_t **at)
    {
        if (n > left)
            return false;
        *at = p;
        p += n;
        left -= n;
        return true;
    }
};

GrParse parse(Cursor &c, GrValue &out, int depth);

/* `count` values, each at least one byte: a count beyond the bytes left
 * cannot be whole, and is not allocated for. */
GrParse parse_items(Cursor &c, uint64_t count, GrValue &out, int depth)
{
    if (count > c.left)
        return GrParse::truncated;
    out.items.resize(static_cast<size_t>(count));
    for (GrValue &item : out.items) {
        // The first failure ends the whole parse, with the items read so far left in `out`.
        const GrParse got = parse(c, item, depth + 1);
        if (got != GrParse::ok)
            return got;
    }
    return GrParse::ok;
}

/* A dictionary after its first tag: entries, each a pair, chained by 0x09
 * and ended by null. Walked in a loop, however long the chain. */
GrParse parse_dict(Cursor &c, GrValue &out, int depth)
{
    // Keys and values are stored flat and in turn, so a whole dictionary has an even number of
    // items: 09 07 K V 09 07 K V 06 gives K, V, K, V.
    out.kind = GrValue::Kind::dict;
    for (;;) {
        const uint8_t *at = nullptr;
        if (!c.take(1, &at))
            return GrParse::truncated;
        // The pair's tag is taken here rather than by parse(), so no pair item is made around the
        // key and value. A chain with no entry at all (09 06) is malformed.
        if (*at != kPair)
            return GrParse::malformed;
        out.items.emplace_back();
        // The reference to the last item holds during the call, since parse() grows only that
        // item's own list; the next emplace_back() may move them all.
        GrParse got = parse(c, out.items.back(), depth + 1);
        if (got != GrParse::ok)
            return got;
        out.items.emplace_back();
        got = parse(c, out.items.back(), depth + 1);
        if (got != GrParse::ok)
            return got;
        if (!c.take(1, &at))
            return GrParse::truncated;
        if (*at == kNull)
            return GrParse::ok;
        if (*at != kDict)
            return GrParse::malformed;
    }
}

GrParse parse(Cursor &c, GrValue &out, int depth)
{
    // The outermost value is at depth 0 and each item, key or dictionary value is one deeper than
    // its holder. Further entries in a chain add no depth.
    if (depth > kMaxDepth)
        return GrParse::malformed;
    const uint8_t *at = nullptr;
    if (!c.take(1, &at))
        return GrParse::truncated;
    const uint8_t tag = *at;
    switch (tag) {
    case kTrue:
    case kFalse:
        out.kind = GrValue::Kind::boolean;
        out.boolean = tag == kTrue;
        return GrParse::ok;
    case kNull:
        out.kind = GrValue::Kind::null;
        return GrParse::ok;
    case kSymbol: {
        if (!c.take(2, &at))
            return GrParse::truncated;
        const size_t n = static_cast<size_t>(be(at, 2));
        if (!c.take(n, &at))
            return GrParse::truncated;
        out.kind = GrValue::Kind::symbol;
        out.bytes.assign(reinterpret_cast<const char *>(at), n);
        return GrParse::ok;
    }
    case kInt32:
        if (!c.take(4, &at))
            return GrParse::truncated;
        out.kind = GrValue::Kind::integer;
        // Narrowing to 32 bits first lets the top bit become the sign: ff ff ff ff is -1, not
        // 4294967295.
        out.integer = static_cast<int32_t>(static_cast<uint32_t>(be(at, 4)));
        return GrParse::ok;
    case kInt64:
        if (!c.take(8, &at))
            return GrParse::truncated;
        out.kind = GrValue::Kind::integer;
        out.integer = static_cast<int64_t>(be(at, 8));
        return GrParse::ok;
    case kUint64:
        if (!c.take(8, &at))
            return GrParse::truncated;
        // Kept apart from the signed kind, since values above INT64_MAX would not fit there.
        out.kind = GrValue::Kind::unsigned_integer;
        out.unsigned_integer = be(at, 8);
        return GrParse::ok;
    case kDouble:
        if (!c.take(8, &at))
            return GrParse::truncated;
        out.kind = GrValue::Kind::real;
        out.real[0] = be_double(at);
        return GrParse::ok;
    case kComplex:
        if (!c.take(16, &at))
            return GrParse::truncated;
        out.kind = GrValue::Kind::complex;
        out.real[0] = be_double(at);
        out.real[1] = be_double(at + 8);
        return GrParse::ok;
    case kPair:
        out.kind = GrValue::Kind::pair;
        return parse_items(c, 2, out, depth);
    case kVector:
    case kTuple:
        if (!c.take(4, &at))
            return GrParse::truncated;
        out.kind = tag == kVector ? GrValue::Kind::vector : GrValue::Kind::tuple;
        return parse_items(c, be(at, 4), out, depth);
    case kDict:
        return parse_dict(c, out, depth);
    case kUniform: {
        // Element type, four bytes of count, then the number of padding bytes to skip. Type 5,
        // count 3, padding 1 skips one byte and takes 3 * 4 = 12.
        if (!c.take(6, &at))
            return GrParse::truncated;
        const uint8_t type = at[0];
        const uint64_t count = be(at + 1, 4);
        const size_t pad = at[5];
        if (type >= kElementTypes)
            return GrParse::malformed;
        if (!c.take(pad, &at))
            return GrParse::truncated;
        const uint64_t bytes = count * kElementBytes[type];  // count < 2^32: no overflow
        // Compared in 64 bits, before the cast to size_t could cut it. It also means the take()
        // below cannot fail, so its result is not looked at.
        if (bytes > c.left)
            return GrParse::truncated;
        c.take(static_cast<size_t>(bytes), &at);
        out.kind = GrValue::Kind::uniform;
        out.element_type = type;
        // The count borrows the unsigned integer's field; the elements stay big-endian in `bytes`
        // until element_json() decodes them.
        out.unsigned_integer = count;
        out.bytes.assign(reinterpret_cast<const char *>(at), static_cast<size_t>(bytes));
        return GrParse::ok;
    }
    default:
        return GrParse::malformed;
    }
}

struct JsonDeleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// JSON has no NaN or infinity, so those become null.
cJSON *json_number(double v)
{
    return std::isfinite(v) ? cJSON_CreateNumber(v) : cJSON_CreateNull();
}

/* One element of a uniform vector. */
cJSON *element_json(uint8_t type, const uint8_t *p)
{
    switch (type) {
    case 0: return cJSON_CreateNumber(p[0]);
    case 1: return cJSON_CreateNumber(static_cast<int8_t>(p[0]));
    case 2: return cJSON_CreateNumber(static_cast<double>(be(p, 2)));
    case 3: return cJSON_CreateNumber(static_cast<int16_t>(static_cast<uint16_t>(be(p, 2))));
    case 4: return cJSON_CreateNumber(static_cast<double>(be(p, 4)));
    case 5: return cJSON_CreateNumber(static_cast<int32_t>(static_cast<uint32_t>(be(p, 4))));
    // A double holds integers exactly only up to 2^53; larger ones are rounded.
    case 6: return cJSON_CreateNumber(static_cast<double>(be(p, 8)));
    case 7: return cJSON_CreateNumber(static_cast<double>(static_cast<int64_t>(be(p, 8))));
    case 8: return json_number(be_float(p));
    case 9: return json_number(be_double(p));
    // Types 10 and 11, two floats or two doubles, as an array of two numbers.
    default: {
        const bool wide = type == 11;
        JsonPtr pair(cJSON_CreateArray());
        if (!pair)
            return nullptr;
        for (int k = 0; k < 2; ++k) {
            const uint8_t *part = p + k * (wide ? 8 : 4);
            cJSON *v = json_number(wide ? be_double(part) : be_float(part));
            if (v == nullptr || !cJSON_AddItemToArray(pair.get(), v)) {
                // The array owns `v` only once it was added; until then it must be freed here.
                // Deleting a null pointer does nothing.
                cJSON_Delete(v);
                return nullptr;
            }
        }
        return pair.release();
    }
    }
}

// Takes over `item` whether or not it succeeds, so callers can pass a newly made item straight in
// and need only check the result.
bool append(cJSON *array, cJSON *item)
{
    if (item == nullptr)
        return false;
    if (!cJSON_AddItemToArray(array, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

}  // namespace

// `used` is set on failure too, to where parsing stopped. Bytes after the value are no error:
// read_header() looks for the extras there. Unless the result is ok, `out` may hold part of a
// value.
GrParse gr_parse_value(const uint8_t *bytes, size_t size, GrValue &out, size_t &used)
{
    Cursor c{bytes, size};
    out = GrValue();
    const GrParse got = parse(c, out, 0);
    used = size - c.left;
    return got;
}

// The pointer leads into `dict` and lasts only while that is unchanged. The first entry of a
// repeated key is found.
const GrValue *gr_dict_get(const GrValue &dict, const char *key)
{
    if (dict.kind != GrValue::Kind::dict)
        return nullptr;
    for (size_t i = 0; i + 1 < dict.items.size(); i += 2) {
        const GrValue &k = dict.items[i];
        if (k.kind == GrValue::Kind::symbol && k.bytes == key)
            return &dict.items[i + 1];
    }
    return nullptr;
}

// Infinite and NaN reals pass through, so callers test for them. On false `*out` is untouched.
bool gr_number(const GrValue &v, double *out)
{
    switch (v.kind) {
    case GrValue::Kind::integer: *out = static_cast<double>(v.integer); return true;
    case GrValue::Kind::unsigned_integer: *out = static_cast<double>(v.unsigned_integer); return true;
    case GrValue::Kind::real: *out = v.real[0]; return true;
    default: return false;
    }
}

// Accepts either integer kind but no reals. A negative is refused rather than wrapped: -1 would
// become 2^64 - 1.
bool gr_count(const GrValue &v, uint64_t *out)
{
    if (v.kind == GrValue::Kind::unsigned_integer) {
        *out = v.unsigned_integer;
        return true;
    }
    if (v.kind == GrValue::Kind::integer && v.integer >= 0) {
        *out = static_cast<uint64_t>(v.integer);
        return true;
    }
    return false;
}

// The caller owns the result. A null pointer means memory ran out, unlike a JSON null, which is an
// item; what was built so far is freed on the way out. Recursion is bounded by the depth parse()
// allowed.
cJSON *gr_to_json(const GrValue &v)
{
    switch (v.kind) {
    case GrValue::Kind::boolean: return cJSON_CreateBool(v.boolean);
    case GrValue::Kind::null: return cJSON_CreateNull();
    case GrValue::Kind::symbol: return cJSON_CreateString(v.bytes.c_str());
    case GrValue::Kind::integer: return cJSON_CreateNumber(static_cast<double>(v.integer));
    case GrValue::Kind::unsigned_integer: return cJSON_CreateNumber(static_cast<double>(v.unsigned_integer));
    case GrValue::Kind::real: return json_number(v.real[0]);
    case GrValue::Kind::complex: {
        JsonPtr pair(cJSON_CreateArray());
        if (!pair || !append(pair.get(), json_number(v.real[0])) || !append(pair.get(), json_number(v.real[1])))
            return nullptr;
        return pair.release();
    }
    case GrValue::Kind::uniform: {
        JsonPtr array(cJSON_CreateArray());
        if (!array)
            return nullptr;
        const uint8_t width = kElementBytes[v.element_type];
        const auto *p = reinterpret_cast<const uint8_t *>(v.bytes.data());
        for (uint64_t i = 0; i < v.unsigned_integer; ++i) {
            if (!append(array.get(), element_json(v.element_type, p + i * width)))
                return nullptr;
        }
        return array.release();
    }
    case GrValue::Kind::dict: {
        JsonPtr object(cJSON_CreateObject());
        if (!object)
            return nullptr;
        /* The first entry of a key stands, as in a lookup. */
        std::unordered_set<std::string> seen;
        for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
            const GrValue &k = v.items[i];
            // Adding to a cJSON object does not replace an earlier member of the same name, so
            // repeats are dropped here. Keys that are not symbols cannot name a member and are
            // left out.
            if (k.kind != GrValue::Kind::symbol || !seen.insert(k.bytes).second)
                continue;
            cJSON *item = gr_to_json(v.items[i + 1]);
            if (item == nullptr || !cJSON_AddItemToObject(object.get(), k.bytes.c_str(), item)) {
                cJSON_Delete(item);
                return nullptr;
            }
        }
        return object.release();
    }
    // All three become plain arrays, so the JSON no longer tells them apart.
    default: {  // pair, vector, tuple
        JsonPtr array(cJSON_CreateArray());
        if (!array)
            return nullptr;
        for (const GrValue &item : v.items) {
            if (!append(array.get(), gr_to_json(item)))
                return nullptr;
        }
        return array.release();
    }
    }
}

}  // namespace ks
