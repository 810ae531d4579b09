/* Strided payloads (raw, BLUE, SigMF): every sample takes the same number
 * of bytes, so sample k starts at data_offset + k * stride and reading,
 * seeking and following are byte arithmetic. The containers that hold such
 * a payload differ only in how they find it and in how a writer marks its
 * end. */
#ifndef KS_READER_STRIDED_H
#define KS_READER_STRIDED_H

#include <optional>
#include <string>

#include "reader_internal.h"

namespace ks {

class StridedContainer : public Container {
public:
    explicit StridedContainer(int32_t ftype) : ftype_(ftype) {}

    int32_t file_type() const override { return ftype_; }
    uint64_t read(ks_iqfile &r, uint64_t c, uint8_t *out) override;
    int seek(ks_iqfile &r, uint64_t index) override;
    uint64_t count(ks_iqfile &r) override { return r.num_samples; }
    uint64_t readable(ks_iqfile &r) override;
    uint64_t follow_poll(ks_iqfile &r, uint64_t c, uint8_t *out) override;
    bool end_marked(const ks_iqfile &) const override { return end_known; }

    /* Sets num_samples from the bytes between the stream's position and the
     * end of the file. */
    void count_from_length(ks_iqfile &r) const;

    /* The last step of every strided open: the payload starts where the
     * stream stands, and trailing_bytes is what the payload (as declared,
     * when that is final and on disk) holds beyond its last whole sample. */
    void finish(ks_iqfile &r) const;

    /* Puts the payload `start` bytes into the file, running `length` bytes
     * when the container declares it (then final) or else to the end of
     * the file, and finishes the open. `name` names the file in a refusal. */
    void place(ks_iqfile &r, uint64_t start, std::optional<uint64_t> length, const std::string &name);

    /* A declared payload length limits plain reads to num_samples. */
    bool bounded = false;
    /* That length in bytes. A BLUE writer leaves 0 in its header until it
     * closes the capture, which declares nothing yet. */
    uint64_t declared_bytes = 0;
    /* The declared length is final: follow reads stop there and seeks are
     * bound by it rather than by what is on disk. */
    bool end_known = false;

protected:
    /* Follow mode, while the end is not known: looks whether the writer has
     * marked it now, and if so records the final length. Without a marker
     * (the default) a capture is followed for as long as it grows. */
    virtual void look_for_end(ks_iqfile &) {}

private:
    uint64_t seek_bound(ks_iqfile &r) const;

    int32_t ftype_;
};

}  // namespace ks

#endif
