/*
 * Defines the Python callable type that wraps a FunctionDef, used for module functions and for the
 * methods of engine types. ready_function_type must succeed before new_function creates any
 * object. Each object points at its definition and, for a method, at the type that owns it. A call
 * goes through function_vectorcall, which for a method checks its first argument against that
 * owner and passes the remaining arguments to the definition's call. The attribute texts are built
 * once, when the object is created, and read back through function_getset.
 */
#include "function.hpp"

#include <cstddef>
#include <cstdint>

#include "type_table.hpp"

namespace cy {
namespace {

// The texts a function object carries: its attributes (function_getset).
enum Text { text_name, text_qualname, text_doc, text_signature, text_module, text_count };

// The vectorcall slot is found by tp_vectorcall_offset, so every call goes straight to
// function_vectorcall.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Stored by address: the FunctionDef given to new_function must stay in place for as long as
  // this object exists.
  const FunctionDef* def;
  // Null for a module function, which takes no self.
  PyTypeObject* owner;
  PyObject* texts[text_count];  // by Text
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_function(callable);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // A module function receives every argument, and self is null.
  if (f->owner == nullptr) return f->def->call(*f->def, nullptr, args, nargs, kwnames);
  if (nargs == 0) {
    // Raised when a method is called with no arguments at all, so there is nothing to use as self.
    PyErr_Format(PyExc_TypeError, "%.200s() %s", f->def->name.c_str(), "needs an argument");
    return nullptr;
  }
  PyObject* self = args[0];
  // PyObject_TypeCheck also accepts instances of subclasses of the owner.
  if (!PyObject_TypeCheck(self, f->owner)) {
    PyErr_Format(PyExc_TypeError, "descriptor '%.200s' for '%.100s' objects doesn't apply to a '%.100s' object",
                 f->def->name.c_str(), f->owner->tp_name, Py_TYPE(self)->tp_name);
    return nullptr;
  }
  // The first argument becomes self, and the definition sees only the arguments after it.
  return f->def->call(*f->def, self, args + 1, nargs - 1, kwnames);
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  // Looking a method up on its class, or looking up any module function, returns the function
  // itself. Looking a method up on an instance returns a bound method.
  if (instance == nullptr || as_function(self)->owner == nullptr) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, instance);
}

void function_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // Py_XDECREF is used because a failed new_function can leave some text slots null.
  for (PyObject* text : as_function(self)->texts) Py_XDECREF(text);
  Py_TYPE(self)->tp_free(self);
}

// Tracked by the collector only so that the runtime lets these objects, which
// every call of every thread reads, count their references lazily.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  for (PyObject* text : as_function(self)->texts) Py_VISIT(text);
  return 0;
}

PyObject* get_text(PyObject* self, void* text) {
  // The closure value of each getset entry is the Text index stored in the pointer.
  PyObject* value = as_function(self)->texts[reinterpret_cast<std::intptr_t>(text)];
  Py_INCREF(value);
  return value;
}

#define CY_TEXT(text) reinterpret_cast<void*>(std::intptr_t{text})
PyGetSetDef function_getset[] = {
    {"__name__", get_text, nullptr, nullptr, CY_TEXT(text_name)},
    {"__qualname__", get_text, nullptr, nullptr, CY_TEXT(text_qualname)},
    {"__doc__", get_text, nullptr, nullptr, CY_TEXT(text_doc)},
    {"__text_signature__", get_text, nullptr, nullptr, CY_TEXT(text_signature)},
    {"__module__", get_text, nullptr, nullptr, CY_TEXT(text_module)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef CY_TEXT

PyTypeObject function_type = platform::static_type_prototype();

}  // namespace

bool ready_function_type() {
  // Safe to call again: once the type is ready, the call returns without touching it.
  if (function_type.tp_flags & Py_TPFLAGS_READY) return true;
  function_type.tp_name = "load_flow_engine.cy_engine.engine_function";
  function_type.tp_basicsize = sizeof(FunctionObject);
  function_type.tp_dealloc = function_dealloc;
  function_type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  // Ordinary tp_call calls are routed through the same vectorcall slot.
  function_type.tp_call = PyVectorcall_Call;
  // A method descriptor: `obj.method(...)` calls it with obj first, without
  // making a bound method.
  function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                           Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC;
  function_type.tp_traverse = function_traverse;
  function_type.tp_free = PyObject_GC_Del;
  function_type.tp_getset = function_getset;
  function_type.tp_descr_get = function_descr_get;
  return PyType_Ready(&function_type) == 0;
}

PyObject* new_function(const FunctionDef& def, PyTypeObject* owner) {
  // PyObject_GC_New does not clear memory, so every field is assigned below before the object is
  // tracked.
  FunctionObject* f = PyObject_GC_New(FunctionObject, &function_type);
  if (f == nullptr) return nullptr;
  f->vectorcall = function_vectorcall;
  f->def = &def;
  f->owner = owner;
  f->texts[text_name] = PyUnicode_InternFromString(def.name.c_str());
  f->texts[text_qualname] = PyUnicode_FromString(def.qualname.c_str());
  f->texts[text_doc] = PyUnicode_FromString(def.doc.c_str());
  f->texts[text_signature] = PyUnicode_FromString(def.text_signature.c_str());
  f->texts[text_module] = PyUnicode_InternFromString(module_name);
  PyObject* self = reinterpret_cast<PyObject*>(f);
  // Tracking comes after all five text slots are set, so function_traverse and function_dealloc
  // only ever see assigned pointers, null or not.
  PyObject_GC_Track(self);
  for (PyObject* text : f->texts) {
    if (text == nullptr) {
      // Deallocation releases whichever texts were created, so a partial failure leaks nothing.
      Py_DECREF(self);
      return nullptr;
    }
  }
  // Runs only on an object that is fully built.
  platform::enable_deferred_refcount(self);
  return self;
}

}  // namespace cy
