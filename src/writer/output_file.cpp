#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "file_stream.h"

namespace ks {

void refuse_options(std::string reason)
{
    WriteFailure f;
    f.status = KS_ERR_INVALID;
    f.reason = std::move(reason);
    throw f;
}

void fail_os(int error, const std::string &filename)
{
    WriteFailure f;
    f.status = KS_ERR_SEND;
    f.os_errno = error != 0 ? error : EIO;
    f.filename = filename;
    f.reason = std::strerror(f.os_errno);
    throw f;
}

OutputFile::OutputFile(OutputFile &&other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_))
{
}

OutputFile &OutputFile::operator=(OutputFile &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

/* Whether a capture can be written to what `path` names, `st` being what
 * it leads to. A FIFO would block the open until someone reads it and then
 * take the samples away; a device holds no capture, and the capture's
 * companions would be created beside it, in /dev. A character device
 * reached through a symbolic link is taken: a link to /dev/full is how a
 * full disk is stood in for where no small file system can be mounted.
 * A directory is left to the open, which refuses it itself. */
bool writable_kind(const std::string &path, const struct stat &st)
{
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return true;
    struct stat link;
    return S_ISCHR(st.st_mode) && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
}

[[noreturn]] void refuse_kind(const std::string &path, mode_t mode)
{
    refuse_options(path + " is " + kind_of_file(mode) + ": a capture is written to a regular file");
}

/* Opens `path` with `flags`, refusing what a capture cannot be written to
 * before the open can block on it; the open itself does not block either,
 * should the name be replaced in between. */
int open_for_capture(const std::string &path, int flags)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !writable_kind(path, st))
        refuse_kind(path, st.st_mode);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail_os(errno, path);
    int refusal = 0;
    if (::fstat(fd, &st) != 0)
        refusal = errno;
    else if (!writable_kind(path, st))
        refusal = -1;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        refusal = errno;
    if (refusal != 0) {
        ::close(fd);
        if (refusal < 0)
            refuse_kind(path, st.st_mode);
        fail_os(refusal, path);
    }
    return fd;
}

/* True when `path` is a symbolic link whose target is not a character
 * device: replacing such a file means replacing the link, since emptying
 * what it points to would destroy a file the capture never owned. */
bool link_to_replace(const std::string &path)
{
    struct stat link, target;
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return false;
    return ::stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode);
}

/* Twelve hex digits nobody can guess ahead of the writer. */
std::string unpredictable_part()
{
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    char text[17];
    std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(bits & 0xffffffffffffULL));
    return text;
}

/* Creates a new file beside `path` under a name nobody could have placed a
 * link at beforehand, refusing to follow one should it be there anyway.
 * Returns the descriptor and sets `tmp` to the name. */
int create_temporary(const std::string &path, std::string *tmp)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = folder + "." + name + "." + unpredictable_part() + ".tmp";
        int fd;
        do {
            fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            fail_os(errno, path);
    }
    fail_os(EEXIST, path);
}

}  // namespace

OutputFile OutputFile::create(const std::string &path, bool overwrite)
{
    if (overwrite && link_to_replace(path) && !remove_file(path))
        fail_os(errno, path);
    return OutputFile(open_for_capture(path, O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL)), path);
}

OutputFile OutputFile::open_existing(const std::string &path)
{
    return OutputFile(open_for_capture(path, O_RDWR | O_CLOEXEC), path);
}

uint64_t OutputFile::size() const
{
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        fail_os(errno, path_);
    return static_cast<uint64_t>(st.st_size);
}

void OutputFile::read_at(uint64_t offset, uint8_t *data, size_t length) const
{
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd_, data + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fail_os(got < 0 ? errno : EIO, path_);
        done += static_cast<size_t>(got);
    }
}

void OutputFile::cut_to(uint64_t length)
{
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
        fail_os(errno, path_);
}

void OutputFile::seek_end()
{
    if (::lseek(fd_, 0, SEEK_END) < 0)
        fail_os(errno, path_);
}

uint64_t OutputFile::append(const uint8_t *data, uint64_t length, int *error)
{
    uint64_t done = 0;
    *error = 0;
    while (done < length) {
        /* One call moves at most this much on Linux; asking for more only
         * returns a short count. */
        constexpr uint64_t kMaxCall = 0x7ffff000;
        const uint64_t ask = length - done < kMaxCall ? length - done : kMaxCall;
        const ssize_t got = ::write(fd_, data + done, static_cast<size_t>(ask));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return done;
        }
        if (got == 0) {
            /* A regular file never takes nothing without an error; a device
             * that does will not take more. */
            *error = ENOSPC;
            return done;
        }
        done += static_cast<uint64_t>(got);
    }
    return done;
}

void OutputFile::append_all(const uint8_t *data, uint64_t length)
{
    int error = 0;
    if (append(data, length, &error) != length)
        fail_os(error, path_);
}

void OutputFile::write_at(uint64_t offset, const uint8_t *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pwrite(fd_, data + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fail_os(got < 0 ? errno : ENOSPC, path_);
        done += static_cast<size_t>(got);
    }
}

bool OutputFile::truncate(uint64_t length) noexcept
{
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

void OutputFile::sync()
{
    /* A device or a pipe has no stable storage of its own to reach. */
    if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        fail_os(errno, path_);
}

void OutputFile::check_still_there(uint64_t written) const
{
    struct stat open, named;
    if (::fstat(fd_, &open) != 0)
        fail_os(errno, path_);
    WriteFailure f;
    f.status = KS_ERR_SEND;
    f.filename = path_;
    if (::stat(path_.c_str(), &named) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        f.os_errno = ENOENT;
        f.reason = "removed or replaced while it was written: what was written is not there";
        throw f;
    }
    if (static_cast<uint64_t>(open.st_size) < written) {
        f.os_errno = EIO;
        f.reason = "holds " + std::to_string(open.st_size) + " bytes where " + std::to_string(written) +
                   " were written: cut short while it was written";
        throw f;
    }
}

void OutputFile::close()
{
    if (fd_ < 0)
        return;
    const int fd = std::exchange(fd_, -1);
    /* The descriptor is released whatever close says (retrying could close
     * another thread's new descriptor), but an error is the file's. */
    if (::close(fd) != 0 && errno != EINTR)
        fail_os(errno, path_);
}

bool path_exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void refuse_existing(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        if (path_exists(path))
            fail_os(EEXIST, path);
    }
}

void replace_file(const std::string &path, const std::string &text)
{
    std::string tmp;
    try {
        OutputFile f(create_temporary(path, &tmp), path);
        f.append_all(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        f.close();
    } catch (const WriteFailure &failure) {
        remove_file(tmp);
        fail_os(failure.os_errno, path);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        remove_file(tmp);
        fail_os(error, path);
    }
}

bool remove_file(const std::string &path) noexcept
{
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

CreatedFiles::~CreatedFiles()
{
    for (const std::string &p : paths_)
        remove_file(p);
}

}  // namespace ks
