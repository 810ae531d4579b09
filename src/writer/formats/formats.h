/* The containers' create functions: what open dispatches to once it has
 * checked the options. Each names the files of its capture and creates them
 * (refusing existing ones unless the options overwrite; opening them when
 * they resume), registering every file it creates or replaces in `created`, and
 * returns its operations, whose begin() then writes what is known before
 * the first sample. A failure throws WriteFailure. */
#ifndef KS_WRITER_FORMATS_H
#define KS_WRITER_FORMATS_H

#include <memory>
#include <string>
#include <vector>

#include "writer_internal.h"

namespace ks {

/* The files of each container at `path`, in the order the writer reports
 * them. */
std::vector<std::string> sigmf_files(const std::string &path);
std::vector<std::string> blue_files(const CaptureSpec &spec, const std::string &path);
std::vector<std::string> raw_files(const CaptureSpec &spec, const std::string &path);

std::unique_ptr<WriterContainer> create_sigmf(const CaptureSpec &spec, const std::string &path,
                                              CreatedFiles &created);
std::unique_ptr<WriterContainer> create_blue(const CaptureSpec &spec, const std::string &path, CreatedFiles &created);
std::unique_ptr<WriterContainer> create_raw(const CaptureSpec &spec, const std::string &path, CreatedFiles &created);

/* Checks that a metadata object can join SigMF's "global" object: none of
 * its members is one the writer sets itself. */
void check_sigmf_metadata(const std::string &json);

/* Checks that a metadata object can become the keywords of a BLUE header
 * beside the centre frequency. */
void check_blue_metadata(const CaptureSpec &spec);

}  // namespace ks

#endif
