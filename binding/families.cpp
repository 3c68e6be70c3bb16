// How each family's engine objects are deleted, from the family table.

#include "registry.hpp"
#include "model/element.hpp"
#include "model/flexible_parameter.hpp"
#include "model/network.hpp"
#include "solvers/newton.hpp"

namespace cy {
namespace {

template <class Base>
void delete_as(void* engine) {
  delete static_cast<Base*>(engine);
}

// Whether deleting an object of the family takes the tape lock: a Newton
// solver's library objects go under it (threads.hpp).
template <class Base>
constexpr TapeTest tape_test = nullptr;
template <>
constexpr TapeTest tape_test<AbstractSolver> = [](void* engine) {
  return dynamic_cast<AbstractNewton*>(static_cast<AbstractSolver*>(engine)) != nullptr;
};

struct FamilyRow {
  Deleter deleter;
  TapeTest takes_tape;
};

// Constant-initialised: read by deallocations at any time, written never.
constexpr FamilyRow family_rows[family_count] = {
#define CY_FAMILY_ROW(family, object, base, locked) {&delete_as<base>, tape_test<base>},
    CY_FAMILIES(CY_FAMILY_ROW)
#undef CY_FAMILY_ROW
};

}  // namespace

Deleter family_deleter(FamilyId family) { return family_rows[static_cast<int>(family)].deleter; }

bool deletion_takes_tape(FamilyId family, void* engine) {
  const TapeTest test = family_rows[static_cast<int>(family)].takes_tape;
  return test != nullptr && test(engine);
}

}  // namespace cy
