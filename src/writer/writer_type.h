/* iqfile.Writer, the Python type over the capture writer core: registered
 * in the iqfile module beside Reader. */
#ifndef KS_WRITER_TYPE_H
#define KS_WRITER_TYPE_H

#include "module_frame.h"

/* Readies the Writer type and adds it to `module` as "Writer", with the
 * module functions capture_files() and the private _convert_kernels() and
 * _checksum_kernels().
 * Returns 0, or -1 with a Python exception set. */
int ks_writer_register(PyObject *module);

#endif
