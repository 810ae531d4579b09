/* The files a writer creates: owned descriptors, writes that report how far
 * they got, and metadata replaced in one step. Every failure names its
 * file. */
#ifndef KS_WRITER_OUTPUT_FILE_H
#define KS_WRITER_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ks_status.h"

namespace ks {

/* Why a writer's call failed. Thrown by its steps and caught where a C entry
 * point returns, which keeps it for the caller. */
struct WriteFailure {
    int status = KS_ERR_SEND;
    int os_errno = 0;      /* the operating system's refusal, 0 for refused options */
    std::string filename;  /* the file concerned, or empty */
    std::string reason;    /* the refusal in words */
};

/* Options or an argument the capture cannot take: KS_ERR_INVALID. */
[[noreturn]] void refuse_options(std::string reason);

/* The operating system refused an operation on `filename` with errno
 * `error`: KS_ERR_SEND. */
[[noreturn]] void fail_os(int error, const std::string &filename);

/* A file being written, by descriptor: writes go straight to the file
 * system, so nothing is held back in the process. */
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    OutputFile(OutputFile &&other) noexcept;
    OutputFile &operator=(OutputFile &&other) noexcept;
    ~OutputFile();

    /* Creates `path` for writing. Without `overwrite` an existing file (a
     * dangling link included) is refused with EEXIST, atomically; with it,
     * an existing file is emptied, and a symbolic link is replaced by a new
     * file rather than followed (one to a character device excepted: it has
     * nothing to lose, and stands in for a full disk). */
    static OutputFile create(const std::string &path, bool overwrite);

    /* Opens `path`, which must exist, for writing where it stands and for
     * reading back: a capture taken up again. */
    static OutputFile open_existing(const std::string &path);

    /* Creates `path`, or opens it for taking it up when `resume`. */
    static OutputFile create_or_open(const std::string &path, bool overwrite, bool resume)
    {
        return resume ? open_existing(path) : create(path, overwrite);
    }

    const std::string &path() const { return path_; }

    /* The file's length in bytes, or fails naming it. */
    uint64_t size() const;

    /* Reads `length` bytes at byte `offset`; fails naming the file when it
     * holds fewer. */
    void read_at(uint64_t offset, uint8_t *data, size_t length) const;

    /* Cuts the file to `length` bytes, or fails naming the file. */
    void cut_to(uint64_t length);

    /* Puts the file position at the end, where appends go, or fails naming
     * the file. */
    void seek_end();
    bool is_open() const { return fd_ >= 0; }

    /* Appends `length` bytes at the file position. Returns how many went
     * into the file; fewer only with *error set to the errno that stopped
     * them (0 when all went). */
    uint64_t append(const uint8_t *data, uint64_t length, int *error);

    /* Appends all of it, or fails naming the file. */
    void append_all(const uint8_t *data, uint64_t length);

    /* Writes `length` bytes at byte `offset`, leaving the file position, or
     * fails naming the file. */
    void write_at(uint64_t offset, const uint8_t *data, size_t length);

    /* Cuts the file to `length` bytes; false when that cannot be done (a
     * device has no length). */
    bool truncate(uint64_t length) noexcept;

    /* Puts what was written on stable storage, where the file system can;
     * fails naming the file otherwise. */
    void sync();

    /* Fails naming the file unless its name still leads to this file (the
     * same device and inode: not removed, nor replaced by another) and it
     * holds at least `written` bytes: a capture reported as written has to
     * be there to be found. */
    void check_still_there(uint64_t written) const;

    /* Closes, failing naming the file when the close reports an error
     * (some file systems report late write errors there). */
    void close();

private:
    friend void replace_file(const std::string &path, const std::string &text);
    OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::string path_;
};

/* True when something (a dangling link included) has the name `path`. */
bool path_exists(const std::string &path);

/* Refuses, with EEXIST naming it, the first of `paths` that exists. Files
 * are also created exclusively; this says which one before any is. */
void refuse_existing(const std::vector<std::string> &paths);

/* Replaces the file at `path` by one holding `text`, in one step: a reader
 * sees the old file or the new one, never a part. Written to a new file
 * beside it, under a name nobody can guess and created exclusively without
 * following links, then renamed over it; a failure leaves the old file and
 * no temporary, and names `path`. */
void replace_file(const std::string &path, const std::string &text);

/* Removes `path`, ignoring a name that is not there; false on any other
 * failure. */
bool remove_file(const std::string &path) noexcept;

/* Files an open creates, removed again unless the open succeeds: a failed
 * open leaves nothing behind. */
class CreatedFiles {
public:
    CreatedFiles() = default;
    CreatedFiles(const CreatedFiles &) = delete;
    CreatedFiles &operator=(const CreatedFiles &) = delete;
    ~CreatedFiles();

    void add(const std::string &path) { paths_.push_back(path); }
    void keep() { paths_.clear(); }

private:
    std::vector<std::string> paths_;
};

}  // namespace ks

#endif
