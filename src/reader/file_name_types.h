/* The sample type a headerless capture's file name suggests, by the naming
 * habit of radio tools (rx.cs16, rx.cfile): one table, read by the reader
 * when it is given no sample type, and by whatever explains a capture that
 * decodes as garbage. */
#ifndef KS_FILE_NAME_TYPES_H
#define KS_FILE_NAME_TYPES_H

#include <cstddef>
#include <string>

#include "sample_types.h"

namespace ks {

struct FileNameType {
    const char *suffix;  /* with its dot, lower case; compared without regard to case */
    const char *type;    /* the sample type's name */
};

inline constexpr FileNameType kFileNameTypes[] = {
    {".cs16", "ci16"}, {".sc16", "ci16"}, {".c16", "ci16"},
    {".cs8", "ci8"},   {".c8", "ci8"},
    {".cf32", "cf32"}, {".fc32", "cf32"}, {".cfile", "cf32"},
    {".cf64", "cf64"},
    {".cs32", "ci32"},
    {".cu8", "cu8"},   {".u8", "cu8"},  /* RTL-SDR's unsigned 8-bit I/Q */
    {".cu16", "cu16"},
};
inline constexpr size_t kFileNameTypeCount = sizeof kFileNameTypes / sizeof kFileNameTypes[0];

/* The entry for the suffix of the last part of `path` (from its last '.'),
 * or null when the name suggests nothing. */
inline const FileNameType *file_name_type(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return nullptr;
    std::string suffix = path.substr(dot);
    for (char &c : suffix)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const FileNameType &entry : kFileNameTypes)
        if (suffix == entry.suffix)
            return &entry;
    return nullptr;
}

}  // namespace ks

#endif
