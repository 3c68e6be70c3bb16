#pragma once
// Lock groups: engine objects that can reach each other's state share one
// lock (threads.hpp says which and why). A group is a tree of a union-find
// forest whose root carries the lock in force; merging hangs one root under
// another, never splits. Each object holds a reference to a node of its
// tree, and each node to its parent, so a path from an object's node to its
// root stays alive for as long as the object does (no path is ever
// shortened, and merging by rank keeps paths short).

#include <vector>

#include "threads.hpp"
#include "util/thread_lock.hpp"

namespace cy {

class Group;

// A new group of one object, and the object's reference to it.
Group* new_group();
// A new reference to the group (for an object joining it).
Group* share_group(Group* group);
// Gives up one reference (an object's, when it goes).
void release_group(Group* group);

// The groups of one call, held together for the lifetime of the object.
// Waiting happens detached, in `call`; on the main thread a signal handler's
// exception ends the wait (PythonError, the exception pending). A group
// held by a thread lost in a fork() refuses the call (RuntimeError).
class GroupLocks {
 public:
  // `groups` in any order, repeats allowed.
  GroupLocks(const std::vector<Group*>& groups, Detached& call);
  ~GroupLocks();
  GroupLocks(const GroupLocks&) = delete;
  GroupLocks& operator=(const GroupLocks&) = delete;

  // Merges every held group into one, which it returns (still held). Null
  // when nothing is held.
  Group* merge();

 private:
  std::vector<Group*> held_;
};

// The group of an object being deallocated, locked, with the tape lock too
// when `tape`; or nothing, when the object must be left undeleted: its group
// is held by a thread lost in a fork(), or the interpreter finalises and a
// lock is busy. Made attached; waits detached, without running signal
// handlers.
class ReleaseLock {
 public:
  ReleaseLock(Group* group, bool tape);
  ~ReleaseLock();
  ReleaseLock(const ReleaseLock&) = delete;
  ReleaseLock& operator=(const ReleaseLock&) = delete;

  bool held() const { return root_ != nullptr; }

 private:
  Group* root_ = nullptr;
  bool tape_ = false;
};

}  // namespace cy
