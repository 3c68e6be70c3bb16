/*
 * Defines the bus, ground and potential-reference elements. A Bus seeds its nodes' potentials, and
 * every one of these elements zeroes its port currents in backward_step. PotentialRef marks its
 * node as the reference, reports the summed current of all ports on that node, and its
 * forward_step pins the node to zero. DeltaPotentialRef adds one current holder and two equations
 * making the sum of its port potentials zero, and its forward_step shifts the potentials by their
 * mean.
 */
#include "model/bus.hpp"

#include "util/complex_ad.hpp"

Bus::Bus(int n, const complex_d* potentials) : ElementImpl<Bus>(n, potentials) {}

void Bus::initialize_potentials(const complex_d* potentials) {
  // potentials must hold one value per port; when two ports share a node, the later value wins.
  for (size_t i = 0; i < ports_.size(); ++i) ports_[i].connection->potential.set_value(potentials[i]);
}

void Bus::backward_step() { zero_port_currents<complex_d>(ports_); }

Ground::Ground() : ElementImpl<Ground>(1) {}

void Ground::backward_step() { zero_port_currents<complex_d>(ports_); }

PotentialRef::PotentialRef() : ElementImpl<PotentialRef>(1) { ports_[0].connection->is_reference = true; }

complex_d PotentialRef::get_current() const {
  double re = 0.0, im = 0.0;
  // Sums every port joined to the node, this element's own port included.
  for (const Port* port : ports_[0].connection->ports) {
    re += port->current.real();
    im += port->current.imag();
  }
  return {re, im};
}

void PotentialRef::backward_step() { zero_port_currents<complex_d>(ports_); }

double PotentialRef::forward_step() {
  Connection& node = *ports_[0].connection;
  const complex_d v = node.get_potential();
  // The potential is read before it is zeroed, so the measure reflects the offset that was
  // removed.
  node.potential.set_value(0.0);
  return change_measure(v);
}

DeltaPotentialRef::DeltaPotentialRef(int n) : ElementImpl<DeltaPotentialRef>(n), current_(0.0) {}

void DeltaPotentialRef::variable_holders(HolderVisitor& visitor) { visitor.visit(current_); }

// Two rows, the real and imaginary parts of the potential sum, advance index by 2.
void DeltaPotentialRef::append_equations(TapeArray& y, int& index) {
  ad_double re(0.0), im(0.0);
  for (const Port& port : ports_) {
    const ad_complex v = port.connection->get_potential_ad();
    re = re + v.real();
    im = im + v.imag();
  }
  y[index] = re;
  y[index + 1] = im;
  index += 2;
}

void DeltaPotentialRef::backward_step() { zero_port_currents<complex_d>(ports_); }

double DeltaPotentialRef::forward_step() {
  if (ports_.empty()) return 0.0;
  double re = 0.0, im = 0.0;
  for (const Port& port : ports_) {
    const complex_d v = port.connection->get_potential();
    re += v.real();
    im += v.imag();
  }
  // Example: ports at 1 and 3 give a mean of 2 and are shifted to -1 and 1; the returned measure
  // is taken on the unshifted sum, 4.
  const double n = static_cast<double>(ports_.size());
  const complex_d mean(re / n, im / n);
  // Read again at each port: a node shared by two ports is shifted twice.
  bool nan_written = false;
  for (Port& port : ports_) {
    Connection& node = *port.connection;
    const complex_d v = node.get_potential();
    const complex_d shifted(v.real() - mean.real(), v.imag() - mean.imag());
    nan_written = nan_written || has_nan(shifted);
    node.potential.set_value(shifted);
  }
  // An infinite sum is a change of inf, yet it shifts potentials to NaN.
  return nan_written ? std::numeric_limits<double>::quiet_NaN() : change_measure({re, im});
}
