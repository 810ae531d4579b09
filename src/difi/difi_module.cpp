/* iqcast's DIFI types over the DIFI core: DifiSink sends blocks as a DIFI
 * stream, DifiSource receives one as blocks with their metadata. */
#include "difi_module.h"

#include "pyref.h"

#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstring>

#include "difi_samples.h"
#include "ks_difi.h"
#include "sample_convert.h"

namespace {

/* ---- shared ---------------------------------------------------------------- */

/* A failed open: the fixed RuntimeError raised from the core's reason, a
 * ValueError for what it refused before touching a socket, an OSError for
 * what the system refused. */
PyObject *raise_open_failure(const char *what)
{
    // A core that reports no reason leaves status at KS_OK, which the chain below turns into an
    // OSError.
    int status = KS_OK;
    const char *reason = ks_difi_last_open_error(&status);
    PyObject *type = status == KS_ERR_INVALID ? PyExc_ValueError
                     : status == KS_ERR_NOMEM ? PyExc_MemoryError
                                              : PyExc_OSError;
    // If building either exception fails, the error from that failure is already set and is what
    // the caller sees. The return is null on each path, so a caller has only to pass the failure
    // on.
    PyRef cause(PyObject_CallFunction(type, "s", reason));
    PyRef exc(PyObject_CallFunction(PyExc_RuntimeError, "s", what));
    if (!cause || !exc)
        return nullptr;
    // PyException_SetCause takes over the reference it is given, hence release(); PyErr_SetObject
    // takes one of its own, so exc keeps its reference and drops it at return.
    PyException_SetCause(exc.get(), cause.release());
    PyErr_SetObject(PyExc_RuntimeError, exc.get());
    return nullptr;
}

// Consumes the reference to value, even on failure, so a freshly made object can be passed
// straight in. A null value means its constructor failed with an exception set; it is reported as
// false, which lets callers chain calls with && and stop at the first error.
bool set_item(PyObject *dict, const char *key, PyObject *value)
{
    PyRef v(value);
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

bool set_u64(PyObject *dict, const char *key, uint64_t value)
{
    return set_item(dict, key, PyLong_FromUnsignedLongLong(value));
}

/* Waits run without the interpreter lock; the check takes it back only to
 * run pending signal handlers, and one that raises ends the wait. */
struct SignalWait {
    // The state saved when the lock was last released. Each check replaces it, so whoever takes
    // the lock back must read it from here and not from an earlier copy.
    PyThreadState *thread;
    // True once a handler has raised. The exception is then pending in the thread state, and the
    // receiving method must return null without setting another.
    bool raised;
};

// Passed to the core's receive as its callback, with a SignalWait as context. It is called without
// the lock and returns without it; a result of 1 asks the core to end the wait.
int signal_raised(void *context)
{
    auto *wait = static_cast<SignalWait *>(context);
    PyEval_RestoreThread(wait->thread);
    wait->raised = PyErr_CheckSignals() != 0;
    wait->thread = PyEval_SaveThread();
    return wait->raised ? 1 : 0;
}

/* ---- DifiSink -------------------------------------------------------------- */

struct DifiSinkObject {
    // PyType_GenericNew zeroes the object, so before __init__ the sender is null and the sink
    // counts as closed. The interpreter lock guards these fields; send_in_progress covers the
    // stretch in which a send works on the sender without that lock.
    PyObject_HEAD
    ks_difi_sender_t *sender;
    // Copy of the constructor's argument, written only after a successful open.
    int bits;
    int send_in_progress;
};

const char kSinkClosed[] = "DifiSink is closed";
const char kSinkBusy[] = "DifiSink is busy: a send() on another thread is in progress";

DifiSinkObject *as_sink(PyObject *op) { return reinterpret_cast<DifiSinkObject *>(op); }

// Gate for the methods that use the sender: false with a RuntimeError set when it is null or when
// a send is running. The lock must be held from this check to the use of the sender, or to the
// setting of send_in_progress.
bool sink_usable(const DifiSinkObject *self)
{
    if (self->sender == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, kSinkClosed);
        return false;
    }
    if (self->send_in_progress) {
        PyErr_SetString(PyExc_RuntimeError, kSinkBusy);
        return false;
    }
    return true;
}

// Can run again on a live object, as Python allows __init__ to be called twice. The arguments and
// the busy flag are checked before the old sender is closed, so a call refused there leaves the
// open stream in use.
int DifiSink_init(PyObject *op, PyObject *args, PyObject *kwds)
{
    DifiSinkObject *self = as_sink(op);
    static const char *kwlist[] = {"endpoint", "bits", "mtu", "stream_id", nullptr};
    const char *endpoint = nullptr;
    int bits = 16;
    unsigned int mtu = 1500;
    unsigned long stream_id = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|iIk", const_cast<char **>(kwlist), &endpoint, &bits, &mtu,
                                     &stream_id))
        return -1;
    // unsigned long may have 64 bits, and the cast in the open call below would then cut the
    // value: 0x100000001 would become stream 1.
    if (stream_id > 0xFFFFFFFFul) {
        PyErr_SetString(PyExc_ValueError, "stream_id must fit 32 bits");
        return -1;
    }
    if (self->send_in_progress) {
        PyErr_SetString(PyExc_RuntimeError, kSinkBusy);
        return -1;
    }
    // On a first __init__ this passes null. The old sender goes before the new one is opened; if
    // the open then fails, sender is null and the sink reads as closed.
    ks_difi_sender_close(self->sender);
    self->sender = ks_difi_sender_open(endpoint, bits, mtu, static_cast<uint32_t>(stream_id));
    if (self->sender == nullptr) {
        raise_open_failure("DifiSink could not be opened");
        return -1;
    }
    self->bits = bits;
    return 0;
}

// Needs no busy check, because a running send() is called through a reference that keeps the
// object alive.
void DifiSink_dealloc(PyObject *op)
{
    ks_difi_sender_close(as_sink(op)->sender);
    Py_TYPE(op)->tp_free(op);
}

// Serves as __exit__ too, where the exception arguments are ignored and the None result lets an
// exception from the with block propagate. It is refused during a send, which would otherwise be
// left with a closed sender. Closing again is no error: the pointer is null by then and the result
// is the same.
PyObject *DifiSink_close(PyObject *op, PyObject *)
{
    DifiSinkObject *self = as_sink(op);
    if (self->send_in_progress) {
        PyErr_SetString(PyExc_RuntimeError, kSinkBusy);
        return nullptr;
    }
    ks_difi_sender_close(self->sender);
    self->sender = nullptr;
    Py_RETURN_NONE;
}

// __enter__ of both types: the object itself, as the new reference that a method result must be.
PyObject *enter(PyObject *op, PyObject *)
{
    Py_INCREF(op);
    return op;
}

/* A double keyword that may be None; false with an exception set. */
bool optional_double(PyObject *value, double *out)
{
    // Leaves *out alone, so the caller's initial value stands as the default. Below, -1.0 is both
    // a valid number and PyFloat_AsDouble's error mark, so only a pending exception tells them
    // apart: a gain of -1.0 passes.
    if (value == nullptr || value == Py_None)
        return true;
    *out = PyFloat_AsDouble(value);
    return !(*out == -1.0 && PyErr_Occurred());
}

// Checks the arguments, converts iq to contiguous complex64 and hands it to the core with the lock
// released. In the format string, iq, fs and fc are required, timestamp_ns may be given by
// position, and the three after the $ by keyword only.
PyObject *DifiSink_send(PyObject *op, PyObject *args, PyObject *kwds)
{
    DifiSinkObject *self = as_sink(op);
    static const char *kwlist[] = {"iq", "fs", "fc", "timestamp_ns", "bandwidth", "gain", "reference_level", nullptr};
    PyObject *iq = nullptr;
    double fs = 0.0, fc = 0.0;
    PyObject *timestamp = Py_None, *bandwidth = Py_None, *gain = Py_None, *level = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Odd|O$OOO", const_cast<char **>(kwlist), &iq, &fs, &fc,
                                     &timestamp, &bandwidth, &gain, &level))
        return nullptr;
    if (!sink_usable(self))
        return nullptr;
    ks_difi_signal_t signal{0.0, 0.0, 0.0};
    if (!optional_double(bandwidth, &signal.bandwidth_hz) || !optional_double(gain, &signal.gain_db) ||
        !optional_double(level, &signal.reference_level_dbm))
        return nullptr;
    int has_time = 0;
    int64_t seconds = 0;
    uint64_t picoseconds = 0;
    if (timestamp != Py_None) {
        // Floats are refused: near 1.7e18, a present-day time in nanoseconds, neighbouring doubles
        // are 256 apart. NumPy integer scalars are not Python ints and are refused as well.
        if (!PyLong_Check(timestamp)) {
            PyErr_SetString(PyExc_TypeError, "timestamp_ns must be an int (nanoseconds since 1970 UTC) or None");
            return nullptr;
        }
        const long long ns = PyLong_AsLongLong(timestamp);
        // An int beyond 64 bits ends here with OverflowError. A genuine -1 sets no exception and
        // falls through to the range check.
        if (ns == -1 && PyErr_Occurred())
            return nullptr;
        if (ns < 0) {
            PyErr_SetString(PyExc_ValueError, "timestamp_ns must not be before 1970");
            return nullptr;
        }
        has_time = 1;
        // For ns = 1700000000123456789 this gives 1700000000 seconds and 123456789000 picoseconds.
        // The check above keeps the remainder from being negative, which the unsigned cast relies
        // on.
        seconds = ns / 1000000000;
        picoseconds = static_cast<uint64_t>(ns % 1000000000) * 1000;
    }
    // Set before the conversion, since PyArray_FromAny may run the caller's own Python code
    // through __array__. From here until the flag is cleared, close(), __init__ and another send()
    // are refused, so the sender stays valid. Each way out below has to clear it.
    self->send_in_progress = 1;
    // An array that already fits is used without a copy. NPY_ARRAY_FORCECAST is not given, so only
    // safe casts are made and a complex128 array raises TypeError instead of losing precision
    // unnoticed.
    PyRef array(PyArray_FromAny(iq, PyArray_DescrFromType(NPY_CFLOAT), 0, 0,
                                NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!array) {
        self->send_in_progress = 0;
        return nullptr;
    }
    auto *a = reinterpret_cast<PyArrayObject *>(array.get());
    // The product of the dimensions, so an array of any shape is sent as one run in C order: shape
    // (2, 3) gives 6 samples, and a scalar gives 1, the empty product.
    const uint64_t n = static_cast<uint64_t>(PyArray_MultiplyList(PyArray_DIMS(a), PyArray_NDIM(a)));
    const float *samples = static_cast<const float *>(PyArray_DATA(a));
    ks_difi_sender_t *sender = self->sender;
    int status;
    // Between these macros no Python object may be touched, so what the core needs has been copied
    // to locals. The array reference held above keeps the samples in memory.
    Py_BEGIN_ALLOW_THREADS
    status = ks_difi_sender_send(sender, samples, n, fs, fc, has_time, seconds, picoseconds, &signal);
    Py_END_ALLOW_THREADS
    self->send_in_progress = 0;
    // The core's status goes back as an int. A failed send raises nothing here, so the Python
    // caller has to look at the result.
    return PyLong_FromLong(status);
}

// Called without an argument it turns tracking on; "p" accepts any object by its truth value. The
// gate refuses the change while a send is using the sender.
PyObject *DifiSink_track_clipping(PyObject *op, PyObject *args, PyObject *kwds)
{
    DifiSinkObject *self = as_sink(op);
    static const char *kwlist[] = {"on", nullptr};
    int on = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p", const_cast<char **>(kwlist), &on))
        return nullptr;
    if (!sink_usable(self))
        return nullptr;
    ks_difi_sender_track_clipping(self->sender, on);
    Py_RETURN_NONE;
}

// This getter and those after it go through sink_usable, so reading one during a send on another
// thread raises RuntimeError rather than reading a sender that is in use without the lock.
PyObject *sink_peak_dbfs(PyObject *op, void *)
{
    DifiSinkObject *self = as_sink(op);
    if (!sink_usable(self))
        return nullptr;
    return PyFloat_FromDouble(peak_dbfs(ks_difi_sender_peak(self->sender)));
}

PyObject *sink_clip_fraction(PyObject *op, void *)
{
    DifiSinkObject *self = as_sink(op);
    if (!sink_usable(self))
        return nullptr;
    return PyFloat_FromDouble(ks_difi_sender_clip_fraction(self->sender));
}

PyObject *sink_clipped(PyObject *op, void *)
{
    DifiSinkObject *self = as_sink(op);
    if (!sink_usable(self))
        return nullptr;
    // Strictly above 1.0: a peak of exactly 1.0 does not count as clipped.
    return PyBool_FromLong(ks_difi_sender_peak(self->sender) > 1.0);
}

// The value is in the object, but the gate still applies, so a closed sink raises instead of
// giving the width of a stream that is gone.
PyObject *sink_bits(PyObject *op, void *)
{
    DifiSinkObject *self = as_sink(op);
    if (!sink_usable(self))
        return nullptr;
    return PyLong_FromLong(self->bits);
}

// Copies the core's counters once and builds a new dict from the copy, so the result does not
// change with later sends. The first entry that fails ends the chain, its exception stays set, and
// PyRef drops the partial dict.
PyObject *sink_counts(PyObject *op, void *)
{
    DifiSinkObject *self = as_sink(op);
    if (!sink_usable(self))
        return nullptr;
    ks_difi_sender_counts_t c;
    ks_difi_sender_counts(self->sender, &c);
    PyRef d(PyDict_New());
    if (!d || !set_u64(d.get(), "data_packets", c.data_packets) ||
        !set_u64(d.get(), "context_packets", c.context_packets) ||
        !set_u64(d.get(), "version_packets", c.version_packets) || !set_u64(d.get(), "samples", c.samples) ||
        !set_u64(d.get(), "bytes", c.bytes) || !set_u64(d.get(), "samples_per_packet", c.samples_per_packet))
        return nullptr;
    return d.release();
}

#include "difi_docs.inc"

// METH_KEYWORDS makes Python call these functions with three arguments, which PyCFunction's type
// does not show. The cast goes through void (*)(void) so that compilers do not warn about
// mismatched function types.
PyMethodDef DifiSink_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(DifiSink_send)),
     METH_VARARGS | METH_KEYWORDS, doc_sink_send},
    {"track_clipping", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(DifiSink_track_clipping)),
     METH_VARARGS | METH_KEYWORDS, doc_sink_track_clipping},
    {"close", DifiSink_close, METH_NOARGS, doc_sink_close},
    {"__enter__", enter, METH_NOARGS, nullptr},
    {"__exit__", DifiSink_close, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes each attribute read-only: assigning to it raises AttributeError.
PyGetSetDef DifiSink_getset[] = {
    {"peak_dbfs", sink_peak_dbfs, nullptr, nullptr, nullptr},
    {"clip_fraction", sink_clip_fraction, nullptr, nullptr, nullptr},
    {"clipped", sink_clipped, nullptr, nullptr, nullptr},
    {"bits", sink_bits, nullptr, nullptr, nullptr},
    {"counts", sink_counts, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only the name and the size are set here; ks_difi_add_types fills the slots by name before
// PyType_Ready. Py_TPFLAGS_BASETYPE is not set, so Python code cannot subclass the type.
PyTypeObject DifiSinkType = {PyVarObject_HEAD_INIT(nullptr, 0) "kestrin.wfm.DifiSink", sizeof(DifiSinkObject)};

/* ---- DifiSource ------------------------------------------------------------ */

struct DifiSourceObject {
    // As in the sink, zeroed memory means closed. receive_in_progress marks the time in which the
    // core uses the receiver without the interpreter lock.
    PyObject_HEAD
    ks_difi_receiver_t *receiver;
    int receive_in_progress;
};

const char kSourceClosed[] = "DifiSource is closed";
const char kSourceBusy[] = "DifiSource is busy: a receive() on another thread is in progress";

DifiSourceObject *as_source(PyObject *op) { return reinterpret_cast<DifiSourceObject *>(op); }

// The counterpart of sink_usable. It also stops a signal handler that runs during a receive from
// starting a second one on the same receiver.
bool source_usable(const DifiSourceObject *self)
{
    if (self->receiver == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, kSourceClosed);
        return false;
    }
    if (self->receive_in_progress) {
        PyErr_SetString(PyExc_RuntimeError, kSourceBusy);
        return false;
    }
    return true;
}

// Follows DifiSink_init: arguments and busy flag first, then the old receiver is closed and the
// new one opened, with null left behind when that fails.
int DifiSource_init(PyObject *op, PyObject *args, PyObject *kwds)
{
    DifiSourceObject *self = as_source(op);
    static const char *kwlist[] = {"endpoint", "stream_id", "buffer_bytes", nullptr};
    const char *endpoint = nullptr;
    PyObject *stream = Py_None;
    unsigned long long buffer_bytes = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|OK", const_cast<char **>(kwlist), &endpoint, &stream,
                                     &buffer_bytes))
        return -1;
    unsigned long stream_id = 0;
    if (stream != Py_None) {
        stream_id = PyLong_AsUnsignedLong(stream);
        // PyLong_AsUnsignedLong reports a negative, oversized or non-integer value by an
        // exception; each is replaced by the one ValueError, which also covers ids above 32 bits.
        if (PyErr_Occurred() || stream_id > 0xFFFFFFFFul) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "stream_id must be None or an int of 32 bits");
            return -1;
        }
    }
    if (self->receive_in_progress) {
        PyErr_SetString(PyExc_RuntimeError, kSourceBusy);
        return -1;
    }
    ks_difi_receiver_close(self->receiver);
    // Whether an id was given travels as its own flag, since 0 is a valid stream id and cannot
    // stand for None.
    self->receiver =
        ks_difi_receiver_open(endpoint, stream != Py_None, static_cast<uint32_t>(stream_id), buffer_bytes);
    if (self->receiver == nullptr) {
        raise_open_failure("DifiSource could not be opened");
        return -1;
    }
    return 0;
}

void DifiSource_dealloc(PyObject *op)
{
    ks_difi_receiver_close(as_source(op)->receiver);
    Py_TYPE(op)->tp_free(op);
}

// Also __exit__, and refused during a receive, including from a signal handler that runs in the
// middle of the wait.
PyObject *DifiSource_close(PyObject *op, PyObject *)
{
    DifiSourceObject *self = as_source(op);
    if (self->receive_in_progress) {
        PyErr_SetString(PyExc_RuntimeError, kSourceBusy);
        return nullptr;
    }
    ks_difi_receiver_close(self->receiver);
    self->receiver = nullptr;
    Py_RETURN_NONE;
}

const char *tsi_name(uint32_t tsi)
{
    return tsi == 1 ? "utc" : tsi == 2 ? "gps" : "other";
}

// Borrows samples: the extra reference taken below is the one set_item consumes, and the caller
// keeps its own. timestamp_ns is built from unix_seconds, not from the seconds entry, and drops
// what is below a nanosecond: 1700000000 s and 123456789999 ps give 1700000000123456789.
PyObject *block_dict(const ks_difi_block_t &b, PyObject *samples)
{
    PyRef d(PyDict_New());
    if (!d)
        return nullptr;
    Py_INCREF(samples);
    const bool ok =
        set_item(d.get(), "samples", samples) && set_u64(d.get(), "stream_id", b.stream_id) &&
        set_item(d.get(), "tsi", PyUnicode_FromString(tsi_name(b.tsi))) &&
        set_u64(d.get(), "seconds", b.seconds) && set_u64(d.get(), "picoseconds", b.picoseconds) &&
        set_item(d.get(), "timestamp_ns",
                 PyLong_FromLongLong(b.unix_seconds * 1000000000LL + static_cast<long long>(b.picoseconds / 1000))) &&
        set_item(d.get(), "fs", PyFloat_FromDouble(b.sample_rate)) &&
        set_item(d.get(), "fc", PyFloat_FromDouble(b.rf_reference_hz)) &&
        set_item(d.get(), "if_reference", PyFloat_FromDouble(b.if_reference_hz)) &&
        set_item(d.get(), "if_offset", PyFloat_FromDouble(b.if_offset_hz)) &&
        set_item(d.get(), "bandwidth", PyFloat_FromDouble(b.bandwidth_hz)) &&
        set_item(d.get(), "gain", PyFloat_FromDouble(b.gain1_db)) &&
        set_item(d.get(), "gain2", PyFloat_FromDouble(b.gain2_db)) &&
        set_item(d.get(), "reference_level", PyFloat_FromDouble(b.reference_level_dbm)) &&
        set_item(d.get(), "bits", PyLong_FromLong(b.bits)) &&
        set_item(d.get(), "context_changed", PyBool_FromLong(b.context_changed)) &&
        set_item(d.get(), "over_range", PyBool_FromLong(b.over_range)) &&
        set_item(d.get(), "sample_loss", PyBool_FromLong(b.sample_loss)) &&
        set_u64(d.get(), "lost_packets", b.lost_packets) && set_u64(d.get(), "lost_samples", b.lost_samples) &&
        set_item(d.get(), "time_jump", PyBool_FromLong(b.time_jump));
    return ok ? d.release() : nullptr;
}

/* One block, None on timeout; a timeout of None waits until a block comes
 * (or a signal handler raises). */
PyObject *receive_block(DifiSourceObject *self, Py_ssize_t max_samples, double timeout)
{
    if (!source_usable(self))
        return nullptr;
    if (max_samples <= 0) {
        PyErr_SetString(PyExc_ValueError, "max_samples must be positive");
        return nullptr;
    }
    // The array has room for at least KS_DIFI_MAX_PACKET_SAMPLES, even for max_samples = 1. The
    // caller's limit goes to the core separately from this capacity.
    const uint64_t capacity = static_cast<uint64_t>(max_samples) > KS_DIFI_MAX_PACKET_SAMPLES
                                  ? static_cast<uint64_t>(max_samples)
                                  : KS_DIFI_MAX_PACKET_SAMPLES;
    npy_intp dims[1] = {static_cast<npy_intp>(capacity)};
    PyRef array(PyArray_SimpleNew(1, dims, NPY_CFLOAT));
    if (!array)
        return nullptr;
    auto *a = reinterpret_cast<PyArrayObject *>(array.get());
    float *out = static_cast<float *>(PyArray_DATA(a));
    // Negative means no limit. The cap comes before the cast because converting a double that does
    // not fit an int is undefined; it also takes in infinity. 0.25 s gives 250 ms, and 0.0005 s is
    // cut to 0.
    const int timeout_ms = timeout < 0 ? -1 : timeout * 1000.0 > 2e9 ? 2000000000 : static_cast<int>(timeout * 1000.0);
    ks_difi_block_t block;
    // Set after the last early return and while the lock is still held, so no failure leaves it
    // set and no other thread can slip in between the check and the flag.
    self->receive_in_progress = 1;
    ks_difi_receiver_t *receiver = self->receiver;
    // PyEval_SaveThread releases the lock here. Up to PyEval_RestoreThread only signal_raised may
    // use the Python API, since it takes the lock back for itself.
    SignalWait wait = {PyEval_SaveThread(), false};
    const int status = ks_difi_receiver_receive(receiver, out, capacity, static_cast<uint64_t>(max_samples),
                                                timeout_ms, &block, signal_raised, &wait);
    PyEval_RestoreThread(wait.thread);
    self->receive_in_progress = 0;
    // Comes before the status is looked at: with an exception pending, returning None would make
    // Python raise SystemError.
    if (wait.raised)
        return nullptr;
    if (status == KS_ERR_TIMEOUT || status == KS_ERR_INTERRUPTED)
        Py_RETURN_NONE;
    if (status != KS_OK) {
        PyErr_Format(PyExc_OSError, "%s (rc=%lld)", ks_status_text(status), static_cast<long long>(status));
        return nullptr;
    }
    PyArray_Dims shape = {dims, 1};
    dims[0] = static_cast<npy_intp>(block.samples);
    // Cuts the array in place to the samples received; shape points at dims, which was just
    // rewritten. The 0 turns off NumPy's reference check, which is fine as nobody else has seen
    // the array yet. The data may move, so out must not be used after this. The result is only
    // None, kept to detect failure.
    PyRef resized(PyArray_Resize(a, &shape, 0, NPY_CORDER));
    if (!resized)
        return nullptr;
    return block_dict(block, array.get());
}

PyObject *DifiSource_receive(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"max_samples", "timeout", nullptr};
    Py_ssize_t max_samples = 262144;
    PyObject *timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nO", const_cast<char **>(kwlist), &max_samples, &timeout))
        return nullptr;
    double t = -1.0;
    if (timeout != Py_None) {
        t = PyFloat_AsDouble(timeout);
        if (t == -1.0 && PyErr_Occurred())
            return nullptr;
        // Written as a negation so that NaN is refused too. A caller's -1.0 also stops here, which
        // leaves negative values to mean None.
        if (!(t >= 0.0)) {
            PyErr_SetString(PyExc_ValueError, "timeout must be None or at least 0 seconds");
            return nullptr;
        }
    }
    return receive_block(as_source(op), max_samples, t);
}

// Each null from receive_block comes with an exception, so a for loop over a source does not end
// by StopIteration: it runs until something raises, such as the RuntimeError after close().
PyObject *DifiSource_next(PyObject *op)
{
    return receive_block(as_source(op), 262144, -1.0);
}

// The source is its own iterator, so several loops over it draw blocks from the same receiver.
PyObject *DifiSource_iter(PyObject *op)
{
    Py_INCREF(op);
    return op;
}

PyObject *source_port(PyObject *op, void *)
{
    DifiSourceObject *self = as_source(op);
    if (!source_usable(self))
        return nullptr;
    return PyLong_FromLong(ks_difi_receiver_port(self->receiver));
}

PyObject *source_counts(PyObject *op, void *)
{
    DifiSourceObject *self = as_source(op);
    if (!source_usable(self))
        return nullptr;
    ks_difi_counts_t c;
    ks_difi_receiver_counts(self->receiver, &c);
    PyRef d(PyDict_New());
    PyRef faults(PyDict_New());
    if (!d || !faults)
        return nullptr;
    // Index 0 is skipped and zero counts are left out, so an empty dict means that no fault was
    // counted.
    for (int i = 1; i < KS_DIFI_FAULT_COUNT; ++i)
        if (c.faults[i] != 0 && !set_u64(faults.get(), ks_difi_fault_name(i), c.faults[i]))
            return nullptr;
    // At most 16 ids are fetched. The list is made with exactly n slots, and the loop fills each
    // of them.
    uint32_t ids[16];
    const size_t n = ks_difi_receiver_other_streams(self->receiver, ids, 16);
    PyRef others(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!others)
        return nullptr;
    for (size_t i = 0; i < n; ++i) {
        PyObject *id = PyLong_FromUnsignedLong(ids[i]);
        if (id == nullptr)
            return nullptr;
        // PyList_SET_ITEM takes over the reference to id. If an earlier id could not be made, the
        // list is dropped with its remaining slots null, which its destructor accepts.
        PyList_SET_ITEM(others.get(), static_cast<Py_ssize_t>(i), id);
    }
    Py_INCREF(faults.get());
    Py_INCREF(others.get());
    const bool ok =
        set_u64(d.get(), "datagrams", c.datagrams) && set_u64(d.get(), "data_packets", c.data_packets) &&
        set_u64(d.get(), "context_packets", c.context_packets) &&
        set_u64(d.get(), "version_packets", c.version_packets) && set_u64(d.get(), "samples", c.samples) &&
        set_u64(d.get(), "lost_packets", c.lost_packets) && set_u64(d.get(), "lost_samples", c.lost_samples) &&
        set_u64(d.get(), "late_packets", c.late_packets) && set_u64(d.get(), "time_jumps", c.time_jumps) &&
        set_u64(d.get(), "lost_context_packets", c.lost_context_packets) &&
        set_u64(d.get(), "over_range_contexts", c.over_range_contexts) &&
        set_u64(d.get(), "sample_loss_contexts", c.sample_loss_contexts) &&
        set_u64(d.get(), "before_context", c.before_context) && set_u64(d.get(), "other_streams", c.other_streams) &&
        set_u64(d.get(), "malformed", c.malformed) && set_item(d.get(), "faults", faults.get()) &&
        set_item(d.get(), "other_stream_ids", others.get()) &&
        set_u64(d.get(), "socket_buffer_bytes", c.socket_buffer_bytes);
    return ok ? d.release() : nullptr;
}

PyMethodDef DifiSource_methods[] = {
    {"receive", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(DifiSource_receive)),
     METH_VARARGS | METH_KEYWORDS, doc_source_receive},
    {"close", DifiSource_close, METH_NOARGS, doc_source_close},
    {"__enter__", enter, METH_NOARGS, nullptr},
    {"__exit__", DifiSource_close, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef DifiSource_getset[] = {
    {"port", source_port, nullptr, nullptr, nullptr},
    {"counts", source_counts, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject DifiSourceType = {PyVarObject_HEAD_INIT(nullptr, 0) "kestrin.wfm.DifiSource",
                               sizeof(DifiSourceObject)};

/* Private, for tests and benchmarks: the unpacking kernel set in use, after
 * selecting `name` when one is given. */
PyObject *unpack_kernels(PyObject *, PyObject *args)
{
    const char *name = nullptr;
    if (!PyArg_ParseTuple(args, "|s", &name))
        return nullptr;
    // Without a name nothing is selected and the call only reports the set in use.
    if (name != nullptr && !ks::difi::select_unpack_kernels(name)) {
        PyErr_Format(PyExc_ValueError, "no unpacking kernels '%s' on this machine", name);
        return nullptr;
    }
    return PyUnicode_FromString(ks::difi::active_unpack_kernels_name());
}

/* Private, for benchmarks and tests: unpacks len(out) samples of `bits`
 * per component from the buffer `data` into the complex64 array `out`. */
PyObject *unpack(PyObject *, PyObject *args)
{
    Py_buffer data;
    int bits = 0;
    PyObject *out = nullptr;
    // "y*" takes a hold on the buffer that must be given back, so from here on all paths run to
    // the single release at the end, with result left null on error. out is a borrowed reference.
    if (!PyArg_ParseTuple(args, "y*iO!", &data, &bits, &PyArray_Type, &out))
        return nullptr;
    auto *a = reinterpret_cast<PyArrayObject *>(out);
    const uint64_t n = static_cast<uint64_t>(PyArray_SIZE(a));
    PyObject *result = nullptr;
    // NPY_ARRAY_CARRAY behaviour is required because the kernel writes through a plain float
    // pointer: contiguous, aligned, writable and in native byte order.
    if (bits < 4 || bits > 16 || PyArray_TYPE(a) != NPY_CFLOAT || !PyArray_ISCARRAY(a)) {
        PyErr_SetString(PyExc_ValueError, "bits must be 4 to 16 and out a writable C-contiguous complex64 array");
    } else if (static_cast<uint64_t>(data.len) < (n * 2 * static_cast<uint64_t>(bits) + 7) / 8) {
        // The size needed is two components per sample, rounded up to whole bytes: 3 samples of 12
        // bits take 72 bits, 9 bytes; 1 sample of 5 bits takes 10 bits, 2 bytes.
        PyErr_SetString(PyExc_ValueError, "data holds fewer samples than out");
    } else {
        const auto *payload = static_cast<const uint8_t *>(data.buf);
        auto *to = static_cast<float *>(PyArray_DATA(a));
        // The held buffer keeps data in place, as a bytearray cannot be resized while exported,
        // and the argument tuple keeps out alive.
        Py_BEGIN_ALLOW_THREADS
        ks::difi::unpack_samples(payload, n, bits, to);
        Py_END_ALLOW_THREADS
        result = PyLong_FromUnsignedLongLong(n);
    }
    PyBuffer_Release(&data);
    return result;
}

PyMethodDef kFunctions[] = {
    {"_difi_unpack_kernels", unpack_kernels, METH_VARARGS, nullptr},
    {"_difi_unpack", unpack, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 with an exception set. NO_IMPORT_ARRAY means this file does not load NumPy's
// function table, so the module must have run import_array() before these types are used.
int ks_difi_add_types(PyObject *module)
{
    DifiSinkType.tp_dealloc = DifiSink_dealloc;
    DifiSinkType.tp_doc = doc_difi_sink;
    DifiSinkType.tp_methods = DifiSink_methods;
    DifiSinkType.tp_getset = DifiSink_getset;
    DifiSinkType.tp_init = DifiSink_init;
    DifiSinkType.tp_new = PyType_GenericNew;
    DifiSourceType.tp_dealloc = DifiSource_dealloc;
    DifiSourceType.tp_doc = doc_difi_source;
    DifiSourceType.tp_methods = DifiSource_methods;
    DifiSourceType.tp_getset = DifiSource_getset;
    DifiSourceType.tp_init = DifiSource_init;
    DifiSourceType.tp_new = PyType_GenericNew;
    DifiSourceType.tp_iter = DifiSource_iter;
    DifiSourceType.tp_iternext = DifiSource_next;
    // The slots must be filled by now: PyType_Ready builds the method and attribute entries from
    // them and inherits the rest from object, among them the tp_free that both dealloc functions
    // call.
    if (PyType_Ready(&DifiSinkType) < 0 || PyType_Ready(&DifiSourceType) < 0)
        return -1;
    // PyModule_AddObjectRef takes its own reference, so the static type objects need no extra one
    // and nothing has to be undone if it fails.
    if (PyModule_AddObjectRef(module, "DifiSink", reinterpret_cast<PyObject *>(&DifiSinkType)) < 0 ||
        PyModule_AddObjectRef(module, "DifiSource", reinterpret_cast<PyObject *>(&DifiSourceType)) < 0)
        return -1;
    return PyModule_AddFunctions(module, kFunctions);
}
