/* The DIFI types of iqcast: DifiSink and DifiSource. */
#ifndef KS_DIFI_MODULE_H
#define KS_DIFI_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Readies both types and adds them to `module`: 0, or -1 with an
 * exception set. */
int ks_difi_add_types(PyObject *module);

#endif
