/* Raw captures: headerless samples, and the fallback for anything that is
 * not recognised. Their encoding comes from the constructor's hints, a
 * <path>.sigmf-meta sidecar or the file name; their length from the file,
 * less any header and trailer the sidecar declares. */
#include <cstring>
#include <new>

#include "byte_order.h"
#include "checks.h"
#include "file_name_types.h"
#include "formats.h"
#include "sigmf_meta.h"
#include "strided.h"

namespace ks {

namespace {

/* What the "fmt " and "data" chunks of a RIFF/WAVE file say. */
struct WaveLayout {
    bool has_format = false;
    uint32_t format = 0, channels = 0, rate = 0, bits = 0;
    uint64_t offset = 0;  /* of the first sample */
};

/* The layout of a RIFF/WAVE file from its first `n` bytes; false for any
 * other file, or one whose "data" chunk is not among them. */
bool wave_layout(const uint8_t *head, size_t n, WaveLayout *w)
{
    if (n < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    uint64_t at = 12;
    while (at + 8 <= n) {
        const uint32_t size = load<uint32_t>(head + at + 4, false);
        if (std::memcmp(head + at, "fmt ", 4) == 0 && size >= 16 && at + 24 <= n) {
            w->has_format = true;
            w->format = load<uint16_t>(head + at + 8, false);
            w->channels = load<uint16_t>(head + at + 10, false);
            w->rate = load<uint32_t>(head + at + 12, false);
            w->bits = load<uint16_t>(head + at + 22, false);
            /* WAVE_FORMAT_EXTENSIBLE: the subformat says what the samples are. */
            if (w->format == 0xFFFE && size >= 40 && at + 34 <= n)
                w->format = load<uint16_t>(head + at + 32, false);
        } else if (std::memcmp(head + at, "data", 4) == 0) {
            w->offset = at + 8;
            return true;
        }
        at += 8 + static_cast<uint64_t>(size) + (size & 1);  // chunks are padded to an even length
    }
    return false;
}

/* The SigMF datatype of a WAVE file's samples (two channels are I and Q);
 * empty for a layout the reader has no type for (8-bit WAVE samples are
 * unsigned, 24-bit ones have no type). */
std::string wave_datatype(const WaveLayout &w)
{
    const char *mode = w.channels == 2 ? "c" : w.channels == 1 ? "r" : nullptr;
    const char *kind = w.format == 1 ? "i" : w.format == 3 ? "f" : nullptr;
    if (mode == nullptr || kind == nullptr)
        return std::string();
    const bool fits = w.format == 1 ? (w.bits == 16 || w.bits == 32) : (w.bits == 32 || w.bits == 64);
    return fits ? std::string(mode) + kind + std::to_string(w.bits) + "_le" : std::string();
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* A RIFF/WAVE file read as headerless samples has its header read as
 * samples: say what it is, and the sidecar that would read it. */
void check_wave(ks_iqfile &r, const std::string &path, const SigmfMeta &sidecar)
{
    /* The chunks are looked for only in a file that starts as one. */
    uint8_t magic[12];
    if (fseeko(r.file.get(), 0, SEEK_SET) != 0)
        return;
    const size_t got = std::fread(magic, 1, sizeof magic, r.file.get());
    std::clearerr(r.file.get());
    if (got != sizeof magic || std::memcmp(magic, "RIFF", 4) != 0 || std::memcmp(magic + 8, "WAVE", 4) != 0)
        return;
    static constexpr size_t kLook = 1 << 16;
    std::unique_ptr<uint8_t[]> head(new (std::nothrow) uint8_t[kLook]);
    if (!head || fseeko(r.file.get(), 0, SEEK_SET) != 0)
        return;
    const size_t n = std::fread(head.get(), 1, kLook, r.file.get());
    std::clearerr(r.file.get());
    WaveLayout w;
    if (!wave_layout(head.get(), n, &w) || sidecar.header_bytes == w.offset)
        return;
    const std::string what =
        (w.has_format ? plural(w.channels, "channel") : std::string("? channels")) + " of " +
        (w.has_format ? std::to_string(w.bits) : std::string("?")) + "-bit " + (w.format == 3 ? "float" : "PCM") +
        " at " + eng(w.rate, "Hz");
    const std::string header = std::to_string(w.offset) + "-byte header";
    const std::string datatype = wave_datatype(w);
    if (datatype.empty()) {
        warn(r, path + " is a RIFF/WAVE file (" + what + "), a sample layout the reader cannot read; its " + header +
                    " is being read as samples");
        return;
    }
    std::string global = "{\"core:datatype\": \"" + datatype + "\", \"core:version\": \"1.2.0\"";
    if (w.rate != 0)
        global += ", \"core:sample_rate\": " + std::to_string(w.rate);
    const std::string doc = "{\"global\": " + global + "}, \"captures\": [{\"core:sample_start\": 0, "
                            "\"core:header_bytes\": " + std::to_string(w.offset) + "}], \"annotations\": []}";
    warn(r, path + " is a RIFF/WAVE file (" + what + "): its " + header + " is being read as samples. To read it, "
                "write " + base_name(path) + ".sigmf-meta beside it holding " + doc);
}

}  // namespace

std::unique_ptr<Container> open_raw(ks_iqfile &r, const std::string &path, bool auto_hint)
{
    auto raw = std::make_unique<StridedContainer>(IQFILE_FTYPE_RAW);
    const SigmfMeta sidecar = sidecar_apply(r, path, auto_hint);
    /* Without a hint or a sidecar, a name like rx.cs16 is the best word
     * there is on the encoding; reading such a file as cf32 would turn
     * every sample into garbage. */
    if (r.sample_type_source == IQFILE_STYPE_FROM_DEFAULT) {
        const FileNameType *named = file_name_type(path);
        const int type = named != nullptr ? sample_type_by_name(named->type) : -1;
        if (type >= 0) {
            r.component_type = kSampleTypes[type].component;
            r.sample_mode = kSampleTypes[type].is_complex ? IQFILE_MODE_COMPLEX : IQFILE_MODE_SCALAR;
            r.sample_type_source = IQFILE_STYPE_FROM_FILE_NAME;
        }
    }
    check_wave(r, path, sidecar);
    add_file(r, path, IQFILE_ROLE_DATA);
    /* A sidecar may say where in the file the samples lie, which is how a
     * file with a header of another format (a WAV file) is read. */
    place_dataset(r, *raw, sidecar, 0, std::nullopt, path);
    return raw;
}

}  // namespace ks
