/* The endpoint grammar: a stream's endpoint taken apart into its servers,
 * credentials and stream name, each refused with the rule it breaks before
 * any network activity. */
#include "endpoint.h"

#include <cstring>
#include <string_view>

#include "open_failure.h"
#include "stream.h"

namespace ks::endpoint {

namespace {

constexpr size_t kPrefixLen = 7;
/* A server URL, "nats://" and the host part, fits a 512-byte buffer. */
constexpr size_t kMaxHostPart = 512 - 1 - kPrefixLen;

/* Splits HOST[:PORT] at the ":" of its port: the first one, or the first
 * after the "]" of a bracketed IPv6 address. False when no port is written. */
bool split_port(std::string_view server, std::string_view &host, std::string_view &port)
{
    size_t from = 0;
    if (!server.empty() && server.front() == '[') {
        const size_t close = server.find(']');
        if (close == std::string_view::npos) {
            host = server;
            return false;
        }
        from = close + 1;
    }
    const size_t colon = server.find(':', from);
    if (colon == std::string_view::npos) {
        host = server;
        return false;
    }
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
    return true;
}

/* A TCP port as a URL writes it: 1 to 5 ASCII digits, 1 to 65535. The
 * client takes a larger number modulo 65536 and would connect to whatever
 * listens on that other port. */
bool is_port(std::string_view text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    long value = 0;
    for (const char digit : text)
        value = value * 10 + (digit - '0');
    return value >= 1 && value <= 65535;
}

/* The host of a server list's entry: a name, an IPv4 address or a
 * bracketed IPv6 address. */
bool is_list_host(std::string_view host)
{
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    if (host.empty())
        return false;
    for (const char ch : host) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                        ch == '.' || ch == '_';
        if (!ok)
            return false;
    }
    return true;
}

/* One entry of a server list: HOST or HOST:PORT. Entries are checked here,
 * unlike a lone server, because the client would take a bad one silently
 * and only fail, or wait, when it came to try it. */
bool is_server_entry(std::string_view entry)
{
    std::string_view host;
    std::string_view port;
    if (split_port(entry, host, port) && !is_port(port))
        return false;
    return is_list_host(host);
}

/* Added to a refusal that cannot quote the host part: an "@" after the first
 * "/" makes redaction hide the host part whole, and that "@" most likely
 * ends a password that the "/" cut short. */
const char kCutPasswordHint[] = " (an \"@\" follows the first \"/\": a \"/\" in a password is written %2F)";

std::string quoted(std::string_view piece)
{
    return " '" + std::string(piece) + "'";
}

/* The server URLs of a host part's servers, without credentials: one URL
 * for a lone server, as it is written; one per entry of a list. A list with
 * an empty or malformed entry is refused, and so is a lone server whose
 * port cannot be one (an empty port leaves the client's default). When
 * `hidden`, nothing of the servers is quoted. */
std::vector<std::string> server_urls(std::string_view servers, bool hidden)
{
    std::vector<std::string> urls;
    if (servers.find(',') == std::string_view::npos) {
        std::string_view host;
        std::string_view port;
        if (split_port(servers, host, port) && !port.empty() && !is_port(port))
            ks::refuse_open(hidden ? std::string("impossible server port (a port is 1 to 65535)") + kCutPasswordHint
                                   : "impossible server port" + quoted(port) + " (a port is 1 to 65535)");
        urls.emplace_back("nats://" + std::string(servers));
        return urls;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = servers.find(',', start);
        const std::string_view entry =
            servers.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!is_server_entry(entry))
            ks::refuse_open(hidden ? std::string("malformed server list") + kCutPasswordHint
                                   : "malformed server list (entry" + quoted(entry) + ")");
        urls.emplace_back("nats://" + std::string(entry));
        if (comma == std::string_view::npos)
            return urls;
        start = comma + 1;
    }
}

int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

/* "%" and two hex digits stand for that byte, so that a "/" (which would
 * end the host part), an "@" or a ":" can be written %2F, %40, %3A, and a
 * "%" itself %25. A "%" without its two digits is refused rather than
 * taken as it stands: the server would be sent a secret other than the
 * one its owner meant, and the sink's reading would differ from any URL
 * decoder's. */
std::string percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low < 0)
            ks::refuse_open("the credentials hold a malformed percent escape: a \"%\" is followed by two hex "
                            "digits (a \"%\" itself is written %25)");
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (out.find('\0') != std::string::npos)
        ks::refuse_open("the credentials hold %00, which a connection cannot send");
    return out;
}

Credentials credentials_of(std::string_view userinfo)
{
    Credentials c;
    if (userinfo.empty())
        return c;
    c.given = true;
    const size_t colon = userinfo.find(':');
    c.is_token = colon == std::string_view::npos;
    c.user = percent_decoded(userinfo.substr(0, colon));
    if (!c.is_token)
        c.password = percent_decoded(userinfo.substr(colon + 1));
    return c;
}

}  // namespace

bool has_wildcard_token(const char *name)
{
    const char *token = name;
    for (const char *p = name;; ++p) {
        if (*p == '.' || *p == '\0') {
            if (p - token == 1 && (*token == '*' || *token == '>'))
                return true;
            if (*p == '\0')
                return false;
            token = p + 1;
        }
    }
}

/* The client writes the subject into its text protocol as it stands:
 * whitespace splits it (the frames go to its first word, the rest read as
 * a reply subject, or a CR LF ends the protocol line early) and the server
 * drops a message whose subject has an empty token, neither with an error
 * to the publisher. */
bool is_valid_subject(const char *subject)
{
    if (has_wildcard_token(subject))
        return false;
    bool token_empty = true;
    for (const char *p = subject;; ++p) {
        const char ch = *p;
        if (ch == '.' || ch == '\0') {
            if (token_empty)
                return false;
            if (ch == '\0')
                return true;
            token_empty = true;
        } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r') {
            return false;
        } else {
            token_empty = false;
        }
    }
}

Endpoint parse(const char *endpoint, size_t longest_suffix)
{
    if (std::strncmp(endpoint, "nats://", kPrefixLen) != 0)
        ks::refuse_open("the endpoint does not start with \"nats://\"");

    const char *host = endpoint + kPrefixLen;
    const char *slash = std::strchr(host, '/');
    const size_t host_len = slash != nullptr ? static_cast<size_t>(slash - host) : std::strlen(host);
    if (host_len > kMaxHostPart)
        ks::refuse_open("host part of " + std::to_string(host_len) + " characters (at most " +
                        std::to_string(kMaxHostPart) + ")");
    const char *name = (slash != nullptr && slash[1] != '\0') ? slash + 1 : "default";
    if (has_wildcard_token(name))
        ks::refuse_open("the stream name holds a wildcard token (\"*\" or \">\"): its subjects would be patterns");

    /* The subject is "iq." NAME "." SUFFIX for data and for EOS; refusing
     * here means a publish never has to cut a subject, which would send the
     * stream's frames to some other stream's subject. */
    const size_t name_len = std::strlen(name);
    if (name_len > KS_STREAM_MAX_SUBJECT - 4 - longest_suffix)
        ks::refuse_open("a stream name of " + std::to_string(name_len) + " characters makes subjects longer than " +
                        std::to_string(KS_STREAM_MAX_SUBJECT) + " characters");

    const std::string_view host_part(host, host_len);
    const bool hidden = slash != nullptr && std::strchr(slash, '@') != nullptr;
    const size_t at = host_part.rfind('@');
    Endpoint parsed;
    parsed.credentials = at == std::string_view::npos ? Credentials() : credentials_of(host_part.substr(0, at));
    parsed.urls = server_urls(at == std::string_view::npos ? host_part : host_part.substr(at + 1), hidden);
    parsed.stream_name.assign(name);
    return parsed;
}

}  // namespace ks::endpoint
