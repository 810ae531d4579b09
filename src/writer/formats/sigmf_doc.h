/* The SigMF metadata document a writer keeps: of a SigMF recording, and the
 * sidecar of a raw capture. It is rendered whole whenever it is written, so
 * every version on disk is a complete document. */
#ifndef KS_WRITER_SIGMF_DOC_H
#define KS_WRITER_SIGMF_DOC_H

#include <cstdint>
#include <string>
#include <vector>

#include "writer_internal.h"

namespace ks {

class SigmfDocument {
public:
    /* The document of a capture opened with `spec`. `dataset` names the data
     * file for core:dataset (a sidecar's), or is empty. */
    SigmfDocument(const CaptureSpec &spec, std::string dataset);

    /* A capture segment from sample `start` on; one already starting there
     * (no sample written since) is replaced. */
    void add_capture(uint64_t start, bool has_fc, double fc, bool has_t0, Timestamp t0,
                     const Members &members = Members());

    /* An annotation; without a comment when `comment` is null. */
    void annotate(uint64_t start, uint64_t count, const std::string *comment, const Members &members = Members());

    /* The JSON text, with core:sha512 when `sha512_hex` is not empty. */
    std::string render(const std::string &sha512_hex) const;

    /* Whether the segments added since the document was last written are
     * to be written now. Each is, while the document holds few; in a long
     * list they are written in batches in proportion to those written
     * before, so that writing a segment at a time costs time in
     * proportion to their number, not to its square. A flush and the
     * close write the rest. */
    bool segments_due() const;

    /* The document was written as it stands. */
    void written()
    {
        dirty = false;
        segments_written_ = segments_.size();
    }

    /* Something changed since the last render that was written. */
    bool dirty = false;

private:
    struct Segment {
        uint64_t start;
        bool has_fc;
        double fc;
        bool has_t0;
        Timestamp t0;
        Members members;
    };
    struct Annotation {
        uint64_t start;
        uint64_t count;
        bool has_comment;
        std::string comment;
        Members members;
    };

    /* A "global" core:offset of the caller's: the index of the first sample
     * in a larger recording, from which SigMF counts every sample index of
     * the document. 0 for none. */
    uint64_t offset_ = 0;

    std::string datatype_;
    double fs_;
    std::string metadata_json_;
    std::string dataset_;
    std::vector<Segment> segments_;
    std::vector<Annotation> annotations_;
    size_t segments_written_ = 0;
};

/* Whether `name` (in any letter case) is a member of "global" that the
 * writer sets itself. */
bool is_writers_member(const char *name);

/* The writer's own members of "global", by index; null past the last. */
const char *owned_member(size_t index);

/* `t0` as SigMF writes core:datetime: ISO 8601 in UTC with nine fraction
 * digits, "2024-01-01T00:00:00.123456789Z". */
std::string iso8601(Timestamp t0);

/* Whether `t0` lies in the years 0001 to 9999, which ISO 8601's four year
 * digits can write. */
bool iso8601_can_write(Timestamp t0);

}  // namespace ks

#endif
