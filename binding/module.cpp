// The module definition and its two-step initialisation.

#define CY_IMPORT_NUMPY
#include "numpy_api.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "errors.hpp"
#include "function.hpp"
#include "module.hpp"
#include "threads.hpp"
#include "type_table.hpp"
#include "types.hpp"
#include "version_check.hpp"

namespace cy {

// Created on first use and shared by every call in the process.
ModuleState& module_state() {
  static ModuleState state;
  return state;
}

namespace {

constexpr int no_interpreter = -1;
// The ID of the first interpreter that creates the module. Creation from any other interpreter is
// refused later.
int64_t first_interpreter = no_interpreter;

// Copies one attribute of the module's import record (its __spec__) into the
// namespace; a missing attribute is skipped.
bool copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (value == nullptr) {
    // Only a missing attribute is skipped. Any other lookup error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  int status = 0;
  // With skip_none, a None value is not copied. This keeps __path__ unset when the import record
  // has no search locations.
  if (!(skip_none && value == Py_None)) status = PyObject_SetAttrString(module, to, value);
  Py_DECREF(value);
  return status == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  // An ID of -1 means the call failed with an exception set.
  if (current == -1) return nullptr;
  if (first_interpreter == no_interpreter) {
    first_interpreter = current;
  } else if (first_interpreter != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  ModuleState& s = module_state();
  // A second creation in the same interpreter returns the existing module with a new reference.
  if (s.module != nullptr) {
    Py_INCREF(s.module);
    return s.module;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  // Stops at the first failed copy and drops the partly built module.
  if (!copy_spec_attribute(spec, module, "loader", "__loader__", false) ||
      !copy_spec_attribute(spec, module, "origin", "__file__", false) ||
      !copy_spec_attribute(spec, module, "parent", "__package__", false) ||
      !copy_spec_attribute(spec, module, "submodule_search_locations", "__path__", true)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

bool warn_on_version_mismatch() {
  int major = 0, minor = 0;
  platform::running_version(major, minor);
  const std::string warning = version_mismatch_warning(PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor);
  // An empty warning means the versions match. PyErr_WarnEx returns -1 when warnings are raised as
  // errors, and that fails the import.
  return warning.empty() || PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) == 0;
}

bool make_strings() {
  ModuleState& s = module_state();
  // dtype_kwnames is set last, so a non-null value means every string was made.
  if (s.dtype_kwnames != nullptr) return true;
  const std::pair<PyObject**, const char*> strings[] = {
      {&s.str_np, "np"}, {&s.str_empty, "empty"}, {&s.str_complex128, "complex128"},
      {&s.str_double, "double"}, {&s.str_reshape, "reshape"}};
  // Each name is interned once and kept for the life of the process.
  for (const auto& [slot, text] : strings)
    if ((*slot = PyUnicode_InternFromString(text)) == nullptr) return false;
  PyObject* dtype = PyUnicode_InternFromString("dtype");
  if (dtype == nullptr) return false;
  // A one-item tuple naming the dtype keyword, in the form vectorcall expects for keyword names.
  s.dtype_kwnames = PyTuple_Pack(1, dtype);
  Py_DECREF(dtype);
  // The function type and the declared names are prepared only after the strings exist.
  return s.dtype_kwnames != nullptr && ready_function_type() && intern_declared_names();
}

// One type that the binding relies on: present, a type, and at least as
// large as at build time. `warn_if_larger` decides between a warning and
// silence when the running type is larger.
bool check_type(PyObject* module, const char* module_text, const char* type_name, size_t expected,
                bool warn_if_larger) {
  PyObject* object = PyObject_GetAttrString(module, type_name);
  // A missing attribute leaves the AttributeError pending.
  if (object == nullptr) return false;
  if (!PyType_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_text, type_name);
    Py_DECREF(object);
    return false;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(object);
  const Py_ssize_t basic = type->tp_basicsize;
  // For a variable-sized type, the item size is included in the size that must not be smaller than
  // expected. For example, basic 24 and item 8 pass an expected 32.
  const Py_ssize_t with_item = basic + type->tp_itemsize;
  Py_DECREF(object);
  const char* text =
      "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from "
      "PyObject";
  // Running smaller than at build time is an error.
  if (static_cast<size_t>(with_item) < expected) {
    PyErr_Format(PyExc_ValueError, text, module_text, type_name, static_cast<Py_ssize_t>(expected), with_item);
    return false;
  }
  // Larger is a warning only when requested, and it compares the basic size alone.
  if (warn_if_larger && static_cast<size_t>(basic) > expected)
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 0, text, module_text, type_name,
                            static_cast<Py_ssize_t>(expected), basic) == 0;
  return true;
}

bool check_binary_compatibility() {
  PyObject* builtins = PyImport_ImportModule("builtins");
  if (builtins == nullptr) return false;
  // The running type object must be at least as large as the heap type struct from the build
  // headers.
  const bool type_ok = check_type(builtins, "builtins", "type", sizeof(PyHeapTypeObject), true);
  Py_DECREF(builtins);
  if (!type_ok) return false;
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) return false;
  struct Expected {
    const char* name;
    size_t size;
    bool warn;
  };
  // The abstract scalar types are only checked against an object header and may warn when larger.
  // The concrete structs fail only when smaller.
  const Expected types[] = {
      {"dtype", sizeof(PyArray_Descr), false},
      {"flatiter", sizeof(PyArrayIterObject), false},
      {"broadcast", sizeof(PyArrayMultiIterObject), false},
      {"ndarray", sizeof(PyArrayObject_fields), false},
      {"generic", sizeof(PyObject), true},
      {"number", sizeof(PyObject), true},
      {"integer", sizeof(PyObject), true},
      {"signedinteger", sizeof(PyObject), true},
      {"unsignedinteger", sizeof(PyObject), true},
      {"inexact", sizeof(PyObject), true},
      {"floating", sizeof(PyObject), true},
      {"complexfloating", sizeof(PyObject), true},
      {"flexible", sizeof(PyObject), true},
      {"character", sizeof(PyObject), true},
      {"ufunc", sizeof(PyUFuncObject), false},
  };
  bool ok = true;
  for (const Expected& e : types)
    if (!(ok = check_type(numpy, "numpy", e.name, e.size, e.warn))) break;
  Py_DECREF(numpy);
  return ok;
}

bool load_numpy(PyObject* module) {
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) return false;
  // PyModule_AddObjectRef adds its own reference, so the local one is released either way.
  const int status = PyModule_AddObjectRef(module, "np", numpy);
  Py_DECREF(numpy);
  if (status < 0) return false;
  // _import_array loads NumPy's C API table. Only errors derived from Exception are chained into
  // an ImportError, so something like KeyboardInterrupt passes through unchanged.
  if (_import_array() < 0) {
    if (PyErr_ExceptionMatches(PyExc_Exception))
      platform::raise_chained(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return false;
  }
  return true;
}

bool add_module_functions(PyObject* module) {
  for (const FunctionDef* def : module_functions()) {
    // Module functions are created with a null owner, so their calls pass no self.
    PyObject* function = new_function(*def, nullptr);
    if (function == nullptr) return false;
    const int status = PyModule_AddObjectRef(module, def->name.c_str(), function);
    Py_DECREF(function);
    if (status < 0) return false;
  }
  return true;
}

// Steps 6 on; a failure here gets the module's traceback entry.
bool populate(PyObject* module) {
  // The module is put into sys.modules under its full name unless an entry is already there.
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* key = PyUnicode_FromString(module_name);
  if (key == nullptr) return false;
  // PyDict_Contains gives 1 when the key is present, 0 when it is absent and -1 on error. A failed
  // insert is folded into -1.
  int present = PyDict_Contains(modules, key);
  if (present == 0) present = PyDict_SetItem(modules, key, module) == 0 ? 1 : -1;
  Py_DECREF(key);
  if (present < 0) return false;
  // Types are readied before the compatibility check and NumPy loading. Methods are installed
  // before the module functions are added.
  if (!ready_types(module) || !check_binary_compatibility() || !load_numpy(module) || !install_methods() ||
      !add_module_functions(module))
    return false;
  // An empty __test__ dict is added to the module.
  PyObject* test = PyDict_New();
  if (test == nullptr) return false;
  const int status = PyModule_AddObjectRef(module, "__test__", test);
  Py_DECREF(test);
  return status == 0;
}

int exec_module(PyObject* module) {
  ModuleState& s = module_state();
  if (s.module != nullptr) {
    // Running exec again on the same module succeeds without doing anything.
    if (s.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'cy_engine' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  // The module is recorded before the steps run, so that a nested re-entry sees it.
  s.module = module;
  Py_INCREF(module);
  // Becomes true only once populate runs, because only failures from that point get the traceback
  // entry.
  bool traced = false;
  bool ok = platform::module_set_gil_not_used(module) == 0;
  if (ok) {
    s.dict = PyModule_GetDict(module);
    s.builtins = PyImport_ImportModule("builtins");
    ok = s.builtins != nullptr && PyModule_AddObjectRef(module, "__builtins__", s.builtins) == 0;
  }
  // The version warning, the strings and the thread hooks come before the types are populated.
  ok = ok && warn_on_version_mismatch() && make_strings() && install_thread_hooks();
  if (ok) {
    traced = true;
    ok = populate(module);
  }
  if (ok) return 0;
  if (traced) platform::add_traceback("init load_flow_engine.cy_engine", "load_flow_engine/cy_engine/module.cpp", __LINE__);
  // Resets the state on failure, so a later import starts again from scratch.
  Py_CLEAR(s.builtins);
  s.dict = nullptr;
  Py_CLEAR(s.module);
  return -1;
}

// The module declares that it needs no GIL: calls keep apart by locks of
// their own (threads.hpp).
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The module size is 0, so the module gets no per-module state and everything goes through
// module_state().
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "cy_engine",
    nullptr,  // no docstring
    0,        // state lives in process-wide storage
    nullptr,  // the module function is added by the execution step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace cy

// Multi-phase initialisation: the definition is returned uninitialised, and the create and exec
// slots build the module.
PyMODINIT_FUNC PyInit_cy_engine() { return PyModuleDef_Init(&cy::module_def); }
