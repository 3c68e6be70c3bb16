#include "groups.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "errors.hpp"
#include "solvers/tape_lock.hpp"

namespace cy {

class Group {
 public:
  std::atomic<Group*> parent{nullptr};  // null at a root
  std::atomic<long> references{1};
  unsigned rank = 0;  // of a root, under its lock
  ThreadLock lock;
};

namespace {

constexpr std::chrono::milliseconds signal_check_period(5);

// The path is kept alive by the caller's reference to `group`.
Group* root_of(Group* group) {
  for (Group* up = group->parent.load(std::memory_order_acquire); up != nullptr;
       up = group->parent.load(std::memory_order_acquire))
    group = up;
  return group;
}

// Locks the root of `group`'s tree; false when that root is busy (`busy`
// set to it).
bool try_lock_root(Group* group, Group*& locked, Group*& busy) {
  for (;;) {
    Group* root = root_of(group);
    if (!root->lock.try_lock()) {
      busy = root;
      return false;
    }
    // Still a root: merging into another group happens under this lock.
    if (root->parent.load(std::memory_order_acquire) == nullptr) {
      locked = root;
      return true;
    }
    root->lock.unlock();
  }
}

[[noreturn]] void refuse_lost() {
  raise(PyExc_RuntimeError,
        "These engine objects were in use by a thread that did not survive fork() into this process: they "
        "cannot be used here.");
}

}  // namespace

Group* new_group() { return new Group; }

Group* share_group(Group* group) {
  group->references.fetch_add(1, std::memory_order_relaxed);
  return group;
}

void release_group(Group* group) {
  while (group != nullptr && group->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Group* parent = group->parent.load(std::memory_order_acquire);
    delete group;
    group = parent;
  }
}

GroupLocks::GroupLocks(const std::vector<Group*>& groups, Detached& call) {
  held_.reserve(groups.size());
  for (;;) {
    Group* busy = nullptr;
    for (Group* group : groups) {
      Group* root = nullptr;
      if (!try_lock_root(group, root, busy)) break;
      if (std::find(held_.begin(), held_.end(), root) != held_.end())
        root->lock.unlock();  // held once is enough
      else
        held_.push_back(root);
    }
    if (busy == nullptr) return;
    // All or none: wait holding nothing, then start again.
    for (Group* root : held_) root->lock.unlock();
    held_.clear();
    if (busy->lock.held_by_lost_thread()) refuse_lost();
    call.detach();
    if (!call.main_thread()) {
      busy->lock.wait_until_free();
      continue;
    }
    busy->lock.wait_until_free(signal_check_period);
    if (call.signals_raised()) throw PythonError{};
  }
}

GroupLocks::~GroupLocks() {
  for (Group* group : held_) group->lock.unlock();
}

Group* GroupLocks::merge() {
  if (held_.size() < 2) return held_.empty() ? nullptr : held_.front();
  // A group that an outer call of this thread holds (a call made by a signal
  // handler) must stay the root: that call gives back the lock it took.
  Group* survivor = nullptr;
  for (Group* root : held_) {
    if (root->lock.holds_of_this_thread() < 2) continue;
    if (survivor != nullptr)
      raise(PyExc_RuntimeError, "These engine objects cannot be joined while interrupted calls use them.");
    survivor = root;
  }
  if (survivor == nullptr)
    survivor = *std::max_element(held_.begin(), held_.end(),
                                 [](const Group* a, const Group* b) { return a->rank < b->rank; });
  for (Group* root : held_) {
    if (root == survivor) continue;
    survivor->references.fetch_add(1, std::memory_order_relaxed);
    if (root->rank >= survivor->rank) survivor->rank = root->rank + 1;
    root->parent.store(survivor, std::memory_order_release);
  }
  return survivor;
}

ReleaseLock::ReleaseLock(Group* group, bool tape) {
  Group* busy = nullptr;
  for (;;) {
    Group* root = nullptr;
    bool tape_busy = false;
    if (try_lock_root(group, root, busy)) {
      if (!tape || tape_lock::try_acquire()) {
        root_ = root;
        tape_ = tape;
        return;
      }
      root->lock.unlock();
      tape_busy = true;
    }
    if ((!tape_busy && busy->lock.held_by_lost_thread()) || interpreter_finalising()) return;
    PyThreadState* state = PyEval_SaveThread();
    if (tape_busy)
      tape_lock::wait_until_free();
    else
      busy->lock.wait_until_free();
    platform::restore_thread(state);
  }
}

ReleaseLock::~ReleaseLock() {
  if (root_ == nullptr) return;
  if (tape_) tape_lock::release();
  root_->lock.unlock();
}

}  // namespace cy
