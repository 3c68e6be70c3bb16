#pragma once
// Engine exceptions become Python exceptions at the boundary of every call,
// and a failing call adds its traceback entry.

#include <string>

#include "registry.hpp"

namespace cy {

// Thrown after a Python exception has been set: the boundary keeps that
// exception (a pending Python exception always wins over the C++ one).
struct PythonError {};

// An exception to raise once the call is attached to the interpreter again:
// thrown where the interpreter may not be touched.
struct DeferredError {
  PyObject* type;
  std::string message;
};

// Throws DeferredError with the message formatted as printf does (%s, %d,
// %zd); touches nothing of the interpreter, so it may be called detached.
[[noreturn]] void raise(PyObject* type, const char* format, ...);
// The same formatting, into a string.
std::string formatted(const char* format, ...);

// Call inside a catch handler: turns the exception in flight into the
// matching Python exception, unless one is already pending.
void translate_engine_exception();

// Adds the traceback entry of a failing definition.
void add_traceback(const FunctionDef& def);

}  // namespace cy
