// The voltage source types.

#include "families.hpp"
#include "model/voltage_source.hpp"

using namespace cy;

namespace {

// Declares the Python type for VoltageSource in the element family; the name lists fix the
// keywords Python callers use for each argument.
const auto cy_voltage_source =
    elements.type<VoltageSource>(TypeId::CyVoltageSource)
        .constructor({"n", "voltages"},
                     [](Int n, const Buffer<complex_d>& voltages) {
                       // The buffer is asked for the item count VoltageSource::voltage_count(n)
                       // gives for n, so the count comes from the engine class rather than from
                       // the caller's buffer length.
                       return new VoltageSource(n, voltages.items(VoltageSource::voltage_count(n)));
                     })
        .method("update_voltages", {"voltages"},
                [](VoltageSource& self, const Buffer<complex_d>& voltages) {
                  // On update the count comes from the existing object's own voltage_count(), so
                  // it follows the n the source was built with.
                  self.update_voltages(voltages.items(self.voltage_count()));
                })
        .method("update_voltage", {"voltage"},
                [](VoltageSource& self, complex_d voltage) { self.update_voltage(voltage); });

// The delta variant offers update_voltages only, with no single-voltage update.
const auto cy_delta_voltage_source =
    elements.type<DeltaVoltageSource>(TypeId::CyDeltaVoltageSource)
        .constructor({"n", "voltages"},
                     [](Int n, const Buffer<complex_d>& voltages) {
                       // The count comes from DeltaVoltageSource::voltage_count, not from the star
                       // version's formula.
                       return new DeltaVoltageSource(n, voltages.items(DeltaVoltageSource::voltage_count(n)));
                     })
        .method("update_voltages", {"voltages"}, [](DeltaVoltageSource& self, const Buffer<complex_d>& voltages) {
          self.update_voltages(voltages.items(self.voltage_count()));
        });

}  // namespace
