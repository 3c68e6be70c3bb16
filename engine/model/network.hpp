#pragma once
// The network container: the element list, the distinct nodes in first-seen
// order and the distinct flexible parameters. Each solver lays it out for
// itself (model/layout.hpp) when it is made, from the reference flags of that
// moment, and keeps that layout for its whole life.

#include <memory>
#include <set>
#include <vector>

#include "model/element.hpp"
#include "model/layout.hpp"

class FlexibleParameter;

class ElectricalNetwork {
 public:
  std::vector<Element*> elements;
  std::vector<std::shared_ptr<Connection>> connections;
  std::set<FlexibleParameter*> flexible_parameters;

  explicit ElectricalNetwork(std::vector<Element*> elements);

  ElectricalNetwork(const ElectricalNetwork&) = delete;
  ElectricalNetwork& operator=(const ElectricalNetwork&) = delete;

  // An empty element list with room for exactly `count` entries; a negative
  // count is the standard length error "vector too long".
  static std::vector<Element*> reserve_elements(int count);

  // Where every holder sits in a solver's arrays, from the nodes' reference
  // flags as they are now.
  Layout lay_out() const;
};
