/* Owned C streams, the one measurement of where a file ends, and the
 * name of what a path holds when it is not a file. */
#ifndef KS_FILE_STREAM_H
#define KS_FILE_STREAM_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace ks {

/* What a name that is not a regular file is, for a refusal. */
inline const char *kind_of_file(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO (named pipe)";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

struct FileCloser {
    void operator()(std::FILE *f) const noexcept
    {
        if (f != nullptr)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

/* Where a stream stands and where its file ends, in bytes from the start. */
struct StreamSpan {
    uint64_t position = 0;
    uint64_t end = 0;

    /* Bytes from the position to the end; 0 when the end lies before it. */
    uint64_t to_end() const { return end > position ? end - position : 0; }
};

/* Measures the file by seeking to its end and back, so the stream stays
 * where it was. False when any step fails (the stream is then put back
 * when its position could be taken). Clears a sticky end-of-file. */
inline bool measure_stream(std::FILE *f, StreamSpan *span)
{
    const off_t pos = ftello(f);
    if (pos < 0)
        return false;
    const bool at_end = fseeko(f, 0, SEEK_END) == 0;
    const off_t end = at_end ? ftello(f) : -1;
    if (fseeko(f, pos, SEEK_SET) != 0 || end < 0)
        return false;
    span->position = static_cast<uint64_t>(pos);
    span->end = static_cast<uint64_t>(end);
    return true;
}

}  // namespace ks

#endif
