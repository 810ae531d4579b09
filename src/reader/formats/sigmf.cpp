/* SigMF recordings: samples in a dataset file described by a .sigmf-meta
 * JSON document. The dataset is the .sigmf-data file of the same base
 * name, or for a non-conforming dataset the file that core:dataset names
 * beside the metadata; an archive (.sigmf) is an uncompressed tar holding
 * both, read in place. The document may put a header before the samples
 * and a trailer after them, which are never read as samples. */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "formats.h"
#include "sigmf_meta.h"
#include "strided.h"
#include "tar.h"

namespace ks {

namespace {

/* The compressed forms the SigMF tools write beside the plain archive. */
const char *const kCompressedArchives[] = {".sigmf.gz", ".sigmf.xz", ".sigmf.zip"};

/* The encoding and metadata a recording's document declares; the
 * constructor's hints play no part. */
void apply_meta(ks_iqfile &r, SigmfMeta &meta)
{
    if (!meta.layout_refusal.empty())
        refuse(meta.layout_refusal);
    r.component_type = meta.component_type;
    r.sample_mode = meta.sample_mode;
    r.endian = meta.endian;
    r.sample_type_source = IQFILE_STYPE_FROM_CONTENT;
    r.num_channels = meta.num_channels;
    r.fs = meta.sample_rate;
    r.fc = meta.frequency;
    if (meta.frequency_found)
        r.fc_source = IQFILE_FC_FREQUENCY;
    r.fs_source = r.fs != 0.0 ? IQFILE_FS_SAMPLE_RATE : IQFILE_FS_NONE;
    apply_start_time(r, meta);
    r.metadata = std::move(meta.document);
}

/* The folder part of a path, with its trailing '/', or "" for none. */
std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

/* Opens the dataset of a recording. A missing companion is named as such
 * (`missing`); a missing capture, when `missing` is empty, is the system's
 * refusal like any other. */
FilePtr open_dataset(const std::string &data_path, const std::string &missing)
{
    int error = 0;
    FilePtr f = open_binary(data_path, &error);
    if (!f && error == ENOENT && !missing.empty())
        refuse(missing);
    if (!f)
        refuse_os(error, data_path);
    return f;
}

std::unique_ptr<Container> open_dataset_file(ks_iqfile &r, SigmfMeta &meta, const std::string &data_path,
                                             const std::string &missing)
{
    apply_meta(r, meta);
    auto sigmf = std::make_unique<StridedContainer>(IQFILE_FTYPE_SIGMF);
    r.file = open_dataset(data_path, missing);
    place_dataset(r, *sigmf, meta, 0, std::nullopt, data_path);
    return sigmf;
}

/* A recording's name: its metadata member's name without the suffix, in
 * full ("rx/rx") or its last part alone ("rx"). */
std::string recording_name(const TarMember &meta, bool last_part)
{
    std::string name = meta.name.substr(0, meta.name.size() - std::strlen(".sigmf-meta"));
    const size_t slash = name.rfind('/');
    return last_part && slash != std::string::npos ? name.substr(slash + 1) : name;
}

/* The recordings of an archive by name: by their last parts when those
 * tell them apart, as archives are written (a folder per recording, named
 * as it), else in full. */
std::string recording_names(const std::vector<const TarMember *> &metas)
{
    bool distinct = true;
    for (size_t i = 0; i < metas.size() && distinct; ++i) {
        for (size_t j = 0; j < i && distinct; ++j)
            distinct = recording_name(*metas[i], true) != recording_name(*metas[j], true);
    }
    std::string names;
    for (const TarMember *m : metas) {
        if (!names.empty())
            names += ", ";
        names += recording_name(*m, distinct);
    }
    return names;
}

/* The metadata member of the recording `wanted` names: in full, else the
 * one recording whose last part it is. Null when none (or several) is. */
const TarMember *find_recording(const std::vector<const TarMember *> &metas, const std::string &wanted)
{
    const TarMember *by_part = nullptr;
    int parts = 0;
    for (const TarMember *m : metas) {
        if (recording_name(*m, false) == wanted)
            return m;
        if (recording_name(*m, true) == wanted) {
            by_part = m;
            ++parts;
        }
    }
    return parts == 1 ? by_part : nullptr;
}

}  // namespace

std::unique_ptr<Container> open_sigmf_data(ks_iqfile &r, const std::string &data_path)
{
    const std::string meta_path = companion_name(data_path, ".sigmf-meta");
    SigmfMeta meta;
    try {
        meta = sigmf_read_meta(meta_path);
    } catch (const OpenRefusal &e) {
        /* A capture that is not there at all is said to be missing, rather
         * than its metadata. */
        struct stat st;
        if (e.os_errno == ENOENT && stat(data_path.c_str(), &st) != 0 && errno == ENOENT)
            refuse_os(ENOENT, data_path);
        if (e.os_errno == ENOENT)
            refuse("no .sigmf-meta beside " + data_path);
        throw;
    }
    r.metadata_path = meta_path;
    add_file(r, meta_path, IQFILE_ROLE_METADATA);
    add_file(r, data_path, IQFILE_ROLE_DATA);
    return open_dataset_file(r, meta, data_path, std::string());
}

std::unique_ptr<Container> open_sigmf_meta(ks_iqfile &r, const std::string &meta_path)
{
    SigmfMeta meta = sigmf_read_meta(meta_path);
    r.metadata_path = meta_path;
    add_file(r, meta_path, IQFILE_ROLE_METADATA);
    if (meta.dataset.empty()) {
        add_file(r, companion_name(meta_path, ".sigmf-data"), IQFILE_ROLE_DATA);
        return open_dataset_file(r, meta, companion_name(meta_path, ".sigmf-data"),
                                 "no .sigmf-data beside " + meta_path);
    }
    const std::string data_path = folder_of(meta_path) + meta.dataset;
    add_file(r, data_path, IQFILE_ROLE_DATA);
    return open_dataset_file(r, meta, data_path,
                             "core:dataset names " + meta.dataset + ", which is not beside " + meta_path);
}

bool sigmf_archive_sniff(Probe probe)
{
    return is_tar_header(probe.bytes, probe.count);
}

std::unique_ptr<Container> open_sigmf_archive(ks_iqfile &r, const std::string &path)
{
    const std::vector<TarMember> members = tar_members(r.file.get(), path);
    std::vector<const TarMember *> metas;
    for (const TarMember &m : members) {
        if (ends_with(m.name, ".sigmf-meta"))
            metas.push_back(&m);
    }
    if (metas.empty())
        refuse(path + " is a tar archive without a .sigmf-meta member: no SigMF recording in it");
    const TarMember *chosen = metas[0];
    if (!r.wanted_recording.empty()) {
        chosen = find_recording(metas, r.wanted_recording);
        if (chosen == nullptr)
            refuse(path + " holds no recording " + r.wanted_recording + ": its " +
                   (metas.size() == 1 ? std::string("recording is ") : "recordings are ") + recording_names(metas));
        r.recording_taken = true;
    } else if (metas.size() > 1) {
        refuse(path + " holds " + std::to_string(metas.size()) + " recordings (" + recording_names(metas) +
               "): give recording= to open one of them");
    }
    const TarMember &meta_member = *chosen;

    StreamSpan span;
    if (!measure_stream(r.file.get(), &span))
        refuse_os(errno != 0 ? errno : EIO, path);
    if (meta_member.size > span.end - meta_member.offset)
        refuse(path + " is cut short inside its member " + meta_member.name);
    std::string text(static_cast<size_t>(meta_member.size), '\0');
    if (fseeko(r.file.get(), static_cast<off_t>(meta_member.offset), SEEK_SET) != 0 ||
        std::fread(&text[0], 1, text.size(), r.file.get()) != text.size())
        refuse_os(errno != 0 ? errno : EIO, path);
    SigmfMeta meta = sigmf_parse_meta(text.c_str(), path + ":" + meta_member.name);

    const std::string data_name =
        meta.dataset.empty() ? companion_name(meta_member.name, ".sigmf-data") : folder_of(meta_member.name) + meta.dataset;
    const TarMember *data = nullptr;
    for (const TarMember &m : members) {
        if (m.name == data_name)
            data = &m;
    }
    if (data == nullptr)
        refuse(path + " has no member " + data_name + " beside " + meta_member.name);
    apply_meta(r, meta);
    add_file(r, path, IQFILE_ROLE_ARCHIVE);
    auto sigmf = std::make_unique<StridedContainer>(IQFILE_FTYPE_SIGMF);
    place_dataset(r, *sigmf, meta, data->offset, data->size, path + ":" + data_name);
    return sigmf;
}

void sigmf_refuse_unreadable_archive(const std::string &path)
{
    for (const char *suffix : kCompressedArchives) {
        if (ends_with(path, suffix))
            refuse(path + " is a compressed SigMF archive: unpack it (or decompress it to a .sigmf archive) first");
    }
    if (ends_with(path, ".sigmf"))
        refuse(path + " is named as a SigMF archive but is not a tar archive");
}

}  // namespace ks
