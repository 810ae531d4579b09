/* The extension-module frame shared by iqcast and iqfile: numpy binding,
 * module creation with its one type, and the binding to the package's
 * process-wide interrupt flag. Each module compiles its own copy. */
#ifndef KS_MODULE_FRAME_H
#define KS_MODULE_FRAME_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cstdint>

/* Runs the whole initialisation for one module: binds numpy, readies `type`,
 * creates the module from `def`, adds the type under `type_attr` and binds
 * the interrupt flag. Returns a new reference to the module, or null with a
 * Python exception set; nothing is left half-initialised. */
PyObject *ks_module_init(PyModuleDef *def, PyTypeObject *type, const char *type_attr);

/* 1 once a stop has been requested through the bound flag, else 0. One
 * relaxed 32-bit load per call; safe on any thread, with or without the
 * interpreter lock. */
extern "C" int interrupt_requested(void);

#endif
