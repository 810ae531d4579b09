/* BLUE captures: a 512-byte type-1000 header control block with the samples
 * after it (attached) or in a <base>.det file beside a <base>.hdr header
 * (detached).
 *
 * The header is written whole at open with a data_size of 0, which tells a
 * follower that the capture is still being written; the centre frequency
 * and the caller's metadata go into the header's keyword area, the one
 * place that exists before the samples do. At the end only data_size is
 * patched in, after the last sample has reached the file: it is the end
 * marker, and nothing may follow it. */
#include <cjson/cJSON.h>
#include <cmath>
#include <cstring>
#include <memory>

#include "blue_layout.h"
#include "file_names.h"
#include "formats.h"
#include "sample_types.h"

namespace ks {

namespace {

/* ---- constants and tables -------------------------------------------- */

using blue::Field;
using blue::kHeaderBytes;
using blue::kKeywordAreaBytes;

/* Type 1000: one-dimensional data sampled in time, seconds along x. */
constexpr int32_t kType1000 = 1000;
constexpr int32_t kXunitsSeconds = 1;

/* The keyword the reader looks for the centre frequency under first. */
const char *const kFreqKeyword = blue::kFcKeywords[0];

struct JsonDeleter {
    void operator()(cJSON *doc) const noexcept { cJSON_Delete(doc); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

/* The header control block as it is written at open: every field the
 * reader takes, in the header's byte order, with data_size 0. */
void build_header(const CaptureSpec &spec, uint8_t *block);

class BlueCapture final : public WriterContainer {
public:
    BlueCapture(const CaptureSpec &spec, std::vector<std::string> files)
        : WriterContainer(std::move(files)), spec_(spec), detached_(spec.detached), big_endian_(spec.big_endian)
    {
    }

    /* The samples: the capture itself when attached, the .det when not. */
    OutputFile data;
    /* The header file of a detached capture. */
    OutputFile header;

    OutputFile &payload() override { return data; }
    uint64_t payload_start() const override { return detached_ ? 0 : kHeaderBytes; }

    /* The whole header, with data_size 0: a capture being written, also
     * when it is one taken up again. */
    void begin(ks_iqfile_writer &) override
    {
        uint8_t block[kHeaderBytes];
        build_header(spec_, block);
        (detached_ ? header : data).write_at(0, block, sizeof block);
    }

    void add_capture(ks_iqfile_writer &, uint64_t, bool, double, bool, Timestamp, const Members &) override
    {
        refuse_options("a BLUE header holds one centre frequency and one start time: begin a new capture");
    }

    void annotate(ks_iqfile_writer &, uint64_t, uint64_t, const std::string *, const Members &) override
    {
        refuse_options("a BLUE header has no place for annotations");
    }

    void finish(ks_iqfile_writer &w) override
    {
        constexpr blue::FieldSpec marker = blue::spec(Field::data_size);
        uint8_t size[marker.bytes()];
        blue::encode<Field::data_size>(size, static_cast<double>(w.payload_bytes), big_endian_);
        (detached_ ? header : data).write_at(marker.offset, size, sizeof size);
    }

    void check_files(const ks_iqfile_writer &w) const override
    {
        if (detached_)
            header.check_still_there(kHeaderBytes);
        data.check_still_there(payload_start() + w.payload_bytes);
    }

    void sync() override
    {
        data.sync();
        if (detached_)
            header.sync();
    }

    void close_files() override { close_all({&data, &header}); }

private:
    CaptureSpec spec_;
    bool detached_;
    bool big_endian_;
};

/* ---- static helpers ---------------------------------------------------- */

/* The keyword-area entries: the centre frequency, then the caller's
 * metadata as name=value text, in its order. Refuses what the area cannot
 * hold. */
std::vector<std::string> keyword_entries(const CaptureSpec &spec)
{
    std::vector<std::string> entries;
    if (spec.has_fc)
        entries.push_back(std::string(kFreqKeyword) + "=" + shortest_number(spec.fc));
    if (spec.metadata_json.empty())
        return entries;
    JsonPtr doc(cJSON_Parse(spec.metadata_json.c_str()));
    if (!doc || !cJSON_IsObject(doc.get()))
        refuse_options("metadata must be a JSON object");
    for (const cJSON *m = doc->child; m != nullptr; m = m->next) {
        const std::string name = m->string != nullptr ? m->string : "";
        if (name.empty() || name.find('=') != std::string::npos)
            refuse_options("metadata: a BLUE keyword name is not empty and has no '=': " + name);
        if (spec.has_fc && name == kFreqKeyword)
            refuse_options("metadata: FREQ is the writer's to set, from fc");
        std::string value;
        if (cJSON_IsString(m) && m->valuestring != nullptr)
            value = m->valuestring;
        else if (cJSON_IsNumber(m))
            value = shortest_number(m->valuedouble);
        else
            refuse_options("metadata: BLUE keywords hold text or a number, and " + name + " is neither");
        entries.push_back(name + "=" + value);
    }
    return entries;
}

/* The entries separated by NUL bytes, as they sit in the keyword area. */
std::string keyword_area(const std::vector<std::string> &entries)
{
    std::string area;
    for (const std::string &e : entries) {
        if (!area.empty())
            area.push_back('\0');
        area += e;
    }
    if (area.size() > kKeywordAreaBytes)
        refuse_options("metadata: the keywords take " + std::to_string(area.size()) + " bytes, and a BLUE "
                       "header's keyword area holds " + std::to_string(kKeywordAreaBytes));
    return area;
}

void build_header(const CaptureSpec &spec, uint8_t *block)
{
    const bool be = spec.big_endian;
    std::memset(block, 0, kHeaderBytes);
    blue::put_text<Field::version>(block, blue::kMagic);
    blue::put_text<Field::head_rep>(block, blue::byte_order_rep(be));
    blue::put_text<Field::data_rep>(block, blue::byte_order_rep(be));
    blue::put<Field::detached>(block, spec.detached ? 1 : 0, be);
    blue::put<Field::data_start>(block, spec.detached ? 0.0 : static_cast<double>(kHeaderBytes), be);
    blue::put<Field::data_size>(block, 0.0, be);
    blue::put<Field::type>(block, kType1000, be);
    blue::put_text<Field::format>(block, kSampleTypes[spec.sample_type].format);
    if (spec.has_t0)
        blue::put<Field::timecode>(
            block, static_cast<double>(spec.t0.seconds) + blue::kJ1950ToUnix + spec.t0.nanoseconds * 1e-9, be);
    const std::string area = keyword_area(keyword_entries(spec));
    blue::put<Field::keylength>(block, static_cast<int32_t>(area.size()), be);
    std::memcpy(block + blue::kKeywordAreaOffset, area.data(), area.size());
    blue::put<Field::xstart>(block, 0.0, be);
    blue::put<Field::xdelta>(block, spec.fs > 0.0 ? 1.0 / spec.fs : 0.0, be);
    blue::put<Field::xunits>(block, kXunitsSeconds, be);
}

}  // namespace

/* ---- the container's entry points ---------------------------------------- */

void check_blue_metadata(const CaptureSpec &spec)
{
    keyword_area(keyword_entries(spec));
}

std::vector<std::string> blue_files(const CaptureSpec &spec, const std::string &path)
{
    if (path.back() == '/')
        refuse_options("a BLUE capture needs a file name, not " + path);
    if (spec.detached)
        return {companion_name(path, ".hdr"), companion_name(path, ".det")};
    return {path};
}

std::unique_ptr<WriterContainer> create_blue(const CaptureSpec &spec, const std::string &path, CreatedFiles &created)
{
    auto blue = std::make_unique<BlueCapture>(spec, blue_files(spec, path));
    if (!spec.overwrite && !spec.resume)
        refuse_existing(blue->files());
    if (spec.detached) {
        blue->header = OutputFile::create_or_open(blue->files()[0], spec.overwrite, spec.resume);
        if (!spec.resume)
            created.add(blue->files()[0]);
    }
    blue->data = OutputFile::create_or_open(blue->files().back(), spec.overwrite, spec.resume);
    if (!spec.resume)
        created.add(blue->files().back());
    return blue;
}

}  // namespace ks
