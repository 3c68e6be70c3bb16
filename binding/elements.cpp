// CyElement and CyBranch: joining ports into nodes, and reading node
// potentials and port currents, for every element type.

#include "families.hpp"
#include "model/branch.hpp"
#include "model/element.hpp"

using namespace cy;

namespace {

using ElementRef = Ref<Element, TypeId::CyElement>;

// Each CyElement method checks its Python arguments against this element's port count before the
// engine call, so the engine only sees indices the element has.
const auto cy_element =
    elements.type<Element>(TypeId::CyElement)
        .method("connect", {"cy_element", "connections"},
                [](Element& self, const ElementRef& other, const Pairs& connections) {
                  // Each pair is checked against both this element's port count and the other
                  // element's, in that order, before any port is joined.
                  self.connect(*other, connections.checked(self.port_count(), other->port_count()));
                })
        .method("connect_ports", {"ports"},
                [](Element& self, const Buffer<int>& ports) {
                  // Every listed port must be below this element's port count. The engine receives
                  // the buffer's own length as the count of ports to join.
                  self.connect_ports(ports.indices_below(self.port_count()), static_cast<int>(ports.size()));
                })
        .method("disconnect", [](Element& self) { self.disconnect(); })
        .method("get_potentials", {"n"},
                [](Element& self, Int n) {
                  // The returned complex array gets its length from n as limited by at_most
                  // against the port count. The engine then writes the node potentials into it.
                  return complex_array(n.at_most(self.port_count()),
                                       [&self, n](complex_d* out) { self.get_potentials(n, out); });
                })
        .method("get_currents", {"n"},
                [](Element& self, Int n) {
                  // Built the same way as get_potentials, filled with port currents instead of
                  // potentials.
                  return complex_array(n.at_most(self.port_count()),
                                       [&self, n](complex_d* out) { self.get_currents(n, out); });
                })
        .method("get_port_potential", {"index"},
                [](Element& self, Int index) {
                  // The index must be below the port count. For example, an element with 3 ports
                  // accepts 0, 1 and 2.
                  return self.port_potential(index.index_below(self.port_count()));
                })
        .method("get_port_current", {"index"},
                [](Element& self, Int index) { return self.port_current(index.index_below(self.port_count())); });

// Maps the Python flag onto the engine's side numbers: true selects side 1 and false selects side
// 2.
int side_size(const Branch& branch, bool first) { return branch.side_size(first ? 1 : 2); }

const auto cy_branch =
    elements.type<Branch>(TypeId::CyBranch)
        .method("connect_side", {"element", "connections", "beginning"},
                [](Branch& self, const ElementRef& other, const Pairs& connections, bool beginning) {
                  // The connections are checked against the size of the chosen side, not the whole
                  // branch's port count.
                  self.connect_side(*other, connections.checked(side_size(self, beginning), other->port_count()), beginning);
                })
        .method("get_side_potentials", {"n1", "n2"},
                [](Branch& self, Int n1, Int n2) {
                  // Makes two arrays in one call. The first is limited by side 1's size and the
                  // second by side 2's, and the engine fills both in one pass.
                  return complex_arrays(n1.at_most(side_size(self, true)), n2.at_most(side_size(self, false)),
                                        [&self, n1, n2](complex_d* out1, complex_d* out2) {
                                          self.get_side_potentials(n1, n2, out1, out2);
                                        });
                })
        .method("get_side_currents", {"n1", "n2"}, [](Branch& self, Int n1, Int n2) {
          return complex_arrays(n1.at_most(side_size(self, true)), n2.at_most(side_size(self, false)),
                                [&self, n1, n2](complex_d* out1, complex_d* out2) {
                                  self.get_side_currents(n1, n2, out1, out2);
                                });
        });

}  // namespace
