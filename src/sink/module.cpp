/* iqcast: the StreamSink type over the stream sink core. */
#include "busy_guard.h"
#include "call_args.h"
#include "module_frame.h"
#include "native_failure.h"
#include "pyref.h"

#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cstring>

#include "difi_module.h"
#include "ks_sink.h"
#include "sample_convert.h"
#include "sample_types.h"

namespace {

struct StreamSinkObject {
    PyObject_HEAD
    ks_wfm_stream_sink_t *sink;
    int closed;
    int sample_type;
    /* Held from the start of send() to its end: the lock is let go during
     * the native send and may be during numpy's conversion of the block,
     * and any other call on the object meanwhile would race the send, or
     * free the record under it. */
    ks::BusyGuard busy;
};

const char kTypeName[] = "StreamSink";
const char kClosed[] = "StreamSink is closed";
const char kOpenFailed[] = "ks_wfm_stream_sink_open failed";

StreamSinkObject *as_sink(PyObject *op)
{
    return reinterpret_cast<StreamSinkObject *>(op);
}

bool refuse_busy(const StreamSinkObject *self)
{
    return ks::refuse_busy(self->busy, kTypeName);
}

/* The guard in front of every method and property that uses the record. */
bool usable(const StreamSinkObject *self)
{
    if (self->closed) {
        PyErr_SetString(PyExc_RuntimeError, kClosed);
        return false;
    }
    return !refuse_busy(self);
}

/* The code travels as the exception's `status` attribute as well as in its
 * message, so that no caller has to read it back out of the text. */
PyObject *status_error(int status, const char *what)
{
    PyRef message(PyUnicode_FromFormat("%s (rc=%lld)", what, static_cast<long long>(status)));
    if (!message)
        return nullptr;
    PyRef exc(PyObject_CallOneArg(PyExc_OSError, message.get()));
    if (!exc)
        return nullptr;
    PyRef code(PyLong_FromLong(status));
    if (!code || PyObject_SetAttrString(exc.get(), "status", code.get()) < 0)
        return nullptr;
    PyErr_SetObject(PyExc_OSError, exc.get());
    return nullptr;
}

/* A failed open: the fixed RuntimeError, raised from what the core says
 * went wrong: a ValueError for what it refused before any network activity
 * (the endpoint, the sample type), a MemoryError, or a ConnectionError in
 * the NATS client's words. The cause carries the client's status as
 * `nats_status` (0 when the client was not involved), so that a caller can
 * tell a refused password from a missing server without reading the text. */
PyObject *raise_open_failure()
{
    int status = KS_OK;
    int nats_status = 0;
    const char *reason = ks_wfm_stream_sink_last_open_error(&status, &nats_status);
    PyObject *type = status == KS_ERR_INVALID ? PyExc_ValueError
                     : status == KS_ERR_NOMEM ? PyExc_MemoryError
                                              : PyExc_ConnectionError;
    PyRef text(PyUnicode_DecodeUTF8(reason, static_cast<Py_ssize_t>(std::strlen(reason)), "replace"));
    if (!text)
        return nullptr;
    PyRef cause(ks::failure_cause(text.get(), 0, "", type));
    PyRef code(PyLong_FromLong(nats_status));
    if (!cause || !code || PyObject_SetAttrString(cause.get(), "nats_status", code.get()) < 0)
        return nullptr;
    return ks::raise_failure(cause.release(), PyExc_RuntimeError, kOpenFailed);
}

/* The shared status table as data, {code: (name, text)} from 0 down to -10,
 * so that Python code names and explains a status without a copy of its own. */
struct StatusName {
    int code;
    const char *name;
};

const StatusName kStatusNames[] = {
#define KS_STATUS_NAME(name, code, text) {name, #name},
    KS_STATUS_LIST(KS_STATUS_NAME)
#undef KS_STATUS_NAME
};

PyObject *status_table()
{
    PyRef table(PyDict_New());
    if (!table)
        return nullptr;
    for (const StatusName &s : kStatusNames) {
        PyRef key(PyLong_FromLong(s.code));
        PyRef entry(Py_BuildValue("(ss)", s.name, ks_status_text(s.code)));
        if (!key || !entry || PyDict_SetItem(table.get(), key.get(), entry.get()) < 0)
            return nullptr;
    }
    return table.release();
}

/* Closes an open record; the object is then in the closed state. */
void release_sink(StreamSinkObject *self)
{
    if (!self->closed && self->sink != nullptr) {
        ks_wfm_stream_sink_close(self->sink);
        self->sink = nullptr;
        self->closed = 1;
    }
}

/* ---- construction and release ------------------------------------------ */

int StreamSink_init(PyObject *op, PyObject *args, PyObject *kwds)
{
    StreamSinkObject *self = as_sink(op);
    static const char *kwlist[] = {"endpoint", "sample_type", nullptr};
    const char *endpoint = nullptr;
    const char *sample_type = "cf32";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|s", const_cast<char **>(kwlist), &endpoint, &sample_type))
        return -1;

    /* Any name of the sample-type table is taken here; the core refuses the
     * real-valued and unsigned ones, as a native caller passing their
     * numbers would see. */
    const int index = ks::sample_type_by_name(sample_type);
    if (index < 0) {
        PyErr_Format(PyExc_ValueError,
                     "invalid sample_type '%s' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, i8)",
                     sample_type);
        return -1;
    }
    if (refuse_busy(self))
        return -1;

    release_sink(self);
    /* The endpoint may carry credentials: neither the message nor the
     * core's reason names any part of them. */
    self->sink = ks_wfm_stream_sink_open(endpoint, static_cast<uint32_t>(index));
    if (self->sink == nullptr) {
        raise_open_failure();
        return -1;
    }
    self->closed = 0;
    self->sample_type = index;
    return 0;
}

/* A send in progress holds a reference to the object (the call's own), so
 * deallocation never overlaps it. */
void StreamSink_dealloc(PyObject *op)
{
    release_sink(as_sink(op));
    Py_TYPE(op)->tp_free(op);
}

PyObject *StreamSink_close(PyObject *op, PyObject *)
{
    StreamSinkObject *self = as_sink(op);
    if (self->closed)
        Py_RETURN_NONE;
    if (refuse_busy(self))
        return nullptr;
    release_sink(self);
    Py_RETURN_NONE;
}

PyObject *StreamSink_enter(PyObject *op, PyObject *)
{
    Py_INCREF(op);
    return op;
}

/* ---- sending ---------------------------------------------------------------- */

/* The arguments of send: iq and timestamp_ns (borrowed, None when not
 * given), fs and fc. */
bool send_args(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **iq, double *fs, double *fc,
               PyObject **timestamp)
{
    static const char *const kwlist[] = {"iq", "fs", "fc", "timestamp_ns", nullptr};
    static const ks::ParamNames<4> params({kwlist[0], kwlist[1], kwlist[2], kwlist[3]});
    PyObject *bound[4];
    if (ks::bind_args(params, args, nargs, kwnames, bound) && bound[0] != nullptr && bound[1] != nullptr &&
        bound[2] != nullptr && ks::plain_double(bound[1], fs) && ks::plain_double(bound[2], fc)) {
        *iq = bound[0];
        if (bound[3] != nullptr)
            *timestamp = bound[3];
        return true;
    }
    return ks::parse_args(args, nargs, kwnames, "Odd|O", kwlist, iq, fs, fc, timestamp);
}

/* The block as the samples the conversion reads: a C-contiguous, aligned
 * complex64 array in the host's order. One that is already so is its own
 * conversion (what PyArray_FromAny would return for it), taken as it is;
 * anything else is converted, which may copy. */
PyObject *send_block(PyObject *iq)
{
    if (PyArray_Check(iq)) {
        auto *a = reinterpret_cast<PyArrayObject *>(iq);
        if (PyArray_TYPE(a) == NPY_CFLOAT && PyArray_ISNOTSWAPPED(a) &&
            PyArray_CHKFLAGS(a, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)) {
            Py_INCREF(iq);
            return iq;
        }
    }
    /* Aligned as well as contiguous: the conversion reads the samples as
     * floats, and an unaligned view (a complex64 array over an odd offset
     * of a bytes buffer) is copied rather than read misaligned. */
    return PyArray_FromAny(iq, PyArray_DescrFromType(NPY_CFLOAT), 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED,
                           nullptr);
}

/* A frame's time stamp as given: whole nanoseconds, never a float, which
 * holds a time of this century only to a few hundred of them. */
bool frame_timestamp(PyObject *obj, int64_t *out)
{
    if (PyBool_Check(obj) || !PyIndex_Check(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "timestamp_ns must be an int (UTC nanoseconds since the UNIX epoch) or None, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    PyRef index(PyNumber_Index(obj));
    if (!index)
        return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) {
        PyErr_SetString(PyExc_ValueError, "timestamp_ns is outside the 64-bit range of a frame's time stamp");
        return false;
    }
    if (value == -1 && PyErr_Occurred())
        return false;
    *out = static_cast<int64_t>(value);
    return true;
}

PyObject *StreamSink_send(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    StreamSinkObject *self = as_sink(op);
    PyObject *iq = nullptr;
    double fs = 0.0;
    double fc = 0.0;
    PyObject *timestamp_obj = Py_None;
    if (!send_args(args, nargs, kwnames, &iq, &fs, &fc, &timestamp_obj))
        return nullptr;
    int64_t timestamp_ns = 0;
    const bool stamped = timestamp_obj != Py_None;
    if (stamped && !frame_timestamp(timestamp_obj, &timestamp_ns))
        return nullptr;
    if (!usable(self))
        return nullptr;
    /* Before the conversion: numpy drops the interpreter lock while it casts
     * or copies a large block. */
    const ks::BusyScope in_progress(self->busy, "send()");

    PyRef array(send_block(iq));
    if (!array)
        return nullptr;
    auto *a = reinterpret_cast<PyArrayObject *>(array.get());
    const uint64_t n = static_cast<uint64_t>(PyArray_SIZE(a));
    const float *samples = static_cast<const float *>(PyArray_DATA(a));

    ks_wfm_stream_sink_t *sink = self->sink;
    int status;
    {
        const ks::LockReleased released;
        status = stamped ? ks_wfm_stream_sink_send_at(sink, samples, n, fs, fc, timestamp_ns)
                         : ks_wfm_stream_sink_send(sink, samples, n, fs, fc);
    }
    return PyLong_FromLong(status);
}

PyObject *StreamSink_send_eos(PyObject *op, PyObject *)
{
    StreamSinkObject *self = as_sink(op);
    if (!usable(self))
        return nullptr;
    const int status = ks_wfm_stream_sink_send_eos(self->sink);
    if (status != 0)
        return status_error(status, "ks_wfm_stream_sink_send_eos failed");
    Py_RETURN_NONE;
}

PyObject *StreamSink_drain(PyObject *op, PyObject *args, PyObject *kwds)
{
    StreamSinkObject *self = as_sink(op);
    static const char *kwlist[] = {"timeout_ms", nullptr};
    int timeout_ms = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|i", const_cast<char **>(kwlist), &timeout_ms))
        return nullptr;
    if (!usable(self))
        return nullptr;
    const int status = ks_wfm_stream_sink_drain(self->sink, static_cast<int32_t>(timeout_ms));
    if (status != 0)
        return status_error(status, "ks_wfm_stream_sink_drain failed");
    Py_RETURN_NONE;
}

PyObject *StreamSink_track_clipping(PyObject *op, PyObject *args, PyObject *kwds)
{
    StreamSinkObject *self = as_sink(op);
    static const char *kwlist[] = {"on", nullptr};
    int on = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|i", const_cast<char **>(kwlist), &on))
        return nullptr;
    if (!usable(self))
        return nullptr;
    ks_wfm_stream_sink_track_clipping(self->sink, on);
    Py_RETURN_NONE;
}

/* ---- properties -------------------------------------------------------------- */

PyObject *get_clip_fraction(PyObject *op, void *)
{
    StreamSinkObject *self = as_sink(op);
    if (!usable(self))
        return nullptr;
    return PyFloat_FromDouble(ks_wfm_stream_sink_clip_fraction(self->sink));
}

PyObject *get_peak_dbfs(PyObject *op, void *)
{
    StreamSinkObject *self = as_sink(op);
    if (!usable(self))
        return nullptr;
    return PyFloat_FromDouble(peak_dbfs(ks_wfm_stream_sink_peak(self->sink)));
}

PyObject *get_clipped(PyObject *op, void *)
{
    StreamSinkObject *self = as_sink(op);
    if (!usable(self))
        return nullptr;
    return PyBool_FromLong(peak_clipped(ks_wfm_stream_sink_peak(self->sink), static_cast<uint32_t>(self->sample_type)));
}

/* ---- the type --------------------------------------------------------------- */

#include "sink_docs.inc"

PyMethodDef StreamSink_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(StreamSink_send)),
     METH_FASTCALL | METH_KEYWORDS, doc_send},
    {"send_eos", StreamSink_send_eos, METH_VARARGS, doc_send_eos},
    {"drain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(StreamSink_drain)),
     METH_VARARGS | METH_KEYWORDS, doc_drain},
    {"track_clipping", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(StreamSink_track_clipping)),
     METH_VARARGS | METH_KEYWORDS, doc_track_clipping},
    {"close", StreamSink_close, METH_NOARGS, doc_close},
    {"__enter__", StreamSink_enter, METH_NOARGS, nullptr},
    {"__exit__", StreamSink_close, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef StreamSink_getset[] = {
    {"clip_fraction", get_clip_fraction, nullptr, nullptr, nullptr},
    {"peak_dbfs", get_peak_dbfs, nullptr, nullptr, nullptr},
    {"clipped", get_clipped, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject StreamSinkType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "kestrin.wfm.StreamSink",    /* tp_name */
    sizeof(StreamSinkObject),    /* tp_basicsize */
    0,                           /* tp_itemsize */
    StreamSink_dealloc,          /* tp_dealloc */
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
    0,                           /* tp_flags: not subclassable, no GC */
    doc_stream_sink,             /* tp_doc */
    nullptr,                     /* tp_traverse */
    nullptr,                     /* tp_clear */
    nullptr,                     /* tp_richcompare */
    0,                           /* tp_weaklistoffset */
    nullptr,                     /* tp_iter */
    nullptr,                     /* tp_iternext */
    StreamSink_methods,          /* tp_methods */
    nullptr,                     /* tp_members */
    StreamSink_getset,           /* tp_getset */
    nullptr,                     /* tp_base */
    nullptr,                     /* tp_dict */
    nullptr,                     /* tp_descr_get */
    nullptr,                     /* tp_descr_set */
    0,                           /* tp_dictoffset */
    StreamSink_init,             /* tp_init */
    nullptr,                     /* tp_alloc */
    PyType_GenericNew,           /* tp_new */
};

/* Private, for tests and benchmarks: the conversion kernel set in use,
 * after selecting `name` ("auto", "baseline", "avx2") when one is given. */
PyObject *iqcast_convert_kernels(PyObject *, PyObject *args)
{
    const char *name = nullptr;
    if (!PyArg_ParseTuple(args, "|s", &name))
        return nullptr;
    if (name != nullptr && !select_convert_kernels(name)) {
        PyErr_Format(PyExc_ValueError, "no conversion kernels '%s' on this machine", name);
        return nullptr;
    }
    return PyUnicode_FromString(active_convert_kernels().name);
}

PyMethodDef iqcast_functions[] = {
    {"_convert_kernels", iqcast_convert_kernels, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef iqcast_module = {
    PyModuleDef_HEAD_INIT, "iqcast", nullptr, -1, iqcast_functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

/* The receiving type, src/source/module.cpp. */
int ks_source_register(PyObject *module);

PyMODINIT_FUNC PyInit_iqcast(void)
{
    PyRef module(ks_module_init(&iqcast_module, &StreamSinkType, "StreamSink"));
    if (!module)
        return nullptr;
    PyRef table(status_table());
    if (!table || PyModule_AddObjectRef(module.get(), "STATUS", table.get()) < 0)
        return nullptr;
    if (ks_source_register(module.get()) < 0)
        return nullptr;
    if (ks_difi_add_types(module.get()) < 0)
        return nullptr;
    return module.release();
}
