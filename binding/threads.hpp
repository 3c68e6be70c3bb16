#pragma once
// Threads: what the calls of several threads share, and what keeps each
// shared thing safe. The one note on it; other comments point here.
//
// A call matches and converts its arguments attached to the interpreter,
// then detaches (under a GIL: once its work waits or polls, see Detached),
// takes its locks, runs the engine, gives the locks back, re-attaches
// (outside any try block: a thread that finds the interpreter finalising
// leaves or is parked there) and makes its Python results; a result array
// is made attached and filled under the locks taken again. Engine work thus
// never holds the interpreter for long, no thread waits for a lock while it
// holds the interpreter, and no lock is held while Python code runs, but
// for one case: the main thread runs its signal handlers at the polls of a
// solve or a diagnostic with that call's groups locked (a handler may call
// back into the same network).
//
// Shared, and what keeps it safe:
// - Engine objects: elements and their ports, nodes (Connection: the ports
//   of every element joined to them, the potential holder), value holders,
//   networks, solvers, flexible parameters. Objects that can reach each
//   other's state form one group, and a call holds the group of every object
//   it touches (groups.hpp). A new object is a group of its own; groups
//   merge, never split, when objects become related: joins, a flexible load
//   built from flexible parameters, a network from elements, a solver on a
//   network. Controls and projections are copied by the flexible parameter
//   built from them and never change: no call locks them.
// - Group nodes themselves: an atomic parent (set once, under the lock of
//   the group it leaves) and an atomic reference count; no global lock.
// - Nodes' lifetimes: shared pointers, whose counts are atomic.
// - The `users` counts of objects that others point into (ownership.hpp):
//   atomic (controls and projections are counted by objects of any group).
// - The differentiation library's recording slot, memory pool (with
//   TaylorMemoryPool's count of solvers and the pool's hold flag) and
//   error-handler setting (ErrorHandlerScope's count): the tape lock
//   (engine/solvers/tape_lock.hpp), held around each stretch of Newton work
//   that uses them, taken after the group lock, never held while Python code
//   runs or while its holder waits for the interpreter (the main thread gives
//   it up around its signal checks).
// - The logger: its own mutexes; the engine writes its lines, and
//   cy_set_logging_config changes it, under the tape lock, so that fork()
//   never catches a line half written.
// - Module state, type objects, method objects and strings: made by the
//   import, read only afterwards.
//
// Waits. A call waits for its groups holding none of them (all or none, then
// merge), and for the tape lock holding groups (its holders wait for
// nothing), so no two threads wait for each other. Waits are detached; on
// the main thread they run the signal handlers every few milliseconds, and a
// handler's exception ends the call, which has then done nothing.
// Deallocation locks the object's group (and the tape lock, for a Newton
// solver) after the Python side of the object has gone; while the
// interpreter finalises, an object whose group is busy is left undeleted.
//
// Exit. No lock is ever destroyed. At the end of finalisation the polls of
// threads other than the main one stop their solves, and the tape lock is
// taken for good (waiting a second at most) so that no thread is inside the
// differentiation library while the process's static objects go.
// fork(). The tape lock is taken around fork(), so the child finds the
// library whole; a group held by a thread that did not come along into the
// child refuses every call with RuntimeError and is never deleted there.

#include "platform.hpp"
#include "solvers/stop_check.hpp"

namespace cy {

// One call's engine part, away from the interpreter. Made attached. On a
// free-threaded runtime it detaches at once: an attached thread holds up
// every stop-the-world pause. Under a GIL it detaches when the work waits
// for a lock or polls (it then takes a while): a call too short to poll
// keeps the GIL rather than hand it over twice.
class Detached {
 public:
  Detached();
  ~Detached();
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

  void detach();
  // Attaches again when detached. Outside any try block: on 3.11 to 3.13 a
  // thread that finds the interpreter finalising is unwound out of here, on
  // 3.14+ parked.
  void reattach();

  // For waits: true on the thread that runs the signal handlers, where
  // signals_raised() acts.
  bool main_thread() const { return main_thread_; }
  // Main thread only: runs the signal handlers of the signals received so
  // far, attached for the while (never with the tape lock held), and ends
  // detached; true when one raised (its exception is then pending, to be
  // the call's).
  bool signals_raised();

 private:
  PyThreadState* state_ = nullptr;  // while detached
  bool main_thread_;
  Detached* outer_;  // the thread's call around this one, if any
};

// The check a solver asks at its polls, and waits for the tape lock ask: on
// the main thread, the signal handlers; on the others, whether the process
// is exiting. Either way the call is detached from then on. Given to each
// solver at its construction.
bool signal_check(void*);

// Once per process, by the import: the tape lock's wait check, its fork
// handlers and the exit hook.
bool install_thread_hooks();

// Whether the interpreter is finalising (from the calling thread, attached).
bool interpreter_finalising();

// At a thread's first call: the C++ runtime's per-thread exception state is
// made now, before engine work can run out of memory (an exception thrown
// then would find no memory to make it, and the process would end).
void prepare_thread();

}  // namespace cy
