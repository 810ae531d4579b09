/* The containers a capture is kept in: one table for the reader, the
 * writer and the Python layer, which takes the names and capabilities from
 * it (iqfile.CONTAINERS) instead of keeping copies.
 *
 * A container's number is the same on both sides: the reader reports it as
 * IQFILE_FTYPE_*, the writer takes it as IQFILE_WRITE_*. The numbers are
 * plain C; the table is C++. */
#ifndef KS_CONTAINERS_H
#define KS_CONTAINERS_H

/* The containers, by the number the reader and the writer give them. */
enum {
    KS_CONTAINER_RAW = 0,    /* headerless samples, a <path>.sigmf-meta sidecar beside them */
    KS_CONTAINER_CSV = 1,    /* text, one sample per row */
    KS_CONTAINER_BLUE = 2,   /* a BLUE header, the payload attached or in a .det file */
    KS_CONTAINER_SIGMF = 3,  /* a .sigmf-data dataset with its .sigmf-meta document, or a .sigmf archive */
    KS_CONTAINER_GNURADIO = 4, /* GNU Radio's metadata file: headers attached, or in a NAME.hdr beside NAME */
    KS_CONTAINER_PCAP = 5      /* a packet capture (classic pcap or pcapng) of a DIFI stream */
};

#ifdef __cplusplus

#include <cstddef>
#include <cstring>

namespace ks {

struct ContainerInfo {
    int number;
    const char *name;        /* as the Python layer names it: "raw", "csv", "blue", "sigmf" */
    const char *title;       /* as a sentence names it: "raw", "CSV", "BLUE", "SigMF" */
    /* The suffixes its files are known by, space-separated (the reader
     * decides by content wherever it can; these are what names suggest). */
    const char *suffixes;
    /* The roles of the files the reader reads for it, space-separated, in
     * the order it reads them ("data", "metadata", "header", "sidecar",
     * "archive"), as Reader.files names them. */
    const char *roles;
    bool readable;
    bool writable;
    bool declares_encoding;   /* its own description says the sample type and byte order */
    bool metadata;            /* described by a SigMF metadata document (its own, or a sidecar) */
    bool segments;            /* several capture segments (changes of tuning or time) in one capture */
    bool annotations;         /* annotations of stretches of samples */
    bool one_tuning_per_file; /* one centre frequency and start time per file: a change needs a new file */
    bool followable;          /* readable while its writer still appends */
    bool end_marker;          /* its writer marks the end of a finished capture */
    bool text;                /* samples as text: no byte order */
};

/* In the order of their numbers. Segments and annotations of a raw or CSV
 * capture live in its sidecar. */
inline constexpr ContainerInfo kContainers[] = {
    /* number, name, title, suffixes, roles,
     * readable, writable, declares_encoding, metadata, segments, annotations, one_tuning_per_file, followable,
     * end_marker, text */
    {KS_CONTAINER_RAW, "raw", "raw", "", "sidecar data",
     true, true, false, true, true, true, false, true, false, false},
    {KS_CONTAINER_CSV, "csv", "CSV", ".csv", "sidecar data",
     true, false, false, true, true, true, false, true, false, true},
    {KS_CONTAINER_BLUE, "blue", "BLUE", ".blue .tmp .prm .hdr .det", "header data",
     true, true, true, false, false, false, true, true, true, false},
    {KS_CONTAINER_SIGMF, "sigmf", "SigMF", ".sigmf-data .sigmf-meta .sigmf", "metadata data archive",
     true, true, true, true, true, true, false, true, false, false},
    {KS_CONTAINER_GNURADIO, "gnuradio", "GNU Radio", ".hdr", "header data",
     true, false, true, false, true, false, false, true, false, false},
    /* Its SigMF document is the reader's own, made from the stream's
     * contexts and what it lost. */
    {KS_CONTAINER_PCAP, "pcap", "pcap", ".pcap .pcapng", "data",
     true, false, true, true, true, true, false, false, false, false},
};
inline constexpr size_t kContainerCount = sizeof kContainers / sizeof kContainers[0];

namespace detail {
constexpr bool numbered_in_order()
{
    for (size_t i = 0; i < kContainerCount; ++i) {
        if (kContainers[i].number != static_cast<int>(i))
            return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::numbered_in_order(), "a container's row is at its number");

/* The row of container `number`, or null for a number that names none. */
inline const ContainerInfo *container_info(int number)
{
    return number >= 0 && static_cast<size_t>(number) < kContainerCount ? &kContainers[number] : nullptr;
}

/* The row named `name` exactly, or null. */
inline const ContainerInfo *container_by_name(const char *name)
{
    for (const ContainerInfo &c : kContainers) {
        if (std::strcmp(c.name, name) == 0)
            return &c;
    }
    return nullptr;
}

}  // namespace ks

#endif /* __cplusplus */
#endif
