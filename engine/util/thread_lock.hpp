#pragma once
// A lock that its holding thread may take again, whose waits are the
// caller's (so that a wait can look up now and then), and that survives the
// end of the process and fork(): it owns nothing to destroy, and after a
// fork() the child can tell a lock held by a thread that did not come along.
// Who uses it, and for what: binding/threads.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>

class ThreadLock {
 public:
  ThreadLock() = default;
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;

  // True when the calling thread now holds the lock: it was free, or this
  // thread held it already (once more, then).
  bool try_lock();
  // Gives up one hold of the calling thread, which holds the lock.
  void unlock();
  // Returns once the lock looks free or `timeout` has passed, whichever
  // comes first (or spuriously); the caller then tries again. A negative
  // timeout waits for as long as it takes.
  void wait_until_free(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  // Holds of the calling thread (0 when another thread or none holds it).
  long holds_of_this_thread() const;
  // The lock is held by a thread that did not survive a fork() of this
  // process into the calling one: nobody will ever release it here.
  bool held_by_lost_thread() const;

 private:
  std::atomic<uint32_t> word_{0};  // 0 free, 1 held, 2 held and waited for
  std::atomic<uint64_t> owner_{0};  // the holder's serial (this_thread_serial), 0 for none
  long depth_ = 0;                  // read and written by the holder only
};

// A number of the calling thread, never given to another thread of this
// process or of its children made by fork().
uint64_t this_thread_serial();

// In the child of a fork(), in the forking thread, before anything else:
// every other thread of the parent is gone.
void note_fork_in_child();
