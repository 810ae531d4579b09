/* Address resolution and the reason of the last failed open. */
#include "difi_socket.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "ks_difi.h"

namespace ks::difi {

namespace {
// Reads endpoint text, resolves it to a socket address and keeps the reason of a refused open.
// Parsing and resolving throw OpenFailure; the opener catches it and stores it here, where the C
// function reads it back. The stored status and words belong to one thread, so they must be read
// on the thread that made the open.
thread_local int last_status = KS_OK;
thread_local std::string last_reason;
}  // namespace

Socket::~Socket()
{
    reset(-1);
}

// The new descriptor must not be the one already held, which would be closed and then kept.
void Socket::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

void parse_endpoint(const char *endpoint, std::string *host, uint16_t *port)
{
    static const char kScheme[] = "difi://";
    const std::string text = endpoint != nullptr ? endpoint : "";
    if (text.compare(0, sizeof kScheme - 1, kScheme) != 0)
        throw OpenFailure{KS_ERR_INVALID, "endpoint '" + text + "' is not difi://HOST:PORT"};
    const std::string rest = text.substr(sizeof kScheme - 1);
    const size_t colon = rest.rfind(':');
    const bool bracketed = !rest.empty() && rest.front() == '[';
    // The last colon separates the port. An unbracketed host may contain no other colon, as an
    // IPv6 address could not be told from its port; a bracketed one must end in ']' right before
    // it.
    if (colon == std::string::npos || colon == 0 || (bracketed && rest[colon - 1] != ']') ||
        (!bracketed && rest.find(':') != colon))
        throw OpenFailure{KS_ERR_INVALID, "endpoint '" + text + "' is not difi://HOST:PORT (an IPv6 address in brackets)"};
    const std::string digits = rest.substr(colon + 1);
    // The digit and length checks come first, so std::stoul cannot throw: "99999" gets as far as
    // the range check and fails there.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > 65535)
        throw OpenFailure{KS_ERR_INVALID, "endpoint '" + text + "' has no port 0 to 65535"};
    *host = rest.substr(0, colon);
    *port = static_cast<uint16_t>(std::stoul(digits));
}

void resolve(const char *host, uint16_t port, bool passive, sockaddr_storage *addr, socklen_t *length)
{
    if (host == nullptr || *host == '\0')
        throw OpenFailure{KS_ERR_INVALID, "no host given"};
    // getaddrinfo takes an IPv6 address without its brackets.
    std::string name(host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr)
        throw OpenFailure{KS_ERR_INVALID, "cannot resolve host '" + name + "': " + gai_strerror(rc)};
    // Copied out, because the list is freed next.
    std::memcpy(addr, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    freeaddrinfo(found);
}

void remember_open_failure(const OpenFailure &failure) noexcept
{
    last_status = failure.status;
    // Copying the string may run out of memory; the status is then kept with empty words, as this
    // function must not throw.
    try {
        last_reason = failure.reason;
    } catch (...) {
        last_reason.clear();
    }
}

void clear_open_failure() noexcept
{
    last_status = KS_OK;
    last_reason.clear();
}

}  // namespace ks::difi

// The pointer is never null, but the text lasts only until this thread next clears or stores a
// failure.
extern "C" const char *ks_difi_last_open_error(int *status)
{
    if (status != nullptr)
        *status = ks::difi::last_status;
    return ks::difi::last_reason.c_str();
}
