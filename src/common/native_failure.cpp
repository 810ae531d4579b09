/*
 * Turns a core's reason and errno into a pending Python exception in two steps: one builds the
 * cause, the other raises it or chains it under an outer exception. A null cause passes through
 * the second step with its error still set.
 */
#include "native_failure.h"

#include "pyref.h"

namespace ks {

PyObject *failure_cause(PyObject *text, int os_errno, const char *filename, PyObject *refusal_type)
{
    if (os_errno == 0)
        return PyObject_CallOneArg(refusal_type, text);
    // The two-argument form leaves the exception's filename attribute None rather than an empty
    // string.
    if (filename == nullptr || filename[0] == '\0')
        return PyObject_CallFunction(PyExc_OSError, "iO", os_errno, text);
    PyRef name(PyUnicode_DecodeFSDefault(filename));
    if (!name)
        return nullptr;
    /* OSError's constructor picks the subclass of the errno. */
    return PyObject_CallFunction(PyExc_OSError, "iOO", os_errno, text, name.get());
}

PyObject *raise_failure(PyObject *cause, PyObject *outer_type, const char *outer_message)
{
    PyRef owned_cause(cause);
    if (!owned_cause)
        return nullptr;
    if (outer_type == nullptr) {
        // The type comes from the object because OSError may have built a subclass, as ENOENT
        // gives FileNotFoundError.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(owned_cause.get())), owned_cause.get());
        return nullptr;
    }
    PyRef message(PyUnicode_FromString(outer_message));
    if (!message)
        return nullptr;
    PyRef exc(PyObject_CallOneArg(outer_type, message.get()));
    if (!exc)
        return nullptr;
    // PyException_SetCause steals the reference, hence release(); PyErr_SetObject below takes its
    // own, so exc still drops its one.
    PyException_SetCause(exc.get(), owned_cause.release());
    PyErr_SetObject(outer_type, exc.get());
    return nullptr;
}

PyObject *raise_core_failure(const char *reason, int os_errno, const char *filename, PyObject *outer_type,
                             const char *outer_message)
{
    PyRef text(PyUnicode_DecodeFSDefault(reason));
    if (!text)
        return nullptr;
    return raise_failure(failure_cause(text.get(), os_errno, filename, PyExc_ValueError), outer_type, outer_message);
}

}  // namespace ks
