/*
 * Formats printf-style messages and maps C++ exceptions onto Python exceptions at the call
 * boundary. formatted and raise share vformatted; raise carries its text and Python type in a
 * DeferredError, and translate_engine_exception later turns that into the pending Python
 * exception. translate_engine_exception has to run inside a catch handler, because it rethrows the
 * exception in flight to find its type. It never replaces a Python exception that is already
 * pending.
 */
#include "errors.hpp"

#include <cstdarg>
#include <cstdio>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "util/errors.hpp"

namespace cy {

namespace {
// Formats in two passes: the first measures the text, the second writes it into a string of
// exactly that length.
std::string vformatted(const char* format, va_list args) {
  va_list again;
  // The first vsnprintf call consumes args, so the second pass needs this untouched copy.
  va_copy(again, args);
  // With a null buffer and size 0, vsnprintf only returns the length it would write, without the
  // terminator. A negative result means a formatting error, and the function then returns an empty
  // string.
  const int size = std::vsnprintf(nullptr, 0, format, args);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The size passed is one more than the text so vsnprintf can write its terminating null into the
  // slot that std::string keeps after its last character. For example, "%d" with 42 measures 2 and
  // writes 3 bytes.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}
}  // namespace

std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformatted(format, args);
  va_end(args);
  return text;
}

void raise(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformatted(format, args);
  va_end(args);
  throw DeferredError{type, std::move(text)};
}

void translate_engine_exception() {
  // A Python exception set before the C++ one was thrown stays in place, because PythonError
  // relies on this.
  if (PyErr_Occurred()) return;
  try {
    // Rethrows the active exception so the handlers below can match it by type. The first matching
    // handler wins, so the specific standard types come before std::exception.
    throw;
  } catch (const DeferredError& e) {
    PyErr_SetString(e.type, e.message.c_str());
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const MessageError& e) {
    // Decoding with "replace" turns invalid UTF-8 bytes into replacement characters instead of
    // failing. If decoding fails anyway, the decoder's own exception is the one left pending.
    PyObject* text = PyUnicode_DecodeUTF8(e.text().data(), static_cast<Py_ssize_t>(e.text().size()), "replace");
    if (text != nullptr) {
      PyErr_SetObject(PyExc_RuntimeError, text);
      Py_DECREF(text);
    }
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    // Reached for thrown values that derive from no std::exception and no type handled above.
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

void add_traceback(const FunctionDef& def) {
  platform::add_traceback(def.traceback_name.c_str(), def.file.c_str(), def.line);
}

}  // namespace cy
