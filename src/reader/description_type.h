/* The Reader's view of what a capture holds, as Python data: capture
 * segments (iqfile.Segment), annotations, the files read (iqfile.CaptureFile)
 * and the values in force at a sample. The Reader type (module.cpp) checks
 * its handle and calls these with it. */
#ifndef KS_READER_DESCRIPTION_TYPE_H
#define KS_READER_DESCRIPTION_TYPE_H

#include "pyref.h"

#include "iqfile.h"

/* Adds Segment and CaptureFile to the module; -1 with an exception set. */
int ks_description_register(PyObject *module);

/* The metadata document as a new dict (empty without one). */
PyObject *ks_reader_metadata(ks_iqfile_t *r);

PyObject *ks_reader_segments(ks_iqfile_t *r);
PyObject *ks_reader_annotations(ks_iqfile_t *r);
PyObject *ks_reader_files(ks_iqfile_t *r);

/* fc_at(index) and time_ns_at(index): index is the one positional argument. */
PyObject *ks_reader_fc_at(ks_iqfile_t *r, PyObject *index);
PyObject *ks_reader_time_ns_at(ks_iqfile_t *r, PyObject *index);

/* The capture's warnings as a tuple of str. */
PyObject *ks_reader_warnings(ks_iqfile_t *r);

/* Issues, through Python's warnings as iqfile.CaptureWarning, each warning
 * from index *issued on, and moves *issued past them. -1 when a warning
 * filter turned one into an exception. */
int ks_issue_warnings(ks_iqfile_t *r, uint64_t *issued);

#endif
