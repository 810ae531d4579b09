/* A failure a native core reports, raised as Python exceptions: the core's
 * words, the errno of the operating system's refusal behind it and the file
 * concerned become the cause (the OSError subclass of that errno, or the
 * type a refusal of the input takes), and the type's own exception with its
 * fixed message goes on the outside, raised from it. Written once and
 * compiled into each extension module, as the module frame is. */
#ifndef KS_NATIVE_FAILURE_H
#define KS_NATIVE_FAILURE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ks {

/* The exception for a failure described by `text` (borrowed): when
 * os_errno is not 0, the OSError subclass its errno names
 * (FileNotFoundError, PermissionError, FileExistsError...), with
 * `filename` when that is not empty; else `refusal_type`(text). File names
 * keep their bytes (surrogate escapes). Returns a new reference, or null
 * with an exception set. */
PyObject *failure_cause(PyObject *text, int os_errno, const char *filename, PyObject *refusal_type);

/* Raises `outer_type`(outer_message) from `cause` (a new reference, taken
 * over; null passes on the exception already set), or, when outer_type is
 * null, `cause` itself. Returns null for the caller to pass on. */
PyObject *raise_failure(PyObject *cause, PyObject *outer_type, const char *outer_message);

/* Both steps for a core whose reason is text of the file system's encoding
 * and whose input refusals are ValueErrors. Returns null. */
PyObject *raise_core_failure(const char *reason, int os_errno, const char *filename, PyObject *outer_type,
                             const char *outer_message);

}  // namespace ks

#endif
