/* iqfile.Writer: the Python type over the capture writer core. */
#include "writer_type.h"

#include "busy_guard.h"
#include "native_failure.h"
#include "pyref.h"

#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "iqfile_writer.h"
#include "sample_convert.h"
#include "sample_types.h"
#include "sha512.h"
#include "split_seconds.h"

namespace {

// Puts the capture writer core behind the Python type iqfile.Writer: arguments become what the C
// interface takes, the core does the work, and its statuses come back as exceptions. __init__
// opens `writer`, which the other members then use; it outlives close() and is freed by a new
// __init__ or with the object. write(), write_encoded(), flush() and close() hold `busy` while
// they run, and readable() turns other members away meanwhile; take_checksum() runs beside them
// under its own flag. The object starts as zeroed memory with no constructor run, so zero must
// mean no record and not busy.
struct WriterObject {
    PyObject_HEAD
    ks_iqfile_writer_t *writer;
    /* Held from the start of a call that lets go of the interpreter lock to
     * its end: any other call on the object meanwhile would race it. */
    ks::BusyGuard busy;
    /* A thread is inside take_checksum(): the record must stay. */
    int checksum_taken;
};

// Raised while `writer` is null: before a successful __init__, and again after a repeated __init__
// whose open failed.
const char kNotOpen[] = "Writer was never opened";
const char kClosed[] = "Writer is closed";
const char kTypeName[] = "Writer";
/* What the busy refusal names as holding the Writer, whichever call it is. */
const char kBusyCall[] = "call";


// Valid for the `self` of this type's own slots and methods, where the interpreter has already
// checked the type; nothing is checked here.
WriterObject *as_writer(PyObject *op)
{
    return reinterpret_cast<WriterObject *>(op);
}

/* ---- failures as exceptions ---------------------------------------------- */

/* An OSError of the kind its errno names (FileExistsError, ...), with the
 * file, or a ValueError for a refusal of the options: raised as it is,
 * with nothing around it. */
PyObject *raise_failure(const char *reason, int os_errno, const char *filename)
{
    // The result is null with the exception set, so that a method can return it directly.
    return ks::raise_core_failure(reason, os_errno, filename, nullptr, nullptr);
}

/* A status of the core as the exception a Python caller expects. */
PyObject *raise_status(WriterObject *self, int status)
{
    // These two statuses say everything by themselves. The others have their reason, errno and
    // file name kept in the record, which is why `writer` must not be null here.
    if (status == KS_ERR_CLOSED) {
        PyErr_SetString(PyExc_RuntimeError, kClosed);
        return nullptr;
    }
    if (status == KS_ERR_NOMEM)
        return PyErr_NoMemory();
    int os_errno = 0;
    const char *filename = "";
    const char *reason = ks_iqfile_writer_error(self->writer, &os_errno, &filename);
    return raise_failure(reason, os_errno, filename);
}

// The common ending of the methods that give None: KS_OK becomes None, another status its
// exception.
PyObject *status_result(WriterObject *self, int status)
{
    if (status != KS_OK)
        return raise_status(self, status);
    Py_RETURN_NONE;
}

// Raises and returns true if a call on another thread has let go of the interpreter lock and is
// still inside the core with this record.
bool refuse_busy(const WriterObject *self)
{
    return ks::refuse_busy(self->busy, kTypeName);
}

/* A re-initialisation would free the record under a thread taking its checksum. */
bool refuse_checksum_taken(const WriterObject *self)
{
    // The flag is set and cleared by take_checksum() with the interpreter lock held, so a plain
    // int is enough to test here.
    if (!self->checksum_taken)
        return false;
    PyErr_SetString(PyExc_RuntimeError,
                    "Writer is busy: a take_checksum() on another thread is in progress; close it first");
    return true;
}

/* The guard in front of every member: a record exists (it stays, readable,
 * after close; the core refuses what a closed capture cannot do). */
bool readable(const WriterObject *self)
{
    // The null test comes first, so a Writer without a record is told that it was never opened.
    // The properties pass through here too: even `closed` raises on such an object instead of
    // giving True.
    if (self->writer == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, kNotOpen);
        return false;
    }
    return !refuse_busy(self);
}

/* ---- arguments ------------------------------------------------------------- */

bool optional_double(PyObject *obj, const char *what, double *value, bool *given)
{
    *given = obj != Py_None;
    // `value` is left as the caller set it when None was given; the caller must look at `given`,
    // or have put a meaningful default there.
    if (!*given)
        return true;
    // bool is a subclass of int in Python, so fs=True would otherwise pass as 1.0.
    if (PyBool_Check(obj) || !PyNumber_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a number or None, not %.200s", what, Py_TYPE(obj)->tp_name);
        return false;
    }
    *value = PyFloat_AsDouble(obj);
    // -1.0 is both PyFloat_AsDouble's error mark and a legal value, so it counts as a failure only
    // with an exception pending.
    return !(*value == -1.0 && PyErr_Occurred());
}

/* UNIX seconds and nanoseconds from a float or int of seconds, a
 * numpy.datetime64 (exact to its unit) or an aware datetime.datetime. */
bool timestamp_from(PyObject *obj, int64_t *seconds, uint32_t *nanoseconds)
{
    // An int is taken whole and not by way of a double, which above 2^53 could not hold each
    // second. One beyond 64 bits leaves with Python's OverflowError. A bool skips this branch and
    // ends in the TypeError below.
    if (PyLong_Check(obj) && !PyBool_Check(obj)) {
        const long long s = PyLong_AsLongLong(obj);
        if (s == -1 && PyErr_Occurred())
            return false;
        *seconds = s;
        *nanoseconds = 0;
        return true;
    }
    // A numpy.float64 comes in here as well, being a subclass of float. numpy's integers are not
    // subclasses of int, so they match none of the accepted kinds and are refused further down.
    if (PyFloat_Check(obj)) {
        const double t = PyFloat_AS_DOUBLE(obj);
        // The bound lies just below 2^63, about 9.223e18, so the whole seconds still fit an int64.
        // NaN and the infinities are caught by the first test.
        if (!std::isfinite(t) || std::fabs(t) > 9.2e18) {
            PyErr_Format(PyExc_ValueError, "t0 %R is not a time", obj);
            return false;
        }
        ks::split_seconds(t, seconds, nanoseconds);
        return true;
    }
    long long total_ns = 0;
    // numpy does the change of unit: the scalar is cast to nanoseconds and then to a plain count
    // of them since the epoch. The chained PyRefs carry a failure at one step through to the
    // single test of `as_int`.
    if (PyArray_IsScalar(obj, Datetime)) {
        PyRef in_ns(PyObject_CallMethod(obj, "astype", "s", "datetime64[ns]"));
        PyRef count(in_ns ? PyObject_CallMethod(in_ns.get(), "astype", "s", "int64") : nullptr);
        PyRef as_int(count ? PyNumber_Long(count.get()) : nullptr);
        if (!as_int)
            return false;
        total_ns = PyLong_AsLongLong(as_int.get());
        if (total_ns == -1 && PyErr_Occurred())
            return false;
        /* NaT is the smallest int64. */
        if (total_ns == INT64_MIN) {
            PyErr_SetString(PyExc_ValueError, "t0 is NaT, not a time");
            return false;
        }
    } else {
        // The type is fetched from the module and tested by isinstance, so subclasses of
        // datetime.datetime are accepted too.
        PyRef dt_module(PyImport_ImportModule("datetime"));
        PyRef dt_type(dt_module ? PyObject_GetAttrString(dt_module.get(), "datetime") : nullptr);
        if (!dt_type)
            return false;
        // -1 means that the test itself raised, which is not the same as the answer no.
        const int is_datetime = PyObject_IsInstance(obj, dt_type.get());
        if (is_datetime < 0)
            return false;
        if (!is_datetime) {
            PyErr_Format(PyExc_TypeError,
                         "t0 must be UNIX seconds (int or float), a numpy.datetime64 or a datetime.datetime with a "
                         "time zone, not %.200s",
                         Py_TYPE(obj)->tp_name);
            return false;
        }
        PyRef tz(PyObject_GetAttrString(obj, "tzinfo"));
        if (!tz)
            return false;
        // Without this test the subtraction below would fail anyway, but with Python's message
        // about naive and aware datetimes, which does not tell the caller what to give.
        if (tz.get() == Py_None) {
            PyErr_SetString(PyExc_ValueError, "t0 is a datetime without a time zone: a local time is never taken "
                                              "for UTC (give tzinfo=datetime.timezone.utc)");
            return false;
        }
        // The time is the difference to 1970-01-01 in UTC. Python applies the offset of the
        // value's own time zone in the subtraction, and the timedelta's integer parts keep each
        // microsecond, which a float of seconds would not.
        PyRef timezone(PyObject_GetAttrString(dt_module.get(), "timezone"));
        PyRef utc(timezone ? PyObject_GetAttrString(timezone.get(), "utc") : nullptr);
        PyRef epoch(utc ? PyObject_CallFunction(dt_type.get(), "iiiiiiiO", 1970, 1, 1, 0, 0, 0, 0, utc.get())
                        : nullptr);
        PyRef delta(epoch ? PyNumber_Subtract(obj, epoch.get()) : nullptr);
        PyRef days(delta ? PyObject_GetAttrString(delta.get(), "days") : nullptr);
        PyRef secs(days ? PyObject_GetAttrString(delta.get(), "seconds") : nullptr);
        PyRef micros(secs ? PyObject_GetAttrString(delta.get(), "microseconds") : nullptr);
        if (!micros)
            return false;
        // A timedelta carries its sign in `days` alone, with seconds and microseconds from 0 up,
        // so times before 1970 need no correction here. Half a second before the epoch is days -1,
        // seconds 86399, microseconds 500000: -86400 + 86399 gives -1 s, and 500000 * 1000 gives
        // 500000000 ns.
        const long long d = PyLong_AsLongLong(days.get());
        *seconds = static_cast<int64_t>(d) * 86400 + PyLong_AsLongLong(secs.get());
        *nanoseconds = static_cast<uint32_t>(PyLong_AsLong(micros.get()) * 1000);
        // One test covers the three conversions above, as a failure in one of them leaves its
        // exception pending.
        return !PyErr_Occurred();
    }
    // Only the numpy branch gets here, with the time as a single count of nanoseconds.
    long long s = total_ns / 1000000000;
    long long ns = total_ns % 1000000000;
    // C++ division rounds toward zero, but the nanoseconds must lie in 0 to 999999999 and count
    // forward from the second. For -500000000 the division gives 0 s and -500000000 ns, which
    // becomes -1 s and 500000000 ns.
    if (ns < 0) {
        ns += 1000000000;
        s -= 1;
    }
    *seconds = s;
    *nanoseconds = static_cast<uint32_t>(ns);
    return true;
}

// With None, `given` is 0, the result is true and the two time fields stay untouched. On failure
// `given` is already 1, so the caller must go by the result.
bool optional_timestamp(PyObject *obj, int64_t *seconds, uint32_t *nanoseconds, int32_t *given)
{
    *given = obj != Py_None ? 1 : 0;
    return obj == Py_None || timestamp_from(obj, seconds, nanoseconds);
}

/* Refuses, with ValueError naming where it is, a value of the metadata
 * that the document would not hold as given: an integer beyond 2^53 (its
 * numbers are doubles, here and in most readers) or a text with a NUL
 * character (which would end it there). */
bool exact_in_json(PyObject *value, const std::string &where)
{
    if (PyUnicode_Check(value)) {
        // The search returns the position, -1 if there is none, or -2 with an exception set; the
        // last passes as not found.
        if (PyUnicode_FindChar(value, 0, 0, PyUnicode_GET_LENGTH(value), 1) >= 0) {
            PyErr_Format(PyExc_ValueError, "metadata%s holds a NUL character, which the metadata cannot carry",
                         where.c_str());
            return false;
        }
        return true;
    }
    // A bool is an int to Python but becomes true or false in JSON, so the limit on integers does
    // not concern it.
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        int overflow = 0;
        // An integer too large for 64 bits is reported through `overflow` with no exception, so it
        // reaches the same refusal as one just past the limit.
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred())
            return false;
        constexpr long long kExact = 1LL << 53;
        // The limit itself is allowed: 9007199254740992 passes and 9007199254740993, which a
        // double would round, is refused.
        if (overflow != 0 || v > kExact || v < -kExact) {
            PyErr_Format(PyExc_ValueError,
                         "metadata%s is an integer beyond 2**53, which its numbers (doubles) do not hold "
                         "exactly: give it as text",
                         where.c_str());
            return false;
        }
        return true;
    }
    // What is neither text, integer nor container, such as a float or None, is left for json.dumps
    // to accept or refuse.
    const bool is_dict = PyDict_Check(value);
    if (!is_dict && !PyList_Check(value) && !PyTuple_Check(value))
        return true;
    // A dict or list that contains itself would recurse here without end; Python's own depth limit
    // turns that into a RecursionError. From this point on the function must reach
    // Py_LeaveRecursiveCall, so the branches below set `ok` instead of returning.
    if (Py_EnterRecursiveCall(" in the metadata") != 0)
        return false;
    bool ok = true;
    if (is_dict) {
        PyObject *key;
        PyObject *item;
        Py_ssize_t pos = 0;
        while (ok && PyDict_Next(value, &pos, &key, &item)) {
            // The key's repr builds the place named in a message: for {"a": [1, "x\0"]} the path
            // grows to ['a'] and then ['a'][1].
            PyRef shown(PyObject_Repr(key));
            const char *text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
            ok = text != nullptr;
            if (ok) {
                const std::string inner = where + "[" + text + "]";
                // The name is checked along with the value, since a NUL would cut it short as
                // well. Other keys are not looked at here.
                ok = (!PyUnicode_Check(key) || exact_in_json(key, inner + " (its name)")) && exact_in_json(item, inner);
            }
        }
    } else {
        // For a list or tuple this gives the object itself with a new reference, so nothing is
        // copied.
        PyRef items(PySequence_Fast(value, "a sequence"));
        ok = static_cast<bool>(items);
        for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(items.get()); ++i)
            ok = exact_in_json(PySequence_Fast_GET_ITEM(items.get(), i), where + "[" + std::to_string(i) + "]");
    }
    Py_LeaveRecursiveCall();
    return ok;
}

/* The metadata dict as JSON text, in Python's own JSON, which refuses what
 * JSON cannot hold (NaN, keys that are not text) instead of bending it, and
 * what the document would not hold exactly either. */
bool metadata_json(PyObject *metadata, PyRef *text)
{
    // `text` stays empty for None, which the caller passes on as a null pointer; an empty dict
    // gives the text {} instead.
    if (metadata == Py_None)
        return true;
    if (!PyDict_Check(metadata)) {
        PyErr_Format(PyExc_TypeError, "metadata must be a dict, not %.200s", Py_TYPE(metadata)->tp_name);
        return false;
    }
    PyObject *key;
    PyObject *value;
    Py_ssize_t pos = 0;
    // json.dumps would quietly write an int key as text, {1: "x"} becoming {"1": "x"}, so the keys
    // of the outermost dict are held to str before it runs.
    while (PyDict_Next(metadata, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "metadata keys must be str, not %.200s", Py_TYPE(key)->tp_name);
            return false;
        }
    }
    // The starting path is empty, so messages read metadata['name'] and so on. This also has to
    // precede json.dumps, which would write large integers without complaint.
    if (!exact_in_json(metadata, ""))
        return false;
    PyRef json(PyImport_ImportModule("json"));
    PyRef dumps(json ? PyObject_GetAttrString(json.get(), "dumps") : nullptr);
    PyRef args(dumps ? PyTuple_Pack(1, metadata) : nullptr);
    // By default json.dumps writes NaN and Infinity, which are not JSON; with allow_nan false it
    // raises ValueError.
    PyRef kwargs(args ? Py_BuildValue("{s:O}", "allow_nan", Py_False) : nullptr);
    PyRef dumped(kwargs ? PyObject_Call(dumps.get(), args.get(), kwargs.get()) : nullptr);
    if (!dumped)
        return false;
    // Held as a bytes object, whose buffer is a NUL-terminated C string for as long as `text`
    // lives.
    text->reset(PyUnicode_AsUTF8String(dumped.get()));
    return static_cast<bool>(*text);
}

/* A sample index or count: an int of 0 or more. */
bool sample_index(PyObject *obj, const char *what, uint64_t *value)
{
    // bool is shut out explicitly because True would otherwise pass as sample 1.
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", what, Py_TYPE(obj)->tp_name);
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // All bits set is Python's error mark here, and is a failure only if an exception is pending.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Both a negative int and one beyond 64 bits arrive as OverflowError. It is replaced by a
        // ValueError that names the argument; the old exception is cleared first.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s must be a sample index of 0 or more, got %R", what, obj);
        }
        return false;
    }
    *value = v;
    return true;
}

/* start=None (the next sample) or a sample index. */
bool optional_start(PyObject *obj, uint64_t *start)
{
    *start = IQFILE_WRITE_NEXT_SAMPLE;
    return obj == Py_None || sample_index(obj, "start", start);
}

// Returns 0 with the container's number, or -1 with no Python exception set, so the caller must
// raise its own. A container that is known but not writable is refused like an unknown name.
int lookup_format(const char *name, int32_t *value)
{
    const ks::ContainerInfo *c = ks::container_by_name(name);
    if (c == nullptr || !c->writable)
        return -1;
    *value = c->number;
    return 0;
}

/* ---- construction and release ---------------------------------------- */

/* Closes the record if it is still open and frees it; a failure to finish
 * the capture, which nobody can be told of, goes to sys.unraisablehook. */
void release(WriterObject *self)
{
    if (self->writer == nullptr)
        return;
    // A record closed earlier skips the close and is just freed, so a failure already reported by
    // close() is not reported again from here.
    if (ks_iqfile_writer_is_open(self->writer) && ks_iqfile_writer_close(self->writer) != KS_OK) {
        // The status passed is one that raise_status() gives no special treatment, so the reason
        // kept in the record is what gets raised. The exception has to be consumed right away,
        // because the callers go on as if nothing had happened.
        if (raise_status(self, KS_ERR_SEND) == nullptr)
            PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(self));
    }
    // Destroyed after the failure was raised, since its reason and file name are read from the
    // record. The pointer is then nulled, so a second release does nothing.
    ks_iqfile_writer_destroy(self->writer);
    self->writer = nullptr;
}

// Works in two stages: the arguments are converted and checked into `o` first, and the old record
// is given up after that. A call refused for a bad argument therefore leaves an open capture as it
// was. Returns 0, or -1 with an exception set, as tp_init requires.
int Writer_init(PyObject *op, PyObject *args, PyObject *kwds)
{
    WriterObject *self = as_writer(op);
    // The names, the format string and the list of addresses below run in parallel: an option
    // added to one must go at the same place in the other two.
    static const char *kwlist[] = {"path", "format", "sample_type", "endian", "fs", "fc", "t0", "detached",
                                   "metadata", "overwrite", "sidecar", "resume", "channels", nullptr};
    PyObject *path_bytes = nullptr;
    const char *format = "sigmf";
    /* Left null when not given: a resume then takes the capture's own. */
    const char *sample_type = nullptr;
    const char *endian = nullptr;
    PyObject *fs = Py_None, *fc = Py_None, *t0 = Py_None, *metadata = Py_None;
    PyObject *resume = Py_None;
    PyObject *channels = Py_None;
    // The sidecar is the one switch that is on unless the caller turns it off.
    int detached = 0, overwrite = 0, sidecar = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|sssOOOpOppOO", const_cast<char **>(kwlist),
                                     PyUnicode_FSConverter, &path_bytes, &format, &sample_type, &endian, &fs, &fc,
                                     &t0, &detached, &metadata, &overwrite, &sidecar, &resume, &channels))
        return -1;
    // The converter hands over a new bytes object; from here PyRef drops it on each of the returns
    // below.
    PyRef path(path_bytes);

    ks_iqfile_writer_options_t o;
    // Zeroing matters beyond tidiness: has_fc, has_t0, resume and the like then read as not given
    // until a step below sets them.
    std::memset(&o, 0, sizeof o);
    if (lookup_format(format, &o.format) != 0) {
        PyErr_Format(PyExc_ValueError, "format must be one of \"sigmf\", \"blue\", \"raw\", got '%s'", format);
        return -1;
    }
    // Tested against None and not for truth, since resume=0, which keeps no samples, is a resume
    // too.
    const bool resuming = resume != Py_None;
    const int type = sample_type == nullptr ? (resuming ? IQFILE_WRITE_CAPTURES_OWN : 0)
                                            : ks::sample_type_by_name(sample_type);
    // A name can fail in two ways: unknown, with a negative `type`, or known but not a type for
    // writing. The sign is tested before the table is indexed with it.
    if (sample_type != nullptr && !ks::is_stream_type(type)) {
        /* Unsigned samples are read, never written: the signed type of the
         * same width holds every one of their values. */
        const bool is_unsigned = type >= 0 && ks::kSampleTypes[type].is_unsigned();
        PyErr_Format(PyExc_ValueError,
                     "sample_type must be one of \"cf32\", \"cf64\", \"ci32\", \"ci16\", \"ci8\", got '%s'%s",
                     sample_type,
                     is_unsigned ? " (unsigned samples are read but not written: the signed type of the same "
                                   "width holds the same values)"
                                 : "");
        return -1;
    }
    o.sample_type = type;
    // As with the sample type, a resume leaves the choice to the capture, while a new capture
    // falls back to little endian.
    if (endian == nullptr) {
        o.endian = resuming ? IQFILE_WRITE_CAPTURES_OWN : 0;
    } else if (std::strcmp(endian, "le") == 0 || std::strcmp(endian, "be") == 0) {
        o.endian = endian[0] == 'b' ? 1 : 0;
    } else {
        PyErr_Format(PyExc_ValueError, "endian must be one of \"le\", \"be\", got '%s'", endian);
        return -1;
    }
    bool has_fs = false, has_fc = false;
    if (!optional_double(fs, "fs", &o.fs, &has_fs) || !optional_double(fc, "fc", &o.fc, &has_fc))
        return -1;
    /* 0 is how the core is told that no rate is declared; given here it is
     * a wrong rate, not a missing one. */
    if (has_fs && !(o.fs > 0.0)) {
        PyErr_Format(PyExc_ValueError, "fs must be above 0 Hz (None declares no rate), got %R", fs);
        return -1;
    }
    o.has_fc = has_fc ? 1 : 0;
    if (!optional_timestamp(t0, &o.t0_seconds, &o.t0_nanoseconds, &o.has_t0))
        return -1;
    PyRef meta_text;
    if (!metadata_json(metadata, &meta_text))
        return -1;
    // This borrows the buffer of `meta_text`, as the open below borrows `path`; both must stay
    // alive until the open has returned.
    o.metadata_json = meta_text ? PyBytes_AS_STRING(meta_text.get()) : nullptr;
    o.detached = detached;
    o.overwrite = overwrite;
    o.sidecar = sidecar;
    // The index goes through sample_index(), so a bool or a negative number is refused here,
    // before the core sees it.
    if (resume != Py_None) {
        o.resume = 1;
        if (!sample_index(resume, "resume", &o.resume_samples))
            return -1;
    }
    /* None: one channel, or a resumed capture's own. */
    o.channels = resuming ? 0 : 1;
    // An explicit count replaces the default just set. 0 cannot be given by the caller, as the
    // range below starts at 1, so it stays free to mean the capture's own.
    if (channels != Py_None) {
        if (!PyLong_Check(channels) || PyBool_Check(channels)) {
            PyErr_Format(PyExc_TypeError, "channels must be an int or None, not %.200s", Py_TYPE(channels)->tp_name);
            return -1;
        }
        // An int too large for a long leaves with Python's OverflowError, while one that fits but
        // is out of range, such as 65537, gets the ValueError below.
        const long n = PyLong_AsLong(channels);
        if (n == -1 && PyErr_Occurred())
            return -1;
        if (n < 1 || n > 65536) {
            PyErr_Format(PyExc_ValueError, "channels must be 1 to 65536, got %ld", n);
            return -1;
        }
        o.channels = static_cast<uint32_t>(n);
    }
    // Asked last, right before the record is freed: the conversions above may run Python code,
    // during which another thread could begin a call on this object.
    if (refuse_busy(self) || refuse_checksum_taken(self))
        return -1;

    // The old capture is finished and its files closed before the new open, which may name the
    // same path. If that open then fails, the object is left without a record and its members
    // answer that it was never opened.
    release(self);
    ks_iqfile_writer_t *w;
    // Taken before the interpreter lock is let go, since the block below must not touch Python
    // objects.
    const char *p = PyBytes_AS_STRING(path.get());
    Py_BEGIN_ALLOW_THREADS
    w = ks_iqfile_writer_open(p, &o);
    Py_END_ALLOW_THREADS
    if (w == nullptr) {
        int os_errno = 0;
        const char *filename = "";
        // There is no record to ask after a failed open, so the reason comes from a separate
        // function and not from raise_status().
        const char *reason = ks_iqfile_writer_last_open_error(&os_errno, &filename);
        raise_failure(reason, os_errno, filename);
        return -1;
    }
    self->writer = w;
    return 0;
}

// A running method holds a reference to the object, so no call is inside the record by the time
// this runs. The type is static, hence its own reference count is left alone.
void Writer_dealloc(PyObject *op)
{
    release(as_writer(op));
    Py_TYPE(op)->tp_free(op);
}

// Serves both close() and __exit__. The second argument is ignored, so the exception details
// passed to __exit__ are not looked at, and the None returned lets an exception from the `with`
// body go on.
PyObject *Writer_close(PyObject *op, PyObject *)
{
    WriterObject *self = as_writer(op);
    // Closing a Writer that has no record is no error, unlike the other methods, which raise for
    // it.
    if (self->writer == nullptr)
        Py_RETURN_NONE;
    // A take_checksum() in progress is not asked about: close() frees nothing, and it is the way
    // out that refuse_checksum_taken() points to.
    if (refuse_busy(self))
        return nullptr;
    int status;
    {
        // The inner block ends the busy mark as soon as the core is done, before the status is
        // turned into a result.
        const ks::BusyScope in_progress(self->busy, kBusyCall);
        ks_iqfile_writer_t *w = self->writer;
        Py_BEGIN_ALLOW_THREADS
        status = ks_iqfile_writer_close(w);
        Py_END_ALLOW_THREADS
    }
    return status_result(self, status);
}

// Gives True if the core took the checksum over, and False once the capture is closed, so a closed
// Writer is an ordinary answer here and not the RuntimeError of raise_status(). The caller is
// expected to run it on a thread of its own.
PyObject *Writer_take_checksum(PyObject *op, PyObject *)
{
    WriterObject *self = as_writer(op);
    // Tested by hand because readable() would also refuse a busy Writer, which is the very
    // situation this method is for.
    if (self->writer == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, kNotOpen);
        return nullptr;
    }
    /* Not the busy guard: this call is meant to run beside the others. */
    if (refuse_checksum_taken(self))
        return nullptr;
    // Set before the interpreter lock is let go and cleared after it is back, so a second
    // take_checksum() or an __init__ on another thread sees it for the whole of the call.
    self->checksum_taken = 1;
    ks_iqfile_writer_t *w = self->writer;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = ks_iqfile_writer_take_checksum(w);
    Py_END_ALLOW_THREADS
    self->checksum_taken = 0;
    if (status == KS_ERR_CLOSED)
        Py_RETURN_FALSE;
    if (status == KS_ERR_NOMEM)
        return PyErr_NoMemory();
    // The record's own failure text is not read on this path; it may belong to a call running at
    // the same time.
    if (status != KS_OK) {
        PyErr_SetString(PyExc_RuntimeError, "Writer's checksum is taken by another thread already");
        return nullptr;
    }
    Py_RETURN_TRUE;
}

// The object itself is the value of `with ... as`. The caller receives a new reference, hence the
// increment.
PyObject *Writer_enter(PyObject *op, PyObject *)
{
    Py_INCREF(op);
    return op;
}

/* ---- writing ------------------------------------------------------------------ */

PyObject *Writer_write(PyObject *op, PyObject *args, PyObject *kwds)
{
    WriterObject *self = as_writer(op);
    static const char *kwlist[] = {"iq", nullptr};
    PyObject *iq = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", const_cast<char **>(kwlist), &iq))
        return nullptr;
    // Checked before the busy mark is taken, as the mark would make this very call look like a
    // competing one.
    if (!readable(self))
        return nullptr;
    /* Before the conversion: numpy lets go of the interpreter lock while it
     * casts or copies a large block. */
    const ks::BusyScope in_progress(self->busy, kBusyCall);
    /* Aligned as well as contiguous: the conversion reads the samples as
     * floats, and an unaligned view is copied rather than read misaligned. */
    PyRef array(PyArray_FromAny(iq, PyArray_DescrFromType(NPY_CFLOAT), 0, 0,
                                NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    // numpy has already raised. Without its force-cast flag it accepts safe casts alone, so an
    // array of complex128 is refused here and not silently narrowed.
    if (!array)
        return nullptr;
    auto *a = reinterpret_cast<PyArrayObject *>(array.get());
    ks_iqfile_writer_t *w = self->writer;
    const uint32_t channels = ks_iqfile_writer_channels(w);
    /* A sample of several channels is a row: its values must not be taken
     * from anything else a block's shape could mean. */
    if (channels > 1 && (PyArray_NDIM(a) != 2 || static_cast<uint64_t>(PyArray_DIM(a, 1)) != channels)) {
        PyRef shape(PyObject_GetAttrString(array.get(), "shape"));
        if (!shape)
            return nullptr;
        PyErr_Format(PyExc_ValueError, "write: a Writer of %u channels takes blocks of shape (n, %u), got %R",
                     static_cast<unsigned>(channels), static_cast<unsigned>(channels), shape.get());
        return nullptr;
    }
    // Counts complex values over all channels. With one channel the shape does not matter: a
    // scalar, whose product over no dimensions is 1, is one sample, and a (3, 4) block is 12 in
    // row order.
    const uint64_t n = static_cast<uint64_t>(PyArray_MultiplyList(PyArray_DIMS(a), PyArray_NDIM(a)));
    // The core reads real and imaginary parts as consecutive floats, the layout of a complex64.
    // `array` owns or refers to this memory and must live until the write is over.
    const float *samples = static_cast<const float *>(PyArray_DATA(a));
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = ks_iqfile_writer_write(w, samples, n);
    Py_END_ALLOW_THREADS
    if (status != KS_OK)
        return raise_status(self, status);
    // Back from values to samples: a (1000, 2) block has n = 2000 and gives 2000 / 2 = 1000.
    return PyLong_FromUnsignedLongLong(n / channels);
}

// Takes bytes that are already in the capture's sample type, so there is no numpy array and no
// shape check. The result counts samples across channels, as in write().
PyObject *Writer_write_encoded(PyObject *op, PyObject *args, PyObject *kwds)
{
    WriterObject *self = as_writer(op);
    static const char *kwlist[] = {"data", nullptr};
    Py_buffer view;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "y*", const_cast<char **>(kwlist), &view))
        return nullptr;
    // The buffer stays locked against resizing, as of a bytearray, until it is released. Tying
    // that to a destructor covers the refusals below as well as the normal return, and keeps the
    // memory in place while the core reads it without the interpreter lock.
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release_view{&view};
    if (!readable(self))
        return nullptr;
    const ks::BusyScope in_progress(self->busy, kBusyCall);
    ks_iqfile_writer_t *w = self->writer;
    const uint64_t length = static_cast<uint64_t>(view.len);
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = ks_iqfile_writer_write_encoded(w, view.buf, length);
    Py_END_ALLOW_THREADS
    if (status != KS_OK)
        return raise_status(self, status);
    // Bytes per value, then values per sample: at a stride of 4 with 2 channels, 8000 bytes are
    // 2000 values and 1000 samples.
    return PyLong_FromUnsignedLongLong(length / ks::kSampleTypes[ks_iqfile_writer_sample_type(w)].stride() /
                                       ks_iqfile_writer_channels(w));
}

/* The further members of a capture segment or an annotation: the keyword
 * arguments a method does not name (`kwlist`), each value as JSON text.
 * `named` receives the others, for the method's own parsing. */
struct Members {
    // Stays null when the call had no keyword arguments, which the argument parser accepts. The
    // pointer lists refer into the string lists, so those must not change once the pointers are
    // taken.
    PyRef named;
    std::vector<std::string> names, values;
    std::vector<const char *> name_ptrs, value_ptrs;
};

// Sorts the keyword arguments before the method parses them, because Python's parser would refuse
// the names it does not know. False means that an exception is set.
bool split_members(PyObject *kwds, const char *const *kwlist, Members *m)
{
    if (kwds == nullptr)
        return true;
    m->named = PyRef(PyDict_New());
    PyRef json(PyImport_ImportModule("json"));
    PyRef dumps(json ? PyObject_GetAttrString(json.get(), "dumps") : nullptr);
    // NaN and the infinities are refused here as in metadata_json(). Integers are not limited to
    // 2^53, however, since a member's text is passed on with all its digits.
    PyRef options(Py_BuildValue("{s:O}", "allow_nan", Py_False));
    if (!m->named || !dumps || !options)
        return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        const char *name = PyUnicode_AsUTF8(key);
        if (name == nullptr)
            return false;
        bool own = false;
        for (const char *const *k = kwlist; *k != nullptr; ++k)
            own = own || std::strcmp(*k, name) == 0;
        // These go into `named` unconverted and are checked by the method itself.
        if (own) {
            if (PyDict_SetItem(m->named.get(), key, value) < 0)
                return false;
            continue;
        }
        PyRef args(PyTuple_Pack(1, value));
        PyRef text(args ? PyObject_Call(dumps.get(), args.get(), options.get()) : nullptr);
        // The pointer belongs to `text` and ends with this pass of the loop, which is why the
        // value is copied into a string below. A NUL inside a text is no trouble, as json writes
        // it as an escape.
        const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (utf8 == nullptr) {
            /* What json refused, said for the member it was given as. */
            if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
                // The pending exception is taken over and made a proper object, so that its
                // message can follow the member's name: a NaN given as `gain` reads "gain: not a
                // JSON value (...)". Others, such as MemoryError, pass through unchanged.
                PyObject *type, *exc, *tb;
                PyErr_Fetch(&type, &exc, &tb);
                PyErr_NormalizeException(&type, &exc, &tb);
                PyRef owned_type(type), owned_exc(exc), owned_tb(tb);
                PyErr_Format(PyExc_TypeError, "%s: not a JSON value (%S)", name, owned_exc.get());
            }
            return false;
        }
        m->names.emplace_back(name);
        m->values.emplace_back(utf8);
    }
    // Pointers are taken in a second loop, since adding a string can move the earlier ones in
    // memory and leave their c_str() dangling.
    for (size_t i = 0; i < m->names.size(); ++i) {
        m->name_ptrs.push_back(m->names[i].c_str());
        m->value_ptrs.push_back(m->values[i].c_str());
    }
    return true;
}

// Also reached as add_segment(). fc, t0 and start are the arguments known by name; other keywords
// become members of the segment.
PyObject *Writer_add_capture(PyObject *op, PyObject *args, PyObject *kwds)
{
    WriterObject *self = as_writer(op);
    static const char *kwlist[] = {"fc", "t0", "start", nullptr};
    PyObject *fc = Py_None, *t0 = Py_None, *start_obj = Py_None;
    Members members;
    if (!split_members(kwds, kwlist, &members))
        return nullptr;
    // Parsed from `named`, not from `kwds`, in which the free members would be refused. The
    // pointers received are borrowed, and `args` and `members` keep their objects alive.
    if (!PyArg_ParseTupleAndKeywords(args, members.named.get(), "|OOO", const_cast<char **>(kwlist), &fc, &t0,
                                     &start_obj))
        return nullptr;
    if (!readable(self))
        return nullptr;
    double fc_value = 0.0;
    bool has_fc = false;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    int32_t has_t0 = 0;
    uint64_t start = 0;
    if (!optional_double(fc, "fc", &fc_value, &has_fc) || !optional_timestamp(t0, &seconds, &nanoseconds, &has_t0) ||
        !optional_start(start_obj, &start))
        return nullptr;
    // The name and value lists are parallel arrays of equal length; both belong to `members`,
    // which lives until after the call.
    return status_result(self, ks_iqfile_writer_add_capture_members(
                                   self->writer, start, fc_value, has_fc ? 1 : 0, seconds, nanoseconds, has_t0,
                                   members.name_ptrs.data(), members.value_ptrs.data(), members.names.size()));
}

// Keywords other than comment, count and start become members of the annotation. The comment must
// be passed but may be None, which arrives as a null pointer.
PyObject *Writer_annotate(PyObject *op, PyObject *args, PyObject *kwds)
{
    WriterObject *self = as_writer(op);
    static const char *kwlist[] = {"comment", "count", "start", nullptr};
    const char *comment = nullptr;
    PyObject *count_obj = nullptr, *start_obj = Py_None;
    Members members;
    if (!split_members(kwds, kwlist, &members))
        return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, members.named.get(), "z|OO", const_cast<char **>(kwlist), &comment,
                                     &count_obj, &start_obj))
        return nullptr;
    if (!readable(self))
        return nullptr;
    uint64_t count = 0, start = 0;
    // Leaving count out and giving None are different: left out, `count_obj` is null and the count
    // stays 0, while None sends IQFILE_WRITE_NO_COUNT.
    if (count_obj == Py_None)
        count = IQFILE_WRITE_NO_COUNT;
    else if (count_obj != nullptr && !sample_index(count_obj, "count", &count))
        return nullptr;
    if (!optional_start(start_obj, &start))
        return nullptr;
    return status_result(self, ks_iqfile_writer_annotate_members(self->writer, start, comment, count,
                                                                 members.name_ptrs.data(), members.value_ptrs.data(),
                                                                 members.names.size()));
}

// The busy mark is held because the core works on the files without the interpreter lock, and a
// write from another thread meanwhile would race it.
PyObject *Writer_flush(PyObject *op, PyObject *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    const ks::BusyScope in_progress(self->busy, kBusyCall);
    ks_iqfile_writer_t *w = self->writer;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = ks_iqfile_writer_flush(w);
    Py_END_ALLOW_THREADS
    return status_result(self, status);
}

PyObject *Writer_track_clipping(PyObject *op, PyObject *args, PyObject *kwds)
{
    WriterObject *self = as_writer(op);
    static const char *kwlist[] = {"on", nullptr};
    // Called without an argument it switches the tracking on; 0 or False switches it off.
    int on = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|i", const_cast<char **>(kwlist), &on))
        return nullptr;
    if (!readable(self))
        return nullptr;
    ks_iqfile_writer_track_clipping(self->writer, on);
    Py_RETURN_NONE;
}

/* ---- properties ------------------------------------------------------------- */

PyObject *get_samples_written(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    return PyLong_FromUnsignedLongLong(ks_iqfile_writer_samples_written(self->writer));
}

PyObject *get_clip_fraction(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    return PyFloat_FromDouble(ks_iqfile_writer_clip_fraction(self->writer));
}

PyObject *get_peak_dbfs(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    // The core keeps the peak as a plain level; the conversion to decibels is done on reading, by
    // the shared function.
    return PyFloat_FromDouble(peak_dbfs(ks_iqfile_writer_peak(self->writer)));
}

PyObject *get_clipped(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    // Whether a peak counts as clipped depends on the sample type, so both are passed on. This
    // looks at the peak alone and not at the count behind clip_fraction.
    return PyBool_FromLong(peak_clipped(ks_iqfile_writer_peak(self->writer),
                                        static_cast<uint32_t>(ks_iqfile_writer_sample_type(self->writer))));
}

PyObject *get_closed(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    return PyBool_FromLong(ks_iqfile_writer_is_open(self->writer) ? 0 : 1);
}

PyObject *get_format(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    const int32_t value = ks_iqfile_writer_format(self->writer);
    // The reverse of lookup_format(): number to name. A number without an entry raises instead of
    // following a null pointer.
    if (const ks::ContainerInfo *c = ks::container_info(value))
        return PyUnicode_FromString(c->name);
    PyErr_Format(PyExc_ValueError, "format holds out-of-range value %ld", static_cast<long>(value));
    return nullptr;
}

PyObject *get_sample_type(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    return PyUnicode_FromString(ks::kSampleTypes[ks_iqfile_writer_sample_type(self->writer)].name);
}

PyObject *get_channels(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    return PyLong_FromUnsignedLong(ks_iqfile_writer_channels(self->writer));
}

PyObject *get_endian(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    return PyUnicode_FromString(ks_iqfile_writer_endian(self->writer) ? "be" : "le");
}

// Gives a new tuple on each read, in the order in which the core lists the files.
PyObject *get_paths(PyObject *op, void *)
{
    WriterObject *self = as_writer(op);
    if (!readable(self))
        return nullptr;
    const size_t count = ks_iqfile_writer_path_count(self->writer);
    PyRef paths(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!paths)
        return nullptr;
    for (size_t i = 0; i < count; ++i) {
        // Decoded with the file system encoding, the counterpart of the converter that took the
        // path, so names that are not valid UTF-8 survive the round trip.
        PyObject *name = PyUnicode_DecodeFSDefault(ks_iqfile_writer_path(self->writer, i));
        if (name == nullptr)
            return nullptr;
        // The tuple takes over the reference to `name`. If a later name fails, `paths` frees the
        // partly filled tuple, whose empty slots are allowed to be null.
        PyTuple_SET_ITEM(paths.get(), static_cast<Py_ssize_t>(i), name);
    }
    return paths.release();
}

/* ---- the type ----------------------------------------------------------------- */

#include "writer_docs.inc"

// Methods with keywords take three parameters where PyCFunction has two; the cast by way of void
// (*)(void) keeps compilers from warning about it, and METH_KEYWORDS makes the interpreter call
// them with all three. An entry whose flags do not fit its function would be called with the wrong
// arguments.
PyMethodDef Writer_methods[] = {
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Writer_write)),
     METH_VARARGS | METH_KEYWORDS, doc_write},
    {"write_encoded", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Writer_write_encoded)),
     METH_VARARGS | METH_KEYWORDS, doc_write_encoded},
    {"add_capture", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Writer_add_capture)),
     METH_VARARGS | METH_KEYWORDS, doc_add_capture},
    {"add_segment", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Writer_add_capture)),
     METH_VARARGS | METH_KEYWORDS, doc_add_capture},
    {"annotate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Writer_annotate)),
     METH_VARARGS | METH_KEYWORDS, doc_annotate},
    {"flush", Writer_flush, METH_NOARGS, doc_flush},
    {"take_checksum", Writer_take_checksum, METH_NOARGS, doc_take_checksum},
    {"track_clipping", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Writer_track_clipping)),
     METH_VARARGS | METH_KEYWORDS, doc_track_clipping},
    {"close", Writer_close, METH_NOARGS, doc_close},
    {"__enter__", Writer_enter, METH_NOARGS, doc_enter},
    {"__exit__", Writer_close, METH_VARARGS, doc_exit},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so assigning to one of these raises AttributeError.
PyGetSetDef Writer_getset[] = {
    {"samples_written", get_samples_written, nullptr, doc_samples_written, nullptr},
    {"peak_dbfs", get_peak_dbfs, nullptr, doc_peak_dbfs, nullptr},
    {"clip_fraction", get_clip_fraction, nullptr, doc_clip_fraction, nullptr},
    {"clipped", get_clipped, nullptr, doc_clipped, nullptr},
    {"closed", get_closed, nullptr, doc_closed, nullptr},
    {"format", get_format, nullptr, doc_format, nullptr},
    {"sample_type", get_sample_type, nullptr, doc_sample_type, nullptr},
    {"channels", get_channels, nullptr, doc_channels, nullptr},
    {"endian", get_endian, nullptr, doc_endian, nullptr},
    {"paths", get_paths, nullptr, doc_paths, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The initialiser goes by position, so a slot must keep its place. No traverse function is needed,
// as the object holds no references to other Python objects. PyType_Ready() fills in the allocator
// left null here.
PyTypeObject WriterType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "iqfile.Writer",             /* tp_name */
    sizeof(WriterObject),        /* tp_basicsize */
    0,                           /* tp_itemsize */
    Writer_dealloc,              /* tp_dealloc */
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
    doc_writer,                  /* tp_doc */
    nullptr,                     /* tp_traverse */
    nullptr,                     /* tp_clear */
    nullptr,                     /* tp_richcompare */
    0,                           /* tp_weaklistoffset */
    nullptr,                     /* tp_iter */
    nullptr,                     /* tp_iternext */
    Writer_methods,              /* tp_methods */
    nullptr,                     /* tp_members */
    Writer_getset,               /* tp_getset */
    nullptr,                     /* tp_base */
    nullptr,                     /* tp_dict */
    nullptr,                     /* tp_descr_get */
    nullptr,                     /* tp_descr_set */
    0,                           /* tp_dictoffset */
    Writer_init,                 /* tp_init */
    nullptr,                     /* tp_alloc */
    PyType_GenericNew,           /* tp_new: zeroed, so no record */
};

/* The private kernel-set functions, for tests and benchmarks: the set in
 * use, after selecting `name` ("auto", "baseline", "avx2") when one is
 * given. */
template <typename Kernels>
PyObject *kernel_set(PyObject *args, bool (*select)(const char *), const Kernels &(*active)(), const char *what)
{
    const char *name = nullptr;
    if (!PyArg_ParseTuple(args, "|s", &name))
        return nullptr;
    // Selects first and reports afterwards, so the name returned is that of the set now in use.
    // The choice is shared by the whole module and not tied to one Writer; an unknown or
    // unsupported name raises ValueError.
    if (name != nullptr && !select(name)) {
        PyErr_Format(PyExc_ValueError, "no %s kernels '%s' on this machine", what, name);
        return nullptr;
    }
    return PyUnicode_FromString(active().name);
}

/* The conversion kernels this module uses (its own copy of them). */
PyObject *iqfile_convert_kernels(PyObject *, PyObject *args)
{
    return kernel_set(args, select_convert_kernels, active_convert_kernels, "conversion");
}

/* The SHA-512 kernels that SigMF checksums are taken with. */
PyObject *iqfile_checksum_kernels(PyObject *, PyObject *args)
{
    return kernel_set(args, ks::select_sha512_kernels, ks::active_sha512_kernels, "checksum");
}

/* capture_files(path, format="sigmf", *, detached=False, sidecar=True):
 * the files a Writer with these options would create, without creating
 * anything, so that a caller can look for them first. */
PyObject *iqfile_capture_files(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"path", "format", "detached", "sidecar", nullptr};
    PyObject *path_bytes = nullptr;
    const char *format = "sigmf";
    int detached = 0, sidecar = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|s$pp", const_cast<char **>(kwlist), PyUnicode_FSConverter,
                                     &path_bytes, &format, &detached, &sidecar))
        return nullptr;
    PyRef path(path_bytes);
    ks_iqfile_writer_options_t o;
    // The options this function does not take stay zero; the format, `detached` and `sidecar` are
    // what a caller can vary here.
    std::memset(&o, 0, sizeof o);
    if (lookup_format(format, &o.format) != 0) {
        PyErr_Format(PyExc_ValueError, "format must be one of \"sigmf\", \"blue\", \"raw\", got '%s'", format);
        return nullptr;
    }
    o.detached = detached;
    o.sidecar = sidecar;
    // There is room for two names, so a container that creates more files needs a larger array
    // here.
    const char *names[2] = {nullptr, nullptr};
    const size_t count = ks_iqfile_writer_plan(PyBytes_AS_STRING(path.get()), &o, names);
    // No file name at all means that the path does not suit the format, which is reported as
    // ValueError.
    if (count == 0) {
        PyErr_Format(PyExc_ValueError, "no %s capture can be written at %s", format, PyBytes_AS_STRING(path.get()));
        return nullptr;
    }
    PyRef files(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!files)
        return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject *name = PyUnicode_DecodeFSDefault(names[i]);
        if (name == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(files.get(), static_cast<Py_ssize_t>(i), name);
    }
    return files.release();
}

// The first line and the "--" after it follow CPython's convention for builtins: they are split
// off as the signature that inspect and help() show, and the rest becomes the docstring.
const char doc_capture_files[] =
    "capture_files(path, format=\"sigmf\", *, detached=False, sidecar=True)\n"
    "--\n\n"
    "The files a Writer opened with these options would create, as a tuple of\n"
    "str in the order of its `paths`, without creating anything.";

PyMethodDef writer_functions[] = {
    {"capture_files", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(iqfile_capture_files)),
     METH_VARARGS | METH_KEYWORDS, doc_capture_files},
    {"_convert_kernels", iqfile_convert_kernels, METH_VARARGS, nullptr},
    {"_checksum_kernels", iqfile_checksum_kernels, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Called with the module being set up; returns 0, or -1 with an exception set, for the module's
// initialisation to pass on.
int ks_writer_register(PyObject *module)
{
    // Must come before the type is used: it fills the inherited slots and builds the attribute
    // tables from the method and property lists.
    if (PyType_Ready(&WriterType) < 0)
        return -1;
    if (PyModule_AddObjectRef(module, "Writer", reinterpret_cast<PyObject *>(&WriterType)) < 0)
        return -1;
    /* WRITER_MEMBERS: the members of SigMF's "global" the writer sets
     * itself, which a copy of another capture's metadata leaves out. */
    PyRef owned(PyList_New(0));
    if (!owned)
        return -1;
    // The core's list is walked by index until it gives a null pointer, so its length is not
    // repeated here.
    for (size_t i = 0; const char *name = ks_iqfile_writer_owned_member(i); ++i) {
        PyRef text(PyUnicode_FromString(name));
        if (!text || PyList_Append(owned.get(), text.get()) < 0)
            return -1;
    }
    // Published as a tuple, so that a caller cannot alter the list for others. The module takes a
    // reference of its own, and `table` drops this one on return.
    PyRef table(PyList_AsTuple(owned.get()));
    if (!table || PyModule_AddObjectRef(module, "WRITER_MEMBERS", table.get()) < 0)
        return -1;
    return PyModule_AddFunctions(module, writer_functions);
}
