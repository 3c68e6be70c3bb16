// The transformer types and the single voltage regulator.

#include "families.hpp"
#include "model/regulator.hpp"
#include "model/three_phase_transformer.hpp"
#include "model/transformer.hpp"

using namespace cy;

namespace {

// Declares the abstract transformer type with no constructor of its own: made from Python, it
// accepts any arguments and holds no engine object, while its three methods are inherited by the
// three concrete transformer types below through their base rows.
const auto cy_transformer =
    elements.type<TransformerBase>(TypeId::CyTransformer)
        .method("update_transformer_parameters", {"z2", "ym", "k"},
                [](TransformerBase& self, complex_d z2, complex_d ym, complex_d k) {
                  // All three values are complex here, while the three-phase and center
                  // transformer constructors take k as a double.
                  self.update_transformer_parameters(z2, ym, k);
                })
        .method("compute_open_circuit_parameters", {"uhv", "ulv", "sn"},
                [](TransformerBase& self, double uhv, double ulv, double sn) {
                  // Both compute methods take the same three real arguments and hand the engine's
                  // result back as the Python return value.
                  return self.compute_open_circuit_parameters(uhv, ulv, sn);
                })
        .method("compute_short_circuit_parameters", {"uhv", "ulv", "sn"},
                [](TransformerBase& self, double uhv, double ulv, double sn) {
                  return self.compute_short_circuit_parameters(uhv, ulv, sn);
                });

// The engine refuses side counts that do not fit the windings.
const auto cy_three_phase_transformer = elements.type<ThreePhaseTransformer>(TypeId::CyThreePhaseTransformer)
                                            .constructor({"n1", "n2", "whv", "wlv", "z2", "ym", "k", "clock"},
                                                         [](Int n1, Int n2, const std::string& whv,
                                                            const std::string& wlv, complex_d z2, complex_d ym,
                                                            double k, Int clock) {
                                                           // The winding strings and the clock reach the engine
                                                           // unchanged; the binding itself checks none of the
                                                           // eight values.
                                                           return new ThreePhaseTransformer(n1, n2, whv, wlv, z2,
                                                                                            ym, k, clock);
                                                         });

// The single transformer takes a complex k, like update_transformer_parameters.
const auto cy_single_transformer =
    elements.type<SingleTransformer>(TypeId::CySingleTransformer)
        .constructor({"z2", "ym", "k"},
                     [](complex_d z2, complex_d ym, complex_d k) { return new SingleTransformer(z2, ym, k); });

// Same keyword names as the single transformer, but k is converted to a real number.
const auto cy_center_transformer =
    elements.type<CenterTransformer>(TypeId::CyCenterTransformer)
        .constructor({"z2", "ym", "k"},
                     [](complex_d z2, complex_d ym, double k) { return new CenterTransformer(z2, ym, k); });

// The regulator's base row is the branch type, not the transformer type, so the transformer update
// and compute methods are not available on it.
const auto cy_single_voltage_regulator =
    elements.type<SingleVoltageRegulator>(TypeId::CySingleVoltageRegulator)
        .constructor({"z2", "ym", "u_ref", "u_range", "alpha", "phi"},
                     [](complex_d z2, complex_d ym, double u_ref, double u_range, double alpha, double phi) {
                       // The six values go to the engine in their keyword order.
                       return new SingleVoltageRegulator(z2, ym, u_ref, u_range, alpha, phi);
                     })
        .method("update_parameters", {"z2", "ym", "u_ref"},
                [](SingleVoltageRegulator& self, complex_d z2, complex_d ym, double u_ref) {
                  // Only three of the six construction values are passed again; u_range, alpha and
                  // phi are not part of this call.
                  self.update_parameters(z2, ym, u_ref);
                })
        .method("get_tap", [](SingleVoltageRegulator& self) { return self.get_tap(); })
        .method("compute_tap", {"u_in"},
                [](SingleVoltageRegulator& self, double u_in) { return self.compute_tap(u_in); });

}  // namespace
