/* The SigMF metadata document, built as a cJSON tree and printed whole. */
#include "sigmf_doc.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <utility>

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

// Deleting the root frees every item attached below it, so only the root of a tree is held in a
// JsonPtr; attached children stay plain pointers.
struct JsonDeleter {
    void operator()(cJSON *doc) const noexcept { cJSON_Delete(doc); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// cJSON_Print allocates its text through cJSON's own allocation hooks, so the text goes back
// through cJSON_free rather than delete.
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

// Takes ownership of `item` whatever happens: the tree owns it on success, and on failure it is
// freed here because no parent would. A null item, meaning its creation failed, throws before
// anything is attached.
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

/* A number as text that reads back as the same double. cJSON's own
 * printing stops at 15 digits whenever 17 are within its tolerance, which
 * changes a frequency or an integer of 16 digits without a word. */
cJSON *number(double v)
{
    return need(cJSON_CreateRaw(shortest_number(v).c_str()));
}

cJSON *count(uint64_t v)
{
    return need(cJSON_CreateRaw(std::to_string(v).c_str()));
}

/* Gives every number in `node`'s members and elements the text of number(). */
void keep_numbers_exact(cJSON *node)
{
    for (cJSON *item = node->child; item != nullptr;) {
        cJSON *next = item->next;
        if (cJSON_IsNumber(item)) {
            cJSON *exact = number(item->valuedouble);
            /* The member's name goes with its place. */
            exact->string = std::exchange(item->string, nullptr);
            if (!cJSON_ReplaceItemViaPointer(node, item, exact)) {
                cJSON_Delete(exact);
                throw std::bad_alloc();
            }
        } else if (cJSON_IsArray(item) || cJSON_IsObject(item)) {
            keep_numbers_exact(item);
        }
        item = next;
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

const char *owned_member(size_t index)
{
    return index < sizeof kOwnedMembers / sizeof kOwnedMembers[0] ? kOwnedMembers[index] : nullptr;
}

// Compares whole names, so "CORE:SHA512" matches but "core:sha512x" does not. `name` must not be
// null.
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
    // Only top-level members are compared; the same name inside a nested object passes.
    for (const cJSON *m = doc->child; m != nullptr; m = m->next) {
        for (const char *owned : kOwnedMembers) {
            if (m->string != nullptr && strcasecmp(m->string, owned) == 0)
                refuse_options(std::string("metadata: ") + owned + " is the writer's to set, from the capture");
        }
    }
}

namespace {

/* The caller's members, their values as the JSON text they were given in. */
void add_members(cJSON *object, const Members &members)
{
    for (const auto &m : members)
        add(object, m.first.c_str(), need(cJSON_CreateRaw(m.second.c_str())));
}

}  // namespace

SigmfDocument::SigmfDocument(const CaptureSpec &spec, std::string dataset)
    : datatype_(sigmf_datatype(spec)), fs_(spec.fs), metadata_json_(spec.metadata_json), dataset_(std::move(dataset))
{
    if (spec.has_fc || spec.has_t0)
        segments_.push_back(Segment{0, spec.has_fc, spec.fc, spec.has_t0, spec.t0, Members()});
    else
        segments_.push_back(Segment{0, false, 0.0, false, Timestamp(), Members()});
    if (!metadata_json_.empty()) {
        JsonPtr extra(cJSON_Parse(metadata_json_.c_str()));
        const cJSON *offset = extra ? cJSON_GetObjectItem(extra.get(), "core:offset") : nullptr;
        if (cJSON_IsNumber(offset) && offset->valuedouble > 0.0 && offset->valuedouble < 9007199254740992.0 &&
            offset->valuedouble == static_cast<double>(static_cast<uint64_t>(offset->valuedouble)))
            offset_ = static_cast<uint64_t>(offset->valuedouble);
    }
}

void SigmfDocument::add_capture(uint64_t start, bool has_fc, double fc, bool has_t0, Timestamp t0,
                                const Members &members)
{
    if (!segments_.empty() && start < segments_.back().start)
        refuse_options("capture segments go in the order of their samples: " + std::to_string(start) +
                       " comes before the last one's start, " + std::to_string(segments_.back().start));
    const Segment segment{start, has_fc, fc, has_t0, t0, members};
    if (!segments_.empty() && segments_.back().start == start)
        segments_.back() = segment;
    else
        segments_.push_back(segment);
    dirty = true;
}

bool SigmfDocument::segments_due() const
{
    /* Up to this many segments, each is written as it comes. */
    constexpr size_t kWrittenEach = 256;
    /* Beyond, a batch is at least this fraction of those written before. */
    constexpr size_t kBatchFraction = 8;
    const size_t n = segments_.size();
    return n <= kWrittenEach || n - segments_written_ >= segments_written_ / kBatchFraction;
}

void SigmfDocument::annotate(uint64_t start, uint64_t count, const std::string *comment, const Members &members)
{
    annotations_.push_back(Annotation{start, count, comment != nullptr, comment != nullptr ? *comment : std::string(),
                                      members});
    dirty = true;
}

std::string SigmfDocument::render(const std::string &sha512_hex) const
{
    JsonPtr doc(need(cJSON_CreateObject()));
    cJSON *global = need(cJSON_CreateObject());
    add(doc.get(), "global", global);
    add(global, "core:datatype", cJSON_CreateString(datatype_.c_str()));
    add(global, "core:version", cJSON_CreateString(kSigmfVersion));
    add(global, "core:num_channels", count(1));
    if (fs_ > 0.0)
        add(global, "core:sample_rate", number(fs_));
    if (!dataset_.empty())
        add(global, "core:dataset", cJSON_CreateString(dataset_.c_str()));
    if (!metadata_json_.empty()) {
        /* Checked at open: an object whose members are the caller's own. */
        JsonPtr extra(need(cJSON_Parse(metadata_json_.c_str())));
        keep_numbers_exact(extra.get());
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
        add(c, "core:sample_start", count(offset_ + s.start));
        if (s.has_fc)
            add(c, "core:frequency", number(s.fc));
        if (s.has_t0)
            add(c, "core:datetime", cJSON_CreateString(iso8601(s.t0).c_str()));
        add_members(c, s.members);
    }
    cJSON *annotations = need(cJSON_CreateArray());
    add(doc.get(), "annotations", annotations);
    for (const Annotation &a : annotations_) {
        cJSON *item = need(cJSON_CreateObject());
        append(annotations, item);
        add(item, "core:sample_start", count(offset_ + a.start));
        if (a.count != IQFILE_WRITE_NO_COUNT)
            add(item, "core:sample_count", count(a.count));
        if (a.has_comment)
            add(item, "core:comment", cJSON_CreateString(a.comment.c_str()));
        add_members(item, a.members);
    }
    std::unique_ptr<char, TextDeleter> text(cJSON_Print(doc.get()));
    if (!text)
        throw std::bad_alloc();
    return std::string(text.get()) + "\n";
}

}  // namespace ks
