/* What a capture holds, as Python data: the capture segments, annotations
 * and files the core describes, with the members of their metadata objects
 * as Python's JSON reader gives them (so that numbers keep their int or
 * float nature) behind read-only mappings. */
#include "description_type.h"

#include <strings.h>

#include <cmath>
#include <cstring>

namespace {

// The order here fixes the tuple positions: ks_reader_segments fills slots 0 to 3 by number, so
// moving or adding a member means changing those calls too. The null name ends the table.
PyStructSequence_Field kSegmentFields[] = {
    {"start", "first sample of the segment, counted from the dataset's first sample"},
    {"fc", "centre frequency in Hz the segment declares, or None"},
    {"t0_ns", "start time in nanoseconds since the UNIX epoch the segment declares, or None"},
    {"fields", "the segment's other members (read-only mapping)"},
    {nullptr, nullptr},
};

// The last number is how many members show when the object is used as a tuple; it has to keep pace
// with kSegmentFields.
PyStructSequence_Desc kSegmentDesc = {
    "iqfile.Segment",
    "A capture segment: the samples from `start` up to the next segment's\n"
    "start, with the centre frequency and start time it declares (None where\n"
    "it declares none; fc_at() and time_ns_at() give the values in force)\n"
    "and its other metadata members as `fields`.",
    kSegmentFields,
    4,
};

PyStructSequence_Field kFileFields[] = {
    {"path", "the file's name, as the reader opened it"},
    {"role", "\"data\", \"metadata\", \"header\", \"sidecar\" or \"archive\""},
    {"offset", "byte at which the samples start (data and archive), else None"},
    {nullptr, nullptr},
};

PyStructSequence_Desc kFileDesc = {
    "iqfile.CaptureFile",
    "A file a capture is read from, with what it holds for the capture.",
    kFileFields,
    3,
};

// These are null until ks_description_register makes them. The functions below use them without a
// check, so registration has to come first.
PyTypeObject *segment_type = nullptr;
PyObject *capture_warning = nullptr;
PyTypeObject *file_type = nullptr;

// Indexed by the core's role value, so the order must follow the numbering of the roles.
// ks_reader_files checks the range 0..4 before it indexes; a new role needs both places changed.
const char *const kRoleNames[] = {"data", "metadata", "header", "sidecar", "archive"};

/* OBJ[NAME] as the core looks a member up: letter case ignored, the first
 * member of that name; borrowed, null when absent. */
PyObject *member(PyObject *obj, const char *name)
{
    if (obj == nullptr || !PyDict_Check(obj))
        return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next walks in insertion order, which for a parsed document is the order of its text.
    // It lends its references, so the result lasts only as long as the dict keeps the value.
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            continue;
        const char *text = PyUnicode_AsUTF8(key);
        if (text == nullptr) {
            // A key with a lone surrogate, which a JSON escape can produce, has no UTF-8 form. It
            // cannot match a plain name, so the error is dropped; left pending, it would surface
            // in some later, unrelated call.
            PyErr_Clear();
            continue;
        }
        if (strcasecmp(text, name) == 0)
            return value;
    }
    return nullptr;
}

bool is_one_of(PyObject *key, const char *const *names)
{
    if (!PyUnicode_Check(key))
        return false;
    const char *text = PyUnicode_AsUTF8(key);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    for (; *names != nullptr; ++names) {
        if (strcasecmp(text, *names) == 0)
            return true;
    }
    return false;
}

/* Item `index` of the list `list` when it is a dict; borrowed or null. */
PyObject *object_at(PyObject *list, int64_t index)
{
    // PyList_GET_ITEM checks nothing itself, so a missing list, a value of another type and an
    // index outside it are all turned away here, without an exception.
    if (list == nullptr || !PyList_Check(list) || index < 0 || index >= PyList_GET_SIZE(list))
        return nullptr;
    PyObject *item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(index));
    return PyDict_Check(item) ? item : nullptr;
}

/* A copy of OBJ without the members named in SKIP (any letter case). */
PyObject *copy_without(PyObject *obj, const char *const *skip)
{
    PyRef out(PyDict_New());
    // A null OBJ is not an error: the result is then an empty dict. A null result means that
    // Python has an exception set.
    if (!out || obj == nullptr)
        return out.release();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        // The copy is shallow and holds its own references, so it outlives the parsed document,
        // but nested lists and dicts are shared with it. A mapping proxy over the copy guards only
        // the top level.
        if (!is_one_of(key, skip) && PyDict_SetItem(out.get(), key, value) < 0)
            return nullptr;
    }
    return out.release();
}

// Computes seconds * 10^9 + ns, where ns counts forward even before 1970: -1 s with 500000000 ns
// gives -500000000.
PyObject *nanoseconds(int64_t seconds, uint32_t ns)
{
    /* In Python's integers: the year 9999 in nanoseconds is beyond 64 bits. */
    PyRef s(PyLong_FromLongLong(seconds));
    PyRef giga(PyLong_FromLong(1000000000L));
    PyRef frac(PyLong_FromUnsignedLong(ns));
    PyRef scaled(s && giga ? PyNumber_Multiply(s.get(), giga.get()) : nullptr);
    if (!scaled || !frac)
        return nullptr;
    return PyNumber_Add(scaled.get(), frac.get());
}

/* The sample index argument of fc_at and time_ns_at. */
bool index_argument(PyObject *arg, uint64_t *out)
{
    // A bool passes, being a subclass of int, so True means sample 1; a float such as 1.0 is
    // refused.
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "a sample index must be an int, not %.200s", Py_TYPE(arg)->tp_name);
        return false;
    }
    int overflow = 0;
    // The signed conversion is here to tell the sign. A value below the signed range returns -1
    // with overflow set but no exception, so it gets past the next test and is caught as negative
    // after it.
    const long long signed_value = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (signed_value == -1 && PyErr_Occurred())
        return false;
    if (overflow < 0 || (overflow == 0 && signed_value < 0)) {
        PyErr_SetString(PyExc_ValueError, "a sample index is 0 or more");
        return false;
    }
    // Converted again because values from 2^63 to 2^64-1 overflow the signed type yet are valid
    // indices. Anything larger raises OverflowError here; 2^64-1 itself equals the error value, so
    // only a pending exception marks a failure.
    const unsigned long long v = PyLong_AsUnsignedLongLong(arg);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return false;
    *out = v;
    return true;
}

/* The segment that holds sample `index`. */
uint64_t segment_holding(ks_iqfile_t *r, uint64_t index)
{
    // A linear scan that relies on ascending starts. With starts 0, 100 and 250, index 99 gives 0,
    // index 100 gives 1 and index 1000 gives 2, as the last segment has no upper limit here.
    // Writing i + 1 < n instead of i < n - 1 keeps a count of 0 from wrapping.
    const uint64_t n = ks_iqfile_segment_count(r);
    uint64_t i = 0;
    while (i + 1 < n && ks_iqfile_segment(r, i + 1)->start <= index)
        ++i;
    return i;
}

}  // namespace

int ks_description_register(PyObject *module)
{
    // Each object is made once and kept in its static pointer, so a second call, or one after a
    // partial failure, reuses what exists.
    if (segment_type == nullptr) {
        segment_type = PyStructSequence_NewType(&kSegmentDesc);
        if (segment_type == nullptr)
            return -1;
    }
    if (file_type == nullptr) {
        file_type = PyStructSequence_NewType(&kFileDesc);
        if (file_type == nullptr)
            return -1;
    }
    if (capture_warning == nullptr) {
        capture_warning = PyErr_NewExceptionWithDoc(
            "iqfile.CaptureWarning",
            "What is suspicious about a capture a Reader opened or read: the texts\n"
            "of Reader.warnings, each issued once.",
            PyExc_UserWarning, nullptr);
        if (capture_warning == nullptr)
            return -1;
    }
    // PyModule_AddObjectRef takes a reference of its own, so the static pointers stay valid
    // whatever happens to the module's attributes.
    if (PyModule_AddObjectRef(module, "CaptureWarning", capture_warning) < 0)
        return -1;
    if (PyModule_AddObjectRef(module, "Segment", reinterpret_cast<PyObject *>(segment_type)) < 0 ||
        PyModule_AddObjectRef(module, "CaptureFile", reinterpret_cast<PyObject *>(file_type)) < 0)
        return -1;
    return 0;
}

// Parses the text anew on each call, so the caller owns the result and can change it without
// touching what another call returned.
PyObject *ks_reader_metadata(ks_iqfile_t *r)
{
    uint64_t length = 0;
    const char *text = ks_iqfile_metadata(r, &length);
    // No metadata gives an empty dict and not an error; segments and annotations then still come
    // out, with only what the core itself supplies.
    if (length == 0)
        return PyDict_New();
    PyRef json(PyImport_ImportModule("json"));
    if (!json)
        return nullptr;
    PyRef loads(PyObject_GetAttrString(json.get(), "loads"));
    PyRef bytes(PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(length)));
    PyRef args(loads && bytes ? PyTuple_Pack(1, bytes.get()) : nullptr);
    PyRef kwargs(args ? Py_BuildValue("{s:O}", "strict", Py_False) : nullptr);
    // A failure in any step above leaves each later reference null, so this one test covers them
    // all, and loads and args are known to be set for the call.
    if (!kwargs)
        return nullptr;
    /* strict=False: the core's parser lets control characters stand in
     * strings, and so must this one. */
    PyRef doc(PyObject_Call(loads.get(), args.get(), kwargs.get()));
    if (!doc)
        return nullptr;
    if (!PyDict_Check(doc.get())) {
        PyErr_SetString(PyExc_RuntimeError, "metadata: the document is not a JSON object");
        return nullptr;
    }
    return doc.release();
}

PyObject *ks_reader_segments(ks_iqfile_t *r)
{
    // These members have slots of their own in the segment, so they are left out of `fields`.
    static const char *const kPlaced[] = {"core:sample_start", "core:frequency", "core:datetime", nullptr};
    PyRef doc(ks_reader_metadata(r));
    if (!doc)
        return nullptr;
    // Borrowed from doc, which therefore has to stay alive until the loop is done.
    PyObject *captures = member(doc.get(), "captures");
    const uint64_t n = ks_iqfile_segment_count(r);
    PyRef out(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!out)
        return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const ks_iqfile_segment_t *seg = ks_iqfile_segment(r, i);
        // The core's capture_index, not i, picks the metadata object, so the two orders need not
        // agree. An index with no object behind it gives empty fields.
        PyRef fields(copy_without(object_at(captures, seg->capture_index), kPlaced));
        PyRef view(fields ? PyDictProxy_New(fields.get()) : nullptr);
        PyRef start(PyLong_FromUnsignedLongLong(seg->start));
        PyRef fc(seg->has_fc ? PyFloat_FromDouble(seg->fc) : Py_NewRef(Py_None));
        PyRef t0(seg->has_t0 ? nanoseconds(seg->t0_seconds, seg->t0_nanoseconds) : Py_NewRef(Py_None));
        PyRef item(PyStructSequence_New(segment_type));
        // One test for all the parts: on an early return the PyRefs drop what was made, and the
        // tuple can be freed with slots still empty.
        if (!view || !start || !fc || !t0 || !item)
            return nullptr;
        // SetItem takes over the reference, hence release(); a PyRef that kept it would drop it a
        // second time.
        PyStructSequence_SetItem(item.get(), 0, start.release());
        PyStructSequence_SetItem(item.get(), 1, fc.release());
        PyStructSequence_SetItem(item.get(), 2, t0.release());
        PyStructSequence_SetItem(item.get(), 3, view.release());
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return out.release();
}

PyObject *ks_reader_annotations(ks_iqfile_t *r)
{
    // The start is left out of the copied members because the core's own value is put in its
    // place.
    static const char *const kStart[] = {"core:sample_start", nullptr};
    PyRef doc(ks_reader_metadata(r));
    if (!doc)
        return nullptr;
    PyObject *notes = member(doc.get(), "annotations");
    const uint64_t n = ks_iqfile_annotation_count(r);
    PyRef out(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!out)
        return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const ks_iqfile_annotation_t *a = ks_iqfile_annotation(r, i);
        PyObject *obj = object_at(notes, a->index);
        PyRef note(PyDict_New());
        PyRef start(PyLong_FromUnsignedLongLong(a->sample_start));
        // Set first, so it is the first key of the mapping.
        if (!note || !start || PyDict_SetItemString(note.get(), "core:sample_start", start.get()) < 0)
            return nullptr;
        PyRef rest(copy_without(obj, kStart));
        // As copy_without dropped the start in any letter case, the update can neither overwrite
        // the core's value nor add a second spelling such as "Core:Sample_Start".
        if (!rest || PyDict_Update(note.get(), rest.get()) < 0)
            return nullptr;
        PyObject *view = PyDictProxy_New(note.get());
        if (view == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), view);
    }
    return out.release();
}

PyObject *ks_reader_files(ks_iqfile_t *r)
{
    const uint64_t n = ks_iqfile_file_count(r);
    PyRef out(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!out)
        return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const ks_iqfile_file_t *f = ks_iqfile_file(r, i);
        const int32_t role = f->role;
        // Decoded as Python decodes file names, so bytes that are not valid text survive and the
        // name can be handed back to open().
        PyRef path(PyUnicode_DecodeFSDefault(f->path));
        PyRef name(role >= 0 && role < 5 ? PyUnicode_FromString(kRoleNames[role]) : nullptr);
        // Offset 0 is a real position and stays 0; only a negative one becomes None.
        PyRef offset(f->offset >= 0 ? PyLong_FromLongLong(f->offset) : Py_NewRef(Py_None));
        PyRef item(PyStructSequence_New(file_type));
        if (!path || !offset || !item)
            return nullptr;
        if (!name) {
            // The name is null either because the role is out of range, which sets no exception,
            // or because making the string failed, which does. Only the first needs an error
            // raised here.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "files holds out-of-range role value %ld (valid: 0..4)",
                             static_cast<long>(role));
            return nullptr;
        }
        PyStructSequence_SetItem(item.get(), 0, path.release());
        PyStructSequence_SetItem(item.get(), 1, name.release());
        PyStructSequence_SetItem(item.get(), 2, offset.release());
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return out.release();
}

PyObject *ks_reader_fc_at(ks_iqfile_t *r, PyObject *arg)
{
    uint64_t index = 0;
    if (!index_argument(arg, &index))
        return nullptr;
    /* A segment that names no frequency changes none. */
    for (uint64_t i = segment_holding(r, index) + 1; i-- > 0;) {
        // The loop walks back from the segment that holds the sample, and testing i-- > 0 lets the
        // unsigned counter stop after segment 0. If segment 0 declares 100 MHz and segment 1
        // nothing, a sample in segment 1 gets 100 MHz.
        const ks_iqfile_segment_t *seg = ks_iqfile_segment(r, i);
        if (seg->has_fc)
            return PyFloat_FromDouble(seg->fc);
    }
    Py_RETURN_NONE;
}

PyObject *ks_reader_time_ns_at(ks_iqfile_t *r, PyObject *arg)
{
    uint64_t index = 0;
    if (!index_argument(arg, &index))
        return nullptr;
    for (uint64_t i = segment_holding(r, index) + 1; i-- > 0;) {
        const ks_iqfile_segment_t *seg = ks_iqfile_segment(r, i);
        // A segment without a time is passed over, so the count runs from the nearest earlier
        // segment that declares one.
        if (!seg->has_t0)
            continue;
        PyRef t0(nanoseconds(seg->t0_seconds, seg->t0_nanoseconds));
        // At the segment's first sample the declared time is the answer, so it is given even when
        // no rate is known. A failed conversion leaves here too, as null with its exception set.
        if (!t0 || index == seg->start)
            return t0.release();
        const double fs = ks_iqfile_get_fs(r);
        // Written as !(fs > 0.0) so that NaN fails as well as zero and negative rates. Without a
        // usable rate the answer is None, not the segment's start time.
        if (ks_iqfile_get_fs_source(r) == IQFILE_FS_NONE || !(fs > 0.0) || !std::isfinite(fs))
            Py_RETURN_NONE;
        /* (index - start) * 1e9 / fs, rounded half to even, in exact
         * integers: fs is the ratio p/q of two ints, as a binary64 is. */
        PyRef rate(PyFloat_FromDouble(fs));
        PyRef ratio(rate ? PyObject_CallMethod(rate.get(), "as_integer_ratio", nullptr) : nullptr);
        if (!ratio)
            return nullptr;
        // Both are borrowed from ratio, which has to outlive their last use below.
        PyObject *p = PyTuple_GET_ITEM(ratio.get(), 0);
        PyObject *q = PyTuple_GET_ITEM(ratio.get(), 1);
        PyRef samples(PyLong_FromUnsignedLongLong(index - seg->start));
        PyRef giga(PyLong_FromLong(1000000000L));
        PyRef scaled(samples && giga ? PyNumber_Multiply(samples.get(), giga.get()) : nullptr);
        // Dividing by p/q is multiplying by q and dividing by p: at 0.5 Hz, p is 1 and q is 2, so
        // one sample lasts 2000000000 ns.
        PyRef numerator(scaled ? PyNumber_Multiply(scaled.get(), q) : nullptr);
        PyRef quotient(numerator ? PyNumber_Divmod(numerator.get(), p) : nullptr);
        if (!quotient)
            return nullptr;
        PyObject *whole = PyTuple_GET_ITEM(quotient.get(), 0);
        PyObject *rest = PyTuple_GET_ITEM(quotient.get(), 1);
        // Comparing twice the remainder with p finds the half without a fraction. At 1024 Hz one
        // sample is 976562 ns with remainder 512, and 2 * 512 equals p: a tie.
        PyRef twice(PyNumber_Add(rest, rest));
        const int above = twice ? PyObject_RichCompareBool(twice.get(), p, Py_GT) : -1;
        const int half = twice ? PyObject_RichCompareBool(twice.get(), p, Py_EQ) : -1;
        if (above < 0 || half < 0)
            return nullptr;
        PyRef one(PyLong_FromLong(1));
        PyRef odd(one ? PyNumber_And(whole, one.get()) : nullptr);
        if (!odd)
            return nullptr;
        // A tie goes up only from an odd quotient: 976562.5 stays at 976562, while three samples,
        // 2929687.5, become 2929688.
        const bool up = above || (half && PyObject_IsTrue(odd.get()));
        PyRef rounded(up ? PyNumber_Add(whole, one.get()) : Py_NewRef(whole));
        if (!rounded)
            return nullptr;
        return PyNumber_Add(t0.get(), rounded.get());
    }
    Py_RETURN_NONE;
}

PyObject *ks_reader_warnings(ks_iqfile_t *r)
{
    const uint64_t n = ks_iqfile_warning_count(r);
    PyRef out(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!out)
        return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        // Decoded like the file names, since a text that quotes a path may carry bytes that are
        // not valid UTF-8.
        PyObject *text = PyUnicode_DecodeFSDefault(ks_iqfile_warning(r, i));
        if (text == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), text);
    }
    return out.release();
}

int ks_issue_warnings(ks_iqfile_t *r, uint64_t *issued)
{
    const uint64_t n = ks_iqfile_warning_count(r);
    while (*issued < n) {
        // The count moves on before the warning is issued, so one that a filter turns into an
        // exception is not issued again by the next call, which goes on with those after it. With
        // *issued at 1 and three warnings, a raise on the first leaves it at 2.
        PyRef text(PyUnicode_DecodeFSDefault(ks_iqfile_warning(r, (*issued)++)));
        if (!text)
            return -1;
        const char *utf8 = PyUnicode_AsUTF8(text.get());
        if (utf8 == nullptr || PyErr_WarnEx(capture_warning, utf8, 1) < 0)
            return -1;
    }
    return 0;
}
