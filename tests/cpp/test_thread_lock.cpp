// The lock behind the tape lock and the binding's lock groups: exclusion,
// holds taken again by the holder, waits that end when it is given up, and
// holders lost in a fork().

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/thread_lock.hpp"

namespace {

void lock(ThreadLock& l) {
  while (!l.try_lock()) l.wait_until_free();
}

TEST(ThreadLock, KeepsThreadsApartAndLetsItsHolderInAgain) {
  ThreadLock l;
  long counter = 0;  // plain: only the holder touches it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        lock(l);
        ASSERT_TRUE(l.try_lock());
        EXPECT_EQ(l.holds_of_this_thread(), 2);
        ++counter;
        l.unlock();
        l.unlock();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 20000);
  EXPECT_EQ(l.holds_of_this_thread(), 0);
}

TEST(ThreadLock, AWaitEndsWhenTheHolderGivesItUp) {
  ThreadLock l;
  ASSERT_TRUE(l.try_lock());
  std::atomic<bool> released{false}, taken{false};
  std::thread other([&] {
    EXPECT_FALSE(l.try_lock());
    EXPECT_EQ(l.holds_of_this_thread(), 0);
    lock(l);
    EXPECT_TRUE(released.load());
    taken = true;
    l.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken.load());
  released = true;
  l.unlock();
  other.join();
  EXPECT_TRUE(taken.load());
}

TEST(ThreadLock, ATimedWaitReturnsWhileTheLockStaysHeld) {
  ThreadLock l;
  std::thread holder([&] { ASSERT_TRUE(l.try_lock()); });
  holder.join();  // held for good by a thread that is gone (not a lost one)
  l.wait_until_free(std::chrono::milliseconds(20));
  EXPECT_FALSE(l.try_lock());
  EXPECT_FALSE(l.held_by_lost_thread());
}

// In the child of a fork(), a lock held by another thread of the parent is
// held by a lost thread; one the forking thread holds is its own, and a new
// thread of the child holds locks as any thread does.
TEST(ThreadLock, TellsHoldersLostInAFork) {
  ThreadLock by_other, by_self, later;
  std::atomic<bool> held{false}, done{false};
  std::thread other([&] {
    ASSERT_TRUE(by_other.try_lock());
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    by_other.unlock();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(by_self.try_lock());
  const pid_t pid = fork();
  if (pid == 0) {
    note_fork_in_child();
    bool ok = by_other.held_by_lost_thread() && !by_self.held_by_lost_thread() &&
              by_self.holds_of_this_thread() == 1;
    std::thread fresh([&] { ok = ok && later.try_lock() && !later.held_by_lost_thread(); });
    fresh.join();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(by_other.held_by_lost_thread());
  done = true;
  other.join();
  by_self.unlock();
}

}  // namespace
