/* iqcast's StreamSource: the receiving source and its assembler as a
 * Python type. Batches go to Python as (payload, frames, subjects,
 * events): the frames' payloads in one BatchPayload (the batch's own
 * buffer, handed over without a copy and read by the buffer protocol),
 * their records packed (ks::source::FrameRecord, read as a numpy
 * structured array), and the other events as tuples placed among the
 * frames by their position. */
#include "module_frame.h"
#include "pyref.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assembler.h"
#include "source.h"

namespace {

using ks::source::Batch;
using ks::source::Event;
using ks::source::EventKind;

// The object behind Python's StreamSource. It moves between three states: new (zeroed memory from
// tp_new, which reads as closed), live after a successful StreamSource_init, and closed again once
// release() or close() has set the pointers back to null. It holds no references to Python
// objects, which is why the type needs no garbage collector support.
struct StreamSourceObject {
    PyObject_HEAD
    /* Exactly one of the two is set on a live object: a connected source
     * owns its assembler; a source without an endpoint is an assembler
     * fed by hand. */
    ks::source::Source *source;
    // Owned here only in the hand-fed mode. With a connected source this stays null and the
    // assembler is reached through source, so code that works in both modes has to ask
    // assembler_of().
    ks::source::Assembler *assembler;
    // Reused from call to call: a fetch or feed fills it and batch_tuple() empties it again. It is
    // allocated before source or assembler is set, so once usable() has said yes it can be
    // dereferenced without a check.
    Batch *batch;
    // Set by acknowledge() as well. It is read and written only with the interpreter lock held, so
    // a plain int is enough; a thread that gets the lock in the meantime sees 1 and is turned
    // away.
    int busy; /* a fetch() is running without the interpreter lock */
};

const char kClosed[] = "StreamSource is closed";
const char kBusy[] = "StreamSource is busy: a fetch() on another thread is in progress";

StreamSourceObject *as_source(PyObject *op)
{
    return reinterpret_cast<StreamSourceObject *>(op);
}

// The assembler in use in either mode, not owned by the caller. Null means neither pointer is set,
// and that is the test for "closed" throughout this module.
ks::source::Assembler *assembler_of(StreamSourceObject *self)
{
    return self->source != nullptr ? &self->source->assembler() : self->assembler;
}

// The gate at the start of nearly every method and getter. On false a Python exception is set, so
// the caller just returns its error value. Readers such as stats are refused during a fetch() too,
// because the assembler they would look at is being changed by a thread that does not hold the
// lock.
bool usable(StreamSourceObject *self)
{
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, kBusy);
        return false;
    }
    if (assembler_of(self) == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, kClosed);
        return false;
    }
    return true;
}

// Brings the object back to the closed state. Deleting null does nothing, so it suits a new,
// half-built or already closed object, and nulling the pointers makes a second call harmless. The
// source is deleted with the interpreter lock held, whereas close() lets go of it for that step.
void release(StreamSourceObject *self)
{
    delete self->source;
    delete self->assembler;
    delete self->batch;
    self->source = nullptr;
    self->assembler = nullptr;
    self->batch = nullptr;
}

/* ---- BatchPayload: a batch's payload buffer, read-only ---------------------- */

struct PayloadObject {
    PyObject_HEAD
    std::vector<uint8_t> *bytes;  /* owned; never changed once made */
};

/* Buffers of payloads Python let go, kept for the next batches: a batch
 * filled into memory that was used a moment ago costs no page faults and
 * stays in the cache. A few, of the size batches usually have: one that
 * grew for a huge frame is let go. Touched only with the interpreter lock
 * held. */
constexpr size_t kSparePayloads = 8;
// 8 MiB, compared with a buffer's capacity and not with the bytes in use. With eight slots the
// pool holds at most 64 MiB.
constexpr size_t kSpareBytes = size_t(8) << 20;

// The pool shared by all sources in the process, built empty on first use. Payload_dealloc() puts
// buffers in and take_payload() takes them out; each one in it has size zero but keeps its
// capacity.
std::vector<std::vector<uint8_t>> &spare_payloads()
{
    static std::vector<std::vector<uint8_t>> spare;
    return spare;
}

// Only name and size are given here; ks_source_register() fills the other slots. No tp_new is ever
// set, so Python code cannot construct one, and take_payload() is the only maker.
PyTypeObject PayloadType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "kestrin.wfm.BatchPayload",  /* tp_name */
    sizeof(PayloadObject),       /* tp_basicsize */
};

// Runs when the last reference goes, including those held by buffer views, so no memoryview or
// numpy array can still point into the bytes when they are recycled.
void Payload_dealloc(PyObject *op)
{
    PayloadObject *self = reinterpret_cast<PayloadObject *>(op);
    // Null when take_payload() could not allocate the vector and drops the half-made object.
    if (self->bytes != nullptr) {
        std::vector<std::vector<uint8_t>> &spare = spare_payloads();
        if (spare.size() < kSparePayloads && self->bytes->capacity() <= kSpareBytes) {
            // An exception must not escape into the interpreter. If the pool cannot grow, the
            // buffer is still in self->bytes and the delete below frees it, so the only loss is
            // the reuse.
            try {
                self->bytes->clear();
                spare.push_back(std::move(*self->bytes));
            } catch (const std::bad_alloc &) {
            }
        }
        // After a successful move this frees just the empty vector object; otherwise it frees the
        // payload memory as well.
        delete self->bytes;
    }
    Py_TYPE(op)->tp_free(op);
}

// The 1 marks the view read-only, so a request for a writable buffer fails with BufferError.
// PyBuffer_FillInfo stores a new reference to op in the view, which keeps the vector alive as long
// as the view. As the vector never changes after creation, exports need no counting and no release
// function.
int Payload_getbuffer(PyObject *op, Py_buffer *view, int flags)
{
    PayloadObject *self = reinterpret_cast<PayloadObject *>(op);
    return PyBuffer_FillInfo(view, op, self->bytes->data(), static_cast<Py_ssize_t>(self->bytes->size()), 1, flags);
}

// Gives len(payload) in bytes. A length is the only sequence operation offered; the contents are
// read through the buffer protocol.
Py_ssize_t Payload_length(PyObject *op)
{
    return static_cast<Py_ssize_t>(reinterpret_cast<PayloadObject *>(op)->bytes->size());
}

PyBufferProcs Payload_as_buffer = {Payload_getbuffer, nullptr};
PySequenceMethods Payload_as_sequence = {Payload_length};

/* The payload as a BatchPayload, taking over its buffer; `payload` is left
 * empty (a spare buffer when one waits). */
PyObject *take_payload(std::vector<uint8_t> &payload)
{
    // PyObject_New leaves the fields after the header unset, so bytes must be assigned before
    // anything can drop the object. The nothrow new below does that even on failure, by storing
    // null.
    PayloadObject *obj = PyObject_New(PayloadObject, &PayloadType);
    if (obj == nullptr)
        return nullptr;
    // Moving the vector hands over its heap block, so no payload bytes are copied. If the
    // allocation fails the constructor never runs, and payload keeps its contents.
    obj->bytes = new (std::nothrow) std::vector<uint8_t>(std::move(payload));
    if (obj->bytes == nullptr) {
        Py_DECREF(obj);
        return PyErr_NoMemory();
    }
    // A moved-from vector has an unspecified state, so it is emptied explicitly before the next
    // batch is appended to it.
    payload.clear();
    std::vector<std::vector<uint8_t>> &spare = spare_payloads();
    if (!spare.empty()) {
        payload = std::move(spare.back());
        spare.pop_back();
    }
    return reinterpret_cast<PyObject *>(obj);
}

/* ---- StreamSource ------------------------------------------------------------ */

PyObject *event_tuple(const Event &ev)
{
    const unsigned long long pos = ev.position;
    switch (ev.kind) {
    case EventKind::Gap: return Py_BuildValue("(KsKK)", pos, "gap", ev.a, ev.b);
    case EventKind::Restart: return Py_BuildValue("(KsKK)", pos, "restart", ev.a, ev.b);
    case EventKind::Dropped: return Py_BuildValue("(KsKiKK)", pos, "dropped", ev.a, ev.reason, ev.b, ev.c);
    case EventKind::EndOfStream:
        // b is an unsigned field that carries a signed value for this kind. The cast to int64_t
        // brings the sign back: b = 2^64 - 1 comes out as -1. The format is therefore L here and K
        // elsewhere.
        return Py_BuildValue("(KsKL)", pos, "eos", ev.a, static_cast<long long>(static_cast<int64_t>(ev.b)));
    case EventKind::Malformed: {
        // No subject becomes None, which keeps it apart from an empty one. With surrogateescape,
        // bytes that are not valid UTF-8 become lone surrogates instead of raising, and encoding
        // with the same handler gives the original bytes back; a malformed message may well hold
        // such bytes.
        PyRef subject(ev.has_subject
                          ? PyUnicode_DecodeUTF8(ev.subject.data(), static_cast<Py_ssize_t>(ev.subject.size()),
                                                 "surrogateescape")
                          : Py_NewRef(Py_None));
        if (!subject)
            return nullptr;
        PyRef data(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(ev.data.data()),
                                             static_cast<Py_ssize_t>(ev.data.size())));
        PyRef suffix(PyUnicode_DecodeUTF8(ev.text.data(), static_cast<Py_ssize_t>(ev.text.size()),
                                          "surrogateescape"));
        if (!data || !suffix)
            return nullptr;
        // The O items take references of their own, so subject, data and suffix can release theirs
        // when they go out of scope.
        return Py_BuildValue("(KsiOKOO)", pos, "malformed", ev.reason, subject.get(), ev.a, data.get(),
                             suffix.get());
    }
    }
    return nullptr;
}

/* The batch as Python objects; the native batch is cleared for the next. */
PyObject *batch_tuple(Batch &b)
{
    PyRef payload(take_payload(b.payload));
    // The records go out as raw memory, count times record size. The reader's dtype must therefore
    // match FrameRecord's layout exactly, padding included; a changed field there has to be
    // changed on the Python side too.
    PyRef frames(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(b.frames.data()),
                                           static_cast<Py_ssize_t>(b.frames.size() * sizeof(b.frames[0]))));
    PyRef subjects(PyTuple_New(static_cast<Py_ssize_t>(b.subjects.size())));
    PyRef events(PyList_New(static_cast<Py_ssize_t>(b.events.size())));
    if (!payload || !frames || !subjects || !events)
        return nullptr;
    for (size_t i = 0; i < b.subjects.size(); ++i) {
        PyObject *s = PyUnicode_DecodeUTF8(b.subjects[i].data(), static_cast<Py_ssize_t>(b.subjects[i].size()),
                                           "surrogateescape");
        if (s == nullptr)
            return nullptr;
        // SET_ITEM takes over the reference to s, so it is not released here. If a later string
        // fails, the tuple's destructor copes with the slots still null.
        PyTuple_SET_ITEM(subjects.get(), static_cast<Py_ssize_t>(i), s);
    }
    for (size_t i = 0; i < b.events.size(); ++i) {
        PyObject *t = event_tuple(b.events[i]);
        if (t == nullptr)
            return nullptr;
        PyList_SET_ITEM(events.get(), static_cast<Py_ssize_t>(i), t);
    }
    // Everything has been moved or copied out by now. Without this the next fetch or feed would
    // add to these frames and deliver them a second time.
    b.clear();
    // PyTuple_Pack takes its own references; the PyRefs drop theirs on return, leaving the tuple
    // as sole owner.
    return PyTuple_Pack(4, payload.get(), frames.get(), subjects.get(), events.get());
}

// Chooses the mode: no endpoint makes a hand-fed assembler, an endpoint alone a subscribing
// source, an endpoint with store and consumer a pulling one. Python may call __init__ again on a
// live object, and that replaces what it held.
int StreamSource_init(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"endpoint", "stream", "store", "consumer", "expected", "request_bytes", nullptr};
    const char *endpoint = nullptr;
    const char *stream = nullptr;
    const char *store = nullptr;
    const char *consumer = nullptr;
    unsigned long long expected = 0, request_bytes = 0;
    // endpoint must be passed but may be None; everything after the $ is keyword-only. The char
    // pointers point into the argument strings, which the caller keeps alive for the length of
    // this call.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "z|$zzzKK:StreamSource", const_cast<char **>(kwlist), &endpoint,
                                     &stream, &store, &consumer, &expected, &request_bytes))
        return -1;
    StreamSourceObject *self = as_source(op);
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, kBusy);
        return -1;
    }
    // From here on the old source is gone, so any error below leaves a closed object. The two
    // checks above come first and leave an existing one as it was.
    release(self);
    if (endpoint != nullptr && stream != nullptr) {
        PyErr_SetString(PyExc_TypeError, "StreamSource takes a stream only without an endpoint");
        return -1;
    }
    // The first half catches one name without the other, as in a store but no consumer (false !=
    // true). The second half catches both names given without an endpoint.
    if ((store == nullptr) != (consumer == nullptr) || (store != nullptr && endpoint == nullptr)) {
        PyErr_SetString(PyExc_TypeError, "StreamSource takes a store and a consumer together, with an endpoint");
        return -1;
    }
    try {
        self->batch = new Batch();
        if (endpoint == nullptr) {
            self->assembler = new ks::source::Assembler(stream != nullptr ? std::optional<std::string>(stream)
                                                                           : std::nullopt);
            return 0;
        }
        std::string why;
        std::unique_ptr<ks::source::Source> source;
        // Connecting can block on the network, so other Python threads run meanwhile. The block
        // touches only C++ values and strings already extracted; the Python error is raised from
        // why after the lock is back.
        Py_BEGIN_ALLOW_THREADS
        source = store != nullptr
                     ? ks::source::Source::open_stored(endpoint, store, consumer, expected, request_bytes, why)
                     : ks::source::Source::open(endpoint, why);
        Py_END_ALLOW_THREADS
        if (!source) {
            PyErr_SetString(PyExc_OSError, why.c_str());
            release(self);
            return -1;
        }
        // Ownership passes to the object only once the source is known to be open; until then the
        // unique_ptr would free it.
        self->source = source.release();
    } catch (const std::bad_alloc &) {
        release(self);
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// No busy check is needed: a running method's caller holds a reference, so the count cannot reach
// zero during a fetch().
void StreamSource_dealloc(PyObject *op)
{
    release(as_source(op));
    Py_TYPE(op)->tp_free(op);
}

// Returns a (status, batch) pair, with None for the batch unless the status is "fed". The blocking
// part runs without the interpreter lock under the busy flag, and Python objects are built only
// after the lock is taken again.
PyObject *StreamSource_fetch(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"wait", "max_bytes", "max_messages", "max_frames", "max_samples",
                                   "stop_at_eos", nullptr};
    StreamSourceObject *self = as_source(op);
    double wait = 0.1;
    unsigned long long max_bytes = 0, max_messages = 0, max_frames = 0, max_samples = 0;
    int stop_at_eos = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|d$KKKKp:fetch", const_cast<char **>(kwlist), &wait, &max_bytes,
                                     &max_messages, &max_frames, &max_samples, &stop_at_eos))
        return nullptr;
    if (!usable(self))
        return nullptr;
    if (self->source == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "StreamSource without an endpoint has nothing to fetch");
        return nullptr;
    }
    ks::source::BatchLimits limits;
    // Seconds to whole milliseconds, rounded to nearest: 0.1 gives 100.5, cut to 100, and 0.0004
    // gives 0.9, cut to 0. Zero, negative and NaN waits all fail the comparison and become 0.
    limits.wait_ms = wait > 0 ? static_cast<int64_t>(wait * 1000.0 + 0.5) : 0;
    limits.max_bytes = max_bytes;
    limits.max_messages = max_messages;
    limits.max_frames = max_frames;
    limits.max_samples = max_samples;
    limits.stop_at_eos = stop_at_eos != 0;
    ks::source::FetchStatus status = ks::source::FetchStatus::Empty;
    bool no_memory = false;
    /* Room for the batch and the message that ends it, so that the
     * payload is copied in once and not again as the buffer grows. */
    const size_t room = max_bytes > kSpareBytes / 2 ? kSpareBytes : static_cast<size_t>(2 * max_bytes);
    // Often already met, since take_payload() puts a used buffer from the pool in place when it
    // has one.
    if (self->batch->payload.capacity() < room) {
        try {
            self->batch->payload.reserve(room);
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
    }
    // Must be set before the lock is let go. From then on another thread could call close() and
    // delete the source this fetch is using; the flag makes that call raise instead.
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS
    try {
        // The exception is caught inside the unlocked block, because one flying past
        // Py_END_ALLOW_THREADS would leave this thread without the interpreter lock. Nor may a
        // Python error be set here, so a flag carries the news out.
        status = self->source->fetch(limits, *self->batch);
    } catch (const std::bad_alloc &) {
        no_memory = true;
    }
    Py_END_ALLOW_THREADS
    self->busy = 0;
    if (no_memory) {
        // Drops whatever a fetch cut short had gathered, so that the next batch does not begin
        // with a partial one.
        self->batch->clear();
        return PyErr_NoMemory();
    }
    if (status == ks::source::FetchStatus::Closed)
        return Py_BuildValue("(sO)", "closed", Py_None);
    if (status == ks::source::FetchStatus::Skipped)
        return Py_BuildValue("(sO)", "skipped", Py_None);
    // An Empty status alone is not enough: if the batch holds anything, it is delivered as "fed"
    // below.
    if (status == ks::source::FetchStatus::Empty && self->batch->empty())
        return Py_BuildValue("(sO)", "empty", Py_None);
    PyRef batch(batch_tuple(*self->batch));
    if (!batch)
        return nullptr;
    return Py_BuildValue("(sO)", "fed", batch.get());
}

// Works on whichever assembler the object has and keeps the interpreter lock throughout, so busy
// is not involved. A subject of None arrives as a null pointer.
PyObject *StreamSource_feed(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"subject", "data", nullptr};
    StreamSourceObject *self = as_source(op);
    const char *subject = nullptr;
    Py_buffer data;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "zy*:feed", const_cast<char **>(kwlist), &subject, &data))
        return nullptr;
    PyObject *result = nullptr;
    // The parse above has already taken hold of data's buffer. A refused call therefore goes on to
    // the release below instead of returning at once; an early return would leave the caller's
    // bytearray locked against resizing.
    if (usable(self)) {
        try {
            assembler_of(self)->feed(subject, static_cast<const uint8_t *>(data.buf), static_cast<size_t>(data.len),
                                     *self->batch);
            result = batch_tuple(*self->batch);
        } catch (const std::bad_alloc &) {
            self->batch->clear();
            PyErr_NoMemory();
        }
    }
    PyBuffer_Release(&data);
    return result;
}

// usable() plus the need for a source, for the methods that call through self->source and would
// otherwise dereference null on a hand-fed object.
bool stored_usable(StreamSourceObject *self)
{
    if (!usable(self))
        return false;
    if (self->source == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "StreamSource without a store has no stored messages");
        return false;
    }
    return true;
}

// Like feed(), but goes through the source instead of straight to the assembler, so that the
// stream sequence and the missing count are accounted for too. The buffer is released on all paths
// after the parse, as there.
PyObject *StreamSource_feed_stored(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"stream_seq", "subject", "data", "missing", nullptr};
    StreamSourceObject *self = as_source(op);
    unsigned long long seq = 0, missing = 0;
    const char *subject = nullptr;
    Py_buffer data;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Kzy*K:feed_stored", const_cast<char **>(kwlist), &seq, &subject,
                                     &data, &missing))
        return nullptr;
    PyObject *result = nullptr;
    if (stored_usable(self)) {
        try {
            self->source->feed_stored(seq, subject, static_cast<const uint8_t *>(data.buf),
                                      static_cast<size_t>(data.len), missing, *self->batch);
            result = batch_tuple(*self->batch);
        } catch (const std::bad_alloc &) {
            self->batch->clear();
            PyErr_NoMemory();
        }
    }
    PyBuffer_Release(&data);
    return result;
}

PyObject *StreamSource_resolve_skip(PyObject *op, PyObject *arg)
{
    StreamSourceObject *self = as_source(op);
    if (!stored_usable(self))
        return nullptr;
    const unsigned long long missing = PyLong_AsUnsignedLongLong(arg);
    // All ones is both the error value and the legitimate 2^64 - 1; only PyErr_Occurred() tells
    // them apart. Negative numbers end up here with an OverflowError.
    if (missing == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return nullptr;
    self->source->resolve_skip(missing);
    Py_RETURN_NONE;
}

PyObject *StreamSource_acknowledge(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"upto", "confirmed", nullptr};
    StreamSourceObject *self = as_source(op);
    unsigned long long upto = 0;
    int confirmed = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K|p:acknowledge", const_cast<char **>(kwlist), &upto, &confirmed))
        return nullptr;
    if (!stored_usable(self))
        return nullptr;
    bool answered = true;
    // With confirmed set this may wait for the server, so it runs unlocked under the same busy
    // flag as fetch(). The two can thus never use one source at the same time.
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS
    answered = self->source->acknowledge(upto, confirmed != 0);
    Py_END_ALLOW_THREADS
    self->busy = 0;
    return PyBool_FromLong(answered);
}

// Ends the assembly in either mode. What the assembler puts in the batch for the unfinished frame
// comes back in the usual batch shape, so Python handles it like a fetched one.
PyObject *StreamSource_finish(PyObject *op, PyObject *)
{
    StreamSourceObject *self = as_source(op);
    if (!usable(self))
        return nullptr;
    assembler_of(self)->finish(*self->batch);
    return batch_tuple(*self->batch);
}

PyObject *StreamSource_resume_after(PyObject *op, PyObject *arg)
{
    StreamSourceObject *self = as_source(op);
    if (!usable(self))
        return nullptr;
    PyRef minus_one(PyLong_FromLong(-1));
    if (!minus_one)
        return nullptr;
    // -1 has to be picked out before the conversion below, which accepts no negative number: -1
    // leads to resume_before_start(), 0 and up to resume_after(), and -2 raises OverflowError. The
    // comparison itself can raise for odd arguments, hence the test for a negative result.
    const int before_start = PyObject_RichCompareBool(arg, minus_one.get(), Py_EQ);
    if (before_start < 0)
        return nullptr;
    if (before_start) {
        assembler_of(self)->resume_before_start();
        Py_RETURN_NONE;
    }
    const unsigned long long seq = PyLong_AsUnsignedLongLong(arg);
    if (seq == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return nullptr;
    assembler_of(self)->resume_after(seq);
    Py_RETURN_NONE;
}

// May be called repeatedly: the second time all pointers are null and it returns None. It also
// serves as __exit__, where the exception details go unread and the None result lets an exception
// from the with block carry on.
PyObject *StreamSource_close(PyObject *op, PyObject *)
{
    StreamSourceObject *self = as_source(op);
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, kBusy);
        return nullptr;
    }
    // The pointer is taken out of the object before the lock is released. A thread that runs
    // during the delete then finds a closed object, not a source that is being torn down.
    ks::source::Source *source = self->source;
    self->source = nullptr;
    delete self->assembler;
    delete self->batch;
    self->assembler = nullptr;
    self->batch = nullptr;
    Py_BEGIN_ALLOW_THREADS
    delete source; /* unsubscribes and closes the connection */
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject *StreamSource_enter(PyObject *op, PyObject *)
{
    return Py_NewRef(op);
}

// An absent value becomes None, so a sequence of 0 remains distinguishable from "none yet".
PyObject *optional_seq(const std::optional<uint64_t> &v)
{
    return v ? PyLong_FromUnsignedLongLong(*v) : Py_NewRef(Py_None);
}

// Python's C API calls used here take 64 bits at a time, so the count is split and put together
// again as (high << 64) | low. For 2^64 + 5 that is high 1 and low 5; for counts below 2^64 high
// is 0 and the result is just low.
PyObject *wide_count(ks::source::WideCount v)
{
    PyRef high(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v >> 64)));
    PyRef low(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    PyRef shift(PyLong_FromLong(64));
    if (!high || !low || !shift)
        return nullptr;
    PyRef shifted(PyNumber_Lshift(high.get(), shift.get()));
    if (!shifted)
        return nullptr;
    return PyNumber_Or(shifted.get(), low.get());
}

// Builds a new dict on each read, a snapshot that later messages do not change. The missing frames
// go through wide_count() since they can exceed 64 bits, and the two sequences are None when
// absent.
PyObject *get_stats(PyObject *op, void *)
{
    StreamSourceObject *self = as_source(op);
    if (!usable(self))
        return nullptr;
    const ks::source::Stats &s = assembler_of(self)->stats();
    PyRef first(optional_seq(s.first_seq));
    PyRef last(optional_seq(s.last_seq));
    PyRef missing(wide_count(s.missing_frames));
    if (!first || !last || !missing)
        return nullptr;
    // The format and the arguments must agree pair by pair: K reads an unsigned 64-bit value, O an
    // object. The compiler cannot check this, so a new counter needs its "sK" at the matching
    // place.
    return Py_BuildValue("{sKsKsKsKsKsKsOsKsKsKsKsOsOsO}", "messages", s.messages, "frames", s.frames, "samples",
                         s.samples, "fragmented_frames", s.fragmented_frames, "eos", s.eos, "gaps", s.gaps,
                         "missing_frames", missing.get(), "restarts", s.restarts, "dropped_frames",
                         s.dropped_frames, "malformed", s.malformed, "foreign", s.foreign, "first_seq", first.get(),
                         "last_seq", last.get(), "ended", s.ended ? Py_True : Py_False);
}

// Counts kept by the source about its store, separate from the assembler's stats, so a hand-fed
// object raises here while stats works.
PyObject *get_store_stats(PyObject *op, void *)
{
    StreamSourceObject *self = as_source(op);
    if (!stored_usable(self))
        return nullptr;
    const ks::source::StoreCounts &c = self->source->store_counts();
    PyRef first(optional_seq(c.first_stream_seq));
    PyRef last(optional_seq(c.last_stream_seq));
    if (!first || !last)
        return nullptr;
    return Py_BuildValue("{sKsOsOsKsKsK}", "messages", c.messages, "first_stream_seq", first.get(),
                         "last_stream_seq", last.get(), "redelivered", c.redelivered, "aged_frames", c.aged_frames,
                         "unstored_frames", c.unstored_frames);
}

PyObject *get_settled_seq(PyObject *op, void *)
{
    StreamSourceObject *self = as_source(op);
    if (!stored_usable(self))
        return nullptr;
    return optional_seq(self->source->settled_seq());
}

// Zero for a hand-fed object, which has no source to hold anything; dropped does the same.
PyObject *get_held(PyObject *op, void *)
{
    StreamSourceObject *self = as_source(op);
    if (!usable(self))
        return nullptr;
    return PyLong_FromSize_t(self->source != nullptr ? self->source->held() : 0);
}

// None when no skip is waiting, otherwise (first, upto). This is what to read after fetch()
// returned "skipped" and before resolve_skip().
PyObject *get_skip(PyObject *op, void *)
{
    StreamSourceObject *self = as_source(op);
    if (!stored_usable(self))
        return nullptr;
    const std::optional<ks::source::Skip> &skip = self->source->skip();
    if (!skip)
        Py_RETURN_NONE;
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(skip->first),
                         static_cast<unsigned long long>(skip->upto));
}

PyObject *get_pending_seq(PyObject *op, void *)
{
    StreamSourceObject *self = as_source(op);
    if (!usable(self))
        return nullptr;
    return optional_seq(assembler_of(self)->pending_seq());
}

PyObject *get_dropped(PyObject *op, void *)
{
    StreamSourceObject *self = as_source(op);
    if (!usable(self))
        return nullptr;
    return PyLong_FromLongLong(self->source != nullptr ? self->source->dropped() : 0);
}

// Does not go through usable(), so it answers where the other getters raise. It is also true for
// an object whose __init__ failed after the old state was released.
PyObject *get_closed(PyObject *op, void *)
{
    return PyBool_FromLong(assembler_of(as_source(op)) == nullptr);
}

PyDoc_STRVAR(doc_batch_payload,
             "The payloads of a StreamSource batch's frames, one after the other: read-only bytes, read through "
             "the buffer protocol (memoryview, numpy.frombuffer) without a copy.");
PyDoc_STRVAR(doc_stream_source,
             "StreamSource(endpoint, *, stream=None, store=None, consumer=None, expected=0, request_bytes=0)\n--\n\n"
             "Receives a stream's frames: subscribes to iq.<stream>.> on the endpoint's server (connecting as a "
             "StreamSink does) and reassembles, checks and classifies its messages in batches. With store and "
             "consumer it pulls from that existing consumer of the stream's store instead, in requests of up to "
             "request_bytes, expected being the stream sequence of the next message (0: unknown). With endpoint "
             "None it connects nowhere and assembles the messages handed to feed(); stream then names the stream "
             "whose subjects are checked.");
PyDoc_STRVAR(doc_fetch,
             "fetch(wait=0.1, *, max_bytes=0, max_messages=0, max_frames=0, max_samples=0, stop_at_eos=False)\n--\n\n"
             "Takes the messages waiting, after waiting up to `wait` seconds for the first, until a limit (0: "
             "none). Returns (\"fed\", batch), (\"empty\", None), (\"closed\", None) or, for a store that skipped "
             "sequences (see skip), (\"skipped\", None).");
PyDoc_STRVAR(doc_feed, "feed(subject, data)\n--\n\nAssembles one message; returns its batch.");
PyDoc_STRVAR(doc_finish, "finish()\n--\n\nDrops a frame still waiting for fragments; returns its batch.");
PyDoc_STRVAR(doc_resume_after,
             "resume_after(seq)\n--\n\nChecks the first frame against seq, the last frame of an earlier receive "
             "(-1: against a first frame of seq 0).");
PyDoc_STRVAR(doc_feed_stored,
             "feed_stored(stream_seq, subject, data, missing)\n--\n\nA stored message fetched by its sequence "
             "(after a skip), fed and accounted as a pulled one; missing: messages gone just before it.");
PyDoc_STRVAR(doc_resolve_skip,
             "resolve_skip(missing)\n--\n\nThe skip is dealt with: missing messages are gone just before the "
             "message after it, which the next fetch feeds.");
PyDoc_STRVAR(doc_acknowledge,
             "acknowledge(upto, confirmed=False)\n--\n\nAcknowledges every message up to the latest settled one at "
             "or below stream sequence upto; with confirmed, waits for the server's word and returns whether it "
             "came.");
PyDoc_STRVAR(doc_close, "close()\n--\n\nUnsubscribes and closes the connection.");

// The flags must match each function's real signature: METH_KEYWORDS functions take three
// arguments and are called through a cast back to that type. The detour over void (*)(void) keeps
// compilers from warning about the mismatch with PyCFunction.
PyMethodDef StreamSource_methods[] = {
    {"fetch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(StreamSource_fetch)),
     METH_VARARGS | METH_KEYWORDS, doc_fetch},
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(StreamSource_feed)),
     METH_VARARGS | METH_KEYWORDS, doc_feed},
    {"feed_stored", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(StreamSource_feed_stored)),
     METH_VARARGS | METH_KEYWORDS, doc_feed_stored},
    {"resolve_skip", StreamSource_resolve_skip, METH_O, doc_resolve_skip},
    {"acknowledge", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(StreamSource_acknowledge)),
     METH_VARARGS | METH_KEYWORDS, doc_acknowledge},
    {"finish", StreamSource_finish, METH_NOARGS, doc_finish},
    {"resume_after", StreamSource_resume_after, METH_O, doc_resume_after},
    {"close", StreamSource_close, METH_NOARGS, doc_close},
    {"__enter__", StreamSource_enter, METH_NOARGS, nullptr},
    {"__exit__", StreamSource_close, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// All setters are null, so the attributes are read-only and assigning to one raises
// AttributeError.
PyGetSetDef StreamSource_getset[] = {
    {"stats", get_stats, nullptr, nullptr, nullptr},
    {"pending_seq", get_pending_seq, nullptr, nullptr, nullptr},
    {"store_stats", get_store_stats, nullptr, nullptr, nullptr},
    {"settled_seq", get_settled_seq, nullptr, nullptr, nullptr},
    {"skip", get_skip, nullptr, nullptr, nullptr},
    {"held", get_held, nullptr, nullptr, nullptr},
    {"dropped", get_dropped, nullptr, nullptr, nullptr},
    {"closed", get_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject StreamSourceType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "kestrin.wfm.StreamSource",  /* tp_name */
    sizeof(StreamSourceObject),  /* tp_basicsize */
};

}  // namespace

// Called with the module under construction; returns 0, or -1 with a Python exception set. The
// slots must be filled before PyType_Ready, which builds the type's attributes from them and
// inherits the rest, tp_free among them, which both deallocators call.
int ks_source_register(PyObject *module)
{
    PayloadType.tp_dealloc = Payload_dealloc;
    PayloadType.tp_flags = Py_TPFLAGS_DEFAULT;
    PayloadType.tp_doc = doc_batch_payload;
    PayloadType.tp_as_buffer = &Payload_as_buffer;
    PayloadType.tp_as_sequence = &Payload_as_sequence;
    if (PyType_Ready(&PayloadType) < 0 ||
        PyModule_AddObjectRef(module, "BatchPayload", reinterpret_cast<PyObject *>(&PayloadType)) < 0)
        return -1;
    StreamSourceType.tp_dealloc = StreamSource_dealloc;
    // Without Py_TPFLAGS_BASETYPE neither type can be subclassed from Python.
    StreamSourceType.tp_flags = Py_TPFLAGS_DEFAULT;
    StreamSourceType.tp_doc = doc_stream_source;
    StreamSourceType.tp_methods = StreamSource_methods;
    StreamSourceType.tp_getset = StreamSource_getset;
    StreamSourceType.tp_init = StreamSource_init;
    // Allocates zeroed memory, so the pointers start out null and busy 0. StreamSource_init relies
    // on this when it reads busy and calls release() on a brand-new object.
    StreamSourceType.tp_new = PyType_GenericNew;
    if (PyType_Ready(&StreamSourceType) < 0)
        return -1;
    return PyModule_AddObjectRef(module, "StreamSource", reinterpret_cast<PyObject *>(&StreamSourceType));
}
