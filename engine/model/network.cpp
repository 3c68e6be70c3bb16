/*
 * Builds the container from an element list, keeping each distinct connection once in first-seen
 * order along with the set of flexible parameters, and lays out solver arrays on request.
 */
#include "model/network.hpp"

ElectricalNetwork::ElectricalNetwork(std::vector<Element*> element_list) : elements(std::move(element_list)) {
  std::set<const Connection*> seen;
  for (Element* element : elements) {
    for (const Port& port : element->ports()) {
      // The set dedups by raw pointer, so a node shared by several ports is added only the first
      // time it appears.
      if (seen.insert(port.connection.get()).second) connections.push_back(port.connection);
    }
    const std::vector<FlexibleParameter*>& phase_parameters = element->flexible_parameters();
    flexible_parameters.insert(phase_parameters.begin(), phase_parameters.end());
  }
}

std::vector<Element*> ElectricalNetwork::reserve_elements(int count) {
  std::vector<Element*> list;
  reserve_exactly(list, count);
  return list;
}

Layout ElectricalNetwork::lay_out() const {
  return Layout(connections, elements, {flexible_parameters.begin(), flexible_parameters.end()});
}
