/* A small owning holder for a Python reference, so that early returns on
 * error paths cannot leak. */
#ifndef KS_PYREF_H
#define KS_PYREF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Takes over a reference the caller already owns, adding none, and drops it on destruction, which
   needs the interpreter lock if non-null. */
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject *owned) : obj_(owned) {}
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    PyRef(PyRef &&other) noexcept : obj_(other.release()) {}
    PyRef &operator=(PyRef &&other) noexcept
    {
        /* On self-move release() empties obj_ first, so reset() restores the same pointer and
           drops nothing. */
        reset(other.release());
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject *get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    PyObject *release()
    {
        PyObject *o = obj_;
        obj_ = nullptr;
        return o;
    }
    void reset(PyObject *owned = nullptr)
    {
        /* The decref comes last because it can run Python code, which must not find the old
           pointer here. */
        PyObject *old = obj_;
        obj_ = owned;
        Py_XDECREF(old);
    }

private:
    PyObject *obj_ = nullptr;
};

#endif
