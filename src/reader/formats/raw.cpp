/* Raw captures: headerless samples, and the fallback for anything that is
 * not recognised. Their encoding comes from the constructor's hints or a
 * <path>.sigmf-meta sidecar; their length from the file, less any header
 * and trailer the sidecar declares. */
#include "file_name_types.h"
#include "formats.h"
#include "sigmf_meta.h"
#include "strided.h"

namespace ks {

std::unique_ptr<Container> open_raw(ks_iqfile &r, const std::string &path, bool auto_hint)
{
    auto raw = std::make_unique<StridedContainer>(IQFILE_FTYPE_RAW);
    const SigmfMeta sidecar = sidecar_apply(r, path, auto_hint);
    /* Without a hint or a sidecar, a name like rx.cs16 is the best word
     * there is on the encoding; reading such a file as cf32 would turn
     * every sample into garbage. */
    if (r.sample_type_source == IQFILE_STYPE_FROM_DEFAULT) {
        const FileNameType *named = file_name_type(path);
        const int type = named != nullptr ? sample_type_by_name(named->type) : -1;
        if (type >= 0) {
            r.component_type = type % kComponentTypeCount;
            r.sample_mode = type >= kComponentTypeCount ? IQFILE_MODE_SCALAR : IQFILE_MODE_COMPLEX;
            r.sample_type_source = IQFILE_STYPE_FROM_FILE_NAME;
        }
    }
    /* A sidecar may say where in the file the samples lie, which is how a
     * file with a header of another format (a WAV file) is read. */
    place_dataset(r, *raw, sidecar, 0, std::nullopt, path);
    return raw;
}

}  // namespace ks
