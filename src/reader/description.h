/* What a capture holds beyond its samples, as data: its capture segments,
 * its annotations and the files it is read from, and the metadata document
 * read again while a capture is followed. */
#ifndef KS_READER_DESCRIPTION_H
#define KS_READER_DESCRIPTION_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "iqfile.h"

struct ks_iqfile;

namespace ks {

/* A file as a stat() saw it, to tell when a writer has replaced or changed
 * it. Zero-filled for a file not seen. */
struct FileSignature {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool present = false;

    bool operator==(const FileSignature &o) const
    {
        return present == o.present && device == o.device && inode == o.inode && size == o.size &&
               mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
    bool operator!=(const FileSignature &o) const { return !(*this == o); }
};

FileSignature signature_of(const std::string &path);

/* Notes a file the capture is read from (`offset`: where the samples start
 * in a data file or an archive, -1 for none). */
void add_file(ks_iqfile &r, const std::string &path, int32_t role, int64_t offset = -1);

/* Derives the capture segments and annotations from the record's metadata
 * document and its own centre frequency and start time: the first segment
 * is the reader's, later ones come from "captures". Sample indices count
 * from the dataset's first sample. */
void describe_capture(ks_iqfile &r);

/* Follow mode: when the metadata file has changed since it was last read,
 * reads it again and describes the capture anew. A document that does not
 * parse (a rewrite caught half-way) leaves the last one standing and is
 * tried again once the file changes again. True when a new one was read. */
bool refresh_metadata(ks_iqfile &r);

/* Warns of each core:datetime of the metadata that gives no start time
 * (no zone, or no ISO 8601 time at all). */
void check_datetimes(ks_iqfile &r);

}  // namespace ks

#endif
