/* Raw captures: headerless samples, and the fallback for anything that is
 * not recognised. Their encoding comes from the constructor's hints or a
 * <path>.sigmf-meta sidecar; their length from the file. */
#include "formats.h"
#include "sigmf_meta.h"
#include "strided.h"

namespace ks {

std::unique_ptr<Container> open_raw(ks_iqfile &r, const std::string &path, bool auto_hint)
{
    auto raw = std::make_unique<StridedContainer>(IQFILE_FTYPE_RAW);
    std::rewind(r.file.get());
    sidecar_apply(r, path, auto_hint);
    raw->count_from_length(r);
    raw->finish(r);
    return raw;
}

}  // namespace ks
