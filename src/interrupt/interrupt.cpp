/* kestrin.interrupt.interrupt: the process-wide stop flag.
 *
 * The flag is one 32-bit integer that lives for the whole process. Native
 * wait loops in iqfile and iqcast read it through the address carried by the
 * capsule `_qv_pg_ks_interrupt_guard`; this module is the only writer.
 *
 * A Python-level signal handler cannot run while the main thread waits in
 * native code, so install_signal_handlers() puts a C handler in front of the
 * existing SIGINT/SIGTERM handlers: it raises the flag at once and then
 * passes the signal on, so Ctrl-C still becomes KeyboardInterrupt as soon as
 * the native call returns. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <csignal>
#include <cstdint>

namespace {

alignas(4) int32_t process_stop_flag = 0;

const char kCapsuleName[] = "kestrin.ks_interrupt_guard._qv_procglobal";

void store_flag(int32_t value) { __atomic_store_n(&process_stop_flag, value, __ATOMIC_RELAXED); }

/* What was installed before us, per signal we chain. */
struct Chained {
    int signum;
    struct sigaction previous;
    bool installed;
};
Chained chained[] = {{SIGINT, {}, false}, {SIGTERM, {}, false}};

Chained *find_chained(int signum)
{
    for (auto &c : chained)
        if (c.signum == signum)
            return &c;
    return nullptr;
}

void stop_signal_handler(int signum, siginfo_t *info, void *context)
{
    store_flag(1);
    Chained *c = find_chained(signum);
    if (c == nullptr)
        return;
    const struct sigaction &prev = c->previous;
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction != nullptr)
            prev.sa_sigaction(signum, info, context);
        return;
    }
    if (prev.sa_handler == SIG_IGN)
        return;
    if (prev.sa_handler == SIG_DFL) {
        /* The default action (terminate) is what the process would have done
         * without us: restore it and deliver the signal again. */
        signal(signum, SIG_DFL);
        raise(signum);
        return;
    }
    prev.sa_handler(signum);
}

PyObject *py_request(PyObject *, PyObject *)
{
    store_flag(1);
    Py_RETURN_NONE;
}

PyObject *py_clear(PyObject *, PyObject *)
{
    store_flag(0);
    Py_RETURN_NONE;
}

PyObject *py_requested(PyObject *, PyObject *)
{
    return PyBool_FromLong(__atomic_load_n(&process_stop_flag, __ATOMIC_RELAXED) != 0);
}

PyObject *py_install_signal_handlers(PyObject *, PyObject *)
{
    for (auto &c : chained) {
        struct sigaction current {};
        if (sigaction(c.signum, nullptr, &current) != 0)
            return PyErr_SetFromErrno(PyExc_OSError);
        /* Already in front: installing again would chain us to ourselves. */
        if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == stop_signal_handler)
            continue;
        struct sigaction ours {};
        ours.sa_sigaction = stop_signal_handler;
        ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_RESTART);
        sigemptyset(&ours.sa_mask);
        c.previous = current;
        if (sigaction(c.signum, &ours, nullptr) != 0)
            return PyErr_SetFromErrno(PyExc_OSError);
        c.installed = true;
    }
    Py_RETURN_NONE;
}

PyObject *py_restore_signal_handlers(PyObject *, PyObject *)
{
    for (auto &c : chained) {
        if (!c.installed)
            continue;
        if (sigaction(c.signum, &c.previous, nullptr) != 0)
            return PyErr_SetFromErrno(PyExc_OSError);
        c.installed = false;
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"request", py_request, METH_NOARGS,
     "request() -> None\n\nRaise the process-wide stop flag. Native waits (Reader.read_follow)\n"
     "notice it within one poll of about 100 ms."},
    {"clear", py_clear, METH_NOARGS, "clear() -> None\n\nLower the stop flag so that work may go on."},
    {"requested", py_requested, METH_NOARGS, "requested() -> bool\n\nTrue once a stop has been requested."},
    {"install_signal_handlers", py_install_signal_handlers, METH_NOARGS,
     "install_signal_handlers() -> None\n\n"
     "Put a C-level SIGINT/SIGTERM handler in front of the current ones. It\n"
     "raises the stop flag, then passes the signal to the handler that was\n"
     "installed before (Python's own for SIGINT, so Ctrl-C still raises\n"
     "KeyboardInterrupt when the native call returns). Call it after any\n"
     "signal.signal() of your own: a later signal.signal() replaces it.\n"
     "Calling it again does nothing."},
    {"restore_signal_handlers", py_restore_signal_handlers, METH_NOARGS,
     "restore_signal_handlers() -> None\n\nPut back the handlers that install_signal_handlers() found."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kestrin.interrupt.interrupt",
    "The process-wide stop flag shared by kestrin's native modules.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_interrupt(void)
{
    PyObject *module = PyModule_Create(&module_def);
    if (module == nullptr)
        return nullptr;
    PyObject *capsule = PyCapsule_New(&process_stop_flag, kCapsuleName, nullptr);
    if (capsule == nullptr || PyModule_AddObject(module, "_qv_pg_ks_interrupt_guard", capsule) < 0) {
        Py_XDECREF(capsule);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
