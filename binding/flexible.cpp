// Controls, projections, flexible parameters and the flexible loads.

#include "families.hpp"
#include "model/flexible_load.hpp"
#include "model/flexible_parameter.hpp"

using namespace cy;

namespace {

using ControlRef = Ref<Control, TypeId::CyControl>;
using ProjectionRef = Ref<Projection, TypeId::CyProjection>;
using Parameters = Items<FlexibleParameter, TypeId::CyFlexibleParameter>;

// Builds an engine Control from a name string and six doubles, passed to the engine constructor in
// the order given.
const auto cy_control = controls.type<Control>(TypeId::CyControl)
                            .constructor({"t", "u_min", "u_down", "u_up", "u_max", "alpha", "epsilon"},
                                         [](const std::string& t, double u_min, double u_down, double u_up,
                                            double u_max, double alpha, double epsilon) {
                                           return new Control(t, u_min, u_down, u_up, u_max, alpha, epsilon);
                                         });

const auto cy_projection =
    projections.type<Projection>(TypeId::CyProjection)
        .constructor({"t", "alpha", "epsilon"}, [](const std::string& t, double alpha, double epsilon) {
          // Only the name and the two doubles alpha and epsilon configure a projection.
          return new Projection(t, alpha, epsilon);
        });

// The parameter copies the controls and the projection: their objects need
// not outlive it.
const auto cy_flexible_parameter =
    flexible_parameters.type<FlexibleParameter>(TypeId::CyFlexibleParameter)
        .constructor({"control_p", "control_q", "projection", "s_max", "q_min", "q_max"},
                     [](const ControlRef& control_p, const ControlRef& control_q, const ProjectionRef& projection,
                        double s_max, double q_min, double q_max) {
                       // Dereferencing the Refs hands the engine the Control and Projection
                       // objects themselves.
                       return new FlexibleParameter(*control_p, *control_q, *projection, s_max, q_min, q_max);
                     })
        .method("compute_power", {"x", "s_th"},
                [](FlexibleParameter& self, double x, complex_d s_th) { return self.compute_power(x, s_th); })
        .method("update_parameters", {"s_max", "q_min", "q_max"},
                [](FlexibleParameter& self, double s_max, double q_min, double q_max) {
                  // Changes only the three limits. The controls and projection copied at
                  // construction stay as they were.
                  self.update_parameters(s_max, q_min, q_max);
                });

// The parameters of the phases, one item each; the load keeps their
// objects alive.
template <class L>
L* make_flexible_load(Int n, const Buffer<complex_d>& powers, const Parameters& parameters) {
  // The phase count comes from the port count n. Star and delta loads use their own
  // phase_count_of, so the same n can give different counts.
  const Py_ssize_t phases = L::phase_count_of(n);
  // The powers buffer must hold at least this many complex values, one per phase.
  const complex_d* values = powers.items(phases);
  // The parameter sequence must also supply one FlexibleParameter per phase, taken in order.
  return new L(n, values, parameters.take(phases));
}

template <class L>
void update_powers(L& self, const Buffer<complex_d>& powers) {
  // Reads as many values as the existing load has phases, so an update cannot change the phase
  // count.
  self.update_phase_values(powers.items(self.phase_count()));
}

// FlexibleLoad shares the constructor and update templates with DeltaFlexibleLoad, and adds a
// single-value update_power.
const auto cy_flexible_load =
    elements.type<FlexibleLoad>(TypeId::CyFlexibleLoad)
        .constructor({"n", "powers", "parameters"}, &make_flexible_load<FlexibleLoad>)
        .method("update_powers", {"powers"}, &update_powers<FlexibleLoad>)
        .method("update_power", {"power"},
                [](FlexibleLoad& self, complex_d power) { self.update_phase_value(power); })
        .method("get_powers", {"n"}, [](FlexibleLoad& self, Int n) {
          // One entry per phase of a load of n ports; below zero NumPy refuses the size itself.
          const Py_ssize_t size = FlexibleLoad::phase_count_of(n < 1 ? int{n} : n.at_least(self.port_count()));
          // The array is sized from n, while the engine writes the load's own phase_count values
          // into it.
          return complex_array(size, self.phase_count(), [&self](complex_d* out) { self.get_powers(out); });
        });

const auto cy_delta_flexible_load =
    elements.type<DeltaFlexibleLoad>(TypeId::CyDeltaFlexibleLoad)
        .constructor({"n", "powers", "parameters"}, &make_flexible_load<DeltaFlexibleLoad>)
        .method("update_powers", {"powers"}, &update_powers<DeltaFlexibleLoad>)
        .method("get_powers", {"n"}, [](DeltaFlexibleLoad& self, Int n) {
          // Unlike the star load, the array size here is n itself, required to be at least the
          // port count, not a phase count derived from n.
          return complex_array(n.at_least(self.port_count()), self.phase_count(),
                               [&self](complex_d* out) { self.get_powers(out); });
        });

}  // namespace
