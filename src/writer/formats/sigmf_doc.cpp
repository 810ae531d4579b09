/* The SigMF metadata document, built as a cJSON tree and printed whole. */
#include "sigmf_doc.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "formats.h"
#include "iso8601_stamp.h"

namespace ks {

namespace {

/* The SigMF version the documents follow. */
const char kSigmfVersion[] = "1.2.0";

/* The members of "global" the writer sets itself: a caller's copy would
 * contradict the samples (or, for the checksum, the data file). The
 * reader's lookup ignores letter case, so the check does too. */
const char *const kOwnedMembers[] = {
    "core:datatype", "core:version", "core:sample_rate", "core:sha512",
    "core:num_channels", "core:dataset", "core:trailing_bytes", "core:metadata_only",
};

struct JsonDeleter {
    void operator()(cJSON *doc) const noexcept { cJSON_Delete(doc); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct TextDeleter {
    void operator()(char *text) const noexcept { cJSON_free(text); }
};

/* cJSON reports a failed allocation by a null result; the document is
 * built in one go, so one check at the end of each step suffices. */
cJSON *need(cJSON *item)
{
    if (item == nullptr)
        throw std::bad_alloc();
    return item;
}

void add(cJSON *object, const char *name, cJSON *item)
{
    need(item);
    if (!cJSON_AddItemToObject(object, name, item)) {
        cJSON_Delete(item);
        throw std::bad_alloc();
    }
}

void append(cJSON *array, cJSON *item)
{
    need(item);
    if (!cJSON_AddItemToArray(array, item)) {
        cJSON_Delete(item);
        throw std::bad_alloc();
    }
}

}  // namespace

bool iso8601_can_write(Timestamp t0)
{
    return iso8601_can_stamp(t0.seconds, t0.nanoseconds);
}

std::string iso8601(Timestamp t0)
{
    return iso8601_stamp(t0.seconds, t0.nanoseconds);
}

bool is_writers_member(const char *name)
{
    for (const char *owned : kOwnedMembers) {
        if (strcasecmp(name, owned) == 0)
            return true;
    }
    return false;
}

void check_sigmf_metadata(const std::string &json)
{
    if (json.empty())
        return;
    JsonPtr doc(cJSON_Parse(json.c_str()));
    if (!doc || !cJSON_IsObject(doc.get()))
        refuse_options("metadata must be a JSON object");
    for (const cJSON *m = doc->child; m != nullptr; m = m->next) {
        for (const char *owned : kOwnedMembers) {
            if (m->string != nullptr && strcasecmp(m->string, owned) == 0)
                refuse_options(std::string("metadata: ") + owned + " is the writer's to set, from the capture");
        }
    }
}

SigmfDocument::SigmfDocument(const CaptureSpec &spec, std::string dataset)
    : datatype_(sigmf_datatype(spec)), fs_(spec.fs), metadata_json_(spec.metadata_json), dataset_(std::move(dataset))
{
    if (spec.has_fc || spec.has_t0)
        segments_.push_back(Segment{0, spec.has_fc, spec.fc, spec.has_t0, spec.t0});
    else
        segments_.push_back(Segment{0, false, 0.0, false, Timestamp()});
}

void SigmfDocument::add_capture(uint64_t start, bool has_fc, double fc, bool has_t0, Timestamp t0)
{
    if (!segments_.empty() && start < segments_.back().start)
        refuse_options("capture segments go in the order of their samples: " + std::to_string(start) +
                       " comes before the last one's start, " + std::to_string(segments_.back().start));
    const Segment segment{start, has_fc, fc, has_t0, t0};
    if (!segments_.empty() && segments_.back().start == start)
        segments_.back() = segment;
    else
        segments_.push_back(segment);
    dirty = true;
}

void SigmfDocument::annotate(uint64_t start, uint64_t count, std::string comment)
{
    annotations_.push_back(Annotation{start, count, std::move(comment)});
    dirty = true;
}

std::string SigmfDocument::render(const std::string &sha512_hex) const
{
    JsonPtr doc(need(cJSON_CreateObject()));
    cJSON *global = need(cJSON_CreateObject());
    add(doc.get(), "global", global);
    add(global, "core:datatype", cJSON_CreateString(datatype_.c_str()));
    add(global, "core:version", cJSON_CreateString(kSigmfVersion));
    add(global, "core:num_channels", cJSON_CreateNumber(1));
    if (fs_ > 0.0)
        add(global, "core:sample_rate", cJSON_CreateNumber(fs_));
    if (!dataset_.empty())
        add(global, "core:dataset", cJSON_CreateString(dataset_.c_str()));
    if (!metadata_json_.empty()) {
        /* Checked at open: an object whose members are the caller's own. */
        JsonPtr extra(need(cJSON_Parse(metadata_json_.c_str())));
        while (cJSON *m = extra->child) {
            cJSON_DetachItemViaPointer(extra.get(), m);
            const std::string name = m->string;
            add(global, name.c_str(), m);
        }
    }
    if (!sha512_hex.empty())
        add(global, "core:sha512", cJSON_CreateString(sha512_hex.c_str()));

    cJSON *captures = need(cJSON_CreateArray());
    add(doc.get(), "captures", captures);
    for (const Segment &s : segments_) {
        cJSON *c = need(cJSON_CreateObject());
        append(captures, c);
        add(c, "core:sample_start", cJSON_CreateNumber(static_cast<double>(s.start)));
        if (s.has_fc)
            add(c, "core:frequency", cJSON_CreateNumber(s.fc));
        if (s.has_t0)
            add(c, "core:datetime", cJSON_CreateString(iso8601(s.t0).c_str()));
    }
    cJSON *annotations = need(cJSON_CreateArray());
    add(doc.get(), "annotations", annotations);
    for (const Annotation &a : annotations_) {
        cJSON *item = need(cJSON_CreateObject());
        append(annotations, item);
        add(item, "core:sample_start", cJSON_CreateNumber(static_cast<double>(a.start)));
        add(item, "core:sample_count", cJSON_CreateNumber(static_cast<double>(a.count)));
        add(item, "core:comment", cJSON_CreateString(a.comment.c_str()));
    }
    std::unique_ptr<char, TextDeleter> text(cJSON_Print(doc.get()));
    if (!text)
        throw std::bad_alloc();
    return std::string(text.get()) + "\n";
}

}  // namespace ks
