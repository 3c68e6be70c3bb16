#pragma once
// Turns errors reported by the differentiation library into one error line
// of the process-wide logger; the library then carries on.

void cppad_error_handler(bool known, int line, const char* file, const char* exp, const char* msg);

// Keeps cppad_error_handler installed for its lifetime, the handler in force
// before being restored when the last such scope of the process ends: the
// library keeps one handler for the whole process, and scopes of several
// threads end in any order. Under the tape lock (solvers/tape_lock.hpp).
class ErrorHandlerScope {
 public:
  ErrorHandlerScope();
  ~ErrorHandlerScope();
  ErrorHandlerScope(const ErrorHandlerScope&) = delete;
  ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;
};
