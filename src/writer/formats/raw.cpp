/* Raw captures: the samples alone, and beside them, unless the caller wants
 * nothing but the samples, a <path>.sigmf-meta sidecar that tells the
 * reader their type, rate, centre frequency and start time. The sidecar
 * names the capture as its core:dataset, which makes it a SigMF description
 * of a non-conforming dataset as well. It has no checksum: a raw file is
 * the kind that gets appended to. */
#include <cerrno>

#include "formats.h"
#include "sigmf_doc.h"

namespace ks {

namespace {

std::string file_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string sidecar_of(const std::string &path)
{
    return path + ".sigmf-meta";
}

class RawCapture final : public WriterContainer {
public:
    RawCapture(const CaptureSpec &spec, std::vector<std::string> files, const std::string &path)
        : WriterContainer(std::move(files)), has_sidecar_(spec.sidecar), doc_(spec, file_name(path))
    {
    }

    OutputFile data;

    OutputFile &payload() override { return data; }

    void begin(ks_iqfile_writer &) override
    {
        if (has_sidecar_)
            write_sidecar();
        /* A sidecar is part of the capture even when none is wanted: the
         * reader would apply a stale one to the new samples. */
        else if (!remove_file(sidecar_of(files()[0])))
            fail_os(errno, sidecar_of(files()[0]));
    }

    void add_capture(ks_iqfile_writer &w, uint64_t start, bool has_fc, double fc, bool has_t0, Timestamp t0,
                     const Members &members) override
    {
        if (!has_sidecar_)
            WriterContainer::add_capture(w, start, has_fc, fc, has_t0, t0, members);
        doc_.add_capture(start, has_fc, fc, has_t0, t0, members);
        if (doc_.segments_due())
            write_sidecar();
    }

    void annotate(ks_iqfile_writer &w, uint64_t start, uint64_t count, const std::string *comment,
                  const Members &members) override
    {
        if (!has_sidecar_)
            WriterContainer::annotate(w, start, count, comment, members);
        doc_.annotate(start, count, comment, members);
    }

    void update(ks_iqfile_writer &) override
    {
        if (has_sidecar_ && doc_.dirty)
            write_sidecar();
    }

    void finish(ks_iqfile_writer &w) override { update(w); }

    void write_sidecar()
    {
        replace_file(files()[1], doc_.render(std::string()));
        doc_.written();
    }

private:
    bool has_sidecar_;
    SigmfDocument doc_;
};

}  // namespace

std::vector<std::string> raw_files(const CaptureSpec &spec, const std::string &path)
{
    if (path.back() == '/')
        refuse_options("a raw capture needs a file name, not " + path);
    if (spec.sidecar)
        return {path, sidecar_of(path)};
    return {path};
}

std::unique_ptr<WriterContainer> create_raw(const CaptureSpec &spec, const std::string &path, CreatedFiles &created)
{
    auto raw = std::make_unique<RawCapture>(spec, raw_files(spec, path), path);
    const std::string sidecar = sidecar_of(path);
    if (!spec.overwrite && !spec.resume)
        refuse_existing({path, sidecar});
    raw->data = OutputFile::create_or_open(path, spec.overwrite, spec.resume);
    if (!spec.resume) {
        created.add(path);
        if (spec.sidecar && spec.overwrite)
            created.add(sidecar);
    }
    return raw;
}

}  // namespace ks
