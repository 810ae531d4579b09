/* The arguments of a fast call (METH_FASTCALL | METH_KEYWORDS). A loop of
 * small calls spends a good part of each call on its arguments, so the
 * forms such loops use (each argument once, by position or by keyword) are
 * bound straight from the call's array; every other form goes through
 * Python's own parser, which words every refusal as it always has. */
#ifndef KS_CALL_ARGS_H
#define KS_CALL_ARGS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdarg>
#include <cstddef>

#include "pyref.h"

namespace ks {

/* The parameter names of one method, in order, interned once. */
template <size_t N>
class ParamNames {
public:
    explicit ParamNames(const char *const (&texts)[N])
    {
        for (size_t i = 0; i < N; ++i) {
            texts_[i] = texts[i];
            names_[i] = PyUnicode_InternFromString(texts[i]);
            if (names_[i] == nullptr) {
                PyErr_Clear();  // the parser then takes every call
                usable_ = false;
            }
        }
    }
    ParamNames(const ParamNames &) = delete;
    ParamNames &operator=(const ParamNames &) = delete;

    bool usable() const { return usable_; }

    /* The parameter a keyword names, or N for none. The compiler interns
     * a call's keyword names, so the pointers match; a name built at run
     * time compares by value. */
    size_t index_of(PyObject *name) const
    {
        for (size_t i = 0; i < N; ++i) {
            if (name == names_[i])
                return i;
        }
        for (size_t i = 0; i < N; ++i) {
            if (PyUnicode_CompareWithASCIIString(name, texts_[i]) == 0)
                return i;
        }
        return N;
    }

private:
    const char *texts_[N] = {};
    PyObject *names_[N] = {};
    bool usable_ = true;
};

/* Binds the call's arguments to the parameters, borrowed, null for those
 * not given. False, with nothing set and no exception, when an argument is
 * given twice, by an unknown name, or beyond the parameters: the parser's
 * refusal is the one to raise. */
template <size_t N>
bool bind_args(const ParamNames<N> &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject *(&bound)[N])
{
    if (!params.usable() || nargs < 0 || static_cast<size_t>(nargs) > N)
        return false;
    for (size_t i = 0; i < N; ++i)
        bound[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        const size_t i = params.index_of(PyTuple_GET_ITEM(kwnames, k));
        if (i == N || bound[i] != nullptr)
            return false;
        bound[i] = args[nargs + k];
    }
    return true;
}

/* A fast call's arguments through PyArg_ParseTupleAndKeywords, with its
 * format, keyword list and outputs. Objects it hands back ("O") are
 * borrowed from the caller's arguments, which outlive the call. */
inline bool parse_args(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *format,
                       const char *const *kwlist, ...)
{
    PyRef tuple(PyTuple_New(nargs));
    if (!tuple)
        return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    PyRef kwds;
    if (kwnames != nullptr) {
        kwds = PyRef(PyDict_New());
        if (!kwds)
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwds.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return false;
        }
    }
    va_list outputs;
    va_start(outputs, kwlist);
    const int ok = PyArg_VaParseTupleAndKeywords(tuple.get(), kwds.get(), format, const_cast<char **>(kwlist),
                                                 outputs);
    va_end(outputs);
    return ok != 0;
}

/* A number argument as PyArg's "d" takes it, for the plain forms: an
 * exact float or int. False, with nothing set, for anything else (the
 * parser converts those, or words the refusal). */
inline bool plain_double(PyObject *arg, double *value)
{
    if (PyFloat_CheckExact(arg)) {
        *value = PyFloat_AS_DOUBLE(arg);
        return true;
    }
    if (!PyLong_CheckExact(arg))
        return false;
    const double v = PyLong_AsDouble(arg);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *value = v;
    return true;
}

/* A count argument as PyArg's "n" takes it, for the plain forms: an exact
 * int that fits. False, with nothing set, for anything else. */
inline bool plain_ssize(PyObject *arg, Py_ssize_t *value)
{
    if (!PyLong_CheckExact(arg))
        return false;
    const Py_ssize_t v = PyLong_AsSsize_t(arg);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *value = v;
    return true;
}

}  // namespace ks

#endif
