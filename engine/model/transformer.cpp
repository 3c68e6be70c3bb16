/*
 * Computes the two transformer kinds' port currents from their node potentials, in plain and in
 * taped complex arithmetic, and runs their no-load and short-circuit tests; the single-phase kind
 * also has the backward and forward sweep steps. The base holds z2, ym and k as holders, and every
 * computation reads them through get_value or the current mode, so an update through
 * update_transformer_parameters reaches a bound solver's array. run_test writes test potentials,
 * recomputes the plain currents and sums active power over side 1. Each test method calls run_test
 * with one potential per port.
 */
#include "model/transformer.hpp"

#include <cmath>

#include "model/current_mode.hpp"
#include "util/errors.hpp"

TransformerBase::TransformerBase(int n1, int n2, complex_d z2_value, complex_d ym_value, complex_d k_value)
    : Branch(n1, n2), z2_(z2_value), ym_(ym_value), k_(k_value) {}

// The fixed order z2, ym, k is shared by appending and binding, so it sets each parameter's
// position in the solver's array.
void TransformerBase::parameter_holders(HolderVisitor& visitor) {
  visitor.visit(z2_);
  visitor.visit(ym_);
  visitor.visit(k_);
}

void TransformerBase::update_transformer_parameters(complex_d z2_value, complex_d ym_value, complex_d k_value) {
  z2_.set_value(z2_value);
  ym_.set_value(ym_value);
  k_.set_value(k_value);
}

void TransformerBase::refuse_backward_step() {
  throw no_backward_step("transformers yet.");
}

double TransformerBase::run_test(const std::vector<TestPotential>& writes) {
  // Each write goes through the node's potential holder, so a bound node's solver slot changes
  // too, before the currents are recomputed from these potentials.
  for (const TestPotential& w : writes) ports_[w.port].connection->potential.set_value(w.value);
  update_port_currents(false);
  double p = 0.0;
  for (const Port* port : side1_) {
    const complex_d v = port->connection->get_potential();
    const complex_d c = port->current;
    // Re(v·conj(c)) written out; e.g. v = 1+2i, c = 3+4i gives 1·3 − 2·(−4) = 11.
    p += v.real() * c.real() - v.imag() * (-c.imag());
  }
  return p;
}

namespace {
// Single-phase winding currents from the winding voltages.
template <class C>
void single_phase_currents(const C& u1, const C& u2, const C& y2, const C& k, const C& ym, C& i1, C& i2) {
  // y2 is 1/z2, inverted by the caller; conj(k) is built from its components as C(re, −im) for
  // either number type.
  i2 = product(u2 - product(u1, k), y2);
  i1 = product(u1, ym) - product(i2, C(k.real(), -k.imag()));
}

template <class C>
typename CurrentMode<C>::Vector pair_of(const C& a, const C& b) {
  typename CurrentMode<C>::Vector v(2);
  v << a, b;
  return v;
}

}  // namespace

template <class C>
void SingleTransformer::compute_currents() {
  using Mode = CurrentMode<C>;
  // Only voltage differences across each winding enter, so shifting all of a side's potentials
  // together changes no current.
  const C u1 = Mode::potential(side1_[0]) - Mode::potential(side1_[1]);
  const C u2 = Mode::potential(side2_[0]) - Mode::potential(side2_[1]);
  C i1, i2;
  single_phase_currents(u1, u2, Mode::inverse(Mode::value(z2_)), Mode::value(k_), Mode::value(ym_), i1, i2);
  // Each winding current enters at its first port and leaves at its second, so each side's port
  // currents sum to zero.
  Mode::set_currents(*this, pair_of(i1, -i1), pair_of(i2, -i2));
}

template void SingleTransformer::compute_currents<complex_d>();
template void SingleTransformer::compute_currents<ad_complex>();

template <class C>
void CenterTransformer::compute_currents() {
  using Mode = CurrentMode<C>;
  using Vector = typename Mode::Vector;
  // Only Re(k) is used: halved, it is each half winding's ratio, and half of z2 is its impedance.
  // E.g. k = 0.04 and u1 = 1000 give ku1 = 20, so no secondary current flows when a sits 20 above
  // n and b 20 below.
  const auto half_k = Mode::value(k_).real() * 0.5;
  const C half_z = scaled(Mode::value(z2_), 0.5);
  const C u1 = Mode::potential(side1_[0]) - Mode::potential(side1_[1]);
  const C va = Mode::potential(side2_[0]);
  const C vb = Mode::potential(side2_[1]);
  const C vn = Mode::potential(side2_[2]);
  const C ku1 = scaled(u1, half_k);
  const C i2a = Mode::divide(va - (vn + ku1), half_z);
  const C i2b = Mode::divide(vb - (vn - ku1), half_z);
  const C i1 = product(u1, Mode::value(ym_)) - scaled(i2a - i2b, half_k);
  Vector side2_currents(3);
  // The centre tap returns −(i2a + i2b), so side 2's three currents sum to zero.
  side2_currents << i2a, i2b, C(-i2a.real() - i2b.real(), -i2a.imag() - i2b.imag());
  Mode::set_currents(*this, pair_of(i1, -i1), side2_currents);
}

template void CenterTransformer::compute_currents<complex_d>();
template void CenterTransformer::compute_currents<ad_complex>();

SingleTransformer::SingleTransformer(complex_d z2_value, complex_d ym_value, complex_d k_value)
    : Transformer(2, 2, z2_value, ym_value, k_value) {}

void SingleTransformer::backward_step() {
  // The secondary current is the one that balances the node at port 2; the primary current then
  // follows from I1 = ym U1 − conj(k) I2, as in compute_currents.
  const complex_d i2 = balancing_current(*side2_[0]);
  side2_[0]->current = i2;
  side2_[1]->current = -i2;
  const complex_d u1 = side1_[0]->connection->get_potential() - side1_[1]->connection->get_potential();
  const complex_d kv = k_.get_value();
  const complex_d i1 = product(u1, ym_.get_value()) - product(i2, std::conj(kv));
  side1_[0]->current = i1;
  side1_[1]->current = -i1;
}

// Moves port 2's node to V(port 3) + z2 I2 + k U1, which solves the winding equation for U2, using
// the current the backward step left on port 2.
double SingleTransformer::forward_step() {
  const complex_d u1 = side1_[0]->connection->get_potential() - side1_[1]->connection->get_potential();
  const complex_d v2b = side2_[1]->connection->get_potential();
  const complex_d i2 = side2_[0]->current;
  Connection& node = *side2_[0]->connection;
  const complex_d before = node.get_potential();
  const complex_d after = v2b + (product(z2_.get_value(), i2) + product(k_.get_value(), u1));
  node.potential.set_value(after);
  return change_measure(after - before);
}

std::pair<double, double> SingleTransformer::compute_open_circuit_parameters(double uhv, double ulv, double sn) {
  const complex_d kv = k_.get_value();
  // The secondary test potential takes the phase of k. The second result is the primary current
  // per unit of rated current sn/uhv; e.g. sn = 100000 and uhv = 20000 give a base of 5 A.
  const double angle = std::atan2(kv.imag(), kv.real());
  const double p = run_test({{0, polar_of(uhv, 0.0)}, {1, 0.0}, {2, polar_of(ulv, angle)}, {3, 0.0}});
  return {p, modulus(side1_[0]->current) / (sn / uhv)};
}

std::pair<double, double> SingleTransformer::compute_short_circuit_parameters(double uhv, double ulv, double sn) {
  // vsc = |z2|·sn/ulv² is z2 per unit on the low-voltage base; e.g. |z2| = 0.016, sn = 100000, ulv
  // = 400 give 0.01. The primary is driven at vsc·uhv with the secondary shorted.
  const double vsc = (modulus(z2_.get_value()) * sn) / (ulv * ulv);
  const double p = run_test({{0, complex_d(vsc * uhv, 0.0)}, {1, 0.0}, {2, 0.0}, {3, 0.0}});
  return {p, vsc};
}

CenterTransformer::CenterTransformer(complex_d z2_value, complex_d ym_value, double k_value)
    : Transformer(2, 3, z2_value, ym_value, complex_d(k_value, 0.0)) {}

void CenterTransformer::backward_step() { refuse_backward_step(); }

std::pair<double, double> CenterTransformer::compute_open_circuit_parameters(double uhv, double ulv, double sn) {
  const complex_d kv = k_.get_value();
  // ±uhv/2 and ±ulv/2 put the full rated voltage across each winding, with the centre tap at 0.
  const complex_d a = polar_of(uhv * 0.5, 0.0);
  const complex_d b = polar_of(ulv * 0.5, std::atan2(kv.imag(), kv.real()));
  const double p = run_test({{0, a}, {1, -a}, {2, b}, {3, -b}, {4, 0.0}});
  return {p, modulus(side1_[0]->current) / (sn / uhv)};
}

std::pair<double, double> CenterTransformer::compute_short_circuit_parameters(double uhv, double ulv, double sn) {
  const double vsc = (modulus(z2_.get_value()) * sn) / (ulv * ulv);
  const complex_d a = polar_of((uhv * vsc) * 0.5, 0.0);
  const double p = run_test({{0, a}, {1, -a}, {2, 0.0}, {3, 0.0}, {4, 0.0}});
  return {p, vsc};
}
