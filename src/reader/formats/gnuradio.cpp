/* GNU Radio metadata files, as its file meta sink writes them: the samples
 * in segments, each described by a header (a dictionary of serialised
 * values, see gnuradio_values.h) and an optional dictionary of extras.
 *
 * Header members read:
 *   strt     bytes from the header's start to its segment's samples (header
 *            and extras); in a detached header file, the record's length
 *   bytes    bytes of samples in the segment; 0 while the segment is still
 *            being written (the sink fills it in when it begins the next
 *            segment or closes the file)
 *   size     bytes of one item (a vector item holds several samples)
 *   type     the item's component: 0 byte, 1 short, 2 int, 3 long,
 *            4 long long, 5 float, 6 double
 *   cplx     true for complex items (I then Q)
 *   rx_rate  samples per second
 *   rx_time  (whole seconds, fraction) since the UNIX epoch
 * Extras: rx_freq, the centre frequency, and whatever else the sink was
 * given; those and any other header member are carried as
 * "gnuradio:NAME" members of the segment.
 *
 * Attached headers sit in the file before their segments; detached ones
 * are the records of NAME.hdr beside the samples file NAME, whose segments
 * follow one another with nothing between them. The samples are in the
 * writing machine's byte order, taken as little-endian.
 *
 * The sink begins a header at each new rate or time tag, at every other
 * tag, and every max_segment_size items. The last two carry the sink's
 * last time on, repeated or run on by the items since: such a time is no
 * new time of the segment's own, and the segment's time runs on from the
 * last one that has one (the sink runs a repeated time on from where its
 * header stood, not from where the segment starts). A time of 0 is the
 * sink's "none given".
 *
 * The segments are described in a SigMF document (Reader.metadata), one
 * capture per change of rate, frequency, time or extras. */
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "formats.h"
#include "gnuradio_values.h"
#include "iso8601_stamp.h"
#include "split_seconds.h"

namespace ks {

namespace {

/* The sink's item components, by its type numbers. */
enum ItemType : int64_t { kByte = 0, kShort = 1, kInt = 2, kLong = 3, kLongLong = 4, kFloat = 5, kDouble = 6 };

/* Header and extras are read (and parsed) up to this many bytes; extras
 * beyond are skipped, their samples still found. */
constexpr size_t kHeaderReadBytes = 64 * 1024;

/* The members of a header that the reader reads itself. */
const char *const kHeaderMembers[] = {"strt", "bytes", "size", "type", "cplx", "rx_rate", "rx_time", "version"};

/* Two stamps this close are one time: the sink adds the items since as a
 * double fraction of a second. */
constexpr int64_t kSameTimeNs = 100;

struct JsonDeleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

/* What one header says. */
struct Header {
    uint64_t strt = 0;
    uint64_t bytes = 0;
    uint64_t item_size = 0;
    int64_t type = 0;
    bool complex = false;
    bool has_rate = false;
    double rate = 0.0;
    bool has_time = false;  /* a time other than 0 */
    int64_t time_ns = 0;
    bool has_freq = false;
    double freq = 0.0;
    /* The segment's other members, as "gnuradio:NAME": JSON. */
    JsonPtr fields;
};

enum class Found { header, incomplete, none };

bool is_read_here(const std::string &name)
{
    for (const char *m : kHeaderMembers) {
        if (name == m)
            return true;
    }
    return false;
}

/* rx_time as nanoseconds since the epoch: (seconds, fraction), either of
 * any numeric kind. False for anything else, or out of range. */
bool time_of(const GrValue &v, int64_t *ns)
{
    if ((v.kind != GrValue::Kind::tuple && v.kind != GrValue::Kind::vector) || v.items.size() != 2)
        return false;
    double fraction = 0.0;
    if (!gr_number(v.items[1], &fraction) || !std::isfinite(fraction) || std::fabs(fraction) > 1e9)
        return false;
    int64_t seconds = 0;
    const GrValue &s = v.items[0];
    if (s.kind == GrValue::Kind::integer)
        seconds = s.integer;
    else if (s.kind == GrValue::Kind::unsigned_integer && s.unsigned_integer <= static_cast<uint64_t>(INT64_MAX))
        seconds = static_cast<int64_t>(s.unsigned_integer);
    else
        return false;
    int64_t whole = 0;
    uint32_t nanoseconds = 0;
    split_seconds(fraction, &whole, &nanoseconds);
    const int64_t limit = INT64_MAX / 1000000000 - 1;
    if (seconds > limit || seconds < -limit || whole > limit - seconds || whole < -limit - seconds)
        return false;
    *ns = (seconds + whole) * 1000000000 + nanoseconds;
    return true;
}

/* Nanoseconds since the epoch as whole seconds (rounded down) and the rest. */
void split_ns(int64_t ns, int64_t *seconds, uint32_t *nanoseconds)
{
    *seconds = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
    *nanoseconds = static_cast<uint32_t>(ns - *seconds * 1000000000);
}

/* Adds `name`: `value` (a new item) to `object`; false when memory ran out. */
bool add_field(cJSON *object, const std::string &name, cJSON *value)
{
    if (value == nullptr)
        return false;
    if (!cJSON_AddItemToObject(object, name.c_str(), value)) {
        cJSON_Delete(value);
        return false;
    }
    return true;
}

/* The members of a dictionary other than those read here, into `fields`;
 * optional metadata: what memory does not allow is left out. */
void carry_members(const GrValue &dict, cJSON *fields)
{
    for (size_t i = 0; i + 1 < dict.items.size(); i += 2) {
        const GrValue &key = dict.items[i];
        if (key.kind != GrValue::Kind::symbol || is_read_here(key.bytes) || key.bytes == "rx_freq")
            continue;
        const std::string name = "gnuradio:" + key.bytes;
        if (cJSON_GetObjectItemCaseSensitive(fields, name.c_str()) == nullptr)
            (void)add_field(fields, name, gr_to_json(dict.items[i + 1]));
    }
}

/* Reads the header at byte `at` of `f` (whose length is `end`). `header`
 * when it is whole and well formed; `incomplete` when the file ends inside
 * it (its writer may not have finished it); `none` when what is there is
 * no header. */
Found read_header(std::FILE *f, uint64_t at, uint64_t end, Header &h)
{
    if (at >= end)
        return Found::incomplete;
    const uint64_t avail = end - at;
    const size_t want = avail < kHeaderReadBytes ? static_cast<size_t>(avail) : kHeaderReadBytes;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[want]);
    if (!buf)
        return Found::incomplete;
    const ssize_t got = pread(fileno(f), buf.get(), want, static_cast<off_t>(at));
    if (got <= 0)
        return Found::incomplete;
    const size_t n = static_cast<size_t>(got);

    GrValue dict;
    size_t used = 0;
    const GrParse parsed = gr_parse_value(buf.get(), n, dict, used);
    if (parsed == GrParse::truncated)
        return n < kHeaderReadBytes ? Found::incomplete : Found::none;
    if (parsed != GrParse::ok || dict.kind != GrValue::Kind::dict)
        return Found::none;
    const GrValue *strt = gr_dict_get(dict, "strt");
    const GrValue *bytes = gr_dict_get(dict, "bytes");
    const GrValue *size = gr_dict_get(dict, "size");
    const GrValue *type = gr_dict_get(dict, "type");
    const GrValue *cplx = gr_dict_get(dict, "cplx");
    if (strt == nullptr || bytes == nullptr || size == nullptr || type == nullptr || cplx == nullptr ||
        !gr_count(*strt, &h.strt) || !gr_count(*bytes, &h.bytes) || !gr_count(*size, &h.item_size) ||
        type->kind != GrValue::Kind::integer || cplx->kind != GrValue::Kind::boolean || h.strt < used)
        return Found::none;
    h.type = type->integer;
    h.complex = cplx->boolean;
    if (const GrValue *rate = gr_dict_get(dict, "rx_rate"))
        h.has_rate = gr_number(*rate, &h.rate) && std::isfinite(h.rate) && h.rate > 0.0;
    if (const GrValue *t = gr_dict_get(dict, "rx_time"))
        h.has_time = time_of(*t, &h.time_ns) && h.time_ns != 0;

    h.fields.reset(cJSON_CreateObject());
    if (h.fields)
        carry_members(dict, h.fields.get());
    /* The extras fill the rest of the header's length; a dictionary that
     * is not there, or not whole, is no extras. */
    if (h.strt > used && h.strt <= n) {
        GrValue extras;
        size_t extras_used = 0;
        if (gr_parse_value(buf.get() + used, static_cast<size_t>(h.strt) - used, extras, extras_used) == GrParse::ok) {
            if (const GrValue *freq = gr_dict_get(extras, "rx_freq"))
                h.has_freq = gr_number(*freq, &h.freq) && std::isfinite(h.freq);
            if (h.fields)
                carry_members(extras, h.fields.get());
        }
    }
    if (h.strt > avail)
        return Found::incomplete;
    return Found::header;
}

uint64_t file_length(std::FILE *f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

/* The reader's component type for the sink's item type; -1 for those it
 * does not read. */
int component_of(int64_t type)
{
    switch (type) {
    case kFloat: return 0;
    case kDouble: return 1;
    case kInt: return 2;
    case kShort: return 3;
    case kByte: return 4;
    default: return -1;
    }
}

std::string datatype_name(int32_t component_type, bool complex)
{
    const SampleType &t = kSampleTypes[sample_type_of(component_type, complex)];
    return std::string(t.sigmf) + (t.component_bytes > 1 ? "_le" : "");
}

/* One segment: where its header and samples lie and what is known of its
 * length. */
struct Segment {
    uint64_t header_at = 0;   /* in the header file */
    uint64_t record_bytes = 0;/* the header's length there (strt) */
    uint64_t data_at = 0;     /* in the samples file */
    uint64_t declared = 0;    /* its bytes, once closed */
    bool closed = false;
    uint64_t on_disk = 0;     /* bytes of it in the samples file now */
    uint64_t first = 0;       /* index of its first sample */

    bool complete() const { return closed && on_disk == declared; }
};

class GnuradioContainer : public Container {
public:
    GnuradioContainer(std::string header_path, FilePtr header_file)
        : header_path_(std::move(header_path)), header_file_(std::move(header_file))
    {
    }

    int32_t file_type() const override { return IQFILE_FTYPE_GNURADIO; }
    uint64_t read(ks_iqfile &r, uint64_t c, uint8_t *out) override;
    int seek(ks_iqfile &r, uint64_t index) override;
    uint64_t count(ks_iqfile &) override { return total_; }
    uint64_t readable(ks_iqfile &r) override
    {
        settle_read_ahead(r);
        return total_ > r.position ? total_ - r.position : 0;
    }
    uint64_t follow_poll(ks_iqfile &r, uint64_t c, uint8_t *out) override
    {
        settle_read_ahead(r);
        try {
            refresh(r);
        } catch (...) {
            /* Out of memory for a new segment: what is known stands, and
             * the next poll tries again. */
        }
        return read(r, c, out);
    }
    bool end_marked(const ks_iqfile &) const override { return ended_; }
    std::string end_marker_file() const override { return header_file_ ? header_path_ : std::string(); }

    /* Reads the first header and every one after it that is there. */
    void open(ks_iqfile &r);

private:
    std::FILE *headers(ks_iqfile &r) const { return header_file_ ? header_file_.get() : r.file.get(); }
    bool detached() const { return static_cast<bool>(header_file_); }
    uint64_t stride(const ks_iqfile &r) const { return stride_of(r); }
    uint64_t samples_of(const ks_iqfile &r, const Segment &s) const { return s.on_disk / stride(r); }

    /* Brings the segments up to what the files hold now. */
    void refresh(ks_iqfile &r);
    /* Closes the last segment when its header (or what follows it) says it
     * is, and measures what of it is on disk. */
    void update_last(ks_iqfile &r, uint64_t data_end);
    /* Takes in the header after the last segment, when it is there. */
    bool take_next(ks_iqfile &r);
    void add_segment(ks_iqfile &r, Segment s, const Header &h);
    void describe(ks_iqfile &r, const Segment &s, const Header &h);
    void publish(ks_iqfile &r);

    std::string header_path_;
    FilePtr header_file_;     /* detached only */
    std::vector<Segment> segs_;
    size_t cur_ = 0;          /* the segment the stream stands in */
    uint64_t total_ = 0;
    bool ended_ = false;      /* a header this reader cannot go on past */

    /* The first header's item, which every segment must share. */
    uint64_t item_size_ = 0;
    int64_t item_type_ = 0;
    bool complex_ = false;

    /* The last header's own time and rate, which the next one is told
     * apart from. */
    bool last_has_time_ = false;
    int64_t last_time_ns_ = 0;
    double last_rate_ = 0.0;
    /* The description: the document and the last capture put in it. */
    JsonPtr doc_;
    std::string last_capture_;
};

void GnuradioContainer::open(ks_iqfile &r)
{
    std::FILE *hf = headers(r);
    Header h;
    const Found found = read_header(hf, 0, file_length(hf), h);
    if (found != Found::header)
        refuse(header_path_ + (found == Found::incomplete ? ": its first GNU Radio header is cut short"
                                           : ": its first GNU Radio header is damaged"));
    const int component = component_of(h.type);
    if (component < 0)
        refuse("GNU Radio items of type " + std::to_string(h.type) +
               (h.type == kLong || h.type == kLongLong ? " (64-bit integers)" : "") +
               " are not read: only byte, short, int, float and double items are");
    r.component_type = component;
    r.sample_mode = h.complex ? IQFILE_MODE_COMPLEX : IQFILE_MODE_SCALAR;
    r.endian = IQFILE_ENDIAN_LE;
    r.sample_type_source = IQFILE_STYPE_FROM_CONTENT;
    if (h.item_size == 0 || h.item_size % stride(r) != 0)
        refuse("a GNU Radio item of " + std::to_string(h.item_size) + " bytes holds no whole number of " +
               kSampleTypes[sample_type_of(component, h.complex)].name + " samples");
    item_size_ = h.item_size;
    item_type_ = h.type;
    complex_ = h.complex;
    if (h.has_rate) {
        r.fs = h.rate;
        r.fs_source = IQFILE_FS_RX_RATE;
    }
    if (h.has_freq) {
        r.fc = h.freq;
        r.fc_source = IQFILE_FC_RX_FREQ;
    }
    if (h.has_time) {
        split_ns(h.time_ns, &r.t0_seconds, &r.t0_nanoseconds);
        r.t0 = static_cast<double>(r.t0_seconds) + r.t0_nanoseconds * 1e-9;
        r.t0_source = IQFILE_T0_RX_TIME;
        r.t0_exact = true;
    }

    doc_.reset(cJSON_CreateObject());
    cJSON *global = doc_ ? cJSON_AddObjectToObject(doc_.get(), "global") : nullptr;
    if (global != nullptr) {
        cJSON_AddStringToObject(global, "core:datatype", datatype_name(component, h.complex).c_str());
        if (h.has_rate)
            cJSON_AddNumberToObject(global, "core:sample_rate", h.rate);
        cJSON_AddArrayToObject(doc_.get(), "captures");
        cJSON_AddArrayToObject(doc_.get(), "annotations");
    }

    Segment first;
    first.record_bytes = h.strt;
    first.data_at = detached() ? 0 : h.strt;
    add_segment(r, first, h);
    refresh(r);
    if (fseeko(r.file.get(), static_cast<off_t>(segs_[0].data_at), SEEK_SET) != 0)
        refuse_os(errno != 0 ? errno : EIO, header_path_);
    r.data_offset = static_cast<int64_t>(segs_[0].data_at);

    /* Bytes that are no whole sample: the rest of each segment, and what
     * follows the last one without being a header. */
    uint64_t trailing = 0;
    for (const Segment &s : segs_)
        trailing += s.on_disk % stride(r);
    const Segment &last = segs_.back();
    const uint64_t end = file_length(r.file.get());
    if (!detached() && last.complete() && end > last.data_at + last.declared)
        trailing += end - (last.data_at + last.declared);
    r.trailing_bytes = trailing;
}

void GnuradioContainer::add_segment(ks_iqfile &r, Segment s, const Header &h)
{
    s.closed = false;
    s.declared = h.bytes;
    if (!segs_.empty()) {
        const Segment &prev = segs_.back();
        s.first = prev.first + prev.declared / stride(r);
    }
    segs_.push_back(s);
    describe(r, segs_.back(), h);
}

/* Puts segment `s` (the last) in the description, as header `h` states
 * it: a capture when anything but its length changed. */
void GnuradioContainer::describe(ks_iqfile &r, const Segment &s, const Header &h)
{
    /* A time of the segment's own, rather than the sink's last one
     * carried on: repeated, or run on by the previous segment's samples
     * (its length final by now) from where its header stood. */
    bool own_time = h.has_time;
    if (own_time && segs_.size() > 1) {
        const uint64_t since_samples = segs_[segs_.size() - 2].declared / stride(r);
        int64_t carried = last_has_time_ ? last_time_ns_ : 0;
        const bool repeated = last_has_time_ && h.time_ns == last_time_ns_;
        bool run_on = false;
        if (last_rate_ > 0.0) {
            const double since = static_cast<double>(since_samples) / last_rate_ * 1e9;
            if (since < 9e18 && static_cast<double>(carried) + since < 9e18) {
                carried += static_cast<int64_t>(std::llround(since));
                run_on = h.time_ns >= carried - kSameTimeNs && h.time_ns <= carried + kSameTimeNs;
            }
        }
        own_time = !repeated && !run_on;
    }
    last_has_time_ = h.has_time;
    last_time_ns_ = h.time_ns;
    last_rate_ = h.has_rate ? h.rate : 0.0;

    if (!doc_)
        return;
    /* What the capture says beyond where and when it starts, to tell
     * whether anything changed. */
    JsonPtr body(cJSON_CreateObject());
    if (!body)
        return;
    if (h.has_freq)
        cJSON_AddNumberToObject(body.get(), "core:frequency", h.freq);
    if (h.has_rate)
        cJSON_AddNumberToObject(body.get(), "gnuradio:rx_rate", h.rate);
    if (h.fields) {
        for (const cJSON *item = h.fields->child; item != nullptr; item = item->next)
            (void)add_field(body.get(), item->string, cJSON_Duplicate(item, 1));
    }
    char *text = cJSON_PrintUnformatted(body.get());
    const std::string described = text != nullptr ? text : "";
    cJSON_free(text);
    if (segs_.size() > 1 && !own_time && described == last_capture_)
        return;
    last_capture_ = described;

    JsonPtr capture(cJSON_CreateObject());
    if (!capture || !add_field(capture.get(), "core:sample_start", cJSON_CreateNumber(static_cast<double>(s.first))))
        return;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    split_ns(h.time_ns, &seconds, &nanoseconds);
    if (own_time && iso8601_can_stamp(seconds, nanoseconds))
        cJSON_AddStringToObject(capture.get(), "core:datetime", iso8601_stamp(seconds, nanoseconds).c_str());
    while (body->child != nullptr) {
        cJSON *item = cJSON_DetachItemViaPointer(body.get(), body->child);
        if (!cJSON_AddItemToObject(capture.get(), item->string, item))
            cJSON_Delete(item);
    }
    cJSON *captures = cJSON_GetObjectItemCaseSensitive(doc_.get(), "captures");
    if (captures != nullptr && cJSON_AddItemToArray(captures, capture.get()))
        capture.release();
}

void GnuradioContainer::publish(ks_iqfile &r)
{
    if (!doc_)
        return;
    char *text = cJSON_PrintUnformatted(doc_.get());
    if (text == nullptr)
        return;
    try {
        r.metadata = text;
    } catch (...) {
        /* Optional metadata: the last description stands. */
    }
    cJSON_free(text);
}

void GnuradioContainer::update_last(ks_iqfile &r, uint64_t data_end)
{
    Segment &s = segs_.back();
    if (!s.closed) {
        /* The length of the samples file is taken (by the caller) before
         * the header is read again: the sink fills in a segment's length
         * before it puts anything after its samples, so while the header
         * still says 0, every byte measured is a sample. */
        std::FILE *hf = headers(r);
        Header again;
        if (read_header(hf, s.header_at, file_length(hf), again) == Found::header && again.bytes > 0) {
            s.declared = again.bytes;
            s.closed = true;
        } else if (s.on_disk == 0) {
            /* An empty segment stays 0: it is closed once the next header
             * is there, right after its own (attached) or in the next
             * record (detached). Attached, bytes that may still become a
             * header are not taken for samples yet. */
            const uint64_t next_at = detached() ? s.header_at + s.record_bytes : s.data_at;
            Header next;
            const Found after = read_header(hf, next_at, file_length(hf), next);
            if (after == Found::header) {
                s.declared = 0;
                s.closed = true;
            } else if (after == Found::incomplete && !detached() && data_end > s.data_at) {
                return;
            }
        }
    }
    const uint64_t there = data_end > s.data_at ? data_end - s.data_at : 0;
    s.on_disk = s.closed && s.declared < there ? s.declared : there;
}

bool GnuradioContainer::take_next(ks_iqfile &r)
{
    const Segment &last = segs_.back();
    if (!last.complete())
        return false;
    std::FILE *hf = headers(r);
    const uint64_t header_end = file_length(hf);
    const uint64_t at = detached() ? last.header_at + last.record_bytes : last.data_at + last.declared;
    if (at >= header_end)
        return false;
    Header h;
    const Found found = read_header(hf, at, header_end, h);
    if (found == Found::incomplete)
        return false;
    if (found == Found::none || h.item_size != item_size_ || h.type != item_type_ || h.complex != complex_) {
        /* Not a header, or one of another item: nothing after it can be
         * read as this capture. */
        ended_ = true;
        return false;
    }
    Segment s;
    s.header_at = at;
    s.record_bytes = h.strt;
    s.data_at = detached() ? last.data_at + last.declared : at + h.strt;
    add_segment(r, s, h);
    return true;
}

void GnuradioContainer::refresh(ks_iqfile &r)
{
    if (ended_)
        return;
    const size_t before = segs_.size();
    for (;;) {
        const uint64_t data_end = file_length(r.file.get());
        update_last(r, data_end);
        if (!take_next(r))
            break;
    }
    const Segment &last = segs_.back();
    total_ = last.first + samples_of(r, last);
    if (segs_.size() != before || r.metadata.empty())
        publish(r);
}

uint64_t GnuradioContainer::read(ks_iqfile &r, uint64_t c, uint8_t *out)
{
    const uint64_t step = stride(r);
    uint64_t got = 0;
    while (got < c) {
        const Segment &s = segs_[cur_];
        const uint64_t in = r.position + got - s.first;
        const uint64_t samples = samples_of(r, s);
        if (in >= samples) {
            if (!s.complete() || cur_ + 1 >= segs_.size())
                break;
            settle_read_ahead(r);
            if (fseeko(r.file.get(), static_cast<off_t>(segs_[cur_ + 1].data_at), SEEK_SET) != 0)
                break;
            ++cur_;
            continue;
        }
        const uint64_t want = c - got < samples - in ? c - got : samples - in;
        const uint64_t n = read_payload(r, want, (samples - in) * step, out + got * 8 * values_per_sample(r));
        got += n;
        if (n < want)
            break;
    }
    return got;
}

int GnuradioContainer::seek(ks_iqfile &r, uint64_t index)
{
    settle_read_ahead(r);
    if (index > total_)
        return KS_ERR_INVALID;
    /* The last segment that starts at or before the index; at a boundary,
     * the one that begins there. */
    size_t lo = 0, hi = segs_.size();
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (segs_[mid].first <= index)
            lo = mid;
        else
            hi = mid;
    }
    const Segment &s = segs_[lo];
    const uint64_t offset = s.data_at + (index - s.first) * stride(r);
    if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(r.file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        return KS_ERR_INVALID;
    cur_ = lo;
    r.position = index;
    return KS_OK;
}

}  // namespace

bool gnuradio_sniff(Probe probe)
{
    /* A dictionary whose first key is one of a header's members: 0x09 0x07
     * 0x02, the name's length and the name. Told by that alone, so that a
     * header cut short or damaged further on is refused for what it is. */
    const uint8_t *b = probe.bytes;
    if (probe.count < 5 || b[0] != 0x09 || b[1] != 0x07 || b[2] != 0x02)
        return false;
    const size_t n = static_cast<size_t>(b[3]) << 8 | b[4];
    if (n > probe.count - 5)
        return false;
    const std::string first(reinterpret_cast<const char *>(b + 5), n);
    return is_read_here(first);
}

std::unique_ptr<Container> open_gnuradio(ks_iqfile &r, const std::string &path)
{
    auto gr = std::make_unique<GnuradioContainer>(path, FilePtr());
    add_file(r, path, IQFILE_ROLE_HEADER);
    add_file(r, path, IQFILE_ROLE_DATA);
    gr->open(r);
    return gr;
}

std::unique_ptr<Container> open_gnuradio_detached(ks_iqfile &r, const std::string &data_path,
                                                  const std::string &header_path, FilePtr header_file)
{
    if (!r.file)
        r.file = open_or_refuse(data_path);
    auto gr = std::make_unique<GnuradioContainer>(header_path, std::move(header_file));
    add_file(r, header_path, IQFILE_ROLE_HEADER);
    add_file(r, data_path, IQFILE_ROLE_DATA);
    gr->open(r);
    return gr;
}

bool gnuradio_header_beside(const std::string &data_path, std::string *header_path, FilePtr *header_file)
{
    const std::string candidate = data_path + ".hdr";
    FilePtr f = open_binary(candidate);
    if (!f)
        return false;
    uint8_t block[kProbeBytes];
    const Probe probe{block, std::fread(block, 1, sizeof block, f.get())};
    if (!gnuradio_sniff(probe))
        return false;
    *header_path = candidate;
    *header_file = std::move(f);
    return true;
}

}  // namespace ks
