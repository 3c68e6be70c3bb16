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
  state_ = PyEval_SaveThread();
  current_call = this;
}

Detached::~Detached() { current_call = outer_; }

void Detached::reattach() { platform::restore_thread(state_); }

bool Detached::signals_raised() {
  const tape_lock::Suspend suspended;
  // The main thread is the one that finalises: it is never unwound here.
  PyEval_RestoreThread(state_);
  const bool raised = PyErr_CheckSignals() < 0;
  state_ = PyEval_SaveThread();
  return raised;
}

bool signal_check(void*) {
  Detached* call = current_call;
  if (call == nullptr || !call->main_thread()) return exiting.load(std::memory_order_relaxed);
  return call->signals_raised();
}

bool install_thread_hooks() {
  static bool installed = false;
  if (installed) return true;
  tape_lock::set_wait_check(StopCheck{signal_check, nullptr});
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
