#include "module_frame.h"

#include "pyref.h"

/* This translation unit owns the module's numpy API table; the others see
 * it through PY_ARRAY_UNIQUE_SYMBOL with NO_IMPORT_ARRAY. */
#include <numpy/arrayobject.h>

namespace {

const char kInterruptModule[] = "kestrin.interrupt.interrupt";
const char kGuardAttr[] = "_qv_pg_ks_interrupt_guard";
const char kGuardCapsule[] = "kestrin.ks_interrupt_guard._qv_procglobal";

/* Never written: it keeps interrupt_flag non-null before a successful
 * import, so the check never has to test for null. */
const int32_t local_interrupt_flag = 0;
const int32_t *interrupt_flag = &local_interrupt_flag;

/* A null address leaves the binding as it was, so the check never reads
 * through null. */
void bind_interrupt_flag(const int32_t *flag)
{
    if (flag != nullptr)
        interrupt_flag = flag;
}

/* numpy's import_array returns from the enclosing function on failure,
 * after printing the cause and raising ImportError. */
PyObject *bind_numpy()
{
    import_array();
    Py_RETURN_NONE;
}

}  // namespace

extern "C" int interrupt_requested(void)
{
    /* The interrupt module may store from a signal handler or another thread
     * at any moment; an atomic load keeps that well defined. */
    const int32_t value = __atomic_load_n(interrupt_flag, __ATOMIC_RELAXED);
    return value != 0 ? 1 : 0;
}

PyObject *ks_module_init(PyModuleDef *def, PyTypeObject *type, const char *type_attr)
{
    PyRef numpy_ok(bind_numpy());
    if (!numpy_ok)
        return nullptr;

    if (PyType_Ready(type) < 0)
        return nullptr;

    PyRef module(PyModule_Create2(def, PYTHON_API_VERSION));
    if (!module)
        return nullptr;

    Py_INCREF(type);
    if (PyModule_AddObject(module.get(), type_attr, reinterpret_cast<PyObject *>(type)) < 0) {
        Py_DECREF(type);
        return nullptr;
    }

    PyRef guard_module(PyImport_ImportModule(kInterruptModule));
    if (!guard_module)
        return nullptr;

    PyRef guard(PyObject_GetAttrString(guard_module.get(), kGuardAttr));
    guard_module.reset();
    if (!guard)
        return nullptr;

    void *flag = PyCapsule_GetPointer(guard.get(), kGuardCapsule);
    guard.reset();
    if (flag == nullptr)
        return nullptr;

    bind_interrupt_flag(static_cast<const int32_t *>(flag));
    return module.release();
}
