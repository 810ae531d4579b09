/* libFuzzer target for the capture reader: the input becomes a capture on
 * disk, which is opened, described, read, seeked and followed.
 *
 * The first input byte picks how the rest is presented:
 *   0  as cap.bin, detected by content (BLUE by magic, else CSV or raw);
 *   1  as the header cap.hdr of a detached capture opened through cap.det;
 *   2  as cap.hdr opened directly (a detached header then opens cap.det).
 * cap.det always holds a small fixed payload.
 *
 * Build with clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
 * -DKS_BUILD_FUZZERS=ON. Follow reads use a 1 ms budget so that an input
 * whose capture never ends costs milliseconds, not forever. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "iqfile.h"

namespace {

const uint8_t kDetPayload[64] = {
    0x00, 0x80, 0xff, 0x7f, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f, 0x00, 0x00, 0x80, 0x7f,
    0x00, 0x00, 0xc0, 0x7f, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x00, 0x00, 0x00, 0x80,
};

struct Workdir {
    std::string dir;
    std::string bin, hdr, det;

    Workdir()
    {
        char tmpl[] = "/tmp/ks-fuzz-open-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        bin = dir + "/cap.bin";
        hdr = dir + "/cap.hdr";
        det = dir + "/cap.det";
    }
    ~Workdir()
    {
        unlink(bin.c_str());
        unlink(hdr.c_str());
        unlink(det.c_str());
        rmdir(dir.c_str());
    }
};

Workdir &workdir()
{
    static Workdir w;
    return w;
}

bool write_file(const std::string &path, const uint8_t *data, size_t size)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

/* Reads every byte a view exposes, so that a view pointing outside its
 * buffer shows under AddressSanitizer. */
uint64_t touch(const ks_iqfile_keyword_t *kw)
{
    uint64_t sum = std::strlen(kw->tag);
    const uint64_t bytes = kw->count * kw->element_size;
    for (uint64_t i = 0; i < bytes; ++i)
        sum += kw->data[i];
    return sum + static_cast<uint8_t>(kw->type_code);
}

void exercise(ks_iqfile_t *r)
{
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < ks_iqfile_keyword_count(r); ++i)
        sink = sink + touch(ks_iqfile_keyword(r, i)) + std::strlen(ks_iqfile_keyword_tag(r, i));
    for (uint64_t i = 0; i < ks_iqfile_header_count(r); ++i)
        sink = sink + touch(ks_iqfile_header_field(r, i));
    if (ks_iqfile_keyword(r, ks_iqfile_keyword_count(r)) != nullptr ||
        ks_iqfile_header_tag(r, ks_iqfile_header_count(r)) != nullptr)
        std::abort();

    const uint64_t n = ks_iqfile_get_num_samples(r);
    sink = sink + static_cast<uint64_t>(ks_iqfile_get_file_type(r)) + ks_iqfile_get_trailing_bytes(r);
    volatile double meta = ks_iqfile_get_fs(r) + ks_iqfile_get_fc(r) + ks_iqfile_get_t0(r);
    (void)meta;

    float out[2 * 64];
    for (int i = 0; i < 16; ++i) {
        if (ks_iqfile_read(r, 64, out, 64) == 0)
            break;
    }
    const int64_t targets[] = {0, 1, n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n), INT64_MAX, -1};
    for (int64_t t : targets) {
        if (ks_iqfile_seek(r, t) == KS_OK && ks_iqfile_get_position(r) != static_cast<uint64_t>(t))
            std::abort();
        (void)ks_iqfile_read(r, 3, out, 64);
    }
    (void)ks_iqfile_seek_time(r, 1e-3);
    (void)ks_iqfile_seek_time(r, 1e300);
    ks_iqfile_reset(r);
    if (ks_iqfile_get_file_type(r) != IQFILE_FTYPE_CSV && ks_iqfile_get_position(r) != 0)
        std::abort();

    ks_iqfile_set_follow_timeout_ms(r, 1);
    ks_iqfile_set_follow_grace_ms(r, 1);
    for (int i = 0; i < 4; ++i) {
        if (ks_iqfile_read_follow(r, 64, out, 64) == 0)
            break;
    }
    sink = sink + static_cast<uint64_t>(ks_iqfile_get_ending(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Workdir &w = workdir();
    unlink(w.bin.c_str());
    unlink(w.hdr.c_str());
    const int mode = data[0] % 3;
    const std::string &target = mode == 0 ? w.bin : w.hdr;
    if (!write_file(target, data + 1, size - 1) || !write_file(w.det, kDetPayload, sizeof kDetPayload))
        return 0;
    const std::string &open_path = mode == 1 ? w.det : target;
    ks_iqfile_t *r = ks_iqfile_open(open_path.c_str(), IQFILE_STYPE_AUTO, 0);
    if (r != nullptr) {
        exercise(r);
        ks_iqfile_close(r);
    }
    return 0;
}
