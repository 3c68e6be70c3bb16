#include "ownership.hpp"

namespace cy {
namespace {

// The engine object goes before what it points into, under its group's lock
// (threads.hpp); one that cannot be deleted now is left for good, with what
// it keeps.
template <FamilyId F>
void release_engine(PyObject* self) {
  void* engine = engine_slot(self);
  if (engine != nullptr) {
    Group* group = group_slot(self);
    {
      const ReleaseLock lock(group, deletion_takes_tape(F, engine));
      if (!lock.held()) return;
      family_deleter(F)(engine);
      engine_slot(self) = nullptr;
    }
    group_slot(self) = nullptr;
    release_group(group);
    PyObject* retained = retained_slot(self);
    if (retained != nullptr) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(retained); ++i)
        users_slot(PyTuple_GET_ITEM(retained, i)).fetch_sub(1, std::memory_order_relaxed);
    }
  }
  Py_CLEAR(retained_slot(self));
}

template <FamilyId F>
void owner_dealloc(PyObject* self) {
  if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
  {
    // Deleting an object while an exception propagates must not disturb it.
    platform::StashedException pending;
    release_engine<F>(self);
  }
  Py_TYPE(self)->tp_free(self);
}

// Unreachable objects are cleared in any order: an object still pointed into
// waits, and goes when the engine objects of its users have gone (they are
// unreachable too, since they keep it).
template <FamilyId F>
int owner_clear(PyObject* self) {
  if (retained_slot(self) == nullptr || users_slot(self).load(std::memory_order_relaxed) > 0) return 0;
  platform::StashedException pending;
  release_engine<F>(self);
  return 0;
}

struct FamilySlots {
  destructor dealloc;
  inquiry clear;
};
constexpr FamilySlots family_slots[] = {
#define CY_FAMILY_SLOTS(family, object, base, locked) {owner_dealloc<FamilyId::family>, owner_clear<FamilyId::family>},
    CY_FAMILIES(CY_FAMILY_SLOTS)
#undef CY_FAMILY_SLOTS
};

}  // namespace

void own_engine(PyObject* self, void* engine, PyObject* retained, Group* group) {
  engine_slot(self) = engine;
  retained_slot(self) = retained;
  group_slot(self) = group;
  if (retained != nullptr) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(retained); ++i)
      users_slot(PyTuple_GET_ITEM(retained, i)).fetch_add(1, std::memory_order_relaxed);
  }
}
int traverse_retained(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(retained_slot(self));
  return 0;
}

destructor dealloc_for(FamilyId family) { return family_slots[static_cast<int>(family)].dealloc; }

inquiry clear_for(FamilyId family) { return family_slots[static_cast<int>(family)].clear; }

}  // namespace cy
