/* Refusing the calls on an object while one of its calls runs without the
 * interpreter lock. Such a call works on the object's native record with
 * the lock let go, so another thread could close, re-initialise, seek or
 * read the same object under it; the guard turns that into a RuntimeError
 * in the other thread, and leaves the running call alone.
 *
 * Every test and change of a guard happens with the interpreter lock held,
 * which orders them: a plain field is enough. */
#ifndef KS_BUSY_GUARD_H
#define KS_BUSY_GUARD_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ks {

/* A member of an object's layout. Python allocates objects zeroed, which
 * is the idle state: `call` names what holds the object ("read()", "send()"),
 * null when nothing does. */
struct BusyGuard {
    const char *call;
};

/* True, with RuntimeError "<type> is busy: a <call> on another thread is in
 * progress; wait for it to return before using this <type>" set, while a
 * call holds the object; false when it is free. */
inline bool refuse_busy(const BusyGuard &guard, const char *type_name)
{
    if (guard.call == nullptr)
        return false;
    PyErr_Format(PyExc_RuntimeError,
                 "%s is busy: a %s on another thread is in progress; wait for it to return before using this %s",
                 type_name, guard.call, type_name);
    return true;
}

/* Holds the object for `call` from construction to destruction, both with
 * the interpreter lock held. The caller has checked the guard first. */
class BusyScope {
public:
    BusyScope(BusyGuard &guard, const char *call) : guard_(guard) { guard_.call = call; }
    ~BusyScope() { guard_.call = nullptr; }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    BusyGuard &guard_;
};

/* The interpreter lock let go for the scope's life, taken back on every
 * way out. Nothing inside may touch a Python object. */
class LockReleased {
public:
    LockReleased() : state_(PyEval_SaveThread()) {}
    ~LockReleased() { PyEval_RestoreThread(state_); }
    LockReleased(const LockReleased &) = delete;
    LockReleased &operator=(const LockReleased &) = delete;

private:
    PyThreadState *state_;
};

/* Runs `native()` (which touches no Python object) without the interpreter
 * lock, the object held for `call` meanwhile; returns what it returns. */
template <class Native>
auto run_unlocked(BusyGuard &guard, const char *call, Native &&native) -> decltype(native())
{
    const BusyScope held(guard, call);
    const LockReleased released;
    return native();
}

}  // namespace ks

#endif
