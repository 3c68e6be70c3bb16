#include "threads.hpp"

#include <atomic>
#include <exception>

#include "solvers/tape_lock.hpp"

namespace cy {
namespace {

thread_local Detached* current_call = nullptr;
std::atomic<bool> exiting{false};

void at_exit() {
  exiting.store(true);
  tape_lock::keep_at_exit(std::chrono::seconds(1));
}

}  // namespace

Detached::Detached() : main_thread_(platform::is_main_thread()), outer_(current_call) {
  current_call = this;
#ifdef Py_GIL_DISABLED
  detach();
#endif
}

Detached::~Detached() { current_call = outer_; }

void Detached::detach() {
  if (state_ == nullptr) state_ = PyEval_SaveThread();
}

void Detached::reattach() {
  if (state_ == nullptr) return;
  PyThreadState* state = state_;
  state_ = nullptr;
  platform::restore_thread(state);
}

bool Detached::signals_raised() {
  const tape_lock::Suspend suspended;
  // The main thread is the one that finalises: it is never unwound here.
  if (state_ != nullptr) PyEval_RestoreThread(state_);
  state_ = nullptr;
  // The handlers' Python code is no part of this call (its own calls make
  // their own).
  current_call = nullptr;
  const bool raised = PyErr_CheckSignals() < 0;
  current_call = this;
  detach();
  return raised;
}

bool signal_check(void*) {
  Detached* call = current_call;
  if (call == nullptr) return exiting.load(std::memory_order_relaxed);
  if (call->main_thread()) return call->signals_raised();
  call->detach();
  return exiting.load(std::memory_order_relaxed);
}

bool install_thread_hooks() {
  static bool installed = false;
  if (installed) return true;
  // Library work may take long: a call that comes to it leaves the interpreter.
  tape_lock::set_hooks(StopCheck{signal_check, nullptr}, [] {
    if (current_call != nullptr) current_call->detach();
  });
  tape_lock::install_fork_handlers();
  installed = Py_AtExit(at_exit) == 0;
  if (!installed) {
    PyErr_SetString(PyExc_RuntimeError, "too many exit functions to register the engine's");
    return false;
  }
  return true;
}

bool interpreter_finalising() { return platform::is_finalizing(); }

void prepare_thread() {
  static thread_local bool prepared = false;
  if (prepared) return;
  // Stored, so that the call (to a function declared pure) is made.
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
  prepared = true;
}

}  // namespace cy
