// placeholder until StreamSink lands: the module imports with an empty type
#include "module_frame.h"
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>
namespace {
PyTypeObject StreamSinkType = {PyVarObject_HEAD_INIT(nullptr, 0) "kestrin.wfm.StreamSink", sizeof(PyObject)};
PyModuleDef iqcast_module = {PyModuleDef_HEAD_INIT, "iqcast", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace
PyMODINIT_FUNC PyInit_iqcast(void) { return ks_module_init(&iqcast_module, &StreamSinkType, "StreamSink"); }
