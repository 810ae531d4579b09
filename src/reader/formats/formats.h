/* The containers' open functions: what detection (reader.cpp) dispatches
 * to once it has decided what a capture is. Each reads its container's
 * description, fills the record (encoding, metadata, where the payload
 * starts, the stream standing there) and returns its operations; a refusal
 * throws OpenRefusal with the reason. */
#ifndef KS_READER_FORMATS_H
#define KS_READER_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "reader_internal.h"

namespace ks {

/* Bytes detection reads from the start of a capture to tell its type. */
constexpr size_t kProbeBytes = 512;

/* The first bytes of a capture, as detection read them. */
struct Probe {
    const uint8_t *bytes;
    size_t count;
};

/* A BLUE file by its magic; r.file is open on it. */
std::unique_ptr<Container> open_blue(ks_iqfile &r, const std::string &path, Probe probe);

/* The payload of a detached BLUE capture, found through a header sibling. */
std::unique_ptr<Container> open_blue_payload(ks_iqfile &r, const std::string &det_path);

/* A SigMF recording given by its .sigmf-data file. */
std::unique_ptr<Container> open_sigmf_data(ks_iqfile &r, const std::string &data_path);

/* A SigMF recording given by its .sigmf-meta file. */
std::unique_ptr<Container> open_sigmf_meta(ks_iqfile &r, const std::string &meta_path);

/* True when the first bytes are those of a tar archive. */
bool sigmf_archive_sniff(Probe probe);

/* A SigMF archive: the recording r.wanted_recording names, or the one it
 * holds; r.file is open on it. */
std::unique_ptr<Container> open_sigmf_archive(ks_iqfile &r, const std::string &path);

/* Refuses a capture whose name says it is a SigMF archive that this
 * reader cannot read in place (compressed, or not a tar archive at all). */
void sigmf_refuse_unreadable_archive(const std::string &path);

/* True when the first bytes are those of a GNU Radio metadata header. */
bool gnuradio_sniff(Probe probe);

/* A GNU Radio metadata file with its headers attached; r.file is open on it. */
std::unique_ptr<Container> open_gnuradio(ks_iqfile &r, const std::string &path);

/* A GNU Radio capture whose headers are detached: the samples file
 * `data_path` (opened here unless r.file is open on it already) and the
 * header file, open in `header_file`. */
std::unique_ptr<Container> open_gnuradio_detached(ks_iqfile &r, const std::string &data_path,
                                                  const std::string &header_path, FilePtr header_file);

/* Whether `data_path`.hdr is a GNU Radio header file, which then describes
 * the samples in `data_path`; it is handed over open. */
bool gnuradio_header_beside(const std::string &data_path, std::string *header_path, FilePtr *header_file);

/* True when the first line of `bytes` holds `columns` numbers (1 or 2)
 * separated by commas and nothing else. */
bool csv_sniff(const uint8_t *bytes, size_t count, int columns);

/* CSV text; r.file is open on it, `probe` holds its first bytes. */
std::unique_ptr<Container> open_csv(ks_iqfile &r, const std::string &path, bool auto_hint, Probe probe);

/* True when the first bytes are those of a classic pcap or a pcapng file. */
bool pcap_sniff(Probe probe);

/* A packet capture of DIFI packets; r.file is open on it. */
std::unique_ptr<Container> open_pcap(ks_iqfile &r, const std::string &path, Probe probe);

/* Headerless samples, the fallback; r.file is open on it. */
std::unique_ptr<Container> open_raw(ks_iqfile &r, const std::string &path, bool auto_hint);

}  // namespace ks

#endif
