#pragma once
// The differentiation library's lock. The library runs in its single-thread
// mode: one recording slot, one memory pool and one error-handler setting
// for the whole process. Every stretch of Newton work that uses them holds
// this lock; between two stretches the library's shared state is whole, so
// the Newton work of other threads (on other networks) may come in there.
// What else is shared, and what keeps it safe: binding/threads.hpp.

#include <chrono>

#include "solvers/stop_check.hpp"

namespace tape_lock {

struct Uninterruptible {};
constexpr Uninterruptible uninterruptible{};

// Takes the lock; the holding thread may take it again, and gives back each
// hold with release(). Before it waits, and every few milliseconds while it
// does, the wait check is asked, and a check that asks to stop makes it throw
// SolveStopped; the uninterruptible form only waits (for the destructors:
// holders of the lock wait for nothing, so the wait is short).
void acquire();
void acquire(Uninterruptible);
void release();
// Takes the lock if that needs no wait.
bool try_acquire();
// Returns once the lock looks free (for a caller that must not take it
// while it waits).
void wait_until_free();

// Holds the lock for its lifetime.
class Hold {
 public:
  Hold();
  explicit Hold(Uninterruptible);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// Takes the calling thread's holds away for its lifetime and gives them back
// (waiting, uninterruptibly) at its end: around anything that may wait for
// the interpreter, which the lock must never be held across.
class Suspend {
 public:
  Suspend();
  ~Suspend();
  Suspend(const Suspend&) = delete;
  Suspend& operator=(const Suspend&) = delete;

 private:
  long holds_;
};

// The check that waits ask, and what a thread does before it takes the lock
// (library work may take long); none by default. Set once, before any
// thread uses the lock.
void set_hooks(const StopCheck& wait_check, void (*before_taking)());

// At the end of the process: takes the lock, waiting at most `most`, and
// never gives it back, so that no thread is inside the library while the
// process's static objects go. True when it got it.
bool keep_at_exit(std::chrono::milliseconds most);

// fork() then happens between two stretches: the child finds the library's
// state whole. Installed once.
void install_fork_handlers();

}  // namespace tape_lock
