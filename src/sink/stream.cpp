/* Stream layer: endpoint parsing, the NATS connection, frame and fragment
 * headers, and fragmentation to the server's maximum message size. */
#include "stream.h"
#include "stream_connection.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "open_failure.h"
#include "sample_types.h"

namespace {

/* ---- wire layout ---------------------------------------------------------
 * The one definition of where each header field lives. */
namespace off {
constexpr size_t kMagic = 0;
constexpr size_t kByteOrder = 8;
constexpr size_t kFormat = 12;
constexpr size_t kKind = 14;
constexpr size_t kVersion = 16;
constexpr size_t kFlags = 18;
constexpr size_t kPayloadBytes = 20;
constexpr size_t kSeq = 24;
constexpr size_t kTimestamp = 32;
constexpr size_t kFs = 40;
constexpr size_t kFc = 48;
constexpr size_t kNumSamples = 56;
constexpr size_t kFragIndex = 64;
constexpr size_t kFragCount = 68;
constexpr size_t kTotalBytes = 72;
constexpr size_t kByteOffset = 80;
}  // namespace off

static_assert(off::kNumSamples + 8 == KS_STREAM_HEADER_BYTES, "frame header is 64 bytes");
static_assert(off::kByteOffset + 8 == KS_STREAM_FRAGMENT_HEADER_BYTES, "fragment header is 88 bytes");

/* The sample-type table is where formats, sizes and subjects are looked up;
 * subscribers rely on these values, so a change to the table that would
 * change the wire fails here. */
constexpr bool on_the_wire(int type, uint16_t code, uint32_t bytes_per_sample, std::string_view suffix)
{
    const ks::SampleType &t = ks::kSampleTypes[type];
    return t.is_complex && t.format_code() == code && t.stride() == bytes_per_sample && t.subject_suffix == suffix &&
           ks::stream_type_by_code(code) == type;
}
static_assert(on_the_wire(0, KS_STREAM_FORMAT_CF, 8, "CF32") && on_the_wire(1, KS_STREAM_FORMAT_CD, 16, "CF64") &&
                  on_the_wire(2, KS_STREAM_FORMAT_CL, 8, "CI32") && on_the_wire(3, KS_STREAM_FORMAT_CI, 4, "CI16") &&
                  on_the_wire(4, KS_STREAM_FORMAT_CB, 2, "CI8"),
              "the wire's formats, sample sizes and subject suffixes");
static_assert(ks::stream_type_by_code(0x4653) < 0, "scalar types (here \"SF\") never go on the wire");

const char kMagic[8] = {'K', 'S', 'S', 'T', 'R', 'E', 'A', 'M'};
/* BLUE's name for IEEE-754 little-endian data. */
const char kByteOrderMarker[4] = {'E', 'E', 'E', 'I'};

/* Every number on the wire is little-endian, whatever the host. */
template <typename T>
void put(uint8_t *p, T v)
{
    ks::store<T>(p, v, false);
}

void encode_header(const ks_stream_header_t &h, uint8_t *out)
{
    std::memcpy(out + off::kMagic, kMagic, sizeof kMagic);
    std::memcpy(out + off::kByteOrder, kByteOrderMarker, sizeof kByteOrderMarker);
    put<uint16_t>(out + off::kFormat, h.format);
    put<uint16_t>(out + off::kKind, h.kind);
    put<uint16_t>(out + off::kVersion, h.version);
    put<uint16_t>(out + off::kFlags, h.flags);
    put<uint32_t>(out + off::kPayloadBytes, h.payload_bytes);
    put<uint64_t>(out + off::kSeq, h.seq);
    put<uint64_t>(out + off::kTimestamp, static_cast<uint64_t>(h.timestamp_ns));
    put<double>(out + off::kFs, h.fs);
    put<double>(out + off::kFc, h.fc);
    put<uint64_t>(out + off::kNumSamples, h.num_samples);
}

/* The 88-byte header of fragment `index` of `count`, carrying `length` of
 * the frame's payload bytes from `byte_offset` on. */
void encode_fragment_header(const ks_stream_header_t &frame, uint32_t element, uint32_t index, uint32_t count,
                            uint64_t byte_offset, uint64_t length, uint8_t *out)
{
    ks_stream_header_t fragment = frame;
    fragment.flags = static_cast<uint16_t>(frame.flags | KS_STREAM_FLAG_FRAGMENT);
    fragment.payload_bytes = static_cast<uint32_t>(length);
    fragment.num_samples = length / element;
    encode_header(fragment, out);
    put<uint32_t>(out + off::kFragIndex, index);
    put<uint32_t>(out + off::kFragCount, count);
    put<uint64_t>(out + off::kTotalBytes, frame.payload_bytes);
    put<uint64_t>(out + off::kByteOffset, byte_offset);
}

int64_t utc_now_ns()
{
    std::timespec ts{};
    if (std::timespec_get(&ts, TIME_UTC) != TIME_UTC)
        return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

/* ---- owners ---------------------------------------------------------------- */

struct OptionsDeleter {
    void operator()(natsOptions *o) const { natsOptions_Destroy(o); }
};
struct ConnectionDeleter {
    void operator()(natsConnection *c) const { natsConnection_Destroy(c); }
};
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;
using ConnectionPtr = std::unique_ptr<natsConnection, ConnectionDeleter>;
using MessageBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

MessageBuffer allocate_message(uint64_t bytes)
{
    if (bytes > SIZE_MAX)
        return MessageBuffer();
    return MessageBuffer(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(bytes))));
}

/* Connection settings are fixed: a publisher that rides out server restarts
 * by itself, buffering up to 8 MiB while it is away. */
constexpr int kMaxReconnect = -1;
constexpr int64_t kReconnectWaitMs = 100;
constexpr int kReconnectBufBytes = 8 * 1024 * 1024;

constexpr size_t kPrefixLen = 7;
/* A server URL, "nats://" and the host part, fits a 512-byte buffer. */
constexpr size_t kMaxHostPart = 512 - 1 - kPrefixLen;
constexpr size_t kSubjectBufBytes = KS_STREAM_MAX_SUBJECT + 1;
const char kEosSuffix[] = "EOS";

constexpr int32_t kDefaultDrainBudgetMs = 5000;
constexpr int32_t kDrainPollMs = 20;
constexpr int64_t kDrainFirstSleepUs = 50;

}  // namespace

struct ks_stream {
    uint64_t seq = 0;
    ConnectionPtr connection;
    std::string stream_name;
    int64_t max_payload = 0;
    /* The last subject published on and the suffix it was made from: a
     * stream publishes on one or two subjects, and building and checking
     * one costs more than a small frame's conversion. */
    char subject_suffix[kSubjectBufBytes] = {};
    char subject[kSubjectBufBytes] = {};
};

namespace {

/* A frame header of `kind` with every variable field zero but the next
 * sequence number and the time it is built. */
ks_stream_header_t next_header(ks_stream_t *stream, uint16_t kind)
{
    ks_stream_header_t header{};
    header.kind = kind;
    header.version = KS_STREAM_VERSION;
    header.seq = stream->seq++;
    header.timestamp_ns = utc_now_ns();
    return header;
}

/* The header of the data frame a plan describes, taking the next sequence
 * number. */
ks_stream_header_t data_header(ks_stream_t *stream, const ks_stream_plan_t &plan)
{
    ks_stream_header_t header = next_header(stream, KS_STREAM_KIND_DATA);
    header.format = plan.format;
    header.payload_bytes = static_cast<uint32_t>(plan.payload_bytes);
    header.fs = plan.fs;
    header.fc = plan.fc;
    header.num_samples = plan.n;
    return header;
}

uint64_t message_limit(const ks_stream_t *stream)
{
    return stream->max_payload > 0 ? static_cast<uint64_t>(stream->max_payload) : KS_STREAM_DEFAULT_MAX_PAYLOAD;
}

/* Splits `payload_bytes` into fragments of whole `element`-byte samples
 * that fit messages of `limit` bytes. False when they cannot: no room for
 * a fragment header and a sample, or more fragments than the header counts. */
bool fragment_sizes(uint64_t limit, uint32_t element, uint64_t payload_bytes, uint64_t &chunk, uint32_t &count)
{
    if (element == 0 || limit <= KS_STREAM_FRAGMENT_HEADER_BYTES)
        return false;
    chunk = (limit - KS_STREAM_FRAGMENT_HEADER_BYTES) / element * element;
    if (chunk == 0)
        return false;
    const uint64_t fragments = (payload_bytes + chunk - 1) / chunk;
    if (fragments > UINT32_MAX)
        return false;
    count = static_cast<uint32_t>(fragments);
    return true;
}

/* A token that is exactly "*" or ">" makes the subject a pattern. */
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

/* ---- endpoints ---------------------------------------------------------------
 * "nats://" HOST-PART ["/" STREAM], the host part being [CREDENTIALS "@"]
 * SERVERS: the credentials run to its last "@", the servers are one server
 * or a comma-separated list. */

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

/* What goes before the "@": "USER:PASSWORD" (split at the first ":"), or a
 * token without one. The client is given them decoded, on their own: it
 * does not decode a URL's, and would prefer them to these. */
struct Credentials {
    bool given = false;
    bool is_token = false;
    std::string user; /* or the token */
    std::string password;
};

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

/* A failure the client reported, in its words: the status text, and the
 * detail of its last error when that adds something ("Authentication
 * Violation: Authorization Violation"), without the source location the
 * client puts in front. Read before any further client call can replace it. */
ks::OpenFailure client_failure(natsStatus status)
{
    ks::OpenFailure failure{status == NATS_NO_MEMORY ? KS_ERR_NOMEM : KS_ERR_INIT, static_cast<int>(status),
                            natsStatus_GetText(status)};
    natsStatus last = NATS_OK;
    const char *text = nats_GetLastError(&last);
    if (text == nullptr || last != status)
        return failure;
    std::string_view detail(text);
    const size_t located = detail.find("): ");
    if (!detail.empty() && detail.front() == '(' && located != std::string_view::npos)
        detail.remove_prefix(located + 3);
    if (!detail.empty() && detail != failure.reason)
        failure.reason.append(": ").append(detail);
    return failure;
}

const char *suffix_for(const ks_stream_header_t &h)
{
    return h.kind == KS_STREAM_KIND_EOS ? kEosSuffix : ks_stream_type_name(h.format);
}

ks_stream_t *open_stream(const char *endpoint, uint16_t format)
{
    if (endpoint == nullptr)
        ks::refuse_open("no endpoint given");
    if (ks_stream_element_size(KS_STREAM_KIND_DATA, format) == 0) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(format));
        ks::refuse_open(std::string("format code ") + code + " is not a wire format");
    }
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
    const size_t suffix_len = std::max(std::strlen(ks_stream_type_name(format)), sizeof kEosSuffix - 1);
    const size_t name_len = std::strlen(name);
    if (name_len > KS_STREAM_MAX_SUBJECT - 4 - suffix_len)
        ks::refuse_open("a stream name of " + std::to_string(name_len) + " characters makes subjects longer than " +
                        std::to_string(KS_STREAM_MAX_SUBJECT) + " characters");

    const std::string_view host_part(host, host_len);
    const bool hidden = slash != nullptr && std::strchr(slash, '@') != nullptr;
    const size_t at = host_part.rfind('@');
    const Credentials credentials = at == std::string_view::npos ? Credentials() : credentials_of(host_part.substr(0, at));
    const std::vector<std::string> urls =
        server_urls(at == std::string_view::npos ? host_part : host_part.substr(at + 1), hidden);

    auto stream = std::make_unique<ks_stream_t>();
    stream->stream_name.assign(name);

    natsOptions *raw_options = nullptr;
    natsStatus status = natsOptions_Create(&raw_options);
    if (status != NATS_OK)
        throw client_failure(status);
    OptionsPtr options(raw_options);
    /* The statuses of these setters are not checked: a URL the client cannot
     * use shows as a failed connect. */
    if (urls.size() == 1) {
        (void)natsOptions_SetURL(options.get(), urls.front().c_str());
    } else {
        std::vector<const char *> list;
        for (const std::string &url : urls)
            list.push_back(url.c_str());
        (void)natsOptions_SetServers(options.get(), list.data(), static_cast<int>(list.size()));
        /* Tried in the order given, so that a list names the preferred
         * server first (the client would shuffle it otherwise). */
        (void)natsOptions_SetNoRandomize(options.get(), true);
    }
    (void)natsOptions_SetAllowReconnect(options.get(), true);
    (void)natsOptions_SetMaxReconnect(options.get(), kMaxReconnect);
    (void)natsOptions_SetReconnectWait(options.get(), kReconnectWaitMs);
    (void)natsOptions_SetReconnectBufSize(options.get(), kReconnectBufBytes);
    if (credentials.given) {
        status = credentials.is_token
                     ? natsOptions_SetToken(options.get(), credentials.user.c_str())
                     : natsOptions_SetUserInfo(options.get(), credentials.user.c_str(), credentials.password.c_str());
        if (status != NATS_OK)
            throw client_failure(status);
    }

    natsConnection *raw_connection = nullptr;
    status = natsConnection_Connect(&raw_connection, options.get());
    ConnectionPtr connection(raw_connection);
    if (status != NATS_OK || !connection)
        throw client_failure(status);
    options.reset();

    stream->max_payload = natsConnection_GetMaxPayload(connection.get());
    stream->connection = std::move(connection);
    return stream.release();
}

/* Why this thread's last ks_stream_open() failed. */
thread_local ks::OpenFailure last_open_failure;

}  // namespace

extern "C" {

uint32_t ks_stream_element_size(uint16_t kind, uint16_t format)
{
    if (kind == KS_STREAM_KIND_EOS)
        return 0;
    const int type = ks::stream_type_by_code(format);
    return type < 0 ? 0 : ks::kSampleTypes[type].stride();
}

const char *ks_stream_type_name(uint16_t format)
{
    const int type = ks::stream_type_by_code(format);
    return type < 0 ? "UNKNOWN" : ks::kSampleTypes[type].subject_suffix;
}

ks_stream_t *ks_stream_open(const char *endpoint, uint16_t format)
{
    return ks::open_keeping_reason(last_open_failure, [&] { return open_stream(endpoint, format); });
}

const char *ks_stream_last_open_error(int *status, int *nats_status)
{
    return ks::report_open_failure(last_open_failure, status, nats_status);
}

natsConnection *ks_stream_connection(ks_stream_t *stream)
{
    return stream != nullptr ? stream->connection.get() : nullptr;
}

const char *ks_stream_name(const ks_stream_t *stream)
{
    return stream != nullptr ? stream->stream_name.c_str() : "";
}

void ks_stream_close(ks_stream_t *stream)
{
    delete stream;
}

int ks_stream_publish(ks_stream_t *stream, const char *suffix, const void *message, size_t length)
{
    if (stream == nullptr || suffix == nullptr || !stream->connection)
        return KS_ERR_SEND;
    if (length > static_cast<size_t>(INT_MAX))
        return KS_ERR_SEND;
    if (stream->subject[0] == '\0' || std::strcmp(suffix, stream->subject_suffix) != 0) {
        char subject[kSubjectBufBytes];
        const int wanted = std::snprintf(subject, sizeof subject, "iq.%s.%s", stream->stream_name.c_str(), suffix);
        if (wanted < 0 || static_cast<size_t>(wanted) >= sizeof subject || !is_valid_subject(subject))
            return KS_ERR_SEND;
        /* A suffix that made a valid subject is shorter than it. */
        std::memcpy(stream->subject, subject, static_cast<size_t>(wanted) + 1);
        std::snprintf(stream->subject_suffix, sizeof stream->subject_suffix, "%s", suffix);
    }
    const natsStatus status =
        natsConnection_Publish(stream->connection.get(), stream->subject, message, static_cast<int>(length));
    switch (status) {
    case NATS_OK: return KS_OK;
    case NATS_CONNECTION_CLOSED:
    case NATS_DRAINING: return KS_ERR_CLOSED;
    default: return KS_ERR_SEND;
    }
}

int ks_stream_publish_frame(ks_stream_t *stream, const ks_stream_header_t *header, const void *payload,
                            uint64_t payload_bytes)
{
    if (stream == nullptr || header == nullptr || (payload == nullptr && payload_bytes != 0))
        return KS_ERR_INVALID;
    const uint64_t limit = message_limit(stream);
    const auto *bytes = static_cast<const uint8_t *>(payload);
    const char *suffix = suffix_for(*header);

    if (payload_bytes <= limit && KS_STREAM_HEADER_BYTES <= limit - payload_bytes) {
        const uint64_t length = KS_STREAM_HEADER_BYTES + payload_bytes;
        if (payload_bytes == 0) {
            uint8_t message[KS_STREAM_HEADER_BYTES];
            encode_header(*header, message);
            return ks_stream_publish(stream, suffix, message, sizeof message);
        }
        MessageBuffer message = allocate_message(length);
        if (!message)
            return KS_ERR_NOMEM;
        encode_header(*header, message.get());
        std::memcpy(message.get() + KS_STREAM_HEADER_BYTES, bytes, static_cast<size_t>(payload_bytes));
        return ks_stream_publish(stream, suffix, message.get(), static_cast<size_t>(length));
    }

    const uint32_t element = ks_stream_element_size(header->kind, header->format);
    uint64_t chunk = 0;
    uint32_t count = 0;
    if (!fragment_sizes(limit, element, payload_bytes, chunk, count))
        return KS_ERR_INVALID;

    /* Every fragment but the last is a full chunk, so one buffer of the
     * largest fragment serves them all in turn. */
    const uint64_t largest = std::min(chunk, payload_bytes);
    MessageBuffer message = allocate_message(KS_STREAM_FRAGMENT_HEADER_BYTES + largest);
    if (!message)
        return KS_ERR_NOMEM;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = i * chunk;
        const uint64_t length = std::min(chunk, payload_bytes - offset);
        encode_fragment_header(*header, element, i, count, offset, length, message.get());
        std::memcpy(message.get() + KS_STREAM_FRAGMENT_HEADER_BYTES, bytes + offset, static_cast<size_t>(length));
        const int status = ks_stream_publish(stream, suffix, message.get(),
                                             static_cast<size_t>(KS_STREAM_FRAGMENT_HEADER_BYTES + length));
        if (status != KS_OK)
            return status;
    }
    return KS_OK;
}

int ks_stream_plan_block(ks_stream_t *stream, uint64_t n, double fs, double fc, uint16_t format,
                         ks_stream_plan_t *plan)
{
    if (stream == nullptr || plan == nullptr || n == 0)
        return KS_ERR_INVALID;
    const uint32_t element = ks_stream_element_size(KS_STREAM_KIND_DATA, format);
    if (element == 0 || !std::isfinite(fs) || !std::isfinite(fc))
        return KS_ERR_INVALID;
    if (n > UINT32_MAX / element)
        return KS_ERR_TOO_LARGE;

    ks_stream_plan_t p{};
    p.n = n;
    p.format = format;
    p.element_bytes = element;
    p.fs = fs;
    p.fc = fc;
    p.payload_bytes = n * element;
    const uint64_t limit = message_limit(stream);
    if (p.payload_bytes <= limit && KS_STREAM_HEADER_BYTES <= limit - p.payload_bytes) {
        p.messages = 1;
        p.header_bytes = KS_STREAM_HEADER_BYTES;
        p.chunk_bytes = p.payload_bytes;
    } else {
        if (!fragment_sizes(limit, element, p.payload_bytes, p.chunk_bytes, p.messages)) {
            ++stream->seq;
            return KS_ERR_INVALID;
        }
        p.header_bytes = KS_STREAM_FRAGMENT_HEADER_BYTES;
    }
    p.stride = p.header_bytes + p.chunk_bytes;
    p.buffer_bytes = uint64_t(p.messages) * p.header_bytes + p.payload_bytes;
    *plan = p;
    return KS_OK;
}

uint64_t ks_stream_plan_payload_offset(const ks_stream_plan_t *plan, uint32_t i)
{
    return uint64_t(i) * plan->stride + plan->header_bytes;
}

uint64_t ks_stream_plan_payload_length(const ks_stream_plan_t *plan, uint32_t i)
{
    return std::min(plan->chunk_bytes, plan->payload_bytes - uint64_t(i) * plan->chunk_bytes);
}

int ks_stream_publish_planned(ks_stream_t *stream, const ks_stream_plan_t *plan, uint8_t *buffer)
{
    return ks_stream_publish_planned_at(stream, plan, buffer, utc_now_ns());
}

int ks_stream_publish_planned_at(ks_stream_t *stream, const ks_stream_plan_t *plan, uint8_t *buffer,
                                 int64_t timestamp_ns)
{
    if (stream == nullptr || plan == nullptr || buffer == nullptr)
        return KS_ERR_INVALID;
    ks_stream_header_t header = data_header(stream, *plan);
    header.timestamp_ns = timestamp_ns;
    const char *suffix = suffix_for(header);
    if (plan->messages == 1) {
        encode_header(header, buffer);
        return ks_stream_publish(stream, suffix, buffer, static_cast<size_t>(plan->buffer_bytes));
    }
    for (uint32_t i = 0; i < plan->messages; ++i) {
        uint8_t *message = buffer + uint64_t(i) * plan->stride;
        const uint64_t length = ks_stream_plan_payload_length(plan, i);
        encode_fragment_header(header, plan->element_bytes, i, plan->messages, uint64_t(i) * plan->chunk_bytes,
                               length, message);
        const int status = ks_stream_publish(stream, suffix, message,
                                             static_cast<size_t>(KS_STREAM_FRAGMENT_HEADER_BYTES + length));
        if (status != KS_OK)
            return status;
    }
    return KS_OK;
}

int ks_stream_send_block(ks_stream_t *stream, const void *samples, uint64_t n, double fs, double fc,
                         uint16_t format)
{
    if (stream == nullptr || samples == nullptr)
        return KS_ERR_INVALID;
    ks_stream_plan_t plan;
    const int status = ks_stream_plan_block(stream, n, fs, fc, format, &plan);
    if (status != KS_OK)
        return status;
    const ks_stream_header_t header = data_header(stream, plan);
    return ks_stream_publish_frame(stream, &header, samples, plan.payload_bytes);
}

int ks_stream_send_eos(ks_stream_t *stream)
{
    if (stream == nullptr)
        return KS_ERR_INVALID;
    const ks_stream_header_t header = next_header(stream, KS_STREAM_KIND_EOS);
    return ks_stream_publish_frame(stream, &header, nullptr, 0);
}

int ks_stream_drain(ks_stream_t *stream, int32_t timeout_ms)
{
    if (stream == nullptr || !stream->connection)
        return KS_ERR_INVALID;
    natsConnection *connection = stream->connection.get();
    if (natsConnection_Drain(connection) != NATS_OK)
        return KS_ERR_SEND;
    /* Counted in nominal steps rather than measured time, so the wait a
     * budget allows is fixed: ceil(budget / 20) steps of 20 ms. The first
     * step is cut into sleeps that double from 50 us: a drain with nothing
     * left to flush is done after one round trip to the server, which a
     * whole step would hide behind 20 ms. */
    const int32_t budget = timeout_ms > 0 ? timeout_ms : kDefaultDrainBudgetMs;
    const int64_t step_us = int64_t(kDrainPollMs) * 1000;
    const int64_t budget_us = (int64_t(budget) + kDrainPollMs - 1) / kDrainPollMs * step_us;
    int64_t waited_us = 0;
    int64_t sleep_us = kDrainFirstSleepUs;
    for (;;) {
        if (natsConnection_IsClosed(connection))
            return KS_OK;
        if (waited_us >= budget_us)
            return KS_ERR_TIMEOUT;
        const int64_t this_sleep = waited_us < step_us ? std::min(sleep_us, step_us - waited_us) : step_us;
        std::this_thread::sleep_for(std::chrono::microseconds(this_sleep));
        waited_us += this_sleep;
        if (sleep_us < step_us)
            sleep_us *= 2;
    }
}

}  // extern "C"
