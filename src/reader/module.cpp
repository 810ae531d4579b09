/* iqfile: the Reader type over the capture reader core. */
#include "busy_guard.h"
#include "call_args.h"
#include "module_frame.h"
#include "native_failure.h"
#include "pyref.h"

#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cerrno>
#include <cstring>

#include "decode.h"
#include "description_type.h"
#include "file_name_types.h"
#include "iqfile.h"
#include "sample_types.h"
#include "writer_type.h"

namespace {

struct ReaderObject {
    PyObject_HEAD
    ks_iqfile_t *reader;
    /* Held while a read runs without the interpreter lock: any other call
     * on the same object would race it. */
    ks::BusyGuard busy;
    /* Warnings of the handle already issued through Python's warnings. */
    uint64_t warnings_issued;
    /* The path the capture was opened by, as a str, for repr(); null
     * before the first open. */
    PyObject *path;
};

const char kTypeName[] = "Reader";
const char kDestroyed[] = "destroyed";
const char kOpenFailed[] =
    "cannot open capture: no such file, unrecognised file type, or an unsupported BLUE format "
    "mode (only S and C are supported)";
const char kOutType[] = "out must be a writable, C-contiguous ndarray of the output dtype";

/* ---- failures as exceptions ---------------------------------------------- */

/* Raises `type` with `message`, `cause` (a new reference, may be null)
 * chained as its __cause__, and an int `status` attribute when status is
 * not 0. Returns null for the caller to pass on. */
PyObject *raise_exception(PyObject *type, PyObject *message, PyObject *cause, int status)
{
    PyRef owned_cause(cause);
    if (message == nullptr)
        return nullptr;
    PyRef exc(PyObject_CallOneArg(type, message));
    if (!exc)
        return nullptr;
    if (status != 0) {
        PyRef code(PyLong_FromLong(status));
        if (!code || PyObject_SetAttrString(exc.get(), "status", code.get()) < 0)
            return nullptr;
    }
    if (owned_cause)
        PyException_SetCause(exc.get(), owned_cause.release());
    PyErr_SetObject(type, exc.get());
    return nullptr;
}

/* A refused native call: "%s (rc=%lld)" with the status, which callers
 * also find as the exception's `status` attribute. */
PyObject *raise_status(int status, const char *message)
{
    PyRef text(PyUnicode_FromFormat("%s (rc=%lld)", message, static_cast<long long>(status)));
    return raise_exception(PyExc_ValueError, text.get(), nullptr, status);
}

/* A failed open: the fixed ValueError, raised from what the core says
 * went wrong. An operating system's refusal becomes the OSError subclass
 * of its errno (FileNotFoundError, PermissionError, IsADirectoryError...)
 * with the file concerned; a refused content becomes a ValueError naming
 * the problem. Texts and names keep their bytes (surrogate escapes). */
PyObject *raise_open_failure()
{
    int os_errno = 0;
    const char *filename = "";
    const char *reason = ks_iqfile_last_open_error(&os_errno, &filename);
    return ks::raise_core_failure(reason, os_errno, filename, PyExc_ValueError, kOpenFailed);
}

/* The guard in front of every member that uses the handle. */
bool usable(ReaderObject *self)
{
    if (self->reader == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, kDestroyed);
        return false;
    }
    return !ks::refuse_busy(self->busy, kTypeName);
}

/* The hints' names as the refusal of another lists them: "auto", then the
 * sample types in their table's order, each in double quotes. */
struct HintNames {
    char text[256] = {};
    constexpr HintNames()
    {
        size_t at = 0;
        auto put = [&](const char *name) {
            if (at != 0) {
                text[at++] = ',';
                text[at++] = ' ';
            }
            text[at++] = '"';
            for (const char *c = name; *c != '\0'; ++c)
                text[at++] = *c;
            text[at++] = '"';
        };
        put("auto");
        for (const ks::SampleType &t : ks::kSampleTypes)
            put(t.name);
    }
};
constexpr HintNames kHintNames;

int stype_from_name(const char *name, int32_t *out)
{
    if (std::strcmp(name, "auto") == 0) {
        *out = IQFILE_STYPE_AUTO;
        return 0;
    }
    const int type = ks::sample_type_by_name(name);
    if (type < 0)
        return -1;
    *out = type;
    return 0;
}

/* ---- construction and release ------------------------------------------ */

int Reader_init(PyObject *op, PyObject *args, PyObject *kwds)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    static const char *kwlist[] = {"path", "sample_type", "endian", "channel", "recording", "stream_id", nullptr};
    PyObject *path_bytes = nullptr;
    const char *sample_type = "auto";
    const char *endian = "le";
    PyObject *channel_obj = Py_None;
    const char *recording = nullptr;
    PyObject *stream = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|ssO$zO", const_cast<char **>(kwlist), PyUnicode_FSConverter,
                                     &path_bytes, &sample_type, &endian, &channel_obj, &recording, &stream))
        return -1;
    PyRef path(path_bytes);
    unsigned long stream_id = 0;
    if (stream != Py_None) {
        stream_id = PyLong_Check(stream) ? PyLong_AsUnsignedLong(stream) : static_cast<unsigned long>(-1);
        if (PyErr_Occurred() || stream_id > 0xFFFFFFFFul) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "stream_id must be None or an int of 32 bits");
            return -1;
        }
    }

    int32_t stype = 0;
    if (stype_from_name(sample_type, &stype) != 0) {
        PyErr_Format(PyExc_ValueError, "sample_type must be one of %s, got '%s'", kHintNames.text, sample_type);
        return -1;
    }
    int32_t endian_hint;
    if (std::strcmp(endian, "le") == 0) {
        endian_hint = 0;
    } else if (std::strcmp(endian, "be") == 0) {
        endian_hint = 1;
    } else {
        PyErr_Format(PyExc_ValueError, "endian must be one of \"le\", \"be\", got '%s'", endian);
        return -1;
    }
    int32_t channel = -1;
    if (channel_obj != Py_None) {
        if (!PyLong_Check(channel_obj) || PyBool_Check(channel_obj)) {
            PyErr_Format(PyExc_TypeError, "channel must be an int or None, not %.200s", Py_TYPE(channel_obj)->tp_name);
            return -1;
        }
        const long value = PyLong_AsLong(channel_obj);
        if (value == -1 && PyErr_Occurred())
            return -1;
        if (value < 0 || value > INT32_MAX) {
            PyErr_Format(PyExc_ValueError, "channel must be 0 or more (the first channel is 0), got %ld", value);
            return -1;
        }
        channel = static_cast<int32_t>(value);
    }
    if (ks::refuse_busy(self->busy, kTypeName))
        return -1;

    if (self->reader != nullptr) {
        ks_iqfile_close(self->reader);
        self->reader = nullptr;
    }
    /* The path first: a repr() from another thread while the open runs shows it. */
    Py_XSETREF(self->path, PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()),
                                                            PyBytes_GET_SIZE(path.get())));
    if (self->path == nullptr)
        return -1;
    /* A large metadata document takes a while to parse: other threads run
     * meanwhile, and this object is busy for them. */
    const char *path_text = PyBytes_AS_STRING(path.get());
    self->reader = ks::run_unlocked(self->busy, "Reader()",
                                    [&] {
                                        return ks_iqfile_open_chosen(path_text, stype, endian_hint, channel,
                                                                     recording, stream != Py_None,
                                                                     static_cast<uint32_t>(stream_id));
                                    });
    path.reset();
    if (self->reader == nullptr) {
        raise_open_failure();
        return -1;
    }
    ks_iqfile_set_interrupt_check(self->reader, interrupt_requested);
    self->warnings_issued = 0;
    return ks_issue_warnings(self->reader, &self->warnings_issued);
}

void Reader_dealloc(PyObject *op)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (self->reader != nullptr) {
        ks_iqfile_close(self->reader);
        self->reader = nullptr;
    }
    Py_CLEAR(self->path);
    Py_TYPE(op)->tp_free(op);
}

PyObject *Reader_close(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (ks::refuse_busy(self->busy, kTypeName))
        return nullptr;
    if (self->reader != nullptr) {
        ks_iqfile_close(self->reader);
        self->reader = nullptr;
    }
    Py_RETURN_NONE;
}

/* The lent thread lets go of the interpreter lock once it serves; until
 * then it holds it, so that no close() frees the handle under it. */
void lend_entered(void *context)
{
    *static_cast<PyThreadState **>(context) = PyEval_SaveThread();
}

PyObject *Reader_help_reads(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    /* Not the busy guard: this call is meant to run beside the others. */
    if (self->reader == nullptr)
        Py_RETURN_FALSE;
    PyThreadState *thread = nullptr;
    const int status = ks_iqfile_help_reads(self->reader, lend_entered, &thread);
    /* The handle may be gone by now (close() ends the serve): only the
     * object is touched from here on. */
    if (thread != nullptr)
        PyEval_RestoreThread(thread);
    if (status == KS_ERR_NOMEM)
        return PyErr_NoMemory();
    return PyBool_FromLong(status == KS_OK);
}

PyObject *Reader_enter(PyObject *op, PyObject *)
{
    Py_INCREF(op);
    return op;
}

/* ---- reads ---------------------------------------------------------------- */

/* How many elements a fresh result array of a read of n gets. A plain
 * read can return no more than the capture holds, so a count far beyond
 * it allocates only what is there; a follow read may see the capture grow
 * while it waits and takes the full count. */
using ResultSize = uint64_t (*)(ks_iqfile_t *, uint64_t);

/* Below this many samples (512 KiB) an array of the full count costs less
 * than asking the capture how much it holds, which measures the file and
 * drops the stream's read buffer. */
constexpr uint64_t kSmallRead = uint64_t(1) << 16;

uint64_t read_result_size(ks_iqfile_t *reader, uint64_t n)
{
    return n <= kSmallRead ? ks_iqfile_read_max_out(reader, n) : ks_iqfile_read_bound(reader, n);
}

uint64_t follow_result_size(ks_iqfile_t *reader, uint64_t n)
{
    return ks_iqfile_read_max_out(reader, n);
}

/* A follow read's wait check: the pending Python signals, run with the
 * interpreter lock taken for that alone. A handler that raises (Ctrl-C's
 * KeyboardInterrupt, when nothing else has been installed) abandons the
 * wait, and its exception is what the read returns through. */
struct FollowWait {
    PyThreadState *thread;
    bool raised;
};

int signal_raised(void *context)
{
    auto *wait = static_cast<FollowWait *>(context);
    PyEval_RestoreThread(wait->thread);
    wait->raised = PyErr_CheckSignals() != 0;
    wait->thread = PyEval_SaveThread();
    return wait->raised ? 1 : 0;
}

/* Plain reads of at most this many payload bytes keep the interpreter
 * lock: the read-ahead serves them in a fraction of a microsecond, less
 * than letting the lock go and winning it back costs once other threads
 * want it. Larger reads go to the file and decode without the lock, so
 * that readers on other threads run meanwhile. */
constexpr uint64_t kLockedReadBytes = 64 * 1024;

bool reads_unlocked(const ks_iqfile_t *reader, uint64_t samples)
{
    const uint64_t stride = ks::kSampleTypes[ks_iqfile_get_sample_type(reader)].stride();
    return samples > kLockedReadBytes / stride;
}

/* Runs the native read: a follow read, and a large plain read, without
 * the interpreter lock and with the object held. False with an exception
 * set when the read failed: a signal handler raised while it waited, or
 * the capture shrank under it. */
bool run_read(ReaderObject *self, bool follow, uint64_t count, float *buf, uint64_t len, uint64_t *got)
{
    ks_iqfile_t *reader = self->reader;
    if (!follow) {
        const uint64_t samples = count < len ? count : len;
        if (!reads_unlocked(reader, samples))
            *got = ks_iqfile_read(reader, count, buf, len);
        else
            *got = ks::run_unlocked(self->busy, "read()", [&] { return ks_iqfile_read(reader, count, buf, len); });
        return true;
    }
    FollowWait wait = {nullptr, false};
    {
        const ks::BusyScope held(self->busy, "read_follow()");
        wait.thread = PyEval_SaveThread();
        *got = ks_iqfile_read_follow_checked(reader, count, buf, len, signal_raised, &wait);
        PyEval_RestoreThread(wait.thread);
    }
    if (wait.raised)
        return false;
    if (const char *why = ks_iqfile_follow_error(reader)) {
        PyErr_SetString(PyExc_OSError, why);
        return false;
    }
    return true;
}

/* The arguments of read and read_follow: count (default 1) and out
 * (default None), both borrowed. */
bool read_args(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Py_ssize_t *count, PyObject **out)
{
    static const char *const kwlist[] = {"count", "out", nullptr};
    static const ks::ParamNames<2> params({kwlist[0], kwlist[1]});
    PyObject *bound[2];
    if (ks::bind_args(params, args, nargs, kwnames, bound) &&
        (bound[0] == nullptr || ks::plain_ssize(bound[0], count))) {
        if (bound[1] != nullptr)
            *out = bound[1];
        return true;
    }
    return ks::parse_args(args, nargs, kwnames, "|nO", kwlist, count, out);
}

PyObject *read_common(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, bool follow,
                      ResultSize result_size)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    Py_ssize_t count = 1;
    PyObject *out = Py_None;
    if (!read_args(args, nargs, kwnames, &count, &out))
        return nullptr;
    const uint64_t want = static_cast<uint64_t>(count);

    if (out == Py_None) {
        /* A negative count reaches numpy as it is, which refuses it before
         * anything is read. */
        const uint64_t n = count < 0 ? want : result_size(self->reader, want);
        npy_intp dims[1] = {static_cast<npy_intp>(n)};
        PyRef arr(PyArray_New(&PyArray_Type, 1, dims, NPY_CFLOAT, nullptr, nullptr, 0, 0, nullptr));
        if (!arr)
            return nullptr;
        auto *a = reinterpret_cast<PyArrayObject *>(arr.get());
        uint64_t got = 0;
        if (!run_read(self, follow, want, static_cast<float *>(PyArray_DATA(a)), n, &got))
            return nullptr;
        if (got == n)
            return arr.release();
        npy_intp shape[1] = {static_cast<npy_intp>(got)};
        PyArray_Dims new_shape = {shape, 1};
        PyRef resized(PyArray_Resize(a, &new_shape, 0, NPY_CORDER));
        if (!resized)
            return nullptr;
        return arr.release();
    }

    /* A byte-swapped complex64 shares the type number, but a conversion
     * would hand back a native copy: the samples would land there, never
     * in `out`. An array that passes is its own conversion (what
     * PyArray_FromAny would return for it), so it is taken as it is. */
    auto *t = reinterpret_cast<PyArrayObject *>(out);
    if (!PyArray_Check(out) || PyArray_TYPE(t) != NPY_CFLOAT || !PyArray_ISNOTSWAPPED(t) ||
        !PyArray_CHKFLAGS(t, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE)) {
        PyErr_SetString(PyExc_TypeError, kOutType);
        return nullptr;
    }
    Py_INCREF(out);
    PyRef target(out);
    const uint64_t elements = static_cast<uint64_t>(PyArray_SIZE(t));
    const uint64_t need = ks_iqfile_read_max_out(self->reader, want);
    if (elements < need) {
        PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", static_cast<size_t>(elements),
                     static_cast<size_t>(need));
        return nullptr;
    }
    float *buf = static_cast<float *>(PyArray_DATA(t));
    uint64_t got = 0;
    if (!run_read(self, follow, want, buf, elements, &got))
        return nullptr;
    npy_intp dims[1] = {static_cast<npy_intp>(got)};
    PyRef view(PyArray_New(&PyArray_Type, 1, dims, NPY_CFLOAT, nullptr, buf, 0, NPY_ARRAY_CARRAY, nullptr));
    if (!view)
        return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(view.get()), target.release()) < 0)
        return nullptr;
    return view.release();
}

/* A result, once what the call found suspicious has been said. */
PyObject *after_warnings(PyObject *op, PyObject *result)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    PyRef owned(result);
    if (!owned || self->reader == nullptr)
        return owned.release();
    if (ks_issue_warnings(self->reader, &self->warnings_issued) < 0)
        return nullptr;
    return owned.release();
}

PyObject *Reader_read(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return after_warnings(op, read_common(op, args, nargs, kwnames, false, read_result_size));
}

PyObject *Reader_read_follow(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return after_warnings(op, read_common(op, args, nargs, kwnames, true, follow_result_size));
}

/* read_channels: every channel of each sample, a row of the result. */
PyObject *Reader_read_channels(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    Py_ssize_t count = 1;
    PyObject *out = Py_None;
    if (!read_args(args, nargs, kwnames, &count, &out))
        return nullptr;
    ks_iqfile_t *reader = self->reader;
    const uint64_t channels = ks_iqfile_get_num_channels(reader);
    if (count < 0) {
        PyErr_Format(PyExc_ValueError, "read_channels: count must be 0 or more, got %zd", count);
        return nullptr;
    }
    const auto want = static_cast<uint64_t>(count);
    if (want > static_cast<uint64_t>(PY_SSIZE_T_MAX) / channels) {
        PyErr_SetString(PyExc_OverflowError, "read_channels: count times num_channels is too large");
        return nullptr;
    }
    float *buf = nullptr;
    uint64_t rows = 0;
    PyRef target;
    if (out == Py_None) {
        rows = read_result_size(reader, want);
        npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(channels)};
        target = PyRef(PyArray_New(&PyArray_Type, 2, dims, NPY_CFLOAT, nullptr, nullptr, 0, 0, nullptr));
        if (!target)
            return nullptr;
    } else {
        auto *o = reinterpret_cast<PyArrayObject *>(out);
        if (!PyArray_Check(out) || PyArray_TYPE(o) != NPY_CFLOAT || !PyArray_ISNOTSWAPPED(o) ||
            !PyArray_CHKFLAGS(o, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE)) {
            PyErr_SetString(PyExc_TypeError, kOutType);
            return nullptr;
        }
        const auto elements = static_cast<uint64_t>(PyArray_SIZE(o));
        if (elements < want * channels) {
            PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu (count x num_channels)",
                         static_cast<size_t>(elements), static_cast<size_t>(want * channels));
            return nullptr;
        }
        rows = want;
        target = PyRef(Py_NewRef(out));
    }
    buf = static_cast<float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(target.get())));
    const uint64_t values = rows * channels;
    const uint64_t got = reads_unlocked(reader, values)
                             ? ks::run_unlocked(self->busy, "read_channels()",
                                                [&] { return ks_iqfile_read_channels(reader, want, buf, values); })
                             : ks_iqfile_read_channels(reader, want, buf, values);
    npy_intp shape[2] = {static_cast<npy_intp>(got), static_cast<npy_intp>(channels)};
    if (out == Py_None) {
        if (got == rows)
            return target.release();
        PyArray_Dims new_shape = {shape, 2};
        PyRef resized(PyArray_Resize(reinterpret_cast<PyArrayObject *>(target.get()), &new_shape, 0, NPY_CORDER));
        if (!resized)
            return nullptr;
        return target.release();
    }
    PyRef view(PyArray_New(&PyArray_Type, 2, shape, NPY_CFLOAT, nullptr, buf, 0, NPY_ARRAY_CARRAY, nullptr));
    if (!view)
        return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(view.get()), target.release()) < 0)
        return nullptr;
    return view.release();
}

PyObject *Reader_read_max_out(PyObject *op, PyObject *args)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    Py_ssize_t n = 0;
    if (!PyArg_ParseTuple(args, "n", &n))
        return nullptr;
    return PyLong_FromUnsignedLongLong(ks_iqfile_read_max_out(self->reader, static_cast<uint64_t>(n)));
}

/* ---- positioning ------------------------------------------------------- */

PyObject *seek_status(int status, const char *message)
{
    if (status == 0)
        Py_RETURN_NONE;
    return raise_status(status, message);
}

PyObject *Reader_seek(PyObject *op, PyObject *args, PyObject *kwds)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    static const char *kwlist[] = {"index", nullptr};
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "L", const_cast<char **>(kwlist), &index))
        return nullptr;
    return seek_status(ks_iqfile_seek(self->reader, static_cast<int64_t>(index)),
                       "seek: index is negative, or past the end of the capture (0 <= index <= num_samples)");
}

PyObject *Reader_seek_time(PyObject *op, PyObject *args, PyObject *kwds)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    static const char *kwlist[] = {"seconds", nullptr};
    double seconds = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d", const_cast<char **>(kwlist), &seconds))
        return nullptr;
    return seek_status(ks_iqfile_seek_time(self->reader, seconds),
                       "seek_time: the capture declares no sample rate (fs_source is 'none' -- raw and CSV "
                       "always), or the time is negative, not finite, or past the end");
}

PyObject *Reader_reset(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    ks_iqfile_reset(self->reader);
    Py_RETURN_NONE;
}

/* ---- checksum ------------------------------------------------------------- */

/* verify(): True or False against the declared core:sha512, None when
 * there is none. The whole dataset is read, without the interpreter lock;
 * meanwhile the Reader is busy, as during a follow read. */
PyObject *Reader_verify(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    ks_iqfile_t *reader = self->reader;
    int os_errno = 0;
    const int result = ks::run_unlocked(self->busy, "verify()", [&] { return ks_iqfile_verify(reader, &os_errno); });
    switch (result) {
    case 1: Py_RETURN_TRUE;
    case 0: Py_RETURN_FALSE;
    case -1: Py_RETURN_NONE;
    default:
        errno = os_errno;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->path);
    }
}

/* ---- numpy-like use: len(), slices, blocks, repr ------------------------ */

Py_ssize_t Reader_length(PyObject *op)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return -1;
    const uint64_t n = ks_iqfile_get_num_samples(self->reader);
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "the capture holds more samples than len() can say");
        return -1;
    }
    return static_cast<Py_ssize_t>(n);
}

/* A handle, not a container: an empty capture is still a true object, and
 * a closed one asks nothing of its capture to say so. */
int Reader_bool(PyObject *)
{
    return 1;
}

/* Puts the read position back where a slice found it. */
struct PositionKeeper {
    ks_iqfile_t *reader;
    uint64_t position;
    ~PositionKeeper() { (void)ks_iqfile_seek(reader, static_cast<int64_t>(position)); }
};

/* reader[a:b]: samples a to b of the capture as a fresh array, whatever the
 * read position, which stays as it was. */
PyObject *Reader_subscript(PyObject *op, PyObject *key)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    if (!PySlice_Check(key)) {
        PyErr_Format(PyExc_TypeError,
                     "a Reader is sliced (reader[a:b], a fresh array of samples a to b-1), not indexed by %.200s",
                     Py_TYPE(key)->tp_name);
        return nullptr;
    }
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0)
        return nullptr;
    if (step != 1) {
        PyErr_Format(PyExc_ValueError, "a Reader slice takes consecutive samples: step must be 1, not %zd", step);
        return nullptr;
    }
    const Py_ssize_t length = Reader_length(op);
    if (length < 0)
        return nullptr;
    const Py_ssize_t wanted = PySlice_AdjustIndices(length, &start, &stop, step);
    npy_intp dims[1] = {static_cast<npy_intp>(wanted)};
    PyRef arr(PyArray_New(&PyArray_Type, 1, dims, NPY_CFLOAT, nullptr, nullptr, 0, 0, nullptr));
    if (!arr || wanted == 0)
        return arr.release();
    auto *a = reinterpret_cast<PyArrayObject *>(arr.get());
    PositionKeeper keep{self->reader, ks_iqfile_get_position(self->reader)};
    const int status = ks_iqfile_seek(self->reader, static_cast<int64_t>(start));
    if (status != KS_OK)
        return raise_status(status, "slice: the capture cannot be positioned at the slice's start");
    auto *buf = static_cast<float *>(PyArray_DATA(a));
    ks_iqfile_t *reader = self->reader;
    const auto n = static_cast<uint64_t>(wanted);
    auto read_slice = [reader, buf, n] {
        uint64_t got = 0;
        while (got < n) {
            const uint64_t more = ks_iqfile_read(reader, n - got, buf + 2 * got, n - got);
            if (more == 0)
                break;
            got += more;
        }
        return got;
    };
    const uint64_t got = reads_unlocked(reader, n) ? ks::run_unlocked(self->busy, "slice", read_slice) : read_slice();
    if (got == n)
        return arr.release();
    /* The capture ends before its length said (cut short since it was
     * measured): what is there. */
    npy_intp shape[1] = {static_cast<npy_intp>(got)};
    PyArray_Dims new_shape = {shape, 1};
    PyRef resized(PyArray_Resize(a, &new_shape, 0, NPY_CORDER));
    if (!resized)
        return nullptr;
    return arr.release();
}

PyObject *Reader_repr(PyObject *op)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (self->reader == nullptr)
        return PyUnicode_FromString("<iqfile.Reader closed>");
    if (self->busy.call != nullptr)
        return PyUnicode_FromFormat("<iqfile.Reader path=%R, in a %s>", self->path, self->busy.call);
    ks_iqfile_t *r = self->reader;
    const auto stype = static_cast<size_t>(ks_iqfile_get_sample_type(r));
    PyRef fs(ks_iqfile_get_fs_source(r) != IQFILE_FS_NONE ? PyFloat_FromDouble(ks_iqfile_get_fs(r))
                                                           : Py_NewRef(Py_None));
    PyRef fc(ks_iqfile_get_fc_source(r) != IQFILE_FC_NONE ? PyFloat_FromDouble(ks_iqfile_get_fc(r))
                                                           : Py_NewRef(Py_None));
    PyRef length(PyLong_FromUnsignedLongLong(ks_iqfile_get_num_samples(r)));
    if (!fs || !fc || !length)
        return nullptr;
    const ks::ContainerInfo *container = ks::container_info(ks_iqfile_get_file_type(r));
    const uint32_t channels = ks_iqfile_get_num_channels(r);
    PyRef channel_text(channels > 1 ? PyUnicode_FromFormat(" channel=%u num_channels=%u",
                                                           static_cast<unsigned>(ks_iqfile_get_channel(r)),
                                                           static_cast<unsigned>(channels))
                                    : PyUnicode_FromString(""));
    if (!channel_text)
        return nullptr;
    return PyUnicode_FromFormat("<iqfile.Reader path=%R container='%s' sample_type='%s' endian='%s'%U fs=%R fc=%R "
                                "len=%S>",
                                self->path, container != nullptr ? container->name : "?",
                                stype < static_cast<size_t>(ks::kSampleTypeCount) ? ks::kSampleTypes[stype].name : "?",
                                ks_iqfile_get_endian(r) == IQFILE_ENDIAN_BE ? "be" : "le", channel_text.get(),
                                fs.get(), fc.get(), length.get());
}

/* The iterator of blocks(): reads of `count` until one comes back empty. */
struct BlocksObject {
    PyObject_HEAD
    PyObject *reader;
    PyObject *count;  /* the count, as the int handed to read() */
};

void Blocks_dealloc(PyObject *op)
{
    auto *self = reinterpret_cast<BlocksObject *>(op);
    Py_CLEAR(self->reader);
    Py_CLEAR(self->count);
    Py_TYPE(op)->tp_free(op);
}

PyObject *Blocks_next(PyObject *op)
{
    auto *self = reinterpret_cast<BlocksObject *>(op);
    if (self->reader == nullptr)
        return nullptr;
    PyObject *const args[1] = {self->count};
    PyRef block(read_common(self->reader, args, 1, nullptr, false, read_result_size));
    if (!block)
        return nullptr;
    if (PyArray_SIZE(reinterpret_cast<PyArrayObject *>(block.get())) > 0)
        return block.release();
    /* The end: and an iterator that has ended stays ended. */
    Py_CLEAR(self->reader);
    return nullptr;
}

PyTypeObject BlocksType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "iqfile.Blocks",             /* tp_name */
    sizeof(BlocksObject),        /* tp_basicsize */
    0,                           /* tp_itemsize */
    Blocks_dealloc,              /* tp_dealloc */
    0,                           /* tp_vectorcall_offset */
    nullptr,                     /* tp_getattr */
    nullptr,                     /* tp_setattr */
    nullptr,                     /* tp_as_async */
    nullptr,                     /* tp_repr */
    nullptr,                     /* tp_as_number */
    nullptr,                     /* tp_as_sequence */
    nullptr,                     /* tp_as_mapping */
    nullptr,                     /* tp_hash */
    nullptr,                     /* tp_call */
    nullptr,                     /* tp_str */
    nullptr,                     /* tp_getattro */
    nullptr,                     /* tp_setattro */
    nullptr,                     /* tp_as_buffer */
    0,                           /* tp_flags: holds a Reader and an int, which hold nothing back */
    "Blocks of a Reader, read one by one until the end of the capture.", /* tp_doc */
    nullptr,                     /* tp_traverse */
    nullptr,                     /* tp_clear */
    nullptr,                     /* tp_richcompare */
    0,                           /* tp_weaklistoffset */
    PyObject_SelfIter,           /* tp_iter */
    Blocks_next,                 /* tp_iternext */
};

PyObject *Reader_blocks(PyObject *op, PyObject *args, PyObject *kwds)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    static const char *kwlist[] = {"count", nullptr};
    Py_ssize_t count = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "n", const_cast<char **>(kwlist), &count))
        return nullptr;
    if (count < 1) {
        PyErr_Format(PyExc_ValueError, "blocks: count must be 1 or more samples, not %zd", count);
        return nullptr;
    }
    PyRef count_obj(PyLong_FromSsize_t(count));
    if (!count_obj)
        return nullptr;
    auto *it = PyObject_New(BlocksObject, &BlocksType);
    if (it == nullptr)
        return nullptr;
    it->reader = Py_NewRef(op);
    it->count = count_obj.release();
    return reinterpret_cast<PyObject *>(it);
}

/* ---- properties ---------------------------------------------------------- */

struct NameTable {
    const char *const *names;
    long count;
    const char *out_of_range;  // printf format with %ld
};

const char *const kEndingNames[] = {"none", "eof", "timeout", "interrupted"};
/* The container names, in their table's order. */
struct FtypeNames {
    const char *names[ks::kContainerCount] = {};
    constexpr FtypeNames()
    {
        for (size_t i = 0; i < ks::kContainerCount; ++i)
            names[i] = ks::kContainers[i].name;
    }
};
constexpr FtypeNames kFtypeNames;
const char *const kModeNames[] = {"complex", "scalar"};
const char *const kEndianNames[] = {"le", "be"};
const char *const kFsSourceNames[] = {"none", "xdelta", "core:sample_rate", "rx_rate", "difi"};
const char *const kT0SourceNames[] = {"none", "timecode", "sigmf", "rx_time", "difi"};
const char *const kStypeSourceNames[] = {"hint", "file name", "content", "default"};
/* The sample type names, in their table's order. */
struct StypeNames {
    const char *names[ks::kSampleTypeCount] = {};
    constexpr StypeNames()
    {
        for (int i = 0; i < ks::kSampleTypeCount; ++i)
            names[i] = ks::kSampleTypes[i].name;
    }
};
constexpr StypeNames kStypeNames;
const char *const kFcSourceNames[] = {"none", "FREQ", "RF_FREQ", "CENTER_FREQ", "F_C", "core:frequency", "rx_freq",
                                      "difi"};

PyObject *enum_name(uint32_t value, const NameTable &table)
{
    if (value < static_cast<uint32_t>(table.count))
        return PyUnicode_FromString(table.names[value]);
    PyErr_Format(PyExc_ValueError, table.out_of_range, static_cast<long>(value));
    return nullptr;
}

#define KS_ENUM_GETTER(fn, native, names, msg)                                              \
    PyObject *fn(PyObject *op, void *)                                                       \
    {                                                                                        \
        auto *self = reinterpret_cast<ReaderObject *>(op);                                   \
        if (!usable(self))                                                                   \
            return nullptr;                                                                  \
        static const NameTable table = {names, static_cast<long>(sizeof(names) / sizeof(names[0])), msg}; \
        return enum_name(static_cast<uint32_t>(native(self->reader)), table);                \
    }

/* Readable beside a read on another thread, as help_reads() runs: it only
 * looks at an atomic of the handle. */
PyObject *get_reads_helped(PyObject *op, void *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    return PyBool_FromLong(self->reader != nullptr && ks_iqfile_reads_helped(self->reader) != 0);
}

KS_ENUM_GETTER(get_ending, ks_iqfile_get_ending, kEndingNames,
               "ending holds out-of-range follow_end value %ld (valid: 0..3)")
KS_ENUM_GETTER(get_file_type, ks_iqfile_get_file_type, kFtypeNames.names,
               "file_type holds out-of-range ftype value %ld (valid: 0..5)")
KS_ENUM_GETTER(get_sample_type, ks_iqfile_get_sample_type, kStypeNames.names,
               "sample_type holds out-of-range stype value %ld (valid: 0..15)")
KS_ENUM_GETTER(get_sample_type_source, ks_iqfile_get_sample_type_source, kStypeSourceNames,
               "sample_type_source holds out-of-range value %ld (valid: 0..3)")
KS_ENUM_GETTER(get_mode, ks_iqfile_get_mode, kModeNames,
               "mode holds out-of-range sample_mode value %ld (valid: 0..1)")
KS_ENUM_GETTER(get_endian, ks_iqfile_get_endian, kEndianNames,
               "endian holds out-of-range endian value %ld (valid: 0..1)")
KS_ENUM_GETTER(get_fs_source, ks_iqfile_get_fs_source, kFsSourceNames,
               "fs_source holds out-of-range fs_source value %ld (valid: 0..4)")
KS_ENUM_GETTER(get_fc_source, ks_iqfile_get_fc_source, kFcSourceNames,
               "fc_source holds out-of-range fc_source value %ld (valid: 0..7)")
KS_ENUM_GETTER(get_t0_source, ks_iqfile_get_t0_source, kT0SourceNames,
               "t0_source holds out-of-range t0_source value %ld (valid: 0..4)")

#undef KS_ENUM_GETTER

#define KS_DOUBLE_GETTER(fn, native)                            \
    PyObject *fn(PyObject *op, void *)                          \
    {                                                           \
        auto *self = reinterpret_cast<ReaderObject *>(op);      \
        if (!usable(self))                                      \
            return nullptr;                                     \
        return PyFloat_FromDouble(native(self->reader));        \
    }

KS_DOUBLE_GETTER(get_fs, ks_iqfile_get_fs)
KS_DOUBLE_GETTER(get_fc, ks_iqfile_get_fc)
KS_DOUBLE_GETTER(get_t0, ks_iqfile_get_t0)

#undef KS_DOUBLE_GETTER

PyObject *get_t0_ns(PyObject *op, void *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    if (!ks_iqfile_get_t0_exact(self->reader, &seconds, &nanoseconds))
        Py_RETURN_NONE;
    /* In Python's integers: a stamp of the year 9999 in nanoseconds is
     * beyond 64 bits. */
    PyRef s(PyLong_FromLongLong(seconds));
    PyRef giga(PyLong_FromLong(1000000000L));
    PyRef ns(PyLong_FromUnsignedLong(nanoseconds));
    PyRef scaled(s && giga ? PyNumber_Multiply(s.get(), giga.get()) : nullptr);
    if (!scaled || !ns)
        return nullptr;
    return PyNumber_Add(scaled.get(), ns.get());
}

#define KS_U64_GETTER(fn, native)                                          \
    PyObject *fn(PyObject *op, void *)                                     \
    {                                                                      \
        auto *self = reinterpret_cast<ReaderObject *>(op);                 \
        if (!usable(self))                                                 \
            return nullptr;                                                \
        return PyLong_FromUnsignedLongLong(native(self->reader));          \
    }

KS_U64_GETTER(get_trailing_bytes, ks_iqfile_get_trailing_bytes)
KS_U64_GETTER(get_declared_samples, ks_iqfile_get_declared_samples)
KS_U64_GETTER(get_malformed_line, ks_iqfile_get_malformed_line)
KS_U64_GETTER(get_position, ks_iqfile_get_position)
KS_U64_GETTER(get_follow_timeout_ms, ks_iqfile_get_follow_timeout_ms)
KS_U64_GETTER(get_follow_grace_ms, ks_iqfile_get_follow_grace_ms)
KS_U64_GETTER(get_num_channels, ks_iqfile_get_num_channels)
KS_U64_GETTER(get_channel, ks_iqfile_get_channel)

#undef KS_U64_GETTER

int set_budget(PyObject *op, PyObject *value, void (*native)(ks_iqfile_t *, uint32_t))
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return -1;
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete a follow budget");
        return -1;
    }
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "a follow budget must be an int (milliseconds), not %.200s",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    const unsigned long long masked = PyLong_AsUnsignedLongLongMask(value);
    if (masked == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return -1;
    native(self->reader, static_cast<uint32_t>(masked & 0xFFFFFFFFull));
    return 0;
}

int set_follow_timeout_ms(PyObject *op, PyObject *value, void *)
{
    return set_budget(op, value, ks_iqfile_set_follow_timeout_ms);
}

int set_follow_grace_ms(PyObject *op, PyObject *value, void *)
{
    return set_budget(op, value, ks_iqfile_set_follow_grace_ms);
}

/* One element of a tagged value, read from host-order bytes. */
PyObject *element_value(char code, const uint8_t *p)
{
    switch (code) {
    case 'B': {
        int8_t v;
        std::memcpy(&v, p, 1);
        return PyLong_FromLong(v);
    }
    case 'I': {
        int16_t v;
        std::memcpy(&v, p, 2);
        return PyLong_FromLong(v);
    }
    case 'L':
    case 'T': {
        int32_t v;
        std::memcpy(&v, p, 4);
        return PyLong_FromLong(v);
    }
    case 'X': {
        int64_t v;
        std::memcpy(&v, p, 8);
        return PyLong_FromLongLong(v);
    }
    case 'F': {
        float v;
        std::memcpy(&v, p, 4);
        return PyFloat_FromDouble(static_cast<double>(v));
    }
    case 'D': {
        double v;
        std::memcpy(&v, p, 8);
        return PyFloat_FromDouble(v);
    }
    default:
        return nullptr;
    }
}

PyObject *tagged_value(const ks_iqfile_keyword_t &rec)
{
    if (rec.type_code == 'A')
        return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(rec.data), static_cast<Py_ssize_t>(rec.count),
                                    "strict");
    /* The core sizes the elements; the codes a number is made from are the
     * ones element_value() converts. */
    if (rec.type_code == '\0' || std::strchr("BILTXFD", rec.type_code) == nullptr) {
        PyErr_Format(PyExc_ValueError, "unknown code '%c'", rec.type_code);
        return nullptr;
    }
    const uint64_t width = rec.element_size;
    if (rec.count == 1)
        return element_value(rec.type_code, rec.data);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(rec.count)));
    if (!list)
        return nullptr;
    for (uint64_t k = 0; k < rec.count; ++k) {
        PyObject *item = element_value(rec.type_code, rec.data + k * width);
        if (item == nullptr)
            return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list.release();
}

using CountFn = uint64_t (*)(const ks_iqfile_t *);
using TagFn = const char *(*)(const ks_iqfile_t *, uint64_t);
using RecordFn = const ks_iqfile_keyword_t *(*)(const ks_iqfile_t *, uint64_t);

PyObject *tagged_dict(PyObject *op, CountFn count_fn, TagFn tag_fn, RecordFn record_fn, const char *null_tag_msg)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    const uint64_t count = count_fn(self->reader);
    PyRef dict(PyDict_New());
    if (!dict)
        return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        const char *tag = tag_fn(self->reader, i);
        if (tag == nullptr) {
            PyErr_Format(PyExc_RuntimeError, null_tag_msg, static_cast<size_t>(i));
            return nullptr;
        }
        const ks_iqfile_keyword_t *rec = record_fn(self->reader, i);
        if (rec == nullptr) {
            PyErr_Format(PyExc_RuntimeError, null_tag_msg, static_cast<size_t>(i));
            return nullptr;
        }
        PyRef value(tagged_value(*rec));
        if (!value)
            return nullptr;
        PyRef key(PyUnicode_FromString(tag));
        if (!key)
            return nullptr;
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
            return nullptr;
    }
    return dict.release();
}

PyObject *get_keywords(PyObject *op, void *)
{
    return tagged_dict(op, ks_iqfile_keyword_count, ks_iqfile_keyword_tag, ks_iqfile_keyword,
                       "keywords: ks_iqfile_keyword_tag returned NULL at index %zu");
}

/* The metadata document as a new dict on every access, parsed by Python's
 * own JSON reader so that numbers keep their int or float nature. */
PyObject *get_metadata(PyObject *op, void *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    return ks_reader_metadata(self->reader);
}

/* What the capture holds beyond its samples (description_type.cpp). */
#define KS_DESCRIPTION_GETTER(fn, build)                        \
    PyObject *fn(PyObject *op, void *)                          \
    {                                                           \
        auto *self = reinterpret_cast<ReaderObject *>(op);      \
        if (!usable(self))                                      \
            return nullptr;                                     \
        return build(self->reader);                             \
    }

KS_DESCRIPTION_GETTER(get_segments, ks_reader_segments)
KS_DESCRIPTION_GETTER(get_annotations, ks_reader_annotations)
KS_DESCRIPTION_GETTER(get_files, ks_reader_files)

#undef KS_DESCRIPTION_GETTER

/* A CSV capture is counted here on first demand, which may find it holds
 * no readable row. */
PyObject *get_num_samples(PyObject *op, void *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    return after_warnings(op, PyLong_FromUnsignedLongLong(ks_iqfile_get_num_samples(self->reader)));
}

PyObject *get_warnings(PyObject *op, void *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    return ks_reader_warnings(self->reader);
}

PyObject *get_unfinished_bytes(PyObject *op, void *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    return PyLong_FromUnsignedLongLong(ks_iqfile_get_unfinished_bytes(self->reader));
}

PyObject *get_finished(PyObject *op, void *)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    return PyBool_FromLong(ks_iqfile_get_unfinished_bytes(self->reader) == 0);
}

PyObject *Reader_fc_at(PyObject *op, PyObject *index)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    return ks_reader_fc_at(self->reader, index);
}

PyObject *Reader_time_ns_at(PyObject *op, PyObject *index)
{
    auto *self = reinterpret_cast<ReaderObject *>(op);
    if (!usable(self))
        return nullptr;
    return ks_reader_time_ns_at(self->reader, index);
}

PyObject *get_header(PyObject *op, void *)
{
    return tagged_dict(op, ks_iqfile_header_count, ks_iqfile_header_tag, ks_iqfile_header_field,
                       "header: ks_iqfile_header_tag returned NULL at index %zu");
}

/* ---- docstrings ---------------------------------------------------------- */

#include "reader_docs.inc"

/* ---- the type --------------------------------------------------------------- */

PyMethodDef Reader_methods[] = {
    {"reset", Reader_reset, METH_NOARGS, doc_reset},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Reader_read)),
     METH_FASTCALL | METH_KEYWORDS, doc_read},
    {"read_max_out", Reader_read_max_out, METH_VARARGS, doc_read_max_out},
    {"read_follow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Reader_read_follow)),
     METH_FASTCALL | METH_KEYWORDS, doc_read_follow},
    {"read_follow_max_out", Reader_read_max_out, METH_VARARGS, doc_read_follow_max_out},
    {"read_channels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Reader_read_channels)),
     METH_FASTCALL | METH_KEYWORDS, doc_read_channels},
    {"close", Reader_close, METH_NOARGS, doc_close},
    {"destroy", Reader_close, METH_NOARGS, doc_close},
    {"help_reads", Reader_help_reads, METH_NOARGS, doc_help_reads},
    {"__enter__", Reader_enter, METH_NOARGS, doc_enter},
    {"__exit__", Reader_close, METH_VARARGS, doc_exit},
    {"seek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Reader_seek)),
     METH_VARARGS | METH_KEYWORDS, doc_seek},
    {"seek_time", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Reader_seek_time)),
     METH_VARARGS | METH_KEYWORDS, doc_seek_time},
    {"fc_at", Reader_fc_at, METH_O, doc_fc_at},
    {"time_ns_at", Reader_time_ns_at, METH_O, doc_time_ns_at},
    {"blocks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Reader_blocks)),
     METH_VARARGS | METH_KEYWORDS, doc_blocks},
    {"verify", Reader_verify, METH_NOARGS, doc_verify},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods Reader_as_mapping = {
    Reader_length,     /* mp_length */
    Reader_subscript,  /* mp_subscript */
    nullptr,           /* mp_ass_subscript: a capture is read, never written through a Reader */
};

PyNumberMethods Reader_as_number = [] {
    PyNumberMethods methods{};
    methods.nb_bool = Reader_bool;
    return methods;
}();

PyGetSetDef Reader_getset[] = {
    {"follow_timeout_ms", get_follow_timeout_ms, set_follow_timeout_ms, doc_follow_timeout_ms, nullptr},
    {"follow_grace_ms", get_follow_grace_ms, set_follow_grace_ms, doc_follow_grace_ms, nullptr},
    {"ending", get_ending, nullptr, doc_ending, nullptr},
    {"reads_helped", get_reads_helped, nullptr, doc_reads_helped, nullptr},
    {"file_type", get_file_type, nullptr, doc_file_type, nullptr},
    {"sample_type", get_sample_type, nullptr, doc_sample_type, nullptr},
    {"sample_type_source", get_sample_type_source, nullptr, doc_sample_type_source, nullptr},
    {"mode", get_mode, nullptr, doc_mode, nullptr},
    {"endian", get_endian, nullptr, doc_endian, nullptr},
    {"fs", get_fs, nullptr, doc_fs, nullptr},
    {"fc", get_fc, nullptr, doc_fc, nullptr},
    {"fs_source", get_fs_source, nullptr, doc_fs_source, nullptr},
    {"t0", get_t0, nullptr, doc_t0, nullptr},
    {"t0_source", get_t0_source, nullptr, doc_t0_source, nullptr},
    {"t0_ns", get_t0_ns, nullptr, doc_t0_ns, nullptr},
    {"num_samples", get_num_samples, nullptr, doc_num_samples, nullptr},
    {"fc_source", get_fc_source, nullptr, doc_fc_source, nullptr},
    {"trailing_bytes", get_trailing_bytes, nullptr, doc_trailing_bytes, nullptr},
    {"declared_samples", get_declared_samples, nullptr, doc_declared_samples, nullptr},
    {"malformed_line", get_malformed_line, nullptr, doc_malformed_line, nullptr},
    {"keywords", get_keywords, nullptr, doc_keywords, nullptr},
    {"header", get_header, nullptr, doc_header, nullptr},
    {"metadata", get_metadata, nullptr, doc_metadata, nullptr},
    {"position", get_position, nullptr, doc_position, nullptr},
    {"segments", get_segments, nullptr, doc_segments, nullptr},
    {"annotations", get_annotations, nullptr, doc_annotations, nullptr},
    {"files", get_files, nullptr, doc_files, nullptr},
    {"finished", get_finished, nullptr, doc_finished, nullptr},
    {"unfinished_bytes", get_unfinished_bytes, nullptr, doc_unfinished_bytes, nullptr},
    {"warnings", get_warnings, nullptr, doc_warnings, nullptr},
    {"num_channels", get_num_channels, nullptr, doc_num_channels, nullptr},
    {"channel", get_channel, nullptr, doc_channel, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject ReaderType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "iqfile.Reader",             /* tp_name */
    sizeof(ReaderObject),        /* tp_basicsize */
    0,                           /* tp_itemsize */
    Reader_dealloc,              /* tp_dealloc */
    0,                           /* tp_vectorcall_offset */
    nullptr,                     /* tp_getattr */
    nullptr,                     /* tp_setattr */
    nullptr,                     /* tp_as_async */
    Reader_repr,                 /* tp_repr */
    &Reader_as_number,           /* tp_as_number */
    nullptr,                     /* tp_as_sequence */
    &Reader_as_mapping,          /* tp_as_mapping */
    nullptr,                     /* tp_hash */
    nullptr,                     /* tp_call */
    nullptr,                     /* tp_str */
    nullptr,                     /* tp_getattro */
    nullptr,                     /* tp_setattro */
    nullptr,                     /* tp_as_buffer */
    0,                           /* tp_flags: not subclassable, no GC */
    doc_reader,                  /* tp_doc */
    nullptr,                     /* tp_traverse */
    nullptr,                     /* tp_clear */
    nullptr,                     /* tp_richcompare */
    0,                           /* tp_weaklistoffset */
    nullptr,                     /* tp_iter */
    nullptr,                     /* tp_iternext */
    Reader_methods,              /* tp_methods */
    nullptr,                     /* tp_members */
    Reader_getset,               /* tp_getset */
    nullptr,                     /* tp_base */
    nullptr,                     /* tp_dict */
    nullptr,                     /* tp_descr_get */
    nullptr,                     /* tp_descr_set */
    0,                           /* tp_dictoffset */
    Reader_init,                 /* tp_init */
    nullptr,                     /* tp_alloc */
    PyType_GenericNew,           /* tp_new: zeroed, so no handle and no follow */
};

/* Private, for tests and benchmarks: the decode kernel set in use, after
 * selecting `name` ("auto", "baseline", "avx2") when one is given. */
PyObject *iqfile_decode_kernels(PyObject *, PyObject *args)
{
    const char *name = nullptr;
    if (!PyArg_ParseTuple(args, "|s", &name))
        return nullptr;
    if (name != nullptr && !ks::select_decode_kernels(name)) {
        PyErr_Format(PyExc_ValueError, "no decode kernels '%s' on this machine", name);
        return nullptr;
    }
    return PyUnicode_FromString(ks::active_decode_kernels().name);
}

/* Module attributes kept in Python: Collection, a layer over Reader
 * written in Python (kestrin.collection), imported on first use so that
 * importing iqfile imports nothing of the package. */
PyObject *iqfile_getattr(PyObject *module, PyObject *name)
{
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "Collection") == 0) {
        PyRef layer(PyImport_ImportModule("kestrin.collection"));
        if (!layer)
            return nullptr;
        PyRef type(PyObject_GetAttrString(layer.get(), "Collection"));
        if (!type || PyModule_AddObjectRef(module, "Collection", type.get()) < 0)
            return nullptr;
        return type.release();
    }
    PyErr_Format(PyExc_AttributeError, "module 'iqfile' has no attribute '%U'", name);
    return nullptr;
}

PyMethodDef iqfile_functions[] = {
    {"_decode_kernels", iqfile_decode_kernels, METH_VARARGS, nullptr},
    {"__getattr__", iqfile_getattr, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef iqfile_module = {
    PyModuleDef_HEAD_INIT, "iqfile", "Iqfile module.", -1, iqfile_functions, nullptr, nullptr, nullptr, nullptr,
};

/* SAMPLE_TYPES: the sample-type table, for Python code that names, sizes or
 * scales samples the way the reader does. */
PyObject *sample_type_table()
{
    PyRef table(PyTuple_New(ks::kSampleTypeCount));
    if (!table)
        return nullptr;
    for (int i = 0; i < ks::kSampleTypeCount; ++i) {
        const ks::SampleType &t = ks::kSampleTypes[i];
        PyObject *row = Py_BuildValue("(ssIdOd)", t.name, t.format, static_cast<unsigned int>(t.component_bytes),
                                      t.full_scale, t.is_complex ? Py_True : Py_False, t.offset);
        if (row == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(table.get(), i, row);
    }
    return table.release();
}

/* CONTAINERS: one read-only mapping per container, in the order of their
 * numbers, for Python code that names containers or asks what one can hold. */
PyObject *container_table()
{
    PyRef table(PyTuple_New(static_cast<Py_ssize_t>(ks::kContainerCount)));
    if (!table)
        return nullptr;
    for (size_t i = 0; i < ks::kContainerCount; ++i) {
        const ks::ContainerInfo &c = ks::kContainers[i];
        PyRef suffixes(PyUnicode_FromString(c.suffixes));
        PyRef roles(PyUnicode_FromString(c.roles));
        PyRef suffix_list(suffixes ? PyUnicode_Split(suffixes.get(), nullptr, -1) : nullptr);
        PyRef role_list(roles ? PyUnicode_Split(roles.get(), nullptr, -1) : nullptr);
        PyRef suffix_tuple(suffix_list ? PyList_AsTuple(suffix_list.get()) : nullptr);
        PyRef role_tuple(role_list ? PyList_AsTuple(role_list.get()) : nullptr);
        if (!suffix_tuple || !role_tuple)
            return nullptr;
        PyRef row(Py_BuildValue("{s:i,s:s,s:s,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O}", "number", c.number,
                                "name", c.name, "title", c.title, "suffixes", suffix_tuple.get(), "roles",
                                role_tuple.get(), "readable", c.readable ? Py_True : Py_False, "writable",
                                c.writable ? Py_True : Py_False, "declares_encoding",
                                c.declares_encoding ? Py_True : Py_False, "metadata", c.metadata ? Py_True : Py_False,
                                "segments", c.segments ? Py_True : Py_False,
                                "annotations", c.annotations ? Py_True : Py_False, "one_tuning_per_file",
                                c.one_tuning_per_file ? Py_True : Py_False, "followable",
                                c.followable ? Py_True : Py_False, "end_marker", c.end_marker ? Py_True : Py_False,
                                "text", c.text ? Py_True : Py_False));
        PyObject *view = row ? PyDictProxy_New(row.get()) : nullptr;
        if (view == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(table.get(), static_cast<Py_ssize_t>(i), view);
    }
    return table.release();
}

/* FILE_NAME_TYPES: (suffix, sample type) for each file name suffix that
 * suggests a sample type. */
PyObject *file_name_type_table()
{
    PyRef table(PyTuple_New(static_cast<Py_ssize_t>(ks::kFileNameTypeCount)));
    if (!table)
        return nullptr;
    for (size_t i = 0; i < ks::kFileNameTypeCount; ++i) {
        const ks::FileNameType &t = ks::kFileNameTypes[i];
        PyObject *row = Py_BuildValue("(ss)", t.suffix, t.type);
        if (row == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(table.get(), static_cast<Py_ssize_t>(i), row);
    }
    return table.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_iqfile(void)
{
    if (PyType_Ready(&BlocksType) < 0)
        return nullptr;
    PyRef module(ks_module_init(&iqfile_module, &ReaderType, "Reader"));
    if (!module)
        return nullptr;
    PyRef table(sample_type_table());
    if (!table || PyModule_AddObjectRef(module.get(), "SAMPLE_TYPES", table.get()) < 0)
        return nullptr;
    if (ks_description_register(module.get()) < 0)
        return nullptr;
    PyRef containers(container_table());
    if (!containers || PyModule_AddObjectRef(module.get(), "CONTAINERS", containers.get()) < 0)
        return nullptr;
    PyRef names(file_name_type_table());
    if (!names || PyModule_AddObjectRef(module.get(), "FILE_NAME_TYPES", names.get()) < 0)
        return nullptr;
    if (ks_writer_register(module.get()) < 0)
        return nullptr;
    return module.release();
}
