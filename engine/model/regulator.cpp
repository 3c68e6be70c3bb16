/*
 * Models a single-phase regulating transformer whose tap is a solver variable. compute_currents
 * gives the branch currents for plain or tape values from the clipped tap at angle phi, and
 * append_equations adds one residual tying the tap, the output magnitude and u_ref. The sweep
 * pairs backward_step, which takes the output current from balancing_current and derives the input
 * side, with forward_step, which re-estimates the tap from the output voltage it implies and
 * writes the new output potential. update_parameters and the tap's starting value both use the
 * no-load ratio u_ref / |dV1|, clamped to the tap range.
 */
#include "model/regulator.hpp"

#include <cmath>

#include "model/current_mode.hpp"
#include "util/complex_ad.hpp"

SingleVoltageRegulator::SingleVoltageRegulator(complex_d z2_value, complex_d ym_value, double u_ref_value,
                                               double u_range_, double alpha_, double phi_)
    : ElementImpl(2, 2),
      u_range(u_range_),
      alpha(alpha_),
      phi(phi_),
      z2_(z2_value),
      ym_(ym_value),
      u_ref_(u_ref_value),
      tap_(1.0) {
  side1_[1]->connection->merge(side2_[1]);
}

complex_d SingleVoltageRegulator::input_voltage() const {
  const complex_d a = side1_[0]->connection->get_potential();
  const complex_d b = side1_[1]->connection->get_potential();
  return {a.real() - b.real(), a.imag() - b.imag()};
}

double SingleVoltageRegulator::clamped_ratio(double d) const {
  const double r = u_ref_.get_value() / d;
  // For example, with u_ref 230, d 200 and u_range 0.1, r is 1.15; it passes the lower bound and
  // is then cut to 1.1.
  const double c = (1.0 - u_range > r) ? 1.0 - u_range : r;
  return (1.0 + u_range < c) ? 1.0 + u_range : c;
}

double SingleVoltageRegulator::get_tap() const { return clip_tap(tap_.get_value(), u_range, alpha); }

double SingleVoltageRegulator::compute_tap(double u_in) const {
  return clip_tap(u_ref_.get_value() / u_in, u_range, alpha);
}

void SingleVoltageRegulator::update_parameters(complex_d z2_value, complex_d ym_value, double u_ref_value) {
  z2_.set_value(z2_value);
  ym_.set_value(ym_value);
  u_ref_.set_value(u_ref_value);
  const complex_d dv1 = input_voltage();
  const double d = modulus(dv1);
  // The test !(d > 0) also catches NaN; in that case only the parameters change, and the tap and
  // output potential keep their values.
  if (!(d > 0.0)) return;
  tap_.set_value(clamped_ratio(d));
  const double ts = get_tap();
  const complex_d v1b = side1_[1]->connection->get_potential();
  // As a no-load start, the output phase is placed at the input neutral plus the clipped tap times
  // dV1, with the ratio applied as a real number.
  side2_[0]->connection->potential.set_value({dv1.real() * ts + v1b.real(), dv1.imag() * ts + v1b.imag()});
}

void SingleVoltageRegulator::variable_holders(HolderVisitor& visitor) {
  visitor.visit(tap_, [this] {
    const double d = modulus(input_voltage());
    // With a dead input, the tap keeps its present value as the start.
    return d > 0.0 ? clamped_ratio(d) : tap_.value;
  });
}

void SingleVoltageRegulator::parameter_holders(HolderVisitor& visitor) {
  visitor.visit(z2_);
  visitor.visit(ym_);
  visitor.visit(u_ref_);
}

template <class C>
void SingleVoltageRegulator::compute_currents() {
  using M = CurrentMode<C>;
  const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
  const C dv1 = M::potential(side1_[0]) - M::potential(side1_[1]);
  const C dv2 = M::potential(side2_[0]) - M::potential(side2_[1]);
  const auto ts = clip_tap(M::value(tap_), u_range, alpha);
  const C kt(ts * cos_phi, ts * sin_phi);
  // (1, 0) / z2 by the general division, recorded on the tape as a complex
  // product, where the transformers take the real-numerator inverse.
  const C y2 = M::divide(C(1.0, 0.0), M::value(z2_));
  const C i2 = M::multiply(y2, dv2 - M::multiply(dv1, kt));
  const C i1 = M::multiply(M::value(ym_), dv1) - M::multiply(C(kt.real(), -kt.imag()), i2);
  typename M::Vector s1(2), s2(2);
  // The input neutral returns i1 + i2 and the output neutral carries nothing, so the four port
  // currents sum to zero.
  s1 << i1, -(i1 + i2);
  s2 << i2, M::zero();
  M::set_currents(*this, s1, s2);
}

template void SingleVoltageRegulator::compute_currents<complex_d>();
template void SingleVoltageRegulator::compute_currents<ad_complex>();

void SingleVoltageRegulator::append_equations(TapeArray& y, int& index) {
  const VectorXad v2 = get_side_potentials_ad(2);
  const ad_complex dv2(v2(0).real() - v2(1).real(), v2(0).imag() - v2(1).imag());
  const ad_double t = tap_.ad;
  // The residual is zero when t |dV2| / u_ref equals the clipped tap.
  y[index] = (t * ad_abs(dv2)) / u_ref_.ad - clip_tap(t, u_range, alpha);
  index += 1;
}

void SingleVoltageRegulator::backward_step() {
  // The output current comes from the connected network; the input side is then derived from the
  // present clipped tap.
  const complex_d i2 = balancing_current(*side2_[0]);
  side2_[0]->current = i2;
  const double ts = get_tap();
  const complex_d kt(std::cos(phi) * ts, std::sin(phi) * ts);
  const complex_d i1 = complex_multiply(ym_.get_value(), input_voltage()) - complex_multiply(std::conj(kt), i2);
  side1_[0]->current = i1;
  side1_[1]->current = -(i1 + i2);
  side2_[1]->current = complex_d(0.0, 0.0);
}

double SingleVoltageRegulator::forward_step() {
  const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
  const complex_d dv1 = input_voltage();
  const complex_d v2b = side2_[1]->connection->get_potential();
  const complex_d z2_i2 = complex_multiply(z2_.get_value(), side2_[0]->current);
  const double ts = get_tap();
  // The output voltage the present tap gives: dV2 = z2 I2 + kt dV1.
  const double w_re = z2_i2.real() + (dv1.real() * (cos_phi * ts) - dv1.imag() * (sin_phi * ts));
  const double w_im = (dv1.real() * (sin_phi * ts) + dv1.imag() * (cos_phi * ts)) + z2_i2.imag();
  // This scales the tap by u_ref / |dV2|: ts 1, u_ref 230 and |dV2| 220 give about 1.045, which is
  // clipped on the next get_tap.
  tap_.set_value((ts * u_ref_.get_value()) / std::hypot(w_re, w_im));

  const double ts_new = get_tap();
  const double c = cos_phi * ts_new, s = sin_phi * ts_new;
  const complex_d v2a_new(((c * dv1.real() - s * dv1.imag()) + z2_i2.real()) + v2b.real(),
                          ((c * dv1.imag() + s * dv1.real()) + z2_i2.imag()) + v2b.imag());
  Connection& out = *side2_[0]->connection;
  const complex_d v2a_old = out.get_potential();
  out.potential.set_value(v2a_new);
  // The step reports the change in the output potential.
  return change_measure(v2a_new - v2a_old);
}
