/* Raw captures: headerless samples, and the fallback for anything that is
 * not recognised. Their encoding comes from the constructor's hints or a
 * <path>.sigmf-meta sidecar; their length from the file, less any header
 * and trailer the sidecar declares. */
#include "formats.h"
#include "sigmf_meta.h"
#include "strided.h"

namespace ks {

std::unique_ptr<Container> open_raw(ks_iqfile &r, const std::string &path, bool auto_hint)
{
    auto raw = std::make_unique<StridedContainer>(IQFILE_FTYPE_RAW);
    const SigmfMeta sidecar = sidecar_apply(r, path, auto_hint);
    /* A sidecar may say where in the file the samples lie, which is how a
     * file with a header of another format (a WAV file) is read. */
    place_dataset(r, *raw, sidecar, 0, std::nullopt, path);
    return raw;
}

}  // namespace ks
