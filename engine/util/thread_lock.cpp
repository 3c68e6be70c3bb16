/*
 * Builds a lock its holder may take again on a 32-bit futex word, naming the holder by a
 * per-thread serial drawn from one process-wide counter. try_lock moves the word from 0 to 1, or
 * adds a hold when the stored owner is the calling thread. unlock clears the owner on the last
 * hold and wakes every waiter if a waiter had marked the word 2. wait_until_free sets that mark
 * and sleeps; the caller then retries try_lock.
 */
#include "util/thread_lock.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace {

std::atomic<uint64_t> next_serial{1};
// After a fork(): serials below `fork_mark` belong to the parent's threads,
// of which only `fork_survivor` lives on here. Both are 0 in a process that
// has not forked.
std::atomic<uint64_t> fork_mark{0};
std::atomic<uint64_t> fork_survivor{0};

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::nanoseconds timeout) {
  timespec relative{};
  timespec* limit = nullptr;
  // A negative timeout leaves the limit null, so the wait has no end; 1.5 s splits into tv_sec 1,
  // tv_nsec 500000000.
  if (timeout.count() >= 0) {
    relative.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    relative.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    limit = &relative;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

uint64_t this_thread_serial() {
  // Taken once per thread, from 1 upward, so 0 can stand for no owner.
  static thread_local const uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  return serial;
}

void note_fork_in_child() {
  fork_survivor.store(this_thread_serial(), std::memory_order_relaxed);
  // The survivor's serial is drawn first, so it falls below the mark.
  fork_mark.store(next_serial.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool ThreadLock::try_lock() {
  const uint64_t self = this_thread_serial();
  // Only this thread stores its own serial here.
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  uint32_t free = 0;
  if (!word_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) return false;
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void ThreadLock::unlock() {
  if (--depth_ > 0) return;
  owner_.store(0, std::memory_order_relaxed);
  // Only a word marked 2 means a sleeper may exist.
  if (word_.exchange(0, std::memory_order_release) == 2) futex_wake_all(word_);
}

void ThreadLock::wait_until_free(std::chrono::nanoseconds timeout) {
  uint32_t seen = word_.load(std::memory_order_relaxed);
  if (seen == 0) return;
  // Tell the holder that someone waits, so that its unlock wakes us.
  if (seen == 1 && !word_.compare_exchange_strong(seen, 2, std::memory_order_relaxed)) return;
  futex_wait(word_, 2, timeout);
}

long ThreadLock::holds_of_this_thread() const {
  return owner_.load(std::memory_order_relaxed) == this_thread_serial() ? depth_ : 0;
}

bool ThreadLock::held_by_lost_thread() const {
  const uint64_t owner = owner_.load(std::memory_order_relaxed);
  return owner != 0 && owner < fork_mark.load(std::memory_order_relaxed) &&
         owner != fork_survivor.load(std::memory_order_relaxed);
}
