/* SigMF recordings: the samples in <base>.sigmf-data, their description in
 * <base>.sigmf-meta. The description is complete from open on, so that the
 * recording opens whatever happens to the writer; it is replaced, never
 * edited, so that a reader never sees half of it; and at the end it gets
 * the checksum of the samples. */
#include "formats.h"
#include "sigmf_doc.h"

namespace ks {

namespace {

/* The suffixes a recording's name may be given with. */
const char *const kRecordingSuffixes[] = {".sigmf-data", ".sigmf-meta", ".sigmf"};

std::string recording_base(const std::string &path)
{
    for (const char *suffix : kRecordingSuffixes) {
        const size_t n = std::char_traits<char>::length(suffix);
        if (path.size() >= n && path.compare(path.size() - n, n, suffix) == 0)
            return path.substr(0, path.size() - n);
    }
    return path;
}

class SigmfRecording final : public WriterContainer {
public:
    SigmfRecording(const CaptureSpec &spec, std::vector<std::string> files)
        : WriterContainer(std::move(files)), doc_(spec, std::string())
    {
    }

    OutputFile data;

    const std::string &meta_path() const { return files()[1]; }

    OutputFile &payload() override { return data; }
    bool checksums() const override { return true; }
    void begin(ks_iqfile_writer &) override { write_meta(std::string()); }

    void add_capture(ks_iqfile_writer &, uint64_t start, bool has_fc, double fc, bool has_t0, Timestamp t0,
                     const Members &members) override
    {
        doc_.add_capture(start, has_fc, fc, has_t0, t0, members);
        if (doc_.segments_due())
            write_meta(std::string());
    }

    void annotate(ks_iqfile_writer &, uint64_t start, uint64_t count, const std::string *comment,
                  const Members &members) override
    {
        doc_.annotate(start, count, comment, members);
    }

    void update(ks_iqfile_writer &) override
    {
        if (doc_.dirty)
            write_meta(std::string());
    }

    void finish(ks_iqfile_writer &w) override { write_meta(w.hash.hex()); }

    void write_meta(const std::string &sha512_hex)
    {
        replace_file(meta_path(), doc_.render(sha512_hex));
        doc_.written();
    }

private:
    SigmfDocument doc_;
};

}  // namespace

std::vector<std::string> sigmf_files(const std::string &path)
{
    const std::string base = recording_base(path);
    if (base.empty() || base.back() == '/')
        refuse_options("a SigMF recording needs a base name, not " + path);
    return {base + ".sigmf-data", base + ".sigmf-meta"};
}

std::unique_ptr<WriterContainer> create_sigmf(const CaptureSpec &spec, const std::string &path,
                                              CreatedFiles &created)
{
    auto rec = std::make_unique<SigmfRecording>(spec, sigmf_files(path));
    const std::string &data_path = rec->files()[0];
    if (!spec.overwrite && !spec.resume)
        refuse_existing(rec->files());
    rec->data = OutputFile::create_or_open(data_path, spec.overwrite, spec.resume);
    if (!spec.resume) {
        created.add(data_path);
        /* An old description must not outlive the open that replaces it:
         * it would describe the new samples with the old type. */
        if (spec.overwrite)
            created.add(rec->meta_path());
    }
    return rec;
}

}  // namespace ks
