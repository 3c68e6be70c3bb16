#pragma once
// What the two sweep files share: the kinds of step and the step itself.

#include <cstdint>

#include "solvers/sweep.hpp"

namespace sweep_program {

enum Kind : std::uint8_t {
  // backward
  zero_currents,
  pass_through,  // switch, simplified line: side 2 balanced, side 1 its negation
  shunt_back,
  star_power,
  star_current,
  star_admittance,
  delta_power,
  delta_current,
  delta_admittance,
  star_flexible,
  delta_flexible,
  balancer_back,
  star_source_back,
  delta_source_back,
  transformer_back,
  regulator_back,
  // forward
  copy_forward,  // switch
  simplified_forward,
  shunt_forward,
  star_source_forward,
  delta_source_forward,
  reference_forward,
  delta_reference_forward,
  transformer_forward,
  regulator_forward,
};

}  // namespace sweep_program

struct Sweep::Step {
  std::uint8_t kind = sweep_program::zero_currents;
  bool fast = false;  // a one-conductor shunt line sweeps through its end nodes' solver slots
  int n = 0;          // conductors, ports or phases, by kind
  int port = 0;       // the element's first port
  int ports = 0;      // and its port count
  int element = 0;    // its position in the network
  size_t index = 0;   // its node (and tap) indices in the program's index array
  size_t values = 0;  // its numbers in the program's value array
  // Which copy of its parameters the step holds: a shunt line's chain
  // revision plus one (0 before the first), or the position of a simplified
  // line's admittance in held_admittances_.
  std::uint64_t stamp = 0;
};
