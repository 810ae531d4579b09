/* The connection a stream publishes on, and the publishing: sequence
 * numbers, time stamps, whole frames and fragments up to the server's
 * maximum message size, and the drain. The frame layout is in
 * frame_layout.cpp, the endpoint grammar in endpoint.cpp. */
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

#include "endpoint.h"
#include "frame_layout.h"
#include "open_failure.h"

namespace {

using ks::frame::encode_fragment_header;
using ks::frame::encode_header;
using ks::frame::fragment_sizes;
using ks::frame::suffix_for;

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

constexpr size_t kSubjectBufBytes = KS_STREAM_MAX_SUBJECT + 1;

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
    /* The layout of the last block size planned, and its subject suffix: a
     * stream sends blocks of one size over and over, and working the
     * layout out again costs a good part of a small frame's own work. The
     * server's limit, which the layout depends on, is fixed at open. */
    uint64_t planned_n = 0;
    ks_stream_plan_t planned{};
    const char *planned_suffix = nullptr;
};

namespace {

/* A frame header of `kind` with every variable field zero but the next
 * sequence number and the time stamp. */
ks_stream_header_t next_header(ks_stream_t *stream, uint16_t kind, int64_t timestamp_ns)
{
    ks_stream_header_t header{};
    header.kind = kind;
    header.version = KS_STREAM_VERSION;
    header.seq = stream->seq++;
    header.timestamp_ns = timestamp_ns;
    return header;
}

/* The header of the data frame a plan describes, taking the next sequence
 * number. */
ks_stream_header_t data_header(ks_stream_t *stream, const ks_stream_plan_t &plan, int64_t timestamp_ns)
{
    ks_stream_header_t header = next_header(stream, KS_STREAM_KIND_DATA, timestamp_ns);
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

ks_stream_t *open_stream(const char *endpoint, uint16_t format)
{
    if (endpoint == nullptr)
        ks::refuse_open("no endpoint given");
    if (ks_stream_element_size(KS_STREAM_KIND_DATA, format) == 0) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(format));
        ks::refuse_open(std::string("format code ") + code + " is not a wire format");
    }
    /* The longest suffix is the data's or the end-of-stream frame's. */
    const size_t suffix_len = std::max(std::strlen(ks_stream_type_name(format)), sizeof ks::frame::kEosSuffix - 1);
    const ks::endpoint::Endpoint parsed = ks::endpoint::parse(endpoint, suffix_len);
    const ks::endpoint::Credentials &credentials = parsed.credentials;
    const std::vector<std::string> &urls = parsed.urls;

    auto stream = std::make_unique<ks_stream_t>();
    stream->stream_name = parsed.stream_name;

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
        if (wanted < 0 || static_cast<size_t>(wanted) >= sizeof subject || !ks::endpoint::is_valid_subject(subject))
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
    if (n == stream->planned_n && format == stream->planned.format) {
        if (!std::isfinite(fs) || !std::isfinite(fc))
            return KS_ERR_INVALID;
        *plan = stream->planned;
        plan->fs = fs;
        plan->fc = fc;
        return KS_OK;
    }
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
    stream->planned = p;
    stream->planned_n = n;
    stream->planned_suffix = ks_stream_type_name(format);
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
    const ks_stream_header_t header = data_header(stream, *plan, timestamp_ns);
    const char *suffix = plan->format == stream->planned.format && stream->planned_suffix != nullptr
                             ? stream->planned_suffix
                             : suffix_for(header);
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
    const ks_stream_header_t header = data_header(stream, plan, utc_now_ns());
    return ks_stream_publish_frame(stream, &header, samples, plan.payload_bytes);
}

int ks_stream_send_eos(ks_stream_t *stream)
{
    if (stream == nullptr)
        return KS_ERR_INVALID;
    const ks_stream_header_t header = next_header(stream, KS_STREAM_KIND_EOS, utc_now_ns());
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
