#include "solvers/tape_lock.hpp"

#include <pthread.h>

#include <mutex>

#include "util/thread_lock.hpp"

namespace tape_lock {
namespace {

// Never destroyed: a thread may still wait for it while the process exits.
ThreadLock& the_lock() {
  static ThreadLock* const lock = new ThreadLock;
  return *lock;
}

StopCheck wait_check;
void (*before_taking)() = nullptr;

constexpr std::chrono::milliseconds check_period(5);

void take(bool interruptible, bool for_work = true) {
  ThreadLock& lock = the_lock();
  if (for_work && before_taking != nullptr) before_taking();
  while (!lock.try_lock()) {
    if (!interruptible || wait_check.wants_stop == nullptr) {
      lock.wait_until_free();
      continue;
    }
    // Asked before each wait: the check also readies the caller for one.
    if (wait_check.wants_stop(wait_check.context)) throw SolveStopped();
    lock.wait_until_free(check_period);
  }
}

void before_fork() { take(false, false); }
void after_fork_in_parent() { the_lock().unlock(); }
void after_fork_in_child() {
  note_fork_in_child();
  // The forking thread took the lock in before_fork and is its holder here too.
  the_lock().unlock();
}

}  // namespace

void acquire() { take(true); }
void acquire(Uninterruptible) { take(false); }
void release() { the_lock().unlock(); }
bool try_acquire() { return the_lock().try_lock(); }
void wait_until_free() { the_lock().wait_until_free(); }

Hold::Hold() { acquire(); }
Hold::Hold(Uninterruptible) { acquire(uninterruptible); }
Hold::~Hold() { release(); }

Suspend::Suspend() : holds_(the_lock().holds_of_this_thread()) {
  for (long k = 0; k < holds_; ++k) the_lock().unlock();
}

Suspend::~Suspend() {
  for (long k = 0; k < holds_; ++k) take(false);
}

void set_hooks(const StopCheck& check, void (*before)()) {
  wait_check = check;
  before_taking = before;
}

bool keep_at_exit(std::chrono::milliseconds most) {
  ThreadLock& lock = the_lock();
  const auto deadline = std::chrono::steady_clock::now() + most;
  while (!lock.try_lock()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    lock.wait_until_free(left);
  }
  return true;
}

void install_fork_handlers() {
  static std::once_flag installed;
  std::call_once(installed, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace tape_lock
