/* The UDP sockets of the sender and the receiver: address resolution and
 * the one place that words a socket refusal. */
#ifndef KS_DIFI_SOCKET_H
#define KS_DIFI_SOCKET_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace ks::difi {

/* A refused open, with its status (KS_ERR_INVALID, KS_ERR_INIT) and words. */
struct OpenFailure {
    int status;
    std::string reason;
};

/* HOST and PORT of "difi://HOST:PORT"; throws OpenFailure. */
void parse_endpoint(const char *endpoint, std::string *host, uint16_t *port);

/* The first address HOST:PORT resolves to (brackets around an IPv6
 * address allowed); throws OpenFailure. */
void resolve(const char *host, uint16_t port, bool passive, sockaddr_storage *addr, socklen_t *length);

/* Owns a descriptor. */
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket();
    int get() const { return fd_; }
    /* Takes `fd` over, closing what was held. */
    void reset(int fd);
    /* Lets go of the descriptor without closing it. */
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

/* Remembers the reason of a failed open for ks_difi_last_open_error(). */
void remember_open_failure(const OpenFailure &failure) noexcept;
void clear_open_failure() noexcept;

}  // namespace ks::difi

#endif
