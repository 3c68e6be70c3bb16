#pragma once
// The family objects on which the type files declare their types, one per
// row of the family table (type_table.hpp):
//   elements.type<Bus>(TypeId::CyBus)

#include "binding.hpp"
#include "model/element.hpp"
#include "model/flexible_parameter.hpp"
#include "model/network.hpp"
#include "solvers/solver.hpp"

namespace cy {

#define CY_FAMILY_OBJECT(family, object, base, locked) inline constexpr Family<base> object{FamilyId::family};
CY_FAMILIES(CY_FAMILY_OBJECT)
#undef CY_FAMILY_OBJECT

}  // namespace cy
