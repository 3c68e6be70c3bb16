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

// Constant-initialised: read by deallocations at any time, written never.
constexpr Deleter deleters[] = {
#define CY_FAMILY_DELETER(family, object, base, locked) &delete_as<base>,
    CY_FAMILIES(CY_FAMILY_DELETER)
#undef CY_FAMILY_DELETER
};

}  // namespace

Deleter family_deleter(FamilyId family) { return deleters[static_cast<int>(family)]; }

// A Newton solver's library objects go under the tape lock (threads.hpp).
bool deletion_takes_tape(FamilyId family, void* engine) {
  return family == FamilyId::solver && dynamic_cast<AbstractNewton*>(static_cast<AbstractSolver*>(engine)) != nullptr;
}

}  // namespace cy
