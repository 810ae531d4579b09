/* Why a sink or a stream did not open, as a native caller asks it: the
 * reason is the calling thread's own, replaced by its next open, and covers
 * the arguments Python never passes (a sample type number out of range, a
 * format code that is no wire format, a null endpoint). None of these
 * opens reaches the network. */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "ks_sink.h"
#include "stream.h"

namespace {

struct Reason {
    std::string text;
    int status;
    int nats_status;
};

Reason sink_reason()
{
    int status = 1;
    int nats_status = 1;
    const char *text = ks_wfm_stream_sink_last_open_error(&status, &nats_status);
    return {text, status, nats_status};
}

TEST(SinkOpenError, RefusedArgumentsAreNamed)
{
    struct Case {
        const char *endpoint;
        uint32_t sample_type;
        const char *said;
    };
    const Case cases[] = {
        {nullptr, KS_WFM_STYPE_CI16, "no endpoint given"},
        {"nats://127.0.0.1:1/iq", 16, "sample type 16 is not one of the wire types 0 to 4"},
        {"nats://127.0.0.1:1/iq", 8, "sample type i16 is real-valued"},
        {"nats://127.0.0.1:1/iq", 12, "sample type cu8 is unsigned"},
        {"nats://127.0.0.1:99999/iq", KS_WFM_STYPE_CF32, "impossible server port '99999'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ks_wfm_stream_sink_open(c.endpoint, c.sample_type), nullptr);
        const Reason r = sink_reason();
        EXPECT_NE(r.text.find(c.said), std::string::npos) << r.text;
        EXPECT_EQ(r.status, KS_ERR_INVALID) << c.said;
        EXPECT_EQ(r.nats_status, 0) << c.said;
    }
}

TEST(SinkOpenError, TheStreamLayerSaysWhyItself)
{
    EXPECT_EQ(ks_stream_open("nats://127.0.0.1:1/iq", 0x4653 /* "SF": scalar, never on the wire */), nullptr);
    int status = 0;
    const std::string text = ks_stream_last_open_error(&status, nullptr);
    EXPECT_EQ(text, "format code 0x4653 is not a wire format");
    EXPECT_EQ(status, KS_ERR_INVALID);
    /* Out-arguments are optional. */
    EXPECT_STREQ(ks_stream_last_open_error(nullptr, nullptr), text.c_str());
}

TEST(SinkOpenError, EachThreadKeepsItsOwnReason)
{
    std::promise<void> first_failed;
    std::promise<void> second_failed;
    std::string first_reason;
    std::thread first([&] {
        EXPECT_EQ(ks_wfm_stream_sink_open("tcp://127.0.0.1:1/iq", KS_WFM_STYPE_CI16), nullptr);
        first_failed.set_value();
        second_failed.get_future().wait();
        first_reason = sink_reason().text;
    });
    first_failed.get_future().wait();
    std::thread second([&] {
        EXPECT_EQ(ks_wfm_stream_sink_open("nats://127.0.0.1:1/a.*", KS_WFM_STYPE_CI16), nullptr);
        EXPECT_NE(sink_reason().text.find("wildcard"), std::string::npos);
        second_failed.set_value();
    });
    second.join();
    first.join();
    EXPECT_NE(first_reason.find("does not start with \"nats://\""), std::string::npos) << first_reason;
}

TEST(SinkOpenError, TheNextOpenReplacesTheReason)
{
    EXPECT_EQ(ks_wfm_stream_sink_open("nats://127.0.0.1:0/iq", KS_WFM_STYPE_CI16), nullptr);
    EXPECT_NE(sink_reason().text.find("'0'"), std::string::npos);
    EXPECT_EQ(ks_wfm_stream_sink_open("nats://127.0.0.1:1,/iq", KS_WFM_STYPE_CI16), nullptr);
    EXPECT_EQ(sink_reason().text, "malformed server list (entry '')");
}

}  // namespace
