/*
 * Implements the star and delta voltage sources' equations, backward steps and potential writes.
 * The two forms differ only in which port each imposed voltage is measured against. The backward
 * step balances all ports but one and gives the closing port the negated sum. The potential writes
 * walk the voltages in order.
 */
#include "model/voltage_source.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "util/complex_ad.hpp"

void VoltageSource::update_voltage(complex_d value) {
  if (voltage_count() > 1)
    throw std::invalid_argument(
        fmt::format("a one-value voltage update needs a source of at most one voltage, this source has {}",
                    voltage_count()));
  update_voltages(&value);
}

void VoltageSource::append_equations(TapeArray& y, int& index) { append_voltage_equations(y, index, false); }

// Balances the first n - 1 nodes and closes on the last port.
void VoltageSource::backward_step() { balance_ports(0, ports_.size() - 1, ports_.size() - 1); }

double VoltageSource::write_potentials() {
  const Connection& last = *ports_.back().connection;
  double moved = 0.0;
  for (size_t i = 0; i < voltages_.size(); ++i) {
    const complex_d base = last.get_potential();
    const complex_d u = voltages_[i].get_value();
    moved = larger_change(moved, move_node(ports_[i], {base.real() + u.real(), base.imag() + u.imag()}));
  }
  return moved;
}

void DeltaVoltageSource::append_equations(TapeArray& y, int& index) { append_voltage_equations(y, index, true); }

// Balances the last n - 1 nodes and closes on port 0.
void DeltaVoltageSource::backward_step() { balance_ports(1, ports_.size(), 0); }

double DeltaVoltageSource::write_potentials() {
  double moved = 0.0;
  for (size_t i = 0; i < voltages_.size(); ++i) {
    const complex_d v = ports_[i].connection->get_potential();
    const complex_d u = voltages_[i].get_value();
    // Port i + 1 is set from port i's potential as just written, so the chain runs from port 0;
    // e.g. V0 = 10 and U = (3, 2) give V1 = 7, then V2 = 5.
    moved = larger_change(moved, move_node(ports_[i + 1], {v.real() - u.real(), v.imag() - u.imag()}));
  }
  return moved;
}
